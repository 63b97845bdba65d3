// Tests of locale-dependent number handling: a numeric locale whose decimal point is ',', and
// the C locale back afterwards. The build generates the locale for the test programs that
// define KOVA_TEST_LOCPATH.
#pragma once

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace KUtilsTesting {

// Selects a locale whose decimal point is ','; false when none can be had.
inline bool useCommaLocale() {
#ifdef KOVA_TEST_LOCPATH
    ::setenv("LOCPATH", KOVA_TEST_LOCPATH, 1);
#endif
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) &&
            std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            return true;
        }
    }
    return false;
}

struct CLocaleAfterwards {
    ~CLocaleAfterwards() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }
};

} // namespace KUtilsTesting
