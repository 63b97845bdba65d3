// Hostile inputs to the kova tool, each run in a child process under a CPU-time limit and a
// memory limit: the child must exit with its status and say the first words of its message on
// stderr. Outside the sanitizers the limit is 256 MB of data (RLIMIT_DATA); under them, whose
// shadow memory a data limit would starve, the sanitizer's own resident limit at 256 MB above
// what an idle kova holds, and allocations above 256 MB answer null as the system's would. A child
// waiting without using the CPU (a FIFO read) is a hang, stopped by the wall-clock guard far above
// any honest run.
#include "kova_source_dir.h"
#include "platform/os/testing/cpu_time.h"
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr rlim_t kCpuSeconds = 30; // the slowest case takes about 2 s under the sanitizers
constexpr rlim_t kMemoryBytes = rlim_t(256) << 20;

struct Outcome {
    bool exited = false;
    int status = -1;
    std::string err;
    double cpuSeconds = 0;
};

// Under the sanitizers: the resident memory of a kova that does nothing (its shadow memory and
// libraries), measured once; the limit is that plus 256 MB.
long g_baselineMb = 0;

// Runs kova with args; stdout is discarded, stderr kept.
Outcome runKova(const std::vector<std::string>& args, long* maxResidentKb = nullptr) {
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const rlimit cpu{kCpuSeconds, kCpuSeconds + 1};
        setrlimit(RLIMIT_CPU, &cpu);
        if (kSanitized) {
            std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
            options += (options.empty() ? "" : ":") + std::string("allocator_may_return_null=1:") +
                       "max_allocation_size_mb=256";
            if (g_baselineMb > 0) {
                options += ":hard_rss_limit_mb=" + std::to_string(g_baselineMb + 256);
            }
            setenv("ASAN_OPTIONS", options.c_str(), 1);
        } else {
            const rlimit data{kMemoryBytes, kMemoryBytes};
            setrlimit(RLIMIT_DATA, &data);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KOVA_TOOL));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(KOVA_TOOL, argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return outcome;
    }
    bool hung = false;
    char buffer[4096];
    for (;;) {
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, cpuTesting::kHangSeconds * 1000) != 1) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        outcome.err.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    outcome.cpuSeconds = cpuTesting::seconds(usage);
    if (maxResidentKb) {
        *maxResidentKb = usage.ru_maxrss;
    }
    outcome.exited = !hung && WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The fixtures, made once in a folder of their own.
class HostileInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new kvmeshTesting::TempDir();
        if (kSanitized) {
            long kb = 0;
            runKova({"--help"}, &kb);
            g_baselineMb = kb / 1024 + 1;
        }
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        writeHostScenes();
        writeKvmeshFiles();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static std::string at(const char* name) { return dir->path(name); }

    static void writeText(const char* name, const std::string& text) {
        std::ofstream(at(name), std::ios::binary) << text;
    }

    static void writeHostScenes() {
        const std::string head = R"({"format": "kova-host-scene", "version": 1, )";
        // 50 MB: 25 million zeros where two numbers belong.
        std::string range = head + R"("animationRange": [)";
        range.reserve(range.size() + 50000010);
        for (int i = 0; i < 25000000; ++i) {
            range += i ? ",0" : "0";
        }
        writeText("range.json", range + "]}");
        // Three million values in a list the scene may otherwise hold (nodes).
        std::string nodes = head + R"("nodes": [)";
        for (int i = 0; i < 3000000; ++i) {
            nodes += i ? ",0" : "0";
        }
        writeText("values.json", nodes + "]}");
        // A scene file larger than the memory the command may use: sparse, so it costs no disk.
        const int fd = open(at("huge.json").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(300) << 20), 0);
        close(fd);
    }

    static void writeKvmeshFiles() {
        using namespace kvmeshTesting;
        using namespace KUtils;
        const Channel vertices = points(kChannelVertices, {0, 0, 0, 1, 0, 0, 0, 1, 0});
        const Channel faces = triangles(kChannelFaces, {0, 1, 2});
        // A stored checksum that does not match its channel: the last word of the block.
        Voxel wrongSum;
        wrongSum.block = voxelBlock({vertices, faces});
        wrongSum.block.back() ^= 0x01;
        dir->write("checksum.kvmesh", kvmeshFile({{wrongSum}}));
        // A set table (channel 12) claiming 2^31 sets in 24 bytes.
        Channel sets;
        sets.id = kChannelMeshSets;
        sets.flags = 0;
        sets.elementSize = 1;
        ByteWriter w;
        for (uint32_t v : {3u, 1u, 3u, 1u, 0u, 0x80000000u}) {
            w.u32(v);
        }
        sets.data = w.bytes;
        sets.count = uint32_t(sets.data.size());
        Voxel manySets;
        manySets.block = voxelBlock({vertices, faces, sets});
        dir->write("sets.kvmesh", kvmeshFile({{manySets}}));
        // A preview voxel whose name table names one name of 4 GB.
        Channel names;
        names.id = kChannelNameTable;
        names.elementSize = 1;
        ByteWriter n;
        n.u32(1);
        n.u32(0xFFFFFFFFu);
        n.text("lightmap");
        names.data = n.bytes;
        names.count = uint32_t(names.data.size());
        Voxel preview;
        preview.flags = 2; // the preview voxel
        preview.block = voxelBlock({vertices, faces, names});
        Voxel mesh;
        mesh.block = voxelBlock({vertices, faces});
        dir->write("names.kvmesh", kvmeshFile({{mesh, preview}}));
    }

    static kvmeshTesting::TempDir* dir;
};

kvmeshTesting::TempDir* HostileInputs::dir = nullptr;

std::string examples(const char* name) {
    return std::string(KOVA_SOURCE_DIR) + "/examples/" + name;
}

std::string hostile(const char* name) {
    return std::string(KOVA_SOURCE_DIR) + "/core/image/testdata/hostile/" + name;
}

// A copy of the example cube with one byte before its voxel table flipped (the last stored
// checksum).
std::string flippedCube(const std::string& to) {
    std::ifstream in(examples("mesh/cube.kvmesh"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t table = 0;
    std::memcpy(&table, bytes.data() + 11, 8); // after "KVMESH\0" and the version
    bytes.at(size_t(table) - 1) ^= 0x40;
    std::ofstream(to, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return to;
}

} // namespace

TEST_F(HostileInputs, EachEndsWithItsStatusAndMessage) {
    const std::string fifo = at("fifo");
    const std::string cube = flippedCube(at("cube_flipped.kvmesh"));
    const struct Case {
        std::vector<std::string> args;
        int status;
        std::string message; // the first words on stderr
    } kCases[] = {
        // Lists longer than their key allows, and more values than any scene holds.
        {{"host", "run", at("range.json")},
         1,
         "kova host: " + at("range.json") +
             ": \"animationRange\": expected [first, last] in frames"},
        {{"host", "run", at("values.json")},
         1,
         "kova host: " + at("values.json") + ": the scene holds more than 2097152 values"},
        // Memory running out at the command's boundary: one line, exit 1.
        {{"host", "run", at("huge.json")},
         1,
         "kova host: " + at("huge.json") + ": Memory allocation failure; "},
        // What is not a regular file is refused at once.
        {{"host", "run", fifo}, 1, "kova host: " + fifo + ": not a regular file"},
        {{"host", "run", "--load", fifo}, 1, "kova host: " + fifo + ": not a regular file"},
        {{"texture", "info", fifo}, 1, "kova texture: " + fifo + ": not a regular file"},
        {{"fluid", "paramlog", "read", fifo}, 1, "kova fluid: " + fifo + ": not a regular file"},
        {{"fluid", "curve", fifo}, 2, "kova fluid curve: " + fifo + ": not a regular file"},
        // Tiles of 1 GiB in files of a few hundred bytes; 33 million pixels in strips that hold
        // no bytes.
        {{"texture", "info", hostile("tiff_float_tile_unknown_codec.tif")},
         1,
         "kova texture: " + hostile("tiff_float_tile_unknown_codec.tif") + ": "},
        {{"texture", "info", hostile("tiff_tall_strips_without_bytes.tif")},
         1,
         "kova texture: " + hostile("tiff_tall_strips_without_bytes.tif") + ": "},
        {{"texture", "info", hostile("tiff_float_tile_count_past_file.tif")},
         1,
         "kova texture: " + hostile("tiff_float_tile_count_past_file.tif") + ": "},
        {{"texture", "info", hostile("tiff_float_tile_16_bytes.tif")},
         1,
         "kova texture: " + hostile("tiff_float_tile_16_bytes.tif") + ": "},
        {{"texture", "info", hostile("tiff_float_tile_deflate_16_bytes.tif")},
         1,
         "kova texture: " + hostile("tiff_float_tile_deflate_16_bytes.tif") + ": "},
        {{"texture", "info", hostile("tiff_float_texture_tile_past_file.tif")},
         1,
         "kova texture: " + hostile("tiff_float_texture_tile_past_file.tif") + ": "},
        {{"texture", "info", hostile("tiff_float_texture_tile_16_bytes.tif")},
         1,
         "kova texture: " + hostile("tiff_float_texture_tile_16_bytes.tif") + ": "},
        // Proxy meshes whose stored checksum, set count or name length lies.
        {{"mesh", "info", "--check", cube},
         1,
         "kova mesh info: " + cube + ": checksum mismatch in voxel 0 of frame 0"},
        {{"mesh", "info", "--check", at("checksum.kvmesh")},
         1,
         "kova mesh info: " + at("checksum.kvmesh") + ": checksum mismatch in voxel 0 of frame 0"},
        {{"mesh", "info", "--check", at("sets.kvmesh")},
         1,
         "kova mesh info: " + at("sets.kvmesh") + ": damaged set table in voxel 0 of frame 0"},
        {{"mesh", "info", at("names.kvmesh")},
         1,
         "kova mesh info: " + at("names.kvmesh") +
             ": [MeshSetsData::deserialize] -1: Name 0 of kind 0 runs past the end"},
    };
    for (const Case& c : kCases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE("kova" + line);
        const Outcome o = runKova(c.args);
        ASSERT_TRUE(o.exited) << "no exit within the limits; stderr:\n" << o.err;
        EXPECT_EQ(o.status, c.status) << o.err;
        // The sanitizer's note of a refused allocation comes before the command's own words.
        std::string said = o.err;
        while (said.rfind("==", 0) == 0 && said.find("WARNING: ") < said.find('\n')) {
            said.erase(0, said.find('\n') + 1);
        }
        EXPECT_EQ(said.substr(0, c.message.size()), c.message) << o.err;
        EXPECT_LT(o.cpuSeconds, double(kCpuSeconds));
    }
}

// The paramlog reader's refusals through the tool: binary input, a negative table size and a
// NUL in a block name end in the logger's error and exit 1, not in a listing.
TEST_F(HostileInputs, ParameterLogsThatAreNoText) {
    std::string binary;
    uint32_t s = 11;
    for (int i = 0; i < 256 * 1024; ++i) {
        s = s * 1103515245u + 12345u;
        binary.push_back(char(s >> 24));
    }
    writeText("binary.log", binary);
    writeText("negative.log", "_____________________F1\nGrid\nspeeds=-5 -> 1,2\n");
    writeText("nul.log", std::string("_____________________F1\nGr\0id\nspeed=1\n", 38));
    const struct {
        const char* file;
        std::string error;
    } kCases[] = {
        {"binary.log", "ERROR at line 1\nSyntax error"},
        {"negative.log", "ERROR at line 3\nSyntax error reading the array size"},
        {"nul.log", "ERROR at line 2\nSyntax error"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const Outcome o = runKova({"fluid", "paramlog", "read", at(c.file)});
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "kova fluid: " + at(c.file) + ": " + c.error + "\n");
    }
}
