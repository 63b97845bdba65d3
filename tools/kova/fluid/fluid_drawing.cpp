// kova fluid spline and surface: a spline through values, and primitives drawn on the module's
// pixel surface, written as a PNG.
#include "fluid/util/ci_wnd.h"
#include "fluid/util/trn_spline.h"
#include "platform/os/file.h"
#include "tools/kova/common/rgb_png.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

// Flags and keys go in first, and prepare runs once after the last key, before any query. The eval
// lines come out ahead of the inverse lines, each group in the order given.
int runFluidSpline(const FluidSplineOptions& o) {
    TRNUtils::TrnSpline s;
    s.flags = o.flags;
    for (float k : o.keys) {
        s.addKey(k, false);
    }
    s.prepare();
    for (float u : o.eval) {
        std::printf("eval %.9g %.9g %.9g\n", double(u), double(s.evaluate(u)),
                    double(s.derivative(u)));
    }
    for (float x : o.inverse) {
        std::printf("inverse %.9g %.9g\n", double(x), double(s.inverse(x)));
    }
    return 0;
}

namespace {

int opsError(const FluidSurfaceOptions& o, int line, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid: %s:%d: %s\n", o.ops.c_str(), line, message.c_str());
    return 2;
}

} // namespace

// Reads the whole operations file, then draws line by line on one surface, so later operations
// paint over earlier ones. The first bad line ends the run before the PNG is written.
int runFluidSurface(const FluidSurfaceOptions& o) {
    FILE* f = KovaOS::openCFile(o.ops.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "kova fluid: %s: %s\n", o.ops.c_str(), std::strerror(errno));
        return 2;
    }
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        text.append(chunk, n);
        // Checked after each chunk, so the text can pass the limit by less than one chunk of 4096
        // bytes before reading stops.
        if (text.size() > (64u << 20)) {
            std::fclose(f);
            return opsError(o, 0, "the file is larger than 64 MB");
        }
    }
    std::fclose(f);

    TRNUtils::CIWnd surface;
    if (!surface.resizeSurface(o.width, o.height)) {
        return fluidFailure("the surface could not be allocated");
    }
    // Adds to the flags the surface already has instead of replacing them.
    surface.surfaceFlags |=
        (o.yUp ? TRNUtils::CIWnd::kYUp : 0) | (o.normalised ? TRNUtils::CIWnd::kNormalised : 0);
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so that error messages match the
        // numbering in an editor.
        ++lineNo;
        // The cut applies to every operation, so a drawn text cannot contain this character.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::string op;
        if (!(words >> op)) {
            continue;
        }
        std::vector<std::string> args;
        std::string rest; // what follows the third argument, for text
        for (std::string w; words >> w;) {
            args.push_back(w);
            if (args.size() == 3) {
                std::getline(words, rest);
                const size_t start = rest.find_first_not_of(" \t");
                rest = start == std::string::npos ? "" : rest.substr(start);
                // Removes trailing blanks and the carriage return that a file with Windows line
                // ends leaves behind.
                while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) {
                    rest.pop_back();
                }
                if (op == "text") {
                    break;
                }
                std::istringstream more(rest);
                for (std::string m; more >> m;) {
                    args.push_back(m);
                }
                break;
            }
        }
        // Numbers as strtod reads them, so nan and inf reach the surface; colours in hex.
        bool bad = false;
        // A missing argument, or one with characters left over such as 12x, sets bad. The index is
        // tested before end is dereferenced, because end stays null when there is no argument.
        auto num = [&](size_t i) {
            char* end = nullptr;
            const double v = i < args.size() ? std::strtod(args[i].c_str(), &end) : 0;
            if (i >= args.size() || end == args[i].c_str() || *end) {
                bad = true;
            }
            return v;
        };
        auto integer = [&](size_t i) {
            const double v = num(i);
            // nan fails both comparisons and so counts as bad, which keeps the cast to int
            // defined. Fractions are cut off: 2.7 becomes 2.
            return v >= -2147483648.0 && v <= 2147483647.0 ? int(v) : (bad = true, 0);
        };
        auto colour = [&](size_t i) {
            char* end = nullptr;
            const unsigned long v = i < args.size() ? std::strtoul(args[i].c_str(), &end, 16) : 0;
            if (i >= args.size() || end == args[i].c_str() || *end || v > 0xFFFFFFFFul) {
                bad = true;
            }
            return uint32_t(v);
        };
        // Only records the problem; the operation still runs with 0 for what is missing. That does
        // no lasting harm, as bad is tested after the chain and stops the run without a picture.
        auto expect = [&](size_t lo, size_t hi) {
            if (args.size() < lo || args.size() > hi) {
                bad = true;
            }
        };
        if (op == "flags") {
            expect(1, 1);
            // Replaces the whole flags word, including the bits set from the command line, but
            // keeps the dirty bit on.
            surface.surfaceFlags = integer(0) | TRNUtils::CIWnd::kDirty;
        } else if (op == "fill") {
            expect(5, 5);
            surface.fillRect(integer(0), integer(1), integer(2), integer(3), colour(4));
        } else if (op == "plot") {
            expect(3, 3);
            surface.plot(float(num(0)), float(num(1)), colour(2));
        } else if (op == "line") {
            expect(5, 6);
            // The sixth argument is a second colour; 0 is passed when it is left out.
            surface.drawLine(float(num(0)), float(num(1)), float(num(2)), float(num(3)), colour(4),
                             args.size() > 5 ? colour(5) : 0);
        } else if (op == "lineto") {
            expect(3, 3);
            surface.lineTo(float(num(0)), float(num(1)), colour(2));
        } else if (op == "dashrect") {
            expect(4, 4);
            surface.drawDashedRect(integer(0), integer(1), integer(2), integer(3));
        } else if (op == "add") {
            expect(3, 3);
            surface.addToPixel(integer(0), integer(1), colour(2));
        } else if (op == "text") {
            if (args.size() != 3 || rest.empty()) {
                bad = true;
            }
            // The numbers are read into locals first, so bad is settled before the text is drawn.
            const float x = float(num(0)), y = float(num(1));
            const uint32_t c = colour(2);
            if (!bad) {
                surface.drawText(x, y, rest.c_str(), c);
            }
        } else if (op == "ellipse") {
            expect(6, 6);
            // The size is tested before args[5] is touched, since expect does not stop a line that
            // is too short.
            if (args.size() == 6 && args[5] != "filled" && args[5] != "outline") {
                bad = true;
            }
            surface.drawEllipse(float(num(0)), float(num(1)), float(num(2)), float(num(3)),
                                colour(4), args.size() == 6 && args[5] == "filled");
        } else {
            return opsError(o, lineNo, "unknown operation '" + op + "'");
        }
        if (bad) {
            return opsError(o, lineNo, "wrong arguments for '" + op + "'");
        }
    }
    // The factors are widened to size_t before multiplying, so a large picture does not overflow
    // int.
    std::vector<uint8_t> rgb(size_t(surface.width) * size_t(surface.height) * 3);
    for (int y = 0; y < surface.height; ++y) {
        for (int x = 0; x < surface.width; ++x) {
            const uint32_t p = surface.pixel(x, y);
            uint8_t* q = &rgb[(size_t(y) * size_t(surface.width) + size_t(x)) * 3];
            // The lowest byte is red, then green, then blue: pixel 0x0000FF becomes 255, 0, 0. The
            // top byte is dropped, as the PNG has three channels.
            q[0] = uint8_t(p), q[1] = uint8_t(p >> 8), q[2] = uint8_t(p >> 16);
        }
    }
    const std::string error = writeRgbPng(o.output, surface.width, surface.height, rgb);
    if (!error.empty()) {
        return fluidFailure(error);
    }
    std::printf("wrote %s: %d x %d\n", o.output.c_str(), surface.width, surface.height);
    return 0;
}

} // namespace kovatool
