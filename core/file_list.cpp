#include "core/file_list.h"

#include "platform/os/file.h"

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
    // The item array and the texts are one block (see listDirectory).
    delete[] reinterpret_cast<char*>(m_items);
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
    // Every path goes into one block behind the item array: a large folder costs two
    // allocations, not one per entry.
    std::string texts;
    std::vector<size_t> starts;
    try {
        do {
            const char* name = entry.fileName;
            if (std::strcmp(name, ".") == 0 || std::strncmp(name, "..", 2) == 0) {
                continue;
            }
            starts.push_back(texts.size());
            texts += prefix;
            texts.append(name, std::strlen(name) + 1);
        } while (KovaOS::findNextFile(search, &entry));
    } catch (...) {
        KovaOS::findClose(search);
        throw;
    }
    KovaOS::findClose(search);

    char** items = nullptr;
    if (!starts.empty()) {
        const size_t arrayBytes = starts.size() * sizeof(char*);
        char* block = new char[arrayBytes + texts.size()];
        items = reinterpret_cast<char**>(block);
        std::memcpy(block + arrayBytes, texts.data(), texts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            items[i] = block + arrayBytes + starts[i];
        }
    }
    out->clear();
    out->m_items = items;
    out->m_count = int(starts.size());
    return true;
}

} // namespace KUtils
