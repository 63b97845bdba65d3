// krender2020's host module side: the entry points through which the host loads it like any
// module, the production renderer and the light-select render element.
#include "platform/krender/krender.h"

#include "platform/host/classdesc.h"
#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/paramblock.h"

#include <new>

#define KRENDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace KUtils {

static_assert(kProductionRendererClassId == KovaHost::DEFAULT_RENDERER_CLASS_ID,
              "the host makes this module's renderer by default");

namespace {

// The production renderer: the render itself is driven by runRecordingRender; the object is
// what the host answers as its current renderer and the render context points at.
class ProductionRenderer : public Renderer {
public:
    ProductionRenderer();
    Class_ID ClassID() override { return kProductionRendererClassId; }
    void GetClassName(MSTR& s) override { s = u"KovaRenderer"; }
    // Reference 0 holds the settings other modules look up by name (output size, camera
    // overrides).
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override {
        if (i == 0) {
            block_ = static_cast<IParamBlock2*>(r);
            if (block_) {
                block_->SetOwner(this);
            }
        }
    }
    RefTargetHandle Clone(RemapDir& remap) override {
        auto* copy = new ProductionRenderer;
        copy->ReplaceReference(0, remap.CloneRef(block_));
        BaseClone(this, copy, remap);
        return copy;
    }

private:
    IParamBlock2* block_ = nullptr;
};

class ProductionRendererDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        return static_cast<Animatable*>(new (std::nothrow) ProductionRenderer);
    }
    const MCHAR* ClassName() override { return u"KovaRenderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return kProductionRendererClassId; }
    const MCHAR* Category() override { return u""; }
    const MCHAR* InternalName() override { return u"KovaRenderer"; }
    // No dialog or string resources.
    HINSTANCE HInstance() override { return nullptr; }
};

class LightSelectElement : public IRenderElement {
public:
    LightSelectElement();
    Class_ID ClassID() override { return kLightSelectElementClassId; }
    void GetClassName(MSTR& s) override { s = u"KovaLightSelect"; }
    IParamBlock2* GetParamBlock(int i) override { return i == 0 ? block_ : nullptr; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override {
        if (i == 0) {
            block_ = static_cast<IParamBlock2*>(r);
            if (block_) {
                block_->SetOwner(this);
            }
        }
    }
    RefTargetHandle Clone(RemapDir& remap) override {
        auto* copy = new LightSelectElement;
        copy->ReplaceReference(0, remap.CloneRef(block_));
        copy->SetElementName(ElementName());
        BaseClone(this, copy, remap);
        return copy;
    }

private:
    IParamBlock2* block_ = nullptr;
};

class LightSelectElementDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        return static_cast<Animatable*>(new (std::nothrow) LightSelectElement);
    }
    const MCHAR* ClassName() override { return u"KovaLightSelect"; }
    SClass_ID SuperClassID() override { return RENDER_ELEMENT_CLASS_ID; }
    Class_ID ClassID() override { return kLightSelectElementClassId; }
    const MCHAR* Category() override { return u""; }
    const MCHAR* InternalName() override { return u"KovaLightSelect"; }
    // No dialog or string resources.
    HINSTANCE HInstance() override { return nullptr; }
};

ProductionRendererDesc rendererDesc;
LightSelectElementDesc lightSelectDesc;

// mode has no range: every int reaches the render side, which decides what it means.
ParamBlockDesc2 lightSelectParams(0, u"KovaLightSelectParams", 0, &lightSelectDesc,
                                  P_AUTO_CONSTRUCT, 0);

// camera_type 0 is the standard camera; the others name the renderer's camera models.
ParamBlockDesc2 rendererParams(0, u"KovaRendererParams", 0, &rendererDesc, P_AUTO_CONSTRUCT, 0);

bool declareRendererParams() {
    rendererParams.AddParam(0, u"output_width", TYPE_INT, 0, 0, p_default, 640, p_range, 1, 8192,
                            p_end);
    rendererParams.AddParam(1, u"output_height", TYPE_INT, 0, 0, p_default, 480, p_range, 1, 8192,
                            p_end);
    rendererParams.AddParam(2, u"output_getsetsfrommax", TYPE_INT, 0, 0, p_default, 1, p_end);
    rendererParams.AddParam(3, u"camera_overrideFOV", TYPE_INT, 0, 0, p_default, 0, p_end);
    rendererParams.AddParam(4, u"camera_fov", TYPE_FLOAT, 0, 0, p_default, 45.0f, p_range, 1e-3f,
                            179.999f, p_end);
    rendererParams.AddParam(5, u"camera_type", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 11, p_end);
    return true;
}
const bool rendererParamsDeclared = declareRendererParams();

ProductionRenderer::ProductionRenderer() {
    rendererDesc.MakeAutoParamBlocks(this);
}

bool declareLightSelectParams() {
    lightSelectParams.AddParam(kLightSelectNodesParam, u"nodes", TYPE_INODE_TAB, 0, P_VARIABLE_SIZE,
                               0, p_end);
    lightSelectParams.AddParam(kLightSelectModeParam, u"mode", TYPE_INT, 0, 0, p_default, 0, p_end);
    return true;
}
const bool lightSelectParamsDeclared = declareLightSelectParams();

LightSelectElement::LightSelectElement() {
    lightSelectDesc.MakeAutoParamBlocks(this);
}

} // namespace

} // namespace KUtils

KRENDER_EXPORT const MCHAR* LibDescription() {
    return u"Kova render plug-in";
}
KRENDER_EXPORT int LibNumberClasses() {
    return 2;
}
KRENDER_EXPORT ClassDesc* LibClassDesc(int i) {
    return i == 0   ? static_cast<ClassDesc*>(&KUtils::rendererDesc)
           : i == 1 ? static_cast<ClassDesc*>(&KUtils::lightSelectDesc)
                    : nullptr;
}
KRENDER_EXPORT ULONG LibVersion() {
    return KovaHost::HOST_SDK_VERSION;
}

// What the modules that link the render plug-in answer the host's deferred-load query with:
// the render plug-in never defers.
KRENDER_EXPORT ULONG krenderCanAutoDefer() {
    return 0;
}
