/*
 * Turns the voxels of a mesh file into preview arrays: triangles, hair strands or just a box.
 * buildPreview looks for a sample in desc->meshFileSamples, shared by nodes with the same file,
 * object path and flip; on a miss, openMeshFilePreview opens a reader and fills the sample through
 * the pointers in MeshFilePreviewLoader. The arrays then go into the node's own stores for that
 * time. The constructor runs the same opening step in counting mode, just to learn which kinds of
 * data the file holds. Voxels stay held by HeldVoxel while their channels are read, and maxFaces
 * limits the triangles and strands.
 */
#include "scene/preview/preview_meshfile.h"

#include "scene/preview/asset_search.h"
#include "scene/preview/preview_geometry.h"
#include "scene/preview/property_callbacks.h"
#include "scene/preview/property_readers.h"
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_file.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <cmath>
#include <memory>
#include <vector>

namespace KUtils::Kvscene::Preview {

namespace {
constexpr uint32_t kMeshVoxel = 1;
constexpr uint32_t kPreviewVoxel = 2;
constexpr uint32_t kHairVoxel = 4;

bool finite(const Vector& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Accepts a box with finite corners and a diagonal below 1e6, compared as squares against 1e12.
// The inverted box with corners at 1e20 and -1e20 fails as well, its squared size being 3 *
// (2e20)^2 = 1.2e41; a box of a single point passes.
bool usable(const Box& box) {
    if (!finite(box.pmin) || !finite(box.pmax)) {
        return false;
    }
    const double dx = double(box.pmax.x) - box.pmin.x;
    const double dy = double(box.pmax.y) - box.pmin.y;
    const double dz = double(box.pmax.z) - box.pmin.z;
    return dx * dx + dy * dy + dz * dz < 1e12;
}

Box fromProxyBox(const KUtils::Box& b) {
    return Box(Vector(b.min[0], b.min[1], b.min[2]), Vector(b.max[0], b.max[1], b.max[2]));
}

// A voxel got from the reader and given back when the holder goes.
class HeldVoxel {
public:
    // get() is null both when the reader delivers nothing and when the reference cannot be
    // resolved, so callers need one test, and the destructor releases nothing in either case.
    HeldVoxel(MeshFile* reader, int index) : m_reader(reader) {
        m_voxel = reader->getVoxelByIndex(index, nullptr);
        if (m_voxel && !resolveVoxelReference(reader, m_voxel, nullptr, nullptr)) {
            m_voxel = nullptr;
        }
    }
    ~HeldVoxel() {
        if (m_voxel) {
            m_reader->releaseVoxel(m_voxel, nullptr);
        }
    }
    // A copy would release the same voxel twice.
    HeldVoxel(const HeldVoxel&) = delete;
    HeldVoxel& operator=(const HeldVoxel&) = delete;
    MeshVoxel* get() const { return m_voxel; }

private:
    MeshFile* m_reader;
    MeshVoxel* m_voxel = nullptr;
};

TraceTransform voxelTransform(const MeshVoxel& voxel, int flipAxis) {
    float m[12];
    voxel.getTransformMatrixAt(m, 0.0f);
    TraceTransform out;
    out.m.m[0] = Vector(m[0], m[1], m[2]);
    out.m.m[1] = Vector(m[3], m[4], m[5]);
    out.m.m[2] = Vector(m[6], m[7], m[8]);
    out.offset = DVector{m[9], m[10], m[11]};
    applyAxisFlip(flipAxis, out);
    return out;
}

template <class E>
PtrArray<E> makeArray(size_t n) {
    // PtrArray counts in int, so a larger n would be cut by int(n). Callers copy n elements into
    // the result without a check, hence the second test on the count.
    if (n > size_t(INT32_MAX)) {
        reportAllocationFailure(n * sizeof(E));
    }
    PtrArray<E> array = PtrArray<E>::make(int(n));
    if (array.count() != int(n)) {
        reportAllocationFailure(n * sizeof(E));
    }
    return array;
}

// The points and counts of a laid-out channel pair, or false.
bool strandChannels(const MeshVoxel& voxel, const Vector*& points, int& pointCount,
                    const int32_t*& counts, int& strandCount) {
    // The pointers handed out lead into the voxel's own data, so the voxel must stay held while
    // they are used. On false the output arguments are untouched.
    const MeshChannel* p = voxel.getLaidOutChannel(14);
    const MeshChannel* c = voxel.getLaidOutChannel(15);
    if (!p || !c || !p->data || !c->data) {
        return false;
    }
    points = static_cast<const Vector*>(p->data);
    pointCount = int(std::min<uint32_t>(p->elementCount, INT32_MAX));
    counts = static_cast<const int32_t*>(c->data);
    strandCount = int(std::min<uint32_t>(c->elementCount, INT32_MAX));
    return true;
}

void buildStrandsFromVoxel(const MeshFilePreviewLoader& loader, const MeshVoxel& voxel,
                           PtrArray<Vector>& outPoints, PtrArray<int>& outCounts, int limit) {
    if (voxel.getNumStrands() == 0) {
        return;
    }
    const TraceTransform m = voxelTransform(voxel, loader.flipAxis);
    const Vector* points = nullptr;
    const int32_t* counts = nullptr;
    int pointCount = 0;
    int strands = 0;
    if (!strandChannels(voxel, points, pointCount, counts, strands)) {
        return;
    }
    PtrArray<Vector> keptPoints;
    PtrArray<int> keptCounts;
    // limit counts strands, not points. Above it an even selection is taken, otherwise points and
    // counts are copied whole; either way only the kept points are transformed.
    if (strands > limit) {
        selectStrandsEvenly(points, pointCount, counts, strands, limit, keptPoints, keptCounts);
    } else {
        keptPoints = makeArray<Vector>(size_t(pointCount));
        std::copy(points, points + pointCount, keptPoints.begin());
        keptCounts = makeArray<int>(size_t(strands));
        std::copy(counts, counts + strands, keptCounts.begin());
    }
    for (Vector& p : keptPoints) {
        p = transformPoint(m, p);
    }
    outPoints = keptPoints;
    outCounts = keptCounts;
}

// Triangles of a voxel copied vertex by vertex; those that would read past the vertices are
// skipped and do not count.
struct TriangleCopier {
    std::vector<Vector> points;

    bool add(const TraceTransform& m, const Vector* vertices, uint32_t vertexCount,
             const int32_t* tri) {
        // All three indices are tested before the first push, so a bad triangle leaves no partial
        // corners and points.size() stays a multiple of 3.
        for (int k = 0; k < 3; ++k) {
            if (tri[k] < 0 || uint32_t(tri[k]) >= vertexCount) {
                return false;
            }
        }
        for (int k = 0; k < 3; ++k) {
            points.push_back(transformPoint(m, vertices[tri[k]]));
        }
        return true;
    }

    void store(MeshFilePreviewLoader& loader) {
        PtrArray<Vector> out = makeArray<Vector>(points.size());
        std::copy(points.begin(), points.end(), out.begin());
        PtrArray<int> faces = makeArray<int>(points.size());
        // Corners are not shared, so the faces simply count up: two triangles give 6 points and
        // faces 0 to 5.
        for (size_t i = 0; i < points.size(); ++i) {
            faces[int(i)] = int(i);
        }
        *loader.points = out;
        *loader.faces = faces;
    }
};

// Thins evenly over the whole voxel when it has more triangles than maxFaces, and otherwise copies
// the vertices and faces whole, with vertices still shared between triangles.
void buildMeshFromPreviewVoxel(MeshFilePreviewLoader& loader, const MeshVoxel& voxel) {
    const MeshChannel* vertexChannel = voxel.getLaidOutChannel(0);
    const MeshChannel* faceChannel = voxel.getLaidOutChannel(1);
    if (!vertexChannel || !faceChannel || !vertexChannel->data || !faceChannel->data) {
        return;
    }
    const auto* vertices = static_cast<const Vector*>(vertexChannel->data);
    const uint32_t vertexCount = vertexChannel->elementCount;
    const auto* faces = static_cast<const int32_t*>(faceChannel->data);
    const int64_t f = int64_t(faceChannel->elementCount);
    const int64_t limit = std::max(loader.settings->maxFaces, 0);
    const TraceTransform m = voxelTransform(voxel, loader.flipAxis);
    if (f > limit) {
        // Triangle i is kept when floor(i·L / 3F) and floor((i+1)·L / 3F) differ: i is
        // ceil(j·3F / L) - 1 for j = 1, 2, ..., so only the kept ones are visited.
        TriangleCopier copier;
        // For F = 100 and L = 30 the loop visits i = 9, 19, ..., 99, which is ten triangles or L /
        // 3; this reserves 11 * 3 = 33 points.
        copier.points.reserve(size_t(limit / 3 + 1) * 3);
        int64_t kept = 0;
        // limit > 0 is tested first because the body divides by limit. A skipped triangle is not
        // replaced by a neighbour; j just moves on.
        for (int64_t j = 1; limit > 0 && kept < limit; ++j) {
            const int64_t i = (j * 3 * f + limit - 1) / limit - 1;
            if (i >= f) {
                break;
            }
            if (copier.add(m, vertices, vertexCount, faces + 3 * i)) {
                ++kept;
            }
        }
        copier.store(loader);
        return;
    }
    PtrArray<Vector> points = makeArray<Vector>(vertexCount);
    for (uint32_t i = 0; i < vertexCount; ++i) {
        points[int(i)] = transformPoint(m, vertices[i]);
    }
    PtrArray<int> out = makeArray<int>(size_t(f) * 3);
    std::copy(faces, faces + f * 3, out.begin());
    *loader.points = points;
    *loader.faces = out;
}

// Takes triangles in file order until maxFaces of them are copied, so later voxels may be left out
// altogether; there is no even selection as for the preview voxel.
void buildMeshFromMeshVoxels(MeshFilePreviewLoader& loader, MeshFile& reader) {
    const int64_t limit = std::max(loader.settings->maxFaces, 0);
    TriangleCopier copier;
    int64_t taken = 0;
    const int n = reader.getNumVoxels();
    for (int v = 0; v < n && taken < limit; ++v) {
        const uint32_t flags = reader.getVoxelFlags(v);
        if (!(flags & kMeshVoxel) || (flags & kPreviewVoxel)) {
            continue;
        }
        HeldVoxel voxel(&reader, v);
        if (!voxel.get()) {
            continue;
        }
        const MeshChannel* vertexChannel = voxel.get()->getLaidOutChannel(0);
        const MeshChannel* faceChannel = voxel.get()->getLaidOutChannel(1);
        if (!vertexChannel || !faceChannel || !vertexChannel->data || !faceChannel->data) {
            continue;
        }
        const auto* vertices = static_cast<const Vector*>(vertexChannel->data);
        const auto* faces = static_cast<const int32_t*>(faceChannel->data);
        const TraceTransform m = voxelTransform(*voxel.get(), loader.flipAxis);
        for (uint32_t i = 0; i < faceChannel->elementCount && taken < limit; ++i) {
            if (copier.add(m, vertices, vertexChannel->elementCount, faces + 3 * size_t(i))) {
                ++taken;
            }
        }
    }
    copier.store(loader);
}

// Measures the raw channel points without the voxel transform. With allVoxels false only the first
// preview voxel counts, since the loop ends after it even if it could not be loaded.
Box meshFileVoxelBounds(MeshFile& reader, bool allVoxels) {
    Box box;
    const int n = reader.getNumVoxels();
    for (int v = 0; v < n; ++v) {
        const uint32_t flags = reader.getVoxelFlags(v);
        if (!allVoxels && !(flags & kPreviewVoxel)) {
            continue;
        }
        HeldVoxel voxel(&reader, v);
        if (voxel.get()) {
            const MeshChannel* c = nullptr;
            if (flags & (kMeshVoxel | kPreviewVoxel)) {
                c = voxel.get()->getLaidOutChannel(0);
            } else if (flags & kHairVoxel) {
                c = voxel.get()->getLaidOutChannel(14);
            }
            if (c && c->data) {
                const auto* points = static_cast<const Vector*>(c->data);
                for (uint32_t i = 0; i < c->elementCount; ++i) {
                    if (finite(points[i])) {
                        box.add(points[i]);
                    }
                }
            }
        }
        if (!allVoxels) {
            break;
        }
    }
    return box;
}

void buildMeshFilePreview(MeshFilePreviewLoader& loader, MeshFile& reader) {
    const int n = reader.getNumVoxels();
    int preview = -1;
    std::vector<int> hair;
    bool meshes = false;
    const bool withHair = (loader.settings->loadMask & 16) != 0;
    for (int v = 0; v < n; ++v) {
        const uint32_t flags = reader.getVoxelFlags(v);
        if (flags & kPreviewVoxel) {
            *loader.dataType |= ObjectDataTypeMesh;
            preview = v;
        } else if (flags & kMeshVoxel) {
            *loader.dataType |= ObjectDataTypeMesh;
            meshes = true;
        } else if ((flags & kHairVoxel) && withHair) {
            *loader.dataType |= ObjectDataTypeHair;
        }
        // A hair voxel is one with the value 4 and without 2, a mesh voxel's value 1 or not.
        if ((flags & kHairVoxel) && !(flags & kPreviewVoxel) && withHair) {
            // Flags of 5 pass both here and through the mesh branch above, so one voxel can give
            // strands and triangles.
            hair.push_back(v);
        }
    }
    // Counting mode stops before any voxel is loaded: the flags alone have settled dataType.
    if (loader.countOnly) {
        return;
    }
    if (!hair.empty()) {
        // The budget is split evenly by voxel: maxFaces = 10000 and 3 hair voxels allow 3333
        // strands each. With more hair voxels than maxFaces the share is 0.
        const int limit = std::max(loader.settings->maxFaces, 0) / int(hair.size());
        std::vector<Vector> allPoints;
        std::vector<int> allCounts;
        for (int v : hair) {
            HeldVoxel voxel(&reader, v);
            if (!voxel.get()) {
                continue;
            }
            PtrArray<Vector> points;
            PtrArray<int> counts;
            buildStrandsFromVoxel(loader, *voxel.get(), points, counts, limit);
            allPoints.insert(allPoints.end(), points.begin(), points.end());
            allCounts.insert(allCounts.end(), counts.begin(), counts.end());
        }
        PtrArray<Vector> points = makeArray<Vector>(allPoints.size());
        std::copy(allPoints.begin(), allPoints.end(), points.begin());
        PtrArray<int> counts = makeArray<int>(allCounts.size());
        std::copy(allCounts.begin(), allCounts.end(), counts.begin());
        *loader.strandPoints = points;
        *loader.strandCounts = counts;
    }
    // A preview voxel takes the place of the mesh voxels, and with several the last one is used.
    // If it cannot be held no triangles are built, and the mesh voxels are not tried.
    if (preview >= 0) {
        HeldVoxel voxel(&reader, preview);
        if (voxel.get()) {
            buildMeshFromPreviewVoxel(loader, *voxel.get());
        }
    } else if (meshes) {
        buildMeshFromMeshVoxels(loader, reader);
    }
}

} // namespace

// Replaces only the exact empty and infinite boxes by a cube from -1 to 1; any other box, however
// large, passes through.
Box fixEmptyBox(const Box& box) {
    const bool empty =
        box.pmin == Vector(1e20f, 1e20f, 1e20f) && box.pmax == Vector(-1e20f, -1e20f, -1e20f);
    const bool infinite =
        box.pmin == Vector(-1e20f, -1e20f, -1e20f) && box.pmax == Vector(1e20f, 1e20f, 1e20f);
    return empty || infinite ? Box(Vector(-1, -1, -1), Vector(1, 1, 1)) : box;
}

void makeBoxMesh(const Box& box, PtrArray<Vector>& points, PtrArray<int>& faces) {
    static const int kFaces[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 1, 3, 5, 5, 3, 7,
                                   0, 4, 2, 4, 6, 2, 2, 6, 3, 3, 6, 7, 0, 1, 4, 1, 5, 4};
    points = makeArray<Vector>(8);
    // Bits 0, 1 and 2 of the corner number choose the maximum in x, y and z, so corner 5 is (max
    // x, min y, max z). kFaces relies on this numbering.
    for (int i = 0; i < 8; ++i) {
        points[i] = Vector((i & 1) ? box.pmax.x : box.pmin.x, (i & 2) ? box.pmax.y : box.pmin.y,
                           (i & 4) ? box.pmax.z : box.pmin.z);
    }
    faces = makeArray<int>(36);
    std::copy(kFaces, kFaces + 36, faces.begin());
}

// Works a quarter turn about x into the matrix, in opposite directions for 1 and 2; any other
// value leaves the transform alone.
void applyAxisFlip(int flipAxis, TraceTransform& transform) {
    if (flipAxis != 1 && flipAxis != 2) {
        return;
    }
    TraceTransform flip = TraceTransform::identity();
    flip.m.m[0] = Vector(1, 0, 0);
    flip.m.m[1] = flipAxis == 1 ? Vector(0, 0, 1) : Vector(0, 0, -1);
    flip.m.m[2] = flipAxis == 1 ? Vector(0, -1, 0) : Vector(0, 1, 0);
    // The offset is taken out before composing and put back afterwards, so the flip turns the
    // shape without moving its origin.
    TraceTransform matrixOnly = transform;
    matrixOnly.offset = DVector{};
    const DVector offset = transform.offset;
    transform = composeTransforms(matrixOnly, flip);
    transform.offset = offset;
}

// Returns false, with the output arrays untouched, when the file is not found, no reader can be
// made, opening fails or there are no voxels. True does not promise geometry, as the building
// steps may still have skipped everything.
bool openMeshFilePreview(MeshFilePreviewLoader& loader, const CharString& file,
                         const CharString& objectPath, double t) {
    CharString resolved = file;
    if (resolved.isEmpty() || !findAssetFile(resolved, nullptr, nullptr, 0, 0)) {
        return false;
    }
    std::unique_ptr<MeshFile> reader(createMeshFile(resolved.ptr()));
    if (!reader) {
        return false;
    }
    MeshFileSettings settings;
    reader->exchangeSettings(&settings);
    ErrorCode opened;
    if (!objectPath.isEmpty()) {
        Table<CharString> paths;
        paths.append(resolved);
        opened = reader->init(paths, objectPath.ptr());
    } else {
        opened = reader->init(resolved.ptr());
    }
    if (opened.isError() || reader->getNumVoxels() <= 0) {
        return false;
    }
    if (reader->getNumFrames() != 0) {
        reader->setCurrentFrame(float(t));
    }
    const PreviewSettings& s = *loader.settings;
    if (s.previewMode == 1 || (s.loadMask & (4 | 8))) {
        *loader.dataType |= ObjectDataTypeMesh;
        if (loader.countOnly) {
            return true;
        }
        Box box;
        // With only bit 8 set the reader's box is not asked for, so the box is still empty, fails
        // usable and is measured from the points instead.
        if (s.previewMode == 1 || (s.loadMask & 4)) {
            KUtils::Box bounds;
            box = fromProxyBox(reader->getBBox(bounds));
        }
        // NaN corners make the diagonal test false, so finiteness is tested first.
        if (!usable(box)) {
            // Falls back in steps: the first preview voxel, then all voxels, then the cube of
            // fixEmptyBox.
            box = meshFileVoxelBounds(*reader, false);
            if (!usable(box)) {
                box = meshFileVoxelBounds(*reader, true);
            }
        }
        makeBoxMesh(fixEmptyBox(box), *loader.points, *loader.faces);
        return true;
    }
    buildMeshFilePreview(loader, *reader);
    return true;
}

// --- the geometry ---

KvsceneGeomMeshFile::KvsceneGeomMeshFile(KvsceneDesc* owner, Object* object)
    : KvsceneObjectDataMesh(owner, object), dataType(ObjectDataTypeMeshFile) {
    const CharString file = readPropertyString(plugin, "file", 0.0);
    const CharString objectPath = readPropertyString(plugin, "object_path", 0.0);
    PtrArray<Vector> points;
    PtrArray<int> faces;
    PtrArray<Vector> strandPoints;
    PtrArray<int> strandCounts;
    MeshFilePreviewLoader loader{options,       &dataType,     &points, &faces,
                                 &strandPoints, &strandCounts, 1,       0};
    // Counting mode returns before anything is written to the four local arrays, so dataType is
    // all that can change. Without options it keeps its initial value.
    if (options) {
        openMeshFilePreview(loader, file, objectPath, 0.0);
    }
}

void KvsceneGeomMeshFile::readMeshFileSettings(MeshFileSample& sample, const CharString& file,
                                               const CharString& objectPath, int flip, double t) {
    MeshFilePreviewLoader loader{options,
                                 &dataType,
                                 &sample.vertices,
                                 &sample.faces,
                                 &sample.strandPoints,
                                 &sample.strandCounts,
                                 0,
                                 flip};
    openMeshFilePreview(loader, file, objectPath, t);
    sample.box = Box();
    for (const Vector& p : sample.vertices) {
        sample.box.add(p);
    }
    for (const Vector& p : sample.strandPoints) {
        sample.box.add(p);
    }
}

Box KvsceneGeomMeshFile::buildPreview(double t) {
    // Bit 16, which lets hair through in buildMeshFilePreview, is not enough by itself to pass
    // this test.
    if (!(options->loadMask & (2 | 4 | 8))) {
        storeEmptyArrays(t);
        return Box::empty();
    }
    bool found = false;
    const CharString file = readPropertyString(plugin, "file", t, &found);
    if (!found) {
        return Box::empty();
    }
    const CharString objectPath = readPropertyString(plugin, "object_path", t);
    // Read before the lookup: the flip is part of the sample's key.
    int flip = 0;
    // Read at 0.0 and not at t, so the flip stays the same over time while the file name and
    // object path may change.
    CbEnumProperty<int> callback(0.0, "flip_axis", &flip);
    runPropertyCallback(plugin, callback);
    MeshFileSampleMap& samples = desc->meshFileSamples[MeshFileKey{file, objectPath, flip}];
    const int32_t key = timeKey(t);
    MeshFileSample sample;
    if (const MeshFileSample* known = samples.lookup(key)) {
        sample = *known;
    } else {
        readMeshFileSettings(sample, file, objectPath, flip, t);
        // Mode 2 keeps a sample for each time read, mode 0 just the latest, and other modes keep
        // none and read the file again. A failed read is stored like a good one, so that time is
        // not tried again while its sample is kept.
        const int mode = options->animationMode;
        if (mode == 2) {
            samples.findOrInsert(key, sample);
        } else if (mode == 0) {
            samples.clear();
            samples.findOrInsert(key, sample);
        }
    }
    // Done on a hit as well, because the samples are shared but the stores belong to this node.
    storeArray(pointsStore, t, sample.vertices);
    storeArray(facesStore, t, sample.faces);
    storeArray(strandCountsStore, t, sample.strandCounts);
    storeArray(strandPointsStore, t, sample.strandPoints);
    return sample.box;
}

} // namespace KUtils::Kvscene::Preview
