#include "tools/kova/host/raster.h"

#include "platform/host/host_core.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace kovahost {

namespace {

constexpr double kNear = 0.001;

uint8_t byteOf(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

Point3 wireOf(INode* n) {
    const DWORD w = n->GetWireColor();
    return Point3(float(w & 0xFF) / 255.0f, float((w >> 8) & 0xFF) / 255.0f,
                  float((w >> 16) & 0xFF) / 255.0f);
}

// Clips a camera-space polygon to z >= near (perspective views only).
std::vector<Point3> clipNear(const std::vector<Point3>& in) {
    std::vector<Point3> out;
    for (size_t i = 0; i < in.size(); ++i) {
        const Point3& a = in[i];
        const Point3& b = in[(i + 1) % in.size()];
        const bool ina = a.z >= kNear, inb = b.z >= kNear;
        if (ina) {
            out.push_back(a);
        }
        if (ina != inb) {
            const float t = float((kNear - a.z) / double(b.z - a.z));
            Point3 p = a + (b - a) * t;
            p.z = float(kNear);
            out.push_back(p);
        }
    }
    return out;
}

void printRowOf(FILE* out, const Point3& p) {
    std::fprintf(out, "[%.6g %.6g %.6g]", p.x, p.y, p.z);
}

void printRecord(FILE* out, const std::vector<GraphicsWindow::Event>& events) {
    using E = GraphicsWindow::Event;
    // The primitives of a segments or triangles block: those that follow it directly.
    auto following = [&](size_t at, E::Kind kind) {
        int n = 0;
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
            break;
        }
    }
}

} // namespace

void Image::clear(int w, int h) {
    width = w;
    height = h;
    rgb.assign(size_t(w) * size_t(h) * 3, 40);
    depth.assign(size_t(w) * size_t(h), INFINITY);
}

void Image::set(int x, int y, const Point3& c) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    p[0] = byteOf(c.x);
    p[1] = byteOf(c.y);
    p[2] = byteOf(c.z);
}

void rasterTriangle(Image& image, const double sx[3], const double sy[3], const double z[3],
                    const Point3& colour, bool perspective) {
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(sx[i]) || !std::isfinite(sy[i]) || !std::isfinite(z[i])) {
            return;
        }
    }
    double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sy[1] - sy[0]) * (sx[2] - sx[0]);
    if (area == 0) {
        return;
    }
    int order[3] = {0, 1, 2};
    if (area < 0) {
        std::swap(order[1], order[2]);
        area = -area;
    }
    const double x[3] = {sx[order[0]], sx[order[1]], sx[order[2]]};
    const double y[3] = {sy[order[0]], sy[order[1]], sy[order[2]]};
    const double d[3] = {perspective ? 1.0 / z[order[0]] : z[order[0]],
                         perspective ? 1.0 / z[order[1]] : z[order[1]],
                         perspective ? 1.0 / z[order[2]] : z[order[2]]};
    // Clamped before converting to integers: a huge coordinate never makes a huge loop.
    const int x0 =
        int(std::floor(std::clamp(std::min({x[0], x[1], x[2]}), 0.0, double(image.width))));
    const int x1 =
        int(std::ceil(std::clamp(std::max({x[0], x[1], x[2]}), 0.0, double(image.width))));
    const int y0 =
        int(std::floor(std::clamp(std::min({y[0], y[1], y[2]}), 0.0, double(image.height))));
    const int y1 =
        int(std::ceil(std::clamp(std::max({y[0], y[1], y[2]}), 0.0, double(image.height))));
    // Edge i runs from vertex i to i+1; with y down and positive area, inside is e >= 0. The
    // top-left rule keeps a pixel centre on an edge only for top or left edges.
    auto edge = [&](int i, double px, double py) {
        const int j = (i + 1) % 3;
        return (x[j] - x[i]) * (py - y[i]) - (y[j] - y[i]) * (px - x[i]);
    };
    bool tl[3];
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double dx = x[j] - x[i], dy = y[j] - y[i];
        // With y down and a positive area, the inside of edge i is where it is positive: a top
        // edge runs horizontally to the right, a left edge upwards.
        tl[i] = (dy == 0 && dx > 0) || dy < 0;
    }
    for (int py = y0; py < y1; ++py) {
        for (int px = x0; px < x1; ++px) {
            const double cx = px + 0.5, cy = py + 0.5;
            double w[3];
            bool inside = true;
            for (int i = 0; i < 3 && inside; ++i) {
                w[i] = edge(i, cx, cy);
                inside = w[i] > 0 || (w[i] == 0 && tl[i]);
            }
            if (!inside) {
                continue;
            }
            // w[i] weighs the vertex opposite edge i: vertex (i + 2) % 3.
            const double b0 = w[1] / area, b1 = w[2] / area, b2 = w[0] / area;
            const double depth = b0 * d[0] + b1 * d[1] + b2 * d[2];
            const double cam = perspective ? 1.0 / depth : depth;
            float& slot = image.depth[size_t(py) * size_t(image.width) + size_t(px)];
            if (cam < slot) {
                slot = float(cam);
                image.set(px, py, colour);
            }
        }
    }
}

void rasterLine(Image& image, double x0, double y0, double x1, double y1, const Point3& colour) {
    // Liang-Barsky against [0, w) x [0, h), then Bresenham on the pixels.
    double t0 = 0, t1 = 1;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0, image.width - 1e-6 - x0, y0, image.height - 1e-6 - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) {
                return;
            }
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0) {
            t0 = std::max(t0, t);
        } else {
            t1 = std::min(t1, t);
        }
    }
    if (t0 > t1 || !std::isfinite(t0) || !std::isfinite(t1)) {
        return;
    }
    int ax = int(std::floor(x0 + t0 * dx)), ay = int(std::floor(y0 + t0 * dy));
    const int bx = int(std::floor(x0 + t1 * dx)), by = int(std::floor(y0 + t1 * dy));
    const int sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
    const int ddx = std::abs(bx - ax), ddy = -std::abs(by - ay);
    int err = ddx + ddy;
    for (;;) {
        image.set(ax, ay, colour);
        if (ax == bx && ay == by) {
            break;
        }
        const int e2 = 2 * err;
        if (e2 >= ddy) {
            err += ddy;
            ax += sx;
        }
        if (e2 <= ddx) {
            err += ddx;
            ay += sy;
        }
    }
}

void drawView(ViewExp& view, TimeValue t, Image& image, FILE* record) {
    const ViewCamera& cam = view.camera();
    image.clear(cam.width, cam.height);
    GraphicsWindow* gw = view.getGW();
    std::vector<std::pair<Point3, std::vector<Point3>>> lines; // colour, screen polyline pairs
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
        const Matrix3 tm = node->GetObjectTM(t);
        const Point3 wire = wireOf(node);
        for (int i = 0; i < items.GetNumberOfRenderItems(); ++i) {
            Mesh* mesh = items.GetRenderItem(i).mesh;
            if (!mesh) {
                continue;
            }
            for (const Face& f : mesh->faces) {
                if (!mesh->validFace(f)) {
                    continue;
                }
                const Point3 w[3] = {mesh->verts[f.v[0]] * tm, mesh->verts[f.v[1]] * tm,
                                     mesh->verts[f.v[2]] * tm};
                const Point3 n = Normalize((w[1] - w[0]) ^ (w[2] - w[0]));
                const float shade = 0.25f + 0.75f * std::fabs(DotProd(n, cam.f));
                std::vector<Point3> poly{cam.toCamera(w[0]), cam.toCamera(w[1]),
                                         cam.toCamera(w[2])};
                if (cam.perspective) {
                    poly = clipNear(poly);
                }
                for (size_t k = 1; k + 1 < poly.size(); ++k) {
                    const Point3 tri[3] = {poly[0], poly[k], poly[k + 1]};
                    double sx[3], sy[3], z[3];
                    bool ok = true;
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
        if (obj->GetObjectDisplayRequirement() == OBJECT_DISPLAY_REQUIRE_LEGACY) {
            gw->clearRecord();
            gw->setRndLimits(GW_ZBUFFER);
            gw->clearRecord();
            obj->Display(t, node, &view, 0);
            if (record) {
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
                const size_t edges = poly ? (e.closed ? n : n - 1) : 1;
                for (size_t k = 0; k < edges; ++k) {
                    Point3 a = cam.toCamera(e.points[k]), b = cam.toCamera(e.points[(k + 1) % n]);
                    if (cam.perspective) {
                        if (a.z < kNear && b.z < kNear) {
                            continue;
                        }
                        std::vector<Point3> seg = clipNear({a, b, b});
                        if (seg.size() < 2) {
                            continue;
                        }
                        a = seg[0];
                        b = seg[1];
                    }
                    double ax, ay, bx, by;
                    if (cam.project(a, ax, ay) && cam.project(b, bx, by)) {
                        lines.push_back({Point3(e.color.r, e.color.g, e.color.b),
                                         {Point3(ax, ay, 0), Point3(bx, by, 0)}});
                    }
                }
            }
        }
    }
    for (const auto& [colour, seg] : lines) {
        rasterLine(image, seg[0].x, seg[0].y, seg[1].x, seg[1].y, colour);
    }
}

bool writePng(const std::string& path, const Image& image, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot create the file";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        error = "the PNG could not be written";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(&image.rgb[size_t(y) * size_t(image.width) * 3]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0 || (error = "the PNG could not be written", false);
}

} // namespace kovahost
