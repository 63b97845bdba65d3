/*
 * Draws a mesh into a fixed-size square picture from one three-quarter view and writes it as a
 * PNG. The view is framed on the box of the finite points, and then every point is projected once,
 * so edges, triangles, strands and dots share the results by index. Small meshes, or any mesh on
 * request, are drawn as edges; larger ones with triangles are drawn as lit faces. Indices or
 * points that cannot be used drop just the items that refer to them.
 */
#include "tools/kova/common/mesh_picture.h"

#include "tools/kova/common/png_writer.h"

#include <algorithm>
#include <cmath>

namespace kovatool {

using KUtils::Vector;

namespace {

// In pixels, kept free on each side of the framed box.
constexpr double kMargin = 24.0;
constexpr double kPi = 3.14159265358979323846;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

double dot3(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3 cross3(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A zero or non-finite length gives the zero vector instead of a division by it, so a triangle
// without area ends up with the dimmest light.
Vec3 normalised(const Vec3& v) {
    const double length = std::sqrt(dot3(v, v));
    return length > 0 && std::isfinite(length) ? Vec3{v.x / length, v.y / length, v.z / length}
                                               : Vec3{};
}

bool finite(const Vector& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The three-quarter view: the eye 35 degrees round from the front (-y), 30 degrees up, looking
// at the box; screen x right, y down, depth growing away from the eye.
class View {
public:
    explicit View(const std::vector<Vector>& points) {
        const double azimuth = 35.0 * kPi / 180.0, elevation = 30.0 * kPi / 180.0;
        // A unit vector, about (0.497, -0.709, 0.5).
        m_toEye = {std::cos(elevation) * std::sin(azimuth),
                   -std::cos(elevation) * std::cos(azimuth), std::sin(elevation)};
        const Vec3 forward{-m_toEye.x, -m_toEye.y, -m_toEye.z};
        // Forward and the z axis are not perpendicular, so their product has length cos 30, about
        // 0.866, and needs normalising. The product for up joins two perpendicular unit vectors
        // and does not.
        m_right = normalised(cross3(forward, {0, 0, 1}));
        m_up = cross3(m_right, forward);
        m_forward = forward;
        // Starts inside out, so the first finite point sets both ends. If there is none, lo stays
        // above hi, which is what the test after the loop looks for.
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (const Vector& p : points) {
            if (finite(p)) {
                lo = {std::min(lo.x, double(p.x)), std::min(lo.y, double(p.y)),
                      std::min(lo.z, double(p.z))};
                hi = {std::max(hi.x, double(p.x)), std::max(hi.y, double(p.y)),
                      std::max(hi.z, double(p.z))};
            }
        }
        if (!(lo.x <= hi.x)) {
            return; // nothing finite to frame
        }
        // The box's eight corners on the screen plane.
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
        m_near = INFINITY;
        m_far = -INFINITY;
        for (int corner = 0; corner < 8; ++corner) {
            // Each bit of corner picks the high or low end of one axis: corner 5, binary 101, is
            // high x, low y, high z. The projection is linear, so the bounds of the corners hold
            // every point in the box.
            const Vec3 c{corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y,
                         corner & 4 ? hi.z : lo.z};
            x0 = std::min(x0, dot3(c, m_right)), x1 = std::max(x1, dot3(c, m_right));
            y0 = std::min(y0, dot3(c, m_up)), y1 = std::max(y1, dot3(c, m_up));
            m_near = std::min(m_near, dot3(c, m_forward));
            m_far = std::max(m_far, dot3(c, m_forward));
        }
        // The floor keeps a single point from dividing by zero; its offset from the centre is 0,
        // so it still lands in the middle.
        const double extent = std::max({x1 - x0, y1 - y0, 1e-30});
        // One scale for both axes keeps the proportions; the longer side fills the picture less
        // its two margins.
        m_scale = std::isfinite(extent) ? (kMeshPictureSize - 2 * kMargin) / extent : 0.0;
        m_cx = 0.5 * (x0 + x1);
        m_cy = 0.5 * (y0 + y1);
    }

    // Screen position and depth of p.
    void place(const Vector& p, double& sx, double& sy, double& depth) const {
        const Vec3 q{p.x, p.y, p.z};
        sx = kMeshPictureSize * 0.5 + (dot3(q, m_right) - m_cx) * m_scale;
        // Subtracted, because up in the view is towards smaller y on the screen.
        sy = kMeshPictureSize * 0.5 - (dot3(q, m_up) - m_cy) * m_scale;
        depth = dot3(q, m_forward);
    }

    // 1 at the nearest corner of the box, 0.45 at the farthest.
    float nearness(double depth) const {
        // Halfway through the box gives 1 - 0.55 * 0.5 = 0.725. A box without depth gives 1.
        const double range = m_far - m_near;
        return range > 0 && std::isfinite(range)
                   ? float(1.0 - 0.55 * std::clamp((depth - m_near) / range, 0.0, 1.0))
                   : 1.0f;
    }

    // How brightly a face of normal n is lit by a light over the eye's shoulder; both sides.
    float light(const Vec3& n) const {
        const Vec3 towards = normalised({m_toEye.x + 0.35 * m_up.x - 0.3 * m_right.x,
                                         m_toEye.y + 0.35 * m_up.y - 0.3 * m_right.y,
                                         m_toEye.z + 0.35 * m_up.z - 0.3 * m_right.z});
        // The absolute value makes the winding of a face irrelevant. A normal 60 degrees off the
        // light gives 0.15 + 0.85 * 0.5 = 0.575; one at right angles keeps 0.15, so no face turns
        // black.
        return float(0.15 + 0.85 * std::fabs(dot3(n, towards)));
    }

private:
    Vec3 m_toEye, m_forward, m_right, m_up;
    double m_scale = 0, m_cx = 0, m_cy = 0, m_near = 0, m_far = 0;
};

struct Placed {
    double x = 0, y = 0, depth = 0;
    // Stays false for a point that is not finite or does not project to finite values; such a
    // point is never drawn.
    bool ok = false;
};

} // namespace

bool drawsSurfaces(const MeshDrawing& drawing, bool wire) {
    // A mesh with exactly the limit of edges is still drawn as wire, and so is one of any size
    // without triangles.
    return !wire && !drawing.triangles.empty() && drawing.edges.size() > kWireEdgeLimit;
}

// Paints in order: faces or edges first, then strands, then dots, so that the later ones come out
// on top.
void drawMesh(const MeshDrawing& drawing, bool wire, RasterImage& image) {
    image.clear(kMeshPictureSize, kMeshPictureSize);
    const View view(drawing.points);
    std::vector<Placed> placed(drawing.points.size());
    for (size_t i = 0; i < placed.size(); ++i) {
        Placed& p = placed[i];
        if (finite(drawing.points[i])) {
            view.place(drawing.points[i], p.x, p.y, p.depth);
            p.ok = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.depth);
        }
    }
    const auto at = [&](int i) -> const Placed* {
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        // Null covers both a bad index and a bad point, so callers need one check.
        return i >= 0 && size_t(i) < placed.size() && placed[size_t(i)].ok ? &placed[size_t(i)]
                                                                           : nullptr;
    };
    const auto lines = [&](const std::vector<std::pair<int, int>>& pairs, float r, float g,
                           float b) {
        for (const auto& [first, second] : pairs) {
            const Placed* p = at(first);
            const Placed* q = at(second);
            if (p && q) {
                // A line has one shade, taken from the depth of its midpoint.
                const float shade = view.nearness(0.5 * (p->depth + q->depth));
                rasterLine(image, p->x, p->y, q->x, q->y, {r * shade, g * shade, b * shade});
            }
        }
    };
    if (drawsSurfaces(drawing, wire)) {
        for (const auto& t : drawing.triangles) {
            const Placed* p[3] = {at(t[0]), at(t[1]), at(t[2])};
            // This also proves the three indices valid for the reads of drawing.points below.
            if (!p[0] || !p[1] || !p[2]) {
                continue;
            }
            const Vector& a = drawing.points[size_t(t[0])];
            const Vector& b = drawing.points[size_t(t[1])];
            const Vector& c = drawing.points[size_t(t[2])];
            // Built from the mesh's own coordinates, not the screen ones, as light() works in that
            // space. The differences are taken in double to keep the precision of small faces.
            const Vec3 n =
                normalised(cross3({double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z},
                                  {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z}));
            const float shade = view.light(n);
            const double sx[3] = {p[0]->x, p[1]->x, p[2]->x};
            const double sy[3] = {p[0]->y, p[1]->y, p[2]->y};
            const double z[3] = {p[0]->depth, p[1]->depth, p[2]->depth};
            rasterTriangle(image, sx, sy, z, {0.80f * shade, 0.82f * shade, 0.88f * shade}, false);
        }
    } else {
        lines(drawing.edges, 0.95f, 0.85f, 0.45f);
    }
    lines(drawing.strands, 0.95f, 0.6f, 0.2f);
    for (int i : drawing.dots) {
        const Placed* p = at(i);
        // Tested before the conversion to int, which would otherwise round -0.5 to 0 and draw an
        // outside point on the border.
        if (p && p->x >= 0 && p->y >= 0 && p->x < kMeshPictureSize && p->y < kMeshPictureSize) {
            image.set(int(p->x), int(p->y), {0.95f, 0.25f, 0.25f});
        }
    }
}

bool writeMeshPicture(const std::string& path, const MeshDrawing& drawing, bool wire,
                      std::string& error) {
    RasterImage image;
    drawMesh(drawing, wire, image);
    // Three channels, without alpha. The error is overwritten on success as well, with an empty
    // string.
    error = writePngBytes(path.c_str(), image.width, image.height, 3, image.rgb.data());
    return error.empty();
}

} // namespace kovatool
