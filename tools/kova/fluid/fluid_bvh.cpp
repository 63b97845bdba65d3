// kova fluid bvh and kova fluid instances: the quasi n-dimensional tree over boxes from a file
// with rays from another, and the volume instance tree over placed grids with segments.
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/volume/quasi_nd_tree.h"
#include "fluid/volume/volume_instances_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovatool {

namespace {

using KUtils::RaycastQuery;
using KUtils::StaticBox;
using KUtils::Vector;

// Reads the numbers of each non-empty line; counts must be among `allowed`. False with
// "FILE:LINE: ..." in error.
bool readRows(const std::string& path, const std::vector<size_t>& allowed,
              std::vector<std::vector<double>>& rows, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    std::string line;
    // Blank lines are counted too, so the number in an error is the line's real place in the file,
    // while a row's index in rows counts only lines with numbers.
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream s(line);
        std::vector<double> v;
        std::string word;
        while (s >> word) {
            char* end = nullptr;
            const double x = std::strtod(word.c_str(), &end);
            // The whole word must be consumed, so "1.5x" is refused, and so are the "inf" and
            // "nan" that strtod accepts.
            if (!end || *end != '\0' || !std::isfinite(x)) {
                error = path + ":" + std::to_string(number) + ": '" + word + "' is not a number";
                return false;
            }
            v.push_back(x);
        }
        if (v.empty()) {
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), v.size()) == allowed.end()) {
            std::string counts;
            // Builds the list for the message: allowed counts of 6 and 14 read "6 or 14".
            for (size_t a : allowed) {
                counts += (counts.empty() ? "" : " or ") + std::to_string(a);
            }
            error = path + ":" + std::to_string(number) + ": " + std::to_string(v.size()) +
                    " numbers, expected " + counts;
            return false;
        }
        rows.push_back(std::move(v));
    }
    return true;
}

// The entry distance when it lies in the window, else the exit distance when that does.
bool slabHit(const StaticBox& b, const RaycastQuery& q, float& t) {
    // Narrows the interval in which the ray is between both planes of every axis; an empty
    // interval, with entry beyond exit, is a miss.
    float tn = -INFINITY, tf = INFINITY;
    for (int k = 0; k < 3; ++k) {
        float t0 = (b.min[k] - q.origin[k]) * q.invDirection[k];
        float t1 = (b.max[k] - q.origin[k]) * q.invDirection[k];
        // Zero times infinity gives NaN, as when the origin lies on a face plane and the inverse
        // direction is infinite. Such an axis is left out and sets no limit.
        if (std::isnan(t0) || std::isnan(t1)) {
            continue;
        }
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        tn = std::max(tn, t0);
        tf = std::min(tf, t1);
    }
    if (tn > tf) {
        return false;
    }
    // The best hit so far also closes the window, so a box farther away than that cannot replace
    // it.
    const float hi = std::min(q.tMax, q.hitDistance);
    if (tn >= q.tMin && tn <= hi) {
        t = tn;
        return true;
    }
    // Reached when the entry is outside the window, typically with the origin inside the box:
    // entry -1 and exit 3 with tMin 0 give 3.
    if (tf >= q.tMin && tf <= hi) {
        t = tf;
        return true;
    }
    return false;
}

// Receives the ids of crossed boxes. boxIntersect casts the collector's entries pointer to this
// type without a check, so any query with a collector must point entries at one of these.
struct Collected {
    std::vector<int> ids;
};

// Shared by the fixed and moving boxes, which differ only in how they get the box for the ray.
// With a collector it records the id and reports no hit, leaving hitDistance alone so that boxes
// behind this one still pass the window test. Without one it stores the distance and the primitive
// and reports a hit, which narrows the window for later boxes.
template <class Base>
int boxIntersect(Base* self, int id, const StaticBox& b, RaycastQuery& q) {
    float t = 0.0f;
    if (!slabHit(b, q, t)) {
        return 0;
    }
    if (q.collector) {
        static_cast<Collected*>(q.collector->entries)->ids.push_back(id);
        return 0;
    }
    q.hitDistance = t;
    q.hitPrimitive = self;
    return 1;
}

// A primitive whose geometry is its bounding box, so hits are decided by slabHit alone. The id is
// the box's row index, which is what the output prints.
class FileBox : public KUtils::StaticPrimitive {
public:
    FileBox(int id, StaticBox b) : id(id), box(b) {}
    int intersect(RaycastQuery& q) override { return boxIntersect(this, id, box, q); }
    StaticBox computeBounds() override { return box; }
    int id;
    StaticBox box;
};

// The moving counterpart of FileBox: it tests the box as placed at the query's time and cannot be
// hit outside its own time span.
class MovingFileBox : public KUtils::MovingPrimitive {
public:
    MovingFileBox(int id, KUtils::MovingBox b) : id(id), box(b) {}
    int intersect(RaycastQuery& q) override {
        // Both ends of the span count as inside. Written as a negation, the test also turns away a
        // NaN time.
        if (!(q.time >= box.startTime && q.time <= box.endTime)) {
            return 0;
        }
        return boxIntersect(this, id, box.at(q.time), q);
    }
    KUtils::MovingBox computeBounds() override { return box; }
    int id;
    KUtils::MovingBox box;
};

// Recovers the row index from the primitive a query reports. Anything that is neither box type, a
// null pointer included, gives -1.
int idOf(KUtils::GeometryGenerator* g) {
    if (auto* b = dynamic_cast<FileBox*>(g)) {
        return b->id;
    }
    if (auto* m = dynamic_cast<MovingFileBox*>(g)) {
        return m->id;
    }
    return -1;
}

// Option values for runBvh. Empty rays means only the tree's shape is printed; an empty builder or
// dump leaves the matching environment variable as it was.
struct BvhArgs {
    std::string boxes;
    std::string rays;
    std::string builder;
    int threads = 1;
    std::string dump;
};

// Standard output is flushed first so that lines already printed come before the message when both
// streams go to the same place.
int bvhFailure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid bvh: %s\n", message.c_str());
    return 1;
}

// Checks the options, reads both files, builds the tree, counts its nodes and then answers the
// rays on several threads. Both files are read before the build, so a bad ray line stops the
// command before any output.
int runBvh(const BvhArgs& a) {
    if (a.threads < 1 || a.threads > 256) {
        usageError("--threads must be from 1 to 256");
    }
    if (!a.builder.empty() && a.builder != "sah" && a.builder != "morton" && a.builder != "even") {
        usageError("--builder must be sah, morton or even");
    }
    std::vector<std::vector<double>> boxRows, rayRows;
    std::string error;
    if (!readRows(a.boxes, {6, 14}, boxRows, error) ||
        (!a.rays.empty() && !readRows(a.rays, {8, 9}, rayRows, error))) {
        return bvhFailure(error);
    }
    // These choices travel through environment variables, which are set before the tree is created
    // and before the ray threads start. An inherited value is replaced only when the option is
    // given.
    if (!a.builder.empty()) {
        setenv("KOVA_DOZ_BUILDER", a.builder.c_str(), 1);
    }
    if (!a.dump.empty()) {
        setenv("KOVA_DOZ_DUMP", a.dump.c_str(), 1);
    }
    // Owns the primitives, since the tree is handed raw pointers. Being declared before the tree,
    // it is destroyed after it.
    std::vector<std::unique_ptr<KUtils::GeometryGenerator>> prims;
    TRNUtils::QuasiNDTree::Tree tree;
    tree.reset(uint32_t(a.threads), nullptr, nullptr);
    for (size_t i = 0; i < boxRows.size(); ++i) {
        const std::vector<double>& r = boxRows[i];
        auto v = [&](size_t k) { return float(r[k]); };
        // readRows let through only 6 or 14 numbers, so the other branch can index up to 13.
        if (r.size() == 6) {
            auto p = std::make_unique<FileBox>(
                int(i), StaticBox(Vector(v(0), v(1), v(2)), Vector(v(3), v(4), v(5))));
            tree.addPrimitive(0, p.get(), nullptr, i);
            prims.push_back(std::move(p));
        } else {
            KUtils::MovingBox m;
            m.startTime = v(0);
            m.endTime = v(1);
            // The file gives the box at t0: the record's position box is at time 0.
            for (int k = 0; k < 3; ++k) {
                m.velocity.min[k] = v(8 + k);
                m.velocity.max[k] = v(11 + k);
                // Steps back from t0 to time 0: with t0 = 2, a minimum of 10 and velocity 3, the
                // stored position is 10 - 2 * 3 = 4, which is at 10 again at time 2.
                m.position.min[k] = v(2 + k) - m.startTime * m.velocity.min[k];
                m.position.max[k] = v(5 + k) - m.startTime * m.velocity.max[k];
            }
            auto p = std::make_unique<MovingFileBox>(int(i), m);
            tree.addMovingPrimitive(0, p.get(), nullptr, i);
            prims.push_back(std::move(p));
        }
    }
    if (!tree.build(nullptr, true)) {
        return bvhFailure("not enough memory for the tree");
    }
    uint64_t nodes = 0, leaves = 0;
    std::vector<uint64_t> walk;
    // A root of zero means there is nothing to walk, and both counts stay 0.
    if (tree.root != 0) {
        walk.push_back(tree.root);
    }
    while (!walk.empty()) {
        const uint64_t ref = walk.back();
        walk.pop_back();
        // The lowest bit of a reference marks a leaf. It must be tested before the cast below,
        // because only a reference with that bit clear is used as a node's address.
        if (ref & 1u) {
            ++leaves;
            continue;
        }
        ++nodes;
        const auto* n = reinterpret_cast<const TRNUtils::QuasiNDTree::Tree::Node*>(ref);
        for (uint64_t c : {n->left, n->right}) {
            // A node may lack a child, stored as zero; pushing it would make the next step read
            // through a null pointer.
            if (c != 0) {
                walk.push_back(c);
            }
        }
    }
    std::printf("built %llu boxes: depth %u, nodes %llu, leaves %llu, root 0x%llx\n",
                static_cast<unsigned long long>(tree.primitiveCount), tree.depth,
                static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(leaves),
                static_cast<unsigned long long>(tree.root));
    // One line per ray, sized before the threads start. Each thread writes only its own elements,
    // so no lock is needed, and the output keeps the file's order whatever the thread count.
    std::vector<std::string> lines(rayRows.size());
    // Answers every a.threads-th ray beginning at from: with 3 threads, slot 1 takes rays 1, 4, 7
    // and so on. The tree is shared by the threads, while queries and collected ids are local to
    // each ray.
    auto answer = [&](uint32_t slot, size_t from) {
        for (size_t i = from; i < rayRows.size(); i += size_t(a.threads)) {
            const std::vector<double>& r = rayRows[i];
            // Makes a fresh query for each of the three questions, because a hit shortens
            // hitDistance and sets hitPrimitive, which would spoil the next one.
            auto q = [&]() {
                RaycastQuery x;
                x.setRay(Vector(float(r[0]), float(r[1]), float(r[2])),
                         Vector(float(r[3]), float(r[4]), float(r[5])), float(r[6]), float(r[7]));
                x.time = r.size() > 8 ? float(r[8]) : 0.0f;
                // Slots run from 0 to a.threads - 1, matching the count given to tree.reset, and
                // no two running threads share one.
                x.threadIndex = slot;
                return x;
            };
            RaycastQuery closest = q();
            char text[128];
            if (tree.runQuery(closest)) {
                // Nine significant digits are enough to tell any two float distances apart.
                std::snprintf(text, sizeof text, "ray %zu: closest %.9g %d", i,
                              double(closest.hitDistance), idOf(closest.hitPrimitive));
            } else {
                std::snprintf(text, sizeof text, "ray %zu: closest none", i);
            }
            RaycastQuery any = q();
            any.queryFlags = KUtils::kQueryAnyHit;
            std::string line = text;
            line += tree.runQuery(any) ? "; any yes" : "; any no";
            Collected ids;
            KUtils::IntersectCollector c;
            c.entries = &ids;
            RaycastQuery col = q();
            col.collector = &c;
            // The result is ignored because boxIntersect reports no hit while collecting; the
            // answer is in ids.
            tree.runQuery(col);
            // Sorting makes the list independent of the order in which the tree visits its boxes.
            std::sort(ids.ids.begin(), ids.ids.end());
            line += "; collect";
            for (int id : ids.ids) {
                // Appended in two steps: GCC 12 takes " " + std::to_string, inlined at -O3, for
                // an overlapping copy (-Wrestrict).
                line += ' ';
                line += std::to_string(id);
            }
            lines[i] = line;
        }
    };
    std::vector<std::thread> threads;
    // The calling thread serves as slot 0, so 4 threads means starting three, and 1 starts none.
    for (int k = 1; k < a.threads; ++k) {
        threads.emplace_back(answer, uint32_t(k), size_t(k));
    }
    answer(0, 0);
    // The threads use locals of this function by reference and fill lines, so all must finish
    // before the printing below.
    for (auto& t : threads) {
        t.join();
    }
    for (const std::string& l : lines) {
        std::printf("%s\n", l.c_str());
    }
    return 0;
}

const Command<BvhArgs> kBvh{
    "fluid bvh", "the volume tree over boxes from a file, queried by rays",
    "Reads BOXES (one a line: minx miny minz maxx maxy maxz, or 14 numbers t0 t1, the box at\n"
    "t0 and its velocity box for a moving box), builds the tree and prints its shape; with\n"
    "--rays (one a line: ox oy oz dx dy dz tmin tmax [time]) each ray's closest hit, whether\n"
    "it has any hit, and every box it crosses. --dump PREFIX writes PREFIX_0.obj ... one file a\n"
    "tree level.\n",
    [](CLI::App& app, BvhArgs& a) {
        app.add_option("--boxes", a.boxes, "the boxes")->required()->type_name("FILE");
        app.add_option("--rays", a.rays, "the rays")->type_name("FILE");
        // The parser accepts any text here and any integer for the thread count; runBvh refuses
        // bad values before reading a file.
        app.add_option("--builder", a.builder, "sah (the default), morton or even")
            ->type_name("NAME");
        app.add_option("--threads", a.threads, "threads answering the rays")->type_name("N");
        app.add_option("--dump", a.dump, "write the levels as OBJ files")->type_name("PREFIX");
    },
    runBvh};

// Option values for runInstances; stepped picks which of the tree's two segment queries is used.
struct InstancesArgs {
    std::string volumes;
    std::string segments;
    bool stepped = false;
};

// Places one shader per volume row in the tree, then prints for each segment the row indices of
// the volumes it crosses. Comparing runs with and without --stepped shows whether both queries
// find the same volumes.
int runInstances(const InstancesArgs& a) {
    std::vector<std::vector<double>> volRows, segRows;
    std::string error;
    if (!readRows(a.volumes, {6, 7}, volRows, error) ||
        !readRows(a.segments, {8}, segRows, error)) {
        std::fflush(stdout);
        std::fprintf(stderr, "kova fluid instances: %s\n", error.c_str());
        return 1;
    }
    logToStderr();
    // Keeps the shaders alive for the tree, which gets raw pointers, and its order gives the
    // volume numbers in the output.
    std::vector<std::unique_ptr<TrnVolume::VolumeShader>> shaders;
    TrnVolume::VolumeInstancesTree tree;
    tree.rebuild(1, true);
    for (const std::vector<double>& r : volRows) {
        auto s = std::make_unique<TrnVolume::VolumeShader>();
        int size[3];
        for (int k = 0; k < 3; ++k) {
            // Clamping before the cast keeps negative or huge sizes from giving a bad int.
            // Fractions are cut off, so 2.7 cells become 2.
            size[k] = int(std::clamp(r[size_t(k)], 0.0, 1e6));
        }
        s->setGridSize(size);
        const float scale = r.size() > 6 ? float(r[6]) : 1.0f;
        const Vector at{float(r[3]), float(r[4]), float(r[5])};
        TrnVolume::GridTM w2g;
        // Builds the world to grid transform, grid = (world - corner) / scale. With scale 0.5 and
        // corner 10, world 12 gives 12 * 2 - 20 = cell 4. A zero scale gives zeros instead of a
        // division by zero.
        for (int k = 0; k < 3; ++k) {
            w2g.axis[k] = Vector{};
            w2g.axis[k][k] = scale != 0.0f ? 1.0f / scale : 0.0f;
        }
        w2g.t = at * (scale != 0.0f ? -1.0f / scale : 0.0f);
        s->setTransforms(w2g, w2g, TrnVolume::GridTM::identity());
        // The far corner is the cell count times the cell size beyond the near one: 8 cells of 0.5
        // from 10 end at 14.
        const Vector hi = at + Vector(float(size[0]), float(size[1]), float(size[2])) * scale;
        tree.addVolume(s.get(), StaticBox(at, hi));
        shaders.push_back(std::move(s));
    }
    for (size_t i = 0; i < segRows.size(); ++i) {
        const std::vector<double>& r = segRows[i];
        int n = 0;
        const Vector o{float(r[0]), float(r[1]), float(r[2])};
        const Vector d{float(r[3]), float(r[4]), float(r[5])};
        TrnVolume::VolumeShaderBBoxIntersectEntry* e =
            a.stepped ? tree.collectSegmentHitsStepped(n, o, d, float(r[6]), float(r[7]), 0)
                      : tree.collectSegmentHits(n, o, d, float(r[6]), float(r[7]), 0);
        // The set prints a volume once, in ascending order, even when several entries name it.
        std::set<size_t> ids;
        // The query sets n and may return null, in which case the segment prints with no volumes.
        for (int k = 0; e && k < n; ++k) {
            for (size_t v = 0; v < shaders.size(); ++v) {
                // Entries carry a shader pointer, not a row index, so the index is found by
                // comparing addresses.
                if (shaders[v].get() == e[k].shader) {
                    ids.insert(v);
                }
            }
        }
        std::printf("segment %zu: volumes", i);
        for (size_t v : ids) {
            std::printf(" %zu", v);
        }
        std::printf("\n");
    }
    // Tested after the last query, so a failure while querying is covered too; the segment lines
    // are already printed by then, and the exit status tells the caller.
    if (tree.failed) {
        std::fprintf(stderr, "kova fluid instances: not enough memory for the tree\n");
        return 1;
    }
    return 0;
}

const Command<InstancesArgs> kInstances{
    "fluid instances", "the volume instance tree over placed grids, queried by segments",
    "Reads VOLUMES (one a line: nx ny nz, the world position of the grid's corner, and\n"
    "optionally the world size of a cell, 1 by default) and SEGMENTS (ox oy oz dx dy dz tmin\n"
    "tmax) and prints the volumes each segment crosses; --stepped walks the segment in\n"
    "growing sub-intervals as segment shading does from 1,025 volumes on.\n",
    [](CLI::App& app, InstancesArgs& a) {
        app.add_option("--volumes", a.volumes, "the grids")->required()->type_name("FILE");
        app.add_option("--segments", a.segments, "the segments")->required()->type_name("FILE");
        app.add_flag("--stepped", a.stepped, "the stepped query");
    },
    runInstances};

} // namespace

} // namespace kovatool
