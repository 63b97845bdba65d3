/*
 * Writes a gradient's keys as text and rebuilds a gradient from such text. Copying makes two
 * passes over the keys, one for the count in the header and one for the lines. Pasting reads all
 * keys into a local list before touching the gradient, so a refused header leaves it as it was.
 * After that the gradient is emptied and refilled in position order.
 */
#include "fluid/ui/gradient_clipboard.h"

#include "fluid/ui/clipboard_tokens.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace TRNGUI {

std::string gradientClipboardText(const IxtRamps::Gradient& gradient) {
    const int n = gradient.keyCount();
    const bool all = !gradient.hasSelection();
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // Keys past the end of selected count as unselected. The loop below repeats this test, so
        // the count matches the lines written.
        count += (all || (i < gradient.selected.count && gradient.selected[i])) ? 1 : 0;
    }
    std::string out = "TrnGradient\n" + std::to_string(count) + "\n";
    char line[192];
    for (int i = 0; i < n; ++i) {
        if (!all && !(i < gradient.selected.count && gradient.selected[i])) {
            continue;
        }
        std::snprintf(line, sizeof line, "%f %f %f %f\n", double(gradient.positions.keys[i].v),
                      double(gradient.colours[0].keys[i].v), double(gradient.colours[1].keys[i].v),
                      double(gradient.colours[2].keys[i].v));
        for (char* c = line; *c; ++c) {
            if (*c == ',') {
                *c = '.'; // the process's numeric locale may write ','
            }
        }
        out += line;
    }
    return out;
}

bool pasteGradientText(IxtRamps::Gradient& gradient, const char* text, size_t length) {
    if (!text) {
        return false;
    }
    ClipboardTokens tokens(text, length);
    std::string first;
    if (!tokens.next(first, false) || first != "TrnGradient") {
        return false;
    }
    int count = 0;
    if (!tokens.integer(count) || count <= 0) {
        return false;
    }
    struct Key {
        float position, colour[3];
    };
    std::vector<Key> keys;
    // count is only an upper limit, and no memory is reserved from it. A key with a missing or
    // non-finite number is dropped whole.
    for (int i = 0; i < count; ++i) {
        Key k{};
        if (!tokens.real(k.position) || !tokens.real(k.colour[0]) || !tokens.real(k.colour[1]) ||
            !tokens.real(k.colour[2]) || !std::isfinite(k.position) ||
            !std::isfinite(k.colour[0]) || !std::isfinite(k.colour[1]) ||
            !std::isfinite(k.colour[2])) {
            break;
        }
        keys.push_back(k);
    }
    // Sorted insertion puts a key after the ones at the same position: a stable sort.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key& a, const Key& b) { return a.position < b.position; });
    IxtRamps::Gradient fresh;
    fresh.mode = 7;
    gradient.assign(fresh);
    gradient.mode = 7;
    // All but the last are appended in order; the last goes through addKey, which prepares the
    // splines once (adding each through addKey would scan and prepare every time).
    const bool no = false;
    // Writing i + 1 < size() keeps an empty list from wrapping below zero.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        // Taken once before positions grows, so colours and selected use the same index.
        const int at = gradient.positions.count;
        gradient.positions.insertKey(at, keys[i].position, false);
        for (int c = 0; c < 3; ++c) {
            gradient.colours[c].insertKey(at, keys[i].colour[c], false);
        }
        gradient.selected.insert(at, &no);
    }
    // With no key read, the gradient stays empty and the paste still succeeds.
    if (!keys.empty()) {
        gradient.addKey(keys.back().position, keys.back().colour);
    }
    return true;
}

} // namespace TRNGUI
