// kova bsdf microfacet | refract: the family's microfacet and refraction functions over pairs of
// directions read from a file.
#include "shader/bsdf/microfacet.h"
#include "tools/kova/command.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// The members reader's limit.
constexpr long long kMaxPairsBytes = 16ll << 20;

// Returns the exit status 1, so a command can end with return fail(...). Flushing stdout first
// keeps earlier output ahead of the message.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova bsdf: %s\n", message.c_str());
    return 1;
}

// The first and second triple of a line: view and light for bsdf microfacet, direction and normal
// for bsdf refract.
struct Pair {
    Vector a, b; // unit
};

// The pairs of path: a regular file of at most 16 MiB, lines of six finite numbers, neither
// triple zero; false with the reason in error.
bool readPairs(const std::string& path, const char* names, std::vector<Pair>& out,
               std::string& error) {
    // stat runs before the open so that a directory or a pipe is turned away without being opened;
    // opening a pipe could wait for a writer.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": cannot be read";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    // Checked before a line is read, which bounds the memory that line and out can take up.
    if (st.st_size > kMaxPairsBytes) {
        error = path + ": larger than 16 MiB";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    // The whole file is parsed before a command computes anything, so one bad line means no result
    // lines at all. A blank line counts as bad, since it lacks the six numbers.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string at = path + ": line " + std::to_string(number);
        std::istringstream fields(line);
        double v[6];
        std::string rest;
        int got = 0;
        while (got < 6 && fields >> v[got]) {
            ++got;
        }
        if (got != 6 || (fields >> rest)) {
            error = at + ": expected six numbers " + names;
            return false;
        }
        Vector t[2];
        for (int k = 0; k < 2; ++k) {
            // The length of triple k, whose numbers are v[3k] to v[3k + 2]. It is worked out in
            // double and the result is rounded to float only after the division: 3 0 4 has length
            // 5 and becomes (0.6, 0, 0.8).
            const double l = std::sqrt(v[3 * k] * v[3 * k] + v[3 * k + 1] * v[3 * k + 1] +
                                       v[3 * k + 2] * v[3 * k + 2]);
            // The negated test refuses a NaN length as well as zero. The length is infinite when
            // the squares overflow a double, as for components of 1e200, and such a line gets the
            // same message.
            if (!(l > 0.0) || !std::isfinite(l)) {
                error = at + ": a zero vector";
                return false;
            }
            t[k] = Vector(float(v[3 * k] / l), float(v[3 * k + 1] / l), float(v[3 * k + 2] / l));
        }
        out.push_back({t[0], t[1]});
    }
    return true;
}

// The x, y and z axes, so directions keep their coordinates in it. The third axis equals the
// normal n of runMicrofacet, so frame and normal describe the same surface.
const Frame kIdentity{{Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)}};

// --- microfacet

struct MicrofacetArgs {
    double alpha = 0.0;
    double gamma = 2.0;
    bool beckmann = false;
    std::string pairs;
};

int runMicrofacet(const MicrofacetArgs& a) {
    // 0 is allowed, which is why the Beckmann branch has to guard its division by alpha. The upper
    // bound also keeps the cast to float finite.
    if (!std::isfinite(a.alpha) || a.alpha < 0.0 || a.alpha > 1e6) {
        return fail("--alpha: expected a number in 0..1e6");
    }
    if (!std::isfinite(a.gamma) || std::fabs(a.gamma) > 1e6) {
        return fail("--gamma: expected a finite number");
    }
    std::vector<Pair> pairs;
    std::string error;
    if (!readPairs(a.pairs, "vx vy vz lx ly lz", pairs, error)) {
        return fail(error);
    }
    const Vector n(0, 0, 1);
    const float alpha = float(a.alpha), gamma = float(a.gamma);
    for (const Pair& p : pairs) {
        const Vector& v = p.a;
        const Vector& l = p.b;
        // v points towards the surface, so l - v adds the two directions that leave it. For v =
        // (0, 0, -1) and l = (0, 0, 1) it is (0, 0, 2), which gives h = (0, 0, 1).
        const Vector hv = l - v;
        const float hl = std::sqrt(dot(hv, hv));
        // When l equals v the difference is zero and has no direction. The normal then takes its
        // place, so h stays a unit vector and nothing is divided by zero.
        const Vector h = hl > 0.0f ? hv * (1.0f / hl) : n;
        float d = 0, g1v = 0, g1l = 0, value = 0, density = 0;
        if (a.beckmann) {
            // The distribution term of the Cook-Torrance value, in its own form.
            const float z = h.z;
            // The formula divides by z^4 and by alpha, so a half vector at or below the horizon
            // and an alpha of 0 leave d at 0.
            if (z >= 1e-6f && alpha > 0.0f) {
                // The exponent is minus the squared tangent of the half vector's angle over alpha,
                // written with z. At z = 1 it is 0, so alpha = 0.5 gives d = 1 / 0.5 = 2.
                d = std::exp(1.0f / alpha - 1.0f / (alpha * z * z)) / (z * z * z * z * alpha);
                // For a tiny alpha, 1 / alpha can overflow and the exponent become infinity minus
                // infinity; the resulting NaN is printed as 0.
                d = std::isfinite(d) ? d : 0.0f;
            }
            value = cookTorranceValue(l, alpha, n, v, kIdentity, kIdentity);
            // g1v and g1l keep their 0 in this branch, so a result line has five columns with or
            // without --beckmann.
            density = beckmannDensity(l, alpha, n, v, kIdentity);
        } else {
            d = gtrDistribution(h.z, alpha, gamma);
            // The shadowing is asked for directions that leave the surface, so v is flipped here
            // while l goes in as it is.
            g1v = gtrShadowing(-v, h, n, alpha, gamma, false);
            g1l = gtrShadowing(l, h, n, alpha, gamma, false);
            // density is an output argument, filled alongside the returned value. Here v goes in
            // unflipped, unlike in the shadowing call above.
            value = ggxReflectionValue(v, l, alpha, gamma, n, kIdentity, kIdentity, false, density);
        }
        std::printf("%.9g %.9g %.9g %.9g %.9g\n", d, g1v, g1l, value, density);
    }
    return 0;
}

const Command<MicrofacetArgs> kMicrofacet{
    "bsdf microfacet", "the GTR (or Beckmann) functions for pairs of view and light directions",
    "Reads FILE (lines \"vx vy vz lx ly lz\": V towards the surface, L away from it; normal\n"
    "(0, 0, 1), identity frames) and prints one line per pair, \"D G1V G1L VALUE DENSITY\":\n"
    "gtrDistribution of the half vector's cosine, gtrShadowing of -V and of L (the general GTR\n"
    "term), ggxReflectionValue's value and density. With --beckmann: D the Cook-Torrance\n"
    "distribution term, G1V and G1L 0, cookTorranceValue and beckmannDensity, m = A.\n",
    [](CLI::App& app, MicrofacetArgs& a) {
        app.add_option("--alpha", a.alpha, "the roughness alpha (m with --beckmann)")
            ->required()
            ->type_name("A");
        app.add_option("--gamma", a.gamma, "the GTR tail exponent (default 2)")->type_name("G");
        app.add_flag("--beckmann", a.beckmann, "the Beckmann functions instead");
        app.add_option("--pairs", a.pairs, "the pairs file")->required()->type_name("FILE");
    },
    runMicrofacet};

// --- refract

struct RefractArgs {
    double ior = 1.5;
    std::string pairs;
};

int runRefract(const RefractArgs& a) {
    if (!std::isfinite(a.ior) || !(a.ior > 0.0) || a.ior > 1e6) {
        return fail("--ior: expected a number above 0 (at most 1e6)");
    }
    std::vector<Pair> pairs;
    std::string error;
    if (!readPairs(a.pairs, "dx dy dz nx ny nz", pairs, error)) {
        return fail(error);
    }
    for (const Pair& p : pairs) {
        // Starts at 0 for each pair because refractDirection reports total reflection through it,
        // and the value is printed beside the direction.
        int tir = 0;
        const Vector t = refractDirection(p.a, p.b, float(a.ior), nullptr, nullptr, tir);
        std::printf("%.9g %.9g %.9g tir %d\n", t.x, t.y, t.z, tir);
    }
    return 0;
}

const Command<RefractArgs> kRefract{
    "bsdf refract", "refract directions at surfaces of an index of refraction",
    "Reads FILE (lines \"dx dy dz nx ny nz\": the direction and the surface normal, both\n"
    "normalised) and prints one line per pair, \"tx ty tz tir T\": refractDirection with index\n"
    "N (the side from d . n), T 1 for total internal reflection (the reflected direction), else\n"
    "0.\n",
    [](CLI::App& app, RefractArgs& a) {
        app.add_option("--ior", a.ior, "the index of refraction")->required()->type_name("N");
        app.add_option("--pairs", a.pairs, "the pairs file")->required()->type_name("FILE");
    },
    runRefract};

} // namespace

} // namespace kovatool
