// kova scan cell | blend | lookup | relight: the direction grid, the blend tables and the sample
// lookup of a loaded kvscan file.
#include "materials/scanned/kvscan/lookup.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/util/module_log.h"
#include "tools/kova/command.h"
#include "tools/kova/common/rgb_png.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using KovaScan::MatScanned;
using KUtils::Vector;

// Accepts the text only if strtod uses all of it: "1.5x" leaves a rest, "1e999" sets ERANGE, and
// "inf" or "nan" parse but are not finite. out is written even on failure, so callers must look at
// the answer first.
bool readFloat(const std::string& text, double& out) {
    // strtod leaves errno alone on success, so an old ERANGE has to be cleared.
    errno = 0;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end && errno != ERANGE && std::isfinite(out);
}

// "X,Y[,Z]": n finite numbers.
bool readList(const std::string& text, int n, double* out) {
    // Splits at the commas and needs exactly n parts: with n = 3, "1,2" ends at a count of 2 and
    // is refused, and "1,,2" fails at its empty part. out may be partly filled when the answer is
    // false.
    std::stringstream in(text);
    std::string part;
    int i = 0;
    while (std::getline(in, part, ',')) {
        // The count is tested before out[i] is written, so a fourth number cannot run past an
        // array of three.
        if (i >= n || !readFloat(part, out[i])) {
            return false;
        }
        ++i;
    }
    return i == n;
}

// what names the argument in the error message. Three zeros are refused whether or not normalise
// is set, as they give no direction.
bool readDirection(const std::string& text, const char* what, Vector& out, bool normalise) {
    double d[3];
    if (!readList(text, 3, d) || (d[0] == 0 && d[1] == 0 && d[2] == 0)) {
        std::cerr << "kova scan: " << what
                  << " must be three finite numbers X,Y,Z, not all 0, not '" << text << "'\n";
        return false;
    }
    if (normalise) {
        // Worked out in double and rounded to float only at the end: 0,3,4 has length 5 and
        // becomes 0,0.6,0.8.
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& c : d) {
            c /= len;
        }
    }
    out = Vector{float(d[0]), float(d[1]), float(d[2])};
    return true;
}

// A file loaded into core, or the reason on stderr.
bool attach(MatScanned& core, const std::string& file) {
    // No log path is set during the load, where the commands in scan_info.cpp use a temporary
    // file. The setting belongs to the module, not to this core.
    KovaScan::setLogFilePath(nullptr);
    if (core.attachFile(file.c_str())) {
        return true;
    }
    std::cerr << "kova scan: " << file << ": not loaded";
    if (!core.lastLoadError.empty()) {
        std::cerr << ": " << core.lastLoadError;
    }
    std::cerr << '\n';
    return false;
}

struct CellArgs {
    std::string direction;
};

int runCell(const CellArgs& a) {
    Vector d;
    // Taken without normalising, so the caller sees the cell for exactly the numbers given. No
    // file is loaded for this.
    if (!readDirection(a.direction, "the direction", d, false)) {
        return 1;
    }
    std::cout << KovaScan::directionCell(d) << '\n';
    return 0;
}

const Command<CellArgs> kCell{
    "scan cell", "print the direction cell of a direction",
    "Prints the direction cell (azimuth index + 1024 x elevation index) of X,Y,Z, taken as\n"
    "given (not normalised).\n",
    [](CLI::App& app, CellArgs& a) {
        app.add_option("DIRECTION", a.direction, "X,Y,Z")->required();
    },
    runCell};

struct BlendArgs {
    // An empty random means the option was not given and selects the deterministic form. The other
    // defaults are texts too, so that they pass through the same parser as typed values.
    std::string file, table, direction, jitter = "0", random, flags = "0";
};

int runBlend(const BlendArgs& a) {
    // Checked here because the choice of table further down treats anything but "light" as the
    // view table.
    if (a.table != "light" && a.table != "view") {
        std::cerr << "kova scan: --table must be light or view, not '" << a.table << "'\n";
        return 1;
    }
    Vector d;
    double jitter = 0, random = 0, flags = 0;
    if (!readDirection(a.direction, "--dir", d, true)) {
        return 1;
    }
    if (!readFloat(a.jitter, jitter)) {
        std::cerr << "kova scan: --jitter must be a finite number, not '" << a.jitter << "'\n";
        return 1;
    }
    // Read only when given; 0 is allowed and 1 is not.
    if (!a.random.empty() && (!readFloat(a.random, random) || random < 0 || random >= 1)) {
        std::cerr << "kova scan: --random must be a number in [0, 1), not '" << a.random << "'\n";
        return 1;
    }
    // A double holds each 32-bit whole number exactly, so the limits and the floor test are exact:
    // 4294967295 passes, 4294967296 and 1.5 do not.
    if (!readFloat(a.flags, flags) || flags < 0 || flags > 0xFFFFFFFFu ||
        flags != std::floor(flags)) {
        std::cerr << "kova scan: --flags must be a whole number from 0 to 4294967295, not '"
                  << a.flags << "'\n";
        return 1;
    }
    // The file is loaded only after the arguments have been checked, so a mistyped option fails
    // without waiting for it.
    MatScanned core;
    if (!attach(core, a.file)) {
        return 1;
    }
    // A reference into the holder, so core has to live until the last lookup.
    const KovaScan::BlendTable& table =
        a.table == "light" ? core.holder->lightBlendTable : core.holder->viewBlendTable;
    if (a.random.empty()) {
        // Room for the largest number of pairs a lookup may give; only the first n are read
        // afterwards.
        int indices[KovaScan::kMaxBlendEntries];
        float weights[KovaScan::kMaxBlendEntries];
        // The deterministic form is called with flags 0, so --flags has an effect only together
        // with --random.
        const int n = table.lookup(d, indices, weights, 0, float(jitter));
        for (int i = 0; i < n; ++i) {
            std::printf("%d %.9g\n", indices[i], double(weights[i]));
        }
        return 0;
    }
    // The first element takes the random number in and is printed as the call leaves it. The
    // second starts at 0 so that it prints as 0 when the lookup does not write it.
    float weights[2] = {float(random), 0.0f};
    // The null index array asks for the stochastic form, whose index is the return value. The
    // flags go through uint32_t to keep all 32 bits: 4294967295 arrives as -1, with every bit set.
    const int index = table.lookup(d, nullptr, weights, int(uint32_t(flags)), float(jitter));
    std::printf("%d %.9g %.9g\n", index, double(weights[0]), double(weights[1]));
    return 0;
}

const Command<BlendArgs> kBlend{
    "scan blend", "look up a blend table of a kvscan file",
    "Loads FILE and looks up its light or view blend table for the direction (normalised).\n"
    "Prints the deterministic pairs, one 'INDEX WEIGHT' line each; with --random the\n"
    "stochastic form's one line 'INDEX RANDOM WEIGHT1' (weights[1] after the call, 0 when not\n"
    "written; index -1 for an empty cell).\n",
    [](CLI::App& app, BlendArgs& a) {
        app.add_option("FILE", a.file, "a kvscan file")->required();
        app.add_option("--table", a.table, "light or view")->required();
        app.add_option("--dir", a.direction, "the direction")->required()->type_name("X,Y,Z");
        app.add_option("--jitter", a.jitter, "the tilt's size (default 0)")->type_name("J");
        app.add_option("--random", a.random, "the stochastic form's number")->type_name("R");
        app.add_option("--flags", a.flags, "the stochastic form's flags")->type_name("F");
    },
    runBlend};

struct LookupArgs {
    std::string file, uv, light, view, selector = "0", random, paint, strength = "1";
};

// Checks the arguments, loads the file, then makes one lookup and prints its colour as linear
// floats, without the sRGB step that runRelight applies.
int runLookup(const LookupArgs& a) {
    double uv[2], sel = 0, random = 0, strength = 1, paint[3] = {0, 0, 0};
    Vector L, V;
    // U and V only have to be finite; they are passed on without being wrapped or clamped here.
    if (!readList(a.uv, 2, uv)) {
        std::cerr << "kova scan: --uv must be two finite numbers U,V, not '" << a.uv << "'\n";
        return 1;
    }
    if (!readDirection(a.light, "--light", L, true) || !readDirection(a.view, "--view", V, true)) {
        return 1;
    }
    // Read as a double and held to whole numbers within 32 bits, so the cast to uint32_t below
    // loses nothing.
    if (!readFloat(a.selector, sel) || sel < 0 || sel > 0xFFFFFFFFu || sel != std::floor(sel)) {
        std::cerr << "kova scan: --selector must be a whole number from 0 to 4294967295, not '"
                  << a.selector << "'\n";
        return 1;
    }
    if (!a.random.empty() && (!readFloat(a.random, random) || random < 0 || random >= 1)) {
        std::cerr << "kova scan: --random must be a number in [0, 1), not '" << a.random << "'\n";
        return 1;
    }
    // --strength is parsed only along with --paint; without a paint colour it stays at 1.
    if (!a.paint.empty() && (!readList(a.paint, 3, paint) || !readFloat(a.strength, strength))) {
        std::cerr << "kova scan: --paint must be R,G,B and --strength a finite number\n";
        return 1;
    }
    MatScanned core;
    if (!attach(core, a.file)) {
        return 1;
    }
    const KUtils::Color p{float(paint[0]), float(paint[1]), float(paint[2])};
    // A null pointer tells the lookup that there is no paint colour, which differs from painting
    // with black (0,0,0).
    const KUtils::Color* pp = a.paint.empty() ? nullptr : &p;
    KUtils::Color out;
    if (a.random.empty()) {
        core.holder->sampleDeterministic(out, float(uv[0]), float(uv[1]), L, V, uint32_t(sel), pp,
                                         float(strength));
    } else {
        core.holder->sampleStochastic(out, float(uv[0]), float(uv[1]), L, V, uint32_t(sel),
                                      float(random), pp, float(strength));
    }
    std::printf("%.9g %.9g %.9g\n", double(out.r), double(out.g), double(out.b));
    return 0;
}

const Command<LookupArgs> kLookup{
    "scan lookup", "the sample lookup of a kvscan file at one point",
    "Loads FILE and prints 'R G B': the measured material at texture position U,V lit from\n"
    "--light and seen from --view (both normalised): the deterministic lookup, or the\n"
    "stochastic one with --random. --selector picks a special shot or the average colours;\n"
    "--paint and --strength recolour the key colour.\n",
    [](CLI::App& app, LookupArgs& a) {
        app.add_option("FILE", a.file, "a kvscan file")->required();
        app.add_option("--uv", a.uv, "texture position")->required()->type_name("U,V");
        app.add_option("--light", a.light, "light direction")->required()->type_name("X,Y,Z");
        app.add_option("--view", a.view, "view direction")->required()->type_name("X,Y,Z");
        app.add_option("--selector", a.selector, "lookup selector")->type_name("N");
        app.add_option("--random", a.random, "stochastic form's number")->type_name("R");
        app.add_option("--paint", a.paint, "paint colour")->type_name("R,G,B");
        app.add_option("--strength", a.strength, "paint strength")->type_name("S");
    },
    runLookup};

struct PdfArgs {
    std::string file, view;
};

// Fills two separate tables for the same view and prints them side by side, so the two figures on
// a line belong to the same light.
int runPdf(const PdfArgs& a) {
    Vector V;
    if (!readDirection(a.view, "--view", V, true)) {
        return 1;
    }
    MatScanned core;
    if (!attach(core, a.file)) {
        return 1;
    }
    const KovaScan::DataHolder& h = *core.holder;
    // The cdf buffer below has a fixed size and is indexed by light, so a file with more lights
    // has to be turned away first.
    if (h.lightCount > KovaScan::kLightCdfSize) {
        std::cerr << "kova scan: " << a.file << ": " << h.lightCount
                  << " lights, more than the distribution holds (" << KovaScan::kLightCdfSize
                  << ")\n";
        return 1;
    }
    // cdf is given its full fixed size whatever the light count. The extra element of
    // probabilities keeps its buffer non-empty when the file has no lights.
    std::vector<float> cdf(KovaScan::kLightCdfSize), probabilities(size_t(h.lightCount) + 1);
    h.lightCdf(V, cdf.data());
    h.lightProbabilities(V, probabilities.data());
    for (int i = 0; i < h.lightCount; ++i) {
        std::printf("%.9g %.9g\n", double(cdf[size_t(i)]), double(probabilities[size_t(i)]));
    }
    return 0;
}

const Command<PdfArgs> kPdf{
    "scan pdf", "the light distribution of a kvscan file for one view",
    "Loads FILE and prints one line 'CDF PROB' per light: the cumulative light distribution\n"
    "for the view direction (normalised), then the light probability buffer's value in the\n"
    "view's direction cell (0 when the tables were not built).\n",
    [](CLI::App& app, PdfArgs& a) {
        app.add_option("FILE", a.file, "a kvscan file")->required();
        app.add_option("--view", a.view, "view direction")->required()->type_name("X,Y,Z");
    },
    runPdf};

struct InverseArgs {
    std::string file;
    int light = 0;
    bool entries = false;
};

// Prints in full what the inverse part of scan info --json sums up for each light.
int runInverse(const InverseArgs& a) {
    MatScanned core;
    if (!attach(core, a.file)) {
        return 1;
    }
    const KovaScan::DataHolder& h = *core.holder;
    // Both limits are needed: lightCount bounds the lights, while the array indexed below is
    // lightShots, whose count is held separately.
    if (a.light < 0 || a.light >= h.lightCount || a.light >= h.lightShots.count) {
        std::cerr << "kova scan: --light must be a light of the file, 0 to " << h.lightCount - 1
                  << ", not " << a.light << "\n";
        return 1;
    }
    const KovaScan::LightShot& shot = h.lightShots[a.light];
    const KovaScan::iArray<KovaScan::PAIR>& t = shot.inverseTable;
    // An empty table prints 0 as its last weight, where the JSON form gives null; the entry count
    // tells it from a real 0.
    std::printf("entries %d norm %.9g last %.9g\n", t.count, double(shot.inverseNorm),
                t.count > 0 ? double(t[t.count - 1].weight) : 0.0);
    if (a.entries) {
        // The weights are cumulative, so the share of one entry is its weight less that of the
        // entry before it.
        for (int k = 0; k < t.count; ++k) {
            std::printf("%d %.9g\n", t[k].cell, double(t[k].weight));
        }
    }
    return 0;
}

const Command<InverseArgs> kInverse{
    "scan inverse", "the inverse light table of one light of a kvscan file",
    "Loads FILE and prints 'entries N norm X last W' for light L's inverse table (a cumulative\n"
    "distribution over the direction cells); --entries adds one 'CELL WEIGHT' line per entry.\n",
    [](CLI::App& app, InverseArgs& a) {
        app.add_option("FILE", a.file, "a kvscan file")->required();
        app.add_option("--light", a.light, "the light")->required()->type_name("L");
        app.add_flag("--entries", a.entries, "print the entries too");
    },
    runInverse};

struct RelightArgs {
    std::string file, light, view, size, out, tiles = "1";
};

// Makes one deterministic lookup per pixel, with light and view the same for the whole picture;
// only the texture position changes.
int runRelight(const RelightArgs& a) {
    Vector L, V;
    if (!readDirection(a.light, "--light", L, true) || !readDirection(a.view, "--view", V, true)) {
        return 1;
    }
    int w = 0, h = 0;
    char extra = 0;
    // The third conversion is there to catch trailing text: "640x480" fills two fields, "640x480a"
    // fills three and "640" only one. The limit of 4096 keeps the buffer below at 50331648 bytes
    // or less.
    if (std::sscanf(a.size.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w < 1 || h < 1 || w > 4096 ||
        h > 4096) {
        std::cerr << "kova scan: --size must be WxH, each 1 to 4096, not '" << a.size << "'\n";
        return 1;
    }
    double tiles = 1;
    // Only whole numbers pass, so the picture ends on a tile edge on both sides.
    if (!readFloat(a.tiles, tiles) || tiles < 1 || tiles > 64 || tiles != std::floor(tiles)) {
        std::cerr << "kova scan: --tiles must be a whole number from 1 to 64, not '" << a.tiles
                  << "'\n";
        return 1;
    }
    MatScanned core;
    if (!attach(core, a.file)) {
        return 1;
    }
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // The same curve as srgb8 in scan_info.cpp, which is local to that file; a change to one has
    // to be made in both for their pictures to match. A NaN fails the first comparison and gives
    // 0.
    auto srgb = [](float c) -> uint8_t {
        if (!(c > 0.0f)) {
            return 0;
        }
        if (c >= 1.0f) {
            return 255;
        }
        const float s = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
        return uint8_t(std::lround(s * 255.0f));
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            KUtils::Color c;
            // Samples at the pixel's centre: with w = 4 and 2 tiles, x = 0 gives 0.25 and x = 3
            // gives 1.75. V grows with y, so the first row has the smallest V. Selector 0 and a
            // null paint leave the special choices out.
            core.holder->sampleDeterministic(c, float((x + 0.5) / w * tiles),
                                             float((y + 0.5) / h * tiles), L, V, 0, nullptr, 1.0f);
            // Three bytes per pixel, row after row, as writeRgbPng reads them; the index is
            // widened before it is multiplied.
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = srgb(c.r);
            p[1] = srgb(c.g);
            p[2] = srgb(c.b);
        }
    }
    // The file is opened only now, so a failed load leaves an existing picture at that path as it
    // was.
    const std::string why = writeRgbPng(a.out, w, h, rgb);
    if (!why.empty()) {
        std::cerr << "kova scan: " << a.out << ": " << why << '\n';
        return 1;
    }
    return 0;
}

const Command<RelightArgs> kRelight{
    "scan relight", "the measured material under one light as a picture",
    "Loads FILE and writes the deterministic lookup over N x N tiles of texture space (default\n"
    "1) as an 8-bit sRGB picture of WxH pixels: the material lit from --light, seen from\n"
    "--view.\n",
    [](CLI::App& app, RelightArgs& a) {
        app.add_option("FILE", a.file, "a kvscan file")->required();
        app.add_option("--light", a.light, "light direction")->required()->type_name("X,Y,Z");
        app.add_option("--view", a.view, "view direction")->required()->type_name("X,Y,Z");
        // --size and --tiles arrive as text and are checked in runRelight, which words their
        // errors itself.
        app.add_option("--size", a.size, "picture size")->required()->type_name("WxH");
        app.add_option("-o", a.out, "the PNG")->required()->type_name("OUT.png");
        app.add_option("--tiles", a.tiles, "tiles per side")->type_name("N");
    },
    runRelight};

} // namespace

} // namespace kovatool
