// View-dependent level decoding beside its floor: a 5-level voxel (4,096 base triangles, 1M at
// the finest level) decoded for a view that needs the finest level everywhere and for a
// middle-distance view, against a fixed-level load of the finest level from the same file (the
// same channels read and inflated once). Reported per output triangle.
#include "scene/proxymesh/mesh_file.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// Levels in the file, the base included. Each further level has four times the triangles, so the
// last has 4,096 * 4^4 = 1,048,576.
constexpr int kLevels = 5;

// The source that LevelFile fills and saves. The voxel is a member, so handing it out passes no
// ownership and releaseVoxel has nothing to do.
class OneVoxel : public MeshInterface {
public:
    MeshVoxel voxel;
    int getNumVoxels() override { return 1; }
    Box getVoxelBBox(Box& out, int) override { return out = Box(); }
    uint32_t getVoxelFlags(int) override { return kVoxelMesh; }
    MeshVoxel* getVoxelByIndex(int, uint64_t*) override { return &voxel; }
    void releaseVoxel(MeshVoxel*, uint64_t*) override {}
};

// Adds one channel of count elements of size bytes each. data must hold size * count bytes; they
// are copied at once, so the caller may go on growing its vector.
void add(MeshVoxel& v, uint16_t id, uint16_t related, uint32_t flags, uint32_t size, uint32_t count,
         const void* data) {
    MeshChannel c;
    c.init(size, count, id, related, flags, true);
    std::memcpy(c.data, data, size_t(c.dataSize()));
    v.addChannel(c);
}

// Writes the test file when constructed and deletes it when destroyed. The process id in the name
// keeps two runs at the same time from sharing a file.
struct LevelFile {
    std::string path = "/tmp/lod_bench_" + std::to_string(getpid()) + ".kvmesh";
    LevelFile() {
        std::vector<Vector> verts;
        std::vector<std::array<int32_t, 3>> faces;
        const int w = 64, h = 32; // 4,096 base triangles
        for (int j = 0; j <= h; ++j) {
            for (int i = 0; i <= w; ++i) {
                verts.push_back({float(i), float(j), 0});
            }
        }
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                // Vertices lie in rows of w + 1 = 65, so cell (0, 0) gives the triangles 0, 1, 66
                // and 0, 66, 65, which share the diagonal.
                const int32_t a = j * (w + 1) + i;
                faces.push_back({a, a + 1, a + w + 2});
                faces.push_back({a, a + w + 2, a + w + 1});
            }
        }
        OneVoxel source;
        MeshVoxel& v = source.voxel;
        std::vector<float> sizes(verts.size(), 1.0f);
        // The base vertex channel also carries the number of levels, from bit 26 of its flags
        // upwards.
        add(v, 0, 1, 1u | uint32_t(kLevels) << 26, 12, uint32_t(verts.size()), verts.data());
        add(v, 1, 0, 2, 12, uint32_t(faces.size()), faces.data());
        add(v, 30000, 0, 0, 4, uint32_t(sizes.size()), sizes.data());
        for (int k = 1; k < kLevels; ++k) {
            // Made new for each level, since the edges of one level are all split in the next.
            std::map<std::pair<int32_t, int32_t>, int32_t> mids;
            auto mid = [&](int32_t a, int32_t b) {
                // The smaller index goes first, so two triangles that walk a shared edge in
                // opposite directions find the same midpoint. Without this the vertex would be
                // stored twice.
                const auto key = std::minmax(a, b);
                auto it = mids.find(key);
                if (it != mids.end()) {
                    return it->second;
                }
                // New vertices go on the end, so older indices stay valid and each level's vertex
                // list begins with the whole list of the level before.
                verts.push_back((verts[size_t(a)] + verts[size_t(b)]) * 0.5f);
                return mids[key] = int32_t(verts.size() - 1);
            };
            std::vector<std::array<int32_t, 3>> next;
            next.reserve(faces.size() * 4);
            for (const auto& t : faces) {
                const int32_t ab = mid(t[0], t[1]), bc = mid(t[1], t[2]), ca = mid(t[2], t[0]);
                // Three corner triangles, then the middle one, all wound like their parent. The
                // children of triangle i land at 4i to 4i + 3.
                next.push_back({t[0], ab, ca});
                next.push_back({ab, t[1], bc});
                next.push_back({ca, bc, t[2]});
                next.push_back({ab, bc, ca});
            }
            faces.swap(next);
            // Level k keeps its vertices in channel 30000 + k, which names the face channel 30064
            // + k as its related one.
            add(v, uint16_t(30000 + k), uint16_t(30064 + k), 1, 12, uint32_t(verts.size()),
                verts.data());
            add(v, uint16_t(30064 + k), 0, 2, 12, uint32_t(faces.size()), faces.data());
        }
        v.sortChannels();
        source.saveToFile(path.c_str());
    }
    ~LevelFile() { unlink(path.c_str()); }
};

// Made on first use and shared by the three benchmarks, so the subdivision is done once, before
// timing starts.
LevelFile& levelFile() {
    static LevelFile* f = new LevelFile;
    return *f;
}

class View : public VoxelLoadRequest {
public:
    explicit View(float height) : m_height(height) {}
    // The eye stands over the middle of the 64 × 32 grid. An angle of 0.001 spans 0.4 at height
    // 400, but only about 0.036 at the grid's corners from height 1, less than the finest edge
    // step of 1/16.
    void getViewParams(float& angle, float& pixels, float viewpoint[4], uint8_t) const override {
        angle = 0.001f;
        pixels = 1.0f;
        viewpoint[0] = 32.0f;
        viewpoint[1] = 16.0f;
        viewpoint[2] = m_height;
        viewpoint[3] = 0.0f;
    }

private:
    float m_height;
};

// With a view the request picks the detail; with a null view the level passed to setDecodeSwitch
// does. The file is opened once, outside the timed loop.
void decode(benchmark::State& state, const View* view, int level) {
    DefMeshFile file;
    file.init(levelFile().path.c_str());
    file.setDecodeSwitch(level);
    uint64_t triangles = 0;
    for (auto _ : state) {
        MeshVoxel* v =
            view ? file.getVoxelWithRequest(0, nullptr, view) : file.getVoxelByIndex(0, nullptr);
        if (!v) {
            state.SkipWithError("decoding failed");
            break;
        }
        // Summed over all iterations, so the reported rate is per output triangle and views that
        // yield different counts can be compared.
        triangles += v->getNumFaces();
        file.releaseVoxel(v, nullptr);
    }
    state.SetItemsProcessed(int64_t(triangles));
}

void BM_FixedFinestLevel(benchmark::State& state) {
    decode(state, nullptr, kLevels - 1);
}

void BM_ViewFinestEverywhere(benchmark::State& state) {
    const View near(1.0f);
    decode(state, &near, 0);
}

void BM_ViewMiddleDistance(benchmark::State& state) {
    const View middle(400.0f);
    decode(state, &middle, 0);
}

BENCHMARK(BM_FixedFinestLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewFinestEverywhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewMiddleDistance)->Unit(benchmark::kMillisecond);

} // namespace
