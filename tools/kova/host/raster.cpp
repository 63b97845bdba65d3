/*
 * Draws the host's scene nodes into an image with a depth buffer, and can write what they drew as
 * text. Meshes are shaded and rasterised while the nodes are walked; custom items and lines are
 * only gathered then. The custom items are drawn afterwards on the GPU over the finished meshes,
 * and the lines go on top of everything. World points are taken to camera space, clipped at the
 * near plane in perspective views, and then projected.
 */
#include "tools/kova/host/raster.h"

#include "platform/host/gpu_preview.h"
#include "platform/host/host_core.h"

#include <algorithm>
#include <cmath>

namespace kovahost {

namespace {

// Smallest camera-space depth kept in perspective views, so that no point at or behind the eye
// gets projected.
constexpr double kNear = 0.001;

uint8_t byteOf(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// The wire colour holds red in its low byte: 0x000080FF becomes 1, 0.502, 0.
Point3 wireOf(INode* n) {
    const DWORD w = n->GetWireColor();
    return Point3(float(w & 0xFF) / 255.0f, float((w >> 8) & 0xFF) / 255.0f,
                  float((w >> 16) & 0xFF) / 255.0f);
}

// Clips a camera-space polygon to z >= near (perspective views only).
std::vector<Point3> clipNear(const std::vector<Point3>& in) {
    // Walks the edges, keeping inside corners and adding a point where an edge crosses the plane.
    // A triangle with one corner behind comes out with four points, with two behind with three,
    // and with all behind empty.
    std::vector<Point3> out;
    for (size_t i = 0; i < in.size(); ++i) {
        const Point3& a = in[i];
        const Point3& b = in[(i + 1) % in.size()];
        const bool ina = a.z >= kNear, inb = b.z >= kNear;
        if (ina) {
            out.push_back(a);
        }
        if (ina != inb) {
            // The ends lie on opposite sides, so b.z - a.z is not zero. From z 1 to z -1, t is
            // -0.999 / -2 = 0.4995.
            const float t = float((kNear - a.z) / double(b.z - a.z));
            Point3 p = a + (b - a) * t;
            // Puts the point on the plane without rounding error. As a float 0.001 is slightly
            // above the double, so it still passes z >= kNear.
            p.z = float(kNear);
            out.push_back(p);
        }
    }
    return out;
}

void printRowOf(FILE* out, const Point3& p) {
    std::fprintf(out, "[%.6g %.6g %.6g]", p.x, p.y, p.z);
}

// Writes the recorded events one per line, in the order they were made. Colours other than the
// line colour leave no line.
void printRecord(FILE* out, const std::vector<GraphicsWindow::Event>& events) {
    using E = GraphicsWindow::Event;
    // The primitives of a segments or triangles block: those that follow it directly.
    auto following = [&](size_t at, E::Kind kind) {
        int n = 0;
        // Stops at the first event of another kind: a block followed by Segment, Segment, Color,
        // Segment counts 2.
        for (size_t k = at + 1; k < events.size() && events[k].kind == kind; ++k) {
            ++n;
        }
        return n;
    };
    for (size_t at = 0; at < events.size(); ++at) {
        const E& e = events[at];
        switch (e.kind) {
        case E::Transform:
            std::fprintf(out, "  tm ");
            for (int r = 0; r < 4; ++r) {
                printRowOf(out, e.tm.GetRow(r));
                std::fputc(r < 3 ? ' ' : '\n', out);
            }
            break;
        case E::Color:
            if (e.count == LINE_COLOR) {
                std::fprintf(out, "  color %d %d %d\n", byteOf(e.color.r), byteOf(e.color.g),
                             byteOf(e.color.b));
            }
            break;
        case E::Limits:
            std::fprintf(out, "  limits 0x%X\n", unsigned(e.limits));
            break;
        case E::Segments:
            std::fprintf(out, "  segments %d\n", following(at, E::Segment));
            break;
        case E::Segment:
            std::fprintf(out, "  segment ");
            printRowOf(out, e.points[0]);
            std::fputc(' ', out);
            printRowOf(out, e.points[1]);
            std::fputc('\n', out);
            break;
        case E::Polyline:
            std::fprintf(out, "  polyline %d closed %d", e.count, e.closed ? 1 : 0);
            for (const Point3& p : e.points) {
                std::fputc(' ', out);
                printRowOf(out, p);
            }
            std::fputc('\n', out);
            break;
        case E::Triangles:
            std::fprintf(out, "  triangles %d\n", following(at, E::Triangle));
            break;
        case E::Triangle:
            // Single triangles are not written; they appear only in the count of their block's
            // line.
            break;
        }
    }
}

// Holds the handle by value, because the container it came from is gone by the time the items are
// drawn.
struct CustomDraw {
    INode* node;
    CustomRenderItemHandle item;
};

// The custom items through the device: over the picture so far, depth-tested against the meshes.
void drawCustomItems(const ViewCamera& cam, TimeValue t, Image& image,
                     std::vector<CustomDraw>& draws, FILE* record) {
    if (draws.empty()) {
        return;
    }
    KovaHost::gpu::ViewCamera3D c;
    c.perspective = cam.perspective;
    c.eye = cam.eye;
    c.r = cam.r;
    c.u = cam.u;
    c.f = cam.f;
    c.k = cam.k;
    c.orthoWidth = cam.orthoWidth;
    c.width = cam.width;
    c.height = cam.height;
    // The device starts from the colours and depths drawn so far. If it cannot, the view simply
    // lacks its custom items: nothing is recorded for them, and the caller goes on to the lines.
    if (!KovaHost::gpu::beginView(c, image.rgb.data(), image.depth.data())) {
        std::fprintf(stderr, "kova host: the GPU device cannot draw the custom items\n");
        return;
    }
    Matrix44 view, projection;
    KovaHost::gpu::cameraMatrices(c, view, projection);
    for (CustomDraw& d : draws) {
        ICustomRenderItem* impl = d.item.GetCustomImplementation();
        // Recorded before the null test, so an item without an implementation is still listed,
        // with 0 primitives.
        if (record) {
            std::fprintf(record, "custom item \"%s\" group %d primitives %zu\n",
                         KovaHost::toUtf8(d.node->GetName()).c_str(), d.item.GetVisibilityGroup(),
                         impl ? impl->GetPrimitiveCount() : size_t(0));
        }
        if (!impl) {
            continue;
        }
        // Made anew for each item, so nothing set for one carries over to the next. The device
        // refers back to this very context.
        struct Context : DrawContext {
            HostVirtualDevice device{*this};
            IVirtualDevice& GetVirtualDevice() override { return device; }
        } context;
        const Matrix3 tm = d.node->GetObjectTM(t);
        Matrix44 world;
        WorldMatrixToMatrix44(world, tm);
        // The triple product of the axes is negative when the matrix flips handedness. Scaling x
        // by -1 gives (0,0,-1) dot (0,0,1) = -1, so the node counts as mirrored.
        const bool mirrored = DotProd(CrossProd(tm.GetRow(0), tm.GetRow(1)), tm.GetRow(2)) < 0.0f;
        context.setNode(d.node, t, world, mirrored);
        context.setCamera(view, projection, cam.width, cam.height);
        // Realize comes before Display so that an item can prepare what it draws.
        impl->Realize(context);
        impl->Display(context);
    }
    KovaHost::gpu::endView(image.rgb.data());
    draws.clear();
}

} // namespace

// Starts from a cleared image of the camera's size, so earlier contents are lost. record may be
// null, in which case nothing is written.
void drawView(ViewExp& view, TimeValue t, Image& image, FILE* record) {
    const ViewCamera& cam = view.camera();
    image.clear(cam.width, cam.height);
    GraphicsWindow* gw = view.getGW();
    std::vector<std::pair<Point3, std::vector<Point3>>> lines; // colour, screen polyline pairs
    std::vector<CustomDraw> custom;
    for (INode* node : KovaHost::HostCore::instance().nodes()) {
        if (node->IsHidden()) {
            continue;
        }
        Object* obj = node->EvalWorldState(t).obj;
        if (!obj || !obj->OKtoDisplay(t)) {
            continue;
        }
        DisplayContext context{t};
        NodeContext nc{node};
        RenderItemContainer items;
        obj->PrepareDisplay(context);
        obj->UpdatePerNodeItems(context, nc, items);
        const int requirement = obj->GetObjectDisplayRequirement();
        // Custom items are gathered only for objects that ask for per-view items. Those in a
        // visibility group above 3 are left out.
        if (requirement & OBJECT_DISPLAY_REQUIRE_PER_VIEW_ITEMS) {
            ViewContext vc{&view};
            obj->UpdatePerViewItems(context, nc, vc, items);
            for (int i = 0; i < items.GetNumberOfCustomItems(); ++i) {
                const CustomRenderItemHandle& h = items.GetCustomItem(i);
                if (h.IsValid() && h.GetVisibilityGroup() <= 3) {
                    custom.push_back({node, h});
                }
            }
        }
        const Matrix3 tm = node->GetObjectTM(t);
        const Point3 wire = wireOf(node);
        for (int i = 0; i < items.GetNumberOfRenderItems(); ++i) {
            Mesh* mesh = items.GetRenderItem(i).mesh;
            if (!mesh) {
                continue;
            }
            for (const Face& f : mesh->faces) {
                // Checked before the face's indices are used to read the vertices.
                if (!mesh->validFace(f)) {
                    continue;
                }
                const Point3 w[3] = {mesh->verts[f.v[0]] * tm, mesh->verts[f.v[1]] * tm,
                                     mesh->verts[f.v[2]] * tm};
                const Point3 n = Normalize((w[1] - w[0]) ^ (w[2] - w[0]));
                // fabs lights both sides of a face alike. Facing the view gives 1, edge-on 0.25,
                // and a tilt of 60 degrees 0.25 + 0.75 * 0.5 = 0.625.
                const float shade = 0.25f + 0.75f * std::fabs(DotProd(n, cam.f));
                std::vector<Point3> poly{cam.toCamera(w[0]), cam.toCamera(w[1]),
                                         cam.toCamera(w[2])};
                if (cam.perspective) {
                    poly = clipNear(poly);
                }
                // Splits the polygon into a fan around its first corner: four points give 0 1 2
                // and 0 2 3. Writing k + 1 < size keeps an empty polygon from underflowing the
                // unsigned size.
                for (size_t k = 1; k + 1 < poly.size(); ++k) {
                    const Point3 tri[3] = {poly[0], poly[k], poly[k + 1]};
                    double sx[3], sy[3], z[3];
                    bool ok = true;
                    // One corner that cannot be projected drops the whole triangle.
                    for (int v = 0; v < 3 && ok; ++v) {
                        ok = cam.project(tri[v], sx[v], sy[v]);
                        z[v] = tri[v].z;
                    }
                    if (ok) {
                        rasterTriangle(image, sx, sy, z, wire * shade, cam.perspective);
                    }
                }
            }
        }
        if (requirement & OBJECT_DISPLAY_REQUIRE_LEGACY) {
            gw->clearRecord();
            gw->setRndLimits(GW_ZBUFFER);
            // The first clear removes the previous node's events, this one anything that setting
            // the limits recorded. What remains comes from the object's own Display.
            gw->clearRecord();
            obj->Display(t, node, &view, 0);
            if (record) {
                // The limits are read after Display, so the line shows what the object left set.
                std::fprintf(record, "draw node \"%s\" limits 0x%X\n",
                             KovaHost::toUtf8(node->GetName()).c_str(),
                             unsigned(gw->getRndLimits()));
                printRecord(record, gw->events());
            }
            using E = GraphicsWindow::Event;
            for (const E& e : gw->events()) {
                const bool poly = e.kind == E::Polyline;
                if (e.kind != E::Segment && !poly) {
                    continue;
                }
                const size_t n = e.points.size();
                // A closed polyline of 4 points has 4 edges, the last wrapping to point 0 through
                // the modulo below; an open one has 3.
                const size_t edges = poly ? (e.closed ? n : n - 1) : 1;
                for (size_t k = 0; k < edges; ++k) {
                    Point3 a = cam.toCamera(e.points[k]), b = cam.toCamera(e.points[(k + 1) % n]);
                    if (cam.perspective) {
                        if (a.z < kNear && b.z < kNear) {
                            continue;
                        }
                        // Passing b twice makes the segment a flat triangle that clipNear accepts.
                        // The first two points out are then the visible ends in order: a and the
                        // crossing when b is behind, the crossing and b when a is.
                        std::vector<Point3> seg = clipNear({a, b, b});
                        if (seg.size() < 2) {
                            continue;
                        }
                        a = seg[0];
                        b = seg[1];
                    }
                    double ax, ay, bx, by;
                    if (cam.project(a, ax, ay) && cam.project(b, bx, by)) {
                        // Kept in screen space and drawn after all nodes, so that no later mesh
                        // covers a line.
                        lines.push_back({Point3(e.color.r, e.color.g, e.color.b),
                                         {Point3(ax, ay, 0), Point3(bx, by, 0)}});
                    }
                }
            }
        }
    }
    // Runs after the node loop because the items are tested against the depths of all meshes.
    drawCustomItems(cam, t, image, custom, record);
    for (const auto& [colour, seg] : lines) {
        // No depth is passed, so lines show through whatever lies in front of them.
        rasterLine(image, seg[0].x, seg[0].y, seg[1].x, seg[1].y, colour);
    }
}

} // namespace kovahost
