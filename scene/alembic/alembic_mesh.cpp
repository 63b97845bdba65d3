/*
 * Converts an Alembic polygon mesh or subdivision surface into a MeshVoxel made of numbered
 * channels, and computes its world-space bounds. The constructor gathers what holds for the whole
 * archive object: whether positions change, whether they can be interpolated, and the names of
 * face sets and attributes. buildVoxel then picks a sample for the requested time, reads
 * positions, triangulates the faces, and ties UVs, normals and user maps to that one triangulation
 * through attachIndices. The finished channel list is handed to the voxel in one step. vertexCount
 * is shared state: readFileVelocities compares against it, so it has to be set from the positions
 * before makeDisplacement runs, as both buildVoxel and getMotionBounds do.
 */
#include "scene/alembic/alembic_mesh.h"

#include "core/debug_print.h"
#include "scene/alembic/alembic_samplers.h"
#include "scene/alembic/build_helpers.h"
#include "scene/alembic/sample_selection.h"
#include "scene/alembic/smoothed_normals.h"
#include "scene/alembic/user_attributes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace KUtils {

using namespace Alembic::AbcGeom;

namespace {

// One below INT32_MAX, so an accepted element count stays positive when it is stored in an int32_t
// such as vertexCount.
constexpr uint32_t kMaxCount = 0x7ffffffe;
constexpr uint16_t kChannelSetIndex = 52;
constexpr uint16_t kChannelMaterialPaths = 53;

using buildDetail::Chan;
using buildDetail::ChannelList;
using buildDetail::readArray;

// An array at the first selector of its own sampling.
template <class TRAITS>
std::shared_ptr<TypedArraySample<TRAITS>> readOwn(int32_t mode, double time, bool interp,
                                                  const ITypedArrayProperty<TRAITS>& p) {
    // A property that is missing or has no samples gives null, which callers handle like an absent
    // array and fall back to their defaults.
    if (!p.valid() || p.getNumSamples() == 0) {
        return nullptr;
    }
    return readArray(p, selectSamplesFor(mode, time, interp, p).first);
}

Vector apply(const TraceTransform& t, Vector p) {
    return buildDetail::applyTransform(t, p);
}

void extend(Box& box, Vector p) {
    buildDetail::extendBox(box, p);
}

// What the index-channel builder needs of channel 1's triangulation.
struct Topology {
    // Borrowed from the face-count sample that buildVoxel holds, so that sample has to outlive
    // this struct.
    const int32_t* counts = nullptr;
    uint64_t faces = 0;
    // Triangles in channel 1. An index list built for another channel must have the same number,
    // because triangle t of one list is paired with triangle t of the other.
    int32_t triangles = 0;
    int32_t vertices = 0;
    int32_t faceVertices = 0;
    // Set when channel 1 had its winding flipped. Other index triples must then be flipped too, or
    // their corners would no longer line up with the vertices.
    bool reversed = false;
};

// Gives values its index triples: the parameter's own indices, per vertex (channel 1's),
// face-varying, or per face for uniform scope. Every index must address a value. False (the
// value data freed) when none fits.
bool attachIndices(Chan& values, uint16_t indexId, const IUInt32ArrayProperty* indexProperty,
                   const GeometryScope* scope, const Topology& topo, int32_t mode, double time,
                   bool interp, Chan& index) {
    // The cases below are tried in order and the first that fits wins. For a cube of six quads (8
    // vertices, 24 face corners, 12 triangles), 8 values share channel 1's triples, 24 values are
    // taken as one per face corner, and 6 values are accepted only when the scope says uniform.
    const uint32_t valueCount = values.c.elementCount;
    // Copies a triangulation into the index channel, 12 bytes per triangle for three 32-bit
    // corners, and links the values to it through relatedId.
    auto fill = [&](const Triangulation& t) {
        index.c.init(12, uint32_t(t.triangleCount()), indexId, 0, kChannelIndexList, true);
        std::memcpy(index.c.data, t.corners.data(), t.corners.size() * 4);
        if (topo.reversed) {
            reverseTriples(static_cast<int32_t*>(index.c.data), index.c.elementCount);
        }
        values.c.relatedId = indexId;
    };
    // Releases both channels and returns false, so a caller that gets false has only to skip the
    // parameter.
    auto fail = [&]() {
        values.c.freeData();
        index.c.freeData();
        return false;
    };
    // Run after fill. The corners are compared as unsigned numbers, so a negative index turns into
    // a huge one and is rejected by the same test.
    auto checked = [&]() {
        const auto* idx = static_cast<const uint32_t*>(index.c.data);
        for (uint64_t i = 0; i < uint64_t(index.c.elementCount) * 3; ++i) {
            if (idx[i] >= valueCount) {
                return fail();
            }
        }
        return true;
    };

    if (indexProperty && indexProperty->valid() && indexProperty->getNumSamples() > 0) {
        const auto sample = readOwn(mode, time, interp, *indexProperty);
        // An index array this long drops the parameter outright instead of falling through to the
        // matches by count.
        if (sample && sample->size() >= 0x7fffffffu) {
            return fail();
        }
        if (sample && sample->size() > 0) {
            Triangulation t;
            // Indices that do not triangulate, or that give a different number of triangles than
            // channel 1, are ignored here, and the value count decides below.
            if (triangulate(reinterpret_cast<const int32_t*>(sample->get()), sample->size(),
                            topo.counts, topo.faces, false, t) &&
                t.triangleCount() == topo.triangles) {
                fill(t);
                return checked();
            }
        }
    }
    // No index channel is made: the values point at channel 1, whose corners buildVoxel has
    // already checked against the vertex count. The index stays empty, which is why callers test
    // hasData() before adding it.
    if (valueCount == uint32_t(topo.vertices)) {
        values.c.relatedId = kChannelFaces;
        return true;
    }
    if (valueCount == uint32_t(topo.faceVertices)) {
        Triangulation t;
        // There are no indices of its own to pass in this case, so the face-corner total stands in
        // for the length of the index array.
        if (!triangulate(nullptr, uint64_t(topo.faceVertices), topo.counts, topo.faces, false, t) ||
            t.triangleCount() != topo.triangles) {
            return fail();
        }
        fill(t);
        return checked();
    }
    if (scope && *scope == kUniformScope) {
        // Only the faces the triangulation kept (those before the first that ran past the
        // indices, whose triangles add up to topo.triangles): a later face's count, however
        // large, is never walked.
        Triangulation t;
        t.corners.reserve(size_t(topo.triangles) * 3);
        int64_t kept = 0;
        // Repeats the face number for each corner of the triangles that face produced. With counts
        // 4, 2, 3 and three triangles in all, the quad writes six 0s, the two-vertex face writes
        // nothing, and the triangle writes three 2s. A parameter with fewer values than faces used
        // is then caught by checked().
        for (uint64_t f = 0; f < topo.faces && kept < topo.triangles; ++f) {
            const int64_t n = topo.counts[f] >= 3 ? int64_t(topo.counts[f]) - 2 : 0;
            // Overshooting means the counts do not add up to channel 1's triangles at a face
            // boundary, so faces and triangles cannot be paired. The test comes before the insert,
            // which keeps a huge count from growing the array.
            if (kept + n > topo.triangles) {
                return fail();
            }
            t.corners.insert(t.corners.end(), size_t(n) * 3, int32_t(f));
            kept += n;
        }
        if (t.triangleCount() != topo.triangles) {
            return fail();
        }
        fill(t);
        return checked();
    }
    return fail();
}

} // namespace

// Reads the decimal number at the end of a face set name, or returns -1 if there is no usable one.
// "part12" gives 12 and "part0" gives 0, while "part" and "part05" give -1. The name must not be
// null.
int32_t faceSetNumber(const char* name) {
    const size_t n = std::strlen(name);
    size_t start = n;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') {
        --start;
    }
    const size_t digits = n - start;
    // A lone zero counts as a number, but a longer run of digits that starts with zero does not.
    if (digits == 0 || (digits > 1 && name[start] == '0')) {
        return -1;
    }
    int64_t value = 0;
    for (size_t i = start; i < n; ++i) {
        value = value * 10 + (name[i] - '0');
        // Testing after each digit keeps value small enough that the next multiplication by ten
        // cannot overflow 64 bits, however many digits the name has.
        if (value > INT32_MAX) {
            return -1;
        }
    }
    return int32_t(value);
}

// Opens the schema and caches what later calls rely on. The interpolate and positionsStatic flags
// set here steer sample selection, the choice of displacement source and the bounds.
template <class SCHEMA>
AlembicMesh<SCHEMA>::AlembicMesh(AlembicFileRecord* file, const Object& object)
    : AlembicVoxel(file), m_object(object), m_schema(object.getSchema()) {
    // For polygon meshes the positions property's own sample count is used, so a mesh whose other
    // properties are animated can still count as having static positions.
    const size_t samples =
        kSubD ? m_schema.getNumSamples() : m_schema.getPositionsProperty().getNumSamples();
    positionsStatic = samples < 2 ? 1 : 0;
    // Only homogeneous topology qualifies: faces stay the same while positions change, so vertex i
    // is the same point in neighbouring samples and can be blended. With constant topology there
    // is nothing to blend, and with changing topology the vertices do not correspond.
    interpolate = m_schema.getTopologyVariance() == kHomogenousTopology ? 1 : 0;
    std::vector<std::string> names;
    m_schema.getFaceSetNames(names);
    for (const std::string& name : names) {
        m_faceSetNames.append(CharString(name.c_str()));
    }
    hasVelocities = m_schema.getVelocitiesProperty().valid() ? 1 : 0;
    const ICompoundProperty params = m_schema.getArbGeomParams();
    collectAttributeNames(params);
    collectUVSetNames(m_schema, params);
    collectMaterialPaths(params);
}

template <class SCHEMA>
AlembicMesh<SCHEMA>::~AlembicMesh() = default;

// Reports at least one set, so a mesh without face sets still counts as a single set.
template <class SCHEMA>
int32_t AlembicMesh<SCHEMA>::getNumSets() {
    return std::max(1, m_faceSetNames.count());
}

template <class SCHEMA>
CharString AlembicMesh<SCHEMA>::getName() {
    return CharString(m_object.getName().c_str());
}

template <class SCHEMA>
CharString AlembicMesh<SCHEMA>::getFullName() {
    return CharString(m_object.getFullName().c_str());
}

// An index out of range gives an empty string, which covers the set that getNumSets reports for a
// mesh with no face sets.
template <class SCHEMA>
CharString AlembicMesh<SCHEMA>::getFaceSetName(int32_t i) {
    if (i < 0 || i >= m_faceSetNames.count() || m_faceSetNames[i].isEmpty()) {
        return CharString();
    }
    return m_faceSetNames[i];
}

// Counts triangles rather than polygons: a face of n vertices gives n - 2. Counts of 4, 3 and 2
// give 2 + 1 + 0 = 3. The sum is kept in 64 bits and clamped to INT32_MAX, and a missing count
// array gives 0. Only the counts are read, so buildVoxel may end up with fewer triangles when the
// index array is too short for them.
template <class SCHEMA>
int32_t AlembicMesh<SCHEMA>::getNumFaces(double time) {
    const SampleSelection sel = selectSamplesFor(timeMode, time, interpolate != 0, m_schema);
    const auto counts = readArray(m_schema.getFaceCountsProperty(), sel.first);
    if (!counts) {
        return 0;
    }
    // Faces of fewer than three vertices make no triangles (and take none away).
    int64_t n = 0;
    for (size_t f = 0; f < counts->size(); ++f) {
        n += std::max<int64_t>(0, int64_t((*counts)[f]) - 2);
    }
    return int32_t(std::min<int64_t>(n, INT32_MAX));
}

// Fills channel 0 with the positions at the given time, one 12-byte vector per vertex. When the
// count is zero or too large it returns false before allocating anything in out.
template <class SCHEMA>
bool AlembicMesh<SCHEMA>::readPositions(MeshChannel& out, double time) {
    CountedPtr<VectorSampler> sampler;
    wrapPropertySampler(timeMode, time, m_schema.getPositionsProperty(), interpolate != 0, sampler);
    const uint32_t n = sampler->count();
    if (n < 1 || n > kMaxCount) {
        return false;
    }
    out.init(12, n, kChannelVertices, kChannelFaces, kChannelPerVertex, true);
    sampleAll(*sampler, static_cast<Vector*>(out.data));
    return true;
}

// Derives motion from the positions themselves: the position at time + interval minus the one at
// time, scaled by the velocity multiplier. A coordinate going from 1.0 to 1.5 with multiplier 2
// gives 1.0. The difference already spans the interval, so unlike in readFileVelocities it is not
// multiplied by interval.
template <class SCHEMA>
bool AlembicMesh<SCHEMA>::makeDisplacementFromNextSample(MeshChannel& out,
                                                         const MeshChannel& positions, double time,
                                                         float interval) {
    CountedPtr<VectorSampler> next;
    wrapPropertySampler(timeMode, time + double(interval), m_schema.getPositionsProperty(),
                        interpolate != 0, next);
    // Vertices are paired by index, so a different count at the later time makes the difference
    // meaningless. makeDisplacement then turns to the velocities in the file.
    if (next->count() != positions.elementCount || !positions.data) {
        return false;
    }
    const uint32_t n = positions.elementCount;
    out.init(12, n, kChannelVelocities, kChannelFaces, kChannelPerVertex, true);
    const auto* p = static_cast<const Vector*>(positions.data);
    auto* v = static_cast<Vector*>(out.data);
    const float multiplier = m_file->settings.velocityMultiplier;
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = next->sample(i) - p[i];
        if (multiplier != 1.0f) {
            v[i] = v[i] * multiplier;
        }
    }
    return true;
}

// Builds displacements from velocities stored in the file. Expects vertexCount to hold the count
// of the positions the result will be paired with. Returns false when no source is found or its
// length differs.
template <class SCHEMA>
bool AlembicMesh<SCHEMA>::readFileVelocities(MeshChannel& out, double time, float interval) {
    const bool interp = interpolate != 0;
    IV3fArrayProperty candidate = m_schema.getVelocitiesProperty();
    CountedPtr<VectorSampler> sampler;
    const CharString& named = m_file->settings.velocityAttribute;
    // The schema's own velocities are used directly unless they are missing or the settings name
    // an attribute. If the search below finds nothing, a valid schema property is still in
    // candidate and serves as the fallback.
    if (!candidate.valid() || !named.isEmpty()) {
        const ICompoundProperty params = m_schema.getArbGeomParams();
        // The name from the settings comes first and so wins over the conventional ones. When it
        // is empty, the loop skips it.
        const char* names[] = {named.c_str(), "v",        "velocities",
                               "velocity",    "Velocity", "Max_Map_Channel velocity"};
        for (const char* name : names) {
            if (!params.valid() || !name || !*name) {
                continue;
            }
            const PropertyHeader* h = params.getPropertyHeader(name);
            if (!h) {
                continue;
            }
            // A plain vector array only replaces candidate, and its sampler is made after the
            // loop. The geometry parameters below set the sampler straight away, since their
            // values sit in a nested property.
            if (h->isArray() && IV3fArrayProperty::matches(*h, kNoMatching)) {
                candidate = IV3fArrayProperty(params, name, kNoMatching);
                break;
            }
            if (IV3fGeomParam::matches(*h, kNoMatching)) {
                const IV3fGeomParam p(params, name, kNoMatching);
                // A parameter without samples does not end the search, and the next name gets its
                // turn.
                if (p.getNumSamples() > 0) {
                    wrapPropertySampler(timeMode, time, p.getValueProperty(), interp, sampler);
                    break;
                }
            } else if (IC4fGeomParam::matches(*h, kNoMatching)) {
                const IC4fGeomParam p(params, name, kNoMatching);
                if (p.getNumSamples() > 0) {
                    wrapPropertySampler(timeMode, time, p.getValueProperty(), interp, sampler);
                    break;
                }
            }
        }
    }
    if (!sampler.get()) {
        if (!candidate.valid()) {
            return false;
        }
        wrapPropertySampler(timeMode, time, candidate, interp, sampler);
    }
    const uint32_t n = sampler->count();
    // Velocities are applied by vertex index, so the array must match the positions exactly.
    if (n != uint32_t(vertexCount) || n == 0) {
        return false;
    }
    out.init(12, n, kChannelVelocities, kChannelFaces, kChannelPerVertex, true);
    auto* v = static_cast<Vector*>(out.data);
    const float multiplier = m_file->settings.velocityMultiplier;
    for (uint32_t i = 0; i < n; ++i) {
        // A stored velocity is a rate, so it is multiplied by the interval to become a
        // displacement. A velocity of 2 over an interval of 0.5 with multiplier 3 gives 2 * 0.5 *
        // 3 = 3.
        v[i] = sampler->sample(i) * interval;
        if (multiplier != 1.0f) {
            v[i] = v[i] * multiplier;
        }
    }
    return true;
}

// Prefers the difference between two positions, which needs interpolation and more than one
// position sample, and is skipped when velocitySource is 1. If that is ruled out or fails, the
// file's velocities are tried. False means neither worked, and out stays without data.
template <class SCHEMA>
bool AlembicMesh<SCHEMA>::makeDisplacement(MeshChannel& out, const MeshChannel& positions,
                                           double time, float interval) {
    if (velocitySource != 1 && interpolate != 0 && positionsStatic == 0 &&
        makeDisplacementFromNextSample(out, positions, time, interval)) {
        return true;
    }
    return readFileVelocities(out, time, interval);
}

// Builds the voxel for one moment and gives the caller ownership of it. Returns null when the mesh
// has no faces, no readable positions, no triangles, or a corner that names a vertex that does not
// exist. As a side effect it updates vertexCount, faceVertexCount and triangleCount.
template <class SCHEMA>
MeshVoxel* AlembicMesh<SCHEMA>::buildVoxel(int32_t voxelIndex, double time, float interval) {
    const AlembicFileSettings& settings = m_file->settings;
    const bool interp = interpolate != 0;
    const bool reversed = (settings.meshFlags & kAlembicReverseWinding) != 0;
    ChannelList channels;
    bool subdivide = false;
    {
        Chan c;
        addTransformChannel(c.c, time, interval);
        channels.add(c);
    }
    if (setIndex != -1) {
        Chan c;
        c.c.init(4, 1, kChannelSetIndex, 0, kChannelWholeObject, true);
        std::memcpy(c.c.data, &setIndex, 4);
        channels.add(c);
    }
    {
        Chan c;
        addVoxelIndexChannel(c.c, voxelIndex);
        channels.add(c);
    }
    // An instance carries only a reference to its source. Geometry, materials and attributes are
    // read in the other branch alone.
    if (instanceSource != -1) {
        Chan c;
        addInstanceRefChannel(*this, c.c);
        channels.add(c);
    } else {
        {
            Chan c;
            if (addInstanceListChannel(*this, c.c)) {
                channels.add(c);
            }
        }
        // Topology and material ids are taken whole from sel.first, since integers cannot be
        // blended. Positions and other sampled values do their own selection from the same time.
        const SampleSelection sel = selectSamplesFor(timeMode, time, interp, m_schema);
        typename SCHEMA::Sample sample;
        m_schema.get(sample, sel.first);
        const Int32ArraySamplePtr& counts = sample.getFaceCounts();
        if (!counts || counts->size() == 0) {
            return nullptr;
        }
        Chan positions;
        if (!readPositions(positions.c, time)) {
            // Clears the count so that none from an earlier build stays behind.
            vertexCount = 0;
            return nullptr;
        }
        // Has to come before makeDisplacement, because readFileVelocities accepts only an array of
        // this length.
        vertexCount = int32_t(positions.c.elementCount);

        Chan displacement;
        // The result can be ignored: without a displacement the channel stays invalid, and that is
        // tested before it is used further down.
        makeDisplacement(displacement.c, positions.c, time, interval);

        const Int32ArraySamplePtr& indices = sample.getFaceIndices();
        Triangulation tri;
        if (!triangulate(indices ? indices->get() : nullptr, indices ? indices->size() : 0,
                         counts->get(), counts->size(), true, tri) ||
            tri.triangleCount() == 0) {
            return nullptr;
        }
        // A face index that names no vertex would send every reader of channel 1 past channel 0.
        for (int32_t v : tri.corners) {
            if (v < 0 || v >= vertexCount) {
                return nullptr;
            }
        }
        faceVertexCount = tri.faceVertices;
        triangleCount = tri.triangleCount();
        // Done before channel 1 and the face records are copied out of tri, so both see the
        // flipped order. topo.reversed tells attachIndices to do the same for its own triples.
        if (reversed) {
            reverseWinding(tri);
        }
        const uint64_t faceCount = counts->size();
        const int32_t* faceCounts = counts->get();
        const Topology topo{faceCounts,  faceCount,       triangleCount,
                            vertexCount, faceVertexCount, reversed};

        // Vertex positions moved along displacements read without interpolation come later
        // (step 15); channel 0 is appended now and its data stays reachable.
        const size_t verticesAt = channels.list.size();
        channels.add(positions);
        {
            Chan faces;
            faces.c.init(12, uint32_t(triangleCount), kChannelFaces, 0, kChannelIndexList, true);
            std::memcpy(faces.c.data, tri.corners.data(), tri.corners.size() * 4);
            channels.add(faces);
        }

        // Material ids per face.
        std::vector<int32_t> material(faceCount, defaultMaterialId);
        // The quiet policy makes a missing property come back invalid instead of throwing, since
        // most of this array's use is optional.
        const IInt32ArrayProperty materialIds(m_schema, ".materialids",
                                              ErrorHandler::kQuietNoopPolicy, kNoMatching);
        const auto ids = readArray(materialIds, sel.first);
        if (ids && ids->size() == faceCount) {
            std::copy(ids->get(), ids->get() + faceCount, material.begin());
        } else if (settings.faceSetMode != 0) {
            // Sets are applied in order, so a face listed in two sets ends up with the id of the
            // later one.
            for (int32_t s = 0; s < m_faceSetNames.count(); ++s) {
                const IFaceSet set = m_schema.getFaceSet(m_faceSetNames[s].c_str());
                if (!set.valid()) {
                    continue;
                }
                const auto faces = readArray(set.getSchema().getFacesProperty(), sel.first);
                if (!faces) {
                    continue;
                }
                const int32_t number = faceSetNumber(m_faceSetNames[s].c_str());
                // A number at the end of the set name is the id itself; otherwise the set's
                // position is added to the default. "part7" gives 7, and "hull" as set 2 with
                // default id 10 gives 12.
                const int32_t id = number >= 0 ? number : s + defaultMaterialId;
                for (size_t k = 0; k < faces->size(); ++k) {
                    const int32_t f = (*faces)[k];
                    // Face numbers come from the file and are checked before they index the
                    // arrays. Faces with fewer than three vertices make no triangles, so their ids
                    // would not be used.
                    if (f >= 0 && uint64_t(f) < faceCount && faceCounts[f] >= 3) {
                        material[size_t(f)] = id;
                    }
                }
            }
        }
        {
            Chan records;
            records.c.init(12, uint32_t(triangleCount), kChannelFaceInfo, 0, kChannelPerFace, true);
            auto* r = static_cast<int32_t*>(records.c.data);
            for (int32_t t = 0; t < triangleCount; ++t) {
                r[3 * t] = 0;
                r[3 * t + 1] = tri.edges[size_t(t)];
                // Goes from the triangle back to the polygon it came from, so both triangles of a
                // quad get the same material.
                r[3 * t + 2] = material[size_t(tri.face[size_t(t)])];
            }
            channels.add(records);
        }

        // Material paths per triangle.
        if (m_materialPaths && !m_materialPaths->empty()) {
            CountedPtr<StringSampler> paths;
            IUInt32ArrayProperty pathIndices;
            GeometryScope scope = kUnknownScope;
            // The sampler only confirms that the parameter exists per face and holds strings. The
            // channel stores positions in m_materialPaths, not the strings themselves.
            if (createStringSampler(timeMode, 0.0, m_schema.getArbGeomParams(), "shop_materialpath",
                                    paths, SamplerOuts{&pathIndices, &scope, nullptr}) &&
                scope == kUniformScope && paths->count() > 0) {
                const auto pathIndex = readArray(pathIndices, sel.first);
                // One path per triangle the triangulation made, from the face it came from.
                std::vector<int32_t> perTriangle;
                perTriangle.reserve(size_t(triangleCount));
                bool usable = true;
                for (int32_t t = 0; t < triangleCount && usable; ++t) {
                    const uint64_t f = uint64_t(tri.face[size_t(t)]);
                    uint64_t value = f;
                    // Without an index array, face f uses entry f. With indices 0, 0, 1 and
                    // triangles that came from faces 0, 0, 1, 2, the channel holds 0, 0, 0, 1.
                    if (pathIndex) {
                        usable = f < pathIndex->size();
                        value = usable ? (*pathIndex)[f] : 0;
                    }
                    // One face that leads outside the path list stops the loop and drops the whole
                    // channel, so readers do not meet a partly filled one.
                    usable = usable && value < m_materialPaths->size();
                    if (usable) {
                        perTriangle.push_back(int32_t(value));
                    }
                }
                if (usable && perTriangle.size() == size_t(triangleCount)) {
                    Chan c;
                    c.c.init(4, uint32_t(triangleCount), kChannelMaterialPaths, 0,
                             kChannelWholeObject, true);
                    std::memcpy(c.c.data, perTriangle.data(), perTriangle.size() * 4);
                    channels.add(c);
                }
            }
        }

        // UV sets.
        const ICompoundProperty params = m_schema.getArbGeomParams();
        // Channel ids are derived from i, so a set that is skipped leaves a gap and the later sets
        // keep their numbers. The upper limit keeps the ids within the range of map channels.
        for (int32_t i = 0; i < uvSetNames.count() && i < kMaxMapChannels; ++i) {
            CountedPtr<Vector2Sampler> uv;
            IUInt32ArrayProperty uvIndices;
            GeometryScope scope = kUnknownScope;
            const SamplerOuts outs{&uvIndices, &scope, nullptr};
            const char* name = uvSetNames[i].c_str();
            // Looks for the set among the schema's own UVs first, then among the general
            // parameters as float pairs, and last as double pairs. Evaluation stops at the first
            // source that gives a sampler.
            if (!makeSampler<V2fTPTraits, AbcVector2Sampler<V2fTPTraits>>(timeMode, time, m_schema,
                                                                          name, interp, uv, outs) &&
                !makeSampler<V2fTPTraits, AbcVector2Sampler<V2fTPTraits>>(timeMode, time, params,
                                                                          name, interp, uv, outs) &&
                !makeSampler<V2dTPTraits, AbcVector2Sampler<V2dTPTraits>>(timeMode, time, params,
                                                                          name, interp, uv, outs)) {
                continue;
            }
            const uint32_t n = uv->count();
            if (n < 1 || n > kMaxCount) {
                continue;
            }
            Chan values, index;
            values.c.init(12, n, uint16_t(kChannelMapVerticesFirst + i), kChannelFaces,
                          kChannelPerVertex, true);
            auto* out = static_cast<Vector*>(values.c.data);
            for (uint32_t k = 0; k < n; ++k) {
                const Vector2f e = uv->sample(k);
                // Map channels hold three floats per entry, so the third coordinate is filled with
                // zero.
                out[k] = Vector(e.u, e.v, 0.0f);
            }
            // On false the values have already been freed, so skipping the set is enough. On true
            // an empty index means the values share channel 1's triples.
            if (!attachIndices(values, uint16_t(kChannelMapFacesFirst + i), &uvIndices, &scope,
                               topo, timeMode, time, interp, index)) {
                continue;
            }
            channels.add(values);
            if (index.hasData()) {
                channels.add(index);
            }
        }

        // Normals.
        bool compute = false;
        bool fromFile = false;
        const float angle = settings.smoothingAngle;
        if (settings.previewBuild != 0) {
            // Neither normals nor subdivision while the preview is built.
        } else if (kSubD) {
            if (settings.subdivision[1] >= 1) {
                subdivide = true;
            } else {
                compute = (settings.normalsMode == 1 || settings.normalsMode == 2) && angle > 0.0f;
            }
        } else if (settings.subdivisionSwitch != 0 && settings.subdivision[1] > 0) {
            subdivide = true;
        } else if (settings.normalsMode == 1) {
            compute = angle > 0.0f;
        } else {
            fromFile = true;
        }
        // Resolved at compile time because the subdivision schema has no normals parameter, so
        // this block would not compile for it.
        if constexpr (!kSubD) {
            if (fromFile) {
                const IN3fGeomParam& normals = m_schema.getNormalsParam();
                bool made = false;
                if (normals.valid() && normals.getNumSamples() >= 1) {
                    AbcVectorSampler<N3fTPTraits> sampler;
                    sampler.init(timeMode, time, normals.getValueProperty(), interp);
                    const uint32_t n = sampler.count();
                    if (n >= 1 && n <= kMaxCount) {
                        Chan values, index;
                        values.c.init(12, n, kChannelNormals, kChannelNormalFaces,
                                      kChannelPerVertex, true);
                        auto* out = static_cast<Vector*>(values.c.data);
                        const bool negate = (settings.meshFlags & kAlembicNegateNormals) != 0;
                        for (uint32_t k = 0; k < n; ++k) {
                            out[k] = negate ? -sampler.sample(k) : sampler.sample(k);
                        }
                        // Normals without indices pass an invalid property, which sends
                        // attachIndices to its matches by count. The scope is passed as null, so
                        // one normal per face is not accepted.
                        const IUInt32ArrayProperty normalIndices = normals.isIndexed()
                                                                       ? normals.getIndexProperty()
                                                                       : IUInt32ArrayProperty();
                        if (attachIndices(values, kChannelNormalFaces, &normalIndices, nullptr,
                                          topo, timeMode, time, interp, index)) {
                            channels.add(values);
                            if (index.hasData()) {
                                channels.add(index);
                            }
                            made = true;
                        }
                    }
                }
                // Only mode 2 falls back to computing, and only when no file normals were
                // attached.
                compute = !made && settings.normalsMode == 2 && angle > 0.0f;
            }
        }
        if (compute) {
            debugPrintf("Start computing smooth normals\n");
            const auto started = std::chrono::steady_clock::now();
            SmoothMeshInfoBuffer info;
            // Reads the positions through the list, since channel 0 was appended to it earlier.
            // They have not yet been moved along the displacements, as that happens further down.
            info.vertices = static_cast<const float*>(channels.list[verticesAt].data);
            for (const MeshChannel& c : channels.list) {
                if (c.id == kChannelFaces) {
                    info.triangles = static_cast<const uint32_t*>(c.data);
                }
            }
            info.vertexCount = uint32_t(vertexCount);
            info.triangleCount = triangleCount;
            info.angle = angle;
            // An angle of practically 180 degrees would separate no faces, so the angle test is
            // switched off for it.
            info.useAngle = angle < 179.999f ? 1 : 0;
            Chan normals, index;
            // The creator is given pointers to these two channels to fill, so both must stay alive
            // until computeSmoothedNormals returns.
            MeshVoxelSmoothMeshCreator creator(&normals.c, &index.c);
            const bool done = computeSmoothedNormals(creator, info);
            const double elapsed = std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - started)
                                       .count();
            // elapsed is in milliseconds, and the factor turns it into seconds for the message.
            debugPrintf("Finished computing smooth normals %.3f\n", elapsed * 0.001);
            if (done && normals.hasData()) {
                channels.add(normals);
                if (index.hasData()) {
                    channels.add(index);
                }
            }
        }

        // Displacements.
        if (displacement.c.isValid()) {
            // Without interpolation the positions are those of the chosen sample, so they are
            // carried forward to the requested time. The displacement covers one interval and is
            // scaled to the part needed: weight 0.01 with interval 0.04 gives a factor of 0.25. A
            // zero interval is excluded because it is the divisor.
            if (!interp && !weightIsZero(sel.weight) && interval != 0.0f) {
                const float factor = float(sel.weight / double(interval));
                auto* p = static_cast<Vector*>(channels.list[verticesAt].data);
                const auto* v = static_cast<const Vector*>(displacement.c.data);
                for (int32_t k = 0; k < vertexCount; ++k) {
                    p[k] = p[k] + v[k] * factor;
                }
            }
            // Released once, so the same channel value can go into the list and also serve as the
            // source of the alias.
            const MeshChannel velocity = displacement.release();
            channels.add(velocity);
            Chan alias;
            if (addVelocityAlias(alias.c, velocity)) {
                channels.add(alias);
            }
        }

        // User map channels.
        for (int32_t i = 0; i < getNumUserMapChannels(); ++i) {
            Chan values, index;
            IUInt32ArrayProperty mapIndices;
            GeometryScope scope = kUnknownScope;
            if (!addUserMapChannel(values.c, params, time, i, &mapIndices, &scope)) {
                continue;
            }
            // The index channel's id is the value channel's id plus 1000, so the two can be
            // matched by number.
            if (!attachIndices(values, uint16_t(values.c.id + 1000), &mapIndices, &scope, topo,
                               timeMode, time, interp, index)) {
                continue;
            }
            channels.add(values);
            if (index.hasData()) {
                channels.add(index);
            }
        }

        // Object id.
        {
            // The default stands unless the parameters hold an integer array under this name with
            // at least one element, and then its first element is used.
            int32_t objectId = defaultObjectId;
            const PropertyHeader* h =
                params.valid() ? params.getPropertyHeader("kovaObjectID") : nullptr;
            if (h && h->isArray() && IInt32ArrayProperty::matches(*h, kNoMatching)) {
                const auto value =
                    readOwn(timeMode, time, interp,
                            IInt32ArrayProperty(params, "kovaObjectID", kNoMatching));
                if (value && value->size() > 0) {
                    objectId = (*value)[0];
                }
            }
            Chan c;
            c.c.init(4, 1, kChannelObjectId, 0, kChannelWholeObject, true);
            std::memcpy(c.c.data, &objectId, 4);
            channels.add(c);
        }
        {
            Chan c;
            if (buildUserAttributes(m_schema, timeMode, interp, time, c.c)) {
                channels.add(c);
            }
        }
        if constexpr (kSubD) {
            // Adds an index array and its sharpness array together or not at all, since one is of
            // no use without the other. Used for creases first and then for corners.
            auto pair = [&](const IInt32ArrayProperty& where, const IFloatArrayProperty& what,
                            uint16_t whereId, uint16_t whatId) {
                if (!where.valid() || !what.valid()) {
                    return;
                }
                const auto a = readOwn(timeMode, time, interp, where);
                const auto b = readOwn(timeMode, time, interp, what);
                if (!a || !b || a->size() < 1 || a->size() > kMaxCount || b->size() < 1 ||
                    b->size() > kMaxCount) {
                    return;
                }
                Chan ca, cb;
                ca.c.init(4, uint32_t(a->size()), whereId, 0, 0, true);
                std::memcpy(ca.c.data, a->get(), a->size() * 4);
                cb.c.init(4, uint32_t(b->size()), whatId, 0, 0, true);
                std::memcpy(cb.c.data, b->get(), b->size() * 4);
                channels.add(ca);
                channels.add(cb);
            };
            pair(m_schema.getCreaseIndicesProperty(), m_schema.getCreaseSharpnessesProperty(),
                 kChannelCreaseEdges, kChannelCreaseValues);
            pair(m_schema.getCornerIndicesProperty(), m_schema.getCornerSharpnessesProperty(),
                 kChannelCornerVertices, kChannelCornerValues);
        }
    }

    // Subdivision works on the assembled voxel, so the channels must be handed over first. Sorting
    // follows it, so that the final set of channels is the one put in order.
    auto voxel = std::make_unique<MeshVoxel>();
    voxel->voxelIndex = voxelIndex;
    voxel->replaceChannels(channels.take(), false);
    if (subdivide) {
        voxel->subdivide(settings.subdivision, m_file->subdivisionThreads);
    }
    voxel->sortChannels();
    voxel->setUserData(m_file->voxelUserData);
    return voxel.release();
}

// Uses the bounds stored in the file, moved to world space by the transform at that time, and so
// reads no vertices.
template <class SCHEMA>
Box AlembicMesh<SCHEMA>::boxAt(double time) {
    const bool interp = interpolate != 0;
    const SampleSelection sel = selectSamplesFor(timeMode, time, interp, m_schema);
    return buildDetail::storedBounds(m_schema.getSelfBoundsProperty(), sel, interp,
                                     getWorldTransform(time));
}

// Supplies the computation to cachedBounds as a callback. Depending on the settings, the box comes
// from the actual vertices over the interval or from the bounds stored in the file.
template <class SCHEMA>
void AlembicMesh<SCHEMA>::getBBox(Box& out, double time, float interval) {
    out = cachedBounds(time, interval, [&](Box& box) {
        if ((m_file->settings.boundsMode & kBoundsOverInterval) != 0) {
            box = getMotionBounds(time, interval);
            return;
        }
        box = boxAt(time);
        // A moving object also needs its box at the end of the interval, and the result is the
        // union of the two.
        if (!isStatic()) {
            box.add(boxAt(time + double(interval)));
        }
    });
}

// Encloses the vertices at both ends of the interval, using the same displacement source as
// buildVoxel. Each end has its own world transform, so object motion counts as well as
// deformation. Unreadable positions give the box as default-constructed.
template <class SCHEMA>
Box AlembicMesh<SCHEMA>::getMotionBounds(double time, float interval) {
    Box box;
    Chan positions;
    if (!readPositions(positions.c, time) || !positions.c.isValid()) {
        return box;
    }
    // Needed before makeDisplacement, which checks file velocities against this count.
    vertexCount = int32_t(positions.c.elementCount);
    Chan displacement;
    makeDisplacement(displacement.c, positions.c, time, interval);
    const TraceTransform w0 = getWorldTransform(time);
    const TraceTransform w1 = getWorldTransform(time + double(interval));
    const auto* p = static_cast<const Vector*>(positions.c.data);
    const uint32_t n = positions.c.elementCount;
    if (displacement.c.isValid()) {
        const auto* v = static_cast<const Vector*>(displacement.c.data);
        if (interpolate != 0) {
            for (uint32_t i = 0; i < n; ++i) {
                extend(box, apply(w0, p[i]));
                extend(box, apply(w1, p[i] + v[i]));
            }
        } else {
            const SampleSelection sel = selectSamplesFor(timeMode, time, false, m_schema);
            // The same shift buildVoxel applies to non-interpolated positions. With p = 1, v = 2
            // and f = 0.25, the vertex starts at 1.5 and ends at 3.5.
            const float f = float(sel.weight) / interval;
            for (uint32_t i = 0; i < n; ++i) {
                const Vector q = p[i] + v[i] * f;
                extend(box, apply(w0, q));
                extend(box, apply(w1, q + v[i]));
            }
        }
        return box;
    }
    // With no displacement and no usable change in position, only the world transform can move the
    // vertices.
    if (interpolate == 0 || positionsStatic != 0) {
        for (uint32_t i = 0; i < n; ++i) {
            extend(box, apply(w0, p[i]));
            extend(box, apply(w1, p[i]));
        }
        return box;
    }
    CountedPtr<VectorSampler> next;
    wrapPropertySampler(timeMode, time + double(interval), m_schema.getPositionsProperty(), true,
                        next);
    // Reached when positions are animated but no displacement could be made, for example when
    // velocitySource is 1 and the file has no matching velocities. If the later sample has too few
    // vertices, the current positions are used for both ends.
    const bool enough = next->count() >= n;
    for (uint32_t i = 0; i < n; ++i) {
        extend(box, apply(w0, p[i]));
        extend(box, apply(w1, enough ? next->sample(i) : p[i]));
    }
    return box;
}

// The member templates are defined in this source file, so other code can link only against the
// schemas instantiated here.
template class AlembicMesh<IPolyMeshSchema>;
template class AlembicMesh<ISubDSchema>;

} // namespace KUtils
