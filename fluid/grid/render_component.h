// The grid's render component: the object that holds the grid's two parameter blocks, answers
// parameter requests by name and keeps the render-side state. RendComponentMaxBase carries the
// frame and render preparation; RendComponentMaxGUI the members, the look-up table holder and the
// reference to the mesh tree; the grid object's concrete component names its atmosphere.
#pragma once

#include "fluid/grid/torvane_params_max.h"
#include "fluid/render/grid_services.h"
#include "fluid/render/render_luts.h"
#include "platform/host/paramblock.h"
#include "platform/host/ref.h"

#include <cstdint>

class BaseObjMax;
class Mesh;
namespace TrnRender {
class RendGlobalMax;
}

// The render notifications' interface of a grid component, in slot order.
class TorvaneRenderable3dsMaxInterface {
public:
    virtual TrnRender::RendGlobalMax* getRenderGlobal() = 0;
    virtual void renderBegin(bool realRender) {}
    // The frame of the mesh render modes.
    virtual void renderLoadFrame(double t) {}
    virtual void renderFrameSetup(double t, bool hasInterval, int enabled, double open,
                                  double close) {}
    virtual void renderFrameEnd() {}
    virtual void renderEnd() {}

protected:
    ~TorvaneRenderable3dsMaxInterface() = default;
};

class RendComponentMaxBase : public TorvaneParamsMax, public RendComponentRenderState {
public:
    explicit RendComponentMaxBase(BaseObjMax* owner);
    ~RendComponentMaxBase() override;
    RendComponentMaxBase(const RendComponentMaxBase&) = delete;
    RendComponentMaxBase& operator=(const RendComponentMaxBase&) = delete;

    float getPhysicalScale(double t) override { return 1500.0f; }
    float getDensityScale() override { return 1.0f; }
    virtual void updateRolloutRanges() {}

    // Bit 3: a render is in progress; bit 4: it renders in the material editor.
    uint32_t flags = 0;
    BaseObjMax* grid;
    Mesh* displayMesh = nullptr; // the grid object's mesh, handed over after construction
};

// The switches derived from "rendMode" (at time 0): "mesher" for modes 4 to 6, "ocean" for 5,
// "heathaze" for 2, "rendsolid" for 3, "geommode" for 1 to 3; each written only when it differs.
void updateRenderModeFlags(TorvaneParams& params);

class RendComponentMaxGUI : public RendComponentMaxBase,
                            public TorvaneVolumeRenderLUTholder,
                            public ReferenceMaker,
                            public TorvaneRenderable3dsMaxInterface {
public:
    // The command-panel maps, then the render-settings window's three.
    enum MapSlot {
        kFrameInfoMap,
        kGridMap,
        kPreviewMap,
        kInputMap,
        kRenderingMap,
        kFireMap,
        kSmokeColorMap,
        kSmokeOpacityMap,
        kMapSlots
    };

    // Registers the five render notifications (pre-render, post-render, pre-evaluation,
    // pre-frame, post-frame) with the component as parameter; the destructor removes them.
    explicit RendComponentMaxGUI(BaseObjMax* owner);
    ~RendComponentMaxGUI() override;

    // The scene's exposure control's physical scale; 1500 without one.
    float getPhysicalScale(double t) override;
    // 1 with "alphaunitscale" off, else "basedensityscale" x 3 / the sum of the container
    // transform's axis lengths.
    float getDensityScale() override;
    // Block 0, then block 1; id 0 and a null block when neither holds the name.
    ParamID findParam(const char* name, IParamBlock2*& block) override;
    virtual Class_ID getAtmosphereClassID() = 0;
    virtual int renderBeginHook() { return 1; }

    // The module's render global; the render-time operations are the render preparation's.
    TrnRender::RendGlobalMax* getRenderGlobal() override;

    // The look-up tables are built by the render preparation; nothing until then.
    void prepareEmissionLUT(double) override {}
    void prepareColorLUT(double) override {}
    void prepareOpacityLUT(double) override {}

    // The reference maker: reference 0 is the mesh tree of the render cutter or the motion-blur
    // gizmo. The component keeps it itself so the host can always see (and drop) it.
    void GetClassName(MSTR& s) override { s = u"ReferenceMaker"; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? meshTree : nullptr; }
    void SetReference(int i, RefTargetHandle target) override;
    int RemapRefOnLoad(int i) { return i; }
    int NumParamBlocks() { return 2; }
    IParamBlock2* GetParamBlock(int i) { return i >= 0 && i < 2 ? blocks[i] : nullptr; }

    IParamBlock2* blocks[2] = {nullptr, nullptr}; // "Rend PB", "preview PB"
    IParamMap2* maps[kMapSlots] = {};
    bool windowOpen = false;
    bool rolloutOpen[3] = {false, false, false};
    int32_t windowPos[2] = {0, 0};
    void* volumeShaderUser = nullptr;
    RefTargetHandle meshTree = nullptr;
};
