/*
 * Carries Windows-style loader, path and file-search calls over to dlopen and the POSIX file
 * calls. UTF-16 arguments are narrowed to UTF-8 bytes on entry and names are widened on the way
 * out, with undecodable bytes escaped so that they survive the round trip. Failures leave a code
 * through setLastError; a failed load also keeps its text per thread, which formatMessage prefers
 * for the two load codes, so it has to be asked on the thread that failed. The count of live
 * handles is shared by the whole process.
 */
#include "platform/os/library.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KovaOS {

namespace {

std::atomic<int> g_liveHandles{0};
thread_local std::string t_loaderText; // dlerror's text of the thread's last failed load

constexpr uint32_t kEscapeBase = 0x100000;

// UTF-16 to UTF-8: escaped bytes (U+100000 + b) come back as the byte itself.
std::string narrow(const char16_t* text) {
    std::string out;
    for (const char16_t* s = text; s && *s; ++s) {
        uint32_t c = *s;
        // At the last unit s[1] is the terminator, which fails the range test, so nothing past the
        // end is read. Example: DBC0 DCFF joins to 0x1000FF, which the escape branch below turns
        // back into the byte FF.
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00);
            ++s;
        }
        if (c >= kEscapeBase && c <= kEscapeBase + 0xFF) {
            out += char(c - kEscapeBase);
        } else if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to UTF-16: a byte that starts no valid sequence travels as U+100000 + byte.
std::u16string widen(const std::string& text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
    auto put = [&out](uint32_t c) {
        if (c < 0x10000) {
            out += char16_t(c);
        } else {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    };
    while (*p) {
        const unsigned char b = *p;
        int n = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
        uint32_t c = n == 0 ? b : n == 1 ? b & 0x1F : n == 2 ? b & 0x0F : b & 0x07;
        bool valid = n >= 0;
        for (int i = 1; valid && i <= n; ++i) {
            // A failed byte ends the loop, and the terminating zero is no continuation byte, so a
            // sequence cut short never reads past the string.
            valid = (p[i] & 0xC0) == 0x80;
            c = (c << 6) | (p[i] & 0x3F);
        }
        static constexpr uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (C0 AF gives 0x2F, below 0x80), surrogates and values beyond
        // Unicode. A real U+100041 is refused too, since it would read back as the byte 41; its
        // four bytes are escaped one by one instead. Testing valid first keeps n = -1 from
        // indexing kSmallest.
        valid = valid && c >= kSmallest[n] && c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF) &&
                !(c >= kEscapeBase && c <= kEscapeBase + 0xFF);
        if (valid) {
            put(c);
            p += n + 1;
        } else {
            put(kEscapeBase + b);
            // One byte only: the next may start a valid sequence.
            ++p;
        }
    }
    return out;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

void copyFindData(const FindData& from, FindDataW* to) {
    to->attributes = from.attributes;
    to->size = from.size;
    to->lastWriteTime = from.lastWriteTime;
    const std::u16string name = widen(from.fileName);
    // At most 259 units are copied, which leaves room for the terminator; a longer name is cut.
    const size_t n = std::min(name.size(), sizeof to->fileName / sizeof(char16_t) - 1);
    std::memcpy(to->fileName, name.data(), n * sizeof(char16_t));
    to->fileName[n] = 0;
}

// A pattern whose last part holds no wildcard names one file, found as Windows finds it,
// without regard to ASCII case: the name as it is on disk (itself when it exists so, or when
// nothing matches).
std::string caseFreeName(const std::string& pattern) {
    size_t slash = pattern.size();
    while (slash > 0 && !isSeparator(pattern[slash - 1])) {
        --slash;
    }
    const std::string name = pattern.substr(slash);
    struct stat st {};
    // An exact match on disk wins over a name that differs in case, and a pattern with wildcards
    // is handed on unchanged.
    if (name.empty() || name.find_first_of("*?") != std::string::npos ||
        stat(pattern.c_str(), &st) == 0) {
        return pattern;
    }
    const std::string folder = pattern.substr(0, slash);
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) {
        return pattern;
    }
    std::string found = pattern;
    while (const dirent* d = readdir(dir)) {
        if (strcasecmp(d->d_name, name.c_str()) == 0) {
            found = folder + d->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

LibraryHandle loadLibraryW(const char16_t* path) {
    std::string name = narrow(path);
    // Done before the search for '/', so that dir\x.so counts as a name with a folder.
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (name.empty()) {
        t_loaderText = "no library name";
        setLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (name.find('/') == std::string::npos) {
        name = "./" + name; // dlopen would search the library path for a bare name
    }
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        t_loaderText = name + ": " + std::strerror(errno);
        // ENOTDIR, where a path leads through a plain file, counts as missing like ENOENT.
        setLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND
                                                         : errorFromErrno(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // Opening a FIFO or device could block or run on without end.
        t_loaderText = name + ": not a regular file";
        setLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // Clears any older error, so that the text read below belongs to this dlopen.
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // Copied, because later loader calls may overwrite the string dlerror returns.
        t_loaderText = why ? why : "the library could not be loaded";
        // A library it needs that is missing reads as the module not found, as on Windows.
        const bool missing =
            t_loaderText.find("cannot open shared object file") != std::string::npos;
        setLastError(missing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    g_liveHandles.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

bool freeLibrary(LibraryHandle handle) {
    if (!handle) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (dlclose(handle) != 0) {
        // Drops the pending text so that no later dlerror call picks it up.
        dlerror();
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    g_liveHandles.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void* getProcAddress(LibraryHandle handle, const char* name) {
    // A null handle is refused here because glibc's dlsym would take it as RTLD_DEFAULT and search
    // the global scope.
    if (!handle || !name) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        dlerror();
        setLastError(ERROR_PROC_NOT_FOUND);
    }
    return symbol;
}

int liveLibraryHandles() {
    return g_liveHandles.load(std::memory_order_relaxed);
}

uint32_t getFullPathNameW(const char16_t* path, char16_t* buffer, uint32_t units,
                          char16_t** filePart) {
    if (filePart) {
        *filePart = nullptr;
    }
    const std::string given = narrow(path);
    if (given.empty() || !buffer || units == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text = given;
    if (!isSeparator(text[0])) {
        std::vector<char> cwd(PATH_MAX + 1);
        if (!getcwd(cwd.data(), cwd.size())) {
            setLastError(errorFromErrno(errno));
            return 0;
        }
        text = std::string(cwd.data()) + "/" + text;
    }
    // Exactly two equal separators in front are kept: //server/x stays, while ///x becomes /x.
    const bool leadingPair = text.size() >= 2 && isSeparator(text[0]) && text[1] == text[0] &&
                             !(text.size() > 2 && isSeparator(text[2]));
    // The parts between separators, "." and ".." resolved; ".." never climbs above the root.
    std::vector<std::string> parts;
    size_t at = 0;
    // After a trailing separator at equals text.size(), which gives one empty part that is
    // skipped; end + 1 then ends the loop.
    while (at <= text.size()) {
        size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) {
            ++end;
        }
        const std::string part = text.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    // Taken from the path as given, since resolving has removed the dots: /a/b/.. leaves the part
    // a and counts as trailing, giving /a/.
    size_t lastStart = given.size();
    while (lastStart > 0 && !isSeparator(given[lastStart - 1])) {
        --lastStart;
    }
    const std::string last = given.substr(lastStart);
    const bool trailing = last.empty() || last == "." || last == "..";
    std::string full = leadingPair ? "/" : "";
    for (const std::string& part : parts) {
        full += "/" + part;
    }
    // With no parts this also yields the root, so full is never empty and wide.back() below is
    // valid.
    if (parts.empty() || trailing) {
        full += "/";
    }
    const std::u16string wide = widen(full);
    // The terminator needs a unit as well: seven units fit a buffer of eight, eight do not.
    if (wide.size() + 1 > units) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
    buffer[wide.size()] = 0;
    if (filePart && wide.back() != u'/') {
        *filePart = buffer + wide.rfind(u'/') + 1;
    }
    return uint32_t(wide.size());
}

std::string formatMessage(uint32_t code) {
    // Only a failed load replaces this text; a load that succeeds leaves it in place.
    if ((code == ERROR_MOD_NOT_FOUND || code == ERROR_BAD_EXE_FORMAT) && !t_loaderText.empty()) {
        return t_loaderText;
    }
    if (code == ERROR_BAD_EXE_FORMAT) {
        return "The file is not a valid library.\r\n";
    }
    if (code == ERROR_PROC_NOT_FOUND) {
        return "The specified procedure could not be found.\r\n";
    }
    const char* text = getSystemMessage(code);
    return text ? text : "";
}

SearchHandle findFirstFileW(const char16_t* pattern, FindDataW* data) {
    FindData found{};
    SearchHandle search = findFirstFile(caseFreeName(narrow(pattern)).c_str(), &found);
    // data may be null, and stays untouched when nothing matches.
    if (search && data) {
        copyFindData(found, data);
    }
    return search;
}

bool findNextFileW(SearchHandle search, FindDataW* data) {
    FindData found{};
    // A failed step leaves data as the previous match filled it.
    if (!findNextFile(search, &found)) {
        return false;
    }
    if (data) {
        copyFindData(found, data);
    }
    return true;
}

} // namespace KovaOS
