/*
 * Moves the blocks of a kvscan file into the model's containers and back out, with ScanFile
 * tracking the position so that stored sizes can be checked against the bytes left before memory
 * is taken for them. Readers return false for data that cannot be accepted or allocated; many
 * short reads return true instead, because the caller's next tag read then ends the load. One
 * scramble state runs through consecutive images, so they must be read in the order they were
 * written. Larger blocks are lists of tagged sub-chunks, closed by an end tag, that the write
 * functions reproduce.
 */
#include "materials/scanned/kvscan/scan_serial.h"

#include "materials/scanned/util/module_log.h"
#include "platform/os/file.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace KovaScan {

namespace {

// Eight lanes, each jumping eight steps of the same recurrence at a time (vector types, so that
// the multiplies run side by side); every word sees the state it would see with one state
// stepped per word.
template <int Unused>
inline void scrambleLanes(uint16_t* words, size_t n, uint32_t& state) {
    using Lanes = uint32_t __attribute__((vector_size(32)));
    using Words = uint16_t __attribute__((vector_size(16)));
    constexpr size_t kLanes = 8;
    uint32_t s = state;
    size_t i = 0;
    if (n >= kLanes) {
        // Eight steps of s × a + c collapse into one multiply and one add: after two rounds they
        // are a² and a × c + c, after eight the full jump. Wrapping modulo 2^32 is intended. The
        // constants must match scrambleStep, or the lanes drift from the single-state stream after
        // the first block.
        uint32_t jumpMul = 1, jumpAdd = 0;
        for (size_t k = 0; k < kLanes; ++k) {
            jumpAdd = jumpAdd * 1103515245u + 12345u;
            jumpMul *= 1103515245u;
        }
        Lanes lane;
        // Lane k starts with the state after k + 1 steps, the one that word k needs.
        for (size_t k = 0; k < kLanes; ++k) {
            s = scrambleStep(s);
            lane[k] = s;
        }
        const Lanes mul = Lanes{} + jumpMul, add = Lanes{} + jumpAdd;
        // The state of word i + k is lane[k].
        for (; i + kLanes <= n; i += kLanes) {
            // Taken before the lanes jump, so it is the state of this block's last word. With n =
            // 19 the blocks cover words 0 to 15 and the tail continues from word 15's state.
            s = lane[kLanes - 1];
            Words w;
            // Copied rather than cast, since the words need not have the alignment of a vector.
            std::memcpy(&w, words + i, sizeof w);
            // The high half of each state is used; the low bits of a recurrence modulo a power of
            // two repeat after short periods.
            w ^= __builtin_convertvector(lane >> 16, Words);
            std::memcpy(words + i, &w, sizeof w);
            lane = lane * mul + add;
        }
    }
    // s is the state of word i - 1 (or the start).
    for (; i < n; ++i) {
        s = scrambleStep(s);
        words[i] = uint16_t(words[i] ^ uint16_t(s >> 16));
    }
    // Left exactly n steps on, so scrambling a buffer in several calls gives the same result as
    // one call over all of it.
    state = s;
}

#if defined(__x86_64__)
// The same lanes with AVX2's 32-bit multiplies, chosen at run time (no ifunc: its resolver runs
// before the sanitizers' runtimes are up).
__attribute__((target("avx2"))) void scrambleAvx2(uint16_t* words, size_t n, uint32_t& state) {
    // Inlined into a function with the avx2 target, the lanes can use those instructions; instance
    // 0 stays with the baseline set.
    scrambleLanes<1>(words, n, state);
}
#endif

} // namespace

void scrambleWords(uint16_t* words, size_t n, uint32_t& state) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call. Both paths give the same words, and since
    // the step is an XOR, a second run from the same start state undoes the first.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        scrambleAvx2(words, n, state);
        return;
    }
#endif
    scrambleLanes<0>(words, n, state);
}

namespace {

constexpr const char* kImageTooLarge = "image larger than the file";
constexpr const char* kArrayTooLarge = "array larger than the file";
constexpr const char* kFieldTooLarge = "field larger than the file";
constexpr const char* kMapTooLarge = "map larger than the file";
constexpr const char* kOutOfMemory = "out of memory";

void put(FILE* out, const void* data, size_t n) {
    // An empty field or array may have a null pointer, which must not reach fwrite.
    if (n) {
        std::fwrite(data, 1, n, out);
    }
}
void putU32(FILE* out, uint32_t v) {
    // Written in the machine's own byte order.
    put(out, &v, 4);
}

// A field's stored size: both sides must be 32-bit signed and their product of `bytes`
// cells must fit what is left.
bool readSize(ScanFile& file, int32_t& w, int32_t& h, int64_t bytes, const char* what) {
    uint32_t sw = 0, sh = 0;
    if (!file.readU32(sw) || !file.readU32(sh)) {
        w = h = 0;
        return true; // a short read: the caller's next tag read ends the load
    }
    // Sides are limited first, so their product stays below 2^62 and the casts below keep their
    // values. For example, 1000 × 1000 cells of 4 bytes need 4,000,000 bytes left in the file.
    if (sw > uint32_t(INT32_MAX) || sh > uint32_t(INT32_MAX) ||
        !file.fits(int64_t(sw) * int64_t(sh), bytes, what)) {
        file.fail(what);
        return false;
    }
    w = int32_t(sw);
    h = int32_t(sh);
    return true;
}

// Replaces colours whose channel sum is not finite; their number.
int replaceNonFinite(Color* colours, int64_t n) {
    int bad = 0;
    for (int64_t i = 0; i < n; ++i) {
        // One test on the sum catches a NaN or infinity in any channel, including opposite
        // infinities, which add up to NaN. Finite channels so large that their sum overflows are
        // replaced as well.
        if (!std::isfinite(colours[i].r + colours[i].g + colours[i].b)) {
            colours[i] = Color{1e-6f, 1e-6f, 1e-6f};
            ++bad;
        }
    }
    return bad;
}

} // namespace

FILE* ScanFile::openRegular(const char* name, int64_t& size) {
    FILE* file = KovaOS::openCFile(name, "rb");
    if (!file) {
        return nullptr;
    }
    struct stat st {};
    // Directories, pipes and devices are refused: the size reported here must be a real byte
    // count, as the later checks measure against it. On success the caller owns the open file.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    size = int64_t(st.st_size);
    return file;
}

void ScanFile::close() {
    if (m_file) {
        std::fclose(m_file);
        // With the pointer null, a second close does nothing and read and skip return at once.
        m_file = nullptr;
    }
}

size_t ScanFile::read(void* out, size_t n) {
    // The zero test also lets callers pass the null data of an empty field.
    if (!m_file || n == 0) {
        return 0;
    }
    const size_t got = std::fread(out, 1, n, m_file);
    // Advances by what arrived, not by what was asked, so the remaining count stays right after a
    // short read. Bytes of out beyond that are left untouched.
    m_pos += int64_t(got);
    return got;
}

void ScanFile::skip(int64_t n) {
    if (!m_file || n <= 0) {
        return;
    }
    // Clamped because a seek past the end would succeed: skipping 100 with 30 left moves 30 and
    // stops at the end.
    const int64_t step = n < remaining() ? n : remaining();
    if (step > 0 && fseeko(m_file, off_t(step), SEEK_CUR) == 0) {
        m_pos += step;
    }
}

// The rounded-down quotient is an exact test: with 100 bytes left and 12-byte items, 100 / 12 is
// 8, so 8 items fit and 9 do not. An item size of 0 accepts any count that is not negative.
bool ScanFile::fits(int64_t count, int64_t bytes, const char* what) {
    // Divided rather than multiplied: a count of two 32-bit sides times a size overflows.
    if (count < 0 || bytes < 0 || (bytes > 0 && count > remaining() / bytes)) {
        fail(what);
        return false;
    }
    return true;
}

bool ScanFile::readLength(uint32_t stored, uint32_t& length) {
    length = stored;
    // This one value is an escape: the real length is in the word that follows. False means that
    // word could not be read.
    if (stored == kLongLength) {
        return readU32(length);
    }
    return true;
}

// Reads a block whose stored length may differ from what is expected. A shorter one leaves the
// rest of the buffer as it was, so defaults set beforehand survive; of a longer one the excess is
// skipped, so the file stands at the block's end. With capacity 12 and length 16, 12 bytes are
// read and 4 skipped.
void ScanFile::readLengthRule(void* block, uint32_t capacity, uint32_t stored) {
    uint32_t length = 0;
    if (!readLength(stored, length)) {
        return;
    }
    if (length <= capacity) {
        read(block, length);
        return;
    }
    read(block, capacity);
    skip(int64_t(length) - capacity);
}

// Form 1 is a count and raw elements of the current size. The other form also stores an element
// size, so files with shorter elements still load. A false result covers both noted problems and
// plain short or unsuitable input; callers that tolerate the latter look at file.problem.
template <class T>
bool readArray(iArray<T>& array, ScanFile& file, bool allowForm2) {
    uint32_t form = 0;
    if (!file.readU32(form)) {
        return false;
    }
    constexpr int64_t S = sizeof(T);
    if (form == 1) {
        uint32_t count = 0;
        if (!file.readU32(count)) {
            return false;
        }
        if (count > uint32_t(INT32_MAX) || !file.fits(count, S, kArrayTooLarge)) {
            file.fail(kArrayTooLarge);
            return false;
        }
        if (!array.SetSize(int(count), nullptr, true)) {
            file.fail(kOutOfMemory);
            return false;
        }
        file.read(array.data, size_t(count) * S);
        return true;
    }
    // Past this point any form other than 1 is read with the sized layout.
    if (!allowForm2) {
        return false;
    }
    int32_t count = 0;
    if (!file.readI32(count)) {
        return false;
    }
    // Every element takes at least a byte of the file, or nothing is allocated.
    if (count > 0 && !file.fits(count, 1, kArrayTooLarge)) {
        return false;
    }
    // Remembered before resizing, because elements already held keep their bytes and serve as
    // defaults for what the file does not cover.
    const int held = array.count;
    // A negative count empties the array, but the element size word is still consumed below.
    if (!array.SetSize(count < 0 ? 0 : count, nullptr, true)) {
        file.fail(kOutOfMemory);
        return false;
    }
    // Elements the array did not hold have no previous bytes to keep: they start zeroed.
    if (array.count > held) {
        std::memset(static_cast<void*>(array.data + held), 0,
                    size_t(array.count - held) * sizeof(T));
    }
    uint32_t elementSize = 0;
    // A stored element larger than T would run over its neighbour, so it is refused.
    if (!file.readU32(elementSize) || elementSize > uint32_t(S)) {
        return false;
    }
    if (count <= 0) {
        return true;
    }
    // The earlier check assumed one byte per element; now the real size is known.
    if (!file.fits(count, elementSize, kArrayTooLarge)) {
        return false;
    }
    if (elementSize == uint32_t(S)) {
        file.read(array.data, size_t(count) * S);
        return true;
    }
    // Each element receives its leading bytes and keeps the rest. A LightInfo stored with 20 bytes
    // gets its direction and rotation, while the last 4 bytes, symmetry, stay as they were.
    for (int32_t i = 0; i < count; ++i) {
        file.read(reinterpret_cast<char*>(array.data + i), elementSize);
    }
    return true;
}

// Mirrors readArray: form, count, then the element size in the sized form only, then the raw
// elements.
template <class T>
void writeArray(const iArray<T>& array, FILE* out, bool sizedForm) {
    putU32(out, sizedForm ? 2 : 1);
    putU32(out, uint32_t(array.count));
    if (sizedForm) {
        putU32(out, uint32_t(sizeof(T)));
    }
    put(out, array.data, size_t(array.count) * sizeof(T));
}

// The template bodies are in this source file, so an element type used from elsewhere needs its
// own line below to link.
#define KOVA_SCAN_ARRAY(T)                                                                         \
    template bool readArray<T>(iArray<T>&, ScanFile&, bool);                                       \
    template void writeArray<T>(const iArray<T>&, FILE*, bool);
KOVA_SCAN_ARRAY(char)
KOVA_SCAN_ARRAY(int32_t)
KOVA_SCAN_ARRAY(float)
KOVA_SCAN_ARRAY(WTBL)
KOVA_SCAN_ARRAY(PointF)
KOVA_SCAN_ARRAY(Color)
KOVA_SCAN_ARRAY(Vector)
KOVA_SCAN_ARRAY(LightInfo)
#undef KOVA_SCAN_ARRAY

bool readByteField(R2Field<uchar>& field, ScanFile& file) {
    // Emptied first, so a refused size leaves no old data behind.
    field.Clear();
    int32_t w = 0, h = 0;
    if (!readSize(file, w, h, 1, kFieldTooLarge)) {
        return false;
    }
    if (!field.SetSize(w, h, false)) {
        file.fail(kOutOfMemory);
        return false;
    }
    file.read(field.data, size_t(field.cells()));
    return true;
}

void writeByteField(const R2Field<uchar>& field, FILE* out) {
    putU32(out, uint32_t(field.width));
    putU32(out, uint32_t(field.height));
    put(out, field.data, size_t(field.cells()));
}

bool readFloatField(FImg& field, ScanFile& file, bool quantised) {
    field.Clear();
    // The plain layout is the size followed by floats. It leaves minValue and maxValue alone, so a
    // caller that needs the range has to compute it.
    if (!quantised) {
        int32_t w = 0, h = 0;
        if (!readSize(file, w, h, 4, kFieldTooLarge)) {
            return false;
        }
        if (!field.SetSize(w, h, false)) {
            file.fail(kOutOfMemory);
            return false;
        }
        file.read(field.data, size_t(field.cells()) * 4);
        return true;
    }
    // Set even if no sub-chunk follows, so that the field is written back in the quantised layout.
    field.mode = 1;
    for (;;) {
        uint32_t tag = 0, length = 0;
        // The zero tag and the end of the file both finish the field without an error.
        if (!file.readU32(tag) || tag == 0 || !file.readU32(length)) {
            return true;
        }
        if (tag != sizedTag(1)) {
            continue; // passed over, its body not skipped
        }
        int32_t w = 0, h = 0;
        if (!readSize(file, w, h, 1, kFieldTooLarge)) {
            return false;
        }
        float maxValue = 0.0f;
        file.readF32(maxValue);
        // Checked again because the maximum's 4 bytes were read after readSize made its check.
        if (!file.fits(int64_t(w) * h, 1, kFieldTooLarge)) {
            return false;
        }
        if (!field.SetSize(w, h, false)) {
            file.fail(kOutOfMemory);
            return false;
        }
        // SetSize clears the field and with it the mode, so the mode is set a second time.
        field.mode = 1;
        std::vector<uchar> bytes(size_t(field.cells()), 0);
        file.read(bytes.data(), bytes.size());
        // Byte 255 stands for the maximum: with a maximum of 2, byte 128 becomes 128 × 2 / 255,
        // about 1.004.
        const float scale = maxValue / 255.0f;
        for (size_t i = 0; i < bytes.size(); ++i) {
            field.data[i] = float(bytes[i]) * scale;
        }
        field.minValue = 0.0f;
        field.maxValue = maxValue;
    }
}

void writeFloatField(const FImg& field, FILE* out) {
    if (field.mode == 0) {
        putU32(out, uint32_t(field.width));
        putU32(out, uint32_t(field.height));
        put(out, field.data, size_t(field.cells()) * 4);
        return;
    }
    const int64_t n = field.cells();
    // The stored range is used as it is, so it must be current: cells above it are clipped to 255
    // and negative cells become 0.
    float maxValue = field.maxValue;
    std::vector<uchar> bytes(size_t(n), 0);
    for (int64_t i = 0; i < n; ++i) {
        // Adding 0.5 before the cast rounds to the nearest step. With a maximum of 2, a cell of 1
        // gives 127.5 + 0.5 = 128. A maximum of 0 or less writes zeros and avoids the division.
        const float q = maxValue > 0.0f ? field.data[i] / maxValue * 255.0f + 0.5f : 0.0f;
        bytes[size_t(i)] = uchar(q < 0.0f ? 0.0f : (q > 255.0f ? 255.0f : q));
    }
    putU32(out, sizedTag(1));
    // The 12 bytes are width, height and maximum; n counts one byte per cell.
    putU32(out, uint32_t(12 + n));
    putU32(out, uint32_t(field.width));
    putU32(out, uint32_t(field.height));
    put(out, &maxValue, 4);
    put(out, bytes.data(), bytes.size());
    // The end tag that stops the loop in readFloatField.
    putU32(out, 0);
}

bool readEnlargementMap(WMAP& map, ScanFile& file, bool shortCells) {
    map.Clear();
    const int64_t cellBytes = shortCells ? 2 : 4;
    int32_t w = 0, h = 0;
    if (!readSize(file, w, h, cellBytes, kMapTooLarge)) {
        return false;
    }
    // Room is made for 4 bytes per cell in either case; 16-bit cells fill just the first half, and
    // Get reads them from there.
    if (!map.SetSize(w, h, false)) {
        file.fail(kOutOfMemory);
        return false;
    }
    // Must follow SetSize, which resets the mode to 0.
    map.mode = shortCells ? 1 : 0;
    file.read(map.data, size_t(map.cells() * cellBytes));
    return true;
}

void writeEnlargementMap(const WMAP& map, FILE* out) {
    putU32(out, uint32_t(map.width));
    putU32(out, uint32_t(map.height));
    // The cell width is not stored with the map, so whoever reads it back has to pass the matching
    // shortCells.
    put(out, map.data, size_t(map.cells()) * (map.mode ? 2 : 4));
}

bool readColorTable(Img& image, ScanFile& file) {
    image.Clear();
    int32_t w = 0, h = 0;
    if (!readSize(file, w, h, 12, kImageTooLarge)) {
        return false;
    }
    if (!image.SetSize(w, h, false)) {
        file.fail(kOutOfMemory);
        return false;
    }
    // The pixels are stored as they come, without descrambling; for zone 0's table readSmoothModel
    // does that at its end tag.
    file.read(image.data, size_t(image.cells()) * 12);
    return true;
}

void writeColorTable(const Img& image, FILE* out) {
    putU32(out, uint32_t(image.width));
    putU32(out, uint32_t(image.height));
    put(out, image.data, size_t(image.cells()) * 12);
}

bool readImage(Img& image, ScanFile& file, uint32_t* state) {
    image.Clear();
    uint32_t form = 0;
    // Another form leaves the image empty and is not an error, so the caller goes on with what
    // follows.
    if (!file.readU32(form) || form != 2) {
        return true;
    }
    int32_t w = 0, h = 0;
    uint8_t kind = 0xFF;
    uint32_t sw = 0, sh = 0;
    // The kind byte comes between the size and the pixels, which is why readSize is not used here.
    if (!file.readU32(sw) || !file.readU32(sh) || file.read(&kind, 1) != 1) {
        return true;
    }
    if (sw > uint32_t(INT32_MAX) || sh > uint32_t(INT32_MAX)) {
        file.fail(kImageTooLarge);
        return false;
    }
    w = int32_t(sw);
    h = int32_t(sh);
    const int64_t n = int64_t(w) * h;
    int bad = 0;
    if (kind == 1) {
        // Palette and indices are checked as one item: 3072 bytes plus one per pixel.
        if (!file.fits(1, 256 * 12 + n, kImageTooLarge)) {
            return false;
        }
        // Allocated directly rather than through SetSize, since data holds 256 colours whatever
        // the image's size; width and height describe the indices.
        image.data = KUtils::allocOrNull<Color>(256);
        image.indices = n > 0 ? KUtils::allocOrNull<uchar>(size_t(n)) : nullptr;
        if (!image.data || (n > 0 && !image.indices)) {
            image.Clear();
            file.fail(kOutOfMemory);
            return false;
        }
        // Zeroed first, as are the indices below, so that a failing read leaves no uninitialised
        // bytes.
        std::memset(static_cast<void*>(image.data), 0, 256 * sizeof(Color));
        image.width = w;
        image.height = h;
        file.read(image.data, 256 * 12);
        if (n > 0) {
            std::memset(image.indices, 0, size_t(n));
            file.read(image.indices, size_t(n));
        }
        if (state) {
            // Only the palette's colours are scrambled; the indices are stored plain.
            image.descramble(*state, 256);
        }
        bad = replaceNonFinite(image.data, 256);
    } else if (kind == 0) {
        if (!file.fits(n, 12, kImageTooLarge)) {
            return false;
        }
        if (!image.SetSize(w, h, false)) {
            file.fail(kOutOfMemory);
            return false;
        }
        const size_t bytes = size_t(image.cells()) * 12;
        const size_t got = file.read(image.data, bytes);
        // SetSize did not zero the buffer, so bytes that a failing read did not deliver are
        // cleared here.
        if (got < bytes) {
            std::memset(reinterpret_cast<char*>(image.data) + got, 0, bytes - got);
        }
        if (state) {
            image.descramble(*state, image.cells());
        }
        // Has to come after descrambling, as the stored bits are not meaningful floats before it.
        bad = replaceNonFinite(image.data, image.cells());
    } else {
        return true; // another kind: no pixels, taken as empty
    }
    if (bad) {
        logPrintf("#Img::Load %d NANs detected\n", bad);
    }
    return true;
}

void writeImage(const Img& image, FILE* out, uint32_t* state) {
    putU32(out, 2);
    putU32(out, uint32_t(image.width));
    putU32(out, uint32_t(image.height));
    const uint8_t kind = image.indices ? 1 : 0;
    put(out, &kind, 1);
    // A palette is 256 colours regardless of the image's size.
    const size_t colours = image.indices ? 256 : size_t(image.cells());
    // The scrambling works on a copy, so the image in memory stays usable. An image without data
    // is padded with default colours to the size already written, which keeps the reader in step.
    std::vector<Color> copy(image.data, image.data + (image.data ? colours : 0));
    copy.resize(colours);
    if (state) {
        // Advances the state by six words per colour, just as descramble does when the image is
        // read.
        scrambleWords(reinterpret_cast<uint16_t*>(copy.data()), colours * 6, *state);
    }
    put(out, copy.data(), colours * 12);
    if (image.indices) {
        put(out, image.indices, size_t(image.cells()));
    }
}

bool readLightShot(LightShot& shot, ScanFile& file, uint32_t* state) {
    uint32_t form = 0;
    if (!file.readU32(form) || form != 2) {
        return true;
    }
    // Two words that are not used; writeLightShot puts zeros there.
    file.skip(8);
    uint32_t count = 0;
    if (!file.readU32(count)) {
        return true;
    }
    // Every image takes at least its form word.
    if (count > uint32_t(INT32_MAX) || !file.fits(count, 4, kArrayTooLarge)) {
        file.fail(kArrayTooLarge);
        return false;
    }
    const Color zero{};
    // Freed before being sized, so no averages of earlier images remain: each image starts with a
    // zero colour.
    shot.averageColors.Free();
    if (!shot.images.SetSize(int(count), nullptr, true) ||
        !shot.averageColors.SetSize(int(count), &zero, true)) {
        file.fail(kOutOfMemory);
        return false;
    }
    for (int i = 0; i < shot.images.count; ++i) {
        // The state passes from one image to the next, so a failure ends the shot instead of going
        // on with the next image.
        if (!readImage(shot.images[i], file, state)) {
            return false;
        }
    }
    return true;
}

void writeLightShot(const LightShot& shot, FILE* out, uint32_t* state) {
    putU32(out, 2);
    const uint32_t unused[2] = {0, 0};
    put(out, unused, 8);
    putU32(out, uint32_t(shot.images.count));
    for (int i = 0; i < shot.images.count; ++i) {
        writeImage(shot.images[i], out, state);
    }
}

// Reads a zone's sub-chunks in whatever order they come until a zero tag or the end of the file.
// Fields whose sub-chunk is absent keep their values. Here a length word is consumed after every
// nonzero tag, whether sized or not.
bool readZone(ZONE& zone, ScanFile& file) {
    zone.unscrambled = false;
    for (;;) {
        uint32_t tag = 0, length = 0;
        if (!file.readU32(tag) || tag == 0 || !file.readU32(length)) {
            return true;
        }
        switch (tag) {
        case sizedTag(1):
            file.readF32(zone.exponent);
            file.readF32(zone.mix);
            file.readI32(zone.model);
            break;
        case sizedTag(2):
            if (!readColorTable(zone.divisor, file)) {
                return false;
            }
            break;
        // Both tags carry the same table. Tag 4 also selects model 2 and marks the table as not
        // scrambled, which keeps readSmoothModel from descrambling it.
        case sizedTag(3):
        case sizedTag(4):
            if (!readColorTable(zone.brdf, file)) {
                return false;
            }
            if (tag == sizedTag(4)) {
                zone.model = 2;
                zone.unscrambled = true;
            }
            break;
        case sizedTag(5):
            file.readLengthRule(&zone.baseColor, 12, length);
            break;
        case sizedTag(6):
            // An unsuitable array alone is tolerated and reading goes on; only a noted problem
            // stops the load.
            if (!readArray(zone.vectors, file, false) && !file.problem.empty()) {
                return false;
            }
            break;
        default:
            if (isSizedTag(tag)) {
                uint32_t skip = 0;
                // Resolves the escape for long lengths first, so that the skip covers the real
                // body.
                if (file.readLength(length, skip)) {
                    file.skip(skip);
                }
            } else {
                SkipSizedChunk(tag, file, length); // logged, not skipped
            }
            break;
        }
    }
}

void writeZone(const ZONE& zone, FILE* out) {
    putU32(out, sizedTag(1));
    putU32(out, 12);
    put(out, &zone.exponent, 4);
    put(out, &zone.mix, 4);
    put(out, &zone.model, 4);
    if (zone.divisor.cells() > 0) {
        putU32(out, sizedTag(2));
        // 8 bytes of width and height plus 12 per colour: a 10 × 4 table gives 488.
        putU32(out, uint32_t(8 + zone.divisor.cells() * 12));
        writeColorTable(zone.divisor, out);
    }
    if (zone.brdf.cells() > 0) {
        putU32(out, sizedTag(3));
        putU32(out, uint32_t(8 + zone.brdf.cells() * 12));
        writeColorTable(zone.brdf, out);
    }
    // A black base colour is left out, and a reader then keeps the zone's own default.
    if (zone.baseColor.r + zone.baseColor.g + zone.baseColor.b > 0.0f) {
        putU32(out, sizedTag(5));
        putU32(out, 12);
        put(out, &zone.baseColor, 12);
    }
    if (zone.model == 3) {
        putU32(out, sizedTag(6));
        // Here the 8 bytes are the array's form and count words.
        putU32(out, uint32_t(8 + zone.vectors.count * 12));
        writeArray(zone.vectors, out, false);
    }
    putU32(out, 0);
}

bool readSmoothModel(SmoothModel& model, DataHolder* holder, ScanFile& file, uint32_t* state) {
    // One zone exists from the start, so that sub-chunks describing zone 0 have a target even when
    // no zone list is stored.
    if (!model.zones.SetSize(1, nullptr, true)) {
        file.fail(kOutOfMemory);
        return false;
    }
    model.zones[0].holder = holder;
    for (;;) {
        uint32_t tag = 0, length = 0;
        if (!file.readU32(tag)) {
            return true;
        }
        // Only sized tags are followed by a length; the bare tags 0, 1 and 3 are not.
        if (isSizedTag(tag) && !file.readU32(length)) {
            return true;
        }
        // Fetched anew on each pass, because the zone list chunk can resize the array and leave an
        // older reference dangling.
        ZONE& zone0 = model.zones[0];
        switch (tag) {
        case 0:
            return true;
        case 1:
            if (!readColorTable(zone0.brdf, file)) {
                return false;
            }
            break;
        // The regular end tag. Descrambling waits until here because only now is zone 0's final
        // table, and whether it was stored scrambled, known. Leaving through tag 0 or a short read
        // skips this step.
        case 3:
            if (state && !zone0.unscrambled) {
                zone0.brdf.descramble(*state, zone0.brdf.cells());
            }
            return true;
        case sizedTag(1):
            file.readI32(zone0.model);
            break;
        case sizedTag(2):
            file.readF32(zone0.exponent);
            break;
        case sizedTag(3):
            file.readF32(zone0.mix);
            break;
        // The zone map comes first, then the number of zones and each zone's own tagged list. The
        // new count replaces the single zone set up above.
        case sizedTag(6): {
            if (!readByteField(model.zoneMap, file)) {
                return false;
            }
            uint32_t count = 0;
            if (!file.readU32(count)) {
                return true;
            }
            // Every zone block takes at least its end tag.
            if (count > uint32_t(INT32_MAX) || !file.fits(count, 4, kArrayTooLarge)) {
                file.fail(kArrayTooLarge);
                return false;
            }
            if (!model.zones.SetSize(int(count), nullptr, true)) {
                file.fail(kOutOfMemory);
                return false;
            }
            for (int i = 0; i < model.zones.count; ++i) {
                model.zones[i].holder = holder;
                if (!readZone(model.zones[i], file)) {
                    return false;
                }
            }
            if (model.zones.count == 0) {
                return true; // no zone 0 left for the sub-chunks that follow
            }
            break;
        }
        case sizedTag(7):
            if (!readArray(model.lightRotations, file, false) && !file.problem.empty()) {
                return false;
            }
            break;
        // The value is read and discarded, by the length rule so that a longer body is passed over
        // too.
        case sizedTag(8): {
            uint32_t dropped = 0;
            file.readLengthRule(&dropped, 4, length);
            break;
        }
        default:
            // A bare tag has no length, so an unknown one cannot be stepped over and reading ends.
            if (!isSizedTag(tag)) {
                return true;
            }
            {
                uint32_t skip = 0;
                if (file.readLength(length, skip)) {
                    file.skip(skip);
                }
            }
            break;
        }
    }
}

void writeSmoothModel(SmoothModel& model, FILE* out, uint32_t* state) {
    // A single zone of model 1 takes the flat layout, a table and three scalars with bare tags
    // around them; anything else goes into a zone list chunk.
    if (model.zones.count == 1 && model.zones[0].model == 1) {
        ZONE& zone = model.zones[0];
        putU32(out, 1);
        // A copy is scrambled here, so the zone itself is not changed in this branch.
        std::vector<Color> copy(zone.brdf.data, zone.brdf.data + zone.brdf.cells());
        if (state) {
            scrambleWords(reinterpret_cast<uint16_t*>(copy.data()), copy.size() * 6, *state);
        }
        putU32(out, uint32_t(zone.brdf.width));
        putU32(out, uint32_t(zone.brdf.height));
        put(out, copy.data(), copy.size() * 12);
        putU32(out, sizedTag(1));
        putU32(out, 4);
        put(out, &zone.model, 4);
        putU32(out, sizedTag(2));
        putU32(out, 4);
        put(out, &zone.exponent, 4);
        putU32(out, sizedTag(3));
        putU32(out, 4);
        put(out, &zone.mix, 4);
        // The end tag at which the reader descrambles the table, so it must come after it.
        putU32(out, 3);
        return;
    }
    // Zone 0's brdf is scrambled in place for the write and restored afterwards.
    const bool scramble = state && model.zones.count > 0 && !model.zones[0].unscrambled;
    uint32_t restore = 0;
    if (scramble) {
        // The start state is kept because running the same stream again is what turns the table
        // back. Nothing else may read zone 0's table between the two runs.
        restore = *state;
        Img& brdf = model.zones[0].brdf;
        scrambleWords(reinterpret_cast<uint16_t*>(brdf.data), size_t(brdf.cells()) * 6, *state);
    }
    // The chunk's length is not known until the zones are written, so a placeholder goes out now
    // and is patched below.
    const int32_t start = beginSizedChunk(6, out);
    writeByteField(model.zoneMap, out);
    putU32(out, uint32_t(model.zones.count));
    for (int i = 0; i < model.zones.count; ++i) {
        writeZone(model.zones[i], out);
    }
    patchChunkLength(out, start);
    if (model.lightRotations.count > 0) {
        const int32_t rotations = beginSizedChunk(7, out);
        writeArray(model.lightRotations, out, false);
        patchChunkLength(out, rotations);
    }
    putU32(out, 3);
    if (scramble) {
        Img& brdf = model.zones[0].brdf;
        // Uses the saved copy, so the caller's state stays where the first run left it, ready for
        // the next block.
        scrambleWords(reinterpret_cast<uint16_t*>(brdf.data), size_t(brdf.cells()) * 6, restore);
    }
}

// Steps over a chunk nobody handles. False means the tag has no length and the caller cannot go on
// past it; a short read returns true and leaves the stop to the next tag read.
bool SkipSizedChunk(uint32_t tag, ScanFile& file, uint32_t length) {
    logPrintf("WARNING0!!! Skip sized chunk %x size %d\n", tag, int(length));
    if (!isSizedTag(tag)) {
        logPrintf("ERROR: SkipSizedChunk called on non sized chunk %x\n", tag);
        return false;
    }
    // The length passed in may be the escape value; the real one is then still in the file.
    if (length == kLongLength) {
        if (!file.readU32(length)) {
            return true;
        }
        logPrintf("read sz:%d\n", int(length));
    }
    file.skip(length);
    return true;
}

int32_t beginSizedChunk(uint32_t n, FILE* out) {
    putU32(out, sizedTag(n));
    // The place of the length word, right after the tag, which patchChunkLength needs. The output
    // must therefore be seekable.
    const int32_t position = int32_t(std::ftell(out));
    putU32(out, 0);
    return position;
}

void patchChunkLength(FILE* out, int32_t lengthPosition) {
    const long end = std::ftell(out);
    // The length word itself is not counted: with the word at 104 and the end at 208, the body is
    // 100 bytes.
    const uint32_t length = uint32_t(end - lengthPosition - 4);
    std::fseek(out, lengthPosition, SEEK_SET);
    putU32(out, length);
    // Back to the end, so that later writes append instead of overwriting the body.
    std::fseek(out, end, SEEK_SET);
}

} // namespace KovaScan
