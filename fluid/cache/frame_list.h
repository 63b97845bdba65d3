// The process-wide list of loaded cache frames, shared by reference count, and the playback
// record that turns a scene time into the frame a grid object shows.
//
// Every read or change of the list and of a listed frame's refCount happens under
// getFrameListLock(). A FramePlayback has no lock of its own: its owner serialises its calls.
#pragma once

#include "core/critical_section_lock.h"
#include "fluid/cache/frame_data.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"

#include <climits>
#include <cstdint>

struct FrameDataArray : TRNUtils::TrnArray<TorvaneFrameData*> {
    // Warns about every frame still listed and deletes it (never run for the process's list).
    ~FrameDataArray() override;
    // One more reference; a frame not listed yet (or newEntry) is appended with count 1. Null
    // gives null.
    static TorvaneFrameData* addRef(TorvaneFrameData* frame, bool newEntry);
    // One reference less; at 0 the frame is deleted and unlisted. Null or unlisted: nothing.
    static void release(TorvaneFrameData* frame);
    // The number of listed frames.
    static int listed();
};

KUtils::CriticalSection& getFrameListLock();
// Call only while holding the lock.
FrameDataArray& getFrameDataArray();

struct PlaybackParams {
    float playSpeed = 1.0f;
    int32_t inputOffset = 0;
    int32_t playAt = 0;
    int32_t inputLength = 0; // scene frames; 0 = unlimited
    float frameIndex = 0.0f;
    int32_t animMode = 0; // 0 play, 1 fixed index, 2 loop
    int32_t loadNearest = 0;
    int32_t loopJoint = 0;
};

// The cache time in ticks for a scene time; the loop weight (-1: none) and partner when given.
// The no-frame sentinel comes back as INT_MIN.
int32_t mapTimeToCacheFrame(int32_t time, int32_t ticksPerFrame, bool enabled,
                            const PlaybackParams& params, float* loopWeight, int32_t* loopPartner);

struct FrameLoadResult {
    int32_t code = 0;
    TRNUtils::TrnString message;
};

class FramePlayback {
public:
    FramePlayback();
    ~FramePlayback();
    FramePlayback(const FramePlayback&) = delete;
    FramePlayback& operator=(const FramePlayback&) = delete;

    // requestKind 3: header only. emptySize / cellSize / normalised: the grid of an empty
    // template.
    void loadFrame(FrameLoadResult& out, int32_t time, const char* pathTemplate, int32_t blendMode,
                   int32_t ticksPerFrame, const float emptySize[3], float cellSize,
                   bool noOpenRetry, bool normalised, bool exactFrame, int32_t loopJoint,
                   int32_t requestKind, const char* mapping);
    void loadBlended(FrameLoadResult& out, int32_t frameA, int32_t frameB, float fraction,
                     const char* pathTemplate, const char* mapping, int32_t mode, bool noOpenRetry,
                     bool exactFrame, int32_t loopJoint);
    // enable: temperature, smoke, uvw, fuel, velocity; triples in the same order. 1 when the
    // current frame was reloaded with new smoothing options.
    int update(const bool enable[5], const float triples[5][3], int32_t blendMode,
               int32_t ticksPerFrame);
    void releaseFrames();
    void clearBlendBuffers();
    void recordFailure(int32_t code, int32_t time, const char* path, const char* mapping);
    void setSmoothingTable(int32_t mask, const float triples[32][3]);
    // Smooths the masked channels of the (private) current frame.
    void smoothChannels();

    float loopBlendWeight = -1.0f;
    int32_t loopPartnerFrame = 0;
    int32_t currentTime = INT_MIN;
    TRNUtils::TrnString path;
    int32_t smoothMask = 0;
    float smoothThreshold[32];
    float smoothAux[32];
    float smoothNoise[32];
    TorvaneFrameData* blendSourceA = nullptr;
    TorvaneFrameData* blendSourceB = nullptr;
    float* blendBuffers[32] = {};
    uint8_t blendBuffersValid = 0;
    TorvaneFrameData* currentFrame = nullptr;
    int32_t failureCode = 0;
    int32_t failureTime = INT_MIN;
    TRNUtils::TrnString failurePath;
    TRNUtils::TrnString failureMapping;
};

// Resolves frame `frame` of the template and reuses a listed frame of the same file unchanged
// (path, mapping, modification time and size; not private; full data unless header only), or
// reads a new one. The new reference is taken before the previous is released. A reader code.
int32_t loadOrReuseFrame(TorvaneFrameData** slot, int32_t frame, const char* pathTemplate,
                         const char* mapping, bool exactFrame, bool noOpenRetry,
                         bool releasePrevious, bool privateFrame, bool headerOnly);
// A private frame of floor(size + 0.5) cells without channels; false for a cell size below
// 0.001 or no cells.
bool createEmptyFrame(TorvaneFrameData** slot, const float size[3], float cellSize,
                      bool normalised);
// Rows x, y, z, then the translation: diagonal (nx, ny, nz) when normalised, else 1 / cellSize;
// translation floor(nx / 2), floor(ny / 2), nz / 2 when normalised, else 0; swap 1 exchanges
// the y and z rows.
void makeGridScale(float cellSize, int32_t nx, int32_t ny, int32_t nz, int32_t swap,
                   bool normalised, float out[12]);

// The in-between frame of first and last at fraction a (frame_blend.h): code 6, 5 (the grid
// method fell back to linear), 3 or 4 (particle systems not blended) with `blended` complete and
// listed with one reference; 2 with `blended` left out of the list for the caller to delete.
void blendFrames(FrameLoadResult& result, TorvaneFrameData* first, TorvaneFrameData* last,
                 TorvaneFrameData* blended, float a, int32_t mode, bool recompute,
                 float** blendBuffers, float spare);
