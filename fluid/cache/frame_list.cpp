/*
 * Loads cache frames for playback and shares them through one counted, locked list.
 * FramePlayback::loadFrame splits a time into a whole frame and a fraction, then blends two
 * frames, loads one or builds an empty one. File frames come from loadOrReuseFrame, which looks
 * for an unchanged listed frame before reading the file. Smoothing writes into the channels, so it
 * is applied to private or freshly blended frames and not to shared ones. Some failures are
 * remembered, so that repeating the same request does not read the file again.
 */
#include "fluid/cache/frame_list.h"

#include "core/file_time.h"
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_file_lookup.h"
#include "fluid/cache/frame_import.h"
#include "fluid/cache/grid_smooth.h"
#include "fluid/util/frame_files.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

using TRNUtils::logMessage;

namespace {

int headerBit(const TorvaneFrameData* f) {
    return (f->flags & TorvaneFrameDataMinimal::kHeaderOnly) ? 1 : 0;
}

// Gives back the slot's reference and empties the slot, so the same holder cannot release it
// twice. An empty slot is accepted, as release ignores null.
void releaseSlot(TorvaneFrameData*& slot) {
    FrameDataArray::release(slot);
    slot = nullptr;
}

// Empties a text; one that is empty already keeps no block (assigning "" would allocate one).
void clearText(TRNUtils::TrnString& s) {
    if (!s.empty()) {
        s.assign("");
    }
}

// A null text counts as empty here, matching how mappings and paths are stored: null is assigned
// as "".
bool same(const TRNUtils::TrnString& a, const char* b) {
    return a == (b ? b : "");
}

} // namespace

// Deletes the frames directly, because release searches the process-wide list and not this object.
FrameDataArray::~FrameDataArray() {
    for (int i = size() - 1; i >= 0; --i) {
        TorvaneFrameData* f = (*this)[i];
        logMessage("[WARNING] Torvane cache file not released %d ref:%d\n", f->frameNumber,
                   f->refCount);
        delete f;
    }
}

// Built on the first call, so it is ready for whichever caller comes first, even during static
// initialisation.
KUtils::CriticalSection& getFrameListLock() {
    static KUtils::ModuleLock lock;
    return lock;
}

FrameDataArray& getFrameDataArray() {
    // One per process, never destroyed: frames still held at exit belong to their holders. In
    // static storage, and its block freed with its last frame, so a module unloaded between
    // renders leaves no block behind.
    alignas(FrameDataArray) static unsigned char storage[sizeof(FrameDataArray)];
    static FrameDataArray* list = ::new (static_cast<void*>(storage)) FrameDataArray;
    return *list;
}

// Searches the list for the pointer unless newEntry says it cannot be there. Appending sets the
// count to 1 whatever it held before, so newEntry for a frame already listed would lose its
// references.
TorvaneFrameData* FrameDataArray::addRef(TorvaneFrameData* frame, bool newEntry) {
    if (!frame) {
        return nullptr;
    }
    KUtils::CriticalSectionLock lock(getFrameListLock());
    FrameDataArray& list = getFrameDataArray();
    if (!newEntry) {
        for (int i = 0; i < list.size(); ++i) {
            if (list[i] == frame) {
                ++frame->refCount;
                logMessage("TorvaneFrameData refCount++ %p %d, I:%d, %s\n",
                           static_cast<void*>(frame), frame->refCount, headerBit(frame),
                           frame->filePath.c_str());
                return frame;
            }
        }
    }
    list.append(frame);
    frame->refCount = 1;
    logMessage("TorvaneFrameData refCount=1 %p %d, I:%d, %s\n", static_cast<void*>(frame),
               frame->refCount, headerBit(frame), frame->filePath.c_str());
    return frame;
}

void FrameDataArray::release(TorvaneFrameData* frame) {
    if (!frame) {
        return;
    }
    KUtils::CriticalSectionLock lock(getFrameListLock());
    FrameDataArray& list = getFrameDataArray();
    for (int i = 0; i < list.size(); ++i) {
        if (list[i] != frame) {
            continue;
        }
        --frame->refCount;
        logMessage("TorvaneFrameData refCount-- %p %d, I:%d, %s\n", static_cast<void*>(frame),
                   frame->refCount, headerBit(frame), frame->filePath.c_str());
        if (frame->refCount > 0) {
            return;
        }
        delete frame;
        // The last entry fills the gap, so the order of the list is not kept and an index is good
        // just while the lock is held.
        list[i] = list[list.size() - 1];
        list.setSize(list.size() - 1);
        if (list.size() == 0) {
            list.clear();
        }
        return;
    }
}

int FrameDataArray::listed() {
    KUtils::CriticalSectionLock lock(getFrameListLock());
    return getFrameDataArray().size();
}

// Works in frames and returns ticks. With 160 ticks per frame, playAt 4, playSpeed 2, inputLength
// 20 and inputOffset 100, time 1600 is scene frame 10, becomes (10 - 4) * 2 = 12 within a length
// of 40, then 112 with the offset, and returns 17920. When disabled, the scene time passes through
// without speed or offset.
int32_t mapTimeToCacheFrame(int32_t time, int32_t ticksPerFrame, bool enabled,
                            const PlaybackParams& p, float* loopWeight, int32_t* loopPartner) {
    if (loopWeight) {
        *loopWeight = -1.0f;
    }
    if (loopPartner) {
        *loopPartner = 0;
    }
    const float ticks = ticksPerFrame != 0 ? float(ticksPerFrame) : 1.0f;
    float d = float(time) / ticks;
    bool noFrame = false;
    if (enabled && (p.animMode == 0 || p.animMode == 2)) {
        const float L = float(p.inputLength) * p.playSpeed;
        d = (d - float(p.playAt)) * p.playSpeed;
        if (p.animMode == 0) {
            // Written as a negated range test so that NaN counts as outside. With a length of 40,
            // loadNearest turns -3 into 0 and 50 into 40; without it there is no frame. A length
            // of about 0 skips the test, which makes it unlimited.
            if (L > 1e-4f && !(d >= 0.0f && d <= L)) {
                if (p.loadNearest) {
                    d = d > 0.0f ? L : 0.0f; // NaN takes the start
                } else {
                    noFrame = true;
                }
            }
        } else if (L > 1e-4f) {
            // Whole multiples of L in double (the stepping loop ends for every d this way too).
            double w = double(d) - double(L) * std::floor(double(d) / double(L));
            if (!std::isfinite(w)) {
                w = 0.0;
            }
            // Keeps the wrapped value below the length, so the end of the loop does not show the
            // frame one past its last. With a length of 10, 23 wraps to 3 and -1 to 9.
            w = std::clamp(w, 0.0, double(L) - 0.001);
            d = float(w);
            const float J = float(p.loopJoint) * p.playSpeed;
            // Within the joint at the start of the loop, a partner one loop length later is given
            // with a falling weight. For a joint of 4, a length of 10 and offset 0, position 1
            // gives weight 1 - 1 / 5 = 0.8 and partner 11; position 4 gives 0.2.
            if (J > 1e-6f && d <= J) {
                if (loopWeight) {
                    *loopWeight = 1.0f - d / (J + 1.0f);
                }
                if (loopPartner) {
                    const double partner = double(p.inputOffset) + double(d) + double(L);
                    *loopPartner = int32_t(std::clamp(partner, double(INT_MIN), double(INT_MAX)));
                }
            }
        }
        d += float(p.inputOffset);
    } else if (enabled && p.animMode == 1) {
        d = p.frameIndex;
    }
    if (noFrame) {
        return INT_MIN;
    }
    // Rounds to the nearest tick, in double because a float cannot hold every int32 tick value.
    const double t = std::floor(double(ticks) * double(d) + 0.5);
    if (!(t > double(INT_MIN))) {
        return INT_MIN + 1; // never the sentinel for a real time; NaN lands here too
    }
    return t >= double(INT_MAX) ? INT_MAX : int32_t(t);
}

void makeGridScale(float cellSize, int32_t nx, int32_t ny, int32_t nz, int32_t swap,
                   bool normalised, float out[12]) {
    std::memset(out, 0, 12 * sizeof(float));
    if (normalised) {
        out[0] = float(nx);
        out[4] = float(ny);
        out[8] = float(nz);
        out[9] = std::floor(float(nx) * 0.5f);
        // The halves are floored in x and y but not in z: 5 cells give 2, 2 and 2.5.
        out[10] = std::floor(float(ny) * 0.5f);
        out[11] = float(nz) * 0.5f;
    } else {
        // Divides without a check, so the caller must rule out a zero cell size; createEmptyFrame
        // does so before calling.
        out[0] = out[4] = out[8] = 1.0f / cellSize;
    }
    // Exchanges the y and z rows at 3 to 5 and 6 to 8; the translation at 9 to 11 keeps its order.
    if (swap == 1) {
        for (int c = 0; c < 3; ++c) {
            std::swap(out[3 + c], out[6 + c]);
        }
    }
}

bool createEmptyFrame(TorvaneFrameData** slot, const float size[3], float cellSize,
                      bool normalised) {
    // Emptied before the checks, so a false result leaves the slot null.
    releaseSlot(*slot);
    int32_t n[3];
    for (int a = 0; a < 3; ++a) {
        // Rounds to whole cells, 2.5 to 3. A negative, NaN or too large size becomes 0, which the
        // cell count below then rejects.
        const double v = std::floor(double(size[a]) + 0.5);
        n[a] = v > 0.0 && v < double(INT_MAX) ? int32_t(v) : 0;
    }
    if (!(cellSize >= 0.001f) || int64_t(n[0]) * n[1] * n[2] <= 0) {
        return false;
    }
    auto* f = new TorvaneFrameData;
    f->reset(false);
    std::memcpy(f->gridSize, n, sizeof n);
    makeGridScale(cellSize, n[0], n[1], n[2], 0, normalised, f->gridTransform);
    // Keeps loadOrReuseFrame from handing this frame to another playback.
    f->flags |= TorvaneFrameDataMinimal::kPrivate;
    f->filePath.assign("");
    f->fileTime = 0;
    CacheIO::getNativeChannelMappingsText(f->mapping);
    *slot = FrameDataArray::addRef(f, false);
    return true;
}

// On return the slot holds a counted, listed frame, or null with a nonzero code. With
// releasePrevious false the old frame is not released, so the caller must have saved its pointer
// beforehand, as loadBlended does.
int32_t loadOrReuseFrame(TorvaneFrameData** slot, int32_t frame, const char* pathTemplate,
                         const char* mapping, bool exactFrame, bool noOpenRetry,
                         bool releasePrevious, bool privateFrame, bool headerOnly) {
    TorvaneFrameData* previous = *slot;
    TorvaneEnum::EnumFiles search(frame, exactFrame);
    CacheIO::FoundFileStamp stamp;
    const char* name =
        exactFrame ? CacheIO::findExactFrameFile(pathTemplate, frame, stamp) : nullptr;
    if (!name) {
        if (!CacheIO::lookUpFrameFile(search, pathTemplate, exactFrame ? 2 : 1, &stamp) ||
            search.foundPath.empty()) {
            *slot = nullptr;
            if (releasePrevious) {
                FrameDataArray::release(previous);
            }
            return 3;
        }
        // The name points into search, which therefore has to stay alive and unchanged until the
        // file has been read.
        name = search.foundPath.c_str();
    }
    if (!privateFrame) {
        int64_t bytes = stamp.size;
        // A stamp from the lookup is used as it is; otherwise the file is asked now, which also
        // fills in the size.
        const int64_t time =
            stamp.known ? stamp.timeNs : int64_t(KUtils::getFileModificationTimeNs(name, &bytes));
        TorvaneFrameData* found = nullptr;
        {
            KUtils::CriticalSectionLock lock(getFrameListLock());
            FrameDataArray& list = getFrameDataArray();
            for (int i = 0; i < list.size() && !found; ++i) {
                TorvaneFrameData* f = list[i];
                // Time and size must both match, so a rewritten file is read again. A full frame
                // can serve a header-only request, but not the other way round.
                if (f->filePath == name && same(f->mapping, mapping) && f->fileTime == time &&
                    f->fileSize == bytes && !(f->flags & TorvaneFrameDataMinimal::kPrivate) &&
                    (headerOnly || !(f->flags & TorvaneFrameDataMinimal::kHeaderOnly))) {
                    // The reference is taken while the lock is still held, or another thread could
                    // delete the frame between match and use. addRef locks again, so this relies
                    // on the lock letting the same thread in twice.
                    found = FrameDataArray::addRef(f, false);
                }
            }
        }
        if (found) {
            *slot = found;
            // Released after the new reference is taken: if both are the same frame, its count
            // goes from 1 to 2 and back, and it survives.
            if (releasePrevious) {
                FrameDataArray::release(previous);
            }
            return 0;
        }
    }
    if (releasePrevious) {
        FrameDataArray::release(previous);
    }
    // Read outside the lock and before listing, so other threads can use the list meanwhile and
    // cannot find a half-filled frame.
    auto* f = new TorvaneFrameData;
    *slot = f;
    if (privateFrame) {
        f->flags |= TorvaneFrameDataMinimal::kPrivate;
    }
    const int32_t r =
        importFrameByExtension(f, name, mapping, double(frame), noOpenRetry, headerOnly, false);
    if (r != 0) {
        // Deleted directly, because release does nothing for a frame that is not listed.
        delete f;
        *slot = nullptr;
        return r;
    }
    if (privateFrame) {
        f->flags |= TorvaneFrameDataMinimal::kPrivate; // the reader's reset clears the flags
    }
    // Set before the frame is listed, since from then on other threads may compare this text when
    // they look for a match.
    f->mapping.assign(mapping ? mapping : "");
    FrameDataArray::addRef(f, false);
    return 0;
}

// The arrays have no initialisers in the class. These values go unused until a bit is set in
// smoothMask, as smoothChannels skips unmasked channels.
FramePlayback::FramePlayback() {
    for (int i = 0; i < 32; ++i) {
        smoothThreshold[i] = 0.0f;
        smoothAux[i] = 0.5f;
        smoothNoise[i] = 0.1f;
    }
}

FramePlayback::~FramePlayback() {
    releaseFrames();
    clearBlendBuffers();
}

void FramePlayback::releaseFrames() {
    releaseSlot(blendSourceA);
    releaseSlot(blendSourceB);
    releaseSlot(currentFrame);
}

// Marks the buffers invalid as well as freeing them, so the next loadBlended has to recompute.
void FramePlayback::clearBlendBuffers() {
    blendBuffersValid = 0;
    for (float*& b : blendBuffers) {
        if (b) { // the common redraw holds none
            KUtils::vfree(b);
            b = nullptr;
        }
    }
}

// Drops the current frame first, because loadFrame consults the remembered failure just when there
// is none. Only an identical time, path and mapping is then refused without a read.
void FramePlayback::recordFailure(int32_t code, int32_t time, const char* p, const char* mapping) {
    releaseSlot(currentFrame);
    if (code == 2 || code == 3) {
        return; // an unbound importer or a missing file is tried again next time
    }
    failureCode = code;
    failureTime = time;
    failurePath.assign(p ? p : "");
    failureMapping.assign(mapping ? mapping : "");
}

// Channels outside the mask keep their earlier values, so the arrays are meaningful just together
// with smoothMask.
void FramePlayback::setSmoothingTable(int32_t mask, const float triples[32][3]) {
    smoothMask = mask;
    for (int i = 0; i < 32; ++i) {
        if (mask & (1 << i)) {
            smoothThreshold[i] = triples[i][0];
            smoothAux[i] = triples[i][1];
            smoothNoise[i] = triples[i][2];
        }
    }
}

// Changes the channel data in place, so the current frame must not be shared. loadFrame ensures
// this by asking for a private frame when the mask is set, and loadBlended by smoothing just its
// own new blend.
void FramePlayback::smoothChannels() {
    if (!currentFrame) {
        return;
    }
    float toObject[12];
    inverseGridTransform(currentFrame->gridTransform, toObject);
    for (int32_t i = 0; i <= 25; ++i) {
        if (!(smoothMask & (1 << i))) {
            continue;
        }
        ChannelSlot* slot = currentFrame->getChannel(i);
        if (slot && slot->present) {
            MTSmooth smooth;
            smooth.run(slot, currentFrame->gridSize, toObject, smoothThreshold[i], smoothAux[i],
                       smoothNoise[i], 3);
        }
    }
}

void FramePlayback::loadBlended(FrameLoadResult& out, int32_t frameA, int32_t frameB,
                                float fraction, const char* pathTemplate, const char* mapping,
                                int32_t mode, bool noOpenRetry, bool exactFrame,
                                int32_t loopJoint) {
    out.code = 6;
    out.message.assign("");
    releaseSlot(currentFrame);
    const bool headerOnlyBlend = mode == 515;
    // The old sources stay referenced while the new ones are looked up. This lets unchanged files
    // return the same frames, and it keeps a freed address from being reused and mistaken for the
    // same source below.
    TorvaneFrameData* oldA = blendSourceA;
    TorvaneFrameData* oldB = blendSourceB;
    blendSourceA = nullptr;
    blendSourceB = nullptr;
    const int32_t ra =
        loadOrReuseFrame(&blendSourceA, frameA, pathTemplate, mapping, exactFrame,
                         noOpenRetry || headerOnlyBlend, false, false, headerOnlyBlend);
    const int32_t rb =
        loadOrReuseFrame(&blendSourceB, frameB, pathTemplate, mapping, exactFrame,
                         noOpenRetry || headerOnlyBlend, false, false, headerOnlyBlend);
    const bool sameSources = blendSourceA == oldA && blendSourceB == oldB;
    FrameDataArray::release(oldA);
    FrameDataArray::release(oldB);
    // Code 7 needs reader code 12 from both sources; any other pair of failures gives 0. The
    // current frame is null here, which loadFrame checks afterwards.
    if (ra != 0 && rb != 0) {
        out.code = ra == 12 && rb == 12 ? 7 : 0;
        return;
    }
    if (ra != 0 || rb != 0) {
        // The source that loaded becomes the current frame and its reference moves with it, so
        // both slots are cleared without a release. The failed slot was already null, and the code
        // stays 6.
        currentFrame = ra == 0 ? blendSourceA : blendSourceB;
        blendSourceA = nullptr;
        blendSourceB = nullptr;
        return;
    }
    // Moving from 10.25 to 10.5 keeps sources 10 and 11, so the buffers can be used again and just
    // the fraction differs.
    const bool recompute = !(blendBuffersValid && sameSources);
    if (recompute) {
        clearBlendBuffers();
    }
    auto* blended = new TorvaneFrameData;
    currentFrame = blended;
    FrameLoadResult r;
    blendFrames(r, blendSourceA, blendSourceB, blended, fraction, mode, recompute, blendBuffers,
                float(loopJoint) * blendSourceA->timeStep);
    out.code = r.code;
    out.message = r.message;
    if (headerOnlyBlend) {
        blended->flags |= TorvaneFrameDataMinimal::kHeaderOnly;
    } else {
        blended->flags &= ~uint32_t(TorvaneFrameDataMinimal::kHeaderOnly);
    }
    blendBuffersValid = r.code != 2 && r.code != 5 ? 1 : 0;
    if (r.code == 3) {
        logMessage("Frame Blending - particle systems can't blend due to missing ID channel: %s\n",
                   r.message.c_str());
    } else if (r.code == 4) {
        logMessage("Frame Blending - particle systems can't blend due to missing AGE channel: %s\n",
                   r.message.c_str());
    } else if (r.code == 2) {
        delete blended; // left out of the frame list by the blending
        // Source A stands in for the blend and its reference moves to the current frame, so just
        // source B is released.
        currentFrame = blendSourceA;
        blendSourceA = nullptr;
        releaseSlot(blendSourceB);
    }
    // After code 2 the current frame is source A, which other playbacks may share, so it is left
    // unsmoothed.
    if (smoothMask != 0 && currentFrame == blended) {
        smoothChannels();
    }
}

// Answers with code 1 when nothing needs doing or the request is known to fail, 6 when a frame is
// in place, 7 for reader code 12 and 0 for other failures. A plain load that fails leaves no
// current frame.
void FramePlayback::loadFrame(FrameLoadResult& out, int32_t time, const char* pathTemplate,
                              int32_t blendMode, int32_t ticksPerFrame, const float emptySize[3],
                              float cellSize, bool noOpenRetry, bool normalised, bool exactFrame,
                              int32_t loopJoint, int32_t requestKind, const char* mapping) {
    clearText(out.message);
    const float ticks = ticksPerFrame != 0 ? float(ticksPerFrame) : 1.0f;
    const float f = float(time) / ticks;
    const float u = std::floor(f);
    const float fraction = f - u;
    // Converting a float outside the int range is undefined, so such values become INT_MIN. With
    // 160 ticks per frame, time 1680 gives frame 10 and fraction 0.5.
    const int32_t frame = u > float(INT_MIN) && u < float(INT_MAX) ? int32_t(u) : INT_MIN;
    const char* tmpl = pathTemplate ? pathTemplate : "";

    if (!currentFrame) {
        if (failureTime == time && failurePath == tmpl && same(failureMapping, mapping)) {
            out.code = 1;
            return;
        }
    } else {
        // Without a frame pattern the file is the same at every time, and with one, neighbouring
        // times can resolve to the same file.
        const bool patterned = KUtils::isFramePattern(tmpl);
        bool sameFile = false;
        if (!exactFrame) {
            TorvaneEnum::EnumFiles search(frame, false);
            sameFile = CacheIO::lookUpFrameFile(search, tmpl, 1) && !search.foundPath.empty() &&
                       currentFrame->filePath == search.foundPath.c_str();
        }
        // Moving currentTime forward makes the test below succeed, so the frame in hand is kept
        // instead of being loaded again.
        if ((!patterned || sameFile) && time != INT_MIN) {
            currentTime = time;
        }
        // A frame holding just its header satisfies another header-only request, while a full
        // request has to load.
        if (currentTime == time && path == tmpl && same(currentFrame->mapping, mapping) &&
            (requestKind == 3 || !(currentFrame->flags & TorvaneFrameDataMinimal::kHeaderOnly))) {
            out.code = 1;
            return;
        }
    }
    out.code = 6;
    // Tested before the loop weight, so a time between two frames blends with the next frame even
    // when a loop weight is set; the loop partner is used for whole frames.
    if (fraction > 1e-5f) {
        loadBlended(out, frame, frame == INT_MAX ? frame : frame + 1, fraction, tmpl, mapping,
                    requestKind == 3 ? 515 : blendMode, noOpenRetry, exactFrame, 0);
    } else if (loopBlendWeight >= 0.0f) {
        loadBlended(out, frame, loopPartnerFrame, loopBlendWeight, tmpl, mapping,
                    requestKind == 3 ? 515 : 256, noOpenRetry, exactFrame, loopJoint);
    } else {
        releaseSlot(blendSourceA);
        releaseSlot(blendSourceB);
        int32_t r;
        if (!*tmpl) {
            r = createEmptyFrame(&currentFrame, emptySize, cellSize, normalised) ? 0 : 3;
            // Turns the plain diagonal into the swapped layout: with scale s, the y row becomes
            // (0, 0, -s) and the z row (0, s, 0). axisFlag records that this has been done.
            if (r == 0 && !normalised && !currentFrame->axisFlag) {
                float* m = currentFrame->gridTransform;
                for (int c = 0; c < 3; ++c) {
                    std::swap(m[3 + c], m[6 + c]);
                    m[3 + c] = -m[3 + c];
                }
                currentFrame->axisFlag = true;
            }
        } else if (requestKind == 3) {
            r = loadOrReuseFrame(&currentFrame, frame, tmpl, mapping, exactFrame, noOpenRetry, true,
                                 false, true);
        } else {
            // A set smoothing mask asks for a private copy, because smoothing a listed, shared
            // frame would change it for its other holders.
            r = loadOrReuseFrame(&currentFrame, frame, tmpl, mapping, exactFrame, noOpenRetry, true,
                                 smoothMask != 0, false);
            if (r == 0 && smoothMask != 0) {
                smoothChannels();
            }
        }
        if (r != 0) {
            recordFailure(r, time, tmpl, mapping);
            out.code = r == 12 ? 7 : 0;
            return;
        }
        // The buffers belong to a pair of blend sources, and both were released above.
        clearBlendBuffers();
        if (requestKind != 3) {
            logMessage("frame loaded %s, %d \n", tmpl, time);
        }
    }
    if (!currentFrame) {
        // Reached when both blend sources failed. Code 3 is not remembered, so the next request
        // tries the files again; out.code keeps what loadBlended set.
        recordFailure(3, time, tmpl, mapping);
        return;
    }
    currentTime = time;
    if (!(path == tmpl)) {
        path.assign(tmpl);
    }
    // A reused frame is shared with other playbacks and already carries this mapping; it is
    // written only when it differs.
    if (!same(currentFrame->mapping, mapping)) {
        currentFrame->mapping.assign(mapping ? mapping : "");
    }
    failureCode = 0;
    // A header-only load leaves the remembered failure in place, so it can still apply once there
    // is no current frame.
    if (requestKind != 3) {
        failureTime = INT_MIN;
        clearText(failurePath);
        clearText(failureMapping);
    }
}

// Spreads the five options over their channels, stores the result and reloads the current frame if
// it would now look different. Smoothing overwrites data, so new settings need a fresh read and
// cannot be applied on top of the old result.
int FramePlayback::update(const bool enable[5], const float triples[5][3], int32_t blendMode,
                          int32_t ticksPerFrame) {
    // Channels per option: temperature 1, smoke 2, uvw 7..9, fuel 10, velocity 4..6.
    static const int32_t kMasks[5] = {0x2, 0x4, 0x380, 0x400, 0x70};
    int32_t mask = 0;
    float table[32][3] = {};
    for (int o = 0; o < 5; ++o) {
        if (!enable[o]) {
            continue;
        }
        mask |= kMasks[o];
        for (int c = 0; c < 32; ++c) {
            if (kMasks[o] & (1 << c)) {
                std::memcpy(table[c], triples[o], sizeof table[c]);
            }
        }
    }
    const int32_t oldMask = smoothMask;
    // Copied first, because setSmoothingTable overwrites the values that the comparison below
    // needs.
    float old[32][3];
    for (int c = 0; c < 32; ++c) {
        old[c][0] = smoothThreshold[c];
        old[c][1] = smoothAux[c];
        old[c][2] = smoothNoise[c];
    }
    setSmoothingTable(mask, table);
    if (!currentFrame) {
        return 0;
    }
    bool changed = oldMask != mask;
    // Compares just the channels in use, so editing the values of a disabled option causes no
    // reload.
    for (int c = 0; c < 32 && !changed; ++c) {
        if (mask & (1 << c)) {
            changed =
                old[c][0] != table[c][0] || old[c][1] != table[c][1] || old[c][2] != table[c][2];
        }
    }
    if (!changed) {
        return 0;
    }
    // Copied before the release, which may delete the frame that owns this text.
    const TRNUtils::TrnString mapping = currentFrame->mapping;
    releaseSlot(currentFrame);
    const int32_t time = currentTime;
    currentTime = INT_MIN;
    const TRNUtils::TrnString tmpl = path;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    FrameLoadResult r;
    // The zero size and the cell size of 1 matter just for an empty template. With no current
    // frame, loadFrame cannot answer that the frame is already in place.
    loadFrame(r, time, tmpl.c_str(), blendMode, ticksPerFrame, zero, 1.0f, true, false, true, 0, 0,
              mapping.c_str());
    return 1;
}
