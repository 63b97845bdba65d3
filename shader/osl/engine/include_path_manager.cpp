/*
 * Edits and searches one shared include list on behalf of an engine object. Paths are normalised
 * on the way in and before a search, but stored entries are compared as they stand. An entry's
 * position decides its kind: indexes below systemCount are system folders, and additions go to the
 * end, so that boundary stays valid. The export of user folders is built on the same enumeration
 * that callers use.
 */
#include "shader/osl/engine/include_path_manager.h"

#include <string>

namespace KovaOSL {

namespace {

// _stricmp's rule: ASCII letters compared without case, bytes otherwise.
bool equalsIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        // Bytes above 127 are left alone, so accented letters in UTF-8 match only when identical.
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
        // Reached only when both bytes are equal, so a zero here means both texts end together; a
        // mere prefix has already failed above.
        if (!x)
            return true;
    }
}

// The user folders, each with ";".
class ExportPaths final : public IncludePathManager::EnumCallback {
public:
    bool proc(const Path& p) override {
        if (!p.isSystem) {
            text += p.path;
            text += ';';
        }
        return true;
    }
    std::string text;
};

} // namespace

void IncludePathManager::addPath(const char* path, bool force) {
    if (!path || !*path)
        return;
    if (!force && findPath(path) != -1)
        return;
    // Normalising comes first and covers the whole text; addFolders then splits it at ";".
    m_list.addFolders(normalizePath(path).c_str());
}

bool IncludePathManager::removePath(const char* path) {
    const int32_t i = findPath(normalizePath(path).c_str());
    // A null or empty path normalises to the empty text, which findPath never finds, so it also
    // answers true.
    if (i == -1)
        return true;
    if (i < m_list.systemCount)
        return false;
    // Only the first match goes, so a folder added twice by force needs two calls.
    m_list.removeAt(i);
    return true;
}

int32_t IncludePathManager::findPath(const char* path) {
    if (!path || !*path)
        return -1;
    const KUtils::CharString wanted = normalizePath(path);
    for (int i = 0; i < m_list.folders.count(); ++i)
        if (equalsIgnoringCase(m_list.folders[i].c_str(), wanted.c_str()))
            return i;
    return -1;
}

void IncludePathManager::enumPaths(EnumCallback& callback) {
    for (int i = 0; i < m_list.folders.count(); ++i) {
        const char* text = m_list.folders[i].c_str();
        // Only the exact text "." is skipped; ".." and ".\x" are still reported.
        if (!*text || (text[0] == '.' && !text[1]))
            continue;
        if (!callback.proc({text, i < m_list.systemCount}))
            return;
    }
}

KUtils::CharString IncludePathManager::getAdditionalIncludePaths() {
    ExportPaths exporter;
    enumPaths(exporter);
    return KUtils::CharString(exporter.text.c_str());
}

} // namespace KovaOSL
