// The geometry source of a polygon mesh or subdivision surface: its sample at a time as one
// proxy-mesh voxel (positions, fan triangles with edge bits and material ids, UV sets, normals,
// displacements, user map channels, ids, transform keys, creases and corners), its bounds over
// a motion interval, and its names.
#pragma once

#include "scene/alembic/alembic_voxel.h"
#include "scene/alembic/mesh_triangulation.h"

#include <cstdint>

namespace KUtils {

template <class SCHEMA>
class AlembicMesh final : public AlembicVoxel {
public:
    using Object = Alembic::AbcGeom::ISchemaObject<SCHEMA>;
    static constexpr bool kSubD = std::is_same_v<SCHEMA, Alembic::AbcGeom::ISubDSchema>;

    AlembicMesh(AlembicFileRecord* file, const Object& object);
    ~AlembicMesh() override;

    uint32_t getKindFlags() override { return kindBits | kSourceMesh; }
    void getBBox(Box& out, double time, float interval) override;
    MeshVoxel* buildVoxel(int32_t voxelIndex, double time, float interval) override;
    int32_t getNumSets() override;
    int32_t getNumFaces(double time) override;
    CharString getName() override;
    CharString getFullName() override;
    int32_t getNumFaceSets() override { return m_faceSetNames.count(); }
    CharString getFaceSetName(int32_t i) override;
    const Alembic::Abc::IObject* getObject() override { return &m_object; }

    // Channel 7 from the positions at time + interval minus positions; false when the counts
    // differ.
    bool makeDisplacementFromNextSample(MeshChannel& out, const MeshChannel& positions, double time,
                                        float interval);
    // Channel 7 from the file's velocities times interval (and the velocity multiplier): the
    // schema's ".velocities", or first a named parameter among "v", "velocities", ...; false
    // when none holds one vector per vertex.
    bool readFileVelocities(MeshChannel& out, double time, float interval);
    // World bounds over [time, time + interval] from the points, their displacements and the
    // two world transforms.
    Box getMotionBounds(double time, float interval);

    // Of the last build: the triangles of channel 1 and the sum of the face counts.
    int32_t triangleCount = 0;
    int32_t faceVertexCount = 0;

private:
    bool readPositions(MeshChannel& out, double time);
    bool makeDisplacement(MeshChannel& out, const MeshChannel& positions, double time,
                          float interval);
    Box boxAt(double time);

    Alembic::Abc::IObject m_object;
    SCHEMA m_schema;
    Table<CharString, 100> m_faceSetNames;
};

using AlembicPolyMesh = AlembicMesh<Alembic::AbcGeom::IPolyMeshSchema>;
using AlembicSubDMesh = AlembicMesh<Alembic::AbcGeom::ISubDSchema>;

// The material id a face-set name ends in: its trailing digits, -1 when there are none or
// there are several starting with 0 (or they pass 32 bits).
int32_t faceSetNumber(const char* name);

} // namespace KUtils
