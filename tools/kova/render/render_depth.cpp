// kova render depth: the ray kernel seen directly. N analytic spheres (a module-style primitive
// with its own ray-sphere intersection) and an optional OBJ mesh, looked at by an orthographic
// camera along -z; the hit distance drawn as grey (near white, far dark, miss black), or kept as
// distances in a PFM.
#include "platform/kova/render/trace_scene.h"
#include "tools/kova/command.h"
#include "tools/kova/common/render/frame_output.h"
#include "tools/kova/common/render/obj_triangles.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

struct Args {
    std::string mesh;
    int spheres = 0;
    std::string size = "256x256";
    int threads = 1;
    std::string output;
};

int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova render: %s\n", message.c_str());
    return 1;
}

// A sphere known to the kernel only by its box and its intersection.
class DepthSphere final : public DynamicPrimitive<StaticBox> {
public:
    DepthSphere(Vector centre, float radius) : c_(centre), r_(radius) {}
    // Solves a*t*t + 2*b*t + c = 0 for the ray parameter t; keeping a lets the direction have any
    // non-zero length. From (0, 0, 5) along -z at a sphere of radius 1 round the origin, a = 1, b
    // = -5, c = 24 and disc = 1, so the roots are 4 and 6.
    int intersect(RaycastQuery& q) override {
        Vector oc = q.origin - c_;
        float a = dot(q.direction, q.direction);
        float b = dot(oc, q.direction);
        float c = dot(oc, oc) - r_ * r_;
        float disc = b * b - a * c;
        if (disc < 0.0f || a == 0.0f) {
            return 0;
        }
        float s = std::sqrt(disc);
        // A hit already recorded in the query shortens the range, so a farther sphere cannot
        // replace a nearer one.
        float hi = std::min(q.tMax, q.hitDistance);
        // With a positive, the smaller root comes first; the larger one counts when the ray starts
        // inside the sphere, where the smaller is negative.
        for (float t : {(-b - s) / a, (-b + s) / a}) {
            if (t > q.tMin && t < hi) {
                q.hitDistance = t;
                q.hitPrimitive = this;
                return 1;
            }
        }
        return 0;
    }
    StaticBox computeBounds() override {
        return StaticBox(c_ - Vector(r_, r_, r_), c_ + Vector(r_, r_, r_));
    }

private:
    Vector c_;
    float r_;
};

// Checks the options before reading the mesh, then builds the scene, traces it and writes the
// picture; the success line is printed once the file is complete.
int run(const Args& args) {
    int width = 0, height = 0;
    if (!parseSize(args.size, width, height)) {
        return fail("--size " + args.size + ": expected WxH with each side in 1..16384");
    }
    if (args.threads < 1 || args.threads > 64) {
        return fail("--threads " + std::to_string(args.threads) + ": expected 1..64");
    }
    if (args.spheres < 0 || args.spheres > 1000000) {
        return fail("--spheres " + std::to_string(args.spheres) + ": expected 0..1000000");
    }
    OutputKind kind = outputKind(args.output);
    if (kind != OutputKind::kPng && kind != OutputKind::kPfm) {
        return fail(args.output + ": the depth picture is written as .png or .pfm");
    }

    std::vector<Vector> vertices;
    std::vector<TriangleIndices> triangles;
    if (!args.mesh.empty()) {
        std::string error;
        if (!readObjTriangles(args.mesh, vertices, triangles, error)) {
            return fail(error);
        }
    }
    StaticBox bounds;
    for (const Vector& v : vertices) {
        bounds.add(v);
    }
    // Without vertices the box is empty and could give neither sphere positions nor a view, so a
    // cube from -1 to 1 is used.
    if (bounds.isEmpty()) {
        bounds = StaticBox(Vector(-1, -1, -1), Vector(1, 1, 1));
    }

    // The spheres spread over the mesh's box (a unit box without a mesh), from a fixed seed.
    std::mt19937 rng(1);
    // The longest side scales radii and margins: the default cube gives 2, so radii run from 0.02
    // to 0.1. The 1e-3 floor keeps them above zero for a mesh whose vertices coincide.
    float extent = std::max({bounds.max[0] - bounds.min[0], bounds.max[1] - bounds.min[1],
                             bounds.max[2] - bounds.min[2], 1e-3f});
    std::uniform_real_distribution<float> ux(bounds.min[0], bounds.max[0]),
        uy(bounds.min[1], bounds.max[1]), uz(bounds.min[2], bounds.max[2]),
        ur(extent * 0.01f, extent * 0.05f);
    // The scene gets raw pointers, so each sphere has its own allocation that stays put as the
    // vector grows, and the vector is declared before the scene to outlive it.
    std::vector<std::unique_ptr<DepthSphere>> spheres;
    TraceScene scene;
    for (int i = 0; i < args.spheres; ++i) {
        Vector c(ux(rng), uy(rng), uz(rng));
        float r = ur(rng);
        spheres.push_back(std::make_unique<DepthSphere>(c, r));
        scene.addPrimitive(spheres.back().get());
        // Spheres near the edge reach past the mesh's box, and the view below must cover them too.
        bounds.add(spheres.back()->computeBounds());
    }
    if (!triangles.empty() && scene.addTriangleMesh(vertices, triangles) < 0) {
        return fail(args.mesh + ": the mesh has no usable triangle");
    }
    if (!scene.commit()) {
        return fail("the scene could not be built");
    }

    // The view: the scene's box in x and y, widened to the picture's aspect, looked at from
    // above its top.
    float cx = (bounds.min[0] + bounds.max[0]) * 0.5f, cy = (bounds.min[1] + bounds.max[1]) * 0.5f;
    float w = (bounds.max[0] - bounds.min[0]) * 1.05f, h = (bounds.max[1] - bounds.min[1]) * 1.05f;
    float aspect = float(width) / float(height);
    // The side that is too short is enlarged, so nothing is cropped: a 2.1 by 2.1 view for a
    // 512x256 picture has w / h = 1, below the aspect of 2, and w becomes 4.2.
    if (w / h < aspect) {
        w = h * aspect;
    } else {
        h = w / aspect;
    }
    // The gap above the box keeps each hit distance above zero, which leaves 0 free to mean a
    // miss.
    float top = bounds.max[2] + 0.01f * extent;
    float depthRange = std::max(bounds.max[2] - bounds.min[2], 1e-6f) + 0.01f * extent;

    std::vector<float> distance(size_t(width) * size_t(height), 0.0f);
    // Threads claim rows from this counter; each row has one owner, so the writes to distance need
    // no lock.
    std::atomic<int> nextRow{0};
    auto work = [&](uint32_t thread) {
        for (int y; (y = nextRow.fetch_add(1)) < height;) {
            for (int x = 0; x < width; ++x) {
                RaycastQuery q;
                // Rays go through pixel centres, and y is flipped so that row 0 is the top of the
                // picture: at width 4, x = 0 lies at -0.375 * w from the centre.
                Vector o(cx + ((float(x) + 0.5f) / float(width) - 0.5f) * w,
                         cy + (0.5f - (float(y) + 0.5f) / float(height)) * h, top);
                q.setRay(o, Vector(0, 0, -1), 0.0f, 1e18f);
                q.threadIndex = thread;
                distance[size_t(y) * size_t(width) + size_t(x)] =
                    scene.intersect(q) ? q.hitDistance : 0.0f;
            }
        }
    };
    std::vector<std::thread> pool;
    // The calling thread works as index 0, so one fewer is started.
    for (int t = 1; t < args.threads; ++t) {
        pool.emplace_back(work, uint32_t(t));
    }
    work(0);
    for (std::thread& t : pool) {
        t.join();
    }

    std::string error;
    if (kind == OutputKind::kPfm) {
        error = writePfmGrey(args.output, width, height, distance);
    } else {
        std::vector<uint8_t> grey(distance.size());
        for (size_t i = 0; i < distance.size(); ++i) {
            float d = distance[i];
            // Hits stay within 0.2..1, so even the farthest differs from a black miss. If the box
            // spans -1..1 in z and extent is 2, depthRange is 2.02: distance 0.02 gives grey 253,
            // and 2.02 gives 51.
            float v = d > 0.0f ? 1.0f - 0.8f * std::clamp(d / depthRange, 0.0f, 1.0f) : 0.0f;
            grey[i] = uint8_t(std::lround(v * 255.0f));
        }
        error = writeGreyPng(args.output, width, height, grey);
    }
    if (!error.empty()) {
        return fail(args.output + ": " + error);
    }
    std::printf("%s: %dx%d, %d spheres, %zu triangles\n", args.output.c_str(), width, height,
                args.spheres, triangles.size());
    return 0;
}

const Command<Args> kCommand{
    "render depth", "draw the hit distance of spheres and a mesh as a depth picture",
    "Builds N analytic spheres (user primitives) and the OBJ mesh, if given, into the ray\n"
    "kernel and looks at them along -z with an orthographic camera. The PNG shows the hit\n"
    "distance as grey (near white, far dark, miss black); a PFM keeps the distances (0 = miss).\n",
    [](CLI::App& app, Args& args) {
        app.add_option("MESH", args.mesh, "an OBJ mesh (optional)");
        app.add_option("--spheres", args.spheres, "the number of spheres")->type_name("N");
        app.add_option("--size", args.size, "the picture's size")->type_name("WxH");
        app.add_option("--threads", args.threads, "render threads, 1..64")->type_name("N");
        app.add_option("-o,--output", args.output, "depth.png or depth.pfm")->required();
    },
    run};

} // namespace

} // namespace kovatool
