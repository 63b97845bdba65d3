// What GLSL shaders ask of the render: the frame's render sequence data (the renderer object,
// the camera view and two ray-shading operations), the camera view itself, the quasi-random
// sample generator, the records and interfaces the renderer object answers by id, and the hit
// interfaces of the core's geometry. README.md ("GLSL services") has the rules.
//
// Points are row vectors in the camera view: a world point p is p . R1 + T1 in camera space
// (row k of R1 is world axis k seen from the camera: x right, y up, z forward), and a camera
// point c is c . R2 + T2 in the world. The core's world positions are true positions minus O.
#pragma once

#include "core/plugin_base.h"
#include "core/trace_types.h"
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/render/raycast_query.h"
#include "platform/kova/render/render_camera.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace KUtils {

class KovaContext;
class KovaRenderer;

// A render region: the picture's margins in pixels that are not rendered.
struct RenderRegion {
    bool set = false;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The frame's camera as the GLSL services read it (made from the render's camera each frame).
struct CameraView {
    Vector R1[3]; // world to camera, rows
    Vector T1;
    Vector R2[3]; // camera to world, rows (the inverse)
    Vector T2;
    DVector O; // the render's origin offset (0 unless the render sets it)
    float nearPlane = 0.001f;
    float farPlane = 1e18f;
    int W = 0;
    int H = 0;
    int projection = 0; // 0 perspective, 1 orthographic
    float pixelAspect = 1.0f;
    int resolution[2] = {0, 0};
    // The region's size when a render region is set, else the resolution.
    int secondSize[2] = {0, 0};
    int margins[4] = {0, 0, 0, 0}; // left, right, top, bottom (pixels)
    float marginsFloat[4] = {0, 0, 0, 0};
    double shutterOpen = 0.0;
    double shutterClose = 1.0;
    int frameInt = 0;
    // Passed through: the frame time, and the pixel aspect as numerator / denominator.
    double frameTime = 0.0;
    float aspectNumerator = 1.0f;
    float aspectDenominator = 1.0f;

    static CameraView from(const RenderView& view, const DVector& originOffset,
                           const RenderRegion& region, int frame, double frameTime);
};

// The renderer's quasi-random sample generator. A state is eight words: 0 a dimension base, 1
// the sample index, 2 and 3 the pixel, 4 the dimension step, 5 the super-sample index, 6 the
// caller's tag, 7 the render seed. Values are DMCSampler's, so a state gives the same numbers at
// any thread count.
class SampleGenerator {
public:
    explicit SampleGenerator(const uint32_t& seed) : seed_(seed) {}
    // superSamplePair is the head of a context's super-sample block (superSamples, then
    // sampleExtra, whose first two words are the pixel); count is the pair's length, 2.
    // Fills state: base 0, sample index and super-sample index the pair's index, the pixel,
    // step 1, tag 0, the render seed. A count below 2 (or no pair) reads nothing: index and
    // pixel 0.
    void init(const int superSamplePair[2], int count, uint32_t state[8]) const;
    // The value in [0, 1) of pixel (w2, w3), sample w1, depth 0, dimension w0 + dim, seed w7.
    // Any state and any dimension give a value (dimensions past the Sobol' table are hashed).
    float value(const uint32_t state[8], int dim) const;

private:
    const uint32_t& seed_;
};

// 2007041201: the scene's metres scale in the record's second 8-byte field.
struct MetersScaleRecord {
    static constexpr int64_t kId = 2007041201;
    uint64_t reserved = 0;
    double metersScale = 1.0;
};
static_assert(sizeof(MetersScaleRecord) == 16);

// What the camera-description interface fills: 224 bytes, read by 32-bit word.
struct CameraDescription {
    float focalLength = 0.0f; // word 0
    uint32_t words1to2[2] = {};
    float filmWidth = 0.0f; // word 3
    uint32_t words4to24[21] = {};
    float filmValue1 = 0.0f; // word 25
    float filmValue2 = 0.0f; // word 26
    uint32_t words27to34[8] = {};
    int32_t hasFieldOfView = 0; // word 35: non-zero when word 36 holds the field of view
    float fieldOfView = 0.0f;   // word 36, radians
    uint32_t words37to55[19] = {};
};
static_assert(sizeof(CameraDescription) == 224);

// 2017062101 (0x7839ecd5): the renderer object as the render's host-view holder.
class CameraDescriptionInterface : public PluginInterface {
public:
    static constexpr int64_t kId = 2017062101;
    int getInterfaceID() const override { return int(kId); }
    PluginBase* getPlugin() const override { return nullptr; }
    // 5: reserved (answers 0).
    virtual int reserved5() { return 0; }
    // 6: fills record for the time.
    virtual void describeCamera(CameraDescription& record, double time) = 0;
};

// The core's own description: from the render's camera (film width 36, focal length
// 18 / tan(fov / 2), the horizontal fov given), unless a render driver set a host camera's.
class CoreCameraDescription final : public CameraDescriptionInterface {
public:
    explicit CoreCameraDescription(const KovaRenderer& renderer) : renderer_(renderer) {}
    void describeCamera(CameraDescription& record, double time) override;
    // A host camera's record, used as it is.
    std::optional<CameraDescription> hostRecord;

private:
    const KovaRenderer& renderer_;
};

// 2012112601: the natives the render offers GLSL programs (none by default). Registered before
// the render starts; read while it runs.
class RenderGlslExtender final : public SequenceDataGlslExtender {
public:
    int countFunctions() override { return int(functions_.size()); }
    VmNativeFunctionInfo_t** getFunctions() override {
        return functions_.empty() ? nullptr : functions_.data();
    }
    // Not owned: info outlives the render.
    void add(VmNativeFunctionInfo_t* info) {
        if (info) {
            functions_.push_back(info);
        }
    }

private:
    std::vector<VmNativeFunctionInfo_t*> functions_;
};

// One frame's sequence data, made by the render job and reachable from every context of the
// frame (KovaContext::renderSequence). Operations in slot order.
class RenderSequenceData {
public:
    RenderSequenceData(KovaRenderer& renderer, const CameraView& view)
        : renderer(renderer), view(view) {}
    // 0
    virtual ~RenderSequenceData() = default;
    // 1, 2
    virtual KovaRenderer* getRenderer() { return &renderer; }
    virtual const CameraView* getCameraView() { return &view; }
    // 3 .. 9: reserved.
    virtual void reserved3() {}
    virtual void reserved4() {}
    virtual void reserved5() {}
    virtual void reserved6() {}
    virtual void reserved7() {}
    virtual void reserved8() {}
    virtual void reserved9() {}
    // 10: traces child's ray and shades its first hit with the hit's material, the material
    // result left in resultColor and friends; a miss (or a ray past the depth limit) leaves
    // black. No environment, no continuation behind a transparent hit, no volumes.
    virtual void shadeMaterial(KovaContext& child);
    // 11 .. 13: reserved.
    virtual void reserved11() {}
    virtual void reserved12() {}
    virtual void reserved13() {}
    // 14: the core's full trace of child (the environment on a miss); the traced result is
    // left in tracedColor.
    virtual void traceChild(KovaContext& child);

    KovaRenderer& renderer;
    CameraView view;
};

// The hit interfaces, asked of the hit's shade data by id (operations after PluginInterface's).
// The texture coordinates are the MappedSurface's (0x77780010 = 2004353040): operation 6,
// getUVW(ctx, -1), answers channel 1 on the core's meshes.
//
// 2004353029: the hit object's further interfaces (the number the light interface carries on a
// light; on a hit's shade data it is this chain). None of the core's geometry answers it.
class HitInterfaceChain : public PluginInterface {
public:
    static constexpr int64_t kId = 2004353029;
    int getInterfaceID() const override { return int(kId); }
    // 5: the interface of id (2005090101), null when none.
    virtual PluginInterface* getChainedInterface(int64_t id) = 0;
};

// 2005090101: whether a candidate hit of a callback query is dropped.
class HitCandidateFilter : public PluginInterface {
public:
    static constexpr int64_t kId = 2005090101;
    int getInterfaceID() const override { return int(kId); }
    // 5: reserved (answers 0).
    virtual int reserved5() { return 0; }
    // 6: non-zero drops the candidate the query holds.
    virtual int dropCandidate(const RaycastQuery& query) = 0;
};

// Whether a hit lies in a region a clipper keeps: the core has no clippers, so every hit is
// shadeable (answers 1) and out is 0.
int isHitClipperShadeable(KovaContext& ctx, const HitRecord& isect, int hit, int& out);

// A camera sample of pixel (x, y), sample s of spp, as the render job starts it: pixel, sample
// index, the super-sample block, the image position and shutter time from dimensions 0 .. 2,
// the camera ray with its differentials, and the global volumes holding the eye.
void startCameraSample(KovaContext& ctx, const RenderCamera& camera, int x, int y, int s, int spp);

} // namespace KUtils
