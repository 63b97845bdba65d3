/*
 * Holds a triangle mesh as flat arrays for the subdivider and converts it from and to the channels
 * of a MeshVoxel. loadFromVoxel checks the channels, points the arrays at their data, unpacks the
 * face records into material ids and packed visibility words, and rebuilds the polygons last. The
 * setters then replace single arrays without refreshing what was derived from the old ones, so
 * normals and polygons have to be recomputed or cleared explicitly. storeToVoxel copies the arrays
 * into new channels first and only afterwards frees the voxel's old data.
 */
#include "scene/subdivision/mesh_voxel_mesh_info.h"

#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

// Per-triangle record of channel 6: an unused word, the three visibility bits, the material id.
struct FaceInfo {
    int32_t unused;
    // Bit e is set when edge e of the triangle is visible; loading keeps just the low three bits.
    int32_t visibility;
    int32_t materialId;
};

// count is in units of T, not channel elements: a face channel of 10 triangles is passed as 30
// ints. It is narrowed to 32 bits here, so callers compare it with INT32_MAX first.
template <class T>
PtrArray<T> borrow(const MeshChannel& channel, uint64_t count) {
    return PtrArray<T>(static_cast<T*>(channel.data), nullptr, int32_t(count), 0);
}

// True when every index of a count-long list lies in [0, limit).
bool indicesBelow(const int* indices, int64_t count, int64_t limit) {
    for (int64_t i = 0; i < count; ++i) {
        if (indices[i] < 0 || indices[i] >= limit) {
            return false;
        }
    }
    return true;
}

// A channel whose elements are points or index triples (12 bytes) with data when not empty.
bool isTripleChannel(const MeshChannel& channel) {
    return channel.elementSize == 12 && (channel.elementCount == 0 || channel.data);
}

// A new channel owning a copy of bytes.
MeshChannel ownedChannel(uint16_t id, uint16_t relatedId, uint32_t count, uint32_t flags,
                         const void* data) {
    MeshChannel channel;
    channel.init(12, count, id, relatedId, flags, true);
    // An empty array may have a null pointer, which memcpy must not be given even for zero bytes.
    if (count) {
        std::memcpy(channel.data, data, size_t(count) * 12);
    }
    return channel;
}

} // namespace

// --- MeshVoxelMapChannel -------------------------------------------------------------------

MeshVoxelMapChannel::MeshVoxelMapChannel(int number, bool sharesGeometryFaces,
                                         const PtrArray<Vector>& verts, const PtrArray<int>& faces)
    : m_verts(verts), m_faces(faces), m_number(number), m_sharesGeometryFaces(sharesGeometryFaces) {
}

MeshVoxelMapChannel::~MeshVoxelMapChannel() = default;

void MeshVoxelMapChannel::setMapVerts(const PtrArray<Vector>& verts) {
    m_verts = verts;
}
int MeshVoxelMapChannel::getNumMapVerts() {
    return m_verts.count();
}
Vector* MeshVoxelMapChannel::getMapVerts() {
    return m_verts.data();
}
void MeshVoxelMapChannel::setMapFaces(const PtrArray<int>& faces) {
    m_faces = faces;
}
// The faces are one flat list with three indices per triangle, so 12 ints make 4 faces.
int MeshVoxelMapChannel::getNumMapFaces() {
    return m_faces.count() / 3;
}
int* MeshVoxelMapChannel::getMapFaces() {
    return m_faces.data();
}
int MeshVoxelMapChannel::getChannelNumber() {
    return m_number;
}
int MeshVoxelMapChannel::mapChannelNoOpA() {
    return 0;
}
int MeshVoxelMapChannel::mapChannelNoOpB() {
    return 0;
}

// --- MeshVoxelMeshInfo: the plain mesh ------------------------------------------------------

MeshVoxelMeshInfo::~MeshVoxelMeshInfo() = default;

int MeshVoxelMeshInfo::getNumVerts() {
    return m_verts.count();
}
int MeshVoxelMeshInfo::getNumFaces() {
    return m_faces.count() / 3;
}
// Normals are per vertex, so this reports the vertex count even when m_normals has not been
// computed or was cleared.
int MeshVoxelMeshInfo::getNumNormals() {
    return m_verts.count();
}
Vector* MeshVoxelMeshInfo::getVerts() {
    return m_verts.data();
}
Vector* MeshVoxelMeshInfo::getNormals() {
    return m_normals.data();
}
int* MeshVoxelMeshInfo::getFaces() {
    return m_faces.data();
}
// Normals use the same indices as the vertices, so the geometry faces serve for both.
int* MeshVoxelMeshInfo::getNormalFaces() {
    return m_faces.data();
}
int MeshVoxelMeshInfo::getNumMapChannels() {
    return m_mapChannels.count();
}
MapChannelBase* MeshVoxelMeshInfo::getMapChannel(int i) {
    if (i < 0 || i >= m_mapChannels.count()) {
        return nullptr;
    }
    return &m_mapChannels[i];
}
void MeshVoxelMeshInfo::baseNoOp() {}

// --- MeshVoxelMeshInfo: subdivision data ----------------------------------------------------

int MeshVoxelMeshInfo::getNumPolygons() {
    return m_polygons.count();
}
Polygon* MeshVoxelMeshInfo::getPolygons() {
    return m_polygons.polygons();
}
void MeshVoxelMeshInfo::clearPolygons() {
    m_polygons.clear();
}
// Replaces the vertices alone. Normals and polygons stay as they were until computeNormals and
// rebuildPolygons run again.
void MeshVoxelMeshInfo::setVerts(const PtrArray<Vector>& verts) {
    m_verts = verts;
}
void MeshVoxelMeshInfo::setFaces(const PtrArray<int>& faces) {
    m_faces = faces;
}
void MeshVoxelMeshInfo::endUpdate() {}

// Sums the face normals at each vertex and then scales the sums to unit length. The new array
// replaces m_normals only once it is complete, with one entry per vertex.
void MeshVoxelMeshInfo::computeNormals() {
    const int n = getNumVerts();
    PtrArray<Vector> normals = PtrArray<Vector>::make(n);
    const Vector* p = m_verts.data();
    const int* f = m_faces.data();
    Vector* out = normals.data();
    const int triangles = getNumFaces();
    for (int t = 0; t < triangles; ++t) {
        const int a = f[3 * t], b = f[3 * t + 1], c = f[3 * t + 2];
        // Faces set from outside are not trusted to index inside the vertices.
        if (a < 0 || b < 0 || c < 0 || a >= n || b >= n || c >= n) {
            continue;
        }
        const Vector u = p[b] - p[a];
        const Vector v = p[c] - p[a];
        // The cross product is left unnormalised, so its length of twice the area weights larger
        // triangles more. With u = (1, 0, 0) and v = (0, 1, 0) it is (0, 0, 1); doubling both
        // sides gives (0, 0, 4).
        const Vector face(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
        out[a] = out[a] + face;
        out[b] = out[b] + face;
        out[c] = out[c] + face;
    }
    for (int i = 0; i < normals.count(); ++i) {
        const float length = std::sqrt(dot(out[i], out[i]));
        // A vertex of no (or only degenerate) triangles keeps the zero normal, not NaN.
        if (length > 0.0f) {
            out[i] = out[i] * (1.0f / length);
        }
    }
    m_normals = std::move(normals);
}

void MeshVoxelMeshInfo::afterNormals() {}
void MeshVoxelMeshInfo::clearNormals() {
    m_normals.release();
}
int* MeshVoxelMeshInfo::getMaterialIDs() {
    return m_materialIds.data();
}
void MeshVoxelMeshInfo::setMaterialIDs(const PtrArray<int>& ids) {
    m_materialIds = ids;
}

// Returns the edge's mask bit rather than 1, so a visible edge 2 gives 4: test for nonzero, not
// for equality with 1. An edge number outside 0 to 2 counts as hidden, while a mesh without words
// shows every edge.
int MeshVoxelMeshInfo::isEdgeVisible(int face, int edge) {
    if (edge < 0 || edge > 2) {
        return 0;
    }
    if (!m_visibility.data()) {
        return 1;
    }
    // A word beyond an array set too short counts as visible rather than being read.
    if (face < 0 || face / 10 >= m_visibility.count()) {
        return 1;
    }
    // Each word holds ten triangles of three bits. Face 23 is in word 2, shifted by 9, so its
    // edges are bits 9, 10 and 11.
    return (uint32_t(m_visibility[face / 10]) >> (3 * (face % 10))) & (1u << edge);
}

void MeshVoxelMeshInfo::setEdgeVisibility(const PtrArray<int>& words) {
    m_visibility = words;
}
void MeshVoxelMeshInfo::clearEdgeVisibility() {
    m_visibility.release();
}
void MeshVoxelMeshInfo::clearMapChannels() {
    m_mapChannels.clear();
}
PtrArray<int> MeshVoxelMeshInfo::getCreaseEdges() {
    return m_creaseEdges;
}
PtrArray<float> MeshVoxelMeshInfo::getCreaseSharpness() {
    return m_creaseSharpness;
}
float MeshVoxelMeshInfo::floatQueryA() {
    return 0.0f;
}
PtrArray<int> MeshVoxelMeshInfo::getCornerVerts() {
    return m_cornerVerts;
}
PtrArray<float> MeshVoxelMeshInfo::getCornerSharpness() {
    return m_cornerSharpness;
}
float MeshVoxelMeshInfo::floatQueryB() {
    return 0.0f;
}
PtrArray<Vector> MeshVoxelMeshInfo::getVelocities() {
    return m_velocities;
}
void MeshVoxelMeshInfo::setVelocities(const PtrArray<Vector>& velocities) {
    m_velocities = velocities;
}
PtrArray<int> MeshVoxelMeshInfo::getPolygonStarts() {
    return m_polygonStarts;
}
void MeshVoxelMeshInfo::subdivNoOpA() {}
void MeshVoxelMeshInfo::subdivNoOpB() {}
void MeshVoxelMeshInfo::setAuxIntArray(const PtrArray<int>& values) {
    m_auxInts = values;
}
PtrArray<int> MeshVoxelMeshInfo::getAuxIntArray() {
    return m_auxInts;
}

// The number is not checked here; storeToVoxel leaves out channels whose number is outside 0 to
// kMaxMapChannels - 1.
void MeshVoxelMeshInfo::addMapChannel(const MeshVoxelMapChannel& channel) {
    m_mapChannels.append(channel);
}
void MeshVoxelMeshInfo::setCreases(const PtrArray<int>& edges, const PtrArray<float>& sharpness) {
    m_creaseEdges = edges;
    m_creaseSharpness = sharpness;
}
void MeshVoxelMeshInfo::setCorners(const PtrArray<int>& verts, const PtrArray<float>& sharpness) {
    m_cornerVerts = verts;
    m_cornerSharpness = sharpness;
}
void MeshVoxelMeshInfo::setPolygonStarts(const PtrArray<int>& starts) {
    m_polygonStarts = starts;
}
// Neither setFaces nor setEdgeVisibility calls this, so the polygon list keeps describing the
// earlier state until it is run again.
void MeshVoxelMeshInfo::rebuildPolygons() {
    m_polygons = reconstructPolygons(*this);
}

// --- Loading and storing --------------------------------------------------------------------

void MeshVoxelMeshInfo::loadFromVoxel(const MeshVoxel& voxel) {
    const MeshChannel* vertices = voxel.getLaidOutChannel(kChannelVertices);
    const MeshChannel* faces = voxel.getLaidOutChannel(kChannelFaces);
    if (!vertices || !faces) {
        return;
    }
    const uint64_t numVerts = vertices->elementCount;
    const uint64_t numFaces = faces->elementCount;
    // The flat index list is counted in an int, so the limit applies to three times the face
    // count: at most 715827882 triangles. The product is formed in 64 bits and cannot wrap before
    // the comparison.
    if (numVerts > uint64_t(INT32_MAX) || 3 * numFaces > uint64_t(INT32_MAX)) {
        return;
    }
    const int* faceIndices = static_cast<const int*>(faces->data);
    // This has to pass before the arrays are taken over, since a bad index would make later code
    // read outside the vertices.
    if (!indicesBelow(faceIndices, int64_t(3 * numFaces), int64_t(numVerts))) {
        return;
    }
    m_verts = borrow<Vector>(*vertices, numVerts);
    m_faces = borrow<int>(*faces, 3 * numFaces);

    const int triangles = int(numFaces);
    m_materialIds = PtrArray<int>::make(triangles);
    m_visibility = PtrArray<int>::make(visibilityWordCount(triangles));
    std::memset(m_materialIds.data(), 0, m_materialIds.byteSize());
    // The words must start at zero because the loop below only ORs bits into them.
    std::memset(m_visibility.data(), 0, m_visibility.byteSize());
    // A masked preview voxel may keep more face records than triangles: only the records of
    // existing triangles are read. Triangles without a record show all their edges.
    const MeshChannel* faceInfo = voxel.getLaidOutChannel(kChannelFaceInfo);
    const int withInfo = faceInfo ? int(std::min<uint64_t>(faceInfo->elementCount, numFaces)) : 0;
    const auto* info = faceInfo ? static_cast<const FaceInfo*>(faceInfo->data) : nullptr;
    for (int t = 0; t < triangles; ++t) {
        // Masking with 7 keeps stray higher bits of a record from spilling into the next
        // triangle's place in the word.
        const uint32_t bits = t < withInfo ? uint32_t(info[t].visibility) & 7u : 7u;
        m_materialIds[t] = t < withInfo ? info[t].materialId : 0;
        // Triangle 12 with bits 5 goes to word 1, shifted by 6, and so adds 320.
        m_visibility[t / 10] = int(uint32_t(m_visibility[t / 10]) | (bits << (3 * (t % 10))));
    }

    const MeshChannel* creaseEdges = voxel.getLaidOutChannel(kChannelCreaseEdges);
    const MeshChannel* creaseValues = voxel.getLaidOutChannel(kChannelCreaseValues);
    // Edges and sharpness are accepted only together; if either channel is missing or too long,
    // neither member changes. Corners below follow the same rule.
    if (creaseEdges && creaseValues && creaseEdges->elementCount <= uint64_t(INT32_MAX) &&
        creaseValues->elementCount <= uint64_t(INT32_MAX)) {
        m_creaseEdges = borrow<int>(*creaseEdges, creaseEdges->elementCount);
        m_creaseSharpness = borrow<float>(*creaseValues, creaseValues->elementCount);
    }
    const MeshChannel* cornerVerts = voxel.getLaidOutChannel(kChannelCornerVertices);
    const MeshChannel* cornerValues = voxel.getLaidOutChannel(kChannelCornerValues);
    if (cornerVerts && cornerValues && cornerVerts->elementCount <= uint64_t(INT32_MAX) &&
        cornerValues->elementCount <= uint64_t(INT32_MAX)) {
        m_cornerVerts = borrow<int>(*cornerVerts, cornerVerts->elementCount);
        m_cornerSharpness = borrow<float>(*cornerValues, cornerValues->elementCount);
    }

    for (int i = 0; i < voxel.getNumChannels(); ++i) {
        // A map channel is recognised by its id range. One that fails a check is skipped and the
        // remaining ones still load.
        const MeshChannel& map = voxel.channel(i);
        if (map.id < kChannelMapVerticesFirst ||
            map.id >= kChannelMapVerticesFirst + kMaxMapChannels || !isTripleChannel(map) ||
            map.elementCount > uint64_t(INT32_MAX)) {
            continue;
        }
        // relatedId names the channel with this map's triangles, which can be its own face channel
        // or the geometry faces.
        const MeshChannel* mapFaces = voxel.getChannel(map.relatedId);
        if (!mapFaces || !isTripleChannel(*mapFaces) ||
            3 * uint64_t(mapFaces->elementCount) > uint64_t(INT32_MAX)) {
            continue;
        }
        const int64_t indexCount = 3 * int64_t(mapFaces->elementCount);
        // The limit is the map's own vertex count, not the mesh's: a map with 4 vertices accepts
        // only indices 0 to 3, even when it uses the geometry faces.
        if (!indicesBelow(static_cast<const int*>(mapFaces->data), indexCount,
                          int64_t(map.elementCount))) {
            continue;
        }
        // The channel number is the offset of the id in its range, so kChannelMapVerticesFirst + 2
        // becomes number 2. storeToVoxel reverses this.
        addMapChannel(MeshVoxelMapChannel(
            map.id - kChannelMapVerticesFirst, mapFaces->id == kChannelFaces,
            borrow<Vector>(map, map.elementCount), borrow<int>(*mapFaces, uint64_t(indexCount))));
    }

    if (const MeshChannel* velocities = voxel.getLaidOutChannel(kChannelVelocities)) {
        if (velocities->elementCount <= uint64_t(INT32_MAX)) {
            m_velocities = borrow<Vector>(*velocities, velocities->elementCount);
        }
    }
    if (const MeshChannel* starts = voxel.getLaidOutChannel(kChannelHoles)) {
        if (starts->elementCount <= uint64_t(INT32_MAX)) {
            m_polygonStarts = borrow<int>(*starts, starts->elementCount);
        }
    }
    // Runs last because reconstructPolygons receives the whole object and should find the arrays
    // above already filled.
    rebuildPolygons();
}

// Rebuilds the voxel's channel list from the arrays. Creases, corners and polygon starts are not
// written, so old channels of those kinds survive only if they are flagged kChannelWholeObject.
void MeshVoxelMeshInfo::storeToVoxel(MeshVoxel& voxel) {
    const int numVerts = getNumVerts();
    const int triangles = getNumFaces();
    // Existing normals are reused when there is one per vertex; otherwise, as after a change in
    // vertex count or clearNormals, they are computed now.
    if (m_normals.count() != numVerts || !m_normals.data()) {
        computeNormals();
    }
    std::vector<MeshChannel> channels;
    // Enough room for the five fixed channels, two for each map channel and all old channels that
    // might be kept.
    channels.reserve(size_t(8 + 2 * m_mapChannels.count()) + size_t(voxel.getNumChannels()));
    channels.push_back(ownedChannel(kChannelVertices, kChannelFaces, uint32_t(numVerts),
                                    kChannelPerVertex, m_verts.data()));
    channels.push_back(
        ownedChannel(kChannelFaces, 0, uint32_t(triangles), kChannelIndexList, m_faces.data()));

    MeshChannel faceInfo;
    faceInfo.init(12, uint32_t(triangles), kChannelFaceInfo, 0, kChannelPerFace, true);
    auto* info = static_cast<FaceInfo*>(faceInfo.data);
    const int* ids = getMaterialIDs();
    // The bits as isEdgeVisible answers them: all visible without words or past the last one.
    const int* words = m_visibility.data();
    const int wordCount = words ? m_visibility.count() : 0;
    const int idCount = ids ? m_materialIds.count() : 0;
    for (int t = 0; t < triangles; ++t) {
        // Reads all three bits of a triangle at once, the reverse of the packing in loadFromVoxel:
        // 320 in word 1 gives 5 for triangle 12.
        const int bits =
            t / 10 < wordCount ? int((uint32_t(words[t / 10]) >> (3 * (t % 10))) & 7u) : 7;
        info[t] = FaceInfo{0, bits, t < idCount ? ids[t] : 0};
    }
    channels.push_back(faceInfo);
    channels.push_back(ownedChannel(kChannelNormals, kChannelFaces, uint32_t(numVerts),
                                    kChannelPerVertex, m_normals.data()));

    for (int i = 0; i < m_mapChannels.count(); ++i) {
        MeshVoxelMapChannel& map = m_mapChannels[i];
        const int number = map.getChannelNumber();
        // An offset outside the range would produce an id beyond those reserved for map channels,
        // so such a channel is not stored.
        if (number < 0 || number >= kMaxMapChannels) {
            continue;
        }
        // Reference 1 attaches the map vertices to the mesh's corners, so it holds only while
        // the map faces still equal the mesh's faces index by index.
        const bool shares =
            map.sharesGeometryFaces() && map.mapFaces().count() == m_faces.count() &&
            (m_faces.count() == 0 ||
             std::memcmp(map.getMapFaces(), m_faces.data(), m_faces.byteSize()) == 0);
        const auto facesId = uint16_t(kChannelMapFacesFirst + number);
        // With number 2 and shared faces, the vertices refer to kChannelFaces and no face channel
        // follows. Otherwise they refer to kChannelMapFacesFirst + 2, which is written next.
        channels.push_back(ownedChannel(
            uint16_t(kChannelMapVerticesFirst + number), shares ? uint16_t(kChannelFaces) : facesId,
            uint32_t(map.getNumMapVerts()), kChannelPerVertex, map.getMapVerts()));
        if (!shares) {
            channels.push_back(ownedChannel(facesId, 0, uint32_t(map.getNumMapFaces()),
                                            kChannelIndexList, map.getMapFaces()));
        }
    }
    // Velocities are stored only while they still match the vertices one to one; those left from a
    // mesh of another size are dropped.
    if (m_velocities.count() == numVerts && m_velocities.data()) {
        channels.push_back(ownedChannel(kChannelVelocities, kChannelFaces, uint32_t(numVerts),
                                        kChannelPerVertex, m_velocities.data()));
    }

    // This must come after all the copying above, because arrays filled by loadFromVoxel may still
    // point into the old channels. For the same reason, do not read such arrays once this method
    // has run. Whole-object channels do not depend on the rebuilt geometry here and are carried
    // over with their data unfreed.
    for (int i = 0; i < voxel.getNumChannels(); ++i) {
        MeshChannel& old = voxel.channel(i);
        if (old.flags & kChannelWholeObject) {
            channels.push_back(old);
        } else {
            old.freeData();
        }
    }
    // Asked before the list is replaced: the new channels are in the order they were built, so a
    // voxel that was sorted has to be sorted again.
    const bool sorted = voxel.isSorted();
    voxel.replaceChannels(std::move(channels), false);
    if (sorted) {
        voxel.sortChannels();
    }
}

} // namespace KUtils
