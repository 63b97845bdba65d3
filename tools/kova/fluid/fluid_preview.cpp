// kova fluid preview: the voxel preview of a small JSON grid: the gathering of its cells into
// points and lines under the preview settings, printed, and splatted along an axis into a PNG.
#include "core/thread_manager.h"
#include "fluid/util/preview/preview_cache.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"
#include "tools/kova/command.h"
#include "tools/kova/common/rgb_png.h"
#include "tools/kova/fluid/fluid_commands.h"
#include "tools/kova/fluid/fluid_preview_grid.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TRNUtils;

// The --set and --streamlines values stay as text here; run() parses and checks them so that it
// can word its own errors.
struct Args {
    std::string grid;
    std::vector<std::string> sets;
    std::vector<std::string> streamlines;
    bool list = false;
    std::string png;
    std::string view = "z";
};

// Prints what it is given with --list and keeps the points for the picture.
class PrintingDrawer : public ViewportDrawDelegator {
public:
    explicit PrintingDrawer(bool list) : m_list(list) {}
    // Keeps the announced totals, which run() prints as the point and line counts instead of
    // counting the entries drawn.
    void begin(const PreviewSettings&, const float*, int64_t p, int64_t l, bool) override {
        points = p;
        lines = l;
    }
    // Can be called with one batch after another, since entries are appended. They are kept with
    // or without --list because the picture is made from them.
    void drawPoints(const PointEntry* e, int32_t n) override {
        kept.insert(kept.end(), e, e + n);
        for (int32_t i = 0; m_list && i < n; ++i) {
            // The text is stored, not printed, because the result and the counts have to come out
            // first.
            pointLines.push_back(text("point", e[i].position, e[i].colour, nullptr));
        }
    }
    void drawLines(const LineEntry* e, int32_t n) override {
        for (int32_t i = 0; i < n; ++i) {
            // A line goes into the picture as a dot at its position; its vector is used only for
            // the listing.
            kept.push_back({{e[i].position[0], e[i].position[1], e[i].position[2]}, e[i].colour});
            if (m_list) {
                lineLines.push_back(text("line", e[i].position, e[i].colour, e[i].vector));
            }
        }
    }
    void end() override {}

    // The low byte of the colour is printed first: 0x332211 comes out as 112233. A null v leaves
    // out the direction, which is how points and lines share this function.
    static std::string text(const char* kind, const float* p, uint32_t c, const float* v) {
        char b[256];
        int n =
            std::snprintf(b, sizeof b, "%s %.9g %.9g %.9g %02X%02X%02X", kind, double(p[0]),
                          double(p[1]), double(p[2]), c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
        if (v) {
            std::snprintf(b + n, sizeof b - size_t(n), " %.9g %.9g %.9g", double(v[0]),
                          double(v[1]), double(v[2]));
        }
        return b;
    }

    int64_t points = 0, lines = 0;
    std::vector<PointEntry> kept;
    std::vector<std::string> pointLines, lineLines;

private:
    bool m_list;
};

// The kept entries seen along an axis, each splatted as a dot one cell wide; a pixel keeps the
// brightest of each component over the points in front of it.
std::string splat(const std::vector<PointEntry>& e, int axis, const std::string& path) {
    // The two axes left over become the picture's right and up: looking along x gives y and z,
    // along y gives x and z, along z gives x and y.
    const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
    // These bounds stand only when there are no entries; the result is then a black square of 288
    // pixels.
    float lo[2] = {0, 0}, hi[2] = {1, 1};
    if (!e.empty()) {
        lo[0] = hi[0] = e[0].position[u];
        lo[1] = hi[1] = e[0].position[v];
        for (const PointEntry& p : e) {
            lo[0] = std::min(lo[0], p.position[u]);
            hi[0] = std::max(hi[0], p.position[u]);
            lo[1] = std::min(lo[1], p.position[v]);
            hi[1] = std::max(hi[1], p.position[v]);
        }
    }
    // One span for both directions keeps the proportions. The lower limit of 1e-6 prevents a
    // division by zero when all the points share one position.
    const float span = std::max({hi[0] - lo[0], hi[1] - lo[1], 1e-6f});
    const int size = 256, margin = 16;
    // The longer side gets 256 pixels plus two margins of 16, which is 288; a side half as long
    // gets 128 + 32 = 160.
    const int w = std::clamp(int((hi[0] - lo[0]) / span * float(size)) + 2 * margin, 16, 1024);
    const int h = std::clamp(int((hi[1] - lo[1]) / span * float(size)) + 2 * margin, 16, 1024);
    // The dot: the spacing of the distinct positions along the picture's x.
    std::vector<float> us;
    for (const PointEntry& p : e) {
        us.push_back(p.position[u]);
    }
    std::sort(us.begin(), us.end());
    us.erase(std::unique(us.begin(), us.end()), us.end());
    // Eleven distinct columns have ten gaps: 256 / 10 is cut to 25, and the added 1 makes a dot of
    // 26 so that neighbours meet despite the rounding. Counting at least two columns keeps the
    // divisor from being zero.
    const int dot =
        std::clamp(int(float(size) / float(std::max<size_t>(us.size(), 2) - 1)) + 1, 2, 32);
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 0);
    for (const PointEntry& p : e) {
        const int x = margin + int((p.position[u] - lo[0]) / span * float(size));
        // Rows run downwards in the picture, so the vertical axis is flipped: at a height of 288
        // the lowest point lands on row 271 and the highest, if it spans the full 256, on row 15.
        const int y = h - 1 - margin - int((p.position[v] - lo[1]) / span * float(size));
        // Covers exactly dot pixels for odd and even sizes: 5 runs from -2 to 2, 4 from -2 to 1.
        for (int dy = -dot / 2; dy < dot - dot / 2; ++dy) {
            for (int dx = -dot / 2; dx < dot - dot / 2; ++dx) {
                const int px = x + dx, py = y - dy;
                // Keeps the index inside the buffer for dots that reach over an edge.
                if (px < 0 || py < 0 || px >= w || py >= h) {
                    continue;
                }
                const size_t i = size_t(py) * size_t(w) + size_t(px);
                for (int c = 0; c < 3; ++c) {
                    const uint8_t v = uint8_t((p.colour >> (8 * c)) & 0xFF);
                    // The larger value wins for each component, so the order of the entries does
                    // not matter: a red and a blue dot on the same pixel give magenta.
                    rgb[i * 3 + size_t(c)] = std::max(rgb[i * 3 + size_t(c)], v);
                }
            }
        }
    }
    return writeRgbPng(path, w, h, rgb);
}

// Checks all options before gathering anything, then prints the counts, the listing, the ranges
// and the streamlines, and writes the picture last.
int run(const Args& a) {
    std::ifstream in(a.grid, std::ios::binary);
    if (!in) {
        return fluidFailure("cannot read '" + a.grid + "'");
    }
    // The grid is bounded (2^24 cells): a file far larger than that many numbers is refused
    // before it is read.
    in.seekg(0, std::ios::end);
    const std::streamoff bytes = in.tellg();
    // The cast comes before the shift because 1 << 31 does not fit a 32-bit int; the limit is 2
    // GiB.
    if (bytes > (std::streamoff(1) << 31)) {
        return fluidFailure("'" + a.grid + "' is too large for a preview grid");
    }
    // Measuring the size left the position at the end, so without this the read would find
    // nothing.
    in.seekg(0);
    std::stringstream text;
    text << in.rdbuf();
    TorvaneFrameData frame;
    std::string error;
    if (!readPreviewGrid(text.str(), frame, error)) {
        return fluidFailure(a.grid + ": " + error);
    }
    PreviewSettings s;
    for (const std::string& set : a.sets) {
        // Splits at the first '=', and the rest at commas: NAME=1,0.5,0 passes three values. With
        // nothing after the '=' the count passed is 0.
        const size_t eq = set.find('=');
        if (eq == std::string::npos) {
            usageError("--set '" + set + "' is not NAME=VALUE");
        }
        std::vector<float> values;
        std::stringstream parts(set.substr(eq + 1));
        for (std::string part; std::getline(parts, part, ',');) {
            double d = 0;
            if (!readNumber(part, d)) {
                usageError("--set '" + set + "': '" + part + "' is not a number");
            }
            values.push_back(float(d));
        }
        if (!setPreviewParameter(s, set.substr(0, eq).c_str(), values.data(), int(values.size()))) {
            usageError("--set '" + set + "': unknown name or wrong number of values");
        }
    }
    // Applied after the --set values, so it overrides any streamline setting made there.
    if (!a.streamlines.empty()) {
        double steps = 0, lo = 0, hi = 0;
        // The steps are checked as a double before they are narrowed to int32_t: 2.5 differs from
        // its floor and is refused, as is NaN, which is unequal even to itself.
        if (a.streamlines.size() != 3 || !readNumber(a.streamlines[0], steps) ||
            !readNumber(a.streamlines[1], lo) || !readNumber(a.streamlines[2], hi) || steps < 0 ||
            steps > 10000 || steps != std::floor(steps)) {
            usageError("--streamlines takes STEPS (0 to 10000), MIN and MAX");
        }
        s.showStreamlines = 1;
        s.streamlineSteps = int32_t(steps);
        s.streamlineSpeedRange[0] = float(lo);
        s.streamlineSpeedRange[1] = float(hi);
    }
    const int axis = a.view == "x" ? 0 : a.view == "y" ? 1 : a.view == "z" ? 2 : -1;
    if (axis < 0) {
        usageError("--view must be x, y or z");
    }
    KUtils::WinThreadManager pool{KUtils::getGlobalMemoryTracker()};
    TRNUtils::setGlobalThreadManager(&pool);
    PreviewDataReaderFrame reader(&frame);
    // Starts as null and is passed by address, so the preview code can put a cache there; it is
    // released at the end through the same pointer.
    PreviewVoxelCache* cache = nullptr;
    PrintingDrawer drawer(a.list);
    const int result = updateAndDrawPreview(s, reader, &cache, drawer);
    // out starts as the requested settings and is then handed over together with the cache; the
    // values printed below come from it, while s keeps what was asked for.
    PreviewSettings out = s;
    copyPreviewSettings(&cache, out);
    std::printf("result %d\ndownsampling %d\npoints %lld\nlines %lld\n", result,
                int(out.downsampling), static_cast<long long>(drawer.points),
                static_cast<long long>(drawer.lines));
    for (const std::string& l : drawer.pointLines) {
        std::printf("%s\n", l.c_str());
    }
    for (const std::string& l : drawer.lineLines) {
        std::printf("%s\n", l.c_str());
    }
    // The range members point into out, so out has to stay alive and the table is built only after
    // copyPreviewSettings() has run. The shown flags are copies taken at this point.
    const struct {
        int32_t shown;
        const char* name;
        const float* range;
    } ranges[] = {
        {out.showTemperature, "temperature", out.temperatureRange},
        {out.showSmoke, "smoke", out.smokeRange},
        {out.showFuel, "fuel", out.fuelRange},
        {out.showVelocity, "velocity", out.velocityRange},
        {out.showForces, "forces", out.forceRange},
        {out.showRgb, "rgb", out.rgbRange},
        {out.showViscosity, "viscosity", out.viscosityRange},
        {out.showStreamlines, "streamlines", out.streamlineSpeedRange},
    };
    for (const auto& r : ranges) {
        if (r.shown) {
            std::printf("range %s %.9g %.9g\n", r.name, double(r.range[0]), double(r.range[1]));
        }
    }
    std::printf("blackbody %d\n", out.blackBody ? 1 : 0);
    // The cache pointer is tested because it started as null and is dereferenced here.
    if (cache && s.showStreamlines) {
        const auto& idx = cache->streamlineIndices;
        const auto& v = cache->streamlineVertices;
        int line = 0;
        std::string text;
        for (int64_t i = 0; i < idx.count; ++i) {
            // This index value is a separator, not a vertex: it prints the points collected so far
            // as one streamline and starts the next.
            if (idx[i] == 0xFFFFFFFFu) {
                std::printf("streamline %d:%s\n", line++, text.c_str());
                text.clear();
                continue;
            }
            // Each index stands for two entries in the vertex array, of which the first is
            // printed: index 3 reads entry 6. The test below skips a pair that would reach past
            // the end.
            const int64_t k = 2 * int64_t(idx[i]);
            if (k + 1 < v.count) {
                char b[128];
                std::snprintf(b, sizeof b, " %.9g,%.9g,%.9g", double(v[k].x), double(v[k].y),
                              double(v[k].z));
                text += b;
            }
        }
    }
    int status = 0;
    if (!a.png.empty()) {
        // splat() returns an error text, empty on success. A failure only sets the status, so the
        // clean-up below still runs.
        const std::string e = splat(drawer.kept, axis, a.png);
        if (!e.empty()) {
            status = fluidFailure(e);
        }
    }
    // The cache goes first, while the thread manager is still installed; the manager is then
    // released before the local pool is destroyed.
    destroyPreviewCache(&cache);
    TRNUtils::releaseGlobalThreadManager();
    return status;
}

const Command<Args> kCommand{
    "fluid preview", "the voxel preview of a small JSON grid",
    "Reads GRID.json ({\"size\": [nx, ny, nz], \"transform\": [12 numbers], \"channels\":\n"
    "{\"temperature\", \"smoke\", \"fuel\", \"red\", \"green\", \"blue\", \"viscosity\": [...],\n"
    "\"velocity\": [[vx...], [vy...], [vz...]]}}, x fastest, at most 2^24 cells), fills the\n"
    "preview settings from their initial values and --set NAME=VALUE (the grid object's\n"
    "parameter names; colours as R,G,B), gathers and draws the preview and prints 'result R',\n"
    "'downsampling D', 'points N', 'lines M', with --list each 'point X Y Z RRGGBB' and\n"
    "'line X Y Z RRGGBB DX DY DZ', then 'range NAME MIN MAX' per shown channel after the\n"
    "automatic ranges and 'blackbody 0|1'; with --streamlines 'streamline I: X,Y,Z ...'.\n"
    "--png splats the points seen along --view (x, y or z; z) into a picture.\n",
    [](CLI::App& app, Args& a) {
        app.add_option("GRID", a.grid, "the JSON grid")->required();
        // Each --set takes a single value, so a GRID argument written after it is not swallowed,
        // and TakeAll collects the values of repeated options.
        app.add_option("--set", a.sets, "a preview parameter")
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("NAME=VALUE");
        // Exactly three values belong to the option, so an argument that follows them is left for
        // GRID.
        app.add_option("--streamlines", a.streamlines, "trace streamlines")
            ->expected(3)
            ->allow_extra_args(false)
            ->type_name("STEPS MIN MAX");
        app.add_flag("--list", a.list, "list every point and line");
        app.add_option("--png", a.png, "the points splatted along the view axis")
            ->type_name("FILE");
        app.add_option("--view", a.view, "the axis looked along (z)")->type_name("x|y|z");
    },
    run};

} // namespace
} // namespace kovatool
