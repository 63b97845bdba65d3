// kova fluid curve and gradient: render ramps read from the tool's small text form, evaluated,
// edited and plotted on the module's pixel surface.
#include "fluid/util/ci_wnd.h"
#include "fluid/util/ramps.h"
#include "fluid/util/text_tokenizer.h"
#include "platform/os/regular_file.h"
#include "tools/kova/common/rgb_png.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// Limits both curve points and gradient keys. The two error messages spell the number out, so they
// must change with it.
constexpr int kMaxPoints = 100000;

// Gives the same words that fluidPointType() accepts, for the listing of points.
const char* typeName(int t) {
    switch (t) {
    case IxtRamps::Linear:
        return "linear";
    case IxtRamps::Spline:
        return "spline";
    case IxtRamps::FreeBezier:
        return "free";
    case IxtRamps::SmoothBezier:
        return "smooth";
    case IxtRamps::InHandle:
        return "in";
    case IxtRamps::OutHandle:
        return "out";
    default:
        return "unknown";
    }
}

// Lines of words from FILE; '#' starts a comment.
struct Reader {
    std::string file;
    TRNUtils::TextTokenizer text;
    // Counts every physical line, blank and comment lines included, so that fail() reports the
    // number an editor shows.
    int line = 0;
    // Set by fail() only; a plain end of input leaves it empty, which is how callers can rely on
    // the return value of the read functions alone.
    std::string error;

    bool open(const std::string& path) {
        file = path;
        return text.text.loadFile(path.c_str());
    }
    // The next line's words; false at the end.
    bool next(std::vector<std::string>& words) {
        for (;;) {
            if (text.position >= text.text.length()) {
                return false;
            }
            const int start = text.position;
            const char* s = text.text.c_str();
            int end = start;
            while (end < text.text.length() && s[end] != '\n') {
                ++end;
            }
            // Steps over the newline. On a last line without one, the position ends up one past
            // the length, which is why the end test uses >=. For "a\nb" the positions are 0, 2 and
            // 4, against a length of 3.
            text.position = end + 1;
            ++line;
            std::string l(s + start, size_t(end - start));
            const size_t hash = l.find('#');
            if (hash != std::string::npos) {
                l.resize(hash);
            }
            TRNUtils::TextTokenizer t(l.c_str());
            words.clear();
            for (TRNUtils::TrnString w; t.nextToken(w);) {
                words.push_back(w.c_str());
            }
            // Lines with no words are skipped, so a true result promises at least one word and
            // callers may use words[0] directly.
            if (!words.empty()) {
                return true;
            }
        }
    }
    // Returns false each time, so that a reader can record the message and give up in one return
    // statement.
    bool fail(const std::string& message) {
        error = file + ":" + std::to_string(line) + ": " + message;
        return false;
    }
    // The whole word has to be a number: "1.5x" leaves text behind and is refused, as are "nan",
    // "inf" and a value such as 1e50 that overflows a float. out is written only on success.
    bool number(const std::string& w, float& out) {
        TRNUtils::TextTokenizer t(w.c_str());
        float v = 0;
        char* end = nullptr;
        const float strict = std::strtof(w.c_str(), &end);
        (void)t;
        if (end == w.c_str() || *end || !std::isfinite(strict)) {
            return fail("'" + w + "' is not a finite number");
        }
        v = strict;
        out = v;
        return true;
    }
};

// Input that cannot be read ends the command with exit code 2. Flushing stdout first keeps earlier
// results ahead of the message when both streams go to one place.
int readError(const char* command, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid %s: %s\n", command, message.c_str());
    return 2;
}

// Appends the file's points to c in file order, without sorting or clearing, and leaves the check
// of the result to isValid() in the callers. A repeated range line overrides the earlier one, and
// a file without points still succeeds.
bool readCurve(Reader& r, IxtRamps::MultiCurve& c) {
    std::vector<std::string> w;
    while (r.next(w)) {
        if (w[0] == "range") {
            if (w.size() != 5) {
                return r.fail("range expects MINX MINY MAXX MAXY");
            }
            if (!r.number(w[1], c.minX) || !r.number(w[2], c.minY) || !r.number(w[3], c.maxX) ||
                !r.number(w[4], c.maxY)) {
                return false;
            }
            continue;
        }
        const int type = fluidPointType(w[0]);
        // fluidPointType() returns 0 for a word it does not know; no accepted type has that value.
        if (!type) {
            return r.fail("unknown point type '" + w[0] + "'");
        }
        if (w.size() != 3) {
            return r.fail("a point is TYPE X Y");
        }
        float x = 0, y = 0;
        if (!r.number(w[1], x) || !r.number(w[2], y)) {
            return false;
        }
        if (c.pointCount() >= kMaxPoints) {
            return r.fail("more than 100000 points");
        }
        c.insertPoint(c.pointCount(), type, x, y);
    }
    return true;
}

// Reads mode and key lines in any order into g. A known word with the wrong number of values falls
// through to the last branch and gets the general message.
bool readGradient(Reader& r, IxtRamps::Gradient& g) {
    std::vector<std::string> w;
    while (r.next(w)) {
        if (w[0] == "mode" && w.size() == 2) {
            float m = 0;
            if (!r.number(w[1], m)) {
                return false;
            }
            // The mode arrives as a float, so 2.5 is refused because floor gives 2. The range is
            // tested before the conversion to int.
            if (m != std::floor(m) || m < 0 || m > 7) {
                return r.fail("mode expects 0 to 7");
            }
            g.mode = int(m);
        } else if (w[0] == "key" && w.size() == 5) {
            float p = 0, c[3];
            if (!r.number(w[1], p) || !r.number(w[2], c[0]) || !r.number(w[3], c[1]) ||
                !r.number(w[4], c[2])) {
                return false;
            }
            if (g.keyCount() >= kMaxPoints) {
                return r.fail("more than 100000 keys");
            }
            g.addKey(p, c);
        } else {
            return r.fail("expected 'mode N' or 'key POS R G B'");
        }
    }
    return true;
}

// Maps curve coordinates to surface pixels: x0 lands on column 0 and x1 on column w - 1. With x0 =
// 0, x1 = 2 and w = 101, x = 1 gives column 50. Both spans must be nonzero.
struct Frame {
    float x0, x1, y0, y1;
    int w, h;
    float px(float x) const { return (x - x0) / (x1 - x0) * float(w - 1); }
    float py(float y) const { return (y - y0) / (y1 - y0) * float(h - 1); }
};

// Copies the surface row by row into packed RGB and returns an empty string on success. A pixel
// holds red in its lowest byte, so 0x30C0FF is written as FF C0 30.
std::string writeSurface(TRNUtils::CIWnd& s, const std::string& path) {
    std::vector<uint8_t> rgb(size_t(s.width) * size_t(s.height) * 3);
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const uint32_t p = s.pixel(x, y);
            uint8_t* q = &rgb[(size_t(y) * size_t(s.width) + size_t(x)) * 3];
            q[0] = uint8_t(p), q[1] = uint8_t(p >> 8), q[2] = uint8_t(p >> 16);
        }
    }
    return writeRgbPng(path, s.width, s.height, rgb);
}

// Draws back to front: guide lines, border, curve, then points. The curve needs at least one
// point, because the bounds start from c.x[0]; runFluidCurve() checks this before the call.
int plotCurve(const IxtRamps::MultiCurve& c, const FluidCurveOptions& o) {
    TRNUtils::CIWnd s;
    if (!s.resizeSurface(o.plotWidth, o.plotHeight)) {
        return fluidFailure("the surface could not be allocated");
    }
    float x0 = c.x[0], x1 = c.x[0], y0 = c.y[0], y1 = c.y[0];
    for (int i = 0; i < c.pointCount(); ++i) {
        x0 = std::fmin(x0, c.x[i]), x1 = std::fmax(x1, c.x[i]);
        y0 = std::fmin(y0, c.y[i]), y1 = std::fmax(y1, c.y[i]);
    }
    // Points spanning x from 0 to 10 get a margin of 0.8 on each side. Without the lower limit,
    // points that all share one x or y would leave Frame a zero span to divide by.
    const float mx = std::fmax((x1 - x0) * 0.08f, 1e-3f), my = std::fmax((y1 - y0) * 0.12f, 1e-3f);
    Frame f{x0 - mx, x1 + mx, y0 - my, y1 + my, s.width, s.height};
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 9; ++x) {
            // Nine vertical and five horizontal guides, with the last ones exactly on the far
            // edge: at width 257 the columns are 0, 32, 64 up to 256.
            const int gx = x * (s.width - 1) / 8, gy = y * (s.height - 1) / 4;
            s.fillRect(gx, 0, 1, s.height, 0x303030);
            s.fillRect(0, gy, s.width, 1, 0x303030);
        }
    }
    s.drawDashedRect(0, 0, s.width - 1, s.height - 1);
    // From here on, heights come from py(), which is 0 at the lowest value and grows upwards.
    s.surfaceFlags |= TRNUtils::CIWnd::kYUp;
    // The curve: its values at every column joined by lines.
    for (int col = 0; col < s.width; ++col) {
        // The inverse of px(): the column is turned back into a curve x, so every column gets its
        // own evaluation.
        const float x = f.x0 + (f.x1 - f.x0) * float(col) / float(s.width - 1);
        const float y = f.py(c.evaluate(x, o.mode));
        if (col == 0) {
            s.moveTo(float(col), y);
        } else {
            s.lineTo(float(col), y, 0x30C0FF);
        }
    }
    for (int i = 0; i < c.pointCount(); ++i) {
        const float x = f.px(c.x[i]), y = f.py(c.y[i]);
        if (IxtRamps::isHandle(c.types[i])) {
            const int key = c.handleKeyIndex(i);
            // A handle without a key has no line to draw. The line comes before the marker so that
            // the marker lies on top of it.
            if (key >= 0) {
                s.drawLine(f.px(c.x[key]), f.py(c.y[key]), x, y, 0x909090);
            }
            s.drawEllipse(x, y, 3.5f, 3.5f, 0xFFFFFF, false);
        } else {
            s.drawEllipse(x, y, 3.5f, 3.5f, 0xFFFFFF, true);
        }
    }
    const std::string error = writeSurface(s, o.plot);
    if (!error.empty()) {
        return fluidFailure(error);
    }
    std::printf("wrote %s: %d x %d\n", o.plot.c_str(), s.width, s.height);
    return 0;
}

} // namespace

// Accepts a type as a word or as its number, matched exactly and with case. Returns 0 for anything
// else, including "2".
int fluidPointType(const std::string& t) {
    static const struct {
        const char* name;
        int type;
    } kTypes[] = {{"linear", 1}, {"spline", 3}, {"free", 4}, {"smooth", 5}, {"in", 6}, {"out", 7},
                  {"1", 1},      {"3", 3},      {"4", 4},    {"5", 5},      {"6", 6},  {"7", 7}};
    for (const auto& k : kTypes) {
        if (t == k.name) {
            return k.type;
        }
    }
    return 0;
}

// Reads, checks, optionally edits, then prints and plots. Because the edit comes first, the
// listing, the evaluated values and the picture all show the edited curve.
int runFluidCurve(const FluidCurveOptions& o) {
    Reader r;
    std::string why;
    // Only the "not a regular file" reason stops here; for any other reason the open below fails
    // or succeeds by itself.
    if (!KovaOS::isRegularFile(o.file.c_str(), &why) && why == KovaOS::kNotRegularFile) {
        return readError("curve", o.file + ": " + why);
    }
    if (!r.open(o.file)) {
        return readError("curve", o.file + ": cannot read the file");
    }
    IxtRamps::MultiCurve c;
    if (!readCurve(r, c)) {
        return readError("curve", r.error);
    }
    if (!c.isValid()) {
        return fluidFailure("the points do not form a valid curve");
    }
    c.rebuildSplines();
    // A negative index means no edit was asked for. The upper bound can be tested only now, when
    // the number of points is known.
    if (o.makeIndex >= 0) {
        if (o.makeIndex >= c.pointCount()) {
            std::fprintf(stderr, "kova fluid: --make: there is no point %d\n", o.makeIndex);
            return 2;
        }
        const bool changed = c.setPointType(o.makeIndex, o.makeType, o.width, 0, o.mode);
        std::printf("setPointType: %s\n", changed ? "true" : "false");
        // The edit may have changed the points that the splines were built from, so they are built
        // again before anything is evaluated.
        c.rebuildSplines();
    }
    if (o.points) {
        for (int i = 0; i < c.pointCount(); ++i) {
            std::printf("%d %s %.9g %.9g\n", i, typeName(c.types[i]), double(c.x[i]),
                        double(c.y[i]));
        }
    }
    for (float x : o.eval) {
        std::printf("%.9g %.9g\n", double(x), double(c.evaluate(x, o.mode)));
    }
    if (!o.plot.empty()) {
        if (c.pointCount() == 0) {
            return fluidFailure("an empty curve has nothing to plot");
        }
        return plotCurve(c, o);
    }
    return 0;
}

// Evaluates the gradient at the requested positions and, if asked, paints it as one full-height
// strip per column with its keys marked on top.
int runFluidGradient(const FluidGradientOptions& o) {
    Reader r;
    if (!r.open(o.file)) {
        return readError("gradient", o.file + ": cannot read the file");
    }
    IxtRamps::Gradient g;
    if (!readGradient(r, g)) {
        return readError("gradient", r.error);
    }
    for (float p : o.eval) {
        float c[3];
        g.evaluate(p, c);
        std::printf("%.9g %.9g %.9g %.9g\n", double(p), double(c[0]), double(c[1]), double(c[2]));
    }
    if (!o.plot.empty()) {
        TRNUtils::CIWnd s;
        if (!s.resizeSurface(o.plotWidth, o.plotHeight)) {
            return fluidFailure("the surface could not be allocated");
        }
        for (int x = 0; x < s.width; ++x) {
            float c[3];
            // Columns run from 0 to 1 inclusive; a surface one column wide would otherwise divide
            // by zero.
            g.evaluate(s.width > 1 ? float(x) / float(s.width - 1) : 0.0f, c);
            // Packs red into the lowest byte, the order writeSurface() unpacks. A component of 0.5
            // gives 127.5, which lround turns into 128.
            const uint32_t colour = uint32_t(std::lround(c[0] * 255)) |
                                    uint32_t(std::lround(c[1] * 255)) << 8 |
                                    uint32_t(std::lround(c[2] * 255)) << 16;
            s.fillRect(x, 0, 1, s.height, colour);
        }
        for (int i = 0; i < g.keyCount(); ++i) {
            // Key positions use the same 0 to 1 scale as the columns, so a marker sits on the
            // column that shows its key.
            const float x = g.positions.keys[i].v * float(s.width - 1);
            s.drawEllipse(x, float(s.height - 6), 4, 4, 0xFFFFFF, true);
            s.drawEllipse(x, float(s.height - 6), 4.5f, 4.5f, 0x000000, false);
        }
        const std::string error = writeSurface(s, o.plot);
        if (!error.empty()) {
            return fluidFailure(error);
        }
        std::printf("wrote %s: %d x %d\n", o.plot.c_str(), s.width, s.height);
    }
    return 0;
}

// Returns an empty string on success, otherwise the message. The points are added to the caller's
// curve, and those read before an error stay in it. rebuildSplines() is not called here, whereas
// runFluidCurve() calls it before evaluating.
std::string readFluidCurveFile(const std::string& path, IxtRamps::MultiCurve& curve) {
    Reader r;
    if (!r.open(path)) {
        return path + ": cannot read the file";
    }
    if (!readCurve(r, curve)) {
        return r.error;
    }
    return curve.isValid() ? std::string() : path + ": the points do not form a valid curve";
}

// Returns an empty string on success, otherwise the message; keys read before an error stay in the
// gradient.
std::string readFluidGradientFile(const std::string& path, IxtRamps::Gradient& gradient) {
    Reader r;
    if (!r.open(path)) {
        return path + ": cannot read the file";
    }
    return readGradient(r, gradient) ? std::string() : r.error;
}

} // namespace kovatool
