/*
 * Measures distances from points to a triangle mesh, and tests whether points lie inside it, using
 * Embree. The caller sizes the mesh with begin(), fills it with setVertex() and setFace(), and
 * calls build(), which makes the Embree scene that the queries need. Nearest-point queries go
 * through a callback that computes the exact distance per triangle, while the inside test counts
 * ray crossings. Vertex and index arrays stay in this object and are read by the scene in place,
 * so the scene is released before they change size.
 */
#include "platform/distmeasure/distance_measurer.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace {

// Three packed floats: build() gives sizeof(V3) to Embree as the stride of a FLOAT3 buffer, so no
// member may be added.
struct V3 {
    float x, y, z;
};
V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator*(V3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
float dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The closest point of triangle abc to p (the regions of the triangle's Voronoi diagram).
V3 closestOnTriangle(V3 p, V3 a, V3 b, V3 c) {
    const V3 ab = b - a, ac = c - a, ap = p - a;
    // d1 to d6 are the projections of p, seen from a, b and c, onto the edges ab and ac. Their
    // signs pick the region: corners are tested before the edges next to them, and the face is
    // what remains.
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) {
        return a;
    }
    const V3 bp = p - b;
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
        return b;
    }
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        // d1 - d3 equals the squared length of ab, so the quotient is the fraction of the way
        // along the edge. For a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.5,-1,0), d1 = 0.5,
        // d3 = -0.5 and vc = -1, which gives (0.5,0,0).
        return a + ab * (d1 / (d1 - d3));
    }
    const V3 cp = p - c;
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) {
        return c;
    }
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        return a + ac * (d2 / (d2 - d6));
    }
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }
    // p projects into the face, and va, vb and vc are its unscaled barycentric weights. With the
    // same triangle and p = (0.25,0.25,1) they are 0.5, 0.25 and 0.25, so the result is
    // (0.25,0.25,0).
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

class EmbreeMeasurer final : public MeshDistanceMeasurer {
public:
    // The device may come back null; build() checks for that and returns false.
    EmbreeMeasurer() { m_device = rtcNewDevice("threads=1"); }
    ~EmbreeMeasurer() override {
        // The scene belongs to the device, so it goes first.
        releaseScene();
        if (m_device) {
            rtcReleaseDevice(m_device);
        }
    }

    bool begin(int32_t vertexCount, int32_t faceCount, float tolerance) override {
        // Comes before the arrays are touched, because a live scene still reads m_faces and
        // m_padded.
        releaseScene();
        m_vertices.clear();
        m_faces.clear();
        m_built = false;
        if (vertexCount < 0 || faceCount < 0) {
            return false;
        }
        try {
            // Vertices that are not set later stay at the origin, and faces not set stay 0, 0, 0.
            m_vertices.assign(size_t(vertexCount), V3{0, 0, 0});
            m_faces.assign(size_t(faceCount) * 3, 0);
        } catch (const std::bad_alloc&) {
            m_vertices.clear();
            m_faces.clear();
            return false;
        }
        m_tolerance = tolerance;
        return true;
    }
    // Returns false and keeps the old value for a bad index or a coordinate that is not finite.
    // Call it before build(): the scene sees the copy in m_padded while the callback reads
    // m_vertices, so a later change would reach just one of them.
    bool setVertex(int32_t i, const float p[3], float) override {
        if (i < 0 || size_t(i) >= m_vertices.size() || !std::isfinite(p[0]) ||
            !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            return false;
        }
        m_vertices[size_t(i)] = {p[0], p[1], p[2]};
        return true;
    }
    bool setFace(int32_t i, int32_t a, int32_t b, int32_t c) override {
        const int32_t n = int32_t(m_vertices.size());
        // m_faces holds three indices per face: with two faces its size is 6, so i = 1 passes (3 <
        // 6) and i = 2 does not.
        if (i < 0 || size_t(i) * 3 >= m_faces.size() || a < 0 || b < 0 || c < 0 || a >= n ||
            b >= n || c >= n) {
            return false;
        }
        m_faces[size_t(i) * 3] = uint32_t(a);
        m_faces[size_t(i) * 3 + 1] = uint32_t(b);
        m_faces[size_t(i) * 3 + 2] = uint32_t(c);
        return true;
    }
    bool build(void*) override {
        releaseScene();
        m_built = false;
        if (!m_device) {
            return false;
        }
        m_lo = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                std::numeric_limits<float>::max()};
        // An inverted box, which the first vertex replaces. Only vertices used by a face are taken
        // in, so stray ones do not widen the bounds.
        m_hi = {-m_lo.x, -m_lo.y, -m_lo.z};
        for (size_t f = 0; f < m_faces.size(); ++f) {
            // A face was checked against the vertices when it was set; their count may have
            // shrunk since, and Embree would read past them.
            if (m_faces[f] >= m_vertices.size()) {
                return false;
            }
            const V3 v = m_vertices[m_faces[f]];
            m_lo = {std::min(m_lo.x, v.x), std::min(m_lo.y, v.y), std::min(m_lo.z, v.z)};
            m_hi = {std::max(m_hi.x, v.x), std::max(m_hi.y, v.y), std::max(m_hi.z, v.z)};
        }
        // An empty mesh counts as built but has no scene: the queries check m_scene or the face
        // list and return false.
        if (m_faces.empty()) {
            m_built = true;
            return true;
        }
        // Embree reads vertices 16 bytes at a time: the last one needs 4 readable bytes after it.
        try {
            m_padded.assign(m_vertices.begin(), m_vertices.end());
            m_padded.push_back(V3{0, 0, 0});
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_scene = rtcNewScene(m_device);
        RTCGeometry g = rtcNewGeometry(m_device, RTC_GEOMETRY_TYPE_TRIANGLE);
        // The count is that of the real vertices; the extra one is there to be readable and
        // belongs to no face.
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, m_padded.data(),
                                   0, sizeof(V3), m_vertices.size());
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, m_faces.data(), 0,
                                   3 * sizeof(uint32_t), m_faces.size() / 3);
        rtcSetGeometryPointQueryFunction(g, &EmbreeMeasurer::pointQuery);
        // The geometry must be committed with its buffers and callback in place before the scene
        // is. Attaching gives the scene its own reference, so ours can be released at once.
        rtcCommitGeometry(g);
        rtcAttachGeometry(m_scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(m_scene);
        // One check for all the calls above, as Embree keeps the first error until it is asked
        // for. After a failure m_built stays false, which blocks the queries, and the next
        // releaseScene() frees the scene.
        m_built = rtcGetDeviceError(m_device) == RTC_ERROR_NONE;
        return m_built;
    }

    bool nearestSurface(MeshDistanceResult* out, const float point[3], float searchDistance,
                        int32_t) const override {
        if (!out) {
            return false;
        }
        *out = MeshDistanceResult{{0, 0, 0}, 0, 0};
        if (!m_built || !m_scene || !std::isfinite(point[0]) || !std::isfinite(point[1]) ||
            !std::isfinite(point[2])) {
            return false;
        }
        QueryState state{this,
                         {point[0], point[1], point[2]},
                         {0, 0, 0},
                         std::numeric_limits<float>::infinity(),
                         false};
        RTCPointQuery q;
        q.x = point[0];
        q.y = point[1];
        q.z = point[2];
        q.time = 0;
        // A negative search distance means no limit.
        q.radius = searchDistance >= 0 ? searchDistance : std::numeric_limits<float>::infinity();
        RTCPointQueryContext ctx;
        rtcInitPointQueryContext(&ctx);
        // No callback is passed here, so Embree uses the one that build() set on the geometry;
        // `state` reaches it as userPtr.
        rtcPointQuery(m_scene, &q, &ctx, nullptr, &state);
        if (!state.found || (searchDistance >= 0 && state.best > searchDistance)) {
            return false;
        }
        out->nearest[0] = state.point.x;
        out->nearest[1] = state.point.y;
        out->nearest[2] = state.point.z;
        out->distance = state.best;
        out->found = 1;
        return true;
    }

    bool inside(const float point[3]) const override {
        // Embree takes rays only from origins within about +-1.8e18 (it asserts otherwise):
        // a point beyond, or not finite, is outside every mesh it could hold.
        constexpr float kTraceable = 1e18f;
        // Written as !(x < limit) so that NaN, for which every comparison is false, is turned away
        // too.
        if (!m_built || !m_scene || !(std::fabs(point[0]) < kTraceable) ||
            !(std::fabs(point[1]) < kTraceable) || !(std::fabs(point[2]) < kTraceable)) {
            return false;
        }
        const V3 dirs[3] = {
            {0.5773503f, 0.5773503f, 0.5773503f}, {-0.6f, 0.48f, 0.64f}, {0.36f, -0.8f, -0.48f}};
        int votes = 0;
        for (const V3& d : dirs) {
            // An odd number of crossings means the ray started inside. A ray that grazes an edge
            // or vertex can miscount, so three unit directions vote: crossings of 1, 2 and 1 give
            // two odd votes, and the point is inside.
            votes += crossings({point[0], point[1], point[2]}, d) & 1;
        }
        return votes >= 2;
    }

    bool nearBounds(const float point[3], float a, float) const override {
        // Without faces the box is still inverted and means nothing.
        if (!m_built || m_faces.empty()) {
            return false;
        }
        // Grows the box by `a` on each side; zero or negative values leave it as it is. Points on
        // the border count as near.
        const float g = a > 0 ? a : 0;
        return point[0] >= m_lo.x - g && point[0] <= m_hi.x + g && point[1] >= m_lo.y - g &&
               point[1] <= m_hi.y + g && point[2] >= m_lo.z - g && point[2] <= m_hi.z + g;
    }

private:
    // Lives on the stack of nearestSurface() for one query and carries the best hit so far between
    // callbacks.
    struct QueryState {
        const EmbreeMeasurer* self;
        V3 p;
        V3 point;
        float best;
        bool found;
    };

    static bool pointQuery(RTCPointQueryFunctionArguments* args) {
        auto* s = static_cast<QueryState*>(args->userPtr);
        const EmbreeMeasurer& m = *s->self;
        // primID is the face number, and three consecutive indices belong to a face.
        const size_t f = size_t(args->primID) * 3;
        const V3 c =
            closestOnTriangle(s->p, m.m_vertices[m.m_faces[f]], m.m_vertices[m.m_faces[f + 1]],
                              m.m_vertices[m.m_faces[f + 2]]);
        const V3 d = c - s->p;
        const float dist = std::sqrt(dot(d, d));
        // Embree offers triangles that may be in range, so the exact distance is tested against
        // the radius here. A triangle at the radius itself counts; of two equally near ones the
        // first is kept.
        if (dist < s->best && dist <= args->query->radius) {
            s->best = dist;
            s->point = c;
            s->found = true;
            args->query->radius = dist; // shrinks the search
            // True tells Embree that the radius has changed, so that it can skip what lies farther
            // away. It must go together with the assignment above.
            return true;
        }
        return false;
    }

    // How often the ray from o along d crosses the surface.
    int crossings(V3 o, V3 d) const {
        int n = 0;
        float tnear = 0.0f;
        // The bound ends the loop even if a ray kept finding hits.
        for (int guard = 0; guard < 100000; ++guard) {
            // Filled anew on each pass, since Embree overwrites tfar and the hit fields with what
            // it found.
            RTCRayHit rh;
            rh.ray.org_x = o.x;
            rh.ray.org_y = o.y;
            rh.ray.org_z = o.z;
            rh.ray.dir_x = d.x;
            rh.ray.dir_y = d.y;
            rh.ray.dir_z = d.z;
            rh.ray.tnear = tnear;
            rh.ray.tfar = std::numeric_limits<float>::infinity();
            rh.ray.mask = 0xffffffffu;
            rh.ray.flags = 0;
            rh.ray.time = 0;
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            rtcIntersect1(m_scene, &ctx, &rh);
            if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
                break;
            }
            ++n;
            // Embree has put the hit distance into tfar. The next search starts a little beyond
            // it, or the same triangle would be counted again. The step grows with distance to
            // stay above rounding: at 100 it is about 0.0001. Surfaces closer together than this
            // step along the ray count as one.
            tnear = std::nextafter(rh.ray.tfar, std::numeric_limits<float>::infinity()) +
                    1e-6f * (1.0f + rh.ray.tfar);
        }
        return n;
    }

    void releaseScene() {
        if (m_scene) {
            rtcReleaseScene(m_scene);
            // Null marks "no scene" for the queries and makes a second call do nothing.
            m_scene = nullptr;
        }
    }

    RTCDevice m_device = nullptr;
    RTCScene m_scene = nullptr;
    std::vector<V3> m_vertices;
    std::vector<V3> m_padded; // what Embree reads: the vertices and one more
    // Three vertex numbers per face, read by Embree in place while the scene exists.
    std::vector<uint32_t> m_faces;
    float m_tolerance = 0.0f;
    bool m_built = false;
    // Bounds of the vertices in use, meaningful only after build() has succeeded with at least one
    // face.
    V3 m_lo{0, 0, 0}, m_hi{0, 0, 0};
};

} // namespace

extern "C" __attribute__((visibility("default"))) MeshDistanceMeasurer*
createMeshDistanceMeasurer() {
    // Returns null when memory runs out instead of throwing across the C interface. A device that
    // could not be created shows up later, when build() returns false.
    return new (std::nothrow) EmbreeMeasurer;
}

extern "C" __attribute__((visibility("default"))) int32_t
destroyMeshDistanceMeasurer(MeshDistanceMeasurer* measurer) {
    if (!measurer) {
        return 0;
    }
    // Runs the derived destructor through the virtual one of the interface, which releases scene
    // and device. Objects from createMeshDistanceMeasurer() should be freed here, so that new and
    // delete come from the same library.
    delete measurer;
    return 1;
}
