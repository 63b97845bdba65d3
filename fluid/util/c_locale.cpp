#include "fluid/util/c_locale.h"

#include <cstdlib>
#include <locale.h>

namespace TRNUtils {

namespace {

// Made once; never freed, as threads may convert until the process ends.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

} // namespace

double strtodC(const char* text, char** end) {
    return strtod_l(text, end, cLocale());
}

float strtofC(const char* text, char** end) {
    return strtof_l(text, end, cLocale());
}

long strtolC(const char* text, char** end, int base) {
    return strtol_l(text, end, base, cLocale());
}

} // namespace TRNUtils
