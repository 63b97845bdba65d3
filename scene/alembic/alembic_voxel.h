// The base of every geometry source of an Alembic mesh file, and the part of the mesh file the
// sources read: its settings and the shared name tables.
//
// A source stands for one voxel index. It keeps its ancestor transforms (nearest first), its
// attribute and UV-set names and material paths; its subclasses read the Alembic object.
#pragma once

#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/table.h"
#include "core/thread_manager.h"
#include "core/trace_types.h"
#include "platform/alembic/alembic.h"
#include "scene/alembic/alembic_settings.h"
#include "scene/alembic/source_channels.h"
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KUtils {

// What the sources of one mesh file share: the settings and the name tables the opening fills.
struct AlembicFileRecord {
    AlembicFileSettings settings;
    void* voxelUserData = nullptr;
    ThreadManager* subdivisionThreads = nullptr;
    int32_t meshSources = 0;
    int32_t hairSources = 0;
    int32_t particleSources = 0;
    int32_t materialIdTotal = 0;
    int32_t objectCounter = 0;
    // UV set name -> number, and the names in number order.
    StringHashMap<int32_t> uvSets;
    Table<CharString, 100> uvSetNames;
    // Map-channel name -> number m (channel ids 1000 + m), and the names in registration order.
    StringHashMap<int32_t> mapChannels;
    Table<CharString, 100> mapChannelNames;

    // Map channel m has id 1000 + m and its index channel 2000 + m: numbers stop below 999 so
    // that no value channel reaches the index channels' ids.
    static constexpr int32_t kMaxMapChannels = 999;

    // The number of name, registered as the next one when new; -1 past kMaxMapChannels.
    int32_t registerMapChannel(const char* name);
    int32_t registerUVSet(const char* name);
    // The number of name, -1 when it is not registered.
    int32_t findMapChannel(const char* name) const;
};

// Material paths of a source, shared with whoever copied them.
using MaterialPaths = std::shared_ptr<const std::vector<CharString>>;

class AlembicVoxel : public AlembicSourceState {
public:
    explicit AlembicVoxel(AlembicFileRecord* file);
    AlembicVoxel(const AlembicVoxel&) = delete;
    AlembicVoxel& operator=(const AlembicVoxel&) = delete;

    // The slots, in order.
    virtual ~AlembicVoxel();
    virtual uint32_t getKindFlags() = 0;
    virtual void getBBox(Box& out, double time, float interval) = 0;
    // A new voxel of the source at time over interval, null when it cannot be built.
    virtual MeshVoxel* buildVoxel(int32_t voxelIndex, double time, float interval) = 0;
    virtual int32_t getNumSets() { return 1; }
    virtual int32_t getNumFaces(double time) { return 0; }
    virtual CharString getName() { return CharString(""); }
    virtual CharString getFullName() { return CharString(""); }
    virtual int32_t getNumFaceSets() { return 0; }
    virtual CharString getFaceSetName(int32_t i) { return CharString(""); }
    virtual const Alembic::Abc::IObject* getObject() { return nullptr; }

    // Fills the ancestor transforms from stack (root first, the source's own object last):
    // every xform with samples, nearest first; widens [start, end] by their samples and by
    // the samples of their visibility. Clears transformStatic for an animated one.
    void collectTransforms(const std::vector<Alembic::Abc::IObject>& stack, double& start,
                           double& end);
    // Vector (3 or 4 components, or an array extent above 1) and scalar attribute names of
    // params; "velocity" last among the vectors when the source has velocities.
    void collectAttributeNames(const Alembic::Abc::ICompoundProperty& params);
    // The schema's "uv..." properties sorted by name, then the two-component parameters.
    void collectUVSetNames(const Alembic::Abc::ICompoundProperty& schema,
                           const Alembic::Abc::ICompoundProperty& params);
    // The strings of "shop_materialpath" at time 0.
    void collectMaterialPaths(const Alembic::Abc::ICompoundProperty& params);

    int32_t getNumUserMapChannels() const;
    CharString getUserMapChannelName(int32_t i) const;
    // The values of user map channel i read from params at time: channel 1000 + m, flags
    // kChannelParticleData for particles, else kChannelPerVertex. False when the name is not
    // registered, is "velocity" on a source with velocities, or nothing has usable values.
    bool addUserMapChannel(MeshChannel& out, const Alembic::Abc::ICompoundProperty& params,
                           double time, int32_t i, Alembic::Abc::IUInt32ArrayProperty* indices,
                           Alembic::AbcGeom::GeometryScope* scope);
    bool addVelocityAlias(MeshChannel& out, const MeshChannel& velocity) const;

    // Object-to-world transform at time through the ancestor transforms.
    TraceTransform getWorldTransform(double time) const;
    // Channel 47: the world transforms at time and at time + interval.
    bool addTransformChannel(MeshChannel& out, double time, float interval) const;

    bool isStatic() const { return positionsStatic != 0 && transformStatic != 0; }

    AlembicFileRecord* file() const { return m_file; }
    const std::vector<Alembic::AbcGeom::IXform>& transforms() const { return m_transforms; }
    const MaterialPaths& materialPaths() const { return m_materialPaths; }

    // The interpolate argument of the source's sample selections (meshes and hair: homogeneous
    // topology).
    int32_t interpolate = 0;

protected:
    AlembicFileRecord* m_file;
    std::vector<Alembic::AbcGeom::IXform> m_transforms;
    MaterialPaths m_materialPaths;
};

// Whether two transform samples may be blended through TraceTransform::interpolate: the same
// operation types in an order translate, rotations, scale (a matrix only after translates), no
// pivot hints, and matrices that differ in their translation only with agreeing rotations.
bool xformSamplesCompatible(const Alembic::AbcGeom::XformSample& a,
                            const Alembic::AbcGeom::XformSample& b);

// One ancestor of a world-transform walk, for tools that show it.
struct TransformStep {
    std::string fullName;
    bool inherits = true;
    bool blended = false;
};

// The world transform at time through xforms (nearest first) with the given time mode: every
// xform with samples is blended at time when its samples allow, composed on the outside of what
// went before; the walk stops after an xform that does not inherit. steps, when given, receives
// one entry per xform read.
TraceTransform composeWorldTransform(const std::vector<Alembic::AbcGeom::IXform>& xforms,
                                     int32_t timeMode, double time,
                                     std::vector<TransformStep>* steps = nullptr);

} // namespace KUtils
