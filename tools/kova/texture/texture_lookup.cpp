// kova texture lookup --pattern P WxH [U V [FU FV]] [--points FILE] [--level L] [--wrap M]
// [--interp K] [--type T] [--gamma srgb|G]: lookups on a generated texture, the way the
// renderer samples a flake map; the lookups build the levels they need.
#include "tools/kova/texture/texture_lookup.h"

#include "texture/buffers/texel_lookup.h"
#include "tools/kova/command.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovatool {

namespace {

// Accepts a word only when strtof consumes it to the end and the value is in range. The empty test
// is needed because an empty string also leaves end at a terminator. *out is written on success
// alone.
bool parseNumber(const std::string& text, float* out) {
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end || errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

// Two numbers a point, four with a footprint; with a filter, six: the point and dx, dy.
bool parsePoint(const std::vector<std::string>& words, bool filtered, TexturePoint* p) {
    float n[6];
    // The conditional operator binds loosest here, so this reads as: filtered needs six words,
    // otherwise two or four. It also keeps the loop below inside the six slots of n.
    if (filtered ? words.size() != 6 : words.size() != 2 && words.size() != 4) {
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (!parseNumber(words[i], &n[i])) {
            return false;
        }
    }
    p->u = n[0];
    p->v = n[1];
    p->filtered = filtered;
    if (filtered) {
        // The words come as both parts of dx, then both parts of dy: "0.5 0.5 0.01 0 0 0.02" gives
        // dx = (0.01, 0) and dy = (0, 0.02).
        p->dux = n[2];
        p->dvx = n[3];
        p->duy = n[4];
        p->dvy = n[5];
        return true;
    }
    // The number of words picks the lookup: two leave trilinear false and go to lookupAtLevel,
    // four carry a footprint for lookupTrilinear.
    p->trilinear = words.size() == 4;
    if (p->trilinear) {
        p->fu = n[2];
        p->fv = n[3];
    }
    return true;
}

} // namespace

// The position in this list is the number that applyFilter hands to setFilterKind, so the order of
// the names is part of the contract and must not be rearranged. An unknown name, the empty one
// included, gives -1.
int filterKindOf(const std::string& name) {
    const char* names[] = {"box", "ewa", "probes", "axis"};
    for (int k = 0; k < 4; ++k) {
        if (name == names[k]) {
            return k;
        }
    }
    return -1;
}

// Expects a kind that filterKindOf has accepted; a -1 has to be caught by the caller. The
// parameters are passed by position, so their order here matters.
void applyFilter(KUtils::MipMapBmpFloatBuf& buffer, const TextureFilterOptions& f, int kind) {
    buffer.setFilterParams({f.blur, f.alpha, f.maxAniso, f.singleLevel ? 1 : 0});
    buffer.setFilterKind(kind);
}

// The defaults quoted in these help texts are plain words; the values themselves come from the
// initial state of TextureFilterOptions, and the two have to be changed together.
void addFilterOptions(CLI::App& app, TextureFilterOptions& f) {
    app.add_option("--blur", f.blur, "the filters' factor on the derivatives (default 1)")
        ->type_name("B");
    app.add_option("--alpha", f.alpha, "the Gaussian falloff (default 2)")->type_name("A");
    app.add_option("--max-aniso", f.maxAniso, "the largest axis ratio kept (default 16)")
        ->type_name("X");
    app.add_flag("--single-level", f.singleLevel, "the elliptical filter uses one level only");
}

int textureLookup(const TextureLookupOptions& o) {
    SourceBuffer made;
    // A non-zero code means that there is no buffer to use, and it becomes the command's exit
    // code. On success made owns the buffer that b refers to, so it has to live until the last
    // lookup.
    if (const int rc = makeSourceBuffer(o.texture, made)) {
        return rc;
    }
    KUtils::MipMapBmpFloatBuf& b = *made.buffer;
    b.setInterpolation(o.interpolation);
    // Without --filter the buffer's filter settings are left as they were made.
    if (!o.filter.filter.empty()) {
        const int kind = filterKindOf(o.filter.filter);
        if (kind < 0) {
            usageError("unknown filter '" + o.filter.filter + "' (box, ewa, probes, axis)");
        }
        applyFilter(b, o.filter, kind);
    }
    const int n = b.getNumLevels();
    // Blocks of 1024 points spread over the threads, the cache collected between blocks where
    // no lookup runs; each point's line is printed in its place.
    constexpr size_t kBlock = 1024;
    struct Result {
        double level = 0;
        KUtils::TexColor c;
    };
    // Sized for the largest block and reused by the later ones: 2500 points run as blocks of 1024,
    // 1024 and 452, and the last prints its first 452 entries only. A filtered point leaves level
    // alone, which does no harm because its line prints '-' instead.
    std::vector<Result> results(std::min(kBlock, o.points.size()));
    for (size_t first = 0; first < o.points.size(); first += kBlock) {
        made.collect();
        const size_t count = std::min(kBlock, o.points.size() - first);
        // Each call writes just its own slot of results, so the threads need no lock.
        forEachItem(made, int(count), o.threads, [&](int i) {
            const TexturePoint& p = o.points[first + size_t(i)];
            Result& r = results[size_t(i)];
            if (p.filtered) {
                r.c = b.filteredLookup({p.u, p.v}, {p.dux, p.dvx}, {p.duy, p.dvy}, o.wrap);
            } else if (p.trilinear) {
                // The level is worked out apart from the lookup, for printing, from the same
                // footprint and the buffer's size and level count.
                r.level = KUtils::trilinearLevel(b.getWidth(), b.getHeight(), n, {p.fu, p.fv});
                r.c = b.lookupTrilinear({p.u, p.v}, {p.fu, p.fv}, o.wrap);
            } else {
                // Clamped for the printed line only, while the lookup receives the level as it was
                // asked for. With 5 levels, --level 9 prints 4 and --level -1 prints 0.
                r.level = o.level < 0 ? 0 : o.level > n - 1 ? n - 1 : o.level;
                r.c = b.lookupAtLevel({p.u, p.v}, o.level, o.wrap);
            }
        });
        // Printing waits until the block is done and runs on one thread, which keeps the lines in
        // the order of the points whatever the thread count.
        for (size_t i = 0; i < count; ++i) {
            const KUtils::TexColor& c = results[i].c;
            if (o.points[first + i].filtered) {
                std::printf("- %.9g %.9g %.9g %.9g\n", c[0], c[1], c[2], c[3]);
            } else {
                std::printf("%.9g %.9g %.9g %.9g %.9g\n", results[i].level, c[0], c[1], c[2], c[3]);
            }
        }
    }
    std::fflush(stdout);
    made.collect();
    made.printCache();
    return 0;
}

namespace {

// The point's words stay text because their meaning depends on --filter, which may come after them
// on the command line.
struct Args {
    TextureLookupOptions options;
    std::vector<std::string> point;
    std::string pointsFile;
};

int run(const Args& a) {
    // A copy, since the parsed arguments are const and the points are gathered into the options.
    // The command line's point goes first, then those of the file in their order.
    TextureLookupOptions o = a.options;
    const bool filtered = !o.filter.filter.empty();
    if (!a.point.empty()) {
        TexturePoint p;
        if (!parsePoint(a.point, filtered, &p)) {
            usageError(filtered ? "a filtered point is U V DUX DVX DUY DVY"
                                : "a point is U V or U V FU FV");
        }
        o.points.push_back(p);
    }
    if (!a.pointsFile.empty()) {
        std::ifstream in(a.pointsFile);
        if (!in) {
            std::fprintf(stderr, "kova texture: cannot read '%s'\n", a.pointsFile.c_str());
            return 1;
        }
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            // Counts blank and comment lines too, so the number in an error message is the one an
            // editor shows.
            ++number;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) {
                w.push_back(word);
            }
            // Extraction never yields an empty word, so w[0][0] exists once w is not empty. A
            // comment has to start its line: "0.5 0.5 # x" splits into four words and fails at the
            // '#'.
            if (w.empty() || w[0][0] == '#') {
                continue;
            }
            TexturePoint p;
            if (!parsePoint(w, filtered, &p)) {
                usageError(a.pointsFile + ":" + std::to_string(number) +
                           (filtered ? ": a filtered point is U V DUX DVX DUY DVY"
                                     : ": a point is U V or U V FU FV"));
            }
            o.points.push_back(p);
        }
    }
    // Catches both a call without points and a points file that holds nothing but comments.
    if (o.points.empty()) {
        usageError("lookup expects a point (U V [FU FV] or --points FILE)");
    }
    return textureLookup(o);
}

const Command<Args> kCommand{
    "texture lookup", "interpolated and trilinear lookups on a pattern",
    "Builds the texture (an image file, or --pattern P WxH) and prints, for each point, the level "
    "used and R G B A:\n"
    "U V through lookupAtLevel at level L, U V FU FV through lookupTrilinear with the\n"
    "footprint. With --filter a point is U V DUX DVX DUY DVY, looked up through\n"
    "filteredLookup with the derivatives dx = (DUX, DVX) and dy = (DUY, DVY), and '-' stands\n"
    "for the level. The lookups build the levels they need. --threads N spreads the points over\n"
    "N threads; each point's line keeps its place.\n",
    [](CLI::App& app, Args& a) {
        addSourceOptions(app, a.options.texture);
        app.add_option("U V [FU FV]", a.point,
                       "a point, with a footprint for trilinear (with --filter: U V DUX DVX DUY "
                       "DVY)")
            ->expected(0, 6);
        // Together with a point on the command line this adds to it and does not replace it.
        app.add_option("--points", a.pointsFile, "points one a line (# starts a comment)")
            ->type_name("FILE");
        app.add_option("--level", a.options.level, "the level of U V lookups (default 0)")
            ->type_name("L");
        app.add_option("--wrap", a.options.wrap, "0 clamp, 1 tile (default), 2 tile u, 3 tile v")
            ->type_name("M");
        app.add_option("--interp", a.options.interpolation,
                       "0 bilinear (default), 1 bicubic, 2 quadratic")
            ->type_name("K");
        // Naming a filter also changes how points are read: two or four words no longer do, and
        // six are needed, on the command line and in the points file alike.
        app.add_option("--filter", a.options.filter.filter,
                       "filteredLookup with derivatives: box, ewa, probes or axis")
            ->type_name("F");
        addFilterOptions(app, a.options.filter);
        addThreadsOption(app, a.options.threads);
    },
    run};

} // namespace

} // namespace kovatool
