/*
 * Packs float arrays into zones of bytes and unpacks them again. A zone is stored as it is, as one
 * constant, or as scaled integers that are differenced, shortened by run marks and written as a
 * symbol stream. Packing goes from compress or compressZoned through compressZone to writeSymbols;
 * unpacking goes from decompress to decodeZone, which undoes the same steps in reverse. For
 * several zones, both directions fill the zones array, set the shared result word and only then
 * start the jobs, which run work on separate zones and report failures through storeResult. Return
 * codes of unpacking are 0 for success, 2 for bad data and 3 for failed memory or stream setup.
 */
#include "fluid/cache/sg_compressor.h"

#include "fluid/cache/symbol_stream.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

namespace TRNUtils {

namespace {

// Opens each zone, and also a whole stream that consists of a single zone. The zone tables have
// other markers, so the first two bytes decide how decompress reads the rest.
constexpr uint16_t kZoneMarker = 0xFC01;
// Room reserved in each job's scratch before decoding; decodeZone enlarges the array when a zone
// holds more values.
constexpr int32_t kJobScratchInts = 100000;

constexpr const char* kOffsetsMessage =
    "[ERROR] Decompression aborted, because not all compression offsets are within the limits "
    "of input/output buffers! \n";
constexpr const char* kStoredMessage =
    "[ERROR] Not enough disk space in output buffer, while decompressing non-constant data "
    "blocks, written with maximum storage quality!";
constexpr const char* kConstantMessage =
    "[ERROR] Not enough disk space in output buffer, while decompressing constant value data "
    "blocks!";
constexpr const char* kQuantisedMessage =
    "[ERROR] Not enough disk space in output buffer, while decompressing non-constant data "
    "blocks, written with less than maximum storage quality!";
constexpr const char* kHeaderMessage =
    "[ERROR] Invalid quantized block header during cache decompression!\n";
constexpr const char* kSymbolsMessage =
    "[ERROR] Damaged symbol stream during cache decompression!\n";

uint16_t read16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before the shift. As a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t read32u(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
int32_t read32(const uint8_t* p) {
    return int32_t(read32u(p));
}
float readFloat(const uint8_t* p) {
    const uint32_t bits = read32u(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Goes through unsigned because signed overflow is undefined in C++. Differences may wrap and are
// still undone exactly: 2147483647 minus -1 wraps to -2147483648, and adding -1 to that gives
// 2147483647 again.
int32_t wrapAdd(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) - uint32_t(b));
}

// Undoes one level of differencing along lines of `length` values `stride` apart.
void sumLines(int32_t* s, int64_t length, int64_t stride, int64_t lines, int64_t lineStride,
              int64_t innerCount, int64_t innerStride, int32_t level) {
    for (int64_t outer = 0; outer < lines; ++outer) {
        for (int64_t inner = 0; inner < innerCount; ++inner) {
            int32_t* line = s + outer * lineStride + inner * innerStride;
            // Starts at level because the values before it were not differenced at that level.
            // Going upwards matters: each sum needs the neighbour before it to be restored
            // already.
            for (int64_t k = level; k < length; ++k) {
                line[k * stride] = wrapAdd(line[k * stride], line[(k - 1) * stride]);
            }
        }
    }
}

// Little-endian output into a byte array; false once an append failed.
class ByteWriter {
public:
    explicit ByteWriter(TrnArray<uint8_t>& out) : m_out(out) {}
    void bytes(const void* data, int32_t n) {
        // After the first failed append the && skips later ones, so callers can write a whole
        // header and test ok() once at the end. Bytes go to the array at once, so its count is
        // always up to date for code that appends to it directly.
        m_ok = m_ok && m_out.appendValues(static_cast<const uint8_t*>(data), n);
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    bool ok() const { return m_ok; }

private:
    TrnArray<uint8_t>& m_out;
    bool m_ok = true;
};

// Bits collected in a 32-bit word from its least significant bit, flushed as 4 little-endian
// bytes; the last partial word is written whole.
class BitWriter {
public:
    explicit BitWriter(ByteWriter& out) : m_out(out) {}
    // Takes the k lowest bits of value, lowest first; k must not exceed 32, the width of the
    // shifted value. Starting from an empty word, put(1, 1) and then put(2, 2) leave the bits 101,
    // the word 5.
    void put(uint32_t value, int32_t k) {
        for (int32_t i = 0; i < k; ++i) {
            m_word |= ((value >> i) & 1u) << m_used;
            if (++m_used == 32) {
                m_out.u32(m_word);
                m_word = 0;
                m_used = 0;
            }
        }
    }
    // Must follow the last put, or up to 31 pending bits are lost. Nothing is written when the
    // bits ended exactly on a word boundary.
    void finish() {
        if (m_used > 0) {
            m_out.u32(m_word);
            m_word = 0;
            m_used = 0;
        }
    }

private:
    ByteWriter& m_out;
    uint32_t m_word = 0;
    int32_t m_used = 0;
};

// Number of binary digits: 0 for 0, 3 for 5, 4 for 8.
int32_t bitCount(uint64_t v) {
    int32_t n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Writes values as a symbol stream: the table form when it is estimated smaller than fixed-width
// packing, else the raw form. False when memory runs out (logged).
bool writeSymbols(const int32_t* values, int32_t count, TrnArray<uint8_t>& out) {
    int64_t lo = 0;
    int64_t hi = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (i == 0 || values[i] < lo) {
            lo = values[i];
        }
        if (i == 0 || values[i] > hi) {
            hi = values[i];
        }
    }
    // Computed in 64 bits, since the distance between two int32 values can exceed an int32. It is
    // at least 1, so the width sw is at least 1 too, which keeps the first byte of the raw form
    // apart from the 0 that opens the table form.
    const int64_t range = hi - lo + 1;
    // Values - lo always fit 32 bits; a width of 33 would be unreadable.
    const int32_t sw = std::min(bitCount(uint64_t(range)), 32);
    const int64_t fixedBytes = (int64_t(sw) * count) / 8;
    const int32_t start = out.count;
    ByteWriter w(out);

    // Raw form: one byte with the width, the lowest value in 32 bits, then each value as its
    // distance from lo in sw bits. It opens its own BitWriter, so it starts on a clean word even
    // after an abandoned table form.
    auto writeRaw = [&]() {
        w.u8(uint8_t(sw));
        BitWriter bits(w);
        bits.put(uint32_t(int32_t(lo)), 32);
        for (int32_t i = 0; i < count; ++i) {
            bits.put(uint32_t(int64_t(values[i]) - lo), sw);
        }
        bits.finish();
        return w.ok();
    };
    // A value range too wide for a frequency array is packed raw.
    if (range > (int64_t(1) << 24)) {
        return writeRaw();
    }

    // Indexed by value - lo, as is the code table further down; both have one slot for each number
    // in the range, used or not.
    int32_t* freq = newZeroedArray<int32_t>(size_t(range));
    if (!freq) {
        logMessage("Encode newZeroedArray rates failed!\n");
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        ++freq[int64_t(values[i]) - lo];
    }
    int32_t k = 0;
    for (int64_t v = 0; v < range; ++v) {
        k += freq[v] != 0;
    }
    auto* list = allocArray<SymbolStream::Entry>(size_t(k > 0 ? k : 1));
    if (!list) {
        logMessage("Encode newArray srt failed!\n");
        freeZeroedArray(freq);
        return false;
    }
    int32_t at = 0;
    int32_t maxFreq = 0;
    for (int64_t v = 0; v < range; ++v) {
        if (freq[v]) {
            list[at++] = SymbolStream::Entry{int32_t(v), freq[v]};
            maxFreq = std::max(maxFreq, freq[v]);
        }
    }
    // Released before the code table is allocated, so that two arrays covering the whole range are
    // not held at once.
    freeZeroedArray(freq);
    // Most frequent first. Equal weights end up next to each other, which lets the table below
    // write a shared weight once, and the stable sort keeps them in rising value order, so the
    // same input gives the same bytes.
    std::stable_sort(list, list + k,
                     [](const SymbolStream::Entry& a, const SymbolStream::Entry& b) {
                         return a.weight > b.weight;
                     });
    auto* codes = newZeroedArray<SymbolStream::Code>(size_t(range));
    if (!codes) {
        logMessage("Encode newZeroedArray val2code failed!\n");
        freeArray(list);
        return false;
    }
    SymbolStream tree;
    if (!tree.buildTree(list, k, codes, int32_t(range))) {
        logMessage("Encode newArray tree failed!\n");
        freeZeroedArray(codes);
        freeArray(list);
        return false;
    }
    int64_t codeBits = 0;
    for (int32_t i = 0; i < count; ++i) {
        codeBits += codes[int64_t(values[i]) - lo].length;
    }
    // Rough size in bytes: a quarter byte for each table entry, 10 for the fixed fields, and the
    // codes themselves. With 40 distinct values and 8000 code bits it is 10 + 10 + 1000 = 1020, so
    // fixed-width packing is chosen only below 1020 bytes.
    const int64_t estimate = k / 4 + 10 + codeBits / 8;
    bool ok = true;
    if (fixedBytes < estimate) {
        ok = writeRaw();
    } else {
        // A first byte of 0 announces the table form. Then come the number of entries, the lowest
        // value, the bit widths of weights and values, the entries, and the codes in input order.
        w.u8(0);
        BitWriter bits(w);
        bits.put(uint32_t(k), 32);
        bits.put(uint32_t(int32_t(lo)), 32);
        const int32_t c = bitCount(uint32_t(maxFreq));
        bits.put(uint32_t(c), 6);
        bits.put(uint32_t(sw), 6);
        for (int32_t i = 0; i < k; ++i) {
            // One bit tells whether a new weight follows. Weights 9, 4, 4 need c = 4 bits: the
            // first two entries carry bit 1 and a weight, the third only bit 0 and its value.
            const bool fresh = i == 0 || list[i].weight != list[i - 1].weight;
            bits.put(fresh ? 1u : 0u, 1);
            if (fresh) {
                bits.put(uint32_t(list[i].weight), c);
            }
            bits.put(uint32_t(list[i].value), sw);
        }
        // The estimate counts the table only roughly, so the real size is watched while writing.
        // Once the output reaches 8 bytes more than fixed-width packing, the table form is given
        // up.
        const int64_t limit = int64_t(start) + 8 + fixedBytes;
        bool truncated = false;
        for (int32_t i = 0; i < count && !truncated; ++i) {
            const SymbolStream::Code& code = codes[int64_t(values[i]) - lo];
            bits.put(uint32_t(code.bits), code.length);
            truncated = int64_t(out.count) >= limit;
        }
        if (!truncated) {
            bits.finish();
            truncated = int64_t(out.count) >= limit;
        }
        if (truncated) {
            // Drops what this call appended and keeps the bytes that were there before it, such as
            // the zone header. The writer keeps its failure state, so an append that failed
            // earlier still makes the result false.
            out.setSize(start);
            ok = writeRaw();
        } else {
            ok = w.ok();
        }
    }
    freeZeroedArray(codes);
    freeArray(list);
    return ok;
}

} // namespace

// Returns null for an empty request without logging. A failed or throwing vcalloc is followed by a
// second try with vmalloc and memset; the caller gets null only when both fail. Blocks from either
// way are released by freeZeroedArray.
void* newZeroedBytes(size_t count, size_t elementSize) {
    if (count == 0 || elementSize == 0) {
        return nullptr;
    }
    void* block = nullptr;
    try {
        errno = 0;
        block = KUtils::vcalloc(count, elementSize);
        if (!block) {
            // A refused calloc is an out-of-memory answer, whether or not errno says so.
            logMessage("[ERROR] newZeroedArray failed to allocate ENOMEM %.0f\n", double(count));
        }
    } catch (...) {
        logMessage("[ERROR] newZeroedArray failed to allocate except %.0f\n", double(count));
        block = nullptr;
    }
    if (!block) {
        logMessage("Retry newZeroedArray with newArray and memset\n");
        // The product is formed here by hand, so it has to fit size_t; a wrapped product would ask
        // for a block far smaller than the caller expects.
        if (count <= SIZE_MAX / elementSize) {
            block = KUtils::vmalloc(count * elementSize);
            if (block) {
                std::memset(block, 0, count * elementSize);
            }
        }
        logMessage("Retry newZeroedArray with newArray and memset result = %d\n", block ? 1 : 0);
    }
    return block;
}

void freeZeroedArray(void* block) {
    KUtils::vfree(block);
}

template <int D>
void SGCompressor<D>::storeResult(int64_t r) {
    // The first failure of the call stays; job 0's switch from 1 to 0 never hides one.
    int64_t seen = result.load();
    // The weak exchange may fail without cause or because another job changed the word; seen is
    // then reloaded and tested again. If one job has stored 2 and another arrives with 3, the loop
    // ends at once and 2 stays.
    while (seen < 2 && !result.compare_exchange_weak(seen, r)) {
    }
}

// Expects zone.consumed to point at the mode byte, just past the marker. Counts and lengths from
// the stream are checked against the zone's input and output before anything is written, so a zone
// can't write into its neighbour. The array s is scratch space and may hold anything on entry.
template <int D>
int SGCompressor<D>::decodeZone(Zone& zone, TrnArray<int32_t>& s) {
    const int64_t left = zone.inputSize - zone.consumed;
    if (left < 1) {
        logMessage("[ERROR] Invalid block compression mode detected during cache decompression!\n");
        return 2;
    }
    const uint8_t* at = zone.input + zone.consumed;
    const uint8_t mode = at[0];
    ++at;
    zone.consumed += 1;
    const int64_t rest = left - 1;
    if (mode == 0) {
        if (rest < 4) {
            logMessage("%s", kStoredMessage);
            return 2;
        }
        const int32_t count = read32(at);
        // Multiplied in 64 bits, so a large count can't wrap past the test. With rest = 24, 4
        // bytes hold the count and 20 remain, enough for at most 5 floats.
        if (count < 0 || count > zone.outputCount || int64_t(count) * 4 > rest - 4) {
            logMessage("%s", kStoredMessage);
            return 2;
        }
        std::memcpy(zone.output, at + 4, size_t(count) * 4);
        zone.consumed += 4 + int64_t(count) * 4;
        return 0;
    }
    if (mode == 1) {
        if (rest < 8) {
            logMessage("%s", kConstantMessage);
            return 2;
        }
        const int32_t count = read32(at);
        const float value = readFloat(at + 4);
        // A constant zone needs no input for its length, so the room in the output is the only
        // upper bound on count.
        if (count < 0 || count > zone.outputCount) {
            logMessage("%s", kConstantMessage);
            return 2;
        }
        std::fill(zone.output, zone.output + count, value);
        zone.consumed += 8;
        return 0;
    }
    if (mode != 2) {
        logMessage("[ERROR] Invalid block compression mode detected during cache decompression!\n");
        return 2;
    }

    // One dimension: count, scale, offset and base with 4 bytes each plus one byte for the levels,
    // 17 in all. Three dimensions replace the count by three sizes, which adds 8.
    constexpr int64_t headerBytes = D == 1 ? 17 : 25;
    if (rest < headerBytes) {
        logMessage("%s", kHeaderMessage);
        return 2;
    }
    int64_t n = 0;
    int64_t dims[3] = {0, 1, 1};
    const uint8_t* p = at;
    if constexpr (D == 1) {
        n = read32u(p);
        dims[0] = n;
        p += 4;
    } else {
        for (int a = 0; a < 3; ++a) {
            dims[a] = read32(p + 4 * a);
            if (dims[a] < 0) {
                logMessage("%s", kHeaderMessage);
                return 2;
            }
        }
        // Three factors below 2^31 can pass 64 bits: multiplied one checked factor at a time.
        n = dims[0];
        for (int a = 1; a < 3; ++a) {
            if (dims[a] != 0 && n > INT64_MAX / dims[a]) {
                logMessage("%s", kHeaderMessage);
                return 2;
            }
            n *= dims[a];
        }
        p += 12;
    }
    const float scale = readFloat(p);
    float offset = readFloat(p + 4);
    const int32_t zoneBase = read32(p + 8);
    const int32_t levels = p[12];
    p += 13;
    // Checked before the scratch is sized, so a header cannot ask for more than the zone holds.
    if (n > zone.outputCount) {
        logMessage("%s", kQuantisedMessage);
        return 2;
    }
    if (offset > 0.0f && offset < 1e-20f) {
        offset = 0.0f;
    }
    // The limit is tested first, because the array size is an int32 and the cast would cut a
    // larger n.
    if (n > INT_MAX || !s.setSize(int32_t(n), nullptr, true)) {
        logMessage("[ERROR] Can't allocate %d MB for decompression\n", int(n / 1048576));
        return 3;
    }
    zone.consumed += headerBytes;

    SymbolStream stream;
    if (!stream.init(p, false, rest - headerBytes)) {
        return 3;
    }
    int32_t* q = s.data;
    int64_t have = 0;
    // Rebuilds the integers from symbols. A symbol of 0 or more is a distance from zoneBase, a
    // negative one repeats the last value: with base -3, the symbols 5 and -4 give 2 and then four
    // more 2s. The loop ends at n values, so the symbol count itself is not needed.
    while (have < n && !stream.damaged()) {
        const int32_t t = stream.decode();
        if (stream.damaged()) {
            break;
        }
        if (t >= 0) {
            q[have++] = wrapAdd(zoneBase, t);
            continue;
        }
        if (have == 0) {
            // A run mark with nothing before it to repeat.
            logMessage("%s", kSymbolsMessage);
            return 2;
        }
        // Negated in 64 bits because the lowest int32 has no positive counterpart.
        const int64_t repeats = -int64_t(t);
        const int32_t last = q[have - 1];
        if (have + repeats > n) {
            logMessage("DecodeAndExpand - constant sequence longer than expected\n");
            // The run is cut at the zone's end; its value fills the rest.
            std::fill(q + have, q + n, last);
            have = n;
            break;
        }
        std::fill(q + have, q + have + repeats, last);
        have += repeats;
    }
    // Catches damage seen by the loop condition as well as by the test after decode, before any
    // value reaches the output.
    if (stream.damaged()) {
        logMessage("%s", kSymbolsMessage);
        return 2;
    }

    // A zero dimension leaves nothing to sum, while the loops would still walk the others (up
    // to 2^31 each).
    for (int32_t level = n > 0 ? levels : 0; level >= 1; --level) {
        if constexpr (D == 1) {
            // Levels are undone from the highest down, the reverse of how they were applied. The
            // values 3, 5, 9 at two levels are stored as 3, 2, 2; level 2 restores 3, 2, 4 and
            // level 1 restores 3, 5, 9.
            for (int64_t j = level; j < n; ++j) {
                q[j] = wrapAdd(q[j], q[j - 1]);
            }
        } else {
            const int64_t dx = dims[0];
            const int64_t dy = dims[1];
            const int64_t dz = dims[2];
            // The same summing along x, y and z in turn. In a grid of 4 x 3 x 2, x neighbours are
            // 1 apart, y neighbours 4 and z neighbours 12; the 12 lines along z start at the 12
            // cells of the first slice.
            sumLines(q, dx, 1, dz, dx * dy, dy, dx, level);
            sumLines(q, dy, dx, dz, dx * dy, dx, 1, level);
            sumLines(q, dz, dx * dy, 1, 0, dx * dy, 1, level);
        }
    }

    // Reverses (value - offset) * scale up to rounding. With scale 4 and offset 1, the value 2.6
    // became 6 and returns as 6 * 0.25 + 1 = 2.5.
    const float inverse = 1.0f / scale;
    float* out = zone.output;
    for (int64_t i = 0; i < n; ++i) {
        out[i] = float(q[i]) * inverse + offset;
    }
    return 0;
}

template <int D>
void SGCompressor<D>::work(Job& job) {
    const int32_t k = jobCount > 0 ? jobCount : 1;
    if (job.mode == 0) {
        if constexpr (D == 1) {
            for (int32_t z = job.index; z < zones.count; z += k) {
                if (!compressZone(zones[z])) {
                    storeResult(3);
                }
            }
        }
        return;
    }
    if (job.index == 0) {
        // Turns the starting 1 into 0 for success. The exchange works only while the word is still
        // 1, so a failure that another job stored earlier is kept.
        int64_t expected = 1;
        result.compare_exchange_strong(expected, 0);
    }
    // Each job has its own scratch, reused from zone to zone.
    TrnArray<int32_t>& s = jobScratch[job.index];
    for (int32_t z = job.index; z < zones.count; z += k) {
        const int r = decodeZone(zones[z], s);
        if (r != 0) {
            storeResult(r);
        }
        // Only a stored zone failure ends the job: before job 0 has started, the word still
        // holds 1, and stopping on it would leave zones undecoded in a successful call.
        if (result.load() >= 2) {
            break;
        }
    }
}

// Checks the whole stream layout before any job starts. The return value is 0, 2 or 3 as in
// decodeZone; output must have room for count floats and can be partly written when decoding
// fails.
template <int D>
int SGCompressor<D>::decompress(const uint8_t* stream, int64_t bytes, float* output,
                                int64_t count) {
    consumed = 0;
    input = stream;
    try {
        init(threadCount, initTable, initNodes);
    } catch (const std::exception&) {
        logMessage("[ERROR] Out of memory during cache file decompression\n");
        return 3;
    }
    const int32_t k = jobCount > 0 ? jobCount : 1;
    if (!jobScratch.setSize(k)) {
        return 3;
    }
    for (int32_t i = 0; i < k; ++i) {
        jobScratch[i].clear();
        if (!jobScratch[i].reserveExact(kJobScratchInts)) {
            return 3;
        }
    }
    if (!stream || bytes < 2 || count < 0) {
        logMessage("[ERROR] Unknown compressor version!\n");
        return 2;
    }
    const uint16_t marker = read16(stream);
    consumed = 2;
    // A stream of one zone is decoded directly on the calling thread with the first scratch array;
    // neither the jobs nor the result word are involved.
    if (marker == kZoneMarker) {
        Zone zone;
        zone.input = stream + 2;
        zone.inputSize = bytes - 2;
        zone.output = output;
        zone.outputCount = count;
        return decodeZone(zone, jobScratch[0]);
    }
    if (marker != 0xFC02 && marker != 0xFC03) {
        logMessage("[ERROR] Unknown compressor version!\n");
        return 2;
    }
    if (bytes < 4) {
        logMessage("%s", kOffsetsMessage);
        return 2;
    }
    const int32_t n = read16(stream + 2);
    // The table has two lists of n 32-bit starts after the 4 bytes of marker and count. For n = 3,
    // output starts lie at byte 4, input starts at byte 16 and zone data at byte 28.
    const int64_t tableEnd = 4 + 8 * int64_t(n);
    if (tableEnd > bytes) {
        logMessage("%s", kOffsetsMessage);
        return 2;
    }
    const int64_t remaining = bytes - tableEnd;
    const uint8_t* outStarts = stream + 4;
    const uint8_t* inStarts = stream + 4 + 4 * int64_t(n);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t out = read32(outStarts + 4 * i);
        const int64_t in = read32(inStarts + 4 * i);
        const bool inside = in >= 0 && in < remaining && out >= 0 && out < count;
        // Starts may repeat but not fall. Since a zone ends where the next begins, this keeps the
        // sizes computed below from going negative and the output areas from overlapping.
        const bool ordered = i == 0 || (out >= read32(outStarts + 4 * (i - 1)) &&
                                        in >= read32(inStarts + 4 * (i - 1)));
        if (!inside || !ordered) {
            logMessage("%s", kOffsetsMessage);
            return 2;
        }
    }
    consumed = tableEnd;
    if (!zones.setSize(n)) {
        return 3;
    }
    const uint8_t* data = stream + tableEnd;
    for (int32_t i = 0; i < n; ++i) {
        Zone& zone = zones[i];
        const int64_t in = read32(inStarts + 4 * i);
        // Input starts count from the end of the table. The last zone has no successor and runs to
        // the end of the data and of the output.
        const int64_t inNext = i + 1 < n ? read32(inStarts + 4 * (i + 1)) : remaining;
        const int64_t out = read32(outStarts + 4 * i);
        const int64_t outNext = i + 1 < n ? read32(outStarts + 4 * (i + 1)) : count;
        zone.input = data + in;
        zone.inputSize = inNext - in;
        zone.output = output + out;
        zone.outputCount = outNext - out;
        zone.consumed = 0;
        // A missing marker is only logged and the zone is decoded all the same; the two bytes are
        // skipped either way.
        if (zone.inputSize < 2 || read16(zone.input) != kZoneMarker) {
            logMessage("[ERROR] No legacy markers for single threaded compression detected, "
                       "during cache decompression!\n");
        }
        // Limited to the zone's size, so a zone shorter than its marker leaves nothing to read and
        // decodeZone answers with 2.
        zone.consumed = std::min<int64_t>(2, zone.inputSize);
    }
    // Stays 1 until job 0 starts, so it has to be set before run; a stored 0 from an earlier call
    // would look like a success.
    result.store(1);
    split(n);
    run(1);
    return int(result.load());
}

template <int D>
bool SGCompressor<D>::compressZone(Zone& zone) {
    TrnArray<uint8_t>& out = *zone.outputBytes;
    // The zone buffers are kept between calls, so old bytes have to go first.
    out.setSize(0);
    ByteWriter w(out);
    w.u16(kZoneMarker);
    const float* values = reinterpret_cast<const float*>(zone.input);
    const int32_t count = zone.count;

    // An infinite or NaN value ends the scan with both bounds 0, making the zone a constant 0.
    // Stored files were written this way and must decode as they were written.
    float lo = 0.0f;
    float hi = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (!std::isfinite(v)) {
            lo = 0.0f;
            hi = 0.0f;
            break;
        }
        // The first value sets both bounds; otherwise values of 5 and 7 would keep the initial 0
        // as their minimum.
        if (i == 0 || v < lo) {
            lo = v;
        }
        if (i == 0 || v > hi) {
            hi = v;
        }
    }
    // Takes 11 bytes whatever the count: marker, mode, count and value. This test comes first
    // because a range near zero would make the scale below overflow.
    if (std::fabs(hi - lo) < 1e-20f) {
        w.u8(1);
        w.u32(uint32_t(count));
        w.f32(lo);
        return w.ok();
    }
    if (zone.rate < 20) {
        float rangeMin = zone.rangeMin;
        float rangeMax = zone.rangeMax;
        // A minimum above the maximum is how the caller asks for the zone's own bounds. With given
        // bounds, zones share one offset, and with rates from 1 to 19 one scale as well.
        if (rangeMin > rangeMax) {
            rangeMin = lo;
            rangeMax = hi;
        }
        // Below rate 1 the step is the distance between two integers; otherwise the range is cut
        // into 2^rate parts. Rate 8 over the range 0 to 2 gives scale 128, so 1.0 becomes 128.
        const float scale =
            zone.rate < 1 ? 1.0f / zone.step : std::ldexp(1.0f, zone.rate) / (rangeMax - rangeMin);
        // A step of 0 or equal bounds make the scale infinite, and a negative step makes it
        // negative. Such zones skip this branch and are stored as plain floats.
        if (std::isfinite(scale) && scale > 0.0f) {
            if (!zone.scratch.setSize(count, nullptr, true)) {
                logMessage("Can't allocate %d MB for compression", count / 1048576);
                return false;
            }
            int32_t* q = zone.scratch.data;
            for (int32_t i = 0; i < count; ++i) {
                const double r = std::round(double((values[i] - rangeMin) * scale));
                // Values outside the given bounds are not cut to them, so the product can pass the
                // int32 range; it is limited in double, because converting a double that does not
                // fit is undefined.
                q[i] = r >= double(INT32_MAX)   ? INT32_MAX
                       : r <= double(INT32_MIN) ? INT32_MIN
                                                : int32_t(r);
            }
            w.u8(2);
            w.u32(uint32_t(count));
            w.f32(scale);
            w.f32(rangeMin);
            for (int32_t pass = 0; pass < zone.levels; ++pass) {
                // Runs from the end backwards so that q[i - 1] still holds its value from before
                // this pass. Each pass leaves one more value at the front alone, which is where
                // the matching level in decodeZone starts.
                for (int32_t i = count - 1; i >= pass + 1; --i) {
                    q[i] = wrapSub(q[i], q[i - 1]);
                }
            }
            // The decoder reads negative symbols as run marks, so the smallest difference is taken
            // off first: -3, 0, 2 become base -3 and symbols 0, 3, 5.
            int32_t zoneBase = 0;
            for (int32_t i = 0; i < count; ++i) {
                if (i == 0 || q[i] < zoneBase) {
                    zoneBase = q[i];
                }
            }
            w.u32(uint32_t(zoneBase));
            w.u8(uint8_t(zone.levels));
            for (int32_t i = 0; i < count; ++i) {
                q[i] = wrapSub(q[i], zoneBase);
            }
            // Runs: a value followed by 4 or more repeats becomes the value and -repeats.
            int32_t kept = 0;
            for (int32_t i = 0; i < count;) {
                const int32_t v = q[i];
                int32_t j = i + 1;
                while (j < count && q[j] == v) {
                    ++j;
                }
                const int32_t repeats = j - i - 1;
                q[kept++] = v;
                if (repeats >= 4) {
                    q[kept++] = -repeats;
                } else {
                    for (int32_t r = 0; r < repeats; ++r) {
                        q[kept++] = v;
                    }
                }
                i = j;
            }
            // writeSymbols appends to the same array right behind the 17 header bytes, so the
            // header has to be complete by now.
            return w.ok() && writeSymbols(q, kept, out);
        }
    }
    // Reached with a rate of 20 or more, or when no usable scale exists; the floats are kept bit
    // for bit.
    w.u8(0);
    w.u32(uint32_t(count));
    w.bytes(values, count * 4);
    return w.ok();
}

template <int D>
bool SGCompressor<D>::compress(const float* values, int32_t count, int32_t rate, float step,
                               int32_t levels, float rangeMin, float rangeMax,
                               TrnArray<uint8_t>& out) requires(D == 1) {
    // Packs into a local array first and appends it to out only when the zone is complete, so a
    // failure in compressZone leaves out as it was. The result word and the jobs are not used.
    Zone zone;
    TrnArray<uint8_t> bytes;
    zone.outputBytes = &bytes;
    zone.input = reinterpret_cast<const uint8_t*>(values);
    zone.count = count < 0 ? 0 : count;
    zone.rate = rate;
    zone.step = step;
    // The level count is written as a single byte in the zone header.
    zone.levels = std::clamp(levels, 0, 255);
    zone.rangeMin = rangeMin;
    zone.rangeMax = rangeMax;
    if (!compressZone(zone)) {
        return false;
    }
    return out.appendValues(bytes.data, bytes.count);
}

template <int D>
bool SGCompressor<D>::compressZoned(const float* values, int64_t count, int32_t k, int32_t rate,
                                    float step, int32_t levels, float rangeMin, float rangeMax,
                                    TrnArray<uint8_t>& out) requires(D == 1) {
    // Fewer than two values are written as a single zone without a table. More than INT_MAX are
    // refused, since the table holds starts as 32-bit numbers that are read back signed.
    if (count < 2 || count > INT_MAX) {
        if (count > INT_MAX) {
            return false;
        }
        // clang 14 instantiates this member for D = 3 too in the explicit instantiation below;
        // the discarded branch keeps it from naming the constrained compress there.
        if constexpr (D == 1) {
            return compress(values, int32_t(count), rate, step, levels, rangeMin, rangeMax, out);
        } else {
            return false;
        }
    }
    // At most one zone per value, so no zone is empty, and at most 65535, because the table stores
    // the number of zones in 16 bits.
    k = std::clamp<int32_t>(k, 1, int32_t(std::min<int64_t>(count, 65535)));
    if (!zones.setSize(k) || !zoneOutputs.setSize(k)) {
        return false;
    }
    for (int32_t i = 0; i < k; ++i) {
        // Spreads the remainder without gaps: 10 values in 3 zones start at 0, 3 and 6 and have 3,
        // 3 and 4 values. The table below repeats this formula, so both must change together.
        const int64_t first = count * i / k;
        const int64_t next = count * (i + 1) / k;
        Zone& zone = zones[i];
        // Points into zoneOutputs, which must therefore keep its size until the jobs are done.
        zone.outputBytes = &zoneOutputs[i];
        zone.input = reinterpret_cast<const uint8_t*>(values + first);
        zone.output = nullptr;
        zone.count = int32_t(next - first);
        zone.rate = rate;
        zone.step = step;
        zone.levels = std::clamp(levels, 0, 255);
        zone.rangeMin = rangeMin;
        zone.rangeMax = rangeMax;
    }
    try {
        init(threadCount, initTable, initNodes);
    } catch (const std::exception&) {
        return false;
    }
    // Packing starts at 0, because its jobs store nothing but failures; there is no step from 1 to
    // 0 as in unpacking.
    result.store(0);
    split(k);
    run(0);
    if (result.load() != 0) {
        return false;
    }
    ByteWriter w(out);
    w.u16(0xFC02);
    w.u16(uint16_t(k));
    for (int32_t i = 0; i < k; ++i) {
        w.u32(uint32_t(count * i / k));
    }
    // Input starts are running sums of the packed sizes: zones of 30, 11 and 20 bytes start at 0,
    // 30 and 41. They can be written only now, after the jobs have finished and the sizes are
    // known.
    int64_t at = 0;
    for (int32_t i = 0; i < k; ++i) {
        w.u32(uint32_t(at));
        at += zoneOutputs[i].count;
    }
    for (int32_t i = 0; i < k; ++i) {
        w.bytes(zoneOutputs[i].data, zoneOutputs[i].count);
    }
    // The total is checked at the end, since a start beyond INT_MAX would be read back as
    // negative. When this returns false, out may already hold part of the stream.
    return w.ok() && at <= INT_MAX;
}

// The template's members are defined here and not in a header, so other sources can link only
// against these two forms. Both decode; compress and compressZoned are limited to D = 1.
template class SGCompressor<1>;
template class SGCompressor<3>;

} // namespace TRNUtils
