// kova blackbody: the colour of a black body at a temperature in one of the working spaces.
#include "core/colour_science.h"
#include "tools/kova/command.h"

#include <cstdio>

namespace {

// Used both for text that is not a number and for a number out of range, so the user sees one
// message for either.
constexpr const char* kTemperatureProblem = "the temperature must be a number of kelvin, 0 or more";

struct Args {
    double kelvin = 0.0;
    // Kept as text so that an absent argument (empty, meaning linear sRGB) differs from a given
    // "0".
    std::string space;
};

// Both checks end in usageError(), which throws, so the code below them runs only on good values.
int run(const Args& args) {
    // What float can hold; -0 is 0 K, not a negative temperature.
    if (args.kelvin < 0.0 || args.kelvin > 3.4e38) {
        kovatool::usageError(kTemperatureProblem);
    }
    const float kelvin = args.kelvin == 0.0 ? 0.0f : float(args.kelvin);
    int space = KUtils::kSpaceLinearSrgb;
    if (!args.space.empty()) {
        const std::string& s = args.space;
        // Exactly one digit is accepted, so "01" and "1.0" are refused. The length is tested
        // first, which makes s[0] the whole argument; "2" then becomes 50 - 48 = 2.
        if (s.size() != 1 || s[0] < '0' || s[0] >= '0' + KUtils::kBlackBodySpaceCount) {
            kovatool::usageError("the space must be 0 (CIE RGB), 1 (linear sRGB) or 2 (ACEScg)");
        }
        space = s[0] - '0';
    }
    const KUtils::ColorRGB c = KUtils::blackBodyColor(kelvin, space);
    std::printf("%.6f %.6f %.6f\n", c.r, c.g, c.b);
    return 0;
}

const kovatool::Command<Args> kCommand{
    "blackbody", "print the RGB colour of a black body at a temperature",
    "Integrates Planck's law at KELVIN against the CIE 1964 colour-matching\n"
    "functions and prints the red, green and blue components in working space\n"
    "SPACE, scaled so that they average 1:\n"
    "  0  CIE RGB (white E)\n"
    "  1  linear sRGB (Rec. 709 primaries, D65; the default)\n"
    "  2  ACEScg (AP1 primaries, ACES white)\n"
    "In spaces 1 and 2 a 6500 K black body is (1, 1, 1). 0 K gives black.\n",
    [](CLI::App& app, Args& args) {
        kovatool::addNumber(app, "KELVIN", args.kelvin, "the temperature in kelvin, 0 or more",
                            kTemperatureProblem)
            ->required();
        app.add_option("SPACE", args.space, "the working space: 0, 1 or 2 (default 1)");
    },
    run};

} // namespace
