/*
 * Turns a curve into clipboard text and back. Copying first marks the points to take, because
 * their number is written ahead of them, and then prints the marked ones. Pasting reads tokens
 * into a separate curve and assigns it to the caller's curve only after the checks, so a refused
 * text leaves the caller's points untouched.
 */
#include "fluid/ui/diagram_clipboard.h"

#include "fluid/ui/clipboard_tokens.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace TRNGUI {

namespace {

using IxtRamps::MultiCurve;

bool knownKind(int t) {
    return t == IxtRamps::Linear || t == IxtRamps::Spline || t == IxtRamps::FreeBezier ||
           t == IxtRamps::SmoothBezier || t == IxtRamps::InHandle || t == IxtRamps::OutHandle;
}

// Kinds and coordinates are tested first, so isValid() is asked only about known kinds and finite
// numbers. For an empty curve its answer alone decides.
bool soundCurve(const MultiCurve& c) {
    for (int i = 0; i < c.pointCount(); ++i) {
        if (!knownKind(c.types[i]) || !std::isfinite(c.x[i]) || !std::isfinite(c.y[i])) {
            return false;
        }
    }
    return c.isValid();
}

} // namespace

std::string diagramClipboardText(const MultiCurve& curve) {
    const int n = curve.pointCount();
    // Flags instead of a list of indexes: marking a point twice has no effect. They all start true
    // when nothing is selected.
    std::vector<bool> take(size_t(n > 0 ? n : 0), !curve.hasSelection());
    if (curve.hasSelection()) {
        for (int i = 0; i < n; ++i) {
            if (!curve.selected[i]) {
                continue;
            }
            if (!IxtRamps::isHandle(curve.types[i])) {
                take[size_t(i)] = true;
                continue;
            }
            const int key = curve.handleKeyIndex(i);
            if (key < 0) {
                continue;
            }
            for (int j : {curve.inHandleIndex(key), key, curve.outHandleIndex(key)}) {
                if (j >= 0) {
                    take[size_t(j)] = true;
                }
            }
        }
    }
    int count = 0;
    for (bool t : take) {
        count += t ? 1 : 0;
    }
    std::string out = "TrnDiagram\n" + std::to_string(count) + "\n";
    // Holds the longest line: a float under "%f" takes up to 47 characters (sign, 39 digits,
    // point, six decimals), so two of them with separators, kind and terminator stay below 128.
    char line[128];
    for (int i = 0; i < n; ++i) {
        if (take[size_t(i)]) {
            // "%f" in the C locale: snprintf's decimal point follows the process locale, so
            // a ',' is put back to '.'.
            std::snprintf(line, sizeof line, "%f %f %d\n", double(curve.x[i]), double(curve.y[i]),
                          int(curve.types[i]));
            for (char* c = line; *c; ++c) {
                if (*c == ',') {
                    *c = '.';
                }
            }
            out += line;
        }
    }
    return out;
}

bool pasteDiagramText(MultiCurve& curve, const char* text, size_t length) {
    if (!text) {
        return false;
    }
    ClipboardTokens tokens(text, length);
    std::string first;
    if (!tokens.next(first, false) || first != "TrnDiagram") {
        return false;
    }
    int count = 0;
    if (!tokens.integer(count) || count <= 0) {
        return false;
    }
    MultiCurve pasted;
    pasted.minX = -FLT_MAX;
    pasted.minY = -FLT_MAX;
    pasted.maxX = FLT_MAX;
    pasted.maxY = FLT_MAX;
    for (int i = 0; i < count; ++i) {
        float x = 0, y = 0;
        int kind = 0;
        // All three fields are read before the insert, so a line that breaks off adds no point,
        // while the complete ones before it are kept.
        if (!tokens.real(x) || !tokens.real(y) || !tokens.integer(kind)) {
            break;
        }
        pasted.insertPoint(i, kind, x, y);
        if (pasted.pointCount() != i + 1) {
            return false; // no memory for the point: nothing changed
        }
    }
    if (!soundCurve(pasted)) {
        return false;
    }
    curve = pasted;
    curve.minX = -FLT_MAX;
    curve.minY = -FLT_MAX;
    curve.maxX = FLT_MAX;
    curve.maxY = FLT_MAX;
    curve.rebuildSplines();
    return true;
}

} // namespace TRNGUI
