// The geometry sources of curves and points: hair voxels (polyline strands with a radius and a
// displacement per vertex) and particle voxels (a position, radius and displacement per
// particle), with their bounds over a motion interval.
#pragma once

#include "scene/alembic/alembic_voxel.h"
#include "scene/alembic/sample_selection.h"

#include <cstdint>
#include <vector>

namespace KUtils {

class AlembicHair final : public AlembicVoxel {
public:
    AlembicHair(AlembicFileRecord* file, const Alembic::AbcGeom::ICurves& object);
    ~AlembicHair() override;

    uint32_t getKindFlags() override { return kindBits | kSourceHair; }
    void getBBox(Box& out, double time, float interval) override;
    MeshVoxel* buildVoxel(int32_t voxelIndex, double time, float interval) override;
    int32_t getNumFaces(double time) override;
    CharString getName() override { return CharString(m_object.getName().c_str()); }
    CharString getFullName() override { return CharString(m_object.getFullName().c_str()); }
    const Alembic::Abc::IObject* getObject() override { return &m_object; }

    int32_t strandCount = 0;
    int32_t widthsAreDiameters = 0;

private:
    bool readPositions(MeshChannel& out, double time);
    // Radii per vertex into out; false when the width parameter gives none per vertex (every
    // vertex then takes the multiplier).
    bool radii(double time, std::vector<float>& out);
    bool widthUsable() const { return m_width.valid() && m_width.getNumSamples() > 0; }
    bool velocityDisplacement(MeshChannel& out, double time, float interval);
    Box preciseBounds(double time, float interval);

    Alembic::Abc::IObject m_object;
    Alembic::AbcGeom::ICurvesSchema m_schema;
    Alembic::AbcGeom::IFloatGeomParam m_width;
};

class AlembicParticle final : public AlembicVoxel {
public:
    AlembicParticle(AlembicFileRecord* file, const Alembic::AbcGeom::IPoints& object);
    ~AlembicParticle() override;

    uint32_t getKindFlags() override { return kindBits | kSourceParticles; }
    void getBBox(Box& out, double time, float interval) override;
    MeshVoxel* buildVoxel(int32_t voxelIndex, double time, float interval) override;
    int32_t getNumFaces(double time) override;
    CharString getName() override { return CharString(m_object.getName().c_str()); }
    CharString getFullName() override { return CharString(m_object.getFullName().c_str()); }
    const Alembic::Abc::IObject* getObject() override { return &m_object; }

    int32_t widthsAreDiameters = 0;
    // Ids constant and positions animated: particle i is the same particle in every sample.
    int32_t stableOrder = 0;

private:
    SampleSelection select(double time, bool interp) const;
    bool readPositions(MeshChannel& out, double time);
    bool radii(double time, std::vector<float>& out);
    bool widthUsable() const { return m_width.valid() && m_width.getNumSamples() > 0; }
    bool displacement(MeshChannel& out, const MeshChannel& positions, double time, float interval);
    Box preciseBounds(double time, float interval);

    Alembic::Abc::IObject m_object;
    Alembic::AbcGeom::IPointsSchema m_schema;
    Alembic::AbcGeom::IFloatGeomParam m_width;
    size_t m_samples = 0; // the larger of the positions' and the ids' sample counts
};

} // namespace KUtils
