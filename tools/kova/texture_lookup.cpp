// kova texture lookup --pattern P WxH [U V [FU FV]] [--points FILE] [--level L] [--wrap M]
// [--interp K] [--type T] [--gamma srgb|G]: lookups on a generated texture, the way the
// renderer samples a flake map; the lookups build the levels they need.
#include "tools/kova/texture_lookup.h"

#include "texture/buffers/texel_lookup.h"
#include "tools/kova/command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovatool {

namespace {

// Takes the text only if strtof reads it to the end and within range; "1e50" overflows a float and
// is refused. *out is written on success only.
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

// Two numbers a point, four with a footprint.
bool parsePoint(const std::vector<std::string>& words, TexturePoint* p) {
    // The numbers are gathered here first, so *p is not touched unless every word parses.
    float n[4];
    if (words.size() != 2 && words.size() != 4) {
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (!parseNumber(words[i], &n[i])) {
            return false;
        }
    }
    p->u = n[0];
    p->v = n[1];
    // The word count alone selects the kind of lookup: "0.5 0.5" is a plain point, "0.5 0.5 0.1
    // 0.1" one with a footprint. A plain point keeps the fu and fv it came with.
    p->trilinear = words.size() == 4;
    if (p->trilinear) {
        p->fu = n[2];
        p->fv = n[3];
    }
    return true;
}

} // namespace

// Makes the pattern buffer, sets the interpolation once for all points, then prints one line per
// point in the order given. made owns the buffer together with the thread manager and gamma
// converter it uses, so it must live until the last lookup.
int textureLookup(const TextureLookupOptions& o) {
    PatternBuffer made;
    if (const int rc = makePatternBuffer(o.texture, made)) {
        return rc;
    }
    KUtils::MipMapBmpFloatBuf& b = *made.buffer;
    b.setInterpolation(o.interpolation);
    const int n = b.getNumLevels();
    for (const TexturePoint& p : o.points) {
        KUtils::TexColor c;
        double level;
        if (p.trilinear) {
            // lookupTrilinear returns only a colour, so the level to print is worked out
            // separately, from the size of level 0, the level count and the same footprint. It can
            // be fractional, hence the double.
            level = KUtils::trilinearLevel(b.getWidth(), b.getHeight(), n, {p.fu, p.fv});
            c = b.lookupTrilinear({p.u, p.v}, {p.fu, p.fv}, o.wrap);
        } else {
            // The printed level is clamped to 0 .. n - 1, while the lookup below gets o.level as
            // it was asked for. With 4 levels, 9 prints as 3 and -2 as 0.
            level = o.level < 0 ? 0 : o.level > n - 1 ? n - 1 : o.level;
            c = b.lookupAtLevel({p.u, p.v}, o.level, o.wrap);
        }
        std::printf("%.9g %.9g %.9g %.9g %.9g\n", level, c[0], c[1], c[2], c[3]);
    }
    return 0;
}

namespace {

// What the command line fills in. Most options go straight into options; the size and the points
// stay as text until run parses them, so that run can word the errors itself.
struct Args {
    TextureLookupOptions options;
    std::string size;
    std::vector<std::string> point;
    std::string pointsFile;
};

// Turns the raw arguments into TextureLookupOptions, working on a copy because a is const. The
// point from the command line comes first, then those of the file, and the output keeps that
// order.
int run(const Args& a) {
    TextureLookupOptions o = a.options;
    if (!parseSize(a.size.c_str(), &o.texture.width, &o.texture.height)) {
        usageError("not a size WxH (1 to 32768 each): '" + a.size + "'");
    }
    if (!a.point.empty()) {
        TexturePoint p;
        if (!parsePoint(a.point, &p)) {
            usageError("a point is U V or U V FU FV");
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
            // Counted before blank and comment lines are skipped, so the number in an error
            // message is the line's place in the file.
            ++number;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) {
                w.push_back(word);
            }
            // The empty test must come first, since w[0] does not exist on a blank line. Only a #
            // at the start of the first word makes a comment: "0.5 0.5 # x" splits into four words
            // and is refused, as # is not a number.
            if (w.empty() || w[0][0] == '#') {
                continue;
            }
            TexturePoint p;
            if (!parsePoint(w, &p)) {
                usageError(a.pointsFile + ":" + std::to_string(number) +
                           ": a point is U V or U V FU FV");
            }
            o.points.push_back(p);
        }
    }
    // Reached with no points when neither form was used, or when the file held only blank and
    // comment lines.
    if (o.points.empty()) {
        usageError("lookup expects a point (U V [FU FV] or --points FILE)");
    }
    return textureLookup(o);
}

const Command<Args> kCommand{
    "texture lookup", "interpolated and trilinear lookups on a pattern",
    "Builds the texture as mips does and prints, for each point, the level used and R G B A:\n"
    "U V through lookupAtLevel at level L, U V FU FV through lookupTrilinear with the\n"
    "footprint. The lookups build the levels they need.\n",
    [](CLI::App& app, Args& a) {
        app.add_option("--pattern", a.options.texture.pattern, "checker, gradient or noise")
            ->required()
            ->type_name("P");
        app.add_option("WxH", a.size, "the size of level 0")->required();
        // The parser lets through any count from 0 to 4; one or three numbers are refused later by
        // parsePoint. Zero is allowed because the points may come from --points.
        app.add_option("U V [FU FV]", a.point, "a point, with a footprint for trilinear")
            ->expected(0, 4);
        app.add_option("--points", a.pointsFile, "points one a line (# starts a comment)")
            ->type_name("FILE");
        app.add_option("--level", a.options.level, "the level of U V lookups (default 0)")
            ->type_name("L");
        app.add_option("--wrap", a.options.wrap, "0 clamp, 1 tile (default), 2 tile u, 3 tile v")
            ->type_name("M");
        app.add_option("--interp", a.options.interpolation,
                       "0 bilinear (default), 1 bicubic, 2 quadratic")
            ->type_name("K");
        app.add_option("--type", a.options.texture.type, "the buffer's pixel type")->type_name("T");
        app.add_option("--gamma", a.options.texture.gamma, "an sRGB-to-linear or power-G transfer")
            ->type_name("srgb|G");
    },
    run};

} // namespace

} // namespace kovatool
