// kova bsdf sss | pack: the subsurface coefficients of a closure's values, with the dipole
// profile at given radii, and the irradiance packing of a colour.
#include "shader/bsdf/sss_coefficients.h"
#include "tools/kova/command.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// Works out subsurface scattering coefficients from a closure's index, phase and colours and
// prints them as one JSON object; a second command packs a colour into four bytes. For bsdf sss
// the options are parsed and checked first and then clamped. precomputeDiffusion prepares p,
// initScatterCoefficients fills c with its help, and the dipole profile is taken from c, so these
// calls have to keep their order. Floats go into the JSON through shortest, which keeps their
// decimals brief. bsdf pack shares the colour parsing and the error path.
constexpr size_t kMaxRadii = 1000;

// Gives the exit status 1, which modeOf passes on through its status argument and the commands
// return directly.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova bsdf: %s\n", message.c_str());
    return 1;
}

// Comma-separated finite numbers (as floats); false for anything else.
bool parseNumbers(const std::string& text, std::vector<float>& out, size_t most) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // Checked before the item is converted, so a list of exactly most numbers passes and one
        // more fails. After a failure out may still hold the numbers read so far, so it must not
        // be used then.
        if (out.size() >= most) {
            return false;
        }
        size_t used = 0;
        double d = 0;
        try {
            // stod throws on an item without a number, such as the empty one in "1,,2", and on a
            // number outside the range of a double.
            d = std::stod(item, &used);
        } catch (const std::exception&) {
            return false;
        }
        // used counts the characters stod took, so "1x" is refused with 1 of 2 used. 1e39 is
        // finite as a double but infinite as a float, hence the second finite test.
        if (used != item.size() || !std::isfinite(d) || !std::isfinite(float(d))) {
            return false;
        }
        out.push_back(float(d));
    }
    // getline yields no empty item after a final comma, so "1,2," would pass as two numbers
    // without the test of the last character. An empty text gives no items and fails as well.
    return !out.empty() && (text.empty() || text.back() != ',');
}

bool parseColour(const std::string& text, Color& c) {
    std::vector<float> v;
    // parseNumbers refuses a fourth number, and the size test refuses a list of one or two. c is
    // written on success only.
    if (!parseNumbers(text, v, 3) || v.size() != 3) {
        return false;
    }
    c = {v[0], v[1], v[2]};
    return true;
}

// The shortest decimal that reads back as the same float, as a double (so JSON shows 0.8, not
// the float's exact double 0.800000011920929).
double shortest(float v) {
    char text[32];
    // %g drops trailing zeros, so starting at 6 digits still gives 0.8. One third as a float does
    // not read back at 6 or 7 digits and is returned at 8 as 0.33333334.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(v));
        const double d = std::strtod(text, nullptr);
        if (float(d) == v) {
            return d;
        }
    }
    // Reached by NaN, which does not compare equal to itself; a finite float is matched by 9
    // digits at the latest.
    return double(v);
}

nlohmann::ordered_json colourJson(const Color& c) {
    return nlohmann::ordered_json::array({shortest(c.r), shortest(c.g), shortest(c.b)});
}

// The adder's clamps: the colours to [0, 1] and to at least 0, NaN as 0.
float clamp01(float v) {
    // The test against 0 comes first because it is false for NaN; std::min(v, 1.0f) alone would
    // hand NaN back.
    return v > 0.0f ? std::min(v, 1.0f) : 0.0f;
}
float clampLow(float v) {
    return v > 0.0f ? v : 0.0f;
}

// --- sss

struct SssArgs {
    double ior = 1.33;
    double phase = 0.0;
    std::string scatter = "1,1,1";
    std::string diffuse = "0.8,0.8,0.8";
    long long coefficientMode = 0;
    long long scatterMode = 1;
    bool table = false;
    std::string profile;
};

// The range is checked on the long long before the cast, so the number reaches the int unchanged.
// Modes beyond those the help names pass too. out is set on success only.
bool modeOf(long long v, const char* name, int& out, int& status) {
    if (v < -1000000 || v > 1000000) {
        status = fail(std::string(name) + " " + std::to_string(v) +
                      ": expected a whole number in -1000000..1000000");
        return false;
    }
    out = int(v);
    return true;
}

int runSss(const SssArgs& a) {
    if (!std::isfinite(a.ior) || !std::isfinite(float(a.ior))) {
        return fail("--ior: expected a finite number");
    }
    if (!std::isfinite(a.phase) || !std::isfinite(float(a.phase))) {
        return fail("--phase: expected a finite number");
    }
    Color scatter, diffuse;
    if (!parseColour(a.scatter, scatter)) {
        return fail("--scatter " + a.scatter + ": expected R,G,B of finite numbers");
    }
    if (!parseColour(a.diffuse, diffuse)) {
        return fail("--diffuse " + a.diffuse + ": expected R,G,B of finite numbers");
    }
    int status = 0, coefficientMode = 0, scatterMode = 0;
    if (!modeOf(a.coefficientMode, "--coefficient-mode", coefficientMode, status) ||
        !modeOf(a.scatterMode, "--scatter-mode", scatterMode, status)) {
        return status;
    }
    std::vector<float> radii;
    // An empty --profile counts as not given. The message spells out the limit of kMaxRadii as
    // 1000, so both have to change together, and it quotes at most 64 characters of the text.
    if (!a.profile.empty() && !parseNumbers(a.profile, radii, kMaxRadii)) {
        return fail("--profile " + a.profile.substr(0, 64) +
                    ": expected at most 1000 comma-separated finite radii");
    }
    FastSSS2Params p;
    p.ior = float(a.ior);
    // Keeps the phase away from -1 and 1: 1.5 becomes 0.99. std::clamp is no guard against NaN, so
    // the finite test above has to stay ahead of it.
    p.phaseG = std::clamp(float(a.phase), -0.99f, 0.99f);
    p.scatterMode = scatterMode;
    // p needs its index, phase and mode before this call; its fresnelA and singleScatterConst are
    // read for the output further down.
    precomputeDiffusion(p, a.table);
    // Colours out of range are clamped, not refused: a diffuse colour of 1.2,-1,0.5 is used as
    // 1,0,0.5. The scatter colour has no upper limit.
    diffuse = {clamp01(diffuse.r), clamp01(diffuse.g), clamp01(diffuse.b)};
    scatter = {clampLow(scatter.r), clampLow(scatter.g), clampLow(scatter.b)};
    ScatterCoefficients c;
    const float factor =
        initScatterCoefficients(c, p, diffuse, scatter, 1.0f, 0.0f, coefficientMode);
    const float fdr = diffuseFresnel(p.ior);
    // ordered_json keeps keys in the order they are added, so the order of the statements below is
    // the order of the output.
    nlohmann::ordered_json out;
    out["fdr"] = shortest(fdr);
    out["fresnelA"] = shortest(p.fresnelA);
    out["C"] = shortest(singleScatterC(p.ior));
    out["singleScatterConst"] = shortest(p.singleScatterConst);
    out["factor"] = shortest(factor);
    out["diffuseReflectance"] = colourJson(c.diffuseReflectance);
    out["sigmaA"] = colourJson(c.sigmaA);
    out["sigmaSPrime"] = colourJson(c.sigmaSPrime);
    out["albedoPrime"] = colourJson(c.albedoPrime);
    out["sigmaTPrime"] = colourJson(c.sigmaTPrime);
    out["sigmaTr"] = colourJson(c.sigmaTr);
    out["diffusionD"] = colourJson(c.diffusionD);
    out["halfSigmaS"] = colourJson(c.halfSigmaS);
    out["realizedReflectance"] = colourJson(c.realizedReflectance);
    out["sigmaT"] = colourJson(c.sigmaT);
    out["singleAlbedo"] = colourJson(c.singleAlbedo);
    out["zr"] = colourJson(c.zr);
    out["zv"] = colourJson(c.zv);
    // The key is added only when radii were asked for, so output without --profile has no
    // "profile" at all.
    if (!a.profile.empty()) {
        auto profile = nlohmann::ordered_json::array();
        for (float r : radii) {
            // dipoleProfile is given the squared radius, so 2 goes in as 4, and a radius of -2
            // gives the same result.
            profile.push_back(colourJson(dipoleProfile(c, r * r)));
        }
        out["profile"] = profile;
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

const Command<SssArgs> kSss{
    "bsdf sss", "the subsurface coefficients of a closure's index, phase and colours",
    "Prints one JSON object: fdr, fresnelA, C, singleScatterConst, factor, then the coefficient\n"
    "rows diffuseReflectance, sigmaA, sigmaSPrime, albedoPrime, sigmaTPrime, sigmaTr, diffusionD,\n"
    "halfSigmaS, realizedReflectance, sigmaT, singleAlbedo, zr and zv (three numbers each), as\n"
    "the subsurface adder makes them (phase clamped to [-0.99, 0.99], diffuse colour to [0, 1],\n"
    "scatter colour below at 0, scale 1, radius 0). --table inverts reflectances through the\n"
    "129-entry table. --profile adds \"profile\": the dipole profile Rd per radius.\n",
    [](CLI::App& app, SssArgs& a) {
        app.add_option("--ior", a.ior, "the relative index of refraction")
            ->required()
            ->type_name("N");
        app.add_option("--phase", a.phase, "the Henyey-Greenstein anisotropy g")->type_name("G");
        app.add_option("--scatter", a.scatter, "the scatter colour (mean free paths in mode 0)")
            ->type_name("R,G,B");
        app.add_option("--diffuse", a.diffuse, "the diffuse colour")->type_name("R,G,B");
        app.add_option("--coefficient-mode", a.coefficientMode,
                       "0 colour and mean free path, 1 albedo and extinction, 2 absorption and "
                       "scattering")
            ->type_name("M");
        app.add_option("--scatter-mode", a.scatterMode, "the closure's single_scatter value")
            ->type_name("S");
        app.add_flag("--table", a.table, "invert through the reflectance table");
        app.add_option("--profile", a.profile, "radii to evaluate the dipole profile at")
            ->type_name("R1,R2,...");
    },
    runSss};

// --- pack

struct PackArgs {
    std::string colour;
};

int runPack(const PackArgs& a) {
    Color c;
    if (!parseColour(a.colour, c)) {
        return fail("pack " + a.colour.substr(0, 64) + ": expected R,G,B of finite numbers");
    }
    uint8_t bytes[4];
    packIrradiance(c, bytes);
    // The bytes are unsigned and print as 0..255, so a negative mantissa shows in two's
    // complement: -3 appears as 253.
    std::printf("%d %d %d %d\n", bytes[0], bytes[1], bytes[2], bytes[3]);
    return 0;
}

const Command<PackArgs> kPack{
    "bsdf pack", "pack an irradiance into the per-element sink's four bytes",
    "Prints the four bytes (as integers 0..255): the three channels' mantissas as signed bytes\n"
    "and the shared exponent + 128; all 0 below 1e-32.\n",
    [](CLI::App& app, PackArgs& a) {
        app.add_option("COLOUR", a.colour, "the irradiance")->required()->type_name("R,G,B");
    },
    runPack};

} // namespace

} // namespace kovatool
