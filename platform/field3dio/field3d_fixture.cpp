// The Field3D importer stand-in: a dense fixture format of our own (README.md).
#include "fluid/cache/frame_data.h"
#include "fluid/cache/importer_abi.h"
#include "platform/field3dio/testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// C linkage keeps the plain entry names for lookup by name, and default visibility exports them
// even when the build hides other symbols.
#define F3D_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kMalformed = 5;
constexpr int32_t kOutOfMemory = 6;
constexpr int32_t kNoMatch = 9;
// With at most 2^31 cells, the byte count cells * 4 stays far inside int64_t.
constexpr int64_t kMaxCells = int64_t(1) << 31;

// A whole fixture read into memory, with a cursor that never passes the end.
class Reader {
public:
    // Seeking to the end gives the size for one whole read; a null path, a failed seek or a short
    // read answers false.
    bool open(const char* path) {
        FILE* f = path ? std::fopen(path, "rb") : nullptr;
        if (!f) {
            return false;
        }
        bool ok = std::fseek(f, 0, SEEK_END) == 0;
        const long n = ok ? std::ftell(f) : -1;
        ok = ok && n >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
        if (ok) {
            m_bytes.resize(size_t(n));
            ok = n == 0 || std::fread(m_bytes.data(), 1, size_t(n), f) == size_t(n);
        }
        std::fclose(f);
        return ok;
    }
    int64_t left() const { return int64_t(m_bytes.size()) - m_at; }
    // A read that does not fit is refused whole: neither out nor the cursor changes.
    bool take(void* out, int64_t n) {
        if (n < 0 || n > left()) {
            return false;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) {
            std::memcpy(out, m_bytes.data() + m_at, size_t(n));
        }
        m_at += n;
        return true;
    }
    bool skip(int64_t n) {
        if (n < 0 || n > left()) {
            return false;
        }
        m_at += n;
        return true;
    }
    const uint8_t* here() const { return m_bytes.data() + m_at; }

private:
    std::vector<uint8_t> m_bytes;
    int64_t m_at = 0;
};

struct Header {
    int32_t size[3] = {0, 0, 0};
    float transform[12] = {};
    int32_t channels = 0;
    int64_t cells = 0;
};

// Reads 76 bytes in the machine's own byte order: magic, version, three sizes, twelve floats and
// the channel count. The count is then held against the bytes left, so a false one is refused
// before any channel is read: with 10 cells a channel needs at least 45 bytes, and 100 bytes left
// allow 2 channels.
bool readHeader(Reader& r, Header& h) {
    char magic[8];
    int32_t version = 0;
    if (!r.take(magic, 8) || std::memcmp(magic, "KVF3DFIX", 8) != 0 || !r.take(&version, 4) ||
        version != 1 || !r.take(h.size, 12) || !r.take(h.transform, 48) ||
        !r.take(&h.channels, 4)) {
        return false;
    }
    for (int32_t s : h.size) {
        if (s < 0) {
            return false;
        }
    }
    // One factor at a time: three int32 sizes overflow 64 bits.
    h.cells = 0;
    // A size of 0 on any axis is valid and leaves a grid of no cells.
    if (h.size[0] && h.size[1] && h.size[2]) {
        h.cells = h.size[0];
        for (int i = 1; i < 3; ++i) {
            // Checked before each multiplication, so the product stays below 2^62. For 65536 x
            // 65536 x 4 the first product is 2^32, over the limit, and the last factor is never
            // applied.
            if (h.cells > kMaxCells) {
                return false;
            }
            h.cells *= h.size[i];
        }
    }
    // Each channel holds at least its length, its flag and its values.
    return h.cells <= kMaxCells && h.channels >= 0 && h.channels <= r.left() / (5 + h.cells * 4);
}

// Reads a length, that many bytes and one flag byte, and leaves the cursor on the channel's first
// value. The length is checked before assign, which copies straight from the buffer.
bool readName(Reader& r, std::string& name, uint8_t& flag) {
    int32_t n = 0;
    if (!r.take(&n, 4) || n < 0 || n > r.left()) {
        return false;
    }
    name.assign(reinterpret_cast<const char*>(r.here()), size_t(n));
    return r.skip(n) && r.take(&flag, 1);
}

// Unset, empty and "0" all count as off.
bool switchSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

} // namespace

#if !defined(KOVA_F3D_OMIT_Initialize)
F3D_EXPORT int32_t Initialize() {
    return switchSet(field3dTesting::kFailInitialize) ? 1 : 0;
}
#endif

#if !defined(KOVA_F3D_OMIT_GetAvailableChannels)
// Entries are appended as the channels are read, so those before a malformed channel stay in the
// list when the call fails.
F3D_EXPORT int32_t GetAvailableChannels(const char* path, CacheIO::ChannelList* list) {
    if (!list) {
        return kMalformed;
    }
    try {
        Reader r;
        Header h;
        if (!r.open(path) || !readHeader(r, h)) {
            return kMalformed;
        }
        for (int32_t c = 0; c < h.channels; ++c) {
            CacheIO::AvailableChannels entry;
            std::string name;
            if (!readName(r, name, entry.importerFlag) || !r.skip(h.cells * 4)) {
                return kMalformed;
            }
            // Going through c_str() ends the name at its first zero byte, the same text
            // ImportFrameF3D compares with the mappings.
            entry.name.assign(name.c_str());
            if (!list->append(entry)) {
                return kOutOfMemory;
            }
        }
        return 0;
    } catch (...) {
        // Nothing may be thrown across the C boundary, so exceptions become a result code here.
        return kOutOfMemory;
    }
}
#endif

#if !defined(KOVA_F3D_OMIT_ImportFrameF3D)
F3D_EXPORT int32_t ImportFrameF3D(const char* path, TorvaneFrameData* frame, uint8_t infoOnly,
                                  const CacheIO::GridMapping* mappings, int32_t count) {
    // Looked at before the arguments, so a forced result comes back even for a null frame. An
    // empty value counts as unset.
    if (const char* forced = std::getenv(field3dTesting::kImportResult)) {
        if (*forced) {
            return int32_t(std::atoi(forced));
        }
    }
    if (!frame || (count > 0 && !mappings) || count < 0) {
        return kMalformed;
    }
    try {
        Reader r;
        Header h;
        if (!r.open(path) || !readHeader(r, h)) {
            return kMalformed;
        }
        // Written before any channel is matched, so the frame holds the file's grid even when the
        // answer is kNoMatch.
        std::memcpy(frame->gridSize, h.size, sizeof h.size);
        std::memcpy(frame->gridTransform, h.transform, sizeof h.transform);
        bool matched = false;
        for (int32_t c = 0; c < h.channels; ++c) {
            std::string name;
            uint8_t flag = 0;
            if (!readName(r, name, flag)) {
                return kMalformed;
            }
            const float* values = reinterpret_cast<const float*>(r.here());
            if (!r.skip(h.cells * 4)) {
                return kMalformed;
            }
            // Every mapping is tried against every channel, so one file channel can fill several
            // slots. A later match for the same id replaces the earlier values.
            for (int32_t m = 0; m < count; ++m) {
                const int32_t id = mappings[m].channel;
                if (id < 0 || id > 31 || !(mappings[m].name == name.c_str())) {
                    continue;
                }
                matched = true;
                // The mask has one bit per channel id: id 3 sets 8. The unsigned 1 allows the
                // shift by 31. With infoOnly the mask is set and the slots are left alone.
                frame->channelMask |= int32_t(1u << id);
                if (infoOnly) {
                    continue;
                }
                ChannelSlot& slot = frame->slots[id];
                slot.reset();
                if (!slot.allocate(h.size)) {
                    return kOutOfMemory;
                }
                float* out = slot.data->values.data;
                const float scale = mappings[m].scale;
                // Names of any length come before the values, so these may not be aligned for
                // float; memcpy copies them whatever their address.
                if (h.cells > 0) {
                    std::memcpy(out, values, size_t(h.cells) * 4);
                }
                if (scale != 1.0f) {
                    for (int64_t i = 0; i < h.cells; ++i) {
                        out[i] *= scale;
                    }
                }
            }
        }
        return matched ? 0 : kNoMatch;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return kOutOfMemory;
    }
}
#endif
