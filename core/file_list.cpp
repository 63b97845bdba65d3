#include "core/file_list.h"

#include "platform/os/file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace KUtils {

namespace {

// The position of the last separator of either kind, or -1.
int lastSeparator(const char* text) {
    int last = -1;
    for (int i = 0; text && text[i]; ++i) {
        if (text[i] == '/' || text[i] == '\\') {
            last = i;
        }
    }
    return last;
}

} // namespace

void StringList::clear() {
    for (int i = 0; i < m_count; ++i) {
        delete[] m_items[i];
    }
    delete[] m_items;
    m_items = nullptr;
    m_count = 0;
}

const char* StringList::get(int i) const {
    return m_items && i >= 0 && i < m_count ? m_items[i] : nullptr;
}

bool listDirectory(StringList* out, const char* pattern) {
    if (!out || !pattern) {
        return false;
    }
    KovaOS::FindData entry;
    KovaOS::SearchHandle search = KovaOS::findFirstFile(pattern, &entry, KovaOS::FindDetail::names);
    if (!search) {
        return false;
    }
    const std::string prefix(pattern, size_t(lastSeparator(pattern) + 1));
    std::vector<char*> names;
    char** items = nullptr;
    try {
        do {
            const char* name = entry.fileName;
            if (std::strcmp(name, ".") == 0 || std::strncmp(name, "..", 2) == 0) {
                continue;
            }
            const size_t length = prefix.size() + std::strlen(name);
            names.push_back(nullptr); // the slot first, so that a failed allocation leaks nothing
            char* item = names.back() = new char[length + 1];
            std::memcpy(item, prefix.data(), prefix.size());
            std::memcpy(item + prefix.size(), name, length - prefix.size() + 1);
        } while (KovaOS::findNextFile(search, &entry));
        if (!names.empty()) {
            items = new char*[names.size()];
        }
    } catch (...) {
        KovaOS::findClose(search);
        for (char* item : names) {
            delete[] item;
        }
        throw;
    }
    KovaOS::findClose(search);

    std::copy(names.begin(), names.end(), items);
    out->clear();
    out->m_items = items;
    out->m_count = int(names.size());
    return true;
}

} // namespace KUtils
