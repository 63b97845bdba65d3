/*
 * Turns parsed scene objects into what a preview draws: points, faces, strands and radii, with
 * their bounding boxes, world transforms and visibility. Each buildPreview reads the properties of
 * its plugin, measures the box over the full data, thins the data to the limits in the settings
 * and stores the arrays under the requested time. How far meshes and instances are thinned depends
 * on the totals of the visible scene, which are computed once per time and kept on the
 * description. Those totals come from a recursive walk through instancers that multiplies counts
 * instead of building any geometry. Helpers at the end follow wrapper materials to a real one,
 * pick the instance list for a time and choose the step between drawn instances.
 */
#include "scene/preview/preview_geometry.h"

#include "scene/lang/value.h"
#include "scene/preview/property_callbacks.h"
#include "scene/preview/property_readers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace KUtils::Kvscene::Preview {

// --- transforms and boxes ---

Vector transformPoint(const TraceTransform& m, const Vector& p) {
    // m.m[i] is a column, the image of axis i, so each result component takes one component from
    // all three columns. The offset is added in double and the sum is rounded to float last, which
    // keeps a large offset from being rounded on its own.
    const Matrix& c = m.m;
    return Vector(float(double(c.m[0].x * p.x + c.m[1].x * p.y + c.m[2].x * p.z) + m.offset.x),
                  float(double(c.m[0].y * p.x + c.m[1].y * p.y + c.m[2].y * p.z) + m.offset.y),
                  float(double(c.m[0].z * p.x + c.m[1].z * p.y + c.m[2].z * p.z) + m.offset.z));
}

// The result applies b first and then a. If b scales by 2 and a moves by 5 along x, the point (1,
// 0, 0) goes to 2 and then to 7; the composed transform has scale 2 and offset 5. Swapping the
// arguments would give 12.
TraceTransform composeTransforms(const TraceTransform& a, const TraceTransform& b) {
    TraceTransform out;
    for (int i = 0; i < 3; ++i) {
        const Vector& col = b.m.m[i];
        const Matrix& c = a.m;
        out.m.m[i] = Vector(c.m[0].x * col.x + c.m[1].x * col.y + c.m[2].x * col.z,
                            c.m[0].y * col.x + c.m[1].y * col.y + c.m[2].y * col.z,
                            c.m[0].z * col.x + c.m[1].z * col.y + c.m[2].z * col.z);
    }
    const DVector& o = b.offset;
    const Matrix& c = a.m;
    // The offset of b is carried through the matrix of a before the offset of a is added. Each
    // factor is widened to double before the product, so far-away objects keep their precision
    // down the whole parent chain.
    out.offset = DVector{
        double(c.m[0].x) * o.x + double(c.m[1].x) * o.y + double(c.m[2].x) * o.z + a.offset.x,
        double(c.m[0].y) * o.x + double(c.m[1].y) * o.y + double(c.m[2].y) * o.z + a.offset.y,
        double(c.m[0].z) * o.x + double(c.m[1].z) * o.y + double(c.m[2].z) * o.z + a.offset.z};
    return out;
}

// Moves the eight corners and boxes them again, so the result stays aligned to the axes and may be
// larger than the shape: a unit square turned by 45 degrees gets sides of about 1.41. An invalid
// box gives an empty one, since its corners must not be transformed as if they were points.
Box transformBox(const TraceTransform& m, const Box& box) {
    Box out;
    if (!box.isValid()) {
        return out;
    }
    for (int i = 0; i < 8; ++i) {
        // The three bits of i choose between minimum and maximum on x, y and z: i = 5 takes
        // maximum x, minimum y and maximum z.
        const Vector corner((i & 1) ? box.pmax.x : box.pmin.x, (i & 2) ? box.pmax.y : box.pmin.y,
                            (i & 4) ? box.pmax.z : box.pmin.z);
        out.add(transformPoint(m, corner));
    }
    return out;
}

// --- visibility and transforms ---

int isVisible(KvsceneNodeBase* object, double t) {
    const int type = object->getObjectType();
    // Nodes and instancers count as visible unless their "visible" property says otherwise; other
    // types count as hidden unless it says so. An object that is not a KvsceneObjectBase has no
    // property to read and gets the same default.
    const int fallback = type == ObjectTypeNode || type == ObjectTypeInstancer ? 1 : 0;
    if (auto* base = dynamic_cast<KvsceneObjectBase*>(object)) {
        return base->readIntProperty(base->visibleStore, "visible", t, fallback);
    }
    return fallback;
}

// Climbs from the object to the root. Each ancestor is applied after everything gathered below it,
// which is why own is the first argument of composeTransforms and world the second.
TraceTransform getWorldTransform(KvsceneNodeBase* object, double t) {
    TraceTransform world = TraceTransform::identity();
    // The parent chain is bounded by the nesting depth of the scene files.
    for (KvsceneNodeBase* node = object; node; node = node->parent) {
        const int type = node->getObjectType();
        TraceTransform own = TraceTransform::identity();
        // Instancers and unsupported objects add no transform of their own, but the climb goes on
        // through them, so the transforms of their parents still count.
        if (type != ObjectTypeUnsupported && type != ObjectTypeInstancer) {
            if (auto* base = dynamic_cast<KvsceneObjectBase*>(node)) {
                own = base->readTransformProperty(base->transformStore, "transform", t,
                                                  TraceTransform::identity());
            }
        }
        world = composeTransforms(own, world);
    }
    return world;
}

// The geometry gives its box in its own space and the node places it in the world. Without
// geometry, or with an invalid local box, the answer is empty, so a caller that joins boxes gains
// no false extent.
Box KvsceneObjectNode::getBoundingBox(double t) {
    if (!geometryObject) {
        return Box::empty();
    }
    const Box local = geometryObject->getBoundingBox(t);
    if (!local.isValid()) {
        return Box::empty();
    }
    return transformBox(getWorldTransform(this, t), local);
}

// --- light sizes ---

float KvsceneObjectLightSphere::getRadius(double t) {
    // The size getters of the lights share one pattern: the store of the object, the property
    // name, the time and 0 as the fallback size.
    return readFloatProperty(radiusStore, "radius", t, 0.0f);
}
float KvsceneObjectLightRectangle::getUSize(double t) {
    return readFloatProperty(uSizeStore, "u_size", t, 0.0f);
}
float KvsceneObjectLightRectangle::getVSize(double t) {
    return readFloatProperty(vSizeStore, "v_size", t, 0.0f);
}
float KvsceneObjectLightDome::getDomeTargetRadius(double t) {
    return readFloatProperty(targetRadiusStore, "dome_targetRadius", t, 0.0f);
}
float KvsceneObjectLightDome::getDomeEmitRadius(double t) {
    return readFloatProperty(emitRadiusStore, "dome_emitRadius", t, 0.0f);
}
float KvsceneObjectLightDirect::getSizeParam(double t) {
    // The property name differs from object to object here, so sizeParameterName has to be set
    // before the size is first asked for; the spot light works the same way.
    return readFloatProperty(sizeStore, sizeParameterName.c_str(), t, 0.0f);
}
float KvsceneObjectLightSpot::getSizeParam(double t) {
    return readFloatProperty(sizeStore, sizeParameterName.c_str(), t, 0.0f);
}

// --- geometry ---

namespace {

template <class E>
PtrArray<E> makeArray(int64_t n) {
    // The count arrives in 64 bits so that an oversized request is seen here and not cut down to a
    // small int. Callers fill the elements without a check of their own, so a shorter array than
    // asked for is reported as an allocation failure.
    if (n < 0 || n > INT32_MAX) {
        reportAllocationFailure(size_t(n > 0 ? n : 0) * sizeof(E));
    }
    PtrArray<E> array = PtrArray<E>::make(int(n));
    if (array.count() != int(n)) {
        reportAllocationFailure(size_t(n) * sizeof(E));
    }
    return array;
}

Box boxOf(const PtrArray<Vector>& points) {
    // With no points the box stays as it was made, which is not valid, and callers can tell it
    // from a box of size zero.
    Box box;
    for (const Vector& p : points) {
        box.add(p);
    }
    return box;
}

// The time of a value the geometry reads: 0 in animation mode 0.
double readTime(const KvsceneNodeBase& node, double t) {
    // A node without options counts as animated and is read at t.
    return node.options && node.options->animationMode == 0 ? 0.0 : t;
}

// Two triangles for each of the six sides of a box. The indices rely on the corner numbering used
// where the box is drawn: bit 0 is x, bit 1 is y, bit 2 is z. Each triangle is wound so that its
// normal points outwards; 0, 2, 1 on the lower z side faces down.
const int kBoxFaces[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 1, 3, 5, 5, 3, 7,
                           0, 4, 2, 4, 6, 2, 2, 6, 3, 3, 6, 7, 0, 1, 4, 1, 5, 4};

} // namespace

PtrArray<float> KvsceneObjectDataMesh::getRadii(double t) {
    if (!radiiStore.hasTime(t)) {
        // Asking for the box normally builds the preview and fills the radii on the way. A box
        // already known for this time may be answered without a build, so the store is looked at
        // again before building directly.
        getBoundingBox(t);
        if (!radiiStore.hasTime(t)) {
            buildPreview(t);
        }
    }
    return radiiStore.valueAt(t);
}

// The box returned covers all vertices, whatever is drawn. Mode 1 draws that box in place of the
// mesh, mode 2 may draw a share of the triangles, and otherwise the arrays pass through as read.
Box KvsceneGeomStaticMesh::buildPreview(double t) {
    // The properties are read at this time, but the arrays are stored under t. In animation mode 0
    // each requested time thus gets an entry holding the values of time 0.
    const double at = readTime(*this, t);
    PtrArray<Vector> vertices;
    PtrArray<int> faces;
    PtrArray<int> materialIds;
    CbEnumGeomStaticMesh callback(at, &vertices, &faces, &materialIds);
    if (plugin) {
        plugin->enumerateProperties(&callback);
    }
    // Three indices make a triangle; one or two left over at the end are not counted.
    const int64_t f = faces.count() / 3;
    const Box box = boxOf(vertices);
    PtrArray<Vector> points = vertices;
    PtrArray<int> outFaces = faces;
    const PreviewSettings& s = *options;
    if (s.previewMode == 1) {
        // The box form even of an empty box (its corners at +-1e20); a box that is not finite
        // (vertices at infinity or NaN) gives no points: corners there draw nothing sensible.
        const bool finiteBox = std::isfinite(box.pmin.x) && std::isfinite(box.pmin.y) &&
                               std::isfinite(box.pmin.z) && std::isfinite(box.pmax.x) &&
                               std::isfinite(box.pmax.y) && std::isfinite(box.pmax.z);
        if (finiteBox) {
            points = makeArray<Vector>(8);
            for (int i = 0; i < 8; ++i) {
                points[i] =
                    Vector((i & 1) ? box.pmax.x : box.pmin.x, (i & 2) ? box.pmax.y : box.pmin.y,
                           (i & 4) ? box.pmax.z : box.pmin.z);
            }
            outFaces = makeArray<int>(36);
            std::copy(kBoxFaces, kBoxFaces + 36, outFaces.begin());
        } else {
            points = PtrArray<Vector>();
            outFaces = PtrArray<int>();
        }
    } else if (s.previewMode == 2 && s.budgetEnabled && f > 12) {
        // The reduction goes by the whole visible scene, not by this mesh alone, so each mesh
        // gives up the same share. Meshes of 12 triangles or fewer never come here and are drawn
        // in full.
        const SceneTotals totals = getSceneTotals(desc, t);
        if (totals.triangles > s.maxFaces && s.maxFaces > 0) {
            // g is the number of source triangles per kept one. With 1000000 triangles in the
            // scene and a limit of 100000 it is 10, so a mesh of 500 keeps k = 50. Capping g at f
            // keeps at least one: a mesh of 13 under a ratio of 100 has g = 13 and k = 1.
            const double g = std::min(double(f), double(totals.triangles) / double(s.maxFaces));
            const int64_t k = int64_t(std::floor(double(f) / g));
            const int vertexCount = vertices.count();
            // Triangles that would read past the vertices are left out and do not count.
            std::vector<int> kept;
            kept.reserve(size_t(k) * 3);
            for (int64_t i = 0; i < k; ++i) {
                // Spreads the picks evenly over the mesh: with g = 10 they are 0, 10, 20 and so
                // on. The cap at f - 1 guards against rounding past the last triangle.
                const int64_t source = std::min(int64_t(std::floor(double(i) * g)), f - 1);
                const int* tri = faces.data() + source * 3;
                if (tri[0] < 0 || tri[1] < 0 || tri[2] < 0 || tri[0] >= vertexCount ||
                    tri[1] >= vertexCount || tri[2] >= vertexCount) {
                    continue;
                }
                kept.insert(kept.end(), tri, tri + 3);
            }
            // Few corners against many vertices: each corner gets its own copy of its point and
            // the unused vertices are dropped. Otherwise the vertex array stays and only the faces
            // shrink. For k = 50 there are 150 corners, so 1000 vertices are replaced by copies
            // while 100 vertices are kept.
            if (3 * k < vertexCount) {
                points = makeArray<Vector>(int64_t(kept.size()));
                outFaces = makeArray<int>(int64_t(kept.size()));
                for (size_t i = 0; i < kept.size(); ++i) {
                    points[int(i)] = vertices[kept[i]];
                    outFaces[int(i)] = int(i);
                }
            } else {
                outFaces = makeArray<int>(int64_t(kept.size()));
                std::copy(kept.begin(), kept.end(), outFaces.begin());
            }
        }
    }
    storeArray(pointsStore, t, points);
    storeArray(facesStore, t, outFaces);
    storeArray(faceMaterialIdsStore, t, materialIds);
    return box;
}

Box KvsceneGeomParticleSystem::buildPreview(double t) {
    const double at = readTime(*this, t);
    const PtrArray<Vector> positions = readPropertyList<Vector>(plugin, "positions", at);
    PtrArray<float> radii = readPropertyList<float>(plugin, "radii", at);
    // Without a list of radii one radius serves all particles, read from "radius" and 1 if that is
    // not given. From here on radii has at least one element, which the uses of radii[0] below
    // rely on.
    if (radii.isEmpty()) {
        float radius = 1.0f;
        CbEnumProperty<float> callback(at, "radius", &radius);
        runPropertyCallback(plugin, callback);
        radii = makeArray<float>(1);
        radii[0] = radius;
    }
    const int64_t n = positions.count();
    const int64_t r = radii.count();
    Box box;
    for (int64_t k = 0; k < n; ++k) {
        // Radii belong to particles only when the two counts agree. With 5 positions and 3 radii
        // the first radius is used for all 5.
        const float radius = r == n ? radii[int(k)] : radii[0];
        const Vector& p = positions[int(k)];
        // Both extremes of the sphere are added, and for every particle, so the box does not
        // depend on how many are drawn.
        box.add(Vector(p.x - radius, p.y - radius, p.z - radius));
        box.add(Vector(p.x + radius, p.y + radius, p.z + radius));
    }
    const int64_t limit = std::max<int64_t>(options->maxPreviewInstances, 0);
    // The selection runs over particles 1 to n - 1, and rest is their number; it is 0 rather than
    // -1 when there are no particles.
    const int64_t rest = std::max<int64_t>(n - 1, 0);
    std::vector<int> keep;
    if (rest > limit) {
        keep.reserve(size_t(limit));
        for (int64_t k = 1; k < n && int64_t(keep.size()) < limit; ++k) {
            // Keeps k where the scaled index steps to the next whole number, which happens limit
            // times, evenly spread. With rest = 10 and limit = 3 it keeps 3 (0 to 1), 6 (1 to 2)
            // and 9 (2 to 3). The products are taken in 64 bits so that large counts do not
            // overflow.
            if ((k * limit) / rest != ((k + 1) * limit) / rest) {
                keep.push_back(int(k));
            }
        }
    } else {
        for (int64_t k = 1; k < n; ++k) {
            keep.push_back(int(k));
        }
    }
    PtrArray<Vector> points = makeArray<Vector>(int64_t(keep.size()));
    for (size_t i = 0; i < keep.size(); ++i) {
        points[int(i)] = positions[keep[i]];
    }
    PtrArray<float> outRadii;
    // The radii go through the same keep list as the points, so element i of both arrays is the
    // same particle. A radius shared by all is stored as a single element instead.
    if (r == n && r > 1) {
        outRadii = makeArray<float>(int64_t(keep.size()));
        for (size_t i = 0; i < keep.size(); ++i) {
            outRadii[int(i)] = radii[keep[i]];
        }
    } else {
        outRadii = makeArray<float>(1);
        outRadii[0] = radii[0];
    }
    storeArray(pointsStore, t, points);
    storeArray(radiiStore, t, outRadii);
    return box;
}

// A fixed square of side 20 in the plane z = 0, whatever the properties or the time. Both
// triangles run counterclockwise seen from above, so they face +z.
Box KvsceneGeomPlane::buildPreview(double t) {
    PtrArray<Vector> points = makeArray<Vector>(4);
    points[0] = Vector(10, -10, 0);
    points[1] = Vector(10, 10, 0);
    points[2] = Vector(-10, 10, 0);
    points[3] = Vector(-10, -10, 0);
    PtrArray<int> faces = makeArray<int>(6);
    const int square[6] = {0, 1, 2, 0, 2, 3};
    std::copy(square, square + 6, faces.begin());
    storeArray(pointsStore, t, points);
    storeArray(facesStore, t, faces);
    return Box(Vector(-10, -10, 0), Vector(10, 10, 0));
}

Box KvsceneGeomMayaHair::buildPreview(double t) {
    // With the hair bit off nothing is read, yet empty arrays are stored, so this time still has
    // its entries.
    if (!(options->loadMask & 16)) {
        storeArray(strandPointsStore, t, PtrArray<Vector>());
        storeArray(strandCountsStore, t, PtrArray<int>());
        return Box::empty();
    }
    const double at = readTime(*this, t);
    Property* countsProperty = plugin ? plugin->findProperty("num_hair_vertices") : nullptr;
    Property* pointsProperty = plugin ? plugin->findProperty("hair_vertices") : nullptr;
    Value countsValue;
    Value pointsValue;
    PtrArray<int> counts;
    PtrArray<Vector> points;
    // The lists are taken only if both properties exist and both evaluate. Counts without points,
    // or points without counts, cannot be split into strands.
    if (countsProperty && pointsProperty && countsProperty->evaluate(countsValue, at, 0) &&
        pointsProperty->evaluate(pointsValue, at, 0)) {
        counts = countsValue.getListInt();
        points = pointsValue.getListVector();
    }
    if (counts.isEmpty() || points.isEmpty()) {
        PtrArray<Vector> strand = makeArray<Vector>(2);
        strand[0] = Vector(0, 0, 0);
        strand[1] = Vector(0, 1, 0);
        PtrArray<int> strandCounts = makeArray<int>(1);
        strandCounts[0] = 2;
        storeArray(strandPointsStore, t, strand);
        storeArray(strandCountsStore, t, strandCounts);
        return Box::empty();
    }
    // Measured before the selection, so the box covers the strands that are left out too.
    const Box box = boxOf(points);
    const int strands = counts.count();
    // For hair the face limit counts strands. A negative limit is taken as 0.
    const int limit = std::max(options->maxFaces, 0);
    if (strands > limit) {
        PtrArray<Vector> keptPoints;
        PtrArray<int> keptCounts;
        selectStrandsEvenlyInPlace(points, counts, strands, limit, keptPoints, keptCounts);
        points = keptPoints;
        counts = keptCounts;
    }
    storeArray(strandPointsStore, t, points);
    storeArray(strandCountsStore, t, counts);
    return box;
}

// --- scene totals ---

namespace {
int64_t saturatingAdd(int64_t a, int64_t b) {
    // Needs b >= 0, or top - b would itself overflow. The test is made before the sum because
    // signed overflow is undefined in C++.
    const int64_t top = std::numeric_limits<int64_t>::max();
    return a > top - b ? top : a + b;
}

int64_t saturatingMul(int64_t a, int64_t n) {
    const int64_t top = std::numeric_limits<int64_t>::max();
    if (a == 0 || n == 0) {
        return 0;
    }
    // Dividing first shows whether the product would pass the top without computing it. Both
    // factors are positive here, as zero was dealt with above and counts are not negative.
    return a > top / n ? top : a * n;
}

// Adds n copies of a partial total: a mesh of 12 triangles placed 1000 times adds 1000 meshes and
// 12000 triangles. Sums stop at the largest value instead of wrapping to a negative one, which
// would defeat the limit checks.
void addTotals(SceneTotals& into, const SceneTotals& more, int64_t n = 1) {
    into.meshes = saturatingAdd(into.meshes, saturatingMul(more.meshes, n));
    into.triangles = saturatingAdd(into.triangles, saturatingMul(more.triangles, n));
}

// One totals computation: instancers' instanced totals are kept, and an instancer met again
// while its own totals are open counts nothing.
class TotalsWalk {
public:
    TotalsWalk(KvsceneDesc* owner, double time) : desc(owner), t(time) {}

    // The totals of one placement of the object. A node stands for its geometry, which is either a
    // mesh or an instancer; an instancer may also be an object in its own right. Other types count
    // nothing.
    SceneTotals ofObject(KvsceneNodeBase* object) {
        SceneTotals totals;
        const int type = object->getObjectType();
        if (type == ObjectTypeNode) {
            auto* node = dynamic_cast<KvsceneObjectNode*>(object);
            KvsceneObjectDataBase* geometry = node ? node->geometryObject : nullptr;
            if (!geometry) {
                return totals;
            }
            const int data = geometry->getDataType();
            if (data & (ObjectDataTypeInstancer2 | ObjectDataTypeRayserverInstancer)) {
                if (auto* instancer = dynamic_cast<KvsceneInstancer*>(geometry)) {
                    return ofInstancer(instancer);
                }
            } else if (data & ObjectDataTypeStaticMesh) {
                // Only the length of the "faces" list is asked for; no mesh is built. If no count
                // comes back it stays at -1, and the mesh counts as one mesh with no triangles.
                int count = -1;
                CbGetPropCount callback(t, "faces", &count);
                runPropertyCallback(geometry->plugin, callback);
                totals.meshes = 1;
                totals.triangles = count > 0 ? count / 3 : 0;
            }
        } else if (type == ObjectTypeInstancer) {
            if (auto* instancer = dynamic_cast<KvsceneInstancer*>(object)) {
                return ofInstancer(instancer);
            }
        }
        return totals;
    }

    // Works from the inside out. If A places B 10 times and B places a mesh of 100 triangles 5
    // times, B totals 5 meshes and 500 triangles, and A totals 50 and 5000. Since B is kept in
    // m_done, later uses of it cost a lookup and the work does not grow with the number of paths.
    SceneTotals ofInstancer(KvsceneInstancer* instancer) {
        if (const auto found = m_done.find(instancer); found != m_done.end()) {
            return found->second;
        }
        // A refused level counts nothing, and that zero is not put into m_done.
        if (!enterInstancerLevel(desc,
                                 instancer->plugin ? instancer->plugin->getName() : nullptr)) {
            return SceneTotals();
        }
        // The insert fails when this instancer is already being totalled further up, that is, when
        // it places itself directly or through others. Returning zero there ends the recursion.
        if (!m_open.insert(instancer).second) {
            return SceneTotals();
        }
        ++expansions;
        PointerHashMap<int> counts;
        instancer->countInstances(t, counts);
        SceneTotals totals;
        {
            // Lives until the end of the braces, so the level covers exactly the recursion into
            // the placed objects.
            const InstancerLevel level(desc);
            counts.forEach([&](uint64_t key, int n) {
                // The map is keyed by the address of the placed object, widened to 64 bits; its
                // value n is how often the object is placed.
                auto* object = reinterpret_cast<KvsceneNodeBase*>(uintptr_t(key));
                addTotals(totals, ofObject(object), n);
            });
        }
        m_open.erase(instancer);
        m_done[instancer] = totals;
        return totals;
    }

    KvsceneDesc* desc;
    double t;
    int64_t expansions = 0;

private:
    std::unordered_map<KvsceneInstancer*, SceneTotals> m_done;
    std::unordered_set<KvsceneInstancer*> m_open;
};

} // namespace

// Totals are kept per time key, so the meshes and instancers of one frame share a single walk.
SceneTotals getSceneTotals(KvsceneDesc* desc, double t) {
    const int32_t key = timeKey(t);
    if (const SceneTotals* known = desc->sceneTotals.lookup(key)) {
        return *known;
    }
    TotalsWalk walk(desc, t);
    SceneTotals totals;
    // Entered before the walk: a static mesh asked for its preview inside reads these.
    desc->sceneTotals[key] = totals;
    desc->objectMap.forEach([&](const char*, KvsceneObjectBase* object) {
        // Visibility is tested for the objects of the scene map only; what an instancer places is
        // counted without asking.
        if (isVisible(object, t)) {
            addTotals(totals, walk.ofObject(object));
        }
    });
    desc->totalsExpansions += walk.expansions;
    // Puts the finished totals in place of the zeros entered before the walk.
    desc->sceneTotals[key] = totals;
    return totals;
}

// --- materials and instance lists ---

KvsceneObjectMaterial* resolvePreviewMaterial(KvsceneDesc* desc, Object* plugin) {
    Object* current = plugin;
    // At most five objects are examined, so four wrappers around a material are followed and a
    // fifth is not. The bound also ends a ring of wrappers that refer to each other.
    for (int examined = 0; current && examined < 5; ++examined) {
        const char* type = current->getType();
        if (!type) {
            return nullptr;
        }
        const char* reference = nullptr;
        if (std::strcmp(type, "MtlWrapper") == 0) {
            reference = "base_material";
        } else if (std::strcmp(type, "MtlRenderStats") == 0 ||
                   std::strcmp(type, "MtlMaterialID") == 0) {
            reference = "base_mtl";
        }
        if (!reference) {
            // No wrapper, so the search ends here. The type must begin with "Mtl", and the
            // material is then found by name; one that is not in the map gives null.
            if (std::strncmp(type, "Mtl", 3) != 0) {
                return nullptr;
            }
            KvsceneObjectMaterial** found = desc->materialMap.lookup(current->getName());
            return found ? *found : nullptr;
        }
        Object* next = nullptr;
        CbEnumProperty<Object*> callback(0.0, reference, &next);
        runPropertyCallback(current, callback);
        if (!next || next == current) {
            return nullptr;
        }
        current = next;
    }
    return nullptr;
}

// With one key or none the list is evaluated at time 0 and returned as it is. With several keys
// each list starts with a number, its time, and the result is the last list whose time is before t
// or within 1e-6 of it.
PtrArray<Value> getInstancesAtTime(Property* instances, double t) {
    if (!instances) {
        return PtrArray<Value>();
    }
    const int keys = instances->getKeyCount();
    Value value;
    if (keys <= 1) {
        if (instances->evaluate(value, 0.0, 0) && value.getType() == ValueType::LIST) {
            return value.getList();
        }
        return PtrArray<Value>();
    }
    PtrArray<Value> result;
    for (int i = 0; i < keys; ++i) {
        const double keyTime = instances->getKeyTime(i);
        if (!instances->evaluate(value, keyTime, 1) || value.getType() != ValueType::LIST) {
            // A key that does not evaluate to a list, or whose list does not start with a number,
            // is passed over and leaves the earlier choice standing.
            continue;
        }
        const PtrArray<Value> list = value.getList();
        if (list.isEmpty() || list[0].getType() != ValueType::NUMBER) {
            continue;
        }
        const double v = list[0].getNumber();
        const double d = std::fabs(v - t);
        // Later matches replace earlier ones, so the keys have to come in rising time. With lists
        // at 1, 2 and 3 and t = 2.5 the list of 2 is returned; at t = 0.5 none matches and the
        // result is empty.
        if (v < t || d < std::max(d * 1e-6, 1e-6)) {
            result = list;
        }
    }
    return result;
}

// Returns how far apart the drawn instances are, at least 1: a step of 4 stands for every fourth
// one. The larger of two demands wins, the preview limit and the record cap.
int instanceStep(KvsceneNodeBase* instancer, int64_t count, double t) {
    const PreviewSettings& s = *instancer->options;
    int64_t k = 1;
    if (count > 1 && s.previewMode == 2) {
        const SceneTotals totals = getSceneTotals(instancer->desc, t);
        if (s.maxPreviewInstances > 0 && s.maxPreviewInstances < totals.meshes) {
            // The quotient is cut down to a whole number, so thinning starts at twice the limit:
            // with a limit of 1000, 1999 meshes give 1 and 2000 give 2.
            k = std::max<int64_t>(1, int64_t(double(totals.meshes) / s.maxPreviewInstances));
        }
    }
    // The record cap: at most kMaxInstanceRecords records per time.
    const int64_t capped = (count + kMaxInstanceRecords - 1) / kMaxInstanceRecords;
    // The division above rounds up, so a count one past the cap already gives 2. For a count of 0
    // it gives 0, and the maximum keeps the step at 1.
    k = std::max(k, capped);
    return int(std::min<int64_t>(k, INT32_MAX));
}

} // namespace KUtils::Kvscene::Preview
