// kova fluid mesh: the liquid mesher's marching cubes over a raw float grid or a cache frame,
// written as OBJ in grid space, with a picture of the mesh.
#include "core/thread_manager.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/native_reader.h"
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/meshing_inputs.h"
#include "fluid/util/log_message.h"
#include "platform/kova/memory_tracker.h"
#include "tools/kova/command.h"
#include "tools/kova/common/mesh_picture.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kovatool {

namespace {

constexpr long long kMostCells = 1ll << 31;

class ToolParams : public MesherParams {
public:
    void displacementAtGridPoint(KUtils::Vector& out, const KUtils::Vector&) override { out = {}; }
};

struct MeshArgs {
    std::string grid, size, channel = "1", level = "0.5", threads = "-1";
    bool solidBelow = false, log = false, wireframe = false;
    OutputFile output;
    std::string png;
};

long long integerOf(const std::string& text, const char* what, long long lo, long long hi) {
    double v = 0;
    if (!readNumber(text, v) || v != double((long long)v) || v < double(lo) || v > double(hi)) {
        usageError(std::string(what) + " '" + text + "' must be a whole number from " +
                   std::to_string(lo) + " to " + std::to_string(hi));
    }
    return (long long)v;
}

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
    const long long cells = (long long)size[0] * size[1] * size[2];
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
    const size_t got = std::fread(out.data, 4, size_t(cells), f);
    std::fclose(f);
    if (got != size_t(cells)) {
        return fluidFailure(path + ": short read");
    }
    return 0;
}

int writeObj(const std::string& path, const TrnModifiableMesh& mesh) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const KUtils::Vector p = mesh.vertices.data[i].position;
        std::fprintf(f, "v %.9g %.9g %.9g\n", double(p.x), double(p.y), double(p.z));
    }
    for (int64_t i = 0; i < mesh.triangles.count; ++i) {
        const auto& t = mesh.triangles.data[i];
        std::fprintf(f, "f %d %d %d\n", t.v[0] + 1, t.v[1] + 1, t.v[2] + 1);
    }
    if (std::fclose(f) != 0) {
        return fluidFailure(path + ": " + std::strerror(errno));
    }
    return 0;
}

// Copies the fluid log's lines to stderr.
class LogEcho {
public:
    explicit LogEcho(bool on) : m_on(on) {
        if (on) {
            char name[] = "/tmp/kova_mesh_log_XXXXXX";
            const int fd = mkstemp(name);
            if (fd >= 0) {
                close(fd);
                m_path = name;
                TRNUtils::setLogFile(m_path.c_str());
            }
        }
    }
    ~LogEcho() {
        if (!m_path.empty()) {
            TRNUtils::setLogFile(nullptr);
            if (FILE* f = std::fopen(m_path.c_str(), "r")) {
                char line[1024];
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

int mesh(const MeshArgs& a) {
    const std::string& out = a.output.path();
    if (!endsWith(out, ".obj")) {
        usageError("-o expects OUT.obj");
    }
    int size[3] = {0, 0, 0};
    const bool raw = endsWith(a.grid, ".raw");
    if (raw) {
        if (a.size.empty()) {
            usageError("a .raw grid needs --size NX,NY,NZ");
        }
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t comma = a.size.find(',', start);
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

    ToolParams params;
    params.setDisplacementParams(4, channel, float(level), a.solidBelow, 0, false, 0.5f, 50.0f,
                                 1.0f, false, 0, 0, 0.1f, 0.06f, true, 20, false, 20, false, 20,
                                 false, 0);
    TRNUtils::TrnArray<float, int64_t> grid;
    std::unique_ptr<TorvaneFrameData> frame;
    {
        LogEcho echo(a.log);
        if (raw) {
            if (const int r = readRaw(a.grid, size, grid)) {
                return r;
            }
            params.setup(nullptr, size, KUtils::ColumnTransform::identity(),
                         KUtils::RowMatrix34::identity(), false, false, 1.0f, nullptr, {0, 0, 1});
        } else {
            frame = std::make_unique<TorvaneFrameData>();
            const int32_t r =
                readIxtaCacheFile(a.grid.c_str(), frame.get(), true, false, false, nullptr);
            if (r != 0) {
                return fluidFailure(a.grid + ": not a readable cache frame (result " +
                                    std::to_string(r) + ")");
            }
            const int none[3] = {0, 0, 0};
            params.setup(frame.get(), none, KUtils::ColumnTransform::identity(),
                         KUtils::RowMatrix34::identity(), false, false, 1.0f, nullptr, {0, 0, 1});
            if (buildMeshingMask(params, frame.get(), false, grid) == kMaskFailed) {
                return fluidFailure(a.grid + ": the frame has no grid channel " +
                                    std::to_string(channel));
            }
        }
        KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
        Mesher mesher(&pool);
        TrnModifiableMesh result;
        mesher.marchCubes(grid, params, nullptr, result, threads);
        std::fflush(stderr);
        std::printf("vertices %lld\ntriangles %lld\n", (long long)result.vertices.count,
                    (long long)result.triangles.count);
        if (const int r = writeObj(out, result)) {
            return r;
        }
        if (!a.png.empty()) {
            MeshDrawing d;
            for (int64_t i = 0; i < result.vertices.count; ++i) {
                d.points.push_back(result.vertices.data[i].position);
            }
            for (int64_t i = 0; i < result.triangles.count; ++i) {
                const auto& t = result.triangles.data[i];
                d.triangles.push_back({t.v[0], t.v[1], t.v[2]});
                if (a.wireframe) {
                    for (int k = 0; k < 3; ++k) {
                        if (t.v[k] < t.v[(k + 1) % 3]) {
                            d.edges.push_back({t.v[k], t.v[(k + 1) % 3]});
                        }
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

const kovatool::Command<MeshArgs> kMesh{
    "fluid mesh", "marching cubes of the liquid mesher over a grid",
    "Meshes GRID with the liquid mesher's marching cubes: a .raw file of NX*NY*NZ\n"
    "little-endian float32 values (x fastest, then y, then z; --size NX,NY,NZ), or a cache\n"
    "frame (its --channel, default 1). Cells above --level (0.5) are liquid, or below it\n"
    "with --solid-below; outside the grid is air. Prints 'vertices V' and 'triangles T' and\n"
    "writes the mesh in grid space as OBJ (v x y z, f a b c); --png draws it shaded, with\n"
    "--wireframe its edges; --log copies the mesher's log lines to stderr.\n",
    [](CLI::App& app, MeshArgs& a) {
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
    },
    mesh};

} // namespace
} // namespace kovatool
