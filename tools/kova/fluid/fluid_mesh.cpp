// kova fluid mesh: the liquid mesher's marching cubes over a raw float grid or a cache frame,
// written as OBJ in grid space, with a picture of the mesh.
#include "core/thread_manager.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/native_reader.h"
#include "fluid/mesher/host/distance_binding.h"
#include "fluid/mesher/host/mesh_tree_max.h"
#include "fluid/mesher/host/mesher_params_max.h"
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/meshing_inputs.h"
#include "fluid/util/log_message.h"
#include "platform/host/host_core.h"
#include "platform/host/triobj.h"
#include "platform/kova/memory_tracker.h"
#include "tools/kova/command.h"
#include "tools/kova/common/mesh_picture.h"
#include "tools/kova/common/raster.h"
#include "tools/kova/fluid/fluid_commands.h"
#include "tools/kova/fluid/fluid_obj_reader.h"
#include "tools/kova/fluid/fluid_scene_camera.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kovatool {

namespace {

// The bound is inclusive: mesh() refuses a raw grid only when the product of its sides is above
// it. A grid of 2048 x 1024 x 1024 is exactly 2^31 cells and still passes, with a file of 8 GiB.
// Cache frames are not held to it here.
constexpr long long kMostCells = 1ll << 31;

// Numbers stay as text until mesh() or makeCamera() parses them, so the defaults go through the
// same range checks and messages as typed values. For the strings without a default an empty
// string means that the option was not given, and the later checks for options that belong
// together rest on that.
struct MeshArgs {
    std::string grid, size, channel = "1", level = "0.5", threads = "-1";
    bool solidBelow = false, log = false, wireframe = false, invert = false;
    std::string gizmo;
    std::string smooth = "0", particles, particleSize = "0.5";
    std::string displace, displaceAmount = "1", fadeObject, fadeDistance = "2";
    // One raw NAME=VALUE string for each --map-param. makeMap() applies them in order, so a
    // repeated name takes its last value.
    std::vector<std::string> mapParams;
    bool normals = false;
    std::string mode = "4", oceanLevel = "50", transitionZone = "0.1", extraMargin = "0";
    std::string subdiv = "1", minPoly = "0", horizonRoughness = "1";
    bool pureOcean = false, detail = false, underwaterGlasses = false;
    std::string cameraPosition, cameraTarget, cameraFov = "0.8", cameraSize = "640x360";
    std::string cameraScene, cameraNode;
    // grid2 and offset are given together or not at all. With "auto" the picture is the camera's
    // view only if there is a render camera and an ocean mode, otherwise the box view.
    std::string grid2, offset, pngView = "auto";
    OutputFile output;
    std::string png;
};

// Parses the text as a double and accepts it only if a round trip through long long gives the same
// value: 2.5 would come back as 2 and is refused. The code after the check, here and in the other
// parsers, counts on usageError() not returning. The callers' upper bounds all fit in an int, so
// they narrow the result without loss.
long long integerOf(const std::string& text, const char* what, long long lo, long long hi) {
    double v = 0;
    if (!readNumber(text, v) || v != double((long long)v) || v < double(lo) || v > double(hi)) {
        usageError(std::string(what) + " '" + text + "' must be a whole number from " +
                   std::to_string(lo) + " to " + std::to_string(hi));
    }
    return (long long)v;
}

// The comparison is case sensitive, so a grid named GRID.RAW is taken for a cache frame. The
// length is tested first because s.size() - n would wrap around for a string shorter than the
// tail.
bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The raw grid: exactly 4 nx ny nz bytes of little-endian float32, checked before reading.
int readRaw(const std::string& path, const int size[3], TRNUtils::TrnArray<float, int64_t>& out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    // Widened before the multiplication, as the product of three ints can pass the int range long
    // before the limit on cells is reached.
    const long long cells = (long long)size[0] * size[1] * size[2];
    // The size has to match exactly, neither shorter nor longer: a 4 x 3 x 2 grid is 24 cells, so
    // 96 bytes. This catches a wrong --size, but not one with its sides swapped, since 2,3,4 asks
    // for the same 96 bytes.
    if ((long long)st.st_size != 4 * cells) {
        return fluidFailure(path + ": " + std::to_string((long long)st.st_size) + " bytes, a " +
                            std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " +
                            std::to_string(size[2]) + " grid is " + std::to_string(4 * cells));
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    if (!out.setSize(cells, nullptr, true)) {
        std::fclose(f);
        return fluidFailure(path + ": no memory for " + std::to_string(cells) + " cells");
    }
    // The file's bytes go into the floats as they are, with no byte swapping, so the host has to
    // be little-endian like the file. fread counts items of four bytes, which is why the result is
    // compared with cells and not with bytes; a file that shrank since the stat ends up as a short
    // read.
    const size_t got = std::fread(out.data, 4, size_t(cells), f);
    std::fclose(f);
    if (got != size_t(cells)) {
        return fluidFailure(path + ": short read");
    }
    return 0;
}

// Writes the vertices in array order and then the faces, so a face's index is the vertex's
// position in the array plus one. Returns 0, or the code of fluidFailure() after its message, like
// the other helpers that return int.
int writeObj(const std::string& path, const TrnModifiableMesh& mesh, bool normals) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const KUtils::Vector p = mesh.vertices.data[i].position;
        // Nine significant digits are enough to get the same float32 back when the file is read.
        std::fprintf(f, "v %.9g %.9g %.9g\n", double(p.x), double(p.y), double(p.z));
        if (normals) {
            const KUtils::Vector n = mesh.vertices.data[i].normal;
            std::fprintf(f, "vn %.9g %.9g %.9g\n", double(n.x), double(n.y), double(n.z));
        }
    }
    // OBJ counts from 1, the mesh from 0: triangle 0 1 2 becomes "f 1 2 3". With normals each
    // vertex wrote one vn beside its v, so the same number serves for both, as in "f 1//1 2//2
    // 3//3", and the empty middle field means no texture coordinate.
    for (int64_t i = 0; i < mesh.triangles.count; ++i) {
        const auto& t = mesh.triangles.data[i];
        if (normals) {
            std::fprintf(f, "f %d//%d %d//%d %d//%d\n", t.v[0] + 1, t.v[0] + 1, t.v[1] + 1,
                         t.v[1] + 1, t.v[2] + 1, t.v[2] + 1);
        } else {
            std::fprintf(f, "f %d %d %d\n", t.v[0] + 1, t.v[1] + 1, t.v[2] + 1);
        }
    }
    // fclose writes out what is still buffered, so a full disk may show up only here; its result
    // has to be tested before success is reported.
    if (std::fclose(f) != 0) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    return 0;
}

// Edges used by one triangle only.
long long openEdges(const TrnModifiableMesh& mesh) {
    // Keyed by the two vertex indices, smaller first. Neighbouring triangles with the same winding
    // run along their common edge in opposite directions, so 5 to 2 and 2 to 5 must land on one
    // key.
    std::map<std::pair<int32_t, int32_t>, int> uses;
    for (int64_t i = 0; i < mesh.triangles.count; ++i) {
        const auto& t = mesh.triangles.data[i];
        for (int k = 0; k < 3; ++k) {
            const int32_t a = t.v[k], b = t.v[(k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    }
    long long open = 0;
    for (const auto& [edge, n] : uses) {
        // Only a count of exactly one is open. A lone triangle gives 3, a closed surface 0, and an
        // edge shared by three or more triangles is not counted.
        open += n == 1 ? 1 : 0;
    }
    return open;
}

// Copies the fluid log's lines to stderr.
class LogEcho {
public:
    // Sends the fluid log to a temporary file for the life of the object; the destructor does the
    // copying. If the file cannot be made, m_path stays empty, the log is left where it was and
    // the command goes on without the echo.
    explicit LogEcho(bool on) : m_on(on) {
        if (on) {
            // A writable array and not a pointer to a literal, because mkstemp puts the chosen
            // name over the X's.
            char name[] = "/tmp/kova_mesh_log_XXXXXX";
            const int fd = mkstemp(name);
            if (fd >= 0) {
                // mkstemp also opens the file, but the log is handed a name, so this descriptor is
                // not needed.
                close(fd);
                m_path = name;
                TRNUtils::setLogFile(m_path.c_str());
            }
        }
    }
    // The log is detached from the file before the file is read, and the file is removed last. As
    // this happens in the destructor, the lines also reach stderr when mesh() leaves its block
    // early with a failure.
    ~LogEcho() {
        if (!m_path.empty()) {
            TRNUtils::setLogFile(nullptr);
            if (FILE* f = std::fopen(m_path.c_str(), "r")) {
                char line[1024];
                // A log line longer than the buffer arrives in several pieces, which fputs joins
                // again because it adds no newline of its own.
                while (std::fgets(line, sizeof line, f)) {
                    std::fputs(line, stderr);
                }
                std::fclose(f);
            }
            std::remove(m_path.c_str());
        }
    }

private:
    bool m_on;
    std::string m_path;
};

// X,Y,Z.
KUtils::Vector vectorOf(const std::string& text, const char* what) {
    KUtils::Vector v;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t comma = text.find(',', start);
        double x = 0;
        // The first two numbers must be followed by a comma and the third must not: "1,2" fails at
        // i = 1 and "1,2,3,4" at i = 2. For the last number comma is npos, and substr then takes
        // everything up to the end of the text.
        if ((i < 2) == (comma == std::string::npos) ||
            !readNumber(text.substr(start, comma - start), x)) {
            usageError(std::string(what) + " '" + text + "' is not X,Y,Z");
        }
        v[i] = float(x);
        start = comma + 1;
    }
    return v;
}

// Unlike integerOf() it takes fractions. The range test is written as a negated "inside" so that a
// NaN, for which both comparisons are false, is refused too.
double numberOf(const std::string& text, const char* what, double lo, double hi) {
    double v = 0;
    if (!readNumber(text, v) || !(v >= lo && v <= hi)) {
        usageError(std::string(what) + " '" + text + "' must be a number from " +
                   std::to_string(lo) + " to " + std::to_string(hi));
    }
    return v;
}

// The render camera: a pinhole at position looking at target, grid space = world space; or the
// camera the factories make of a host scene's camera node or first view (false with a message).
bool makeCamera(const MeshArgs& a, const MesherParams& params, SharedRef<MesherCamera>& out,
                std::string& error) {
    // True when just one of the two is given; with neither, the code below looks for a scene
    // camera or leaves out empty.
    if (a.cameraPosition.empty() != a.cameraTarget.empty()) {
        usageError("--camera-position and --camera-target go together");
    }
    if (!a.cameraScene.empty()) {
        SceneCameraRequest request;
        request.scene = a.cameraScene;
        request.node = a.cameraNode;
        request.full = true; // the render's camera
        // The scene itself was already loaded by loadCameraScene() in mesh(); here only its camera
        // is built. On failure makeSceneCamera() gets error to fill in.
        std::unique_ptr<MesherCamera> cam = makeSceneCamera(request, params, error);
        if (!cam) {
            return false;
        }
        // Set before adopt(), since a false from it is returned straight to mesh(), which prints
        // this text. release() gives up the unique_ptr's ownership, so the camera is not deleted
        // twice.
        error = "no memory for the camera";
        return out.adopt(cam.release());
    }
    // No camera is a valid outcome: the result is true with out still empty, and mesh() later
    // tests camera.get() to tell the two cases apart.
    if (a.cameraPosition.empty()) {
        return true;
    }
    const KUtils::Vector pos = vectorOf(a.cameraPosition, "--camera-position");
    const KUtils::Vector target = vectorOf(a.cameraTarget, "--camera-target");
    // In radians. The upper bound lies just below pi, where a pinhole's image plane would become
    // infinitely wide.
    const double fov = numberOf(a.cameraFov, "--camera-fov", 0.001, 3.14);
    // Splits at the first x: "640x360" gives 640 and 360, each checked as a whole number of its
    // own.
    const size_t x = a.cameraSize.find('x');
    if (x == std::string::npos) {
        usageError("--camera-size expects WxH");
    }
    const int w = int(integerOf(a.cameraSize.substr(0, x), "--camera-size", 1, 16384));
    const int h = int(integerOf(a.cameraSize.substr(x + 1), "--camera-size", 1, 16384));
    const KUtils::Vector d = target - pos;
    const float len = KUtils::length(d);
    // Both points being equal leaves no direction to look in, and the division by len below would
    // fail. The negated form refuses a NaN length as well.
    if (!(len > 0)) {
        usageError("--camera-target must differ from --camera-position");
    }
    const KUtils::Vector forward = d * (1.0f / len);
    // The frame is built from the view direction and the world's z axis. Looking along (0,1,0),
    // forward x z gives right = (1,0,0), and right x forward then gives up = (0,0,1).
    KUtils::Vector right = KUtils::cross(forward, KUtils::Vector(0, 0, 1));
    const float rl = KUtils::length(right);
    // With both factors of unit length this is the sine of the angle between the view and the
    // vertical. Near zero the direction of right would be rounding noise.
    if (!(rl > 1e-6f)) {
        usageError("the camera must not look straight up or down");
    }
    right = right * (1.0f / rl);
    // Needs no scaling, because right and forward are perpendicular unit vectors.
    const KUtils::Vector up = KUtils::cross(right, forward);
    MesherCameraDesc desc;
    desc.width = w;
    desc.height = h;
    desc.setTransform(KUtils::RowMatrix34::identity());
    // The order is forward, up, right, all of one type, so the compiler does not notice two of
    // them swapped.
    desc.setFrame(pos, forward, up, right, KUtils::RowMatrix34::identity());
    desc.setFov(float(fov));
    auto* cam = new MesherCameraDefault;
    cam->setView(desc);
    return out.adopt(cam);
}

// NAME=X,Y,Z or NAME=X.
std::vector<double> paramValues(const std::string& text, const std::string& name, size_t want) {
    // Collects the comma-separated numbers after the '=': "color=1,0.5,0" gives three. The '=' is
    // there because makeMap() checks all parameters for one before it calls this.
    std::vector<double> v;
    size_t start = text.find('=') + 1;
    // The <= lets an empty last piece through to readNumber(), as in "size=" or after a trailing
    // comma, instead of dropping it unseen. After the last piece start is text.size() + 1, which
    // ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        double x = 0;
        if (!readNumber(text.substr(start, comma - start), x)) {
            usageError("--map-param '" + text + "': not a number");
        }
        v.push_back(x);
        start = comma + 1;
    }
    // The count is checked after parsing, so "color=1,2" is reported as too few numbers and not
    // filled up with zeros.
    if (v.size() != want) {
        usageError("--map-param " + name + " takes " + std::to_string(want) + " number(s)");
    }
    return v;
}

// One of the host's stand-in maps with its parameters.
std::unique_ptr<Texmap> makeMap(const std::string& kind, const std::vector<std::string>& params) {
    std::unique_ptr<Texmap> map;
    auto color = [](const std::vector<double>& v) {
        return Color(float(v[0]), float(v[1]), float(v[2]));
    };
    // The ocean's settings are gathered here first and handed over together, since setWaves()
    // takes all four at once and the parameters can come in any order. What is not given keeps
    // these defaults.
    int waves = 8;
    double amplitude = 1, wavelength = 20, seed = 1;
    // A pass of its own over all parameters, before any map is made: the name lookup in each and
    // paramValues() both rely on finding an '='.
    for (const std::string& p : params) {
        if (p.find('=') == std::string::npos) {
            usageError("--map-param expects NAME=VALUE");
        }
    }
    // Runs take on each parameter, with its name and its full text. take stores the value and
    // returns true, or returns false for a name the map does not know, which ends in a usage
    // error.
    auto each = [&](auto&& take) {
        for (const std::string& p : params) {
            const std::string name = p.substr(0, p.find('='));
            if (!take(name, p)) {
                usageError("--map-param: the " + kind + " map has no parameter '" + name + "'");
            }
        }
    };
    if (kind == "constant") {
        auto* m = new KovaHost::ConstantMap;
        // The unique_ptr owns the map from here on; m stays only as a typed pointer for setting
        // the fields.
        map.reset(m);
        each([&](const std::string& n, const std::string& p) {
            // The comparison comes first, so the values are parsed only for the right name; the
            // comma expression then turns the assignment into true.
            return n == "color" && (m->color = color(paramValues(p, n, 3)), true);
        });
    } else if (kind == "checker") {
        auto* m = new KovaHost::CheckerMap;
        map.reset(m);
        each([&](const std::string& n, const std::string& p) {
            if (n == "size") {
                m->size = float(paramValues(p, n, 1)[0]);
                // Tested after the conversion to float, so a tiny positive number that rounds to
                // zero is refused as well.
                if (!(m->size > 0)) {
                    usageError("--map-param size must be above 0");
                }
            } else if (n == "color1" || n == "color2") {
                (n == "color1" ? m->color1 : m->color2) = color(paramValues(p, n, 3));
            } else {
                return false;
            }
            return true;
        });
    } else if (kind == "uvecho") {
        map.reset(new KovaHost::UVEchoMap);
        // This map takes no parameters, so any that is given is reported as unknown.
        each([](const std::string&, const std::string&) { return false; });
    } else if (kind == "pointfunction") {
        auto* m = new KovaHost::PointFunctionMap;
        map.reset(m);
        each([&](const std::string& n, const std::string& p) {
            return n == "frequency" && (m->frequency = float(paramValues(p, n, 1)[0]), true);
        });
    } else if (kind == "ocean") {
        auto* m = new KovaHost::OceanMap;
        map.reset(m);
        each([&](const std::string& n, const std::string& p) {
            // Each ocean parameter is one number, so it is parsed before the name is looked at. A
            // bad value is therefore reported ahead of an unknown name.
            const double v = paramValues(p, n, 1)[0];
            if (n == "waves") {
                // Cut to a whole number without a message: waves=8.7 gives 8.
                waves = int(v);
            } else if (n == "amplitude") {
                amplitude = v;
            } else if (n == "wavelength") {
                wavelength = v;
            } else if (n == "seed") {
                seed = v;
            } else {
                return false;
            }
            return true;
        });
        // Called even if no parameter was given, so the defaults above apply. The limits on waves
        // and wavelength are enforced through its result.
        if (!m->setWaves(waves, float(amplitude), float(wavelength), uint32_t(seed))) {
            usageError("--map-param: waves must be 1 to 64 and the wavelength above 0");
        }
    } else {
        usageError("--displace '" + kind +
                   "': one of constant, checker, uvecho, pointfunction, ocean");
    }
    return map;
}

// Lines of three numbers (x y z, grid space); blank lines and '#' comments skipped.
int readParticles(const std::string& path, std::vector<float>& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    char line[512];
    int number = 0;
    while (std::fgets(line, sizeof line, f)) {
        ++number;
        const char* p = line;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        // The '\r' makes an empty line of a file with CRLF endings count as blank too.
        if (*p == '\n' || *p == '\r' || *p == '#' || *p == 0) {
            continue;
        }
        double x, y, z;
        char rest = 0;
        // The final %c catches anything after the third number: "1 2 3 4" gives n = 4 and is
        // refused. The space before it skips blanks and the line end, so a plain "1 2 3" stays at
        // 3.
        const int n = std::sscanf(p, "%lf %lf %lf %c", &x, &y, &z, &rest);
        // The finite test is needed because %lf also reads "nan" and "inf".
        if (n != 3 || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
            std::fclose(f);
            return fluidFailure(path + ":" + std::to_string(number) +
                                ": a particle is three finite numbers");
        }
        // mesh() passes the number of particles on as an int32_t, so the list stops at the largest
        // count that fits.
        if (out.size() / 3 >= size_t(INT32_MAX)) {
            std::fclose(f);
            return fluidFailure(path + ": too many particles");
        }
        out.insert(out.end(), {float(x), float(y), float(z)});
    }
    std::fclose(f);
    // A file with no particle lines is no error; mesh() then goes on as if --particles had not
    // been given.
    return 0;
}

// The fade object in the distance-measurer library.
class FadeObject {
public:
    ~FadeObject() {
        if (m_measurer) {
            releaseMeshDistanceMeasurer(m_measurer);
        }
    }
    // Feeds the mesh to the measurer in a fixed order: begin() with the counts, then the vertices,
    // the faces, and build() last. After a refusal the remaining steps are skipped, and whatever
    // was created is left to the destructor.
    int load(const std::string& path) {
        ObjData obj;
        std::string error;
        if (!readObj(path, obj, error)) {
            return fluidFailure(error);
        }
        m_measurer = newMeshDistanceMeasurer();
        if (!m_measurer) {
            return fluidFailure("the distance-measurer library is missing");
        }
        // ObjData is flat, three numbers to a vertex and three indices to a face, hence the
        // divisions by 3 here and the strides of 3 below.
        bool ok = m_measurer->begin(int(obj.v.size() / 3), int(obj.f.size() / 3), 0.0f);
        for (size_t i = 0; ok && i < obj.v.size() / 3; ++i) {
            ok = m_measurer->setVertex(int(i), &obj.v[i * 3], 1.0f);
        }
        for (size_t i = 0; ok && i < obj.f.size() / 3; ++i) {
            ok = m_measurer->setFace(int(i), obj.f[i * 3], obj.f[i * 3 + 1], obj.f[i * 3 + 2]);
        }
        if (!ok || !m_measurer->build(nullptr)) {
            return fluidFailure(path + ": the distance measurer refused the mesh");
        }
        return 0;
    }
    // Borrowed, and null if load() was not called. The FadeObject has to outlive whatever holds
    // this pointer.
    MeshDistanceMeasurer* measurer() const { return m_measurer; }

private:
    MeshDistanceMeasurer* m_measurer = nullptr;
};

// The gizmo mesh as a node of the host scene (a triangle object), and its scene mesh tree.
class GizmoNode {
public:
    // The holder's reference to the tree is dropped before the scene is reset. The reset itself
    // runs even if no gizmo was loaded. In mesh() the map and the camera are declared after this
    // object, so they are gone by the time the scene is.
    ~GizmoNode() {
        if (m_tree) {
            m_holder.DeleteAllRefs();
        }
        KovaHost::HostCore::instance().resetScene();
    }
    int load(const std::string& path) {
        ObjData obj;
        std::string error;
        if (!readObj(path, obj, error)) {
            return fluidFailure(error);
        }
        TriObject* tri = CreateNewTriObject();
        Mesh& m = tri->mesh;
        m.setNumVerts(int(obj.v.size() / 3));
        for (int i = 0; i < m.getNumVerts(); ++i) {
            m.setVert(i, obj.v[size_t(3 * i)], obj.v[size_t(3 * i + 1)], obj.v[size_t(3 * i + 2)]);
        }
        m.setNumFaces(int(obj.f.size() / 3));
        for (int i = 0; i < m.getNumFaces(); ++i) {
            m.faces[size_t(i)].setVerts(obj.f[size_t(3 * i)], obj.f[size_t(3 * i + 1)],
                                        obj.f[size_t(3 * i + 2)]);
            // All faces share one smoothing group, which marks the surface as smooth across its
            // edges.
            m.faces[size_t(i)].setSmGroup(1);
        }
        INode* node = KovaHost::HostCore::instance().CreateObjectNode(tri);
        m_tree = MeshTreeMax::findOrCreate(node, true, 0);
        if (!m_tree) {
            return fluidFailure(path + ": no memory for the gizmo's tree");
        }
        // Takes the reference on the tree, before it is first updated; m_tree is only a plain
        // pointer beside it.
        m_holder.ReplaceReference(0, m_tree);
        // A false from Update() alone is not taken as an error. It fails only if the tree is also
        // still stale, so a tree that is up to date passes.
        if (!m_tree->Update(0) && m_tree->isStale()) {
            return fluidFailure(path + ": no memory for the gizmo's tree");
        }
        return 0;
    }
    // Null until load() has made a tree. mesh() uses that to decide whether the grid is cut at
    // all.
    MeshTreeMax* tree() const { return m_tree; }

private:
    // Keeps the tree referenced, as the grid object's render component does.
    class Holder : public ReferenceMaker {
    public:
        // One reference slot, so GetReference() and SetReference() can ignore the index.
        int NumRefs() override { return 1; }
        RefTargetHandle GetReference(int) override { return target; }
        void SetReference(int, RefTargetHandle t) override { target = t; }
        ReferenceTarget* target = nullptr;
    };
    Holder m_holder;
    MeshTreeMax* m_tree = nullptr;
};

// The mesh seen by the render camera (at most 1024 pixels wide), or from straight above the
// grids (top: 512 x 512 over three grid widths around the master grid), shaded by the faces'
// slope towards a high light, with the edges over it for wire.
int writeViewPicture(const std::string& path, const TrnModifiableMesh& mesh,
                     const MesherCamera* cam, const int32_t res[3], bool top, bool wire) {
    RasterImage image;
    float scale = 1.0f;
    KUtils::Vector origin;
    if (top) {
        // For a 100 x 60 grid span is 300 and origin is (-100, 180), so the picture covers x from
        // -100 to 200 and y from 180 down to -120. The grid's centre (50, 30) falls in the middle
        // of the image.
        const float span = 3.0f * float(std::max(res[0], res[1]));
        scale = float(kMeshPictureSize) / span;
        origin = {float(res[0]) * 0.5f - span * 0.5f, float(res[1]) * 0.5f + span * 0.5f, 0.0f};
        image.clear(kMeshPictureSize, kMeshPictureSize);
    } else {
        const int w = std::max(cam->desc.width, 1), h = std::max(cam->desc.height, 1);
        // Shrinks wide images and never enlarges: 2048 x 1024 is drawn as 1024 x 512, while 640 x
        // 360 keeps its size. A very flat camera such as 16384 x 1 would round to no rows, which
        // the max with 1 below prevents.
        scale = w > 1024 ? 1024.0f / float(w) : 1.0f;
        image.clear(std::max(1, int(float(w) * scale)), std::max(1, int(float(h) * scale)));
    }
    // Maps a point to pixels and a depth. From above, y is flipped because image rows run
    // downwards, and 1e6 - z makes higher points nearer while keeping the depth positive for
    // heights below 1e6. The camera is touched only when top is false, so cam may be null for the
    // top view.
    auto screen = [&](const KUtils::Vector& p) {
        if (top) {
            return KUtils::Vector((p.x - origin.x) * scale, (origin.y - p.y) * scale, 1e6f - p.z);
        }
        const KUtils::Vector s = cam->project(p);
        return KUtils::Vector(s.x * scale, s.y * scale, s.z);
    };
    const KUtils::Vector light = KUtils::normaliseOrKeep({0.3f, -0.5f, 1.0f});
    for (int64_t i = 0; i < mesh.triangles.count; ++i) {
        const auto& t = mesh.triangles.data[i];
        double sx[3], sy[3], sz[3];
        bool behind = false;
        for (int k = 0; k < 3; ++k) {
            const KUtils::Vector s = screen(mesh.vertices.data[t.v[k]].position);
            // One corner at or behind the camera drops the whole triangle. Nothing is clipped, so
            // triangles that cross the camera's plane are missing from the picture.
            behind = behind || !(s.z > 0.0f);
            sx[k] = s.x;
            sy[k] = s.y;
            sz[k] = s.z;
        }
        if (behind) {
            continue;
        }
        const KUtils::Vector a = mesh.vertices.data[t.v[0]].position;
        const KUtils::Vector n = KUtils::normaliseOrKeep(KUtils::cross(
            mesh.vertices.data[t.v[1]].position - a, mesh.vertices.data[t.v[2]].position - a));
        // Between 0.35 and 1. The absolute value lights both sides of a face alike, so the winding
        // does not matter; a level face gets about 0.91.
        const float lit = 0.35f + 0.65f * std::fabs(KUtils::dot(n, light));
        // The last argument is true for the camera's view and false for the top view, whose
        // projection is parallel.
        rasterTriangle(image, sx, sy, sz, {0.12f * lit, 0.38f * lit, 0.62f * lit}, !top);
    }
    // A second pass after all the fills, so that no later triangle paints over a line. The lines
    // carry no depth, so edges hidden behind the surface show as well.
    if (wire) {
        for (int64_t i = 0; i < mesh.triangles.count; ++i) {
            const auto& t = mesh.triangles.data[i];
            for (int k = 0; k < 3; ++k) {
                const KUtils::Vector p = screen(mesh.vertices.data[t.v[k]].position);
                const KUtils::Vector q = screen(mesh.vertices.data[t.v[(k + 1) % 3]].position);
                if (p.z > 0.0f && q.z > 0.0f) {
                    rasterLine(image, p.x, p.y, q.x, q.y, {0.85f, 0.9f, 0.95f});
                }
            }
        }
    }
    std::string error;
    if (!writeRasterPng(path, image, error)) {
        return fluidFailure(path + ": " + error);
    }
    return 0;
}

// One container's grid: a raw file of the given size or a cache frame, meshed by marching
// cubes with params set up at node (a translation in world space).
int meshContainer(const MeshArgs& a, const std::string& path, bool raw, const int size[3],
                  const KUtils::Vector& node, MesherParams& params, DisplacementFade& fade,
                  std::unique_ptr<TorvaneFrameData>& frame, const GizmoRecord* cut, int threads,
                  Mesher& mesher, TrnModifiableMesh& out) {
    // The container's place is a pure translation, held in the last row of the matrix: zero for
    // the first grid and --offset for the second.
    KUtils::RowMatrix34 nodeTransform = KUtils::RowMatrix34::identity();
    nodeTransform.row[3] = node;
    TRNUtils::TrnArray<float, int64_t> grid;
    if (raw) {
        if (const int r = readRaw(path, size, grid)) {
            return r;
        }
        // setup() gets the step that params already holds, so mesh() has to set subdivisionStep
        // before it calls this. A raw grid has no frame and passes its size instead.
        params.setup(nullptr, size, KUtils::ColumnTransform::identity(), nodeTransform, false,
                     a.underwaterGlasses, params.subdivisionStep, &fade, {0, 0, 1});
        // For a pure ocean the raw values are not enough and the mask builder works on grid,
        // without a frame. Here only kMaskDone will do.
        if (params.pureOcean && buildMeshingMask(params, nullptr, false, grid) != kMaskDone) {
            return fluidFailure("no memory for the ocean's grid");
        }
    } else {
        // Stored in the caller's pointer and not in a local, because mesh() still uses the frame
        // after this call, when it probes the displacement map.
        frame = std::make_unique<TorvaneFrameData>();
        const int32_t r = readIxtaCacheFile(path.c_str(), frame.get(), true, false, false, nullptr);
        if (r != 0) {
            return fluidFailure(path + ": not a readable cache frame (result " + std::to_string(r) +
                                ")");
        }
        // Zeros, since the frame is given to setup() and no size was typed.
        const int none[3] = {0, 0, 0};
        params.setup(frame.get(), none, KUtils::ColumnTransform::identity(), nodeTransform, false,
                     a.underwaterGlasses, params.subdivisionStep, &fade, {0, 0, 1});
        // Fills grid from the frame's surface channel. Only kMaskFailed is an error here, a looser
        // test than the one for the raw grid above.
        if (buildMeshingMask(params, frame.get(), false, grid) == kMaskFailed) {
            return fluidFailure(path + ": the frame has no grid channel " +
                                std::to_string(params.surfaceChannel));
        }
    }
    mesher.marchCubes(grid, params, cut, out, threads);
    return 0;
}

// Reads and checks nearly all options and input files before the block that does the meshing, so
// most mistakes show up before any long work. The order of the locals matters: several later ones
// hold plain pointers to earlier ones, and reverse destruction keeps those valid.
int mesh(const MeshArgs& a) {
    const std::string& out = a.output.path();
    if (!endsWith(out, ".obj")) {
        usageError("-o expects OUT.obj");
    }
    // Stays zero for a cache frame. With --grid the one size holds for both raw files.
    int size[3] = {0, 0, 0};
    const bool raw = endsWith(a.grid, ".raw");
    if (raw) {
        if (a.size.empty()) {
            usageError("a .raw grid needs --size NX,NY,NZ");
        }
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t comma = a.size.find(',', start);
            // The same comma rule as in vectorOf(): required after the first two numbers, not
            // allowed after the third.
            if ((i < 2) == (comma == std::string::npos)) {
                usageError("--size expects NX,NY,NZ");
            }
            size[i] = int(integerOf(a.size.substr(start, comma - start), "--size", 1, 1 << 30));
            start = comma + 1;
        }
        if ((long long)size[0] * size[1] * size[2] > kMostCells) {
            return fluidFailure("a grid of " + a.size + " has more than 2^31 cells");
        }
    }
    const int channel = int(integerOf(a.channel, "--channel", 1, 31));
    double level = 0;
    if (!readNumber(a.level, level)) {
        usageError("--level '" + a.level + "' is not a number");
    }
    const int threads = int(integerOf(a.threads, "--threads", -1, 1024));

    // The camera's scene replaces the host's scene, so it comes before the nodes added below.
    if (!a.cameraNode.empty() && a.cameraScene.empty()) {
        usageError("--camera-node needs --camera-scene");
    }
    if (!a.cameraScene.empty() && !a.cameraPosition.empty()) {
        usageError("--camera-scene and --camera-position: one or the other");
    }
    if (!a.cameraScene.empty()) {
        std::string error;
        if (!loadCameraScene(a.cameraScene, error)) {
            return fluidFailure(error);
        }
    }
    // Declared outside the branch so that the node and its tree last until the end of mesh();
    // gizmo only borrows the tree.
    GizmoNode gizmoNode;
    GizmoRecord gizmo;
    if (!a.gizmo.empty()) {
        if (const int r = gizmoNode.load(a.gizmo)) {
            return r;
        }
        gizmo.tree = gizmoNode.tree();
        gizmo.invert = a.invert;
    } else if (a.invert) {
        usageError("--invert needs --gizmo");
    }
    const int smooth = int(integerOf(a.smooth, "--smooth", 0, 1000));
    double particleSize = 0, amount = 0, fadeDistance = 0;
    if (!readNumber(a.particleSize, particleSize)) {
        usageError("--particle-size '" + a.particleSize + "' is not a number");
    }
    if (!readNumber(a.displaceAmount, amount)) {
        usageError("--displace-amount '" + a.displaceAmount + "' is not a number");
    }
    if (!readNumber(a.fadeDistance, fadeDistance) || fadeDistance < 0) {
        usageError("--fade-distance '" + a.fadeDistance + "' is not a distance");
    }
    if (!a.mapParams.empty() && a.displace.empty()) {
        usageError("--map-param needs --displace");
    }
    if (!a.fadeObject.empty() && a.displace.empty()) {
        usageError("--fade-object needs --displace");
    }
    // The params keep a plain pointer to this map, so it is declared before them and destroyed
    // after them.
    std::unique_ptr<Texmap> map;
    if (!a.displace.empty()) {
        map = makeMap(a.displace, a.mapParams);
    }
    std::vector<float> particlePositions;
    if (!a.particles.empty()) {
        if (const int r = readParticles(a.particles, particlePositions)) {
            return r;
        }
    }
    FadeObject fadeObject;
    if (!a.fadeObject.empty()) {
        if (const int r = fadeObject.load(a.fadeObject)) {
            return r;
        }
    }
    const int mode = int(integerOf(a.mode, "--mode", 4, 6));
    const double oceanLevel = numberOf(a.oceanLevel, "--ocean-level", -1000, 1000);
    const double transitionZone = numberOf(a.transitionZone, "--transition-zone", 0, 100);
    // Margins past ten image widths only cost work.
    const double extraMargin = numberOf(a.extraMargin, "--extra-margin", 0, 1000);
    const double subdiv = numberOf(a.subdiv, "--subdiv", 0.01, 1000);
    const double minPoly = numberOf(a.minPoly, "--min-poly", 0, 1000);
    const double roughness = numberOf(a.horizonRoughness, "--horizon-roughness", 0, 1000);
    if (a.pureOcean && mode == 4) {
        usageError("--pure-ocean needs --mode 5 or 6");
    }
    MesherParamsMax params;
    // A long positional list, repeated for params2 below. A change here has to be made there too,
    // or the two containers would be meshed with different settings.
    params.setDisplacementParams(
        mode, channel, float(level), a.solidBelow, smooth, !particlePositions.empty(),
        float(particleSize), float(oceanLevel), float(roughness), a.pureOcean, float(minPoly),
        float(extraMargin), float(transitionZone), 0.06f, false, 20, false, 20,
        !a.fadeObject.empty(), float(fadeDistance), bool(map), float(amount));
    SharedRef<MesherCamera> camera;
    // A starting text, which makeCamera() can replace with a more exact one before it returns
    // false.
    std::string cameraError = "no memory for the camera";
    if (!makeCamera(a, params, camera, cameraError)) {
        return fluidFailure(cameraError);
    }
    if (a.offset.empty() != a.grid2.empty()) {
        usageError("--grid and --offset go together");
    }
    const KUtils::Vector offset =
        a.offset.empty() ? KUtils::Vector() : vectorOf(a.offset, "--offset");
    // raw and size are worked out once from GRID and passed for both containers, so a mixed pair
    // would be read in the wrong way.
    if (!a.grid2.empty() && endsWith(a.grid2, ".raw") != raw) {
        usageError("--grid must be of GRID's kind (.raw with --size, or a cache frame)");
    }
    if (a.pngView != "auto" && a.pngView != "camera" && a.pngView != "top" && a.pngView != "box") {
        usageError("--png-view '" + a.pngView + "': one of camera, top, box");
    }
    // writeViewPicture() uses the camera without a test in this view, so it has to exist.
    if (a.pngView == "camera" && !camera.get()) {
        usageError("--png-view camera needs the render camera");
    }
    MesherParamsMax params2;
    params2.setDisplacementParams(
        mode, channel, float(level), a.solidBelow, smooth, !particlePositions.empty(),
        float(particleSize), float(oceanLevel), float(roughness), a.pureOcean, float(minPoly),
        float(extraMargin), float(transitionZone), 0.06f, false, 20, false, 20,
        !a.fadeObject.empty(), float(fadeDistance), bool(map), float(amount));
    params.subdivisionStep = params2.subdivisionStep = float(subdiv);
    DisplacementFade fade, fade2;
    // Null when no fade object was loaded.
    fade.distanceMeasurer = fadeObject.measurer();
    fade.geometryFade = float(fadeDistance);
    // Declared outside the block, so the frames outlive the mesher and the thread pool that work
    // with them.
    std::unique_ptr<TorvaneFrameData> frame, frame2;
    {
        // The first local of the block and so the last to be destroyed: log lines written while
        // the mesher and the pool shut down are still copied. What is logged before this point is
        // not.
        LogEcho echo(a.log);
        KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
        Mesher mesher(&pool);
        TrnModifiableMesh result[2];
        // Null means no cut, which is how the mesher is told that there is no gizmo.
        const GizmoRecord* cut = gizmo.tree ? &gizmo : nullptr;
        MesherParamsMax* all[2] = {&params, &params2};
        DisplacementFade* fades[2] = {&fade, &fade2};
        const int count = a.grid2.empty() ? 1 : 2;
        for (int k = 0; k < count; ++k) {
            if (const int r = meshContainer(
                    a, k == 0 ? a.grid : a.grid2, raw, size, k == 0 ? KUtils::Vector() : offset,
                    *all[k], *fades[k], k == 0 ? frame : frame2, cut, threads, mesher, result[k])) {
                return r;
            }
            // The tool's raw grids and frames are meshed as they are: grid, object and world
            // space coincide (up to the offset), the mesh keeps no open sides to fade, and
            // nothing fades by level.
            DisplacementFade& f = *fades[k];
            f.fadeByLevel = false;
            f.fadeByVelocity = false;
            // Copied only now because setup() in meshContainer() works out both transforms; before
            // that call they would not be this container's.
            f.gridToWorld = all[k]->gridToWorld;
            f.worldToGrid = all[k]->worldToGrid;
            all[k]->camera = camera;
            all[k]->displacementMap = map.get();
            // The probe comes after the map has been stored in the params. For a raw grid the
            // frame it gets is null.
            if (map) {
                all[k]->probeDisplacementUniformity((k == 0 ? frame : frame2).get(),
                                                    KUtils::RowMatrix34::identity(),
                                                    all[k]->worldUpAxis, false);
            }
        }
        // Holds a plain pointer into particlePositions, so the vector must not change until the
        // post-processing is done.
        LiquidParticles particles{particlePositions.data(), float(particleSize),
                                  int32_t(particlePositions.size() / 3)};
        // An array of pointers to the derived type does not convert to an array of pointers to the
        // base, so the base pointers are collected here.
        MesherParams* passed[2] = {&params, &params2};
        // Takes both containers in one call, the first as the master. Everything after it, the
        // counts, the OBJ and the picture, is taken from result[0].
        mesher.postProcessMesh(result, passed, count, a.detail,
                               particles.count > 0 ? &particles : nullptr, cut, threads);
        std::fflush(stderr);
        std::printf("vertices %lld\ntriangles %lld\nopen edges %lld\n",
                    (long long)result[0].vertices.count, (long long)result[0].triangles.count,
                    openEdges(result[0]));
        if (const int r = writeObj(out, result[0], a.normals)) {
            return r;
        }
        // camera and top are views by request, auto only for an ocean mode with a camera. Anything
        // else, box included, goes to the drawing below.
        const bool view = a.pngView == "camera" || a.pngView == "top" ||
                          (a.pngView == "auto" && camera.get() && params.isOceanMode);
        if (!a.png.empty() && view) {
            if (const int r =
                    writeViewPicture(a.png, result[0], camera.get(), params.gridResolution,
                                     a.pngView == "top", a.wireframe)) {
                return r;
            }
        } else if (!a.png.empty()) {
            const TrnModifiableMesh& drawn = result[0];
            MeshDrawing d;
            for (int64_t i = 0; i < drawn.vertices.count; ++i) {
                d.points.push_back(drawn.vertices.data[i].position);
            }
            for (int64_t i = 0; i < drawn.triangles.count; ++i) {
                const auto& t = drawn.triangles.data[i];
                d.triangles.push_back({t.v[0], t.v[1], t.v[2]});
                // The picture shades meshes with enough edges and draws the others as wire, so
                // it needs the edges either way (without them it drew nothing).
                for (int k = 0; k < 3; ++k) {
                    // Takes an edge only in its low to high direction, so that two neighbours do
                    // not both add it: 2 to 7 is kept, while 7 to 2 in the next triangle is
                    // skipped.
                    if (t.v[k] < t.v[(k + 1) % 3]) {
                        d.edges.push_back({t.v[k], t.v[(k + 1) % 3]});
                    }
                }
            }
            std::string error;
            if (!writeMeshPicture(a.png, d, a.wireframe, error)) {
                return fluidFailure(a.png + ": " + error);
            }
        }
    }
    return 0;
}

// Ties together the command's name, its help, the option setup and mesh() as the handler. The help
// texts repeat the defaults of MeshArgs in words, so a new default has to be changed in both
// places.
const kovatool::Command<MeshArgs> kMesh{
    "fluid mesh", "marching cubes of the liquid mesher over a grid",
    "Meshes GRID with the liquid mesher's marching cubes: a .raw file of NX*NY*NZ\n"
    "little-endian float32 values (x fastest, then y, then z; --size NX,NY,NZ), or a cache\n"
    "frame (its --channel, default 1). Cells above --level (0.5) are liquid, or below it\n"
    "with --solid-below; outside the grid is air. Prints 'vertices V' and 'triangles T' and\n"
    "writes the mesh in grid space as OBJ (v x y z, f a b c); --png draws it shaded, with\n"
    "--wireframe its edges; --log copies the mesher's log lines to stderr.\n"
    "--gizmo MESH.obj cuts the liquid to the inside of a closed mesh (grid space; faces\n"
    "counter-clockwise seen from outside), --invert to its outside: the mesh becomes a node\n"
    "of the host scene and its scene mesh tree cuts the grid.\n"
    "Then the post-processing: --smooth N passes of smoothing (and of normal smoothing),\n"
    "pulled towards --particles FILE.xyz (lines of x y z in grid space) by --particle-size;\n"
    "--displace MAP (constant, checker, uvecho, pointfunction, ocean; --map-param NAME=VALUE:\n"
    "color=R,G,B, size, color1, color2, frequency, waves, amplitude, wavelength, seed) scaled\n"
    "by --displace-amount (1), faded near --fade-object MESH.obj over --fade-distance (2);\n"
    "--normals writes the vertex normals (vn) too.\n"
    "Ocean settings: --mode 4 (liquid), 5 (ocean mesh) or 6 (ocean), --pure-ocean (a flat\n"
    "water body at --ocean-level PERCENT of the grid's height), --transition-zone F,\n"
    "--extra-margin PERCENT, --subdiv S, --min-poly PIXELS, --detail, --horizon-roughness R,\n"
    "--underwater-glasses (a quad in front of a camera under the water); the render camera:\n"
    "--camera-position X,Y,Z --camera-target X,Y,Z [--camera-fov RADIANS (0.8)]\n"
    "[--camera-size WxH (640x360)], a pinhole with the world's z up, or --camera-scene\n"
    "SCENE.json [--camera-node NAME]: the camera the factories make of a host scene's camera\n"
    "node (its first view without --camera-node), at full resolution. Mode 5 extends the\n"
    "ocean to the camera's horizon; modes 5 and 6 with --displace subdivide it to the\n"
    "camera's pixels. --grid GRID2 --offset X,Y,Z adds a second container of GRID's kind\n"
    "placed at the offset; the first is the master whose camera and level govern the ocean.\n"
    "With an ocean mode and a camera --png shows the mesh from the camera; --png-view top\n"
    "from above the grids, box the three-quarter view. Also prints 'open edges E'.\n",
    [](CLI::App& app, MeshArgs& a) {
        // The only positional argument. The options are stored as text here; their ranges and
        // combinations are checked in mesh() and its helpers.
        app.add_option("GRID", a.grid, "the grid: FILE.raw or a cache frame")->required();
        addOutputFile(app, a.output, "OUT", "the mesh (OBJ)", "OUT.obj");
        app.add_option("--size", a.size, "the raw grid's size")->type_name("NX,NY,NZ");
        app.add_option("--channel", a.channel, "the cache frame's channel (1)")->type_name("ID");
        app.add_option("--level", a.level, "the surface level (0.5)")->type_name("L");
        app.add_flag("--solid-below", a.solidBelow, "values below the level are liquid");
        app.add_option("--threads", a.threads, "jobs (default: the thread count)")->type_name("T");
        app.add_flag("--log", a.log, "copy the mesher's log lines to stderr");
        app.add_option("--png", a.png, "draw the mesh")->type_name("VIEW.png");
        app.add_flag("--wireframe", a.wireframe, "draw its edges");
        app.add_option("--gizmo", a.gizmo, "cut by a closed mesh")->type_name("MESH.obj");
        app.add_flag("--invert", a.invert, "keep the liquid outside the gizmo");
        app.add_option("--smooth", a.smooth, "smoothing passes (0)")->type_name("N");
        app.add_option("--particles", a.particles, "liquid particles")->type_name("FILE.xyz");
        app.add_option("--particle-size", a.particleSize, "the particles' size (0.5)")
            ->type_name("S");
        app.add_option("--displace", a.displace, "displace by a map")->type_name("MAP");
        app.add_option("--displace-amount", a.displaceAmount, "the displacement (1)")
            ->type_name("M");
        // Bound to a vector, so the option can be given several times, once for each parameter.
        app.add_option("--map-param", a.mapParams, "a map parameter")->type_name("NAME=VALUE");
        app.add_option("--fade-object", a.fadeObject, "fade the displacement near a mesh")
            ->type_name("MESH.obj");
        app.add_option("--fade-distance", a.fadeDistance, "the fade distance (2)")->type_name("D");
        app.add_flag("--normals", a.normals, "write the vertex normals");
        // Any text is taken at this point; mesh() limits it to 4, 5 or 6.
        app.add_option("--mode", a.mode, "4 liquid, 5 ocean mesh, 6 ocean (4)")->type_name("M");
        app.add_flag("--pure-ocean", a.pureOcean, "a flat water body");
        app.add_option("--ocean-level", a.oceanLevel, "water level (50)")->type_name("PERCENT");
        app.add_option("--transition-zone", a.transitionZone, "(0.1)")->type_name("F");
        app.add_option("--extra-margin", a.extraMargin, "(0)")->type_name("PERCENT");
        app.add_option("--subdiv", a.subdiv, "subdivision step (1)")->type_name("S");
        app.add_option("--min-poly", a.minPoly, "(0)")->type_name("PIXELS");
        app.add_flag("--detail", a.detail, "render detail");
        app.add_option("--horizon-roughness", a.horizonRoughness, "(1)")->type_name("R");
        app.add_flag("--underwater-glasses", a.underwaterGlasses, "the underwater quad");
        app.add_option("--camera-position", a.cameraPosition, "")->type_name("X,Y,Z");
        app.add_option("--camera-target", a.cameraTarget, "")->type_name("X,Y,Z");
        app.add_option("--camera-fov", a.cameraFov, "(0.8)")->type_name("RADIANS");
        app.add_option("--camera-size", a.cameraSize, "(640x360)")->type_name("WxH");
        app.add_option("--camera-scene", a.cameraScene, "the camera of a host scene")
            ->type_name("SCENE.json");
        app.add_option("--camera-node", a.cameraNode, "its camera node (the first view)")
            ->type_name("NAME");
        // Goes into grid2, apart from the positional GRID, and needs --offset.
        app.add_option("--grid", a.grid2, "a second container's grid")->type_name("GRID2");
        app.add_option("--offset", a.offset, "the second grid's place in the world")
            ->type_name("X,Y,Z");
        app.add_option("--png-view", a.pngView, "camera, top or box (auto)")->type_name("VIEW");
    },
    mesh};

} // namespace
} // namespace kovatool
