// kova bsdf spectrum: the colour-matching lookup at one wavelength and, given an IOR and an Abbe
// number, the dispersed index of refraction there.
#include "shader/bsdf/spectrum.h"
#include "tools/kova/command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kovatool {

namespace {

using namespace KUtils;

// Prints the colour-matching values at one wavelength and, when an index and an Abbe number are
// both given, the index of refraction there. The options are checked first; then wavelengthToXYZ
// gets the wavelength in nanometres and dispersedIOR gets it in micrometres. Results are printed
// through shortest, which picks the number of digits. A refused option ends in this function,
// which flushes stdout, prints the message and returns the exit status 1.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova bsdf: %s\n", message.c_str());
    return 1;
}

// The shortest decimal that reads back as the same float.
std::string shortest(float v) {
    char text[32];
    // Tries 1 digit, then 2, and so on: 1.52 goes through "2" and "1.5" before "1.52" reads back
    // equal. Nine digits are enough for a finite float, so the loop leaves a matching text. NaN
    // equals nothing and runs through to the last try.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(v));
        if (std::strtof(text, nullptr) == v) {
            break;
        }
    }
    return text;
}

struct SpectrumArgs {
    double nm = 0.0;
    double ior = 0.0;
    double abbe = 0.0;
    // These tell a given option from the 0 it starts with, so that one given without the other can
    // be refused.
    bool hasIor = false, hasAbbe = false;
};

int runSpectrum(const SpectrumArgs& a) {
    // Wider than the 360..710 nm of the tables: beyond those the xyz line holds zeros, while the
    // ior line is still worked out.
    if (!std::isfinite(a.nm) || a.nm < 1.0 || a.nm > 10000.0) {
        return fail("NM: expected a wavelength in 1..10000 nm");
    }
    if (a.hasIor != a.hasAbbe) {
        return fail("--ior and --abbe go together");
    }
    if (a.hasIor && (!std::isfinite(a.ior) || !(a.ior > 0.0) || a.ior > 1e6)) {
        return fail("--ior: expected a number above 0 (at most 1e6)");
    }
    if (a.hasAbbe && (!std::isfinite(a.abbe) || !(a.abbe > 0.0) || a.abbe > 1e30)) {
        return fail("--abbe: expected a number above 0");
    }
    const XYZ v = wavelengthToXYZ(float(a.nm));
    std::printf("xyz %s %s %s\n", shortest(v.x).c_str(), shortest(v.y).c_str(),
                shortest(v.z).c_str());
    if (a.hasIor) {
        // The wavelength goes in as micrometres, so 500 nm becomes 0.5. The division is done in
        // double before the cast.
        const float n = dispersedIOR(float(a.nm / 1000.0), float(a.ior), float(a.abbe));
        std::printf("ior %s\n", shortest(n).c_str());
    }
    return 0;
}

const Command<SpectrumArgs> kSpectrum{
    "bsdf spectrum", "the colour-matching values and dispersed index at a wavelength",
    "Prints \"xyz X Y Z\": the colour-matching tables (360..710 nm, 5 nm steps, linear between;\n"
    "0 outside [360, 710)) at NM nanometres. With --ior N --abbe V also \"ior I\": the index of\n"
    "refraction at NM by Cauchy's two-term formula through the Abbe number (N itself at\n"
    "589.2 nm).\n",
    [](CLI::App& app, SpectrumArgs& a) {
        app.add_option("NM", a.nm, "the wavelength in nanometres (1..10000)")
            ->required()
            ->type_name("NM");
        app.add_option("--ior", a.ior, "the index of refraction at 589.2 nm")
            ->type_name("N")
            ->each([&a](const std::string&) { a.hasIor = true; });
        app.add_option("--abbe", a.abbe, "the Abbe number")
            ->type_name("V")
            ->each([&a](const std::string&) { a.hasAbbe = true; });
    },
    runSpectrum};

} // namespace

} // namespace kovatool
