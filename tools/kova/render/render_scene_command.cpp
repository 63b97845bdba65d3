// kova render scene: renders a "kova-render-scene" file with the renderer core alone (core
// materials, meshes, module-style spheres) into PNG, EXR or PFM pictures.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_core.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sequence_data.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/trace_scene.h"
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/render/frame_output.h"
#include "tools/kova/common/render/kvmat_material.h"
#include "tools/kova/common/render/obj_triangles.h"
#include "tools/kova/common/render/scene_formats.h"
#include "tools/kova/render/closure_material.h"
#include "tools/kova/render/layered_material.h"
#include "tools/kova/render/render_scene.h"
#include "tools/kova/render/render_scene_probe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// The shift gives 67108864 bytes (64 MiB). The limit is compared with the file's end position
// before the text is copied into memory, and a file of exactly this size still passes.
constexpr std::streamoff kMaxSceneBytes = 64 << 20;

// What the command line gives. Zero and the empty string mean "not given", and runScene then keeps
// the scene file's own value or its default.
struct Args {
    std::string scene;
    std::vector<std::string> outputs;
    // 0 leaves the scene's thread count alone; another value must be in 1..64 for a
    // kova-render-scene file. spp below works the same way with 1..65536.
    int threads = 0;
    int spp = 0;
    std::string size;
    std::string channel; // write this plane in place of the picture
    bool photons = false;
    bool means = false;
    bool log = false;     // print the render's log lines after the render
    std::string lightMIS; // on, off; empty: on
    std::vector<std::string> moduleDirs;
};

// Flushes stdout first so that lines already printed come out ahead of the error when both streams
// go to one place. The result is the exit status 1, which lets callers write "return fail(...)".
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova render: %s\n", message.c_str());
    return 1;
}

// A sphere the core knows by its box and intersection, shaded by its material.
class SceneSphere final : public DynamicPrimitive<StaticBox>, public EmitterSurface {
public:
    // The material is borrowed: runScene owns it, or passes its fallback, and it has to outlive
    // the sphere.
    SceneSphere(Vector c, float r, Shadeable* material) : c_(c), r_(r), material_(material) {}
    // Solves |oc + t d|^2 = r^2 with half of the usual linear term, so no factors 2 or 4 appear,
    // and the direction need not be unit length. Example: origin (0, -10, 0), direction (0, 1, 0),
    // a unit sphere at the origin: a = 1, b = -10, disc = 100 - 99 = 1, which gives t = 9 and t =
    // 11.
    int intersect(RaycastQuery& q) override {
        Vector oc = q.origin - c_;
        float a = dot(q.direction, q.direction), b = dot(oc, q.direction);
        float disc = b * b - a * (dot(oc, oc) - r_ * r_);
        // A negative discriminant is a miss. A zero direction would divide by zero below, so it
        // counts as a miss too.
        if (disc < 0.0f || a == 0.0f) {
            return 0;
        }
        // The hit must beat both the ray's end and the closest hit found so far, otherwise a
        // farther sphere would replace a nearer surface.
        float s = std::sqrt(disc), hi = std::min(q.tMax, q.hitDistance);
        // The smaller root comes first since a is positive, so the first one accepted is the
        // nearest. From inside the sphere the first root is negative and, with tMin at 0 or above,
        // the exit point is taken.
        for (float t : {(-b - s) / a, (-b + s) / a}) {
            if (t > q.tMin && t < hi) {
                q.hitDistance = t;
                q.hitPrimitive = this;
                return 1;
            }
        }
        return 0;
    }
    // Needs rec.point to be filled in already. Dividing by the radius makes the normal unit length
    // without a square root, so the radius must not be 0. The normal points outward even when the
    // ray came from inside.
    void fillHitRecord(const RaycastQuery& q, HitRecord& rec) override {
        Vector n = rec.point - c_;
        rec.geometricNormal = rec.shadingNormal = n * (1.0f / r_);
    }
    Shadeable* getShadeable() override { return material_; }
    StaticBox computeBounds() override {
        return StaticBox(c_ - Vector(r_, r_, r_), c_ + Vector(r_, r_, r_));
    }
    // An emitting sphere is a light: its points uniform by area (z uniform, Archimedes).
    float emitterArea() const override { return 4.0f * 3.14159265f * r_ * r_; }
    // Maps two numbers in 0..1 to a point on the surface and its outward normal. Example: u1 = 0.5
    // gives z = 0 and s = 1, and u2 = 0.25 gives a quarter turn, so the normal is (0, 1, 0) and
    // the point lies one radius from the centre along y.
    bool emitterPoint(float u1, float u2, Vector& point, Vector& normal) const override {
        // The max keeps rounding from putting a tiny negative number under the square root near
        // the poles, which would give NaN.
        const float z = 1.0f - 2.0f * u1, s = std::sqrt(std::max(0.0f, 1.0f - z * z));
        const float phi = 2.0f * 3.14159265f * u2;
        normal = Vector(s * std::cos(phi), s * std::sin(phi), z);
        point = c_ + normal * r_;
        return true;
    }

private:
    Vector c_;
    float r_;
    Shadeable* material_;
};

// Rodrigues' rotation, counter-clockwise when looking against the axis. The axis may have any
// length except 0, since it is normalised by division. Example: (1, 0, 0) turned 90 degrees about
// (0, 0, 1) has the cross product (0, 1, 0) and a cosine of about 0, so it becomes (0, 1, 0).
Vector rotate(Vector v, Vector axis, float degrees) {
    float len = std::sqrt(dot(axis, axis));
    Vector k = axis * (1.0f / len);
    float a = degrees * 3.14159265358979f / 180.0f, c = std::cos(a), s = std::sin(a);
    Vector kxv(k.y * v.z - k.z * v.y, k.z * v.x - k.x * v.z, k.x * v.y - k.y * v.x);
    return v * c + kxv * s + k * (dot(k, v) * (1.0f - c));
}

// Ctrl-C during a render: the tiles begun are finished, the picture so far is written.
volatile std::sig_atomic_t gInterrupted = 0;

// Does nothing but set the flag, because very little may be done inside a signal handler; a
// volatile sig_atomic_t is a type it may write. RenderProgress::isAborted reads the flag from
// normal code.
extern "C" void onInterrupt(int) {
    gInterrupted = 1;
}

// For one render: SIGINT stops it between tiles instead of ending the process.
class InterruptScope {
public:
    // Clears the flag before the handler goes in, so that an interrupt from an earlier render does
    // not stop this one at once. The handler found here is kept for the destructor.
    InterruptScope() {
        gInterrupted = 0;
        struct sigaction on {};
        on.sa_handler = onInterrupt;
        sigemptyset(&on.sa_mask);
        sigaction(SIGINT, &on, &previous_);
    }
    // Puts the earlier handler back, so Ctrl-C has its former effect once the render is over. A
    // copy would restore it a second time, hence the deleted copy operations.
    ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    struct sigaction previous_ {};
};

// The console's "rendering NN%" line, aborted by Ctrl-C.
class RenderProgress final : public ConsoleProgress {
public:
    // The flag stays set until the next InterruptScope is made, so the answer does not go back to
    // false during a render.
    bool isAborted() override { return gInterrupted != 0; }
};

// Why path cannot be written, or empty: found before the render, not after it. A file made to
// find out is removed again.
std::string cannotWrite(const std::string& path) {
    // An existing file is only asked about and never opened, so its contents stay as they are if
    // the render fails later.
    if (access(path.c_str(), F_OK) == 0) {
        return access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    }
    // O_EXCL makes the call succeed only if it created the file itself. The unlink below therefore
    // cannot remove a file that another process put there after the check above.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        return std::strerror(errno);
    }
    close(fd);
    unlink(path.c_str());
    return "";
}

// Text for error messages. %g keeps six significant digits, so three numbers with their
// punctuation stay well under the 96 bytes, and snprintf would cut the text rather than overrun
// it.
std::string vectorText(const Vector& v) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g)", v.x, v.y, v.z);
    return text;
}

// The folder that relative paths in a scene start from: "a/b.scene" gives "a", "b.scene" gives
// ".", and "/b.scene" gives "/", where cutting at the slash would leave an empty string.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Renders the scene, or with a probe builds it and hands it to the probe instead.
int runScene(const Args& args, const SceneProbe* probe) {
    // Runs parallel to args.outputs: kinds[i] belongs to outputs[i] when the files are written at
    // the end.
    std::vector<OutputKind> kinds;
    for (const std::string& out : args.outputs) {
        OutputKind kind = outputKind(out);
        if (kind == OutputKind::kUnknown) {
            return fail(out + ": the picture is written as .png, .exr or .pfm");
        }
        if (std::string why = cannotWrite(out); !why.empty()) {
            return fail(out + ": cannot be written: " + why);
        }
        kinds.push_back(kind);
    }
    std::ifstream in(args.scene, std::ios::binary);
    if (!in) {
        return fail(args.scene + ": cannot be read");
    }
    in.seekg(0, std::ios::end);
    if (in.tellg() > kMaxSceneBytes) {
        return fail(args.scene + ": larger than the reader takes");
    }
    in.seekg(0);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // The format is looked up before parsing because host scenes go to a different renderer, and
    // parseRenderScene is not tried on them.
    if (sceneFormatOf(buffer.str()) == "kova-host-scene") {
        if (probe) {
            return fail(args.scene + ": a kova-host-scene file; the probe reads kova-render-scene "
                                     "files");
        }
        // These options would have no effect on a host scene, as the request handed over below
        // does not carry them. They are refused instead of being silently dropped.
        if (!args.channel.empty() || args.means || !args.lightMIS.empty()) {
            return fail("--channel, --plane-means and --light-mis are for kova-render-scene files");
        }
        HostSceneRenderer render = hostSceneRenderer();
        if (!render) {
            return fail("host scenes are not known to this build");
        }
        // The options go over as typed; the range checks further down come after this return and
        // cover kova-render-scene files only.
        return render({args.scene, args.outputs, args.moduleDirs, args.threads, args.spp, args.size,
                       args.photons});
    }
    RenderSceneDesc desc;
    std::string error;
    if (!parseRenderScene(buffer.str(), desc, error)) {
        return fail(args.scene + ": " + error);
    }
    if (args.threads) {
        if (args.threads < 1 || args.threads > 64) {
            return fail("--threads " + std::to_string(args.threads) + ": expected 1..64");
        }
        desc.threads = args.threads;
    }
    if (args.spp) {
        if (args.spp < 1 || args.spp > 65536) {
            return fail("--spp " + std::to_string(args.spp) + ": expected 1..65536");
        }
        desc.spp = args.spp;
    }
    // Writes the size straight into desc, so it has to come before the region check, the camera
    // and the frame buffer, which all use the final size.
    if (!args.size.empty() && !parseSize(args.size, desc.width, desc.height)) {
        return fail("--size " + args.size + ": expected WxH with each side in 1..16384");
    }
    // Checked against the final size: margins that fit the scene's own picture can leave nothing
    // of a smaller one given by --size. Example: left 100 and right 100 suit a width of 320 but
    // leave no column at a width of 200.
    if (std::string why = regionProblem(desc, desc.width, desc.height); !why.empty()) {
        return fail("settings.region: " + why);
    }
    // Only alias numbers outside the range are refused here, before time is spent on rendering. A
    // name whose alias is 0 passes, and channelPicture decides about it after the render.
    if (const int alias = aliasOfChannelName(args.channel);
        alias != 0 && (alias < kFirstChannelAlias || alias > kLastChannelAlias)) {
        return fail("--channel " + args.channel + ": not a channel alias (ch100 .. ch145)");
    }
    if (!args.lightMIS.empty() && args.lightMIS != "on" && args.lightMIS != "off") {
        return fail("--light-mis " + args.lightMIS + ": expected on or off");
    }

    // Keeps the same indices as desc.materials, because objects, layers and face materials refer
    // to materials by index. Kinds made elsewhere or later leave a null in their place, so nothing
    // shifts.
    std::vector<std::unique_ptr<CoreMaterial>> materials;
    std::vector<std::unique_ptr<ClosureMaterial>> closures;
    std::vector<std::unique_ptr<AbsorbingVolume>> volumes;
    std::unique_ptr<KovaCore> core; // made for the first kvmat material
    size_t coreLinesShown = 0;
    bool warnedAlbedo = false;
    for (size_t i = 0; i < desc.materials.size(); ++i) {
        const RenderSceneMaterial& m = desc.materials[i];
        // At most one warning is printed per scene, however many materials exceed 1. It does not
        // stop the render.
        if (!warnedAlbedo && (m.kind == "lambert" || m.kind == "checker")) {
            // A lambert material has no second colour, so its first is simply looked at twice,
            // which lets one loop serve both kinds.
            for (const Color& c : {m.color, m.kind == "checker" ? m.color2 : m.color}) {
                if (!warnedAlbedo && (c.r > 1.0f || c.g > 1.0f || c.b > 1.0f)) {
                    std::fprintf(stderr,
                                 "kova render: warning: materials[%zu] (\"%s\"): an albedo above 1 "
                                 "reflects more light than reaches it\n",
                                 i, m.name.c_str());
                    warnedAlbedo = true;
                }
            }
        }
        if (m.kind == "lambert") {
            materials.push_back(std::make_unique<LambertMaterial>(m.color));
        } else if (m.kind == "checker") {
            materials.push_back(std::make_unique<CheckerMaterial>(m.color, m.color2, m.scale));
        } else if (m.kind == "mirror") {
            materials.push_back(std::make_unique<MirrorMaterial>(m.color));
        } else if (m.kind == "glossy") {
            materials.push_back(std::make_unique<GlossyMaterial>(m.color, m.exponent));
        } else if (m.kind == "closures") {
            closures.push_back(std::make_unique<ClosureMaterial>(m.members));
            // The thread count is final by now, since --threads was applied above.
            closures.back()->prepare(desc.threads);
            materials.push_back(nullptr); // its place; the shadeable is the closure material
            continue;
        } else if (m.kind == "layered") {
            materials.push_back(nullptr); // made below, once the layers' materials are
            continue;
        } else if (m.kind == "glass") {
            KovaVolume* inside = nullptr;
            if (m.absorbs) {
                volumes.push_back(std::make_unique<AbsorbingVolume>(m.absorption));
                inside = volumes.back().get();
            }
            materials.push_back(std::make_unique<DielectricMaterial>(m.ior, inside));
        } else if (m.kind == "kvmat") {
            if (!core) {
                core = std::make_unique<KovaCore>(KovaCoreConfig{});
            }
            // A relative path starts from the scene file's folder, not the working directory:
            // scene "a/s.scene" with file "m.lib" gives "a/m.lib". An absolute or empty path is
            // passed on unchanged.
            const std::string file =
                m.file.empty() || m.file[0] == '/' ? m.file : folderOf(args.scene) + "/" + m.file;
            materials.push_back(std::make_unique<KvmatMaterial>(
                makeKvmatPlugin(*core, m.name, file, m.hasLibraryName ? &m.libraryName : nullptr)));
            // coreLinesShown is carried from one call to the next, up to the one after the render,
            // to keep track of what has been reported.
            reportCoreLines(*core, coreLinesShown);
        } else {
            // A temperature above 0 takes the place of the radiance, and the intensity scales
            // either one. Example: radiance (1, 0.5, 0) at intensity 4 emits (4, 2, 0). Kinds not
            // named in the branches above end up here.
            Color c = m.temperature > 0.0f
                          ? EmitterMaterial::blackBody(m.temperature, m.intensity)
                          : Color{m.radiance.r * m.intensity, m.radiance.g * m.intensity,
                                  m.radiance.b * m.intensity};
            materials.push_back(std::make_unique<EmitterMaterial>(c));
        }
    }
    // The grey used where no material is given. It also serves as the renderer's default material,
    // so it must live as long as the renderer.
    LambertMaterial fallback(Color{0.8f, 0.8f, 0.8f});
    std::vector<Shadeable*> shadeables(materials.size(), nullptr);
    // c moves on only at closure materials, so it follows the order in which the loop above made
    // them. Example: lambert, closures, mirror, closures puts closures[0] at index 1 and
    // closures[1] at index 3. Layered entries stay null for now.
    for (size_t i = 0, c = 0; i < materials.size(); ++i) {
        if (materials[i]) {
            shadeables[i] = materials[i].get();
        } else if (desc.materials[i].kind == "closures") {
            shadeables[i] = closures[c++].get();
        }
    }
    // Stacks over the other materials, innermost first (the reader refused loops and nesting
    // deeper than 4, so every pass makes at least one).
    for (bool made = true; made;) {
        // Example: material 0 is a stack over 1, and 1 is a stack over the lambert 2. The first
        // pass skips 0, as 1 is still null, and makes 1; the second makes 0; the third makes
        // nothing and ends the loop.
        made = false;
        for (size_t i = 0; i < materials.size(); ++i) {
            const RenderSceneMaterial& m = desc.materials[i];
            if (m.kind != "layered" || materials[i]) {
                continue;
            }
            std::vector<LayeredMaterial::Layer> layers;
            bool ready = true;
            for (size_t j = 0; j < m.layers.size() && ready; ++j) {
                // The index is used as it is, so each layer must name a material. A null here
                // means the layer is itself a stack not made yet, and this stack waits for a later
                // pass.
                Shadeable* s = shadeables[size_t(m.layers[j].material)];
                ready = s != nullptr;
                // The cast of a null pointer is null as well, so s is tested too: only a finished
                // material without a BSDF is an error, not one that is still to come.
                auto* source = dynamic_cast<BSDFInterface*>(s);
                if (s && !source) {
                    return fail(args.scene + ": materials[" + std::to_string(i) + "].layers[" +
                                std::to_string(j) + "].material: \"" +
                                desc.materials[size_t(m.layers[j].material)].name +
                                "\" gives no BSDF to layer");
                }
                layers.push_back({source, m.layers[j].color});
            }
            if (ready) {
                // Filling both tables makes the stack usable as a layer at once, even for a later
                // index in the same pass. It also makes the test above skip it from then on.
                materials[i] = std::make_unique<LayeredMaterial>(std::move(layers), m.transparency);
                shadeables[i] = materials[i].get();
                made = true;
            }
        }
    }
    // A negative index means that no material was given and yields the fallback. Other indices
    // must lie within the scene's materials. It is called only after the stacks are made, since
    // before that it could return null.
    auto materialOf = [&](int index) -> Shadeable* {
        return index >= 0 ? shadeables[size_t(index)] : &fallback;
    };

    // The objects' attribute names, before the renderer that refers to them.
    SceneAttributeRegistry attributeRegistry;
    // Done for the whole scene before the first mesh is built, because each mesh is given a
    // pointer to this registry.
    for (const RenderSceneObject& o : desc.objects) {
        if (o.attributes) {
            attributeRegistry.addObject(*o.attributes);
        }
    }
    TraceScene scene;
    KovaRenderer renderer(scene);
    renderer.attributeRegistry = &attributeRegistry;
    std::vector<std::unique_ptr<SceneSphere>> spheres;
    std::vector<std::unique_ptr<CoreMesh>> meshes;
    for (size_t i = 0; i < desc.objects.size(); ++i) {
        const RenderSceneObject& o = desc.objects[i];
        const std::string where = "objects[" + std::to_string(i) + "]";
        if (o.kind == "sphere") {
            // Held by pointer so that a sphere's address stays the same when the vector grows; the
            // scene and the light integrator refer to it by address.
            spheres.push_back(
                std::make_unique<SceneSphere>(o.center, o.radius, materialOf(o.material)));
            scene.addPrimitive(spheres.back().get());
            continue;
        }
        // A copy, since the transform below changes the positions in place and desc is passed on
        // to the probe as it was read.
        std::vector<Vector> vertices = o.vertices;
        std::vector<TriangleIndices> triangles;
        // A path wins over inline geometry: the scene's own triangle list is read only when there
        // is no path.
        if (!o.obj.empty()) {
            std::string path = o.obj[0] == '/' ? o.obj : folderOf(args.scene) + "/" + o.obj;
            if (!readObjTriangles(path, vertices, triangles, error)) {
                return fail(args.scene + ": " + where + ".obj: " + error);
            }
        } else {
            // Takes whole triples only: six indices make two triangles, and one or two left over
            // at the end are not used.
            for (size_t t = 0; t + 2 < o.triangles.size(); t += 3) {
                triangles.push_back({{uint32_t(o.triangles[t]), uint32_t(o.triangles[t + 1]),
                                      uint32_t(o.triangles[t + 2])}});
            }
        }
        // The order is scale, rotate, translate, and a different order would place the object
        // elsewhere. Example: (1, 0, 0) with scale 2, 90 degrees about z and translate (0, 0, 1)
        // goes to (2, 0, 0), then (0, 2, 0), then (0, 2, 1).
        for (size_t k = 0; k < vertices.size(); ++k) {
            Vector& v = vertices[k];
            // Kept for the error message, so that it shows the vertex as given and not the
            // overflowed result.
            const Vector given = v;
            v = Vector(v.x * o.scale.x, v.y * o.scale.y, v.z * o.scale.z);
            // Without an angle the axis is not touched, so its length does not matter then; rotate
            // would divide by it.
            if (o.rotateDegrees != 0.0f) {
                v = rotate(v, o.rotateAxis, o.rotateDegrees);
            }
            v = v + o.translate;
            // The ray kernel takes finite single-precision positions only.
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
                return fail(args.scene + ": " + where + ": vertex " + std::to_string(k) + " " +
                            vectorText(given) +
                            " is placed beyond single precision by the object's transform");
            }
        }
        CoreMeshData data;
        // One set of positions, with the object's transform already applied. Movement comes from
        // data.transforms instead, which adds one pure translation per motion sample.
        data.positions = {vertices};
        data.faces = triangles;
        data.normals = o.normals;
        if (!o.faceMaterials.empty()) {
            // Can be checked only now, because the triangle count of an OBJ file is known only
            // after it has been read. A differing count would leave triangles without a material,
            // or materials without a triangle.
            if (o.faceMaterials.size() != triangles.size()) {
                return fail(args.scene + ": " + where +
                            ".faceMaterials: expected one material a triangle (" +
                            std::to_string(triangles.size()) + ")");
            }
            data.faceMaterials = o.faceMaterials; // indices into the scene's materials
        }
        if (!o.uvs.empty()) {
            data.uvw.push_back({1, o.uvs});
        }
        for (const Vector& t : o.motion) {
            TraceTransform tt = TraceTransform::identity();
            tt.offset = DVector(t.x, t.y, t.z);
            data.transforms.push_back(tt);
        }
        // Ids start at 1 and follow the position in the scene's object list, where spheres count
        // too: a sphere followed by a mesh gives the mesh id 2.
        data.objectId = int(i) + 1;
        data.attributes = o.attributes;
        data.attributeRegistry = &attributeRegistry;
        std::string reason;
        // data is moved from here, so the lines below ask the scene object and not data whether
        // there are face materials.
        auto mesh = CoreMesh::build(scene, std::move(data), reason);
        if (!mesh) {
            return fail(args.scene + ": " + where + ": " + reason);
        }
        mesh->material = materialOf(o.material);
        // The mesh gets the scene's complete material table in the scene's order, so the face
        // indices stored above can be used without renumbering.
        if (!o.faceMaterials.empty()) {
            for (size_t m = 0; m < materials.size(); ++m) {
                mesh->materials.push_back(materialOf(int(m)));
            }
        }
        // The renderer gets a plain pointer while meshes keeps the ownership. Moving the
        // unique_ptr into the vector does not move the mesh, so the pointer stays valid.
        renderer.addCoreMesh(mesh.get());
        meshes.push_back(std::move(mesh));
    }
    // Comes after the last mesh and sphere has been added, and before lights, probe or render make
    // use of the scene.
    if (!scene.commit()) {
        return fail("the scene could not be built");
    }
    CoreLightIntegrator lights;
    // Emitting meshes are lights as well: sampled by area, and weighed against the draws.
    for (const auto& mesh : meshes) {
        lights.addEmitters(*mesh);
    }
    // Every sphere is handed over, whatever its material; this loop does not check whether it
    // emits.
    for (const auto& sphere : spheres) {
        lights.addEmittingPrimitive(*sphere);
    }
    for (const RenderSceneLight& l : desc.lights) {
        std::unique_ptr<CoreLight> light;
        if (l.kind == "point") {
            light = std::make_unique<PointLight>(l.position, l.intensity);
        } else if (l.kind == "spot") {
            light = std::make_unique<SpotLight>(l.position, l.direction, l.intensity, l.cone,
                                                l.falloff);
        } else if (l.kind == "directional") {
            light = std::make_unique<DirectionalLight>(l.direction, l.irradiance);
        } else if (l.kind == "rect") {
            // Edges across the normal: any pair spanning the plane, width along the first.
            Vector n = l.normal * (1.0f / std::sqrt(dot(l.normal, l.normal)));
            // A helper axis that cannot be parallel to n, as the cross product would then be zero
            // and could not be normalised. With |n.x| above 0.5, n is not the y axis; otherwise it
            // is not the x axis.
            Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
            Vector a(n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x);
            a = a * (1.0f / std::sqrt(dot(a, a)));
            // Example: the normal (0, 0, -1) picks the helper (1, 0, 0), which gives a = (0, -1,
            // 0) and b = (1, 0, 0). The width then runs along x, and cross(b, a) = (0, 0, -1) is
            // the normal again. Swapping the two edges would turn the lit side round.
            Vector b(a.y * n.z - a.z * n.y, a.z * n.x - a.x * n.z, a.x * n.y - a.y * n.x);
            // cross(edgeU, edgeV) must point along the normal.
            light = std::make_unique<RectLight>(l.position, b * l.width, a * l.height, l.radiance);
        } else if (l.kind == "sphere") {
            light = std::make_unique<SphereLight>(l.position, l.radius, l.radiance);
        } else {
            // Kinds not named above become a dome, which needs no position or direction.
            light = std::make_unique<DomeLight>(l.radiance);
        }
        // The settings shared by all kinds are made before the light is handed over, since the
        // pointer is empty after the move.
        light->subdivs = l.subdivs;
        light->castShadows = l.castShadows;
        light->lightSelect = l.lightSelect;
        lights.add(std::move(light));
    }
    // An option left out is empty and so counts as on. Other spellings were refused above.
    lights.lightMIS = args.lightMIS != "off";
    renderer.lightIntegrator = &lights;
    renderer.settings.maxDepth = desc.maxDepth;
    renderer.settings.seed = desc.seed;
    renderer.settings.gi = desc.gi;
    renderer.settings.giDepth = desc.giDepth;
    renderer.settings.giSamples = desc.giSamples;
    // The number stored with each plane is its position in the list, the same number a light
    // carries in lightSelect. Reordering one without the other would send light to the wrong
    // plane.
    for (size_t i = 0; i < desc.lightSelect.size(); ++i) {
        renderer.lightSelectPlanes.emplace_back(desc.lightSelect[i], int(i));
    }
    RenderChannelTable channels;
    for (const std::string& c : desc.channels) {
        // A built-in name takes precedence. Only when that lookup gives 0 is the name read as an
        // alias such as ch100.
        const int builtIn = builtInChannelAlias(c);
        channels.add(c, builtIn ? builtIn : aliasOfChannelName(c));
    }
    renderer.channels = &channels;
    renderer.background = desc.background;
    renderer.environment = desc.environment;
    renderer.defaultMaterial = &fallback;
    renderer.originOffset = desc.originOffset;
    // Without a scale in the scene, the renderer keeps the value it started with; a metersScale of
    // 1 in desc does not mean that one was set.
    if (desc.hasMetersScale) {
        renderer.metersScale = MetersScaleRecord{0, desc.metersScale};
    }
    renderer.settings.rayBias = desc.rayBias;
    renderer.settings.secondaryRays = desc.secondaryRays;
    if (desc.hasRegion) {
        renderer.region = {true, desc.region[0], desc.region[1], desc.region[2], desc.region[3]};
    }
    // The render's log for materials: kept by a recording sink of its own, printed after.
    KovaCore logCore{KovaCoreConfig{}};
    // A core separate from the kvmat one above, so the lines materials log while rendering are
    // collected apart from that core's messages.
    RecordingMessageSink logSink(&logCore);
    renderer.log = &logSink;
    // The render's sequence data, as the render driver makes it.
    KovaSequenceData sequence;
    // Repeats values that the renderer's settings hold as well; both must come from the same desc
    // fields, or materials reading the sequence would see a different render from the one running.
    sequence.renderThreads = desc.threads;
    sequence.maxDepth = desc.maxDepth;
    sequence.flakes = desc.flakes;
    sequence.giCache = desc.giCache;
    sequence.depthMode = desc.depthMode;
    sequence.colorMapping.colorSpace = desc.colorSpace;
    sequence.channels = &channels;
    renderer.sequence = &sequence;
    // Takes neither the renderer nor the sequence, so the choice is not tied to this render's
    // objects. It is passed on every run, false included, instead of only when the scene turns it
    // on.
    setOldBumpRefl(desc.oldBumpReflection);

    // Set up with the final picture size, after --size has been applied. A camera that cannot be
    // made ends the run before a frame is allocated.
    RenderCamera camera;
    if (!camera.setUp(desc.perspective, desc.eye, desc.target, desc.up, desc.fov, desc.orthoWidth,
                      desc.width, desc.height, error)) {
        return fail(args.scene + ": camera: " + error);
    }
    // The probe gets the scene exactly as the render would. Its arguments are locals of this
    // function, so it must not keep references to them after it returns. No frame is made and no
    // file is written on this path.
    if (probe) {
        return (*probe)(renderer, camera, desc);
    }
    FrameBuffer frame(desc.width, desc.height);
    RenderJobResult result;
    {
        // The block limits the handler to the render itself: while the files are written, Ctrl-C
        // acts as it did before.
        InterruptScope interrupts;
        RenderProgress progress;
        progress.setText("rendering");
        result = RenderJob(renderer, camera).run(frame, desc.spp, desc.threads, &progress);
        progress.end();
    }
    // Shows what the kvmat core reported during the render. Scenes without a kvmat material have
    // no such core.
    if (core) {
        reportCoreLines(*core, coreLinesShown);
    }
    // Fetched whether or not --log was given; the option decides only about printing.
    const std::vector<std::string> logLines = logSink.endRenderLog();
    if (args.log) {
        for (const std::string& line : logLines) {
            std::printf("%s\n", line.c_str());
        }
    }
    if (result.droppedShading) {
        std::fprintf(stderr, "kova render: %llu non-finite shading values were dropped\n",
                     (unsigned long long)result.droppedShading);
    }
    if (result.contexts.leaked) {
        std::fprintf(stderr, "kova render: %lld shading contexts were not released by their BSDF\n",
                     (long long)result.contexts.leaked);
    }
    // A placeholder of one pixel. It is written to a file only when --channel is given, and
    // channelPicture has filled it by then.
    FrameBuffer plane(1, 1);
    if (!args.channel.empty() && !channelPicture(frame, args.channel, plane, error)) {
        return fail("--channel " + args.channel + ": " + error);
    }
    if (args.means) {
        const std::vector<float>& rgba = frame.rgba();
        double sum[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < rgba.size(); ++i) {
            // The values are interleaved as R, G, B, A, so the index modulo 4 picks the sum.
            // Example: two pixels with reds 0.2 and 0.6 at indices 0 and 4 add up to 0.8, and
            // dividing by 2 pixels prints 0.4. Doubles keep small values from being lost in a
            // large sum.
            sum[i % 4] += rgba[i];
        }
        const double n = double(desc.width) * double(desc.height);
        std::printf("mean RGBA %.6g %.6g %.6g %.6g\n", sum[0] / n, sum[1] / n, sum[2] / n,
                    sum[3] / n);
        for (const auto& [name, values] : frame.channels()) {
            double total = 0;
            for (float v : values) {
                total += v;
            }
            std::printf("mean %s %.6g\n", name.c_str(), total / n);
        }
    }
    if (args.photons) {
        // One line per stored photon, then the totals. The dropped count is printed apart, as
        // those photons are not among the records.
        for (const PhotonRecord& p : renderer.photons.records()) {
            std::printf("photon position %.6g %.6g %.6g direction %.6g %.6g %.6g time %.6g power "
                        "%.6g %.6g %.6g flags 0x%x\n",
                        p.position.x, p.position.y, p.position.z, p.direction.x, p.direction.y,
                        p.direction.z, p.time, p.power.r, p.power.g, p.power.b, unsigned(p.flags));
        }
        std::printf("photons %zu, dropped %llu\n", renderer.photons.records().size(),
                    (unsigned long long)renderer.photons.dropped());
    }
    for (size_t i = 0; i < args.outputs.size(); ++i) {
        // A scene with a background colour is written opaque (the frame holds it already).
        const bool opaque =
            args.channel.empty() &&
            (desc.background.r != 0.0f || desc.background.g != 0.0f || desc.background.b != 0.0f);
        // The first failure ends the run: files written before it stay, and the outputs after it
        // are not attempted. opaque applies to the picture only and is false for a channel plane.
        std::string problem =
            writeFrame(args.outputs[i], kinds[i], args.channel.empty() ? frame : plane, opaque);
        if (!problem.empty()) {
            return fail(args.outputs[i] + ": " + problem);
        }
        std::printf("%s: %dx%d, %d spp, %llu rays\n", args.outputs[i].c_str(), desc.width,
                    desc.height, desc.spp, (unsigned long long)result.rays);
    }
    // Tested last so that an interrupted render still prints its reports and writes its files
    // before the exit status becomes 1.
    if (result.aborted) {
        return fail("the render was stopped; the tiles finished so far are written");
    }
    return 0;
}

// Gives the command table a function that takes the arguments alone; the null probe selects the
// real render.
int run(const Args& args) {
    return runScene(args, nullptr);
}

// Options not typed leave their Args field at its default, which runScene takes as "use the
// scene's value". Range and spelling checks are made in runScene, not by the parser.
const Command<Args> kCommand{
    "render scene", "render a kova-render-scene file with the renderer core",
    "Reads SCENE (format \"kova-render-scene\", version 1: camera, settings, materials,\n"
    "objects, lights, background, environment) and renders it with the core's materials\n"
    "(lambert, checker, mirror, glass, glossy, emitter, closures, kvmat, layered: a stack of\n"
    "other materials, top first, each layer's colour its transparency towards the layers\n"
    "below); each\n"
    "-o writes the picture as PNG (8-bit sRGB; straight alpha, or opaque for a scene with a\n"
    "background colour), EXR (float RGBA and every channel plane) or PFM (float RGB), by its\n"
    "extension. Every output is checked writable before the render; Ctrl-C stops it, writes the\n"
    "picture so far and exits 1. A host scene (\"kova-host-scene\") is rendered by the render\n"
    "driver as `kova host run SCENE --render OUT` does.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("SCENE", args.scene, "the scene file")->required();
        app.add_option("-o,--output", args.outputs, "out.png, out.exr or out.pfm (repeatable)")
            ->required()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_option("--threads", args.threads, "render threads, 1..64")->type_name("N");
        app.add_option("--spp", args.spp, "samples per pixel, 1..65536")->type_name("N");
        app.add_option("--size", args.size, "the picture's size")->type_name("WxH");
        app.add_option(
               "--channel", args.channel,
               "write this render channel's plane (e.g. normal, ls_key, or an alias ch100 .. "
               "ch145 the scene lists) as the picture")
            ->type_name("NAME");
        app.add_option("--light-mis", args.lightMIS,
                       "weigh the diffuse light samples against the diffuse bounces (on, the "
                       "default) or take them whole (off)")
            ->type_name("on|off");
        app.add_flag("--photons", args.photons, "print the photons the lights started");
        app.add_flag("--log", args.log,
                     "print the lines the materials wrote to the render's log, after the render");
        app.add_flag("--plane-means", args.means,
                     "print the mean of the picture and of each channel plane");
        // Takes one folder each time the option is given. Otherwise a list option could swallow
        // the scene path that follows it.
        app.add_option("--module-dir", args.moduleDirs,
                       "a folder searched for modules (host scenes)")
            ->type_name("DIR")
            ->allow_extra_args(false);
    },
    run};

} // namespace

// Uses default Args, so the scene's own size, threads and samples apply and no output is checked
// or written. The result is the probe's own, or 1 when the scene could not be read or built, in
// which case the probe is not called.
int probeRenderScene(const std::string& scene, const SceneProbe& probe) {
    Args args;
    args.scene = scene;
    return runScene(args, &probe);
}

} // namespace kovatool
