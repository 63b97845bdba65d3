/*
 * Loads scene files for the preview and keeps each loaded scene under its requested path until the
 * file's stamp changes. A request compares stamps and, on a miss, fills a new KvsceneDesc: the
 * file is resolved and parsed, its objects are enumerated once for information, the asset importer
 * runs, and a second enumeration walks the scene. The desc carries the state these steps share:
 * the parsers, the chain of open files and the counters that limit nesting.
 */
#include "scene/preview/preview_cache.h"

#include "scene/lang/parser.h"
#include "scene/lang/path_utils.h"
#include "scene/preview/asset_importer.h"
#include "scene/preview/asset_search.h"
#include "scene/preview/scene_enumeration.h"

#include <sys/stat.h>

#include <cstring>

namespace KUtils::Kvscene::Preview {

// The search rewrites path to the file it found, so the stamp describes the resolved file. When
// nothing is found, the time and size keep their initial values.
FileStamp::FileStamp(const CharString& given) : path(given) {
    found = findAssetFile(path, nullptr, nullptr, 0, 0) ? 1 : 0;
    if (found) {
        int64_t bytes = 0;
        modificationTime = getFileModificationTimeNs(path.ptr(), &bytes);
        // Clamped before the cast, since a negative count would turn into a huge unsigned size.
        size = bytes > 0 ? uint64_t(bytes) : 0;
    }
}

namespace {

bool sameText(const CharString& a, const CharString& b) {
    return std::strcmp(a.c_str(), b.c_str()) == 0;
}

// Compares resolved paths, so a name that now leads to another folder counts as changed even if
// time and size agree.
bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return sameText(a.path, b.path) && a.modificationTime == b.modificationTime && a.size == b.size;
}

// The identity of a resolved file, when it can be read.
KvsceneDesc::NestedFile identify(const CharString& resolved) {
    KvsceneDesc::NestedFile file;
    file.path = resolved;
    std::string native = resolved.c_str();
    // stat takes only '/' as a separator on this platform, so the conversion is made on a copy.
    // file.path keeps the resolved text for later comparisons.
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    struct stat info;
    if (::stat(native.c_str(), &info) == 0) {
        file.device = uint64_t(info.st_dev);
        file.inode = uint64_t(info.st_ino);
        file.known = true;
    }
    return file;
}

// A size that is not positive counts as 0, so adding it can never lower desc->parsedBytes.
int64_t fileSize(const CharString& resolved) {
    int64_t bytes = 0;
    getFileModificationTimeNs(resolved.ptr(), &bytes);
    return bytes > 0 ? bytes : 0;
}

// Matches by requested text, by resolved text, or by device and inode. The last catches a file
// reached under another name, for instance through a symbolic link. Both sides must be known, or
// two files that could not be read might match by numbers that were never set.
bool inChain(const KvsceneDesc& desc, const char* requested, const KvsceneDesc::NestedFile& file) {
    for (const KvsceneDesc::NestedFile& link : desc.nestingChain) {
        if (sameText(link.path, CharString(requested)) || sameText(link.path, file.path) ||
            (file.known && link.known && link.device == file.device && link.inode == file.inode)) {
            return true;
        }
    }
    return false;
}

// The 0 tells the compiler that there are no arguments to check against the format here. The
// attribute needs this separate declaration because GCC does not accept it after the parameter
// list of a definition.
void printMessage(KvsceneDesc* desc, const char* format, const char* a, const char* b = nullptr)
    __attribute__((format(printf, 2, 0)));

void printMessage(KvsceneDesc* desc, const char* format, const char* a, const char* b) {
    if (PreviewLog* log = desc->settings.logSink) {
        log->printMessage(format, a, b);
    }
}

} // namespace

// Returns the parser for path, parsing the file when none is stored, or null when the file is
// refused, missing or faulty. The nesting checks come before the lookup so that an already parsed
// file cannot get round them.
Parser* getSceneParser(KvsceneDesc* desc, const char* path, bool nested,
                       KvsceneDesc::NestedFile* resolvedOut) {
    if (!path) {
        return nullptr;
    }
    KvsceneDesc::NestedFile file;
    if (nested) {
        if (desc->parentFiles.contains(path)) {
            printMessage(desc,
                         "KovaScene: Resolved nested *.kvscene file \"%s\" is pointing to the "
                         "parent file!\n",
                         path);
            return nullptr;
        }
        // loadSceneFile puts the top file in the chain first, hence '>': a chain of exactly
        // kMaxNestingDepth entries may still open one more file.
        if (int(desc->nestingChain.size()) > kMaxNestingDepth ||
            desc->nestedWalks >= kMaxNestedWalks) {
            printMessage(desc,
                         "KovaScene: Nested *.kvscene files go too deep or too often at "
                         "\"%s\"; it is not loaded!\n",
                         path);
            return nullptr;
        }
    } else if (desc->fileStamp.path.ptr() && std::strcmp(desc->fileStamp.path.ptr(), path) == 0) {
        // The stamp's text outlives the set's entry (both last until the desc is cleared).
        desc->parentFiles.insert(desc->fileStamp.path.ptr());
    }
    CharString resolved(path);
    const bool found = findAssetFile(resolved, nullptr, nullptr, 0, 0);
    if (found) {
        file = identify(resolved);
        // Needs the resolved identity, so it comes after the search. It catches a loop in which a
        // file further up is named by another spelling, which the text test above cannot see.
        if (nested && inChain(*desc, path, file)) {
            printMessage(desc,
                         "KovaScene: Resolved nested *.kvscene file \"%s\" is pointing to the "
                         "parent file!\n",
                         path);
            return nullptr;
        }
    }
    // Filled for a missing file too, then with no identity. The refusals above return without
    // touching it.
    if (resolvedOut) {
        *resolvedOut = file;
    }
    if (Parser** known = desc->parserMap.lookup(path)) {
        return *known;
    }
    if (!found) {
        // A folder, FIFO or device is never opened (nothing blocks on it), but is named as
        // what it is.
        printMessage(desc,
                     findNonRegularAsset(CharString(path))
                         ? "KovaScene: File \"%s\" is not a regular file!\n"
                         : "KovaScene: File \"%s\" is not found!\n",
                     path);
        return nullptr;
    }
    const CharString folder = getFileDirectory(resolved.ptr());
    // No pool decodes lists ahead here: the preview evaluates few of them (a static mesh's
    // vertices, faces and material ids, when the viewport asks), and the parser lives as long
    // as the cached scene, so what was decoded ahead and never taken would stay held.
    ParserPtr parser = createParser();
    parser->setIncludePaths(folder.c_str(), 1);
    // Lets later searches find assets lying beside the scene. This changes the variable for the
    // whole process, and nothing here takes the folder out again, even when the parse fails.
    setAssetsSearchPath(folder.ptr(), nullptr);
    // Counts attempts, so a file that fails to parse is included, while parsedBytes grows only
    // after success.
    ++desc->parseCount;
    if (!parser->parseFile(resolved.ptr(), nullptr, nullptr)) {
        const SourceLocation error = parser->getLastError();
        printMessage(desc, "KovaScene: Error parsing file \"%s\": \"%s\"!\n", path,
                     error.message.c_str());
        return nullptr;
    }
    desc->parsedBytes += fileSize(resolved);
    Parser* made = parser.release();
    // Stored under the resolved path, though the lookup above uses the requested one. A relative
    // name can thus miss there and arrive here with a second parser for the same resolved path.
    // The entry then still holds the first one, and the two pointers differ.
    const uint32_t slot = desc->parserMap.insert(resolved.ptr(), made);
    Parser*& stored = desc->parserMap.entry(slot).value;
    if (stored != made) {
        // The earlier parser stays with the desc: objects made from it point into it.
        desc->adoptParser(stored);
        stored = made;
    }
    return made;
}

// Returns the number of objects visited; getPreviewScene takes 0 as failure. Null settings keep
// those already in the desc.
int loadSceneFile(KvsceneDesc* desc, const PreviewSettings* settings, PreviewLog* importerSink) {
    if (settings) {
        desc->settings = *settings;
    }
    Parser* parser = getSceneParser(desc, desc->fileStamp.path.ptr(), false);
    if (!parser) {
        return 0;
    }
    EnumKvsceneInfo info(desc);
    parser->enumerateObjects(&info, 0);
    // The importer reports to the scene's log when there is one, else to the caller's sink.
    Assets::runAssetImporter(desc, parser,
                             desc->settings.logSink ? desc->settings.logSink : importerSink);
    // The walk starts with the top file as the only link, so a nested file that leads back to it
    // is recognised.
    desc->nestingChain.clear();
    desc->nestingChain.push_back(identify(desc->fileStamp.path));
    CbEnumKvscene walk(desc, nullptr, desc, desc->settings.logSink);
    const int visited = parser->enumerateObjects(&walk, 0);
    desc->nestingChain.clear();
    return visited;
}

bool updatePreviewOptions(KvsceneDesc* desc, const PreviewSettings& settings) {
    // A reference into the desc, not a copy. The comparison has to be finished before the
    // assignment below, after which both sides would be equal.
    const PreviewSettings& old = desc->settings;
    const bool differs =
        old.budgetEnabled != settings.budgetEnabled || old.maxFaces != settings.maxFaces ||
        old.maxPreviewInstances != settings.maxPreviewInstances ||
        old.reserved1 != settings.reserved1 || old.reserved2 != settings.reserved2 ||
        old.keepUserAttributes != settings.keepUserAttributes ||
        old.animationMode != settings.animationMode || old.previewMode != settings.previewMode ||
        old.loadMask != settings.loadMask;
    // Assigned even when nothing compared differs, so that a field outside the comparison, such as
    // logSink, takes effect without a reload.
    desc->settings = settings;
    if (differs) {
        desc->clear();
        // Null settings because the new ones are already stored. The reload takes its path from
        // desc->fileStamp, so clear must leave that in place.
        loadSceneFile(desc, nullptr, nullptr);
    }
    return differs;
}

// The map holds plain pointers, so the scenes are deleted here. Pointers handed out by
// getPreviewScene end with the cache.
KvscenePreviewCache::~KvscenePreviewCache() {
    m_scenes.forEach([](const char*, KvsceneDesc* desc) { delete desc; });
    m_scenes.clear();
}

int KvscenePreviewCache::loadCount(const char* path) const {
    const uint32_t slot = m_loads.find(path);
    // A slot at or past the capacity means that the path has no entry, which reads as 0 loads.
    return slot < m_loads.capacity() ? m_loads.entry(slot).value : 0;
}

// The cache owns the returned scene. The pointer lasts until a later request finds the file
// changed, or until the cache is destroyed. An empty path or a failed load gives null.
KvsceneDesc* KvscenePreviewCache::getPreviewScene(const CharString& path,
                                                  const PreviewSettings* settings) {
    if (path.isEmpty()) {
        return nullptr;
    }
    if (KvsceneDesc** cached = m_scenes.lookup(path.ptr())) {
        // Resolves the name and reads the file's time and size again on each request, so an edited
        // file is noticed without a watcher.
        const FileStamp fresh(path);
        if (sameStamp(fresh, (*cached)->fileStamp)) {
            if (settings) {
                updatePreviewOptions(*cached, *settings);
            }
            return *cached;
        }
        delete *cached;
        m_scenes.erase(path.ptr());
    }
    auto desc = std::make_unique<KvsceneDesc>();
    desc->fileStamp = FileStamp(path);
    bool inserted = false;
    // The 0 applies only to a new entry; a known path keeps its count. The first load gives 1 and
    // a reload 2, and failed loads are counted as well.
    const uint32_t counter = m_loads.insert(path.ptr(), 0, &inserted);
    ++m_loads.entry(counter).value;
    // On failure the unique_ptr frees the desc and nothing is cached, so the next request tries
    // the file again.
    if (loadSceneFile(desc.get(), settings, m_sink) == 0) {
        if (m_sink) {
            m_sink->printMessage("KovaScene: Error reading file \"%s\"!\n", path.c_str());
        }
        return nullptr;
    }
    KvsceneDesc* made = desc.release();
    m_scenes.insert(path.ptr(), made);
    return made;
}

} // namespace KUtils::Kvscene::Preview
