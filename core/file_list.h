// Directory listings: an owned list of C strings and the entries matching a search pattern.
#pragma once

namespace KUtils {

// An owned list of C strings.
class StringList {
public:
    StringList() = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { clear(); }

    // The list empty (the same as clear).
    void init() { clear(); }
    // Frees every item and the array.
    void clear();
    // The item, or null when i is out of range.
    const char* get(int i) const;
    int count() const { return m_count; }

private:
    friend bool listDirectory(StringList* out, const char* pattern);

    char** m_items = nullptr;
    int m_count = 0;
};

// The entries matching a search pattern whose last component may hold '*' and '?', each as
// the pattern's folder part followed by the name, in the order the search reports them. "."
// and names starting with ".." are left out. False, with out untouched, when the search cannot
// start.
bool listDirectory(StringList* out, const char* pattern);

} // namespace KUtils
