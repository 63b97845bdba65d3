// The core's own triangle meshes with what shading asks of their hits: the shade data
// (object, render and light-select ids; the UVW of up to 16 mapping channels with its screen
// derivatives and bases), the shade instance (object <-> world at the ray's time, velocity) and
// a UVW generator over channel 1.
//
// Motion: positions and object-to-world transforms are given per motion sample (one sample:
// static; 2 or more evenly spaced over the shutter [0, 1]; either list may have one entry while
// the other has several). World vertices of every sample go to the ray kernel, which interpolates
// linearly at the ray's time. Normals and UVWs are per corner (3 per face); without normals the
// mesh is faceted.
#pragma once

#include "platform/kova/render/attribute_registry.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/trace_scene.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KUtils {

struct CoreMeshData {
    std::vector<std::vector<Vector>> positions; // object space, per motion sample
    std::vector<TriangleIndices> faces;
    std::vector<Vector> normals;                          // 3 per face, or none
    std::vector<std::pair<int, std::vector<Vector>>> uvw; // (channel 1..16, 3 per face)
    std::vector<int> faceMaterials;                       // per face, or none
    std::vector<TraceTransform> transforms;               // per motion sample; none: identity
    int objectId = 0;
    int renderId = 0;
    int lightSelect = -1;
    // The object's attributes and the scene's registry that names their keys (none: the
    // shade data answers no node-attribute provider).
    std::shared_ptr<const ObjectAttributes> attributes;
    const SceneAttributeRegistry* attributeRegistry = nullptr;
};

// The reason data cannot make a mesh, or empty.
std::string validateCoreMesh(const CoreMeshData& data);

class CoreMesh {
public:
    // Validates data and adds its triangles to scene; null with the reason in error.
    static std::unique_ptr<CoreMesh> build(TraceScene& scene, CoreMeshData data,
                                           std::string& error);
    ~CoreMesh();
    CoreMesh(const CoreMesh&) = delete;
    CoreMesh& operator=(const CoreMesh&) = delete;

    int meshId() const { return meshId_; }
    const CoreMeshData& data() const { return data_; }
    // The world-space vertices of a motion sample (0 .. count - 1).
    const std::vector<Vector>& worldVertices(int sample) const { return world_[size_t(sample)]; }
    ShadeData* shadeData();
    ShadeInstance* shadeInstance();
    UVWGenInterface* uvwGen();
    // Materials by face material id (the id modulo their count); empty: the mesh's material.
    std::vector<Shadeable*> materials;
    Shadeable* material = nullptr;
    Shadeable* shadeableFor(int face) const;

    // At the hit of ctx (its mesh, face and barycentrics, at its shutter time):
    TraceTransform objectToWorld(float time) const;
    TraceTransform worldToObject(float time) const;
    // The interpolated corner normals in world space (the geometric one when faceted).
    Vector shadingNormal(const KovaContext& ctx) const;
    bool hasChannel(int channel) const;
    Vector uvw(const KovaContext& ctx, int channel) const;
    // The channel's dP/du, dP/dv and the face normal, world space; false for a degenerate map.
    bool bases(const KovaContext& ctx, int channel, Vector out[3]) const;
    // dUVW/dx and dUVW/dy from ctx's position differentials at the hit.
    void derivatives(const KovaContext& ctx, int channel, Vector out[2]) const;
    Vector velocity(const KovaContext& ctx) const;

private:
    CoreMesh() = default;
    const std::vector<Vector>* channel(int c) const;
    CoreMeshData data_;
    std::vector<std::vector<Vector>> world_; // world vertices per sample
    int meshId_ = -1;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace KUtils
