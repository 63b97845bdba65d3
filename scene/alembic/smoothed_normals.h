// Smoothed vertex normals of a triangle mesh. Normals are averaged around each vertex across
// edges whose two faces meet at less than the smoothing angle; sharper edges, border edges and
// edges of three or more faces keep the sides apart, so one vertex can carry several normals.
// The builder reads the mesh through SmoothedNormalsMeshInfo and writes through
// SmoothedNormalsMeshCreator; the Alembic meshes use the buffer and voxel-channel forms below.
#pragma once

#include "core/block_pool.h"

#include <cstdint>

namespace KUtils {

struct MeshChannel;

struct SmoothedNormal {
    float x, y, z;
};
// The normal numbers of a triangle's three corners (-1 until assigned).
struct NormalIndexTriple {
    int32_t corner[3];
};

using SmoothedNormalPool = BlockPool<SmoothedNormal>;
using NormalIndexPool = BlockPool<NormalIndexTriple>;

// The mesh as the builder reads it. The owner deletes through the derived type.
class SmoothedNormalsMeshInfo {
public:
    uint32_t vertexCount = 0;
    int32_t triangleCount = 0;
    float angle = 0.0f;   // degrees
    uint8_t useAngle = 0; // 0: smooth everything, 1: angle-limited

    // Three floats of vertex index.
    virtual const float* getVertex(uint32_t index) const = 0;
    // The vertex indices of triangle index in corner order.
    virtual void getFace(uint32_t out[3], int32_t index) const = 0;

protected:
    ~SmoothedNormalsMeshInfo() = default;
};

// Where the builder writes the normals. The owner deletes through the derived type.
class SmoothedNormalsMeshCreator {
public:
    // One zero normal per vertex.
    virtual void beginVertexNormals(uint32_t vertexCount) = 0;
    virtual void addVertexNormal(uint32_t vertex, const float n[3]) = 0;
    // Brings every vertex normal to unit length.
    virtual void endVertexNormals() = 0;
    // The angle-limited result: the pooled normals in pool order and one triple of normal
    // numbers per triangle.
    virtual void setGroupedNormals(const SmoothedNormalPool& normals,
                                   const NormalIndexPool& indices) = 0;

protected:
    ~SmoothedNormalsMeshCreator() = default;
};

// A mesh in two caller-owned arrays: three floats per vertex, three indices per triangle.
class SmoothMeshInfoBuffer final : public SmoothedNormalsMeshInfo {
public:
    const float* vertices = nullptr;
    const uint32_t* triangles = nullptr;

    const float* getVertex(uint32_t index) const override { return vertices + 3 * size_t(index); }
    void getFace(uint32_t out[3], int32_t index) const override {
        const uint32_t* t = triangles + 3 * size_t(index);
        out[0] = t[0];
        out[1] = t[1];
        out[2] = t[2];
    }
};

// Writes the normals into voxel channels: per vertex, channel 4 indexed by the triangles
// (channel 1); grouped, channel 4 indexed by channel 5's triples. The channels' data belong to
// the channels; the creator owns neither channel.
class MeshVoxelSmoothMeshCreator final : public SmoothedNormalsMeshCreator {
public:
    MeshVoxelSmoothMeshCreator(MeshChannel* normals, MeshChannel* normalIndices) noexcept
        : m_normals(normals), m_indices(normalIndices) {}

    void beginVertexNormals(uint32_t vertexCount) override;
    void addVertexNormal(uint32_t vertex, const float n[3]) override;
    void endVertexNormals() override;
    void setGroupedNormals(const SmoothedNormalPool& normals,
                           const NormalIndexPool& indices) override;

private:
    MeshChannel* m_normals;
    MeshChannel* m_indices;
};

// Block capacities of the builder's pools.
constexpr int32_t kSmoothNormalBlock = 20000;
constexpr int32_t kSmoothIndexBlock = 100000;
constexpr int32_t kSmoothQueueBlock = 1000;
// A normal group stops growing when more triangles than this wait in its queue.
constexpr int32_t kSmoothQueueCap = 100;

// Computes the normals of info into creator: all-smooth when info.useAngle is 0, else
// angle-limited. False, with nothing written, when a triangle names a vertex not below the
// vertex count or a count passes 2^31 - 1. Pool blocks that cannot be had throw ExceptionMsg.
bool computeSmoothedNormals(SmoothedNormalsMeshCreator& creator,
                            const SmoothedNormalsMeshInfo& info);

} // namespace KUtils
