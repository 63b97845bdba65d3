/*
 * Implements three independent helpers: reading a float from a node's property text, reporting a
 * render message once, and managing buckets of a hopscotch hash map. The property reader
 * normalizes the text's ending, cuts out one line and parses what follows its equals sign. The
 * only state kept here is a numeric locale created on first use.
 */
#include "fluid/mesher/host/host_utils.h"

#include "platform/host/inode.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <new>
#include <string>

namespace {

std::string narrow(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

std::u16string widen(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) {
        out.push_back(char16_t(c));
    }
    return out;
}

// "C" numeric parsing without touching the process's locale, which other threads use.
locale_t cLocale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    return c;
}

} // namespace

bool getUserPropFloat(INode* node, const char* name, float& out) {
    if (!node || !name) {
        return false;
    }
    MSTR buffer;
    node->GetUserPropBuffer(buffer);
    std::string text = narrow(buffer.str());
    if (!text.empty() && text.back() != '\n') {
        text += "\r\n";
        node->SetUserPropBuffer(MSTR(widen(text)));
    }
    node->GetUserPropBuffer(buffer);
    text = narrow(buffer.str());
    if (text.empty()) {
        return false;
    }
    const size_t at = text.find(name);
    if (at == std::string::npos) {
        return false;
    }
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
        end = text.size() - 1;
    }
    // With name "a", the text "a = 1,5\r\n" yields the line "a = 1,5", then the value " 1,5",
    // which becomes " 1.5" and parses as 1.5 since strtof_l skips leading blanks.
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    std::string value = line.substr(eq + 1);
    for (char& c : value) {
        if (c == ',') {
            c = '.';
        }
    }
    char* stop = nullptr;
    // If the locale could not be created, parsing falls back to the process's current one.
    const float v =
        cLocale() ? strtof_l(value.c_str(), &stop, cLocale()) : std::strtof(value.c_str(), &stop);
    // An unmoved stop pointer means no number was read. Trailing text after a number is ignored.
    if (stop != value.c_str()) {
        out = v;
    }
    return true;
}

int64_t reportOnce(std::atomic<int64_t>& flag, const char* message, RenderProgressReporter* r) {
    int64_t expected = 0;
    // On failure the exchange writes the flag's current value into expected, which is what later
    // callers get back.
    if (!flag.compare_exchange_strong(expected, 1)) {
        return expected;
    }
    // The flag is already set here, so a first call without a reporter uses up the single report.
    if (!r) {
        return 0;
    }
    if (message) {
        r->report(message);
    }
    return r->setProgress(1);
}

bool isRenderAborted(RenderProgressReporter* r) {
    return r && r->isAborted();
}

HopscotchMap::Bucket* HopscotchMap::allocBuckets(int64_t count) {
    if (count <= 0) {
        return nullptr;
    }
    return new (std::nothrow) Bucket[size_t(count)];
}

void HopscotchMap::freeBuckets(Bucket* buckets) {
    delete[] buckets;
}

bool HopscotchMap::moveFreeSlotCloser(int64_t h, Bucket* buckets, int64_t w, int64_t n) {
    if (!buckets || n <= 0) {
        return false;
    }
    // Valid as an index mask only for a power-of-two count: 16 slots give mask 15, which also
    // wraps negative sums into range.
    const int64_t mask = n - 1;
    const int64_t c = cursor;
    const int64_t d = (h + c) & mask;
    // Starts at the slot farthest before the free one, so the first match gives the longest jump.
    for (int64_t i = 0; i < w; ++i) {
        const int64_t slot = (h + c + i - w) & mask;
        Bucket& entry = buckets[slot];
        const int64_t e = int64_t(uint32_t(entry.hash)) & mask;
        // An entry may move only if the free slot stays less than w steps from its own home; the
        // second test handles wrapping. With n 16 and w 4, home 15 and free slot 1 give 1 + 16 -
        // 15 = 2, which is allowed.
        if ((e < d && d - e < w) || (d < e && d + n - e < w)) {
            Bucket& free = buckets[d];
            free.value = entry.value;
            free.extra = entry.extra;
            free.hash = entry.hash;
            free.key = entry.key;
            entry.key = nullptr;
            // With home 2, cursor 5 and w 4, the free slot is 7 and slots 3 to 6 are tried. A move
            // out of slot 4 (i = 1) sets the cursor to 2, and 2 + 2 is that slot.
            cursor = c + i - w;
            return true;
        }
    }
    return false;
}
