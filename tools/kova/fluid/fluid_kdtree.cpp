// kova fluid kdtree: a KD-tree over random or listed boxes, oriented boxes or points, its shape,
// closest-hit rays checked against a loop over every primitive, and a digest of its structure.
#include "core/thread_manager.h"
#include "fluid/util/kdtree_primitives.h"
#include "fluid/util/trn_kdtree.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"
#include "platform/os/file.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using TRNUtils::TrnKDTree;

// Caps the rows taken from one input file, rays included. The error text in readNumbers spells the
// number out, so change both together.
constexpr long long kMaxPrimitives = 10000000;

// Supplies the tree with primitives from one of three vectors. Only one is filled per run, and the
// overrides pick their source by testing which is non-empty.
class ToolTree : public TrnKDTree {
public:
    std::vector<KUtils::Box> boxes;
    std::vector<KUtils::Transform> oriented;
    std::vector<KUtils::Vector> points;
    // Borrowed, not owned; the console must outlive the tree's build. Null turns reporting off.
    ConsoleProgress* console = nullptr;

    void getBox(int i, KUtils::Box& b) override { b = boxes[size_t(i)]; }
    void getTransform(int i, KUtils::Transform& t) override { t = oriented[size_t(i)]; }
    KUtils::Vector getPoint(int i) override {
        // Listed points are answered directly; for the two box kinds the base class works out the
        // point.
        if (!points.empty()) {
            return points[size_t(i)];
        }
        return TrnKDTree::getPoint(i);
    }
    // Serves both the tree's traversal and the brute-force loop in runFluidKdtree. A hit is
    // expected to shorten ray.tmax, since callers read the hit distance from there. Points have no
    // branch here, so a point tree must not be traced.
    int intersectPrimitive(int i, Ray& ray, uint32_t) override {
        if (!oriented.empty()) {
            return TRNUtils::rayOrientedBoxHit(oriented[size_t(i)], ray);
        }
        return TRNUtils::rayBoxHit(boxes[size_t(i)].min, ray);
    }
    bool onProgress(int32_t counter) override {
        if (console) {
            console->reportProgress(counter);
        }
        return false;
    }
    int count() const {
        return int(!oriented.empty() ? oriented.size()
                   : !points.empty() ? points.size()
                                     : boxes.size());
    }
};

struct Shape {
    int depth = 0, nodes = 0, leaves = 0;
};

// Counts by recursion, with the root at depth 0. Inner nodes have two children, so a tree with 3
// leaves reports 5 nodes, and a lone leaf reports depth 0, 1 node and 1 leaf.
void shapeOf(const TrnKDTree::KDNode& n, int depth, Shape& s) {
    ++s.nodes;
    s.depth = depth > s.depth ? depth : s.depth;
    if (n.isLeaf()) {
        ++s.leaves;
        return;
    }
    shapeOf(n.child(0), depth + 1, s);
    shapeOf(n.child(1), depth + 1, s);
}

// FNV-1a over axes, splits, planes and leaf index lists, depth first.
void digestOf(const TrnKDTree::KDNode& n, uint64_t& h) {
    // Hashes raw bytes, so the digest depends on exact float bits and byte order: 0.0 and -0.0
    // give different results.
    auto mix = [&](const void* p, size_t bytes) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < bytes; ++i) {
            h = (h ^ b[i]) * 0x100000001b3ull;
        }
    };
    mix(&n.axis, 1);
    if (n.isLeaf()) {
        mix(&n.count, sizeof n.count);
        // The indices are hashed in stored order, so two leaves holding the same primitives in a
        // different order give different digests.
        mix(n.items, size_t(n.count) * sizeof(int32_t));
        return;
    }
    // The axis value tells which node type this is; only a plane node may be cast to MBNode, and
    // it has a point and a normal to hash in place of a split.
    if (n.axis == TrnKDTree::KDNode::kPlane) {
        const auto& mb = static_cast<const TrnKDTree::MBNode&>(n);
        mix(mb.planePoint, sizeof mb.planePoint);
        mix(mb.planeNormal, sizeof mb.planeNormal);
    } else {
        mix(&n.split, sizeof n.split);
    }
    digestOf(n.child(0), h);
    digestOf(n.child(1), h);
}

// Fills the one vector that matches the kind; any kind other than boxes or oriented yields points.
// With same set, all primitives coincide, which leaves a splitting plane nothing to separate.
void randomPrimitives(ToolTree& t, const FluidKdtreeOptions& o) {
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), e(0.001f, 0.01f), s(-1.0f, 1.0f);
    const size_t n = size_t(o.count);
    if (o.kind == "boxes") {
        t.boxes.resize(n);
        for (KUtils::Box& b : t.boxes) {
            const KUtils::Vector lo =
                o.same ? KUtils::Vector(0.5f, 0.5f, 0.5f) : KUtils::Vector(u(rng), u(rng), u(rng));
            // Edges run from 0.001 to 0.01 in a unit cube. Adding a positive size to lo keeps min
            // below max on each axis.
            const KUtils::Vector hi = lo + (o.same ? KUtils::Vector(0.01f, 0.01f, 0.01f)
                                                   : KUtils::Vector(e(rng), e(rng), e(rng)));
            b = KUtils::Box{{lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}};
        }
    } else if (o.kind == "oriented") {
        t.oriented.resize(n);
        for (KUtils::Transform& b : t.oriented) {
            // A rotated frame: a random unit axis and two axes orthogonal to it.
            KUtils::Vector a(s(rng), s(rng), s(rng));
            float l = std::sqrt(KUtils::dot(a, a));
            // A very short draw has no dependable direction and would divide by almost zero, so it
            // falls back to the X axis.
            a = (o.same || l < 1e-3f) ? KUtils::Vector(1, 0, 0) : a * (1.0f / l);
            // The helper axis must not be nearly parallel to a, or the cross product below would
            // shrink towards zero. For a = (1,0,0) the Y axis is taken, giving c = (0,0,1) and bb
            // = (0,1,0).
            KUtils::Vector q =
                std::fabs(a.x) < 0.9f ? KUtils::Vector(1, 0, 0) : KUtils::Vector(0, 1, 0);
            KUtils::Vector c(a.y * q.z - a.z * q.y, a.z * q.x - a.x * q.z, a.x * q.y - a.y * q.x);
            c = c * (1.0f / std::sqrt(KUtils::dot(c, c)));
            // Needs no normalising, because c and a are already unit length and perpendicular.
            const KUtils::Vector bb(c.y * a.z - c.z * a.y, c.z * a.x - c.x * a.z,
                                    c.x * a.y - c.y * a.x);
            const float h = 0.5f;
            // Each row is a unit axis scaled by half an edge: an edge of 0.01 gives 0.005, the
            // same figure that the identical case uses.
            b.m.m[0] = a * (o.same ? 0.005f : e(rng) * h);
            b.m.m[1] = bb * (o.same ? 0.005f : e(rng) * h);
            b.m.m[2] = c * (o.same ? 0.005f : e(rng) * h);
            b.offset =
                o.same ? KUtils::Vector(0.5f, 0.5f, 0.5f) : KUtils::Vector(u(rng), u(rng), u(rng));
        }
    } else {
        t.points.resize(n);
        for (KUtils::Vector& p : t.points) {
            p = o.same ? KUtils::Vector(0.5f, 0.25f, 0.75f)
                       : KUtils::Vector(u(rng), u(rng), u(rng));
        }
    }
}

// Origins reach 0.2 beyond the unit cube on each side, so rays start both inside and outside the
// primitives' region.
TrnKDTree::Ray randomRay(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-0.2f, 1.2f), s(-1.0f, 1.0f);
    KUtils::Vector d(s(rng), s(rng), s(rng));
    float l = std::sqrt(KUtils::dot(d, d));
    // Replaces a near-zero direction with +Z; l is reset as well so that the scaling below leaves
    // it at unit length.
    if (l < 1e-3f) {
        d = {0, 0, 1};
        l = 1;
    }
    return TRNUtils::makeKDRay({u(rng), u(rng), u(rng)}, d * (1.0f / l));
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Lines of numbers; blank lines and '#' comments are skipped.
struct NumberLines {
    std::vector<std::vector<double>> rows;
    // The file line of the row at the same index. It runs ahead of the index once blank or comment
    // lines have been skipped.
    std::vector<int> lineNumbers;
};

// Reads FILE; answers an error text ("FILE:LINE: ...") or empty.
std::string readNumbers(const std::string& path, const std::vector<size_t>& allowed,
                        NumberLines& out) {
    FILE* f = KovaOS::openCFile(path.c_str(), "rb");
    if (!f) {
        return path + ": " + std::strerror(errno);
    }
    std::string line;
    int lineNo = 0;
    std::string error;
    // An error set anywhere in the body ends the loop through this condition or a break, never a
    // return, so the file is closed on each path after opening.
    for (int c = 0; error.empty();) {
        line.clear();
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            line.push_back(char(c));
            // Stops reading at 4097 characters, so a file without newlines can't grow the buffer
            // without limit; the check after the loop reports it.
            if (line.size() > 4096) {
                break;
            }
        }
        // End of file counts as the end only when nothing was read, so a last line without a
        // newline is still parsed.
        if (c == EOF && line.empty()) {
            break;
        }
        ++lineNo;
        if (line.size() > 4096) {
            error = path + ":" + std::to_string(lineNo) + ": line too long";
            break;
        }
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::vector<double> row;
        const char* p = line.c_str();
        for (;;) {
            // Runs of separators collapse, so "1,,2" reads as two numbers rather than three
            // fields.
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == ',') {
                ++p;
            }
            if (!*p) {
                break;
            }
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(p, &end);
            // Rejects text with no number, infinities and NaN (1e999 overflows to infinity), and
            // numbers with a tail: "12x" stops at x, which is no separator, and the message quotes
            // the whole token.
            if (end == p || !std::isfinite(v) ||
                !(*end == 0 || *end == ' ' || *end == '\t' || *end == '\r' || *end == ',')) {
                error = path + ":" + std::to_string(lineNo) + ": '" +
                        std::string(p, std::strcspn(p, " \t\r,")) + "' is not a number";
                break;
            }
            row.push_back(v);
            p = end;
        }
        if (!error.empty() || row.empty()) {
            // The inner break left only the parsing loop; continuing here lets the outer condition
            // see the error. An empty row was a blank or comment line.
            continue;
        }
        bool fits = false;
        for (size_t a : allowed) {
            // The row length must equal one of the allowed counts; with {6, 8}, seven numbers give
            // "expected 6 or 8 numbers, got 7".
            fits |= row.size() == a;
        }
        if (!fits) {
            error = path + ":" + std::to_string(lineNo) + ": expected ";
            for (size_t i = 0; i < allowed.size(); ++i) {
                error += (i ? " or " : "") + std::to_string(allowed[i]);
            }
            error += " numbers, got " + std::to_string(row.size());
            break;
        }
        if (out.rows.size() >= size_t(kMaxPrimitives)) {
            error = path + ":" + std::to_string(lineNo) + ": more than 10000000 lines";
            break;
        }
        out.rows.push_back(std::move(row));
        out.lineNumbers.push_back(lineNo);
    }
    std::fclose(f);
    return error;
}

// Returns 2 for bad input, distinct from the failure path used when a build or a check goes wrong.
int usage2(const std::string& message) {
    std::fprintf(stderr, "kova fluid: %s\n", message.c_str());
    return 2;
}

} // namespace

int runFluidKdtree(const FluidKdtreeOptions& o) {
    QuietPoolOutput quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const bool usePool = o.parallel;
    if (usePool) {
        TRNUtils::setGlobalThreadManager(&pool);
    }
    // Releases the global manager on each return path. Locals are destroyed in reverse order, so
    // the tree goes first, then the manager is released, and only then is the pool destroyed.
    struct Release {
        bool on;
        ~Release() {
            if (on) {
                TRNUtils::releaseGlobalThreadManager();
            }
        }
    } release{usePool};

    ConsoleProgress console;
    ToolTree tree;
    tree.console = &console;

    // An empty kind selects the file mode, which prints one line per ray and returns without the
    // brute-force check or the digest.
    if (o.kind.empty()) {
        // Listed primitives and rays.
        NumberLines prims, rays;
        const bool isOriented = !o.orientedFile.empty();
        // A box row is min then max, 6 numbers; an oriented row is three axis vectors then the
        // offset, 12 numbers.
        std::string error = readNumbers(isOriented ? o.orientedFile : o.boxesFile,
                                        {isOriented ? size_t(12) : size_t(6)}, prims);
        if (error.empty()) {
            error = readNumbers(o.raysFile, {6, 8}, rays);
        }
        if (!error.empty()) {
            return usage2(error);
        }
        for (const auto& r : prims.rows) {
            if (isOriented) {
                KUtils::Transform t;
                for (int a = 0; a < 3; ++a) {
                    t.m.m[a] =
                        KUtils::Vector(float(r[3 * a]), float(r[3 * a + 1]), float(r[3 * a + 2]));
                }
                t.offset = KUtils::Vector(float(r[9]), float(r[10]), float(r[11]));
                tree.oriented.push_back(t);
            } else {
                tree.boxes.push_back(KUtils::Box{{float(r[0]), float(r[1]), float(r[2])},
                                                 {float(r[3]), float(r[4]), float(r[5])}});
            }
        }
        console.setText("kdtree build");
        console.setTotal(TrnKDTree::kWholeTree);
        if (!tree.build(tree.count(), isOriented, o.parallel, false)) {
            console.end();
            return fluidFailure("the tree could not be built (out of memory)");
        }
        console.end();
        for (size_t i = 0; i < rays.rows.size(); ++i) {
            const auto& r = rays.rows[i];
            // A row of 8 carries its own interval; a row of 6 gets 0 to 1e18, in effect unbounded.
            TrnKDTree::Ray ray = TRNUtils::makeKDRay(
                KUtils::Vector(float(r[0]), float(r[1]), float(r[2])),
                KUtils::Vector(float(r[3]), float(r[4]), float(r[5])),
                r.size() == 8 ? float(r[6]) : 0.0f, r.size() == 8 ? float(r[7]) : 1e18f);
            int code = 0;
            const int prim = tree.intersect(ray, nullptr, 0, &code);
            if (prim < 0) {
                std::printf("%zu -1 0 none\n", i);
            } else {
                // After a hit, tmax holds the hit distance. Nine significant digits are enough to
                // restore the exact float.
                std::printf("%zu %d %d %.9g\n", i, prim, code, double(ray.tmax));
            }
        }
        return 0;
    }

    randomPrimitives(tree, o);
    const bool isOriented = o.kind == "oriented";
    const bool isPoints = o.kind == "points";
    console.setText("kdtree build");
    console.setTotal(TrnKDTree::kWholeTree);
    const auto t0 = std::chrono::steady_clock::now();
    if (!tree.build(tree.count(), isOriented, o.parallel, isPoints)) {
        console.end();
        return fluidFailure("the tree could not be built (out of memory)");
    }
    // Taken before the console is closed, so its output doesn't count towards the build time.
    const double buildMs = msSince(t0);
    console.end();
    Shape s;
    shapeOf(tree.root, 0, s);
    std::printf("built %lld %s in %.1f ms (%s): depth %d, nodes %d, leaves %d, status %d, "
                "undivided %d\n",
                o.count, o.kind.c_str(), buildMs, o.parallel ? "parallel" : "serial", s.depth,
                s.nodes, s.leaves, int(tree.status.load()), int(tree.undivided.load()));
    int result = 0;
    // Points are left out because intersectPrimitive would index the empty box list.
    if (o.rays > 0 && !isPoints) {
        // A seed derived from the primitives' seed keeps the rays repeatable without replaying the
        // same random sequence; seed 1 becomes 7920.
        std::mt19937 rng(o.seed * 7919u + 1u);
        long long hits = 0, mismatches = 0;
        double queryMs = 0;
        for (long long r = 0; r < o.rays; ++r) {
            TrnKDTree::Ray a = randomRay(rng);
            // Copied before the traversal, which shortens a's interval; the brute-force loop must
            // start from the full one.
            TrnKDTree::Ray b = a;
            int code = 0;
            const auto q0 = std::chrono::steady_clock::now();
            const int pa = tree.intersect(a, nullptr, 0, &code);
            queryMs += msSince(q0);
            int pb = -1;
            for (int i = 0; i < tree.count(); ++i) {
                // Each hit shortens b.tmax, so a later primitive counts only within what remains,
                // and the last one accepted is the closest.
                if (tree.intersectPrimitive(i, b, 0)) {
                    pb = i;
                }
            }
            hits += pa >= 0;
            // Hit or miss and the exact distance must agree. The primitive index isn't compared,
            // since overlapping primitives can tie at one distance and the two searches may visit
            // them in different orders.
            if ((pa >= 0) != (pb >= 0) || (pa >= 0 && a.tmax != b.tmax)) {
                ++mismatches;
            }
        }
        std::printf("%lld rays: %lld hits, %lld mismatches against brute force, %.1f ms\n", o.rays,
                    hits, mismatches, queryMs);
        if (mismatches > 0) {
            // The result is kept rather than returned, so a requested digest is still printed
            // after a mismatch.
            result = fluidFailure("rays disagree with the brute-force loop");
        }
    }
    if (o.digest) {
        // The FNV-1a starting value for 64 bits; digestOf folds the whole tree into it.
        uint64_t h = 0xcbf29ce484222325ull;
        digestOf(tree.root, h);
        std::printf("tree: 0x%016llx\n", static_cast<unsigned long long>(h));
    }
    return result;
}

} // namespace kovatool
