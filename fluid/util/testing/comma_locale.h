// Test helper: a numeric locale whose decimal point is ',' for one scope (the build makes one
// for the tests); the C locale and LOCPATH are put back afterwards.
#pragma once

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace fluidTesting {

class CommaLocale {
public:
    CommaLocale() {
#ifdef KOVA_TEST_LOCPATH
        ::setenv("LOCPATH", KOVA_TEST_LOCPATH, 1);
#endif
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_NUMERIC, name) &&
                std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                m_active = true;
                return;
            }
        }
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const {
        return m_active;
    }

private:
    bool m_active = false;
};

} // namespace fluidTesting
