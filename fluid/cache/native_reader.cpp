/*
 * Loads one cache file into a TorvaneFrameData. The footer at the end of the file gives the
 * version and the place of the chunk list; the chunk list is read next, and the tagged records at
 * the start of the file last. Reader does the parsing on an open file and writes straight into the
 * frame, so a failure half way leaves the fields read so far. Helpers report trouble by throwing
 * one of two private types, which readIxtaCacheFile turns into result codes after it has opened
 * and locked the file. The file size found by the footer step bounds the counts checked later, so
 * that step must run first.
 */
#include "fluid/cache/native_reader.h"

#include "core/text_encoding.h"
#include "fluid/cache/cache_file_lock.h"
#include "fluid/cache/cache_jobs.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/symbol_stream.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"
#include "platform/os/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using TRNUtils::logMessage;

namespace {

// Null selects KUtils::fopenUtf8. The pointer is atomic because it may be replaced while another
// thread is opening a file.
std::atomic<CacheFileOpener> gOpener{nullptr};

// Both types end in result 4; they differ in the line readIxtaCacheFile logs. Neither leaves this
// file, since that function catches both.
struct IoError {};
struct OutOfMemory {};

constexpr const char* kFooterText =
    "Failed reading the ixta2 file footer!\nThe file is damaged, incomplete or in unsupported "
    "file format.\nIf the file was saved by Torvane 2.2 or older, please simulate the scene "
    "again, but note that the results may differ.\n";

// A short read counts as failure. A zero size or count returns before fread, which lets callers
// pass a null buffer for an empty block, as grid record 3 does when its word count is 0. With a
// null failureText nothing is logged here, and the caller's "broken file" line is the only trace.
void freadOrThrow(void* buffer, size_t size, size_t count, FILE* file, const char* failureText) {
    if (size != 0 && count != 0 && std::fread(buffer, size, count, file) != count) {
        if (failureText) {
            logMessage("%s", failureText);
        }
        throw IoError{};
    }
}

// Seeking past the end of an ordinary file succeeds, so such an offset shows up at the next read.
// A target before the start of the file fails here.
void fseekOrThrow(FILE* file, int64_t offset, int origin, const char* failureText) {
    if (fseeko(file, off_t(offset), origin) != 0) {
        if (failureText) {
            logMessage("%s", failureText);
        }
        throw IoError{};
    }
}

// Parses one file, once. The FILE, the path and the frame are borrowed: Reader closes and frees
// none of them, and they must outlive it.
class Reader {
public:
    Reader(FILE* f, const char* path, TorvaneFrameData& frame, bool headerOnly)
        : m_file(f), m_path(path), m_frame(frame), m_headerOnly(headerOnly) {}

    void run();

private:
    template <class T>
    T read(const char* text) {
        // The bytes are taken in the machine's own order with no swapping, so T has to be a plain
        // number type.
        T v;
        freadOrThrow(&v, sizeof(T), 1, m_file, text);
        return v;
    }
    int64_t position() const { return int64_t(ftello(m_file)); }
    // Meaningful once footer has set m_size. Past the end it goes negative, which makes the size
    // checks refuse even a count of 0.
    int64_t left() const { return m_size - position(); }
    // A particle count a file of this size cannot describe: streams expand at most this much
    // per byte, so memory stays bounded by the file's size.
    void requireCount(int32_t count) {
        // For a file of 1000 bytes the limit is 1024 * 1001 = 1025024 particles. The product is
        // formed in 64 bits.
        require(count >= 0 && int64_t(count) <= 1024 * (m_size + 1), "particle count");
    }
    // A size from the file that cannot be right: the file is broken.
    void require(bool ok, const char* field) {
        if (!ok) {
            logMessage("[ERROR] Cache file field out of range: %s\n", field);
            throw IoError{};
        }
    }
    void readString(TRNUtils::TrnString& out, const char* field);
    void footer();
    void chunks();
    void body();
    void particles(int32_t tag);
    void resizeSystems(int32_t n);

    FILE* m_file;
    const char* m_path;
    TorvaneFrameData& m_frame;
    bool m_headerOnly;
    // Set by chunk 1000, which brings a bounding box, and at the end of particles(). While it is
    // set, particles() leaves the box alone, and a header-only read skips the particle floats.
    bool m_particlesSeen = false;
    int64_t m_size = 0;
    int64_t m_dataOffset = 0;

public:
    int32_t result = 0; // set by footer for the early answers 3 and 12
};

void Reader::readString(TRNUtils::TrnString& out, const char* field) {
    // The length comes first, then that many bytes without a terminator. The result is passed on
    // as a plain C string, so a zero byte inside the text ends it early.
    const int32_t n = read<int32_t>(nullptr);
    // -1 is the empty string of the string reader; other lengths must fit in the file.
    require(n >= -1 && int64_t(n) <= left(), field);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    freadOrThrow(text.data(), 1, text.size(), m_file, nullptr);
    out.assign(text.c_str());
}

void Reader::footer() {
    fseekOrThrow(m_file, 0, SEEK_END, "Failed to seek to EOF!\n");
    m_size = position();
    // The fields are found by counting back from the end. In a 1000-byte file the magic is at 992
    // and the version at 988; the data offset is 4 bytes at 984 below version 4 and 8 bytes at 980
    // from version 4 on. A file shorter than 8 bytes fails this seek and so gives 4, not 12.
    fseekOrThrow(m_file, m_size - 8, SEEK_SET, "Failed while seeking to ixta2 magic!\n");
    char magic[8];
    freadOrThrow(magic, 1, 8, m_file, "Failed reading ixta2 magic!\n");
    if (std::memcmp(magic, "IXTA2TRN", 8) != 0) {
        logMessage("%s", kFooterText);
        result = 12;
        return;
    }
    fseekOrThrow(m_file, m_size - 12, SEEK_SET, "Failed to seek to ixta2 version!\n");
    m_frame.fileVersion = read<int32_t>("Failed reading ixta2 version!\n");
    if (m_frame.fileVersion < 4) {
        fseekOrThrow(m_file, m_size - 16, SEEK_SET, "Failed seeking to marker chunk!\n");
        m_dataOffset = read<int32_t>("Failed reading ixta2 data offset!\n");
        // This answer is set without throwing, so run() stops before the chunk list and no "broken
        // file" line is logged.
        if (m_dataOffset < 0) {
            result = 3;
        }
    } else {
        // Any other offset that lies outside the file fails the chunk list's seek or first read:
        // a broken file.
        fseekOrThrow(m_file, m_size - 20, SEEK_SET, "Failed seeking to marker chunk!\n");
        m_dataOffset = read<int64_t>("Failed reading ixta2 data offset!\n");
    }
    fseekOrThrow(m_file, 0, SEEK_SET, nullptr);
}

void Reader::resizeSystems(int32_t n) {
    // The resize reports nothing itself; a count that differs from the request is taken as a
    // failed allocation.
    m_frame.resizeParticleSystems(n);
    if (m_frame.allParticleSystemCount() != n) {
        throw OutOfMemory{};
    }
}

void Reader::chunks() {
    const bool wide = m_frame.fileVersion >= 4;
    // The list starts four bytes after the stored offset; the word at the offset itself is not
    // read here.
    fseekOrThrow(m_file, m_dataOffset + 4, SEEK_SET, nullptr);
    for (;;) {
        const int64_t chunkStart = position();
        const int32_t id = read<int32_t>("Failed reading chunk id!\n");
        // The end mark has no size field, so it must be tested before the size is read.
        if (id == 9999999) {
            return;
        }
        // The field is 8 bytes wide from version 4 on and 4 bytes before. Most cases below do not
        // use it: they advance by what their own counts make them read, so a change to one of
        // those layouts must keep the reads exact or the next chunk id is taken from the wrong
        // place.
        const int64_t size = wide ? read<int64_t>("Failed reading chunk size!\n")
                                  : int64_t(read<int32_t>("Failed reading chunk size!\n"));
        switch (id) {
        case 1000: {
            const int32_t n = read<int32_t>(nullptr);
            // 16 bytes is the smallest entry: name length, count, mask and auxValue at 4 bytes
            // each. Three systems therefore need at least 48 bytes before the list is resized.
            require(n >= 0 && int64_t(n) * 16 <= left(), "particle system count");
            resizeSystems(n);
            for (int32_t i = 0; i < n; ++i) {
                TorvaneFramePartSys* s = m_frame.particleSystem(i);
                readString(s->systemName, "particle system name");
                s->count = read<int32_t>(nullptr);
                requireCount(s->count);
                s->channelMask = read<int32_t>(nullptr);
                s->auxValue = read<int32_t>(nullptr);
            }
            freadOrThrow(m_frame.particleBox, 4, 6, m_file, nullptr);
            // One more word follows the six box floats. It is consumed to stay in step and its
            // value is dropped.
            read<int32_t>("Failed reading chunk id!\n");
            m_particlesSeen = true;
            if (m_frame.fileVersion < 3) {
                return;
            }
            break;
        }
        case 1001:
            readString(m_frame.cacheDescription, "description");
            break;
        case 1002: {
            if (m_headerOnly) {
                // A header-only read steps over the whole chunk, so the systems listed by an
                // earlier chunk 1000 stay as they are.
                require(size >= 0 && size <= left(), "chunk size");
                fseekOrThrow(m_file, size, SEEK_CUR, nullptr);
                break;
            }
            const int32_t n = read<int32_t>(nullptr);
            // The smallest entry is 24 bytes: name length, auxValue, count, 8 extra bytes and the
            // channel count.
            require(n >= 0 && int64_t(n) * 24 <= left(), "particle system count");
            // The list passes through zero so that systems from an earlier chunk 1000 are not
            // carried into this one.
            resizeSystems(0);
            resizeSystems(n);
            for (int32_t i = 0; i < n; ++i) {
                TorvaneFramePartSys* s = m_frame.particleSystem(i);
                readString(s->systemName, "particle system name");
                s->auxValue = read<int32_t>(nullptr);
                s->count = read<int32_t>(nullptr);
                requireCount(s->count);
                freadOrThrow(s->systemExtra, 1, 8, m_file, nullptr);
                // Here the mask is not in the file. It starts empty and gains a bit for each
                // channel record that hasChannel confirms after loading.
                s->channelMask = 0;
                const int32_t k = read<int32_t>(nullptr);
                require(k >= 0 && int64_t(k) * 12 <= left(), "particle channel count");
                for (int32_t j = 0; j < k; ++j) {
                    const int32_t channel = read<int32_t>(nullptr);
                    const int32_t method = read<int32_t>(nullptr);
                    const int32_t bytes = read<int32_t>(nullptr);
                    // The index selects an array element and a bit of a 32-bit mask, hence the
                    // limit of 32.
                    require(channel >= 0 && channel < 32, "particle channel index");
                    require(bytes >= 0 && bytes <= left(), "particle channel size");
                    ParticleChannel& ch = s->channels[channel];
                    ch.method = method;
                    // Old values are dropped before the new stream is loaded, so a decompressed
                    // copy cannot outlive the stream it came from when a channel is listed twice.
                    ch.decompressed.clear();
                    if (!ch.compressed.setSize(bytes, nullptr, true)) {
                        throw IoError{};
                    }
                    freadOrThrow(ch.compressed.data, 1, size_t(bytes), m_file,
                                 "Failed to load compressed particle data!\n");
                    if (s->hasChannel(channel)) {
                        s->channelMask |= 1 << channel;
                    }
                }
            }
            break;
        }
        case 1003: {
            const int32_t n = read<int32_t>(nullptr);
            require(n >= 0 && int64_t(n) * 12 <= left(), "channel range count");
            for (int32_t i = 0; i < n; ++i) {
                const int32_t channel = read<int32_t>(nullptr);
                const float lo = read<float>(nullptr);
                const float hi = read<float>(nullptr);
                // The id is tested after both floats have been read, so a skipped entry still
                // leaves the file at the start of the next one.
                if (channel < 0 || channel > 31) {
                    continue;
                }
                const int32_t to = m_frame.channelRemap[channel];
                if (to < 0 || to > 31) {
                    continue;
                }
                ChannelSlot& slot = m_frame.slots[to];
                slot.min = lo;
                slot.max = hi;
                // The slot keeps the range for data that is loaded later; data that is already
                // there gets the same numbers so the two agree.
                if (slot.present && slot.data) {
                    slot.data->min = lo;
                    slot.data->max = hi;
                }
            }
            break;
        }
        case 1004: {
            const int32_t n = read<int32_t>(nullptr);
            // Each entry is a 4-byte id and an 8-byte value, 12 bytes together. Entries with an id
            // outside 0..31 are read and dropped.
            require(n >= 0 && int64_t(n) * 12 <= left(), "channel value count");
            for (int32_t i = 0; i < n; ++i) {
                const int32_t channel = read<int32_t>(nullptr);
                const int64_t value = read<int64_t>(nullptr);
                if (channel >= 0 && channel <= 31) {
                    m_frame.channelExtra[channel] = value;
                }
            }
            break;
        }
        case 1005:
            freadOrThrow(m_frame.extraChunkData, 1, 24, m_file, nullptr);
            break;
        default: {
            // A chunk must move the list forward: a negative size would loop over the same
            // bytes for ever.
            const int64_t next = position() + size;
            // The size counts from behind the size field. A chunk at 100 in a version 5 file has
            // its content at 112, so a size of 50 leads to 162.
            require(size >= 0 && next > chunkStart && next <= m_size, "chunk size");
            fseekOrThrow(m_file, size, SEEK_CUR, nullptr);
            break;
        }
        }
    }
}

// Reads one particle record: a block of w 4-byte words shared by the systems, then each system's
// name, count, 32 channel offsets into that block and a list of sub-records. Tag 7 stores plain
// floats particle by particle; tag 13 stores a compressed stream per channel, laid out component
// by component.
void Reader::particles(int32_t tag) {
    // A header-only read still loads the floats when no box is known yet, because the box is then
    // computed from them below.
    const bool readData = !(m_headerOnly && m_particlesSeen);
    const int32_t w = read<int32_t>("9\n");
    require(w >= 0 && int64_t(w) * 4 <= left(), "particle data size");
    const char* dataText = tag == 7 ? "x91\n" : "13\n";
    float* data = nullptr;
    // Holds a reference to the pointer, not a copy, so it frees the block assigned later, also
    // when one of the checks below throws.
    struct Free {
        float*& p;
        ~Free() { TRNUtils::freeArray(p); }
    } freeData{data};
    if (readData) {
        if (w > 0) {
            data = TRNUtils::allocArray<float>(size_t(w));
            if (!data) {
                throw OutOfMemory{};
            }
        }
        freadOrThrow(data, 4, size_t(w), m_file, dataText);
    } else {
        fseekOrThrow(m_file, int64_t(w) * 4, SEEK_CUR, dataText);
    }
    const int32_t n = read<int32_t>("11\n");
    // 140 is the smallest system: name length 4, count 4, offsets 32 * 4 = 128 and the closing
    // sub-record 4.
    require(n >= 0 && int64_t(n) * 140 <= left(), "particle system count");
    resizeSystems(n);
    for (int32_t i = 0; i < n; ++i) {
        TorvaneFramePartSys* s = m_frame.particleSystem(i);
        readString(s->systemName, "particle system name");
        s->count = read<int32_t>("12\n");
        requireCount(s->count);
        int32_t offsets[32];
        freadOrThrow(offsets, 4, 32, m_file, "13\n");
        if (readData) {
            for (int32_t c = 0; c < 32; ++c) {
                // Offsets count 4-byte words from the start of the block; -1 marks a channel that
                // is not stored.
                if (offsets[c] == -1) {
                    continue;
                }
                require(offsets[c] >= 0 && offsets[c] < w, "particle channel offset");
                const int64_t values = int64_t(s->count) * particleStorageWords(c);
                const int64_t available = int64_t(w) - offsets[c];
                // Plain values must fit in the words behind the offset: three particles of channel
                // 0, at three floats each, need 9. A compressed stream may expand to more than it
                // occupies, so tag 13 gives the decompressor the byte limit instead.
                if (tag == 7) {
                    require(values <= available, "particle channel size");
                }
                auto* out = static_cast<float*>(s->allocateChannel(c));
                if (!out && values > 0) {
                    throw OutOfMemory{};
                }
                if (tag == 7) {
                    std::memcpy(out, data + offsets[c], size_t(values) * 4);
                } else if (values > 0) {
                    float* scratch = TRNUtils::allocArray<float>(size_t(values));
                    if (!scratch) {
                        throw OutOfMemory{};
                    }
                    TRNUtils::SGCompressor<1>* sg = s->channelCompressor(c);
                    const int r =
                        sg ? sg->decompress(reinterpret_cast<const uint8_t*>(data + offsets[c]),
                                            available * 4, scratch, values)
                           : 3;
                    // Result 3 means out of memory, also used when no compressor could be had;
                    // other non-zero results mean a broken stream. scratch has no guard object, so
                    // it is freed by hand before the throw, and the half-filled channel is
                    // cleared.
                    if (r != 0) {
                        TRNUtils::freeArray(scratch);
                        s->channels[c].decompressed.clear();
                        if (r == 3) {
                            throw OutOfMemory{};
                        }
                        throw IoError{};
                    }
                    const int32_t k = particleStorageWords(c);
                    // Turns component order into particle order. With two particles of three
                    // components, 1 4 2 5 3 6 becomes 1 2 3 4 5 6: for p = 1 and j = 2, out[5]
                    // takes scratch[2 * 2 + 1], which is 6.
                    for (int64_t p = 0; p < s->count; ++p) {
                        for (int32_t j = 0; j < k; ++j) {
                            out[p * k + j] = scratch[int64_t(j) * s->count + p];
                        }
                    }
                    TRNUtils::freeArray(scratch);
                }
                s->channelMask |= 1 << c;
            }
        }
        if (!m_particlesSeen) {
            KUtils::Box box;
            int32_t bad = 0;
            if (!computeParticleBox(*s, box, &bad, &m_frame.bboxJob)) {
                throw OutOfMemory{};
            }
            // Each system widens the box shared by the frame. A NaN bound changes nothing, since
            // std::min and std::max return their first argument when the comparison is false.
            for (int k = 0; k < 3; ++k) {
                m_frame.particleBox[k] = std::min(m_frame.particleBox[k], box.min[k]);
                m_frame.particleBox[k + 3] = std::max(m_frame.particleBox[k + 3], box.max[k]);
            }
            if (bad != 0) {
                logMessage("#bad particles found in group %s, count:%d\n", s->systemName.c_str(),
                           bad);
            }
        }
        // Sub-records carry no general size, so an unknown one cannot be stepped over the way an
        // unknown chunk can; it makes the file broken. 0 ends the list.
        for (;;) {
            const int32_t sub = read<int32_t>("14\n");
            if (sub == 0) {
                break;
            }
            if (sub == 1) {
                s->auxValue = read<int32_t>("15\n");
            } else if (sub == 2) {
                const int32_t bytes = read<int32_t>("16\n");
                require(bytes >= 0 && bytes <= left(), "particle id stream size");
                if (m_headerOnly) {
                    fseekOrThrow(m_file, bytes, SEEK_CUR, "x162\n");
                    continue;
                }
                std::string stream(size_t(bytes), '\0');
                freadOrThrow(stream.data(), 1, stream.size(), m_file, "x161\n");
                TRNUtils::SymbolStream symbols;
                if (!symbols.init(stream.data(), false, bytes)) {
                    throw OutOfMemory{};
                }
                // Channel 10 holds the 64-bit particle ids.
                auto* ids = static_cast<int64_t*>(s->allocateChannel(10));
                if (!ids && s->count > 0) {
                    throw OutOfMemory{};
                }
                bool ordered = true;
                for (int32_t p = 0; p < s->count; ++p) {
                    // Each id is stored as the difference from the one before, low half first. Ids
                    // 5, 3, 9 arrive as 5, -2, 6, and the -2 marks them as unordered. Equal
                    // neighbours still count as ordered, and the first value may be negative. The
                    // sum is formed unsigned so that wrapping is defined.
                    const uint32_t lo = uint32_t(symbols.decode());
                    const uint32_t hi = uint32_t(symbols.decode());
                    const int64_t delta = int64_t((uint64_t(hi) << 32) | lo);
                    if (p > 0 && delta < 0) {
                        ordered = false;
                    }
                    ids[p] = p == 0 ? delta : int64_t(uint64_t(ids[p - 1]) + uint64_t(delta));
                }
                // Damage is asked for once, after the loop, and before the mask bit declares the
                // ids present.
                require(!symbols.damaged(), "particle id stream");
                s->channelMask |= 1 << 10;
                if (!ordered && !s->buildIdOrder()) {
                    throw OutOfMemory{};
                }
            } else if (sub == 3) {
                freadOrThrow(s->systemExtra, 1, 8, m_file, "18\n");
            } else {
                logMessage("[ERROR] Unknown data chunk!\n");
                throw IoError{};
            }
        }
    }
    m_particlesSeen = true;
}

void Reader::body() {
    fseekOrThrow(m_file, 0, SEEK_SET, nullptr);
    char head[4];
    freadOrThrow(head, 1, 4, m_file, nullptr);
    if (std::memcmp(head, "IXTA", 4) != 0) {
        logMessage("[ERROR] No ixta header!\n");
        throw IoError{};
    }
    for (;;) {
        const int32_t tag = read<int32_t>("0\n");
        switch (tag) {
        case 1:
            m_frame.channelMask = read<int32_t>("1\n");
            // Bit 31 of the mask is copied to bit 0 of flags: 0x80000004 gives 1. The cast to
            // unsigned keeps the shift from spreading the sign bit.
            m_frame.flags = (m_frame.flags & ~1u) | (uint32_t(m_frame.channelMask) >> 31);
            break;
        case 2:
            freadOrThrow(m_frame.gridTransform, 4, 12, m_file, "2\n");
            break;
        case 3: {
            int32_t size[3];
            freadOrThrow(size, 4, 3, m_file, "3\n");
            int64_t plane = 0, cells = 0;
            // Negative sizes are ruled out first, then each product is checked for overflow, and
            // then the total against 2^31 cells. The frame's gridSize is written after this, so
            // refused sizes do not reach it.
            require(size[0] >= 0 && size[1] >= 0 && size[2] >= 0 &&
                        !__builtin_mul_overflow(int64_t(size[0]), int64_t(size[1]), &plane) &&
                        !__builtin_mul_overflow(plane, int64_t(size[2]), &cells) &&
                        cells <= (int64_t(1) << 31),
                    "grid size");
            std::memcpy(m_frame.gridSize, size, sizeof(size));
            const int32_t w = read<int32_t>("4\n");
            if (w < 0) {
                logMessage("ImportIxt bad comprDataSzInts!\n");
                throw IoError{};
            }
            require(int64_t(w) * 4 <= left(), "grid block size");
            m_frame.compressedSize = w;
            if (m_headerOnly) {
                fseekOrThrow(m_file, int64_t(w) * 4, SEEK_CUR, "x41\n");
                break;
            }
            // A second record 3 replaces the first block. The pointer is cleared right after the
            // free, so a throw before the new block exists leaves null for the cleanup in
            // readIxtaCacheFile to free.
            KUtils::vfree(m_frame.compressedBlock);
            m_frame.compressedBlock = nullptr;
            if (w > 0) {
                m_frame.compressedBlock = TRNUtils::allocArray<int32_t>(size_t(w));
                if (!m_frame.compressedBlock) {
                    throw IoError{};
                }
            }
            freadOrThrow(m_frame.compressedBlock, 4, size_t(w), m_file, "x41\n");
            break;
        }
        case 4:
            m_frame.frameNumber = read<int32_t>("4\n");
            break;
        case 5:
            m_frame.timeStep = read<float>("7\n");
            break;
        case 6:
            freadOrThrow(m_frame.auxTransforms[0], 4, 12, m_file, "6\n");
            break;
        case 7:
        case 13:
            particles(tag);
            break;
        case 8:
            m_frame.setFrameTime(double(read<float>("20\n")));
            break;
        case 9:
            m_frame.setInfoValue(read<int32_t>("21\n"));
            m_frame.threshold = read<float>("22\n");
            break;
        case 10:
            m_frame.setFrameTime(read<double>("24\n"));
            m_frame.setFrameTimeB(read<double>("25\n"));
            break;
        case 11:
            for (auto& t : m_frame.auxTransforms) {
                freadOrThrow(t, 4, 12, m_file, "11\n");
            }
            // These 8 bytes are the last of the 392 that record 12 can fill (384 + 8 = 392), so
            // whichever record comes later in the file wins.
            freadOrThrow(m_frame.cacheInfo + 384, 1, 8, m_file, "x111\n");
            break;
        case 12: {
            const uint32_t n = read<uint32_t>("12\n");
            const uint32_t kept = n < 392 ? n : 392;
            require(int64_t(n) <= left(), "header block size");
            freadOrThrow(m_frame.cacheInfo, 1, kept, m_file, "12\n");
            // The surplus must be skipped or the next tag would be read from inside the block: 400
            // bytes store 392 and skip 8.
            if (n > kept) {
                fseekOrThrow(m_file, int64_t(n - kept), SEEK_CUR, "x121\n");
            }
            break;
        }
        default:
            // Tags have no size field, so there is no way to step over an unknown one; the body
            // ends there without an error.
            return;
        }
    }
}

void Reader::run() {
    // The order matters: the footer supplies the size, version and offset the later steps use, and
    // the chunk list must come before the body so that particles() knows whether a box was already
    // given.
    footer();
    if (result != 0) {
        return;
    }
    chunks();
    body();
}

FILE* openCacheFile(const char* path) {
    // Loaded once, so the test for null and the call see the same pointer.
    CacheFileOpener opener = gOpener.load();
    return opener ? opener(path, "rb") : KUtils::fopenUtf8(path, "rb");
}

} // namespace

void setCacheFileOpener(CacheFileOpener opener) {
    gOpener.store(opener);
}

bool parseNativeChannelMap(const char* text, int32_t map[26]) {
    if (!text || !*text) {
        return false;
    }
    for (int i = 0; i < 26; ++i) {
        map[i] = 0;
    }
    bool stored = false;
    const std::string all = text;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string entry = all.substr(at, end - at);
        at = end + 1;
        const size_t comma = entry.find(',');
        // atoi gives 0 for text without a leading number, so such an entry addresses id 0.
        const int id = std::atoi(entry.substr(0, comma).c_str());
        const std::string name = comma == std::string::npos ? "" : entry.substr(comma + 1);
        if (id < 0 || id > 25) {
            continue;
        }
        // An empty or unknown name, also one missing because there is no comma, maps the id to 0
        // and counts as stored. A name placed above 25 changes nothing. For "1,Smoke_trn;" the id
        // is 1 and the name's position 2, so map[1] becomes 2.
        const int found = channelIdOf(name.c_str());
        if (name.empty() || found < 0) {
            map[id] = 0;
            stored = true;
        } else if (found <= 25) {
            map[id] = found;
            stored = true;
        }
    }
    return stored;
}

int32_t readIxtaCacheFile(const char* path, TorvaneFrameData* frame, bool noOpenRetry,
                          bool headerOnly, bool, const char* mappingText) {
    if (!frame) {
        return 3;
    }
    // The reset comes before the mapping is copied in, and the mapping before the parsing, because
    // chunk 1003 looks up channelRemap while it is read.
    frame->reset(headerOnly);
    int32_t map[26];
    if (parseNativeChannelMap(mappingText, map)) {
        std::memcpy(frame->channelRemap, map, sizeof(map));
    }
    frame->compressedSize = 0;
    frame->frameNumber = 0;
    if (!path || !*path) {
        return 3;
    }
    FILE* file = nullptr;
    for (int attempt = 0; attempt < 30; ++attempt) {
        // Cleared so that an EINVAL left by some earlier call is not mistaken for this one's
        // error.
        errno = 0;
        file = openCacheFile(path);
        if (file) {
            break;
        }
        // EINVAL is the one error worth another try. The test for the last attempt avoids a
        // useless wait: 30 attempts sleep 29 times, 5800 ms in all.
        if (noOpenRetry || errno != EINVAL || attempt == 29) {
            return 3;
        }
        KovaOS::sleepMs(200);
    }
    // Without the lock the file is closed here. From this point on, each way out passes it to
    // unlockCacheFile instead, so a new return must do so too.
    if (!lockCacheFile(frame, file, path, false)) {
        std::fclose(file);
        return 3;
    }
    Reader reader(file, path, *frame, headerOnly);
    try {
        reader.run();
        if (reader.result != 0) {
            unlockCacheFile(frame, file, path);
            return reader.result;
        }
    } catch (const IoError&) {
        logMessage("ImportIxt broken file. File is: %s\n", path);
        // The compressed block is dropped so that no partly read grid remains; other fields keep
        // what was read before the failure.
        KUtils::vfree(frame->compressedBlock);
        frame->compressedBlock = nullptr;
        frame->compressedSize = 0;
        unlockCacheFile(frame, file, path);
        return 4;
    } catch (const OutOfMemory&) {
        logMessage("ImportIxt bad memory allocation. File is: %s\n", path);
        KUtils::vfree(frame->compressedBlock);
        frame->compressedBlock = nullptr;
        frame->compressedSize = 0;
        unlockCacheFile(frame, file, path);
        return 4;
    }
    unlockCacheFile(frame, file, path);
    // Reached after a full run only; results 3, 4 and 12 return without this flag.
    frame->flags |= TorvaneFrameDataMinimal::kComplete;
    if (headerOnly) {
        // A header-only frame ends with a single zero word as its block. If even that cannot be
        // allocated the size is 0 and the result is still 0.
        KUtils::vfree(frame->compressedBlock);
        frame->compressedBlock = static_cast<int32_t*>(KUtils::vmalloc(4));
        if (frame->compressedBlock) {
            frame->compressedBlock[0] = 0;
        }
        frame->compressedSize = frame->compressedBlock ? 1 : 0;
    }
    return 0;
}
