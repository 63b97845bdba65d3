/*
 * Gathers the descriptors of the host's built-in classes into one list and implements the host's
 * plain material. The material keeps its sub-materials in subs_, and SetReference writes only to
 * slots that already exist, so SetSubMtl and Load size the vector before references are put in.
 * Save and Load share one fixed field order. Shade multiplies the summed light by a colour that
 * comes from the diffuse map or, without one, from the stored value.
 */
#include "platform/host/builtin_classes.h"

#include "platform/host/atmospheric.h"
#include "platform/host/chunkio.h"
#include "platform/host/map_classes.h"
#include "platform/host/mtl.h"
#include "platform/host/physical_camera.h"
#include "platform/host/render_classes.h"
#include "platform/host/texmap.h"

#include <algorithm>
#include <cmath>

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

// The descriptors are statics, so the pointers stay valid after the call. The list is put together
// once, on the first call: the two classes here, then the render, map, atmospheric and camera
// classes in that order.
const std::vector<ClassDesc*>& builtinClassDescs() {
    static DummyClassDesc dummy;
    static HostMaterialClassDesc material;
    static const std::vector<ClassDesc*> all = [] {
        std::vector<ClassDesc*> list{&dummy, &material};
        for (const auto* more : {&renderClassDescs(), &mapClassDescs(), &atmosphericClassDescs(),
                                 &cameraClassDescs()}) {
            list.insert(list.end(), more->begin(), more->end());
        }
        return list;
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
    // The slot has to exist before the reference is set, because SetReference ignores an index
    // past the end. Setting slot 3 of an empty material makes four slots, with 0 to 2 null.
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

// The order written here is the file format that Load reads back. Colour and opacity come last so
// that Load can treat them as optional. For sub-materials only the number of slots is written.
IOResult HostMaterial::Save(ISave* isave) {
    isave->WriteWString(GetName().data());
    isave->WriteValue(uint8_t(renderMaterial ? 1 : 0));
    isave->WriteValue(uint32_t(subs_.size()));
    isave->WriteValue(diffuse.r);
    isave->WriteValue(diffuse.g);
    isave->WriteValue(diffuse.b);
    return isave->WriteValue(opacity);
}

IOResult HostMaterial::Load(ILoad* iload) {
    std::u16string name;
    uint8_t render = 1;
    uint32_t n = 0;
    if (iload->readWString(name) != IO_OK || iload->ReadValue(render) != IO_OK ||
        iload->ReadValue(n) != IO_OK) {
        return IO_ERROR;
    }
    // The count comes from the file and sizes an allocation below, so one larger than the chunk's
    // own length in bytes is refused first.
    if (n > iload->CurChunkLength()) {
        return iload->fail("more sub-material slots than bytes");
    }
    // Files written before the shading side have no colour and opacity: the defaults stay.
    if (iload->curChunkLeft() >= 4 * sizeof(float)) {
        // Read into locals so that a failed read leaves the material's colour and opacity as they
        // were.
        Color d;
        float o = 1.0f;
        if (iload->ReadValue(d.r) != IO_OK || iload->ReadValue(d.g) != IO_OK ||
            iload->ReadValue(d.b) != IO_OK || iload->ReadValue(o) != IO_OK) {
            return IO_ERROR;
        }
        // One channel that is not finite discards the whole colour. Negative channels are raised
        // to 0, but there is no upper limit, whereas opacity is held between 0 and 1.
        if (std::isfinite(d.r) && std::isfinite(d.g) && std::isfinite(d.b)) {
            diffuse = Color(std::max(d.r, 0.0f), std::max(d.g, 0.0f), std::max(d.b, 0.0f));
        }
        if (std::isfinite(o)) {
            opacity = std::clamp(o, 0.0f, 1.0f);
        }
    }
    SetName(MSTR(name));
    renderMaterial = render != 0;
    // The slots start out null; with the vector at its full size, SetReference can accept indices
    // 0 to n - 1.
    subs_.assign(n, nullptr);
    return IO_OK;
}

void HostMaterial::Shade(ShadeContext& sc) {
    Color d = diffuse;
    // The map's colour replaces the stored diffuse colour rather than tinting it, and its alpha is
    // not used.
    if (diffuseMap && sc.doMaps) {
        const AColor m = diffuseMap->EvalColor(sc);
        d = Color(m.r, m.g, m.b);
    }
    Color light = sc.ambientLight;
    const Point3 n = sc.Normal();
    for (int i = 0; i < sc.nLights; ++i) {
        LightDesc* l = sc.Light(i);
        if (!l || l->ambientOnly) {
            continue;
        }
        Point3 normal = n, dir;
        Color c;
        float nl = 0.0f, kd = 0.0f;
        if (l->Illuminate(sc, normal, c, dir, nl, kd) && l->affectDiffuse) {
            // A negative kd counts as zero, so a light cannot darken the surface. With ambient
            // 0.1, diffuse 0.5 and one white light at kd 0.8, the result is 0.5 * (0.1 + 0.8) =
            // 0.45.
            light += c * std::max(kd, 0.0f);
        }
    }
    sc.out.c = d * light;
    const float t = 1.0f - std::clamp(opacity, 0.0f, 1.0f);
    sc.out.t = Color(t, t, t);
    sc.out.ior = 1.0f;
    sc.out.gbufId = GetGBufID();
}

ULONG HostMaterial::Requirements(int) {
    // UVs are asked for only when there is a map to look up, and transparency as soon as opacity
    // drops below 1.
    return (diffuseMap ? MTLREQ_UV : 0) | (opacity < 1.0f ? MTLREQ_TRANSP : 0);
}

void HostMaterial::Update(TimeValue t, Interval& valid) {
    if (diffuseMap) {
        diffuseMap->Update(t, valid);
    }
}

RefTargetHandle HostMaterial::Clone(RemapDir& remap) {
    auto* copy = new HostMaterial;
    copy->SetName(GetName());
    copy->renderMaterial = renderMaterial;
    copy->diffuse = diffuse;
    // The copy uses the same map as the original, while the sub-materials below go through remap
    // to be cloned.
    copy->diffuseMap = diffuseMap;
    copy->opacity = opacity;
    for (int i = 0; i < NumSubMtls(); ++i) {
        copy->SetSubMtl(i, static_cast<Mtl*>(remap.CloneRef(GetSubMtl(i))));
    }
    BaseClone(this, copy, remap);
    return copy;
}

} // namespace KovaHost
