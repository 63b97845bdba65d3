// kova blackbody: the colour of a black body at a temperature in one of the working spaces.
#include "core/colour_science.h"
#include "tools/kova/command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a temperature in kelvin, and optionally the digit of a working space, into one printed
// line of three colour components. Both arguments are checked before blackBodyColor is called, and
// a bad one ends the run through usageError. The temperature is argv[1] and the space argv[2],
// hence an argc of 2 or 3.
int run(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        return kovatool::usageError("blackbody", "expects a temperature and an optional space");
    }
    errno = 0;
    char* end = nullptr;
    const double kelvin = std::strtod(argv[1], &end);
    // errno is cleared beforehand because strtod sets it on a range error but does not reset it.
    // The test of *end catches a tail as in "6500K". The upper bound lies just under the largest
    // float, about 3.4028e38, so the cast to float below stays finite.
    if (end == argv[1] || *end != '\0' || errno == ERANGE || !std::isfinite(kelvin) ||
        kelvin < 0.0 || kelvin > 3.4e38) {
        return kovatool::usageError("blackbody",
                                    "the temperature must be a number of kelvin, 0 or more");
    }
    int space = KUtils::kSpaceLinearSrgb;
    if (argc == 3) {
        const char* s = argv[2];
        // One character only, so "01" is refused and '2' gives 2. The test follows
        // kBlackBodySpaceCount, but the message and the help list the spaces by hand.
        if (std::strlen(s) != 1 || s[0] < '0' || s[0] >= '0' + KUtils::kBlackBodySpaceCount) {
            return kovatool::usageError("blackbody",
                                        "the space must be 0 (CIE RGB), 1 (linear sRGB) or 2 "
                                        "(ACEScg)");
        }
        space = s[0] - '0';
    }
    const KUtils::ColorRGB c = KUtils::blackBodyColor(float(kelvin), space);
    std::printf("%.6f %.6f %.6f\n", c.r, c.g, c.b);
    return 0;
}

} // namespace

KOVA_COMMAND("blackbody", "print the RGB colour of a black body at a temperature",
             "usage: kova blackbody KELVIN [SPACE]\n\n"
             "Integrates Planck's law at KELVIN against the CIE 1964 colour-matching\n"
             "functions and prints the red, green and blue components in working space\n"
             "SPACE, scaled so that they average 1:\n"
             "  0  CIE RGB (white E)\n"
             "  1  linear sRGB (Rec. 709 primaries, D65; the default)\n"
             "  2  ACEScg (AP1 primaries, ACES white)\n"
             "In spaces 1 and 2 a 6500 K black body is (1, 1, 1). 0 K gives black.\n",
             run);
