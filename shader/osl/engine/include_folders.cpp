/*
 * Builds the list of OSL include folders from an environment variable and provides the path
 * handling used to look for stdosl.h in a folder. Paths are brought to one form, with backslashes
 * and with dot segments resolved, and are turned to forward slashes only for the file system call.
 * The shared list is made once, during loading, so later changes to the variable have no effect on
 * it.
 */
#include "shader/osl/engine/include_folders.h"

#include "core/text_utils.h"
#include "platform/os/regular_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace KovaOSL {

using KUtils::CharString;

std::string includeVariableText(const char* value) {
    // A null value, meaning the variable is not set, is printed as empty text; appending a null
    // pointer to a string would be undefined.
    return std::string("OSL include variable is ") + kIncludeVariable + "=" + (value ? value : "");
}

std::string missingStandardHeaderText() {
    return std::string("Could not find stdosl.h. Please check ") + kIncludeVariable;
}

IncludeFolderList& IncludeFolderList::instance() {
    static IncludeFolderList list(std::getenv(kIncludeVariable));
    return list;
}

// The module's list is built while the module loads, from the variable's value then.
[[maybe_unused]] static IncludeFolderList& kBuiltAtLoad = IncludeFolderList::instance();

IncludeFolderList::IncludeFolderList(const char* value) {
    folders.reserve(100, true);
    addFolders(value);
    // Remembers how many folders came from the variable; those that addFolders appends later
    // follow after them.
    systemCount = folders.count();
}

// Folders are separated by semicolons and blank pieces are dropped, so "a;;b" adds a and b.
// Duplicates are kept, and the text is stored as written, without normalizing.
void IncludeFolderList::addFolders(const char* text) {
    if (!text || !*text)
        return;
    KUtils::Table<CharString> pieces;
    KUtils::splitString(text, ';', pieces);
    for (CharString& piece : pieces) {
        char* p = piece.writablePtr();
        if (!p)
            continue;
        KUtils::trimWhitespace(p);
        if (*p)
            folders.append(CharString(p));
    }
}

void IncludeFolderList::removeAt(int index) {
    const int n = folders.count();
    if (index < 0 || index >= n)
        return;
    // Shifts the later folders down by one, which keeps their order; the last entry is then
    // surplus and is cut off.
    for (int i = index; i + 1 < n; ++i)
        folders[i] = std::move(folders[i + 1]);
    folders.setCount(n - 1);
}

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

// Turns either kind of slash into a backslash and runs of them into one, except that a leading
// pair stays double. For example //srv//a/./b/../c becomes \\srv\a\c.
CharString normalizePath(const char* text) {
    if (!text || !*text)
        return CharString();
    std::string out;
    out.reserve(std::strlen(text));
    const char* p = text;
    if (isSeparator(p[0]) && isSeparator(p[1])) {
        out = "\\\\";
        p += 2;
    }
    while (*p) {
        if (isSeparator(*p)) {
            out += '\\';
            while (isSeparator(*p))
                ++p;
        } else {
            out += *p++;
        }
    }
    CharString result(out.c_str());
    collapseDotSegments(result);
    return result;
}

// Expects backslashes only, as a forward slash is not seen as a separator here. C:\a\..\..\b
// becomes C:\b because the drive cannot be left, whereas a\..\..\b becomes ..\b.
void collapseDotSegments(CharString& path) {
    const char* text = path.ptr();
    if (!text || !*text)
        return;
    const std::string all(text);
    std::string prefix;
    size_t at = 0;
    // The leading backslashes are held apart from the segments, so a lone root keeps its backslash
    // although a final one is otherwise cut.
    if (all.compare(0, 2, "\\\\") == 0) {
        prefix = "\\\\";
        at = 2;
    } else if (all[0] == '\\') {
        prefix = "\\";
        at = 1;
    }
    std::vector<std::string> parts;
    for (size_t start = at;;) {
        const size_t cut = all.find('\\', start);
        parts.push_back(
            all.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    auto isDrive = [](const std::string& c) { return c.size() == 2 && c[1] == ':'; };
    auto onlyDots = [](const std::vector<std::string>& kept) {
        for (const std::string& c : kept)
            if (c != "." && c != "..")
                return false;
        return true;
    };
    std::vector<std::string> kept;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& c = parts[i];
        const bool last = i + 1 == parts.size();
        if (c == ".") {
            if (i == 0 && prefix.empty())
                kept.push_back(c); // a leading ".", alone or before a backslash, stays
            continue;              // elsewhere removed, at the end cut
        }
        if (c == "..") {
            if (parts.size() == 1 && prefix.empty()) {
                kept.push_back(c); // ".." alone is no segment to resolve
            } else if (kept.empty() || onlyDots(kept)) {
                // Going up from a segment that is itself made of dots would cancel it wrongly:
                // ..\.. must stay two levels up.
                kept.push_back(c); // nothing to go up from: kept
            } else if (isDrive(kept.back()) && kept.size() == 1 && prefix.empty()) {
                // the drive is the root
            } else {
                kept.pop_back();
            }
            continue;
        }
        if (c.empty() && (last || i == 0))
            continue; // a final single backslash is cut
        if (c.empty())
            continue;
        kept.push_back(c);
    }
    std::string out = prefix;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i)
            out += '\\';
        out += kept[i];
    }
    path = out.c_str();
}

CharString joinPath(const char* folder, const char* name) {
    if (!folder || !*folder)
        return normalizePath(name);
    if (!name || !*name)
        return normalizePath(folder);
    const CharString f = normalizePath(folder);
    const CharString n = normalizePath(name);
    const char* nt = n.c_str();
    // A name with a drive or a double backslash stands on its own and the folder is ignored. A
    // single leading backslash does not count: C:\inc and \x.h give C:\inc\x.h.
    if ((nt[0] && nt[1] == ':') || (nt[0] == '\\' && nt[1] == '\\'))
        return n;
    const std::string joined = std::string(f.c_str()) + "\\" + nt;
    CharString result(joined.c_str());
    // Needed again after joining, since leading dots in the name can only now be resolved: C:\a
    // with ..\b gives C:\b.
    collapseDotSegments(result);
    return result;
}

std::string nativePath(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

CharString findStandardHeader(const char* folder) {
    if (!folder || !*folder)
        return CharString();
    CharString joined = joinPath(folder, "stdosl.h");
    // Only the test uses forward slashes; the caller receives the backslash form, or an empty
    // string if there is no such regular file.
    if (!KovaOS::isRegularFile(nativePath(joined.c_str()).c_str()))
        return CharString();
    return joined;
}

// Asks the descriptor for the size, which leaves the stream's read position where it was. A null
// stream or a failing query gives -1, distinct from the 0 of an empty file.
int64_t fileLength(FILE* file) {
    if (!file)
        return -1;
    const int fd = ::fileno(file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

} // namespace KovaOSL
