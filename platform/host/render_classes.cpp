/*
 * Supplies the host's built-in lights, camera and editable mesh, with the descriptors that create
 * them. The descriptors and their parameter blocks live in one table built on first use. A light
 * or camera constructor asks its descriptor for a block, SetReference stores it, and the
 * evaluation methods read it back with a fallback for each value. The mesh keeps its lists
 * directly, converts them to a TriObject on request, and saves them as counted lists that Load
 * must read in the same order. The light type indexes names, class ids and descriptors alike, so
 * those must stay in step.
 */
#include "platform/host/render_classes.h"

#include "platform/host/chunkio.h"
#include "platform/host/light_desc.h"
#include "platform/host/triobj.h"

#include <algorithm>
#include <new>

namespace KovaHost {

namespace {

// Indexed by light type, in the same order as kLightIds and Classes::lights; a new type needs an
// entry in all three.
const char16_t* const kLightNames[] = {u"OmniLight", u"SpotLight", u"DirectLight", u"AreaLight",
                                       u"DomeLight"};
const Class_ID kLightIds[] = {OMNI_LIGHT_CLASS_ID, SPOT_LIGHT_CLASS_ID, DIRECT_LIGHT_CLASS_ID,
                              AREA_LIGHT_CLASS_ID, DOME_LIGHT_CLASS_ID};

// A type outside the range becomes OMNI_LGT, for example DOME_LGT + 1, so a constructed light can
// index the tables without further checks.
int clampType(int type) {
    return type >= OMNI_LGT && type <= DOME_LGT ? type : OMNI_LGT;
}

// One descriptor class serves the five light types. type_ is not clamped here, so it must already
// be a valid table index.
class LightDesc : public ClassDesc2 {
public:
    explicit LightDesc(int type) : type_(type) {}
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        // The cast comes before the conversion to void*, because a caller can only cast back to
        // the exact type that was converted. If the object cannot be allocated the result is null,
        // not an exception.
        return static_cast<Animatable*>(new (std::nothrow) HostLight(type_));
    }
    const MCHAR* ClassName() override { return kLightNames[type_]; }
    SClass_ID SuperClassID() override { return LIGHT_CLASS_ID; }
    Class_ID ClassID() override { return kLightIds[type_]; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return kLightNames[type_]; }

private:
    int type_;
};

class CameraDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new (std::nothrow) HostCamera); }
    const MCHAR* ClassName() override { return u"Camera"; }
    SClass_ID SuperClassID() override { return CAMERA_CLASS_ID; }
    Class_ID ClassID() override { return CAMERA_OBJECT_CLASS_ID; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return u"Camera"; }
};

class MeshDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        return static_cast<Animatable*>(new (std::nothrow) EditableMesh);
    }
    const MCHAR* ClassName() override { return u"Mesh"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return EDITABLE_MESH_CLASS_ID; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return u"Mesh"; }
};

// Every descriptor with its block, made on first use so that no static order matters.
struct Classes {
    // Position equals type: HostLight's constructor picks its descriptor by lights[type].
    LightDesc lights[5] = {LightDesc(OMNI_LGT), LightDesc(SPOT_LGT), LightDesc(DIRECT_LGT),
                           LightDesc(AREA_LGT), LightDesc(DOME_LGT)};
    CameraDesc camera;
    MeshDesc mesh;
    std::vector<ParamBlockDesc2*> blocks;
    std::vector<ClassDesc*> all;

    // Blocks and the list of all descriptors hold addresses of members, so a Classes object must
    // never be copied or moved. The single static instance meets that.
    Classes() {
        for (int type = 0; type <= DOME_LGT; ++type) {
            auto* b = new ParamBlockDesc2(0, u"parameters", 0, &lights[type], P_AUTO_CONSTRUCT, 0);
            // The defaults given here are repeated as fallbacks in EvalLightState and the camera
            // getters; change both together.
            b->AddParam(kLightColor, u"color", TYPE_RGBA, P_ANIMATABLE, 0, p_default,
                        Color(1, 1, 1), p_end);
            b->AddParam(kLightMultiplier, u"multiplier", TYPE_FLOAT, P_ANIMATABLE, 0, p_default,
                        1.0f, p_range, 0.0f, 1e9f, p_end);
            // Only a spot light has cone angles and only an area light has a size. For other types
            // EvalLightState still asks for these values and counts on the fallback.
            if (type == SPOT_LGT) {
                b->AddParam(kLightHotspot, u"hotspot", TYPE_FLOAT, P_ANIMATABLE, 0, p_default,
                            43.0f, p_range, 0.001f, 179.0f, p_end);
                b->AddParam(kLightFalloff, u"falloff", TYPE_FLOAT, P_ANIMATABLE, 0, p_default,
                            45.0f, p_range, 0.001f, 179.0f, p_end);
            }
            if (type == AREA_LGT) {
                // The range starts just above zero, so a width or length of 0 lies outside it.
                b->AddParam(kLightWidth, u"width", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f,
                            p_range, 1e-6f, 1e9f, p_end);
                b->AddParam(kLightLength, u"length", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f,
                            p_range, 1e-6f, 1e9f, p_end);
            }
            b->AddParam(kLightCastShadows, u"castShadows", TYPE_BOOL, 0, 0, p_default, 1, p_end);
            blocks.push_back(b);
        }
        auto* c = new ParamBlockDesc2(0, u"parameters", 0, &camera, P_AUTO_CONSTRUCT, 0);
        // Stored in degrees; GetFOV converts to radians.
        c->AddParam(kCameraFov, u"fov", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 45.0f, p_range,
                    0.01f, 179.0f, p_end);
        c->AddParam(kCameraOrtho, u"ortho", TYPE_BOOL, 0, 0, p_default, 0, p_end);
        c->AddParam(kCameraTargetDistance, u"targetDistance", TYPE_FLOAT, P_ANIMATABLE, 0,
                    p_default, 160.0f, p_range, 0.0f, 1e9f, p_end);
        c->AddParam(kCameraOrthoWidth, u"orthoWidth", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 10.0f,
                    p_range, 1e-6f, 1e9f, p_end);
        blocks.push_back(c);
        // The mesh has no parameter block, so it appears here but adds nothing to blocks.
        all = {&lights[0], &lights[1], &lights[2], &lights[3], &lights[4], &camera, &mesh};
    }
    // The descriptors are members and are destroyed after this body, so they still exist while the
    // blocks that point to them are deleted.
    ~Classes() {
        for (ParamBlockDesc2* b : blocks) {
            delete b;
        }
    }
};

// The static is initialized once, on the first call. The Classes constructor must not create a
// light or camera, since their constructors call this function again.
Classes& classes() {
    static Classes c;
    return c;
}

// Yields fallback when there is no block or GetValue fails; with no block, valid stays as the
// caller passed it. T selects the type to read, so a TYPE_BOOL parameter is read as int through a
// fallback of 0 or 1.
template <class T>
T read(IParamBlock2* b, ParamID id, TimeValue t, Interval& valid, T fallback) {
    T v = fallback;
    return b && b->GetValue(id, t, v, valid) ? v : fallback;
}

// The cast is unchecked: r must be a parameter block or null. Null just empties the slot, while a
// block is told its new owner, which matters when a cloned block moves to a copy.
void setBlock(ReferenceMaker* owner, IParamBlock2*& slot, RefTargetHandle r) {
    slot = static_cast<IParamBlock2*>(r);
    if (slot) {
        slot->SetOwner(owner);
    }
}

} // namespace

const std::vector<ClassDesc*>& renderClassDescs() {
    return classes().all;
}

// The type is clamped before it selects a descriptor. Virtual calls made back on this object
// during construction reach HostLight's own overrides, not those of a derived class.
HostLight::HostLight(int t) : type(clampType(t)) {
    classes().lights[type].MakeAutoParamBlocks(this);
}

Class_ID HostLight::ClassID() {
    return kLightIds[type];
}

void HostLight::GetClassName(MSTR& s) {
    s = kLightNames[type];
}

// Slot 0 holds the parameter block; any other index is ignored.
void HostLight::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        setBlock(this, block_, r);
    }
}

// The new light already has a default block from its constructor. ReplaceReference puts the cloned
// block in its place, and the default one, left without dependents, is deleted.
RefTargetHandle HostLight::Clone(RemapDir& remap) {
    auto* copy = new HostLight(type);
    copy->ReplaceReference(0, remap.CloneRef(block_));
    copy->exclusions = exclusions;
    BaseClone(this, copy, remap);
    return copy;
}

// The description is handed the address of this light's own exclusions, and the result is null if
// allocation fails.
ObjLightDesc* HostLight::CreateLightDesc(INode* node) {
    return new (std::nothrow) StdLightDesc(node, &exclusions);
}

// Fills the same fields for every type: an omni light, which has no cone parameters, gets hotsize
// 43 and fallsize 45 from the fallbacks. One valid interval is passed through all the reads. A
// null ls answers FALSE and leaves valid untouched.
int HostLight::EvalLightState(TimeValue t, Interval& valid, LightState* ls) {
    if (!ls) {
        return FALSE;
    }
    ls->type = type;
    ls->color = read(block_, kLightColor, t, valid, Color(1, 1, 1));
    ls->intens = read(block_, kLightMultiplier, t, valid, 1.0f);
    ls->hotsize = read(block_, kLightHotspot, t, valid, 43.0f);
    ls->fallsize = read(block_, kLightFalloff, t, valid, 45.0f);
    ls->width = read(block_, kLightWidth, t, valid, 1.0f);
    ls->length = read(block_, kLightLength, t, valid, 1.0f);
    ls->shadow = read(block_, kLightCastShadows, t, valid, 1) != 0;
    ls->on = TRUE;
    return TRUE;
}

HostCamera::HostCamera() {
    classes().camera.MakeAutoParamBlocks(this);
}

// The block holds degrees and the result is in radians: the default 45 gives about 0.785. The
// validity interval is local and is not reported to the caller.
float HostCamera::GetFOV(TimeValue t) {
    Interval valid = FOREVER;
    return read(block_, kCameraFov, t, valid, 45.0f) * 3.14159265f / 180.0f;
}

BOOL HostCamera::IsOrtho() {
    Interval valid = FOREVER;
    // Read at time 0 because this parameter is not declared animatable.
    return read(block_, kCameraOrtho, 0, valid, 0) != 0;
}

float HostCamera::GetOrthoWidth(TimeValue t) {
    Interval valid = FOREVER;
    return read(block_, kCameraOrthoWidth, t, valid, 10.0f);
}

float HostCamera::GetTDist(TimeValue t) {
    Interval valid = FOREVER;
    return read(block_, kCameraTargetDistance, t, valid, 160.0f);
}

void HostCamera::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        setBlock(this, block_, r);
    }
}

// Swaps the constructor's default block for the cloned one, as HostLight::Clone does.
RefTargetHandle HostCamera::Clone(RemapDir& remap) {
    auto* copy = new HostCamera;
    copy->ReplaceReference(0, remap.CloneRef(block_));
    BaseClone(this, copy, remap);
    return copy;
}

// Grows the box from empty over every vertex, transformed by tm when one is given. A mesh without
// vertices leaves the box as Init made it.
void EditableMesh::GetDeformBBox(TimeValue, Box3& box, Matrix3* tm, BOOL) {
    box.Init();
    for (const Point3& p : mesh.verts) {
        box += tm ? p * *tm : p;
    }
}

int EditableMesh::CanConvertToType(Class_ID obtype) {
    return obtype == triObjectClassID;
}

// Must accept the same class ids as CanConvertToType. Each successful call builds a new TriObject
// with a copy of the mesh, so changing the result does not alter this object.
Object* EditableMesh::ConvertToType(TimeValue, Class_ID obtype) {
    if (obtype != triObjectClassID) {
        return nullptr;
    }
    TriObject* tri = CreateNewTriObject();
    tri->mesh = mesh;
    // Texture faces run parallel to mesh faces, so they are used only when the counts match;
    // otherwise the mesh is returned without them.
    if (!uvFaces.empty() && uvFaces.size() == mesh.faces.size()) {
        // Index 1 needs at least two maps, and max keeps a larger existing count from being
        // reduced.
        tri->mesh.setNumMaps(std::max(tri->mesh.getNumMaps(), 2), TRUE);
        MeshMap& map = tri->mesh.maps[1];
        map.flag = true;
        map.tv = uvs;
        map.tf.resize(uvFaces.size());
        for (size_t i = 0; i < uvFaces.size(); ++i) {
            map.tf[i].setTVerts(int(uvFaces[i][0]), int(uvFaces[i][1]), int(uvFaces[i][2]));
        }
    }
    return tri;
}

bool EditableMesh::UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                                      RenderItemContainer& items) {
    return meshRenderItems(mesh, context, node, items);
}

RefTargetHandle EditableMesh::Clone(RemapDir& remap) {
    auto* copy = new EditableMesh;
    copy->mesh = mesh;
    copy->materialIds = materialIds;
    copy->uvs = uvs;
    copy->uvFaces = uvFaces;
    BaseClone(this, copy, remap);
    return copy;
}

// Counts first, each list after its count; the loader checks every count against the bytes
// left before it allocates.
IOResult EditableMesh::Save(ISave* s) {
    // The casts fix every stored integer at four bytes, whatever the width of the member's own
    // type. Load's item sizes depend on this layout.
    s->WriteValue(uint32_t(mesh.verts.size()));
    for (const Point3& p : mesh.verts) {
        s->WriteValue(p.x);
        s->WriteValue(p.y);
        s->WriteValue(p.z);
    }
    s->WriteValue(uint32_t(mesh.faces.size()));
    for (const Face& f : mesh.faces) {
        for (DWORD v : f.v) {
            s->WriteValue(uint32_t(v));
        }
        s->WriteValue(uint32_t(f.smGroup));
        s->WriteValue(uint32_t(f.flags));
    }
    s->WriteValue(uint32_t(materialIds.size()));
    for (int id : materialIds) {
        s->WriteValue(int32_t(id));
    }
    s->WriteValue(uint32_t(uvs.size()));
    for (const Point3& p : uvs) {
        s->WriteValue(p.x);
        s->WriteValue(p.y);
        s->WriteValue(p.z);
    }
    s->WriteValue(uint32_t(uvFaces.size()));
    for (const auto& f : uvFaces) {
        for (DWORD v : f) {
            s->WriteValue(uint32_t(v));
        }
    }
    return IO_OK;
}

// Replaces the lists one after another in the order Save wrote them. A failure returns IO_ERROR at
// once, leaving the earlier lists replaced and the current one possibly half filled, so the object
// must not be used as a loaded mesh.
IOResult EditableMesh::Load(ILoad* l) {
    auto count = [&](uint32_t& n, uint64_t itemBytes) {
        if (l->ReadValue(n) != IO_OK) {
            return false;
        }
        // The product is taken in 64 bits: a count of 4294967295 with 20-byte items would wrap in
        // 32 bits and could pass the check.
        if (uint64_t(n) * itemBytes > l->CurChunkLength()) {
            l->fail("a mesh list longer than its chunk");
            return false;
        }
        return true;
    };
    auto point = [&](Point3& p) {
        return l->ReadValue(p.x) == IO_OK && l->ReadValue(p.y) == IO_OK &&
               l->ReadValue(p.z) == IO_OK;
    };
    uint32_t n = 0;
    if (!count(n, 12)) {
        return IO_ERROR;
    }
    mesh.verts.assign(n, Point3());
    for (Point3& p : mesh.verts) {
        if (!point(p)) {
            return IO_ERROR;
        }
    }
    // Twenty bytes are the five four-byte values of a face: three vertex indices, the smoothing
    // group and the flags.
    if (!count(n, 20)) {
        return IO_ERROR;
    }
    mesh.faces.assign(n, Face());
    for (Face& f : mesh.faces) {
        uint32_t v[5];
        for (uint32_t& x : v) {
            if (l->ReadValue(x) != IO_OK) {
                return IO_ERROR;
            }
        }
        f.setVerts(int(v[0]), int(v[1]), int(v[2]));
        f.smGroup = v[3];
        f.flags = v[4];
    }
    if (!count(n, 4)) {
        return IO_ERROR;
    }
    materialIds.assign(n, 0);
    for (int& id : materialIds) {
        int32_t x = 0;
        if (l->ReadValue(x) != IO_OK) {
            return IO_ERROR;
        }
        id = x;
    }
    // n is reused for each list, so every count must be consumed by its assign before the next one
    // is read.
    if (!count(n, 12)) {
        return IO_ERROR;
    }
    uvs.assign(n, Point3());
    for (Point3& p : uvs) {
        if (!point(p)) {
            return IO_ERROR;
        }
    }
    if (!count(n, 12)) {
        return IO_ERROR;
    }
    // Three indices of four bytes each make the 12 checked above. Save writes this list last, so
    // success here ends the load.
    uvFaces.assign(n, {0, 0, 0});
    for (auto& f : uvFaces) {
        for (DWORD& v : f) {
            uint32_t x = 0;
            if (l->ReadValue(x) != IO_OK) {
                return IO_ERROR;
            }
            v = x;
        }
    }
    return IO_OK;
}

} // namespace KovaHost
