/*
 * Turns an asset name from a scene into the path of a regular file that can be opened for reading.
 * resolveAsset joins a relative name to the scene base path, expands environment variables and
 * tries the result as it stands, then in the directories of KOVA_ASSETS_PATH; a callback may
 * overrule the outcome, and a miss may abort the render. The directory list is built on first need
 * by loadAssetsPathList and shared until setAssetsSearchPath drops it, after which the next search
 * builds it again.
 */
#include "scene/preview/asset_search.h"

#include "core/critical_section_lock.h"
#include "core/text_encoding.h"
#include "core/text_utils.h"
#include "platform/kova/render/message_sink.h"
#include "platform/os/clock.h"
#include "scene/lang/path_utils.h"
#include "scene/lang/scene_text_utils.h"
#include "scene/preview/asset_search_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KUtils {

namespace {

// Longest candidate the directory search tries.
constexpr size_t kMaxCandidateLength = 2047;
// Existence tests slower than this are reported.
constexpr uint32_t kSlowCheckMs = 1000;

const char kAssetsPathVariable[] = "KOVA_ASSETS_PATH";
const char kSceneBasePathVariable[] = "KOVA_SCENE_BASE_PATH";

// Guards the list and every read and write of KOVA_ASSETS_PATH; made on first use, so that a
// resolution from another static initialiser finds it.
CriticalSection& listLock() {
    static ModuleLock lock;
    return lock;
}

// Null until built; replaced whole, never changed in place, so a reader's copy stays valid.
std::shared_ptr<const CharString>& listSlot() {
    static std::shared_ptr<const CharString> list;
    return list;
}

std::atomic<assetSearchTesting::ExistsFunction> g_directoryExists{nullptr};

bool directoryExists(const char* path) {
    // Loaded once into f, so the null test and the call use the same function even if another
    // thread swaps it in between.
    if (assetSearchTesting::ExistsFunction f = g_directoryExists.load()) {
        return f(path);
    }
    return fileExistsUtf8(path);
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool isDrivePath(const char* path) {
    return path && path[0] && path[1] == ':';
}

// Writes path only on a hit, so a failed search leaves the caller's name as it was. A candidate of
// 2047 characters is still tried, one of 2048 is not.
bool tryCandidate(const std::string& candidate, CharString& path) {
    if (candidate.size() > kMaxCandidateLength || !isAssetFile(candidate.c_str())) {
        return false;
    }
    path.assign(candidate.c_str());
    return true;
}

std::string nativePath(const char* path) {
    // The name as the platform's file calls take it ('\\' is a separator there too).
    std::string native = path;
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

bool existsNotRegular(const std::string& candidate) {
    struct stat info;
    return candidate.size() <= kMaxCandidateLength &&
           ::stat(nativePath(candidate.c_str()).c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

} // namespace

// The type is tested before the open because opening a FIFO for reading can block until a writer
// appears. The open itself is the test for read permission.
bool isAssetFile(const char* path) {
    if (!path || !*path) {
        return false;
    }
    const std::string native = nativePath(path);
    struct stat info;
    if (::stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

void applySceneBasePath(CharString& path) {
    const char* text = path.ptr();
    if (!text || !isRelativePath(text)) {
        return;
    }
    const char* base = std::getenv(kSceneBasePathVariable);
    // An empty base would turn every relative name into one under the root folder.
    if (!base || !*base) {
        return;
    }
    std::string joined = base;
    if (!isSeparator(joined.back())) {
        joined += '/';
    }
    // One leading separator of the name is dropped so that the join has a single one: base
    // "/scenes" and name "tex/a.png" give "/scenes/tex/a.png".
    joined += isSeparator(text[0]) ? text + 1 : text;
    path.assign(joined.c_str());
}

namespace {

// Calls accept(candidate) for each candidate of path in list, in the search's order, until it
// answers true; true when one did.
template <class Accept>
bool anyCandidate(const char* list, const char* given, Accept&& accept) {
    if (!list || !given) {
        return false;
    }
    const std::string whole = given;
    const size_t cut = whole.find_last_of("/\\");
    const std::string fileName = cut == std::string::npos ? whole : whole.substr(cut + 1);
    const bool drivePath = isDrivePath(given);

    const char* entry = list;
    while (*entry) {
        const char* end = std::strchr(entry, ';');
        const size_t length = end ? size_t(end - entry) : std::strlen(entry);
        // Skips the empty entries that ";;" or a leading ';' produces; back() below needs at least
        // one character.
        if (length > 0) {
            std::string directory(entry, length);
            // An entry already at the limit gets no separator: with a file name added it is too
            // long, and both accept functions here refuse it.
            if (length < kMaxCandidateLength && !isSeparator(directory.back())) {
                directory += '/';
            }
            // The bare file name comes before the whole given path. For "tex/wood.png" and the
            // list "/a;/b" the order is /a/wood.png, /a/tex/wood.png, /b/wood.png,
            // /b/tex/wood.png. A drive path such as "C:/x.png" is tried by file name only.
            if (accept(directory + fileName) || (!drivePath && accept(directory + whole))) {
                return true;
            }
        }
        if (!end) {
            break;
        }
        entry = end + 1;
    }
    return false;
}

} // namespace

bool searchAssetDirectories(const char* list, CharString& path) {
    return anyCandidate(list, path.ptr(), [&](const std::string& candidate) {
        return tryCandidate(candidate, path);
    });
}

// The lock is held for the whole build, so other threads wait for one result instead of repeating
// slow directory checks. Callers get a shared pointer and can go on reading their list after the
// slot has been reset.
std::shared_ptr<const CharString> loadAssetsPathList(KovaMessageSink* sink) {
    CriticalSectionLock hold(listLock());
    std::shared_ptr<const CharString>& slot = listSlot();
    // An empty list counts as built too: with the variable unset, the environment is not read
    // again until the slot is reset.
    if (slot) {
        return slot;
    }
    std::string list;
    if (const char* value = std::getenv(kAssetsPathVariable)) {
        Table<CharString> entries;
        splitString(value, ';', entries);
        for (const CharString& entry : entries) {
            const uint32_t start = KovaOS::getTickCount();
            const bool exists = directoryExists(entry.c_str());
            // Unsigned subtraction stays right across a wrap of the counter: from 4294967290 to 10
            // gives 16.
            const uint32_t elapsed = KovaOS::getTickCount() - start;
            if (elapsed > kSlowCheckMs && sink) {
                sink->info("Time for checking KOVA_ASSETS_PATH path \"%s\" : %.2f seconds! Path "
                           "was %saccessible.\n",
                           entry.c_str(), double(elapsed) * 0.001, exists ? "" : "not ");
                sink->info("Removing \"%s\" from the KOVA_ASSETS_PATH environment variable will "
                           "speed up rendering!\n",
                           entry.c_str());
            }
            // A directory that is missing now stays out until the list is rebuilt, even if it
            // appears later.
            if (exists) {
                list += entry.c_str();
                list += ';';
            }
        }
    }
    slot = std::make_shared<const CharString>(list.c_str());
    return slot;
}

void setAssetsSearchPath(const char* directory, KovaMessageSink* sink) {
    if (!directory || !*directory) {
        return;
    }
    // The new directory goes in front and is searched first: "/tex" with an old value of "/a;/b"
    // gives "/tex/;/a;/b".
    std::string value = directory;
    value += "/;";
    {
        CriticalSectionLock hold(listLock());
        const char* old = std::getenv(kAssetsPathVariable);
        if (old && std::strstr(old, value.c_str())) {
            return;
        }
        if (old) {
            value += old;
        }
        // setenv copies the whole value; putenv would keep a buffer of ours.
        setenv(kAssetsPathVariable, value.c_str(), 1);
        // Done under the same lock as the setenv, so no list built from the old value can remain
        // in the slot.
        listSlot().reset();
    }
    if (sink) {
        sink->report("Setting assets search paths to \"%s\"", value.c_str());
    }
}

bool resolveAsset(CharString& path, KovaMessageSink* sink, AssetCallback* callback,
                  int abortOnMissing, int a, int b, int c) {
    // Kept because the steps below rewrite path; after a miss the callback and the error message
    // get the name as it was given, not its expanded form.
    const CharString given = path;
    bool found = false;
    if (path.ptr()) {
        {
            // The environment is read under the lock that guards its writes.
            CriticalSectionLock hold(listLock());
            applySceneBasePath(path);
            expandEnvironmentVariables(path);
        }
        found = isAssetFile(path.ptr());
        if (!found) {
            // loadAssetsPathList takes the list lock itself; the scope above has already released
            // it.
            const std::shared_ptr<const CharString> list = loadAssetsPathList(sink);
            if (list && !list->isEmpty()) {
                found = searchAssetDirectories(list->ptr(), path);
            }
        }
    }
    if (!found) {
        path = given;
    }
    if (callback) {
        // The callback's answer replaces the search result, so it can turn a miss into a success
        // and prevent the abort, or reject a file that was found. It is called for a null path as
        // well.
        found = found ? callback->assetFound(path, b) : callback->assetMissing(path, c, a, b);
    }
    if (!found && abortOnMissing && sink) {
        sink->error("Missing asset \"%s\"; aborting render", path.c_str());
        sink->abortRender(1);
    }
    return found;
}

// Prepares the name and orders the candidates as resolveAsset does, but asks whether one of them
// exists as something other than a regular file, such as a directory. A name that does not exist
// at all answers false.
bool findNonRegularAsset(const CharString& given) {
    if (!given.ptr()) {
        return false;
    }
    CharString path = given;
    {
        CriticalSectionLock hold(listLock());
        applySceneBasePath(path);
        expandEnvironmentVariables(path);
    }
    if (existsNotRegular(path.c_str())) {
        return true;
    }
    const std::shared_ptr<const CharString> list = loadAssetsPathList(nullptr);
    return list && !list->isEmpty() && anyCandidate(list->ptr(), path.c_str(), existsNotRegular);
}

bool findAssetFile(CharString& path, KovaMessageSink* sink, AssetCallback* callback,
                   int abortOnMissing, int x) {
    return resolveAsset(path, sink, callback, abortOnMissing, 0, 0, x);
}

namespace assetSearchTesting {

// Null brings back the real file test. A list that is already built is not checked again, so
// discardList is needed for the change to show.
void setDirectoryExistsFunction(ExistsFunction function) {
    g_directoryExists.store(function);
}

// Does not build the list: null means that none has been built since the start or the last reset.
std::shared_ptr<const CharString> currentList() {
    CriticalSectionLock hold(listLock());
    return listSlot();
}

void discardList() {
    CriticalSectionLock hold(listLock());
    listSlot().reset();
}

} // namespace assetSearchTesting
} // namespace KUtils
