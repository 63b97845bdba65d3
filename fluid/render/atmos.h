// The volume-grid atmospheric effect, "KovaVolumeGrid Atmosphere": grids rendered volumetrically
// ("rendMode" 0) are shaded as one effect along every ray segment the renderer hands it, through
// all volumetric grids of the scene at once. With the Kova renderer's shade context the segment
// is shaded with the renderer's illuminator (render hook entry 11); otherwise with the host's
// lights. RendGlobalMax follows the host's render notifications and prepares the effect for
// each frame.
//
// Threads: the shader list and the volume tree are built before shading (preRenderFrame,
// Update) and only read while Shade runs on every render thread; the thread-index map is the
// only structure written then, under its own lock.
#pragma once

#include "fluid/render/atmosphere.h"
#include "fluid/render/illuminator_kova.h"
#include "fluid/render/thread_index_map.h"
#include "fluid/volume/illuminator.h"
#include "platform/host/atmospheric.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/paramblock.h"
#include "platform/host/shade_context.h"

#include <atomic>
#include <cstdint>

namespace TrnRender {

constexpr Class_ID kAtmosClassId(0x4a722caf, 0x9f0fa035);
constexpr SClass_ID kAtmosSuperClassId = 0x1010;
constexpr BlockID kAtmosBlockId = 0x1234;
constexpr int kAtmosDialogId = 1286;

// "Atmos PB".
enum AtmosParam : ParamID {
    atmos_exportasvolgrid = 0, // "atmosexportasvolgrid"
    atmos_prob_rend = 1,       // "prob_rend"
    atmos_gamma_mult = 2,      // "gamma_mult"
    atmos_prob_samples = 3,    // "prob_samples"
    atmos_prob_samples_gi = 4, // "prob_samples_gi"
};

ClassDesc2* atmosClassDesc();
ParamBlockDesc2* atmosParamBlockDesc();

class Atmos : public Atmospheric, public IAtmosphereMax {
public:
    // Holds the parameter block, the effect's only reference.
    class AtmosReferenceHolder : public ReferenceMaker {
    public:
        int NumRefs() override { return 1; }
        RefTargetHandle GetReference(int i) override { return i == 0 ? block : nullptr; }
        void SetReference(int i, RefTargetHandle r) override;
        RefResult NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage,
                                   BOOL) override {
            return REF_SUCCEED;
        }
        IParamBlock2* block = nullptr;
    };

    Atmos();
    ~Atmos() override;
    Atmos(const Atmos&) = delete;
    Atmos& operator=(const Atmos&) = delete;

    void GetClassName(MSTR& s) override { s = u"KovaVolumeGrid Atmosphere"; }
    SClass_ID SuperClassID() override { return kAtmosSuperClassId; }
    Class_ID ClassID() override { return kAtmosClassId; }
    MSTR GetName() override { return name; }
    // The frame's shader list and tree registration.
    void Update(TimeValue t, Interval& valid) override;
    // The segment p0 -> p1 (camera space): colour and transparency come in as what lies behind
    // and leave as seen through the grids.
    void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& color, Color& trans,
               BOOL isBG = FALSE) override;
    // The effect's rollout in the render dialog (a TorvaneAtmosParamDlg).
    SFXParamDlg* CreateParamDialog(IRendParams* ip) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    // Chunk 2 + i holds reference i's own data.
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;
    int NumRefs() override { return holder.NumRefs(); }
    RefTargetHandle GetReference(int i) override { return holder.GetReference(i); }
    void SetReference(int i, RefTargetHandle r) override { holder.SetReference(i, r); }
    RefResult NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage,
                               BOOL) override {
        return REF_SUCCEED;
    }

    // IAtmosphereMax.
    bool hitsAnyGrid(float time, const TrnVolume::Vector& origin,
                     const TrnVolume::Vector& direction, float length) override;
    ReferenceMaker* referenceHolder() override { return &holder; }
    TRNUtils::TrnArray<Pair>& pairList() override { return pairs; }
    TRNUtils::TrnArray<TrnVolume::VolumeShader*>& shaderList() override { return shaders; }
    TrnVolume::VolumeInstancesTree& volumeTree() override { return tree; }
    float& inverseGamma() override { return gamma; }
    int threadIndex() override { return threads.threadIndex(); }
    bool isActive(int t) override { return Active(TimeValue(t)) != FALSE; }
    bool probabilisticRendering() override;

    // The per-frame preparation of RendGlobalMax: the tree rebuilt, the thread-index map and
    // the shader list emptied, every volumetric grid prepared.
    void preRenderFrame(TimeValue t, bool kovaClass, bool kovaV2OrNewer);

    IParamBlock2* block() { return holder.block; }
    int intParam(AtmosParam id);
    float floatParam(AtmosParam id);

    MSTR name{u"KovaVolumeGrid"};
    TRNUtils::TrnArray<Pair> pairs;
    TRNUtils::TrnArray<TrnVolume::VolumeShader*> shaders;
    ThreadIndexMap threads{10, 0.8f, 0.25f};
    float gamma = 1.0f;
    TrnVolume::VolumeInstancesTree tree;
    AtmosReferenceHolder holder;
    // The renderer is Kova version 2 or newer (Update and Shade then do nothing).
    bool kovaV2OrNewer = false;
};

// The effect's rollout: its parameter map on dialog 1286, titled with the effect's name and
// " Atmosphere settings"; "prob_rend" enables the two sample counts.
class TorvaneAtmosParamDlg : public SFXParamDlg {
public:
    TorvaneAtmosParamDlg(Atmos* effect, IRendParams* ip);
    ~TorvaneAtmosParamDlg() override;
    Class_ID ClassID() override { return kAtmosClassId; }
    // Another effect: the map shows its block.
    void SetThing(ReferenceTarget* m) override;
    ReferenceTarget* GetThing() override { return effect; }
    void DeleteThis() override { delete this; }

    Atmos* effect;
    IRendParams* ip;
    IParamMap2* map = nullptr;
    MSTR title;

private:
    void openMap();
};

// The host renderer's illuminator: a grid sample is lit by the host lights of the shade context
// that asked (their exclusion lists honoured unless the segment is a shadow ray's), each asked
// to Illuminate an embedded shade context placed at the sample.
class IlluminatorScanline : public TrnVolume::VolumeShader::Illuminator {
public:
    static constexpr Class_ID kSCClassId{0x53fa5f08, 0x242a3f91};
    // The embedded context: the sample's point with the parent's camera, time, shadows and
    // lights; its normal faces the light asked.
    class SC : public KovaHost::HostShadeContext {
    public:
        Class_ID ClassID() override { return kSCClassId; }
    };

    // The segment p0 -> p1 of parent; atmos names the grids' nodes (own fire-light nodes).
    IlluminatorScanline(Atmos& atmos, ShadeContext& parent, const Point3& p0, const Point3& p1,
                        bool shadow);
    TrnVolume::AColor& gatherLight(TrnVolume::AColor& out, const TrnVolume::Vector& p,
                                   const TrnVolume::AColor& diffuse, void* a, void* b) override;
    // The footprint of the marched ray (rayOrigin, rayDirection, world space): a perspective
    // camera's as IlluminatorKova's; an orthographic pixel keeps its size along the ray.
    // Nothing without a camera record.
    void pixelFootprint(TrnVolume::Vector out[4]) override;
    // The camera record of the render's view: position and axes (the third negated) of the
    // camera-to-world matrix; the angle per pixel fov / w, or for projection type 1 the pixel
    // size 200 x orthoZoom / w, with w the device width. An empty record without a context.
    void setCamera(const RenderGlobalContext* rgc);

    Atmos& atmos;
    ShadeContext& parent;
    bool shadow;
    SC sc;
    CameraRecord camera;
    TrnVolume::Vector rayOrigin, rayDirection;
};

// The segment through the grids with the host's lights (a shade context of another renderer).
bool shadeSegmentScanline(Atmos& atmos, ShadeContext& sc, const Point3& p0, const Point3& p1,
                          Color& opacity, Color& colour);

// The segment's time value and the first step of its random numbers: a hash of p1.
float segmentTime(const Point3& p1);

// Render hook entry 11: the segment through the grids with the Kova renderer's illuminator.
// opacity out; colour in/out. True when it shaded.
bool shadeAtmosphereKova(IAtmosphereMax* atmosphere, ShadeContext* sc, const Point3* p0,
                         const Point3* p1, Color* colour, Color* opacity);

// The module-wide follower of the host's render notifications (slots in order).
class RendGlobalMax {
public:
    virtual ~RendGlobalMax() = default;
    virtual void slot0() {}
    // Pre-render (20): flag false when the render's parameters ask for nothing.
    virtual void preRender(bool flag);
    // Render pre-evaluation (57).
    virtual void preRenderFrame(TimeValue t);
    virtual void slot3() {}
    virtual void slot4() {}
    // Post-render (21).
    virtual void postRender();

    bool started = false;
    bool active = false;
    bool infoChecked = false;
    bool kovaV2OrNewer = false;
    std::atomic<int64_t> abortLatch{0};
};

// Made by the module attach (registering notifications 20, 21 and 57), freed by detach.
RendGlobalMax* rendGlobal();
void attachRendGlobal();
void detachRendGlobal();

} // namespace TrnRender
