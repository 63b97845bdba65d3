#include "platform/host/builtin_classes.h"

#include "platform/host/chunkio.h"
#include "platform/host/mtl.h"
#include "platform/host/render_classes.h"

namespace KovaHost {

RefTargetHandle DummyObject::Clone(RemapDir& remap) {
    auto* copy = new DummyObject;
    BaseClone(this, copy, remap);
    return copy;
}

namespace {

class DummyClassDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new DummyObject); }
    const MCHAR* ClassName() override { return u"Dummy"; }
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    Class_ID ClassID() override { return DUMMY_CLASS_ID; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return u"Dummy"; }
};

class HostMaterialClassDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new HostMaterial); }
    const MCHAR* ClassName() override { return u"HostMaterial"; }
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    Class_ID ClassID() override { return HOST_MATERIAL_CLASS_ID; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return u"HostMaterial"; }
};

} // namespace

const std::vector<ClassDesc*>& builtinClassDescs() {
    static DummyClassDesc dummy;
    static HostMaterialClassDesc material;
    static const std::vector<ClassDesc*> all = [] {
        std::vector<ClassDesc*> v{&dummy, &material};
        for (ClassDesc* d : renderClassDescs()) {
            v.push_back(d);
        }
        return v;
    }();
    return all;
}

HostMaterial::HostMaterial() = default;
HostMaterial::~HostMaterial() = default;

Mtl* HostMaterial::GetSubMtl(int i) {
    return i >= 0 && size_t(i) < subs_.size() ? subs_[size_t(i)] : nullptr;
}

void HostMaterial::SetSubMtl(int i, Mtl* m) {
    if (i < 0) {
        return;
    }
    if (size_t(i) >= subs_.size()) {
        subs_.resize(size_t(i) + 1, nullptr);
    }
    ReplaceReference(i, m);
}

RefTargetHandle HostMaterial::GetReference(int i) {
    return GetSubMtl(i);
}

void HostMaterial::SetReference(int i, RefTargetHandle rtarg) {
    if (i >= 0 && size_t(i) < subs_.size()) {
        subs_[size_t(i)] = static_cast<Mtl*>(rtarg);
    }
}

IOResult HostMaterial::Save(ISave* isave) {
    isave->WriteWString(GetName().data());
    isave->WriteValue(uint8_t(renderMaterial ? 1 : 0));
    return isave->WriteValue(uint32_t(subs_.size()));
}

IOResult HostMaterial::Load(ILoad* iload) {
    std::u16string name;
    uint8_t render = 1;
    uint32_t n = 0;
    if (iload->readWString(name) != IO_OK || iload->ReadValue(render) != IO_OK ||
        iload->ReadValue(n) != IO_OK) {
        return IO_ERROR;
    }
    if (n > iload->CurChunkLength()) {
        return iload->fail("more sub-material slots than bytes");
    }
    SetName(MSTR(name));
    renderMaterial = render != 0;
    subs_.assign(n, nullptr);
    return IO_OK;
}

RefTargetHandle HostMaterial::Clone(RemapDir& remap) {
    auto* copy = new HostMaterial;
    copy->SetName(GetName());
    copy->renderMaterial = renderMaterial;
    for (int i = 0; i < NumSubMtls(); ++i) {
        copy->SetSubMtl(i, static_cast<Mtl*>(remap.CloneRef(GetSubMtl(i))));
    }
    BaseClone(this, copy, remap);
    return copy;
}

} // namespace KovaHost
