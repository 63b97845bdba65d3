// The diagram's X and Y edit boxes: the text a value shows and the value a typed text gives,
// and the numeric-locale guard of the module's number printing and parsing.
#pragma once

#include <string>

namespace TRNGUI {

// Switches LC_NUMERIC to "C" for its lifetime when the current decimal point is not '.', and
// restores the saved locale name afterwards. Process-wide (setlocale): another thread that
// formats numbers meanwhile sees the switch, so the edit boxes below do not use it.
class NumericLocaleGuard {
public:
    NumericLocaleGuard();
    ~NumericLocaleGuard();
    NumericLocaleGuard(const NumericLocaleGuard&) = delete;
    NumericLocaleGuard& operator=(const NumericLocaleGuard&) = delete;

    bool switched() const { return m_switched; }

private:
    char m_saved[256] = {};
    bool m_switched = false;
};

// value with decimals digits ("%.*f"), '.' as decimal point whatever the locale.
std::string formatEditValue(float value, int decimals);

// A typed text as "%f" reads it after every ',' became '.' (at most its first 32 characters;
// leading blanks skipped, trailing characters ignored), independently of the process locale.
// False for a text that holds no number, and for one that is not finite.
bool parseEditValue(const char* text, float& value);

} // namespace TRNGUI
