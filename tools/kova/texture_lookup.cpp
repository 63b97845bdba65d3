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

bool parseInt(const char* text, int* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno || v < -1000000 || v > 1000000) {
        return false;
    }
    *out = int(v);
    return true;
}

// Two numbers a point, four with a footprint.
bool parsePoint(const std::vector<std::string>& words, TexturePoint* p) {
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
    p->trilinear = words.size() == 4;
    if (p->trilinear) {
        p->fu = n[2];
        p->fv = n[3];
    }
    return true;
}

} // namespace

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
            level = KUtils::trilinearLevel(b.getWidth(), b.getHeight(), n, {p.fu, p.fv});
            c = b.lookupTrilinear({p.u, p.v}, {p.fu, p.fv}, o.wrap);
        } else {
            level = o.level < 0 ? 0 : o.level > n - 1 ? n - 1 : o.level;
            c = b.lookupAtLevel({p.u, p.v}, o.level, o.wrap);
        }
        std::printf("%.9g %.9g %.9g %.9g %.9g\n", level, c[0], c[1], c[2], c[3]);
    }
    return 0;
}

int runTextureLookup(int argc, char** argv) {
    TextureLookupOptions o;
    std::vector<std::string> positional;
    std::string pointsFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takesValue = a == "--pattern" || a == "--points" || a == "--level" ||
                                a == "--wrap" || a == "--interp" || a == "--type" || a == "--gamma";
        if (takesValue) {
            if (i + 1 >= argc) {
                return usageError("texture", (a + " expects a value").c_str());
            }
            const char* v = argv[++i];
            bool ok = true;
            if (a == "--pattern") {
                o.texture.pattern = v;
            } else if (a == "--points") {
                pointsFile = v;
            } else if (a == "--level") {
                ok = parseInt(v, &o.level);
            } else if (a == "--wrap") {
                ok = parseInt(v, &o.wrap);
            } else if (a == "--interp") {
                ok = parseInt(v, &o.interpolation);
            } else if (a == "--type") {
                o.texture.type = v;
            } else {
                o.texture.gamma = v;
            }
            if (!ok) {
                return usageError("texture", (a + " expects a whole number").c_str());
            }
        } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            return usageError("texture", ("unknown option '" + a + "'").c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (o.texture.pattern.empty() || positional.empty()) {
        return usageError("texture", "lookup expects --pattern P WxH [U V [FU FV]]");
    }
    if (!parseSize(positional[0].c_str(), &o.texture.width, &o.texture.height)) {
        return usageError("texture",
                          ("not a size WxH (1 to 32768 each): '" + positional[0] + "'").c_str());
    }
    if (positional.size() > 1) {
        TexturePoint p;
        if (!parsePoint({positional.begin() + 1, positional.end()}, &p)) {
            return usageError("texture", "a point is U V or U V FU FV");
        }
        o.points.push_back(p);
    }
    if (!pointsFile.empty()) {
        std::ifstream in(pointsFile);
        if (!in) {
            std::fprintf(stderr, "kova texture: cannot read '%s'\n", pointsFile.c_str());
            return 1;
        }
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) {
                w.push_back(word);
            }
            if (w.empty() || w[0][0] == '#') {
                continue;
            }
            TexturePoint p;
            if (!parsePoint(w, &p)) {
                const std::string message =
                    pointsFile + ":" + std::to_string(number) + ": a point is U V or U V FU FV";
                return usageError("texture", message.c_str());
            }
            o.points.push_back(p);
        }
    }
    if (o.points.empty()) {
        return usageError("texture", "lookup expects a point (U V [FU FV] or --points FILE)");
    }
    return textureLookup(o);
}

} // namespace kovatool
