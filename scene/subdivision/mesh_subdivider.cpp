/*
 * Subdivides a polygon mesh and its map channels with OpenSubdiv and writes the refined triangles
 * back into the same mesh. setup records the request and must come before subdivide, which checks
 * it, prepares the topology and runs one work item per map channel plus one for the geometry. Each
 * item builds a refiner from a descriptor and interpolates through its levels to the last one.
 * Channel items write to their own channel, while the geometry item only fills a
 * SubdivisionResult, which is stored after all items have ended. A reference mesh of equal
 * topology is refined alongside.
 */
#include "scene/subdivision/mesh_subdivider.h"

#include "core/exception_msg.h"
#include "core/progress_callback.h"
#include "core/thread_manager.h"
#include "scene/subdivision/mesh_info.h"
#include "scene/subdivision/mesh_subdivider_impl.h"
#include "scene/subdivision/polygon_list.h"
#include "scene/subdivision/topology_descriptor.h"

#include <opensubdiv/far/error.h>
#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace KUtils {

namespace Far = OpenSubdiv::Far;
namespace Sdc = OpenSubdiv::Sdc;

namespace {

// OpenSubdiv's callbacks are plain function pointers with one process-wide target: the
// reporter of the last setup, until its first refiner is built or its subdivider is gone. Every
// message and every change of the target takes this lock, so no reporter is called after its
// subdivider let go of it.
std::mutex g_messageLock;
// g_target and g_targetOwner change together under g_messageLock. The owner is only compared as an
// address, so that one subdivider cannot clear a target that a later setup has installed.
ProgressCallback* g_target = nullptr;
const void* g_targetOwner = nullptr;
std::once_flag g_callbacksInstalled;

// The reporter runs with g_messageLock held, so it must not set up or destroy a subdivider from
// inside its callback: that would take the same non-recursive mutex again.
void onError(Far::ErrorType type, const char* message) {
    std::lock_guard<std::mutex> lock(g_messageLock);
    if (type != Far::FAR_NO_ERROR && g_target) {
        reportError(g_target, "OpenSubdiv: %s", message ? message : "");
    }
}

void onWarning(const char* message) {
    std::lock_guard<std::mutex> lock(g_messageLock);
    if (g_target) {
        reportWarning(g_target, "OpenSubdiv: %s", message ? message : "");
    }
}

// Makes reporter the receiver of OpenSubdiv's messages, replacing that of an earlier setup. With a
// null reporter the owner is cleared too, and messages are dropped. The callbacks are installed
// once per process and stay installed; only the target behind them changes.
void setMessageTarget(ProgressCallback* reporter, const void* owner) {
    std::call_once(g_callbacksInstalled, [] {
        Far::SetErrorCallback(&onError);
        Far::SetWarningCallback(&onWarning);
    });
    std::lock_guard<std::mutex> lock(g_messageLock);
    g_target = reporter;
    g_targetOwner = reporter ? owner : nullptr;
}

// Does nothing when another subdivider has taken over the target since, so calling it twice or
// late is harmless.
void detachMessageTarget(const void* owner) {
    std::lock_guard<std::mutex> lock(g_messageLock);
    if (g_targetOwner == owner) {
        g_target = nullptr;
        g_targetOwner = nullptr;
    }
}

// The text of a message, formatted here so that the reporter's own operations take it whole.
void reportAt(ProgressCallback* reporter, bool warning, const char* format, va_list args) {
    char text[1024];
    // Text beyond 1023 characters is cut off. The result is then passed through "%s", so a percent
    // sign inside a mesh name is not read as a format again.
    std::vsnprintf(text, sizeof text, format, args);
    if (warning) {
        reporter->warning("%s", text);
    } else {
        reporter->error("%s", text);
    }
}

// The casts let OpenSubdiv interpolate directly in Vector arrays without copying. They rely on
// SubdivVertex having the size and layout of Vector; a member added to it would break every array
// access made through them.
SubdivVertex* asSubdiv(Vector* v) {
    return reinterpret_cast<SubdivVertex*>(v);
}

const SubdivVertex* asSubdiv(const Vector* v) {
    return reinterpret_cast<const SubdivVertex*>(v);
}

// Five copies of the six bits 110011, one per pair of triangles: the low 011 shows edges 0 and 1
// of the even triangle, the high 110 edges 1 and 2 of the odd one. A word holds ten triangles, an
// even number, so every word starts at the first half of a quad and the same value fits them all.
constexpr int32_t kVisibilityQuadWords = int32_t(0x33CF3CF3);

} // namespace

void reportWarning(ProgressCallback* reporter, const char* format, ...) {
    if (!reporter) {
        return;
    }
    va_list args;
    va_start(args, format);
    reportAt(reporter, true, format, args);
    va_end(args);
}

void reportError(ProgressCallback* reporter, const char* format, ...) {
    if (!reporter) {
        return;
    }
    va_list args;
    va_start(args, format);
    reportAt(reporter, false, format, args);
    va_end(args);
}

MeshInfoSubdivider::~MeshInfoSubdivider() = default;

// Answers null instead of throwing when the construction fails, so callers have to test the
// result.
MeshInfoSubdivider* createMeshInfoSubdivider() {
    try {
        return new MeshInfoSubdividerImpl();
    } catch (...) {
        return nullptr;
    }
}

// Zero and negative counts are both stored as 0. The value is read when subdivide starts its
// items, so it has to be set before that call.
void setSubdividerThreadCount(MeshInfoSubdivider& subdivider, int threads) {
    // createMeshInfoSubdivider makes nothing but MeshInfoSubdividerImpl.
    static_cast<MeshInfoSubdividerImpl&>(subdivider).runThreads = threads > 0 ? threads : 0;
}

MeshInfoSubdividerImpl::~MeshInfoSubdividerImpl() {
    // Needed when no refiner was ever built: buildRefiner lets go of the target only on success,
    // and g_target would otherwise outlive this request.
    detachMessageTarget(this);
}

void MeshInfoSubdividerImpl::warn(const char* format, ...) {
    if (!m_request.reporter) {
        return;
    }
    va_list args;
    va_start(args, format);
    reportAt(m_request.reporter, true, format, args);
    va_end(args);
}

// Copies the request, then settles what subdivide depends on: the scheme really used, the boundary
// rule and whether the reference mesh can be refined too. The meshes and the reporter are held by
// pointer and must stay alive until subdivide has returned.
void MeshInfoSubdividerImpl::setup(const SubdivisionRequest& request) {
    m_request = request;
    setMessageTarget(request.reporter, this);
    // buildRefiner casts this to OpenSubdiv's VtxBoundaryInterpolation, where 1 is the edge-only
    // rule: boundary edges stay sharp, but corners are not pinned by it.
    m_boundaryInterpolation = 1;
    MeshInfoSubdiv* mesh = request.mesh;
    if (mesh && m_request.scheme == kSchemeLoop) {
        for (int i = 0; i < mesh->getNumPolygons(); ++i) {
            if (mesh->getPolygons()[i].numVerts != 3) {
                warn("Loop subdivision is supported only for triangular meshes. Switching %s to "
                     "Catmull-Clark subdivision.",
                     request.name ? request.name : "");
                // Only the copy in m_request changes, so later code must read the scheme from
                // there and not from the caller's request. One polygon that is not a triangle is
                // enough to switch the whole mesh.
                m_request.scheme = kSchemeCatmullClark;
                break;
            }
        }
    }
    MeshInfoSubdiv* reference = request.referenceMesh;
    // True only when both meshes have equal vertex and triangle counts and identical triangle
    // indices. The reference positions can then go through the refiner built for the mesh, and
    // vertex i means the same point in both results. Two meshes without triangles count as equal,
    // without their arrays being read.
    m_sameTopology = false;
    if (mesh && reference && reference->getNumFaces() == mesh->getNumFaces() &&
        reference->getNumVerts() == mesh->getNumVerts()) {
        const int n = 3 * mesh->getNumFaces();
        m_sameTopology = n == 0 || (reference->getFaces() && mesh->getFaces() &&
                                    std::memcmp(reference->getFaces(), mesh->getFaces(),
                                                size_t(n) * sizeof(int)) == 0);
    }
}

// Returns true only when the geometry was refined and stored. The checks come first, so an
// unsuitable request returns before the mesh is touched.
bool MeshInfoSubdividerImpl::subdivide(ThreadManager* threadManager) {
    MeshInfoSubdiv* mesh = m_request.mesh;
    if (!mesh || mesh->getNumPolygons() <= 0 || mesh->getNumVerts() <= 0) {
        return false;
    }
    const char* name = m_request.name ? m_request.name : "";
    if (m_request.level < 1 || m_request.level > 15) {
        warn("Subdivision level %d of %s is outside 1 to 15; the mesh is left unchanged.",
             m_request.level, name);
        return false;
    }
    GeometryDescriptor geometry(*mesh);
    // buildRefiner uses the polygon indices as array subscripts without testing them, so this
    // check has to come before any topology work.
    if (!geometry.checkIndices()) {
        warn("%s has polygon or triangle indices outside its %d vertices; the mesh is left "
             "unchanged.",
             name, mesh->getNumVerts());
        return false;
    }
    // Each level makes about four faces of one; the first makes one quad per polygon corner,
    // written as two triangles of three indices.
    const double indices =
        6.0 * double(geometry.numHalfEdges()) * std::ldexp(1.0, 2 * (m_request.level - 1));
    // A cube has 24 polygon corners: level 1 gives 24 quads, 48 triangles and 144 indices, which
    // is 6 * 24. Level 12 needs 603,979,776 and passes, level 13 needs 2,415,919,104 and is
    // refused. The product is kept in double because it could overflow an int before the
    // comparison.
    if (indices > double(INT32_MAX)) {
        warn("Subdividing %s to level %d would exceed 32-bit counts; the mesh is left "
             "unchanged.",
             name, m_request.level);
        return false;
    }
    // Taken before the topology is prepared, as it bounds the indices that are valid in the
    // reference mesh's own vertex array.
    const int oldVertexCount = mesh->getNumVerts();
    if (m_request.pinBoundaries) {
        geometry.pinBoundaryVertices();
    }
    geometry.prepareTopology();
    // Drops the positions of an earlier run. interpolate takes an empty array as the sign that
    // nothing was split and reads the reference mesh's vertices directly.
    m_referencePositions.release();
    if (m_sameTopology && geometry.wasSplit()) {
        // The reference positions follow the split as the positions did.
        const Vector* old = m_request.referenceMesh->getVerts();
        const std::vector<int>& sources = geometry.splitSources();
        m_referencePositions = PtrArray<Vector>::make(int(sources.size()));
        for (size_t d = 0; d < sources.size(); ++d) {
            // Entry d names the vertex that d was made from: sources 0, 1, 2, 1 give a fourth
            // position equal to old[1]. A source beyond the old vertices has no reference position
            // and gets a default Vector.
            m_referencePositions[int(d)] = sources[d] < oldVertexCount ? old[sources[d]] : Vector();
        }
    }
    ThreadManager* pool = threadManager;
    if (!pool) {
        pool = createThreadManager();
    }
    // Built before the items start, because every channel item is handed this one geometry
    // descriptor and they may run at the same time.
    if (m_request.smoothMapChannels) {
        geometry.buildHalfEdges();
        geometry.buildEdgeList();
    }
    SubdivisionResult result;
    MultiThreadedSubdivision job(*this, geometry, result);
    const int mapChannels = mesh->getNumMapChannels();
    // Items 0 to mapChannels - 1 are the channels and item mapChannels is the geometry. With two
    // channels, items 0 and 1 refine maps and item 2 the mesh.
    MultiThreadedFor::run(&job, pool, mapChannels + 1, runThreads, m_request.reporter, 1);
    const bool refined = job.geometryRefined.load();
    if (refined) {
        // Stored only now because the channel items compare their face counts with the mesh and
        // build descriptors from it; replacing its triangles during the run would make them read a
        // half-changed mesh. Whether ids exist is asked before the store begins.
        storeGeometry(*mesh, result, mesh->getMaterialIDs() != nullptr);
        if (m_sameTopology) {
            MeshInfoSubdiv& reference = *m_request.referenceMesh;
            PtrArray<Vector> positions = result.referencePositions;
            // The reference mesh takes the refined mesh's triangles, ids and velocities.
            reference.clearPolygons();
            reference.setVerts(positions);
            // A separate array, not another reference to the mesh's one, so that a later change in
            // place to one mesh's triangles does not reach the other.
            PtrArray<int> triangles = PtrArray<int>::make(result.triangles.count());
            if (triangles.count() > 0) {
                std::memcpy(triangles.data(), result.triangles.data(), triangles.byteSize());
            }
            reference.setFaces(triangles);
            reference.setVelocities(result.velocities);
            reference.computeNormals();
            reference.afterNormals();
            // The mesh already holds its refined triangles and ids here, so getNumFaces gives the
            // refined count and the copy matches the reference's new triangles.
            if (reference.getMaterialIDs() && mesh->getMaterialIDs()) {
                PtrArray<int> copy = PtrArray<int>::make(mesh->getNumFaces());
                std::memcpy(copy.data(), mesh->getMaterialIDs(), copy.byteSize());
                reference.setMaterialIDs(copy);
            }
            if (m_request.scheme == kSchemeLoop) {
                reference.clearEdgeVisibility();
            } else {
                PtrArray<int> words =
                    PtrArray<int>::make(visibilityWordCount(reference.getNumFaces()));
                for (int& w : words) {
                    w = kVisibilityQuadWords;
                }
                reference.setEdgeVisibility(words);
            }
            reference.endUpdate();
            reference.clearMapChannels();
        }
    }
    // Only a pool created here is deleted; one passed in stays with the caller.
    if (pool != threadManager) {
        deleteThreadManager(pool);
    }
    return refined;
}

// Puts a finished result into the mesh. prepareGeometryStore must have run before, since the
// material ids are derived from the base polygons that clearPolygons drops. Normals are computed
// after both vertices and triangles are in place, as they depend on both.
void MeshInfoSubdividerImpl::storeGeometry(MeshInfoSubdiv& mesh, SubdivisionResult& result,
                                           bool hadMaterialIds) {
    mesh.clearPolygons();
    mesh.setVerts(result.positions);
    mesh.setFaces(result.triangles);
    mesh.setVelocities(result.velocities);
    mesh.computeNormals();
    mesh.afterNormals();
    if (hadMaterialIds) {
        mesh.setMaterialIDs(result.materialIds);
    }
    // Loop refines triangles into triangles, so there are no quad diagonals to hide and every edge
    // may show.
    if (m_request.scheme == kSchemeLoop) {
        mesh.clearEdgeVisibility();
    } else {
        // Even triangles of a word show edges 0 and 1, odd ones edges 1 and 2: the diagonal
        // (a, c) of each refined quad stays hidden.
        PtrArray<int> words = PtrArray<int>::make(visibilityWordCount(mesh.getNumFaces()));
        for (int& w : words) {
            w = kVisibilityQuadWords;
        }
        mesh.setEdgeVisibility(words);
    }
    mesh.endUpdate();
}

// Turns a descriptor into a refined OpenSubdiv topology in result. It compacts the vertex
// numbering, carries polygons, creases and corners over to the new numbers, then creates the
// refiner and refines it uniformly to the requested level. Polygon indices must have been checked
// already. Returns false when OpenSubdiv refuses the topology.
bool MeshInfoSubdividerImpl::buildRefiner(TopologyDescriptor& descriptor,
                                          SubdivisionResult& result) {
    const int numPolygons = descriptor.getNumPolygons();
    const int numVerts = descriptor.getNumVertices();
    const Polygon* polygons = descriptor.getPolygons();
    // Vertices that no polygon uses are left out of the base level, the rest renumbered in
    // ascending order.
    std::vector<int> newIndex(size_t(numVerts), -1);
    int halfEdges = 0;
    for (int i = 0; i < numPolygons; ++i) {
        for (int k = 0; k < polygons[i].numVerts; ++k) {
            newIndex[size_t(polygons[i].verts[k])] = 0;
        }
        halfEdges += polygons[i].numVerts;
    }
    int used = 0;
    for (int v = 0; v < numVerts; ++v) {
        // Here 0 still means "used by a polygon" and -1 "unused". If polygons use vertices 0, 2
        // and 3 of four, newIndex becomes 0, -1, 1, 2 and baseVertices 0, 2, 3.
        if (newIndex[size_t(v)] == 0) {
            newIndex[size_t(v)] = used++;
        }
    }
    // Left empty when every vertex is used; interpolate then reads the input array as it is
    // instead of gathering it first.
    result.baseVertices.clear();
    if (used != numVerts) {
        result.baseVertices.resize(size_t(used));
        for (int v = 0; v < numVerts; ++v) {
            if (newIndex[size_t(v)] >= 0) {
                result.baseVertices[size_t(newIndex[size_t(v)])] = v;
            }
        }
    }
    result.vertsPerFace = PtrArray<int>::make(numPolygons);
    result.faceVerts = PtrArray<int>::make(halfEdges);
    for (int i = 0, h = 0; i < numPolygons; ++i) {
        result.vertsPerFace[i] = polygons[i].numVerts;
        for (int k = 0; k < polygons[i].numVerts; ++k) {
            result.faceVerts[h++] = newIndex[size_t(polygons[i].verts[k])];
        }
    }
    result.creaseVerts.clear();
    result.creaseSharpness.clear();
    // A crease with an end that is out of range or used by no polygon is dropped together with its
    // sharpness, which keeps pairs and weights in step. Corners below follow the same rule.
    for (int c = 0; c < descriptor.creaseSharpness.count(); ++c) {
        const int a = descriptor.creaseVerts[2 * c], b = descriptor.creaseVerts[2 * c + 1];
        if (a >= 0 && b >= 0 && a < numVerts && b < numVerts && newIndex[size_t(a)] >= 0 &&
            newIndex[size_t(b)] >= 0) {
            result.creaseVerts.push_back(newIndex[size_t(a)]);
            result.creaseVerts.push_back(newIndex[size_t(b)]);
            result.creaseSharpness.push_back(descriptor.creaseSharpness[c]);
        }
    }
    result.cornerVerts.clear();
    result.cornerSharpness.clear();
    for (int c = 0; c < descriptor.cornerVerts.count(); ++c) {
        const int v = descriptor.cornerVerts[c];
        if (v >= 0 && v < numVerts && newIndex[size_t(v)] >= 0) {
            result.cornerVerts.push_back(newIndex[size_t(v)]);
            result.cornerSharpness.push_back(descriptor.cornerSharpness[c]);
        }
    }
    // The OpenSubdiv descriptor holds bare pointers into the arrays of result, so these must not
    // be resized or freed while it is in use.
    Far::TopologyDescriptor& d = result.descriptor;
    d = Far::TopologyDescriptor();
    d.numVertices = used;
    d.numFaces = numPolygons;
    d.numVertsPerFace = result.vertsPerFace.data();
    d.vertIndicesPerFace = result.faceVerts.data();
    d.numCreases = int(result.creaseSharpness.size());
    d.creaseVertexIndexPairs = result.creaseVerts.data();
    d.creaseWeights = result.creaseSharpness.data();
    d.numCorners = int(result.cornerVerts.size());
    d.cornerVertexIndices = result.cornerVerts.data();
    d.cornerWeights = result.cornerSharpness.data();

    Sdc::SchemeType type = Sdc::SCHEME_CATMARK;
    if (m_request.scheme == kSchemeLoop) {
        type = Sdc::SCHEME_LOOP;
    } else if (m_request.scheme == kSchemeBilinear) {
        type = Sdc::SCHEME_BILINEAR;
    }
    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(
        Sdc::Options::VtxBoundaryInterpolation(m_boundaryInterpolation));
    // No face-varying channels are passed to OpenSubdiv: each map channel is refined as a topology
    // of its own, with its map vertices in the place of mesh vertices.
    options.SetFVarLinearInterpolation(Sdc::Options::FVAR_LINEAR_ALL);
    options.SetCreasingMethod(Sdc::Options::CREASE_UNIFORM);
    options.SetTriangleSubdivision(Sdc::Options::TRI_SUB_CATMARK);
    using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
    result.refiner.reset(Factory::Create(d, Factory::Options(type, options)));
    if (!result.refiner) {
        return false;
    }
    result.uniformOptions = Far::TopologyRefiner::UniformOptions(m_request.level);
    result.refiner->RefineUniform(result.uniformOptions);
    // Reached only on success. After a failed Create the reporter stays attached, and a message
    // raised during Create has still found its target.
    detachMessageTarget(this);
    return true;
}

// Carries per-vertex values from the base level to the last one, with the refiner that
// buildRefiner left in result. Map channels need only the positions; with geometry set, the
// reference positions and the velocities follow through the same levels.
void MeshInfoSubdividerImpl::interpolate(TopologyDescriptor& descriptor, SubdivisionResult& result,
                                         bool geometry) {
    const Far::TopologyRefiner& refiner = *result.refiner;
    const Far::PrimvarRefiner primvars(refiner);
    const int levels = int(refiner.GetNumLevels()) - 1;
    const int lastCount = refiner.GetLevel(levels).GetNumVertices();
    int scratchCount = 0;
    // Only the levels in between need scratch space. At level 3 it holds the vertices of levels 1
    // and 2, while level 3 goes straight into the output; at level 1 it is empty.
    for (int l = 1; l < levels; ++l) {
        scratchCount += refiner.GetLevel(l).GetNumVertices();
    }
    if (geometry) {
        lastScratchVertices = scratchCount;
    }
    // Every element is written by the level's interpolation before it is read.
    const std::unique_ptr<SubdivVertex[]> scratch(new SubdivVertex[size_t(scratchCount)]);
    std::vector<SubdivVertex> base;

    // Interpolates one primvar given per descriptor vertex into out.
    auto refine = [&](const Vector* input, Vector* out) {
        const SubdivVertex* source = asSubdiv(input);
        if (!result.baseVertices.empty()) {
            base.resize(result.baseVertices.size());
            for (size_t i = 0; i < base.size(); ++i) {
                base[i] = source[result.baseVertices[i]];
            }
            source = base.data();
        }
        SubdivVertex* level = scratch.get();
        for (int l = 1; l < levels; ++l) {
            primvars.Interpolate(l, source, level);
            source = level;
            // Each level is written behind the previous one, so the source of the next step is
            // never overwritten while it is read.
            level += refiner.GetLevel(l).GetNumVertices();
        }
        SubdivVertex* destination = asSubdiv(out);
        primvars.Interpolate(levels, source, destination);
    };

    const int spare = descriptor.getNumSpareVertices();
    // The array has room for the spare vertices after the refined ones; refine writes only the
    // first lastCount entries.
    result.positions = PtrArray<Vector>::make(lastCount + spare);
    refine(descriptor.getVertexPositions(), result.positions.data());
    if (!geometry) {
        return;
    }
    if (m_sameTopology) {
        const Vector* reference = m_referencePositions.data() ? m_referencePositions.data()
                                                              : m_request.referenceMesh->getVerts();
        result.referencePositions = PtrArray<Vector>::make(lastCount + spare);
        refine(reference, result.referencePositions.data());
    }
    // Velocities are refined only when there is exactly one per descriptor vertex. Otherwise
    // result.velocities is not filled here, as refine would read past the end of a shorter array.
    if (descriptor.getNumVelocities() == descriptor.getNumVertices() &&
        descriptor.getVelocities()) {
        result.velocities = PtrArray<Vector>::make(lastCount);
        refine(descriptor.getVelocities(), result.velocities.data());
    }
}

// Works out triangles and material ids while the mesh still has its base polygons, and changes
// nothing in the mesh itself. It runs inside the geometry item, alongside the channel items.
void MeshInfoSubdividerImpl::prepareGeometryStore(SubdivisionResult& result) {
    MeshInfoSubdiv& mesh = *m_request.mesh;
    result.triangles = refinedTriangles(result);
    if (mesh.getMaterialIDs() && mesh.getNumPolygons() > 0) {
        result.materialIds = refinedMaterialIds(result, mesh.getPolygons(), mesh.getMaterialIDs(),
                                                result.triangles.count() / 3);
    }
}

PtrArray<int> MeshInfoSubdividerImpl::refinedMaterialIds(const SubdivisionResult& result,
                                                         const Polygon* polygons,
                                                         const int* materialIds,
                                                         int numTriangles) const {
    // Every base polygon has children under uniform refinement, so carrying the ids down one
    // level at a time reads the same ids as following each last-level face up to its base.
    const Far::TopologyRefiner& refiner = *result.refiner;
    const int levels = int(refiner.GetNumLevels()) - 1;
    std::vector<int> parentIds(size_t(refiner.GetLevel(0).GetNumFaces()));
    for (size_t p = 0; p < parentIds.size(); ++p) {
        // A polygon takes the id of its first triangle; ids of its other triangles are not looked
        // at.
        parentIds[p] = materialIds[polygons[p].faces[0]];
    }
    std::vector<int> childIds;
    for (int l = 1; l < levels; ++l) {
        const Far::TopologyLevel& level = refiner.GetLevel(l);
        childIds.resize(size_t(level.GetNumFaces()));
        for (size_t f = 0; f < childIds.size(); ++f) {
            childIds[f] = parentIds[size_t(level.GetFaceParentFace(int(f)))];
        }
        parentIds.swap(childIds);
    }
    const Far::TopologyLevel& last = refiner.GetLevel(levels);
    PtrArray<int> ids = PtrArray<int>::make(numTriangles);
    int* out = ids.data();
    int t = 0;
    for (int f = 0; f < last.GetNumFaces(); ++f) {
        const int id = parentIds[size_t(last.GetFaceParentFace(f))];
        // Has to match the rule in refinedTriangles: two triangles for a quad, one otherwise. A
        // base quad with id 7 at level 2 ends as 16 quads and so 32 consecutive entries of 7.
        const int written = last.GetFaceVertices(f).size() == 4 ? 2 : 1;
        for (int k = 0; k < written && t < numTriangles; ++k) {
            out[t++] = id;
        }
    }
    return ids;
}

PtrArray<int> MeshInfoSubdividerImpl::refinedTriangles(const SubdivisionResult& result) const {
    const Far::TopologyRefiner& refiner = *result.refiner;
    const Far::TopologyLevel& last = refiner.GetLevel(int(refiner.GetNumLevels()) - 1);
    const int faces = last.GetNumFaces();
    // Counted first so that the array is made once at its final size.
    int count = 0;
    for (int f = 0; f < faces; ++f) {
        count += last.GetFaceVertices(f).size() == 4 ? 2 : 1;
    }
    PtrArray<int> triangles = PtrArray<int>::make(3 * count);
    int* out = triangles.data();
    for (int f = 0; f < faces; ++f) {
        const Far::ConstIndexArray v = last.GetFaceVertices(f);
        if (v.size() == 4) {
            // Corners a, b, c, d become (a, b, c) and (a, c, d). This order is tied to
            // kVisibilityQuadWords: the diagonal is edge 2 of the first triangle and edge 0 of the
            // second, the two bits left clear there.
            out[0] = v[0];
            out[1] = v[1];
            out[2] = v[2];
            out[3] = v[0];
            out[4] = v[2];
            out[5] = v[3];
            out += 6;
        } else {
            out[0] = v[0];
            out[1] = v[1];
            out[2] = v[2];
            out += 3;
        }
    }
    return triangles;
}

// Refines one map channel and replaces its vertices and triangles. A channel that does not fit the
// mesh, has bad indices or gets no refiner is left as it was, because both setters come last.
void MeshInfoSubdividerImpl::refineMapChannel(int index, GeometryDescriptor& geometry) {
    MeshInfoSubdiv& mesh = *m_request.mesh;
    MapChannelBase* channel = mesh.getMapChannel(index);
    if (!channel || channel->getChannelNumber() < 0 ||
        channel->getNumMapFaces() != mesh.getNumFaces() || channel->getNumMapVerts() <= 0) {
        return;
    }
    MapChannelDescriptor descriptor(mesh, *channel);
    if (!descriptor.buildMapPolygons() || !descriptor.checkIndices()) {
        return;
    }
    descriptor.prepareTopology();
    // With smoothing, the map takes over corners and creases from the geometry and its borders
    // follow mapBoundaryMode. Without it, every map vertex is pinned before refinement.
    if (m_request.smoothMapChannels) {
        descriptor.takeGeometryCorners(geometry);
        descriptor.takeGeometryCreases(geometry);
        descriptor.holdMapBoundaries(geometry, m_request.mapBoundaryMode);
    } else {
        descriptor.pinAllMapVertices();
    }
    // Local to this call, so channels refined at the same time share no refiner or buffers.
    SubdivisionResult result;
    if (!buildRefiner(descriptor, result)) {
        return;
    }
    interpolate(descriptor, result, false);
    channel->setMapVerts(result.positions);
    channel->setMapFaces(refinedTriangles(result));
}

MultiThreadedSubdivision::~MultiThreadedSubdivision() = default;

// Runs one item. Standard exceptions and ExceptionMsg are reported here and end only this item, so
// one failing channel does not stop the others.
void MultiThreadedSubdivision::processItem(int32_t item, std::atomic<int32_t>* /*stopFlag*/,
                                           int32_t /*threadIndex*/, int32_t /*threadCount*/) {
    const int mapChannels = m_subdivider.request().mesh->getNumMapChannels();
    try {
        if (item < mapChannels) {
            m_subdivider.refineMapChannel(item, m_geometry);
            return;
        }
        // Leaves geometryRefined unset, so that tests can follow the path on which subdivide
        // stores no geometry.
        if (m_subdivider.failGeometryRefinerForTesting) {
            return;
        }
        if (m_subdivider.buildRefiner(m_geometry, m_result)) {
            m_subdivider.interpolate(m_geometry, m_result, true);
            m_subdivider.prepareGeometryStore(m_result);
            // Set last, once positions, triangles and ids are complete: subdivide takes this flag
            // as leave to overwrite the mesh, and an exception in any earlier step keeps it unset.
            geometryRefined.store(true);
        }
    } catch (const ExceptionMsg& e) {
        reportError(m_subdivider.request().reporter, "%s", e.getMessage());
    } catch (const std::exception& e) {
        reportError(m_subdivider.request().reporter, "%s", e.what());
    }
}

} // namespace KUtils
