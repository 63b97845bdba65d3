/*
 * Prints and parses edit box numbers without changing the process locale, and separately provides
 * a guard that does change it for a scope. Both directions swap ',' for '.': after printing, and
 * before parsing.
 */
#include "fluid/ui/diagram_edit.h"

#include "fluid/util/c_locale.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace TRNGUI {

NumericLocaleGuard::NumericLocaleGuard() {
    const char* name = std::setlocale(LC_NUMERIC, nullptr);
    if (!name) {
        return;
    }
    // The string belongs to the C library and a later setlocale() may overwrite it, so it is
    // copied before the switch.
    std::strncpy(m_saved, name, sizeof m_saved - 1);
    const std::lconv* conv = std::localeconv();
    if (conv && conv->decimal_point && std::strcmp(conv->decimal_point, ".") != 0 && m_saved[0]) {
        std::setlocale(LC_NUMERIC, "C");
        m_switched = true;
    }
}

NumericLocaleGuard::~NumericLocaleGuard() {
    if (m_switched) {
        std::setlocale(LC_NUMERIC, m_saved);
    }
}

std::string formatEditValue(float value, int decimals) {
    // With at most 100 decimals the longest float takes 141 characters, so nothing is cut off.
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 100), double(value));
    for (char* c = text; *c; ++c) {
        if (*c == ',') {
            *c = '.';
        }
    }
    return text;
}

bool parseEditValue(const char* text, float& value) {
    if (!text) {
        return false;
    }
    char buf[33];
    // strncpy() writes no terminator when the text has 32 characters or more, hence the explicit
    // one below.
    std::strncpy(buf, text, 32);
    buf[32] = '\0';
    std::replace(buf, buf + std::strlen(buf), ',', '.');
    char* end = nullptr;
    const float v = TRNUtils::strtofC(buf, &end);
    if (end == buf || !std::isfinite(v)) {
        return false;
    }
    value = v;
    return true;
}

} // namespace TRNGUI
