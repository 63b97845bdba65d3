/*
 * Keeps one cache frame in memory, decodes its grid channels on demand and answers questions about
 * its channels, particles and bounds. getChannel is the centre: under the frame lock it fills
 * fileSlots from the compressed block, or derives speed and colour, and then shares the data with
 * slots, the array callers read. The lock is re-entrant because deriving speed calls getChannel
 * again on the same thread. sampleChannels and cellValues read slots as they stand, so the
 * channels must have been requested beforehand. Particle systems are owned by the frame and are
 * reached by position, by name or by a running particle index.
 */
#include "fluid/cache/frame_data.h"

#include "fluid/cache/trilinear.h"
#include "fluid/cache/vdb_access.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"
#include "platform/os/thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <thread>

using TRNUtils::logMessage;

namespace {

// Twelve numbers: the 3 x 3 matrix row by row, then the translation in entries 9 to 11.
void setIdentity(float m[12]) {
    const float id[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(m, id, sizeof(id));
}

// Copied bytewise because a position inside a byte block need not be aligned for a double. The
// offset is not checked, so at + 8 must stay within the block.
double readDouble(const uint8_t* block, int at) {
    double v;
    std::memcpy(&v, block + at, 8);
    return v;
}

void writeDouble(uint8_t* block, int at, double v) {
    std::memcpy(block + at, &v, 8);
}

// The digits of n with a blank between groups of three, counted from the right.
std::string groupedDigits(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    // A blank goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 (six left) and one before the 5 (three left), giving "1 234 567".
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}

} // namespace

TorvaneFrameDataMinimal::TorvaneFrameDataMinimal() {
    for (int64_t& e : channelExtra) {
        // -1 marks an entry as unset, since 0 would be a possible value; reset restores the same
        // state.
        e = -1;
    }
    setIdentity(auxTransforms[2]);
}

// Runs after the derived destructor, which has already dropped the file slots. Channel data shared
// between the two arrays is reference counted, so it goes away with these last references.
TorvaneFrameDataMinimal::~TorvaneFrameDataMinimal() {
    KUtils::vfree(compressedBlock);
    compressedBlock = nullptr;
    delete bboxJob;
    for (ChannelSlot& s : slots) {
        s.reset();
    }
}

// Answers from the mask alone and decodes nothing, so 1 means declared, not that getChannel will
// succeed. Packed colour (bit 18) counts as channels 7 to 9 and is itself reported absent. Speed
// counts as present when 4, 5 and 6 are: a mask of 0x70 gives 1 for channel 3. Bit 31 is masked
// off, so channel 31 is reported absent.
int32_t TorvaneFrameDataMinimal::hasChannel(int32_t id) {
    if (id == 18 || id < 0 || id > 31) {
        return 0;
    }
    const uint32_t mask = uint32_t(channelMask) & 0x7fffffffu;
    bool declared = (mask >> id) & 1u;
    if (id >= 7 && id <= 9) {
        declared = declared || ((mask >> 18) & 1u);
    }
    if (declared) {
        return 1;
    }
    if (id == 3) {
        return hasChannel(4) && hasChannel(5) && hasChannel(6) ? 1 : 0;
    }
    return 0;
}

double TorvaneFrameDataMinimal::frameTime() const {
    // The offsets into cacheInfo are a fixed layout: doubles at 8 and 16, a 32-bit integer at 348
    // and a double at 352 right behind it. Each getter and its setter must keep the same offset.
    return readDouble(cacheInfo, 8);
}
void TorvaneFrameDataMinimal::setFrameTime(double t) {
    writeDouble(cacheInfo, 8, t);
}
double TorvaneFrameDataMinimal::frameTimeB() const {
    return readDouble(cacheInfo, 16);
}
void TorvaneFrameDataMinimal::setFrameTimeB(double t) {
    writeDouble(cacheInfo, 16, t);
}
int32_t TorvaneFrameDataMinimal::infoValue() const {
    int32_t v;
    std::memcpy(&v, cacheInfo + 348, 4);
    return v;
}
void TorvaneFrameDataMinimal::setInfoValue(int32_t v) {
    std::memcpy(cacheInfo + 348, &v, 4);
}
double TorvaneFrameDataMinimal::blendedValue() const {
    return readDouble(cacheInfo, 352);
}
void TorvaneFrameDataMinimal::setBlendedValue(double v) {
    writeDouble(cacheInfo, 352, v);
}

// By default each channel is its own file channel; a caller can redirect one by changing its entry
// before the first request.
TorvaneFrameData::TorvaneFrameData() {
    for (int32_t i = 0; i < 32; ++i) {
        channelRemap[i] = i;
    }
}

// The compressors exist only if a channel was decoded with them, and deleting a null pointer does
// nothing.
TorvaneFrameData::~TorvaneFrameData() {
    delete compressorV1;
    delete compressorV3;
    compressorV1 = nullptr;
    compressorV3 = nullptr;
    for (ChannelSlot& s : fileSlots) {
        s.reset();
    }
    destroyParticleSystems();
}

// The array holds owning pointers, so each system is deleted before the array is emptied. Pointers
// handed out earlier by the lookup methods are invalid afterwards.
void TorvaneFrameData::destroyParticleSystems() {
    for (TorvaneFramePartSys* s : particleSystems) {
        delete s;
    }
    particleSystems.clear();
}

// Decodes the channel if needed. An id outside 0 to 31 gives null here, whereas getChannel would
// fall back to slot 0.
float* TorvaneFrameData::channelData(int32_t id) {
    if (id < 0 || id > 31) {
        return nullptr;
    }
    return getChannel(id)->values();
}

void TorvaneFrameData::getGridSize(int32_t out[3]) {
    std::memcpy(out, gridSize, sizeof(gridSize));
}

void TorvaneFrameData::getGridTransform(float out[12]) {
    std::memcpy(out, gridTransform, sizeof(gridTransform));
}

// Counts only systems with positions, so it pairs with particleSystemWithPositions and not with
// particleSystem. For an empty system followed by a filled one it gives 1, and index 0 then means
// the second system.
int32_t TorvaneFrameData::particleSystemCount() {
    int32_t n = 0;
    for (TorvaneFramePartSys* s : particleSystems) {
        n += s->positionCount() > 0 || s->hasChannel(0);
    }
    return n;
}

TorvaneFramePartSys* TorvaneFrameData::particleSystemWithPositions(int32_t n) {
    for (TorvaneFramePartSys* s : particleSystems) {
        // The && makes n count down only on systems that qualify, so those without positions do
        // not use up an index.
        if ((s->positionCount() > 0 || s->hasChannel(0)) && n-- == 0) {
            return s;
        }
    }
    return nullptr;
}

TorvaneFramePartSys* TorvaneFrameData::particleSystemByName(const char* name) {
    const int32_t i = findParticleSystem(name);
    return i >= 0 ? particleSystems[i] : nullptr;
}

// Shrinking deletes from the end, growing appends fresh systems. If memory runs out the frame is
// left with no systems at all, so a caller must check the count afterwards instead of assuming n.
void TorvaneFrameData::resizeParticleSystems(int32_t n) {
    if (n < 0) {
        logMessage("[ERROR] TrnArray setSize() with a negative newsz!\n");
        return;
    }
    while (particleSystems.count > n) {
        delete particleSystems[particleSystems.count - 1];
        particleSystems.setSize(particleSystems.count - 1);
    }
    if (n == particleSystems.count) {
        return;
    }
    // Room for the final count is made first, so the appends below need not grow the array.
    if (!particleSystems.reserveExact(n)) {
        // The array ends empty: the systems it held are destroyed with it.
        destroyParticleSystems();
        return;
    }
    while (particleSystems.count < n) {
        TorvaneFramePartSys* s = TRNUtils::newObject<TorvaneFramePartSys>();
        if (!s) {
            destroyParticleSystems();
            return;
        }
        particleSystems.append(s);
    }
}

TorvaneFramePartSys* TorvaneFrameData::particleSystem(int32_t i) {
    return i >= 0 && i < particleSystems.count ? particleSystems[i] : nullptr;
}

// Returns the header values to their defaults and drops the decoded channels, but keeps the grid
// size, the compressed block and the particle systems. It takes no lock, so no other thread may be
// using the frame.
void TorvaneFrameData::reset(bool headerOnly) {
    // A header-only frame is marked with bit 0x4; the other flags are cleared.
    flags = uint32_t(headerOnly) << 2;
    channelMask = 0;
    std::memset(cacheInfo, 0, sizeof(cacheInfo));
    threshold = 0.001f;
    timeStep = 1.0f / 30.0f;
    std::memset(auxTransforms, 0, sizeof(auxTransforms));
    setIdentity(auxTransforms[2]);
    for (int64_t& e : channelExtra) {
        e = -1;
    }
    // The minimum above the maximum marks the box as empty, and taking min and max against any
    // ordinary point turns it into that point.
    const float empty[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    std::memcpy(particleBox, empty, sizeof(empty));
    axisFlag = false;
    releaseAllSlots();
}

// Frees the bulk data but leaves the header, including the mask. hasChannel can therefore still
// answer 1 while getChannel finds nothing to decode. Like reset, it runs without the lock.
void TorvaneFrameData::clear() {
    releaseAllSlots();
    KUtils::vfree(compressedBlock);
    compressedBlock = nullptr;
    compressedSize = 0;
    destroyParticleSystems();
    cacheDescription.assign("");
    for (auto& a : channelIntArrays) {
        a.clear();
    }
}

// Both arrays have to let go, because a caller slot and a file slot can share one data object and
// either reference keeps its memory alive.
void TorvaneFrameData::releaseAllSlots() {
    for (int i = 0; i < 32; ++i) {
        slots[i].reset();
        fileSlots[i].reset();
    }
}

void TorvaneFrameData::lockFrame() {
    const uint64_t me = KovaOS::currentThreadId();
    // A relaxed read is enough: only this thread ever stores its own ID here, so a match proves it
    // holds the lock, and a stale value can only be another thread's ID or 0.
    if (lockOwner.load(std::memory_order_relaxed) == me) {
        ++lockDepth;
        return;
    }
    // Worker jobs of this process may be decoding for the holder: spin briefly with a pause,
    // then give the processor away between attempts.
    for (int attempt = 0; lockWord.exchange(1, std::memory_order_acquire) != 0; ++attempt) {
        if (attempt < 64) {
            KovaOS::cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
    lockOwner.store(me, std::memory_order_relaxed);
    // The depth is a plain counter, touched only while the lock is held.
    lockDepth = 1;
}

void TorvaneFrameData::unlockFrame() {
    if (--lockDepth <= 0) {
        lockDepth = 0;
        // The owner is cleared before the lock word is released. The other way round, a new holder
        // could store its ID and have it overwritten by this 0, and its nested lock would then
        // wait for itself.
        lockOwner.store(0, std::memory_order_relaxed);
        lockWord.store(0, std::memory_order_release);
    }
}

// Guards the loops that index several channels with one cell number: data of another size would be
// read or written out of bounds.
bool TorvaneFrameData::sizeMatches(const ChannelSlot& slot) const {
    return slot.present && slot.data && slot.data->size[0] == gridSize[0] &&
           slot.data->size[1] == gridSize[1] && slot.data->size[2] == gridSize[2];
}

// Walks the block record by record: channel number, payload length in 32-bit words, payload. For
// the words {2, 3, a, b, c, 4, 1, d} a search for channel 4 steps from 0 to 3 + 2 = 5 and finds
// it. A channel with no record leaves its slot absent without a message. The grid size must be set
// first, and the caller holds the frame lock.
void TorvaneFrameData::loadFileChannel(int32_t c) {
    ChannelSlot& file = fileSlots[c];
    int32_t pos = 0;
    while (pos < compressedSize - 1) {
        const int32_t id = compressedBlock[pos];
        const int32_t length = compressedBlock[pos + 1];
        // A zero or negative length ends the walk; a negative one would move the position
        // backwards.
        if (length <= 0) {
            return;
        }
        // A record running past the block would hand the decoder bytes beyond it.
        if (int64_t(pos) + 2 + length > compressedSize) {
            logMessage("[ERROR] Invalid cache file!\n");
            return;
        }
        if (id != c) {
            pos += length + 2;
            continue;
        }
        if (!file.allocate(gridSize)) {
            return;
        }
        const auto* payload = reinterpret_cast<const uint8_t*>(compressedBlock + pos + 2);
        const int64_t payloadBytes = int64_t(length) * 4;
        const int64_t cells = file.data->cellCount();
        int result = 0;
        if (c == 18) {
            // Packed colour starts with a 64-bit byte count followed by the deflated data. The -1
            // stays in place when the payload is too short to hold the count, and is then rejected
            // with the other bad sizes.
            int64_t zipBytes = -1;
            if (payloadBytes >= 8) {
                std::memcpy(&zipBytes, payload, 8);
            }
            if (zipBytes < 0 || zipBytes > payloadBytes - 8) {
                result = 2;
            } else {
                int64_t produced = 0;
                const bool ok = CacheIO::inflateBuffer(
                    payload + 8, zipBytes, file.data->values.data, cells * 4, &produced);
                // The output must fill the grid exactly; a stream that ends early counts as
                // damaged even if inflating it succeeded.
                result = ok && produced == cells * 4 ? 0 : 2;
            }
        } else if (fileVersion >= 5 && fileVersion < INT_MAX) {
            // Versions from 5 up use this compressor, while older ones and INT_MAX take the other.
            // Each is created on first use and kept for the frame's later channels, which the
            // frame lock makes possible.
            if (!compressorV1) {
                compressorV1 = TRNUtils::newObject<TRNUtils::SGCompressor<1>>();
            }
            result = compressorV1 ? compressorV1->decompress(payload, payloadBytes,
                                                             file.data->values.data, cells)
                                  : 3;
        } else {
            if (!compressorV3) {
                compressorV3 = TRNUtils::newObject<TRNUtils::SGCompressor<3>>();
            }
            result = compressorV3 ? compressorV3->decompress(payload, payloadBytes,
                                                             file.data->values.data, cells)
                                  : 3;
        }
        if (result != 0) {
            if (result == 2) {
                logMessage("[ERROR] Invalid cache file!\n");
            } else if (result == 3) {
                logMessage("[ERROR] Out of memory during cache file decompression\n");
            } else if (result == 1) {
                logMessage("[INFO] Parts of the decompression jobs were not executed!\n");
            }
            // Partly decoded data is dropped, and the inverted minimum and maximum mean that no
            // range is known. As the slot stays absent, a later request tries to decode again.
            file.data->freeData();
            file.present = false;
            file.min = FLT_MAX;
            file.max = -FLT_MAX;
        }
        return;
    }
}

// Turns the packed channel into red, green and blue file channels. The callers check that its size
// matches the frame first, because the loop runs over the packed cells while the outputs are
// allocated at the frame's size.
void TorvaneFrameData::splitColour() {
    for (int k = 7; k <= 9; ++k) {
        if (!fileSlots[k].allocate(gridSize)) {
            logMessage("[ERROR] Out of memory during RGB32 channel decompression\n");
            return;
        }
    }
    const ChannelData& packed = *fileSlots[18].data;
    ChannelData& r = *fileSlots[7].data;
    ChannelData& g = *fileSlots[8].data;
    ChannelData& b = *fileSlots[9].data;
    const int64_t cells = packed.cellCount();
    // About 1 / 255, so a byte of 255 becomes 1. The word 0x00FF8000 gives red 1, green about
    // 0.502 and blue 0.
    const float factor = 0.003921569f;
    for (int64_t i = 0; i < cells; ++i) {
        const float word = packed.valueAt(i);
        uint32_t v;
        // The float is only a container for 32 bits, so its bytes are copied; a numeric conversion
        // would destroy the colour.
        std::memcpy(&v, &word, 4);
        r.setValue(i, float((v >> 16) & 255u) * factor);
        g.setValue(i, float((v >> 8) & 255u) * factor);
        b.setValue(i, float(v & 255u) * factor);
    }
    fileSlots[18].reset();
    // Several caller channels may be mapped to one colour channel, so the whole map is searched
    // and each match shares the same data.
    for (int k = 0; k < 32; ++k) {
        const int32_t m = channelRemap[k];
        if (m >= 7 && m <= 9) {
            slots[k].share(fileSlots[m]);
        }
    }
}

void TorvaneFrameData::buildSpeed() {
    // Re-entrant: the velocity requests take the lock this thread holds.
    const bool velocity =
        getChannel(4)->present && getChannel(5)->present && getChannel(6)->present;
    // Presence is not enough, since a slot may hold data of another size than the frame.
    if (!velocity || !sizeMatches(slots[4]) || !sizeMatches(slots[5]) || !sizeMatches(slots[6])) {
        return;
    }
    if (!fileSlots[3].allocate(gridSize)) {
        return;
    }
    MTBuildScalarSpeedFromVelocity job;
    job.frame = this;
    try {
        job.init(-1);
    } catch (const std::exception&) {
        // If the job cannot be set up, the allocated but unfilled channel is dropped, so that
        // speed reads as absent instead of as garbage.
        fileSlots[3].reset();
        return;
    }
    job.split(fileSlots[3].data->cellCount());
    job.run(0);
    // Counted only after a completed run, so failed attempts do not show up.
    MTBuildScalarSpeedFromVelocity::passes.fetch_add(1);
}

// Returns the caller's slot, decoding or deriving its data on the first request. The result is not
// null, but its present flag must be checked. The slot lives as long as the frame, while its data
// can be dropped by reset or clear.
ChannelSlot* TorvaneFrameData::getChannel(int32_t id) {
    // Only 0..31 index a slot; anything else is the empty slot 0.
    const int32_t i = id >= 0 && id <= 31 ? id : 0;
    // Packed colour and speed bypass the map because they are handled specially below. A map entry
    // of 0 or out of range means that there is no file channel to load.
    int32_t c = i == 18 ? 18 : i == 3 ? 3 : channelRemap[i];
    if (c < 0 || c > 31) {
        c = 0;
    }
    lockFrame();
    if (slots[i].present || c == 0) {
        unlockFrame();
        return &slots[i];
    }
    ChannelSlot& file = fileSlots[c];
    bool copy = true;
    if (!file.present) {
        if (compressedBlock) {
            loadFileChannel(c);
        }
        if (c == 18) {
            // Packed data is not copied to the caller's slot 18; its outcome is the split colour
            // in the slots mapped to 7, 8 and 9.
            copy = false;
            // A packed channel of another size than the frame is not split.
            if (sizeMatches(fileSlots[18])) {
                splitColour();
            }
        } else if (c == 3 && !file.present) {
            // Speed is derived only when the file held none of its own.
            buildSpeed();
        }
    } else if (c == 18) {
        copy = false;
    }
    if (copy && slots[i].data != file.data) {
        // The old reference is dropped before the new data is taken, and the count is raised below
        // because the pointer is assigned directly. Without that increment, the first of the two
        // slots to reset would free data the other still uses.
        slots[i].reset();
        slots[i].data = file.data;
        slots[i].present = file.present;
        slots[i].min = file.min;
        slots[i].max = file.max;
        if (file.data) {
            file.data->refs.fetch_add(1);
        }
    }
    // Read under the lock: another thread's colour split may be refilling this slot.
    bool needsColourSplit = !slots[i].present && c >= 7 && c <= 9;
    if (needsColourSplit && !fileSlots[18].present && slots[18].present) {
        // Packed colour an importer put in the caller slot: split from there.
        fileSlots[18].share(slots[18]);
        if (sizeMatches(fileSlots[18])) {
            splitColour();
        }
        fileSlots[18].reset();
        needsColourSplit = false;
    }
    unlockFrame();
    if (needsColourSplit) {
        // The split fills this slot as a side effect, so the call's result is not needed. It
        // cannot recurse further, because channel 18 never asks for a split itself.
        getChannel(18);
    }
    return &slots[i];
}

// Gives the stored range if there is one and otherwise decodes the channel and scans it, which can
// be slow the first time. On false, min and max are left untouched.
bool TorvaneFrameData::channelDisplayInfo(int32_t id, float& min, float& max) {
    if (id < 0 || id > 31) {
        return false;
    }
    ChannelSlot* slot = &slots[id];
    lockFrame();
    float lo = slot->present && slot->data ? slot->data->min : slot->min;
    float hi = slot->present && slot->data ? slot->data->max : slot->max;
    bool ok = true;
    // A minimum above the maximum is the mark for a range not yet known.
    if (lo > hi) {
        slot = getChannel(id);
        ok = slot->present && slot->data;
        if (ok) {
            ChannelData& d = *slot->data;
            if (d.min > d.max) {
                float a = FLT_MAX;
                float b = -FLT_MAX;
                const int64_t cells = d.cellCount();
                if (d.external) {
                    CacheIO::readVDBminMax(d.gridHandle, d.gridId, a, b);
                } else if (cells > 0 && d.values.count >= cells) {
                    a = b = d.values.data[0];
                    for (int64_t k = 1; k < cells; ++k) {
                        const float v = d.values.data[k];
                        if (!(v >= a)) {
                            a = v;
                        }
                        if (v > b) {
                            b = v;
                        }
                    }
                }
                // Stored with the data, so later calls, and other slots sharing it, need no second
                // scan.
                d.min = a;
                d.max = b;
            }
            lo = d.min;
            hi = d.max;
            slot->min = lo;
            slot->max = hi;
            // NaN data leaves a NaN minimum, which is a range all the same.
            ok = !(lo > hi) && !(lo == FLT_MAX && hi == -FLT_MAX);
        }
    }
    unlockFrame();
    if (ok) {
        min = lo;
        max = hi;
    }
    return ok;
}

// Gives the minimum and the width, not the maximum: a range of 0.2 to 0.8 becomes 0.2 and 0.6. A
// constant channel has width 0, so do not divide by it unchecked. Without a range the output is 0
// and 1.
bool TorvaneFrameData::channelRange(int32_t id, float out[2]) {
    float lo = 0.0f;
    float hi = 0.0f;
    if (!channelDisplayInfo(id, lo, hi)) {
        out[0] = 0.0f;
        out[1] = 1.0f;
        return false;
    }
    out[0] = lo;
    out[1] = hi - lo;
    return true;
}

void TorvaneFrameData::rangeText(TRNUtils::TrnString& out, int32_t id) {
    float lo = 0.0f;
    float hi = 0.0f;
    if (channelDisplayInfo(id, lo, hi)) {
        out = TRNUtils::TrnString::formatted("(%.2f : %.2f)", double(lo), double(hi));
    } else {
        out.assign("");
    }
}

// Lists the grid and the declared channels, each with the prefix before it and the separator after
// it. With ", " and "- " a 2 x 3 x 4 frame with smoke starts "[GRID: 24 cells, 2x3x4], - Smoke ".
// Asking for ranges may decode channels, so this is not a cheap call. A null separator or prefix
// counts as empty.
void TorvaneFrameData::describe(TRNUtils::TrnString& out, const char* separator,
                                const char* prefix) {
    const std::string sep = separator ? separator : "";
    const std::string pre = prefix ? prefix : "";
    const uint64_t cells =
        uint64_t(uint32_t(gridSize[0])) * uint32_t(gridSize[1]) * uint32_t(gridSize[2]);
    char head[160];
    std::snprintf(head, sizeof(head), "[GRID: %s cells, %dx%dx%d]", groupedDigits(cells).c_str(),
                  gridSize[0], gridSize[1], gridSize[2]);
    std::string text = head + sep;
    auto has = [&](std::initializer_list<int32_t> ids) {
        for (int32_t id : ids) {
            if (!hasChannel(id)) {
                return false;
            }
        }
        return true;
    };
    auto line = [&](const char* name, int32_t rangeOf) {
        std::string range;
        if (rangeOf > 0) {
            TRNUtils::TrnString r;
            rangeText(r, rangeOf);
            range = r.c_str();
        }
        text += pre + name + range + sep;
    };
    if (has({1})) {
        line("Liquid/Temperature ", 1);
    }
    if (has({2})) {
        line("Smoke ", 2);
    }
    if (has({7, 8, 9})) {
        line("RGB", 0);
    }
    if (has({19, 20, 21})) {
        line("Wavelet UVW", 0);
    }
    if (has({14})) {
        line("Wavelet", 0);
    }
    if (has({4, 5, 6})) {
        // The range shown for velocity is that of its length, channel 3, since the components have
        // three separate ranges.
        line("Velocity ", 3);
    } else if (has({3})) {
        line("Speed ", 3);
    }
    if (has({10})) {
        line("Fuel ", 10);
    }
    if (has({15, 16, 17})) {
        line("Advection Origin", 0);
    }
    if (has({22})) {
        line("Viscosity ", 22);
    }
    if (has({23, 24, 25})) {
        line("TexUVW", 0);
    }
    if (!sep.empty() && text.size() >= sep.size() &&
        text.compare(text.size() - sep.size(), sep.size(), sep) == 0) {
        // Each entry ends with the separator, so the last one is cut off; this also covers a frame
        // with no channels, where it follows the grid text.
        text.resize(text.size() - sep.size());
    }
    out.assign(text.c_str());
}

// Gives the bounds in object space. The transform leads from object to grid coordinates, so the
// grid's corners go through its inverse: with an identity matrix and a translation of -2 along x,
// a grid 3 cells wide spans 2 to 5. The particle box is in grid coordinates and is merged before
// the conversion.
void TorvaneFrameData::gridBox(float box[6], bool includeParticles) {
    float b[6] = {0.0f, 0.0f, 0.0f, float(gridSize[0]), float(gridSize[1]), float(gridSize[2])};
    const bool particles = particleBox[0] <= particleBox[3] && particleBox[1] <= particleBox[4] &&
                           particleBox[2] <= particleBox[5];
    if (includeParticles && particles) {
        for (int k = 0; k < 3; ++k) {
            b[k] = std::min(b[k], particleBox[k]);
            b[k + 3] = std::max(b[k + 3], particleBox[k + 3]);
        }
    }
    const float empty[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    if (b[0] > b[3] || b[1] > b[4] || b[2] > b[5]) {
        std::memcpy(box, empty, sizeof(empty));
        return;
    }
    const float* m = gridTransform;
    auto at = [&](int r, int c) { return double(m[r * 3 + c]); };
    const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                       at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                       at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    if (det == 0.0 || !std::isfinite(det)) {
        // A singular transform maps the grid onto no volume of object space.
        std::memcpy(box, empty, sizeof(empty));
        return;
    }
    // Inverse from cofactors over the determinant, in double precision so that small cell sizes
    // lose less accuracy.
    double inv[3][3];
    inv[0][0] = (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) / det;
    inv[0][1] = (at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2)) / det;
    inv[0][2] = (at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1)) / det;
    inv[1][0] = (at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2)) / det;
    inv[1][1] = (at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0)) / det;
    inv[1][2] = (at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2)) / det;
    inv[2][0] = (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0)) / det;
    inv[2][1] = (at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1)) / det;
    inv[2][2] = (at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0)) / det;
    const double t[3] = {m[9], m[10], m[11]};
    double out[6] = {1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    // The three bits of the number pick the upper or lower side per axis, so corner 5 is upper x,
    // lower y, upper z. Under a rotation any of the eight may be the extreme, so two opposite
    // corners would not do.
    for (int corner = 0; corner < 8; ++corner) {
        const double g[3] = {(corner & 1) ? b[3] : b[0], (corner & 2) ? b[4] : b[1],
                             (corner & 4) ? b[5] : b[2]};
        for (int c = 0; c < 3; ++c) {
            // Row vectors: p = (g - t) * inverse(M).
            double p = 0.0;
            for (int r = 0; r < 3; ++r) {
                p += (g[r] - t[r]) * inv[r][c];
            }
            out[c] = std::min(out[c], p);
            out[c + 3] = std::max(out[c + 3], p);
        }
    }
    for (int k = 0; k < 6; ++k) {
        box[k] = float(out[k]);
    }
}

// Only the first channel's presence decides between sampling and zeros. A bad channel range
// returns false without touching the output.
bool TorvaneFrameData::sampleChannels(const float point[3], int32_t firstId, int32_t count,
                                      float* out) {
    if (firstId < 0 || count <= 0 || firstId + count > 32) {
        return false;
    }
    if (!slots[firstId].present) {
        for (int32_t i = 0; i < count; ++i) {
            out[i] = 0.0f;
        }
        return false;
    }
    sampleChannelsTrilinear(&slots[firstId], point, out, count, 0xffffffffu, 0u, 0);
    return true;
}

// Reads a cell without interpolation. Later channels of the run may be missing and then read 0,
// while a missing first channel makes the whole call return false.
bool TorvaneFrameData::cellValues(const int32_t cell[3], int32_t firstId, int32_t count,
                                  float* out) {
    if (firstId < 0 || count <= 0 || firstId + count > 32) {
        return false;
    }
    if (!slots[firstId].present) {
        for (int32_t i = 0; i < count; ++i) {
            out[i] = 0.0f;
        }
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        const ChannelSlot& s = slots[firstId + i];
        out[i] = 0.0f;
        if (!s.present || !s.data) {
            continue;
        }
        // Clamped into the slot's own grid, so no index leaves its data.
        const int32_t* n = s.data->size;
        int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            // In a 4 x 4 x 4 slot, cell (-3, 5, 0) becomes (0, 3, 0), which is index 12. An empty
            // axis would clamp to -1, which is why the sizes are tested before the index is used.
            c[a] = cell[a] < 0 ? 0 : cell[a] > n[a] - 1 ? n[a] - 1 : cell[a];
        }
        if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) {
            continue;
        }
        const int64_t index = (c[2] * n[1] + c[1]) * n[0] + c[0];
        // External data has no dense array to check against, so the length test applies only to
        // data held in memory.
        if (s.data->external || index < s.data->values.count) {
            out[i] = s.data->valueAt(index);
        }
    }
    return true;
}

// With system -1 the index runs through the systems one after another and is rewritten to a local
// one: for systems of 3 and 5 particles, index 4 becomes particle 1 of system 1. Any other system
// number passes unchecked, so the caller must still test both values.
bool TorvaneFrameData::locateParticle(int32_t& system, int32_t& index) {
    if (system != -1) {
        return true;
    }
    int64_t before = 0;
    for (int32_t s = 0; s < particleSystems.count; ++s) {
        const int64_t total = before + particleSystems[s]->positionCount();
        if (total > index) {
            system = s;
            index = int32_t(index - before);
            return true;
        }
        before = total;
    }
    return false;
}

// The comparison is case sensitive and the first of several equal names wins.
int32_t TorvaneFrameData::findParticleSystem(const char* name) {
    if (!name) {
        return -1;
    }
    for (int32_t s = 0; s < particleSystems.count; ++s) {
        if (std::strcmp(particleSystems[s]->systemName.c_str(), name) == 0) {
            return s;
        }
    }
    return -1;
}

// With system -1 the first system that has particles answers; otherwise the number counts the
// empty systems too.
void* TorvaneFrameData::particleSystemAt(int32_t system, int32_t channel, bool releaseCompressed) {
    TorvaneFramePartSys* s = nullptr;
    if (system == -1) {
        for (TorvaneFramePartSys* candidate : particleSystems) {
            if (candidate->positionCount() > 0) {
                s = candidate;
                break;
            }
        }
    } else {
        s = particleSystem(system);
    }
    return s ? s->channelData(channel, releaseCompressed) : nullptr;
}

// Points at one particle's value inside the system's own storage, so it must not be freed and is
// good only while that storage stays.
void* TorvaneFrameData::channelValue(int32_t system, int32_t channel, int32_t index,
                                     bool releaseCompressed) {
    if (!locateParticle(system, index)) {
        return nullptr;
    }
    TorvaneFramePartSys* s = particleSystem(system);
    // Tested again after the search, because a negative index or an explicit system number gets
    // through locateParticle unchanged.
    if (!s || index < 0 || index >= s->count) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(s->channelData(channel, releaseCompressed));
    if (!data) {
        return nullptr;
    }
    // The storage is counted in 32-bit words per particle: positions take three, so particle 2
    // starts at byte 24. The 64-bit factor keeps the product from overflowing in large systems.
    return data + int64_t(index) * particleStorageWords(channel) * 4;
}
