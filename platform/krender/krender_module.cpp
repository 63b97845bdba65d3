// krender2020's host module side: the entry points through which the host loads it like any
// module, the production renderer and the light-select render element.
#include "platform/krender/krender.h"
#include "platform/krender/renderer_values.h"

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

// The production renderers (KovaRenderer and KovaRendererGPU): the render itself is driven by
// runRecordingRender; the object is what the host answers as its current renderer and the
// render context points at.
class ProductionRendererDesc;

class ProductionRenderer : public Renderer {
public:
    explicit ProductionRenderer(ProductionRendererDesc& desc);
    Class_ID ClassID() override;
    void GetClassName(MSTR& s) override;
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
        auto* copy = new ProductionRenderer(desc_);
        copy->ReplaceReference(0, remap.CloneRef(block_));
        BaseClone(this, copy, remap);
        return copy;
    }

private:
    ProductionRendererDesc& desc_;
    IParamBlock2* block_ = nullptr;
};

class ProductionRendererDesc : public ClassDesc2 {
public:
    ProductionRendererDesc(const MCHAR* name, Class_ID id) : name_(name), id_(id) {}
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        return static_cast<Animatable*>(new (std::nothrow) ProductionRenderer(*this));
    }
    const MCHAR* ClassName() override { return name_; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return id_; }
    const MCHAR* Category() override { return u""; }
    const MCHAR* InternalName() override { return name_; }
    // No dialog or string resources.
    HINSTANCE HInstance() override { return nullptr; }

private:
    const MCHAR* name_;
    Class_ID id_;
};

Class_ID ProductionRenderer::ClassID() {
    return desc_.ClassID();
}

void ProductionRenderer::GetClassName(MSTR& s) {
    s = desc_.ClassName();
}

class LightSelectElement : public MaxRenderElement {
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

ProductionRendererDesc rendererDesc(u"KovaRenderer", kProductionRendererClassId);
ProductionRendererDesc rendererGPUDesc(u"KovaRendererGPU", kProductionRendererGPUClassId);
LightSelectElementDesc lightSelectDesc;

// mode has no range: every int reaches the render side, which decides what it means.
ParamBlockDesc2 lightSelectParams(0, u"KovaLightSelectParams", 0, &lightSelectDesc,
                                  P_AUTO_CONSTRUCT, 0);

// camera_type 0 is the standard camera; the others name the renderer's camera models. Both
// renderers hold the same settings.
ParamBlockDesc2 rendererParams(0, u"KovaRendererParams", 0, &rendererDesc, P_AUTO_CONSTRUCT, 0);
ParamBlockDesc2 rendererGPUParams(0, u"KovaRendererGPUParams", 0, &rendererGPUDesc,
                                  P_AUTO_CONSTRUCT, 0);

bool declareRendererParams(ParamBlockDesc2& d) {
    d.AddParam(0, u"output_width", TYPE_INT, 0, 0, p_default, 640, p_range, 1, 8192, p_end);
    d.AddParam(1, u"output_height", TYPE_INT, 0, 0, p_default, 480, p_range, 1, 8192, p_end);
    d.AddParam(2, u"output_getsetsfrommax", TYPE_INT, 0, 0, p_default, 1, p_end);
    d.AddParam(3, u"camera_overrideFOV", TYPE_INT, 0, 0, p_default, 0, p_end);
    d.AddParam(4, u"camera_fov", TYPE_FLOAT, 0, 0, p_default, 45.0f, p_range, 1e-3f, 179.999f,
               p_end);
    d.AddParam(5, u"camera_type", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 11, p_end);
    d.AddParam(6, u"useLocalSubdivs", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 1, p_end);
    return true;
}
const bool rendererParamsDeclared =
    declareRendererParams(rendererParams) && declareRendererParams(rendererGPUParams);

ProductionRenderer::ProductionRenderer(ProductionRendererDesc& desc) : desc_(desc) {
    desc_.MakeAutoParamBlocks(this);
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
    return 3;
}
KRENDER_EXPORT ClassDesc* LibClassDesc(int i) {
    return i == 0   ? static_cast<ClassDesc*>(&KUtils::rendererDesc)
           : i == 1 ? static_cast<ClassDesc*>(&KUtils::lightSelectDesc)
           : i == 2 ? static_cast<ClassDesc*>(&KUtils::rendererGPUDesc)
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
