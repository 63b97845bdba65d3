/*
 * Turns the stored bytes of particle channels into per-particle arrays and looks particles up by
 * ID. Readers go through channelData, which has decompressChannel fill the decompressed buffer on
 * first use and reuses it afterwards. An ID lookup first has ensureIdOrder decide whether the IDs
 * need a sorted index array, then runs a binary search through that array or directly over the
 * IDs. Each channel's lock covers its decompression, and the system lock is taken before it when
 * the ID order is built.
 */
#include "fluid/cache/particle_system.h"

#include "fluid/cache/vdb_access.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"

#include <cstring>

using TRNUtils::logMessage;

int32_t particleStorageWords(int32_t channel) {
    switch (channel) {
    case 0:
    case 1:
    case 4:
    case 8:
        return 3;
    case 6:
    case 7:
        return 0;
    case 10:
        return 2;
    default:
        return 1;
    }
}

TorvaneFramePartSysMinimal::~TorvaneFramePartSysMinimal() = default;

int32_t TorvaneFramePartSysMinimal::positionCount() const {
    const ParticleChannel& p = channels[0];
    // The conditional binds more loosely than ||, so this reads as (either buffer has bytes) ?
    // count : 0.
    return p.compressed.count > 0 || p.decompressed.count > 0 ? count : 0;
}

int32_t TorvaneFramePartSysMinimal::hasChannel(int32_t channel) const {
    if (channel < 0 || channel > 17) {
        return 0;
    }
    const ParticleChannel& p = channels[channel];
    return p.compressed.count > 0 || p.decompressed.count > 0 ? 1 : 0;
}

// For each channel this equals particleStorageWords times 4; the two switches have to change
// together.
int32_t TorvaneFramePartSysMinimal::bytesPerParticle(int32_t channel) const {
    switch (channel) {
    case 0:
    case 1:
    case 4:
    case 8:
        return 12;
    case 6:
    case 7:
        return 0;
    case 10:
        return 8;
    default:
        return 4;
    }
}

int32_t TorvaneFramePartSysMinimal::valueType(int32_t channel) const {
    if (channel > 17 || channel == 6 || channel == 7) {
        return 0;
    }
    if (channel == 10) {
        return 7;
    }
    if (channel >= 12 && channel <= 16) {
        return 6;
    }
    return 10;
}

// Differs from particleStorageWords for channel 10 alone: its int64 is one component but takes two
// storage words.
int32_t TorvaneFramePartSysMinimal::componentCount(int32_t channel) const {
    switch (channel) {
    case 0:
    case 1:
    case 4:
    case 8:
        return 3;
    case 6:
    case 7:
        return 0;
    default:
        return 1;
    }
}

TorvaneFramePartSys::~TorvaneFramePartSys() {
    for (auto*& c : compressors) {
        delete c;
        c = nullptr;
    }
}

void TorvaneFramePartSys::clearChannel(ParticleChannel& ch) {
    ch.compressed.clear();
    ch.decompressed.clear();
    ch.planeBytesA.clear();
    ch.planeBytesB.clear();
}

TRNUtils::SGCompressor<1>* TorvaneFramePartSys::channelCompressor(int32_t channel) {
    if (channel < 0 || channel >= 32) {
        return nullptr;
    }
    if (!compressors[channel]) {
        compressors[channel] = TRNUtils::newObject<TRNUtils::SGCompressor<1>>();
    }
    return compressors[channel];
}

// Gathers each value's 32 bits from 32 separate planes. Particle 37 sits in word 1, bit 5 of each
// plane; with 2 words per plane, bit 2 of its component 1 comes from planes[(32 + 2) * 2 + 1],
// which is planes[69]. Every particle writes only its own output slots, so ranges of particles can
// be unpacked independently.
void MTUnpackBitPlanes::work(TRNUtils::Job& job) {
    for (int64_t p = job.start; p < job.end; ++p) {
        const int64_t word = p / 32;
        const uint32_t bit = uint32_t(p % 32);
        for (int32_t k = 0; k < components; ++k) {
            uint32_t v = 0;
            for (uint32_t b = 0; b < 32; ++b) {
                const uint32_t plane = planes[(int64_t(k) * 32 + b) * wordsPerPlane + word];
                v |= ((plane >> bit) & 1u) << b;
            }
            output[p * components + k] = v;
        }
    }
}

bool TorvaneFramePartSys::decompressChannel(int32_t channel, bool releaseCompressed) {
    if (channel < 0 || channel >= 32) {
        return false;
    }
    ParticleChannel& ch = channels[channel];
    KovaOS::CriticalSectionScope hold(ch.lock);
    // Tested under the lock, so a thread that waited for another's decompression returns here
    // instead of repeating it.
    if (ch.decompressed.count > 0) {
        return true;
    }
    if (ch.compressed.count <= 0) {
        logMessage("TorvaneFramePartSys::decompressChannel failed: no compression data!\n");
        return false;
    }
    const int32_t method = ch.method;
    // An unknown method leaves everything as it is (no buffer is sized for it).
    if (method < 0 || method > 4 || count < 0) {
        return false;
    }
    const int32_t components = particleStorageWords(channel);
    // Widened before multiplying: 400,000,000 particles of 3 words need 4,800,000,000 bytes, which
    // does not fit in 32 bits.
    const int64_t size = int64_t(count) * components * 4;
    if (size > 0 && !ch.decompressed.setSize(size, nullptr, true)) {
        return false;
    }
    int result = 0; // the grid compressor's codes; 2 also for a damaged stored or zlib channel
    switch (method) {
    case 0:
        // A stored channel of another size than its particles would leave readers a short
        // buffer.
        if (ch.compressed.count != size) {
            result = 2;
        } else {
            std::memcpy(ch.decompressed.data, ch.compressed.data, size_t(size));
        }
        break;
    case 1: {
        int64_t produced = 0;
        if (!CacheIO::inflateBuffer(ch.compressed.data, ch.compressed.count, ch.decompressed.data,
                                    size, &produced) ||
            produced != size) {
            result = 2;
        }
        break;
    }
    case 2:
    case 3: {
        TRNUtils::SGCompressor<1>* c = channelCompressor(channel);
        if (!c) {
            result = 3;
            break;
        }
        const int64_t floats = size / 4;
        if (method == 2) {
            result = c->decompress(ch.compressed.data, ch.compressed.count,
                                   reinterpret_cast<float*>(ch.decompressed.data), floats);
            break;
        }
        // Method 3 yields all values of one component before the next, so it needs a second buffer
        // to interleave from. With 2 particles of 3 components, x0 x1 y0 y1 z0 z1 becomes x0 y0 z0
        // x1 y1 z1.
        float* scratch = TRNUtils::allocArray<float>(size_t(floats));
        if (!scratch && floats > 0) {
            result = 3;
            break;
        }
        result = c->decompress(ch.compressed.data, ch.compressed.count, scratch, floats);
        if (result == 0) {
            auto* out = reinterpret_cast<float*>(ch.decompressed.data);
            for (int64_t p = 0; p < count; ++p) {
                for (int32_t k = 0; k < components; ++k) {
                    out[p * components + k] = scratch[int64_t(k) * count + p];
                }
            }
        }
        TRNUtils::freeArray(scratch);
        break;
    }
    case 4: {
        // One bit per particle, rounded up to whole words, and 32 planes of 4-byte words per
        // component, hence the 128. For 40 particles of 3 components that is 2 words per plane and
        // 2 * 3 * 128 = 768 bytes.
        const int64_t words = (int64_t(count) + 31) / 32;
        const int64_t planeBytes = words * components * 128;
        auto* planes = TRNUtils::allocArray<uint32_t>(size_t(planeBytes / 4));
        if (!planes && planeBytes > 0) {
            result = 3;
            break;
        }
        int64_t produced = 0;
        // The planes must fill the scratch: unpacking a short inflate would read bytes nobody
        // wrote.
        if (!CacheIO::inflateBuffer(ch.compressed.data, ch.compressed.count, planes, planeBytes,
                                    &produced) ||
            produced != planeBytes) {
            result = 2;
        } else if (size > 0) {
            MTUnpackBitPlanes job;
            job.planes = planes;
            job.output = reinterpret_cast<uint32_t*>(ch.decompressed.data);
            job.wordsPerPlane = words;
            job.components = components;
            job.init(-1);
            job.split(ch.decompressed.count / (int64_t(components) * 4));
            job.run(0);
        }
        TRNUtils::freeArray(planes);
        break;
    }
    }
    if (result == 2) {
        logMessage("[ERROR] Error decompressing particle channel %d with method %d\n", channel,
                   method);
    } else if (result == 3) {
        logMessage("[ERROR] Out of memory decompressing particle channel %d with method %d\n",
                   channel, method);
    }
    // A failed decode drops both buffers, so half-written output is never served and later
    // channelData calls return null without trying again. The earlier returns, for an unknown
    // method or a failed allocation, leave the compressed bytes in place.
    if (result != 0) {
        clearChannel(ch);
    }
    if (releaseCompressed) {
        ch.compressed.clear();
    }
    return result == 0;
}

void* TorvaneFramePartSys::channelData(int32_t channel, bool releaseCompressed) {
    if (channel < 0 || channel >= 32) {
        return nullptr;
    }
    ParticleChannel& ch = channels[channel];
    if (ch.compressed.count <= 0 && ch.decompressed.count <= 0) {
        return nullptr;
    }
    if (!decompressChannel(channel, releaseCompressed)) {
        return nullptr;
    }
    return ch.decompressed.data;
}

void* TorvaneFramePartSys::allocateChannel(int32_t channel) {
    if (channel < 0 || channel >= 32 || count < 0) {
        return nullptr;
    }
    ParticleChannel& ch = channels[channel];
    // Sized by the current count, so count has to be set before a channel is allocated or filled.
    const int64_t size = int64_t(count) * particleStorageWords(channel) * 4;
    if (!ch.decompressed.setSize(size, nullptr, true)) {
        return nullptr;
    }
    return ch.decompressed.data;
}

bool TorvaneFramePartSys::setChannelData(int32_t channel, const void* source, int64_t length) {
    if (channel < 0 || channel >= 32 || count < 0) {
        return false;
    }
    ParticleChannel& ch = channels[channel];
    if (ch.decompressed.count == 0 && !allocateChannel(channel)) {
        return false;
    }
    // A length of -1 skips the comparison; the copy is always as long as the buffer, so source
    // must hold that many bytes.
    if (length != -1 && length != ch.decompressed.count) {
        return false;
    }
    if (ch.decompressed.count > 0) {
        std::memcpy(ch.decompressed.data, source, size_t(ch.decompressed.count));
    }
    return true;
}

int32_t TorvaneFramePartSys::particleValue(int32_t index, int32_t channel, void* out) {
    auto* data = static_cast<const uint8_t*>(channelData(channel, true));
    if (!data) {
        return 0;
    }
    // For channel 1, particle 5 is 12 bytes at offset 60; out must have room for the channel's
    // whole particle.
    const int32_t bytes = particleStorageWords(channel) * 4;
    std::memcpy(out, data + int64_t(index) * bytes, size_t(bytes));
    return 1;
}

namespace {

// Stable merge sort of order by the comparison; runs of at most 6 by exchanging pairs.
void sortRun(int32_t* a, int32_t n, const TorvaneFramePartSys::IDORD& by) {
    // Exchanging neighbours that are out of order keeps equal IDs in place (stable).
    for (int32_t i = 1; i < n; ++i) {
        // Stops at the first neighbour already in order, since everything to its left is sorted.
        for (int32_t j = i; j > 0 && by.after(a[j - 1], a[j]); --j) {
            const int32_t t = a[j];
            a[j] = a[j - 1];
            a[j - 1] = t;
        }
    }
}

// Scratch needs at least n entries. Both halves can share it because each recursive call has
// copied its result back into a before the next step uses it. Seven entries split into runs of 3
// and 4, which are short enough for sortRun.
void mergeSort(int32_t* a, int32_t n, int32_t* scratch, const TorvaneFramePartSys::IDORD& by) {
    if (n <= 6) {
        sortRun(a, n, by);
        return;
    }
    const int32_t half = n / 2;
    mergeSort(a, half, scratch, by);
    mergeSort(a + half, n - half, scratch, by);
    int32_t i = 0, j = half, k = 0;
    while (i < half && j < n) {
        // Take the right one only when it is strictly below the left one.
        scratch[k++] = by.after(a[i], a[j]) ? a[j++] : a[i++];
    }
    // At most one of these two loops has anything left to copy, and its entries are already
    // sorted.
    while (i < half) {
        scratch[k++] = a[i++];
    }
    while (j < n) {
        scratch[k++] = a[j++];
    }
    std::memcpy(a, scratch, size_t(n) * sizeof(int32_t));
}

} // namespace

bool TorvaneFramePartSys::ensureIdOrder() {
    // Held over the whole check and build, so two lookups that both call this cannot fill idOrder
    // at the same time.
    KovaOS::CriticalSectionScope hold(lock);
    const auto* ids = static_cast<const int64_t*>(channelData(10, true));
    if (idOrder.count > 0) {
        return true;
    }
    if (!ids || count <= 0) {
        return true;
    }
    if (!idOrder.setSize(count, nullptr, true)) {
        return false;
    }
    bool needed = false;
    int64_t previous = 0;
    for (int32_t i = 0; i < count; ++i) {
        idOrder[i] = i;
        // Equal neighbours count as ordered, so 5, 7, 7 needs no index array. Because previous
        // starts at 0, a negative first ID forces a build even when the IDs ascend.
        needed = needed || ids[i] < previous;
        previous = ids[i];
    }
    if (!needed) {
        // An empty idOrder is how findParticleById learns that the IDs can be searched in place.
        idOrder.clear();
        return true;
    }
    return buildIdOrder();
}

bool TorvaneFramePartSys::buildIdOrder() {
    const auto* ids = static_cast<const int64_t*>(channelData(10, true));
    if (!ids || count <= 0) {
        return true;
    }
    // Filled with 0 to count - 1 unless it already has that size, as it does when ensureIdOrder
    // calls; sorting then only permutes these indices and leaves the IDs where they are.
    if (idOrder.count != count) {
        if (!idOrder.setSize(count, nullptr, true)) {
            return false;
        }
        for (int32_t i = 0; i < count; ++i) {
            idOrder[i] = i;
        }
    }
    // Must be set before the sort, because after() compares through this pointer.
    idOrder.ids = ids;
    int32_t* scratch = TRNUtils::allocArray<int32_t>(size_t(count));
    if (!scratch) {
        idOrder.clear();
        return false;
    }
    mergeSort(idOrder.data, count, scratch, idOrder);
    TRNUtils::freeArray(scratch);
    return true;
}

int32_t TorvaneFramePartSys::findParticleById(int64_t id) {
    if (!hasChannel(10) || count <= 0) {
        // Without particles there is no candidate to read.
        return -1;
    }
    ensureIdOrder();
    const auto* ids = static_cast<const int64_t*>(channelData(10, true));
    if (!ids) {
        return -1;
    }
    const bool ordered = idOrder.count == count;
    // Maps a position in ID order to a particle index; without an index array the two are the
    // same.
    auto candidate = [&](int32_t i) { return ordered ? idOrder[i] : i; };
    int32_t lo = 0;
    int32_t hi = count;
    // A match, if there is one, stays within lo to hi - 1. For IDs 30, 10, 20 the order is 1, 2,
    // 0. Searching for 10 probes position 1, finds 20 and sets hi to 1, which ends the loop with
    // position 0 untested; the check after it finds ID 10 there and returns particle 1.
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        const int32_t c = candidate(mid);
        if (ids[c] > id) {
            hi = mid;
        } else if (ids[c] == id) {
            return c;
        } else {
            lo = mid;
        }
    }
    const int32_t c = candidate(lo);
    return ids[c] == id ? c : -1;
}
