/*
 * Loads plug-in libraries and keeps the tables that lead from a name, alias or type id to a
 * descriptor and from an id to an instance. loadPlugins joins folders with patterns and passes
 * each pair to loadLibraries, which hands the matching files to loadPluginLibrary; there a record
 * is appended and AttachDescCb enters the library's descriptors. Unloading goes the other way:
 * descriptors leave the tables while their module is still loaded, then the module is freed and
 * the record removed. Record 0 is the built-in library, so loops over loaded files stay at index 1
 * and above.
 */
#include "materials/kvmat/plugin_manager.h"

#include "core/list_tokenizer.h"
#include "core/text_encoding.h"
#include "core/text_utils.h"
#include "platform/os/library.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace KUtils {

namespace {

constexpr int kJoinedSize = 1024;   // a folder and pattern joined, terminator included
constexpr int kFullPathUnits = 512; // the full path of a pattern, in UTF-16 units
constexpr const char* kPathTooLong = "Path too long, skipped: \"%.64s...\"";

// The format must take exactly one string, since text is the only argument passed on. Null text is
// logged as empty.
void logTo(PluginLog* log, PluginLogKind kind, const char* format, const char* text) {
    if (log) {
        log->message(kind, format, text ? text : "");
    }
}

// A null name becomes an empty string, so the name map and the log get a real string to work with.
const char* nameOf(PluginDescriptor* descriptor) {
    const char* name = descriptor->getName();
    return name ? name : "";
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Finds a descriptor with the type id, other than the one excluded.
class FindPluginDescCb : public EnumPluginDescCallback {
public:
    FindPluginDescCb(uint64_t typeId, PluginDescriptor* excluded)
        : m_typeId(typeId), m_excluded(excluded) {}
    // Returning 0 ends the enumeration at the first match, and found keeps it. A null excluded
    // rules nothing out.
    int call(PluginDescriptor* descriptor) override {
        if (descriptor && descriptor != m_excluded && descriptor->getTypeId() == m_typeId) {
            found = descriptor;
            return 0;
        }
        return 1;
    }
    PluginDescriptor* found = nullptr;

private:
    uint64_t m_typeId;
    PluginDescriptor* m_excluded;
};

// Counts the descriptors passed on to the caller's callback and notes when it stopped.
class EnumDescs : public EnumPluginDescCallback {
public:
    explicit EnumDescs(EnumPluginDescCallback* target) : m_target(target) {}
    // The descriptor that stops the enumeration is counted too: a target that returns 0 on its
    // third descriptor leaves count at 3. The flag is needed because a library's own return value
    // does not tell whether it ended early.
    int call(PluginDescriptor* descriptor) override {
        ++count;
        const int goOn = m_target->call(descriptor);
        stopped = goOn == 0;
        return goOn;
    }
    int count = 0;
    bool stopped = false;

private:
    EnumPluginDescCallback* m_target;
};

} // namespace

void PluginLog::message(PluginLogKind kind, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    // After a formatting error the buffer's contents cannot be relied on, so an empty text is
    // written instead.
    if (n < 0) {
        text[0] = 0;
    }
    write(kind, text);
}

// Registers a loading library's descriptors; the first of two with one type id stays.
class AttachDescCb : public EnumPluginDescCallback {
public:
    AttachDescCb(DefaultPluginManager* manager, PluginLog* log, intptr_t data)
        : m_manager(manager), m_log(log), m_data(data) {}
    int call(PluginDescriptor* descriptor) override {
        if (!descriptor) {
            return 1;
        }
        PluginDescriptor* const* taken = m_manager->m_byId.lookup(descriptor->getTypeId());
        // Meeting the same descriptor again is no conflict: it is entered and attached once more.
        // Only a different descriptor with a taken id is turned away, and the enumeration then
        // goes on with the next one.
        if (taken && *taken != descriptor) {
            if (m_log) {
                m_log->message(PluginLogKind::warning, "Duplicate plugin IDs: %s and %s",
                               nameOf(*taken), nameOf(descriptor));
            }
            return 1;
        }
        logTo(m_log, PluginLogKind::detail, "Found plugin \"%s\"", nameOf(descriptor));
        // Noted before attach runs, so that loadPluginLibrary can also undo this one if attach or
        // enterNames throws. When attach throws for a new descriptor, its id is not entered yet,
        // and leave then skips the detach call.
        entered.push_back(descriptor);
        descriptor->attach(m_data);
        m_manager->enterNames(descriptor);
        return 1;
    }
    std::vector<PluginDescriptor*> entered;

private:
    DefaultPluginManager* m_manager;
    PluginLog* m_log;
    intptr_t m_data;
};

// Unregisters a freed library's descriptors, those it entered only.
class DetachDescCb : public EnumPluginDescCallback {
public:
    DetachDescCb(DefaultPluginManager* manager, intptr_t data) : m_manager(manager), m_data(data) {}
    int call(PluginDescriptor* descriptor) override {
        if (descriptor) {
            // False spares descriptors that were turned away at loading. If A and B both use id 7
            // and A came first, freeing B's library finds A under 7, so B, which was not attached,
            // gets no detach call.
            m_manager->leave(descriptor, m_data, false);
        }
        return 1;
    }

private:
    DefaultPluginManager* m_manager;
    intptr_t m_data;
};

int SystemLibDesc::enumDescriptors(EnumPluginDescCallback* callback) {
    if (!callback) {
        return 0;
    }
    for (int i = 0; i < descriptors.count(); ++i) {
        if (callback->call(descriptors[i]) == 0) {
            // Counts the descriptor that stopped the loop: stopping at index 2 returns 3.
            return i + 1;
        }
    }
    return descriptors.count();
}

// The name only leads to a type id, which newPlugin looks up again. The instance comes from
// whichever descriptor holds that id, and this can differ from the named one when two descriptors
// share an id.
PluginInstance* PluginManager::newPluginByName(const char* descriptorName, const char* instanceName,
                                               int64_t id) {
    PluginDescriptor* descriptor = findDescriptorByName(descriptorName);
    return descriptor ? newPlugin(descriptor->getTypeId(), instanceName, id) : nullptr;
}

PluginInstance* PluginManagerImpl::newPlugin(uint64_t typeId, const char* instanceName,
                                             int64_t id) {
    // A requested id must be free, and it raises the last id when it is higher: with last id 5,
    // asking for 9 makes the next automatic id 10, while asking for 3 leaves 5 in place. The
    // counter moves before the descriptor is looked up, so a failed creation can still use up an
    // id.
    if (id != 0) {
        if (getPlugin(id)) {
            return nullptr;
        }
        if (id > lastInstanceId) {
            lastInstanceId = id;
        }
    } else {
        // setPluginId, setLastInstanceId and load can leave ids in use ahead of the counter, so
        // taken ones are stepped over. With last id 4 and instances at 5 and 6, the result is 7.
        do {
            // Wraps instead of overflowing; 0 is never an instance's id.
            lastInstanceId = int64_t(uint64_t(lastInstanceId) + 1);
        } while (lastInstanceId == 0 || instances.count(lastInstanceId));
        id = lastInstanceId;
    }
    PluginDescriptor* descriptor = findDescriptorById(typeId);
    if (!descriptor) {
        return nullptr;
    }
    PluginInstance* instance = descriptor->createInstance(instanceName);
    if (!instance) {
        return nullptr;
    }
    instance->instanceId = id;
    instances[id] = instance;
    return instance;
}

int PluginManagerImpl::deletePlugin(PluginInstance* instance) {
    if (!instance) {
        return 0;
    }
    auto at = instances.find(instance->instanceId);
    // The pointer is compared as well as the id, because setPluginId may have put another instance
    // under this id; that entry must stay.
    if (at != instances.end() && at->second == instance) {
        instances.erase(at);
    }
    PluginDescriptor* descriptor = instance->getDescriptor();
    return descriptor ? descriptor->destroyInstance(instance) : 0;
}

void PluginManagerImpl::deleteAllPlugins() {
    std::map<int64_t, PluginInstance*> all;
    // The map is emptied before anything is destroyed, so a destroyInstance that calls back into
    // the manager finds no half-deleted instances and cannot disturb this loop.
    all.swap(instances);
    for (auto& [id, instance] : all) {
        if (PluginDescriptor* descriptor = instance->getDescriptor()) {
            descriptor->destroyInstance(instance);
        }
    }
    // The next automatic id is 1 again.
    lastInstanceId = 0;
}

// Passes instances in ascending id order and returns how many were passed, the stopping one
// included. The callback must not delete the instance it is given, because the loop steps on from
// that map entry.
int PluginManagerImpl::enumPlugins(EnumPluginCallback* callback) {
    int passed = 0;
    for (auto& [id, instance] : instances) {
        ++passed;
        if (callback->call(instance) == 0) {
            break;
        }
    }
    return passed;
}

PluginInstance* PluginManagerImpl::getPlugin(int64_t id) {
    auto at = instances.find(id);
    return at == instances.end() ? nullptr : at->second;
}

// Writes 12 bytes in the machine's own byte order; a short write counts as failure. Only the
// counter is saved, not the instances.
bool PluginManagerImpl::save(PStream* stream) {
    if (!stream) {
        return false;
    }
    const int32_t marker = 256;
    const int64_t last = lastInstanceId;
    int written = 0;
    if (stream->Write(&marker, 4, written).isError() || written != 4) {
        return false;
    }
    return stream->Write(&last, 8, written).isSuccess() && written == 8;
}

bool PluginManagerImpl::load(PStream* stream) {
    if (!stream) {
        return false;
    }
    int32_t marker = 0;
    int64_t last = 0;
    int read = 0;
    if (stream->Read(&marker, 4, read).isError() || read != 4 || marker != 256) {
        return false;
    }
    if (stream->Read(&last, 8, read).isError() || read != 8) {
        return false;
    }
    // Assigned only after both reads have succeeded, so bad data leaves the counter alone.
    lastInstanceId = last;
    return true;
}

void PluginManagerImpl::setPluginId(PluginInstance* instance, int64_t id) {
    if (!instance) {
        return;
    }
    auto at = instances.find(instance->instanceId);
    if (at != instances.end() && at->second == instance) {
        instances.erase(at);
    }
    instance->instanceId = id;
    // An instance already held under the new id is displaced from the map but not destroyed. The
    // counter is not raised here; newPlugin copes by checking the map.
    instances[id] = instance;
}

DefaultPluginManager::DefaultPluginManager()
    : m_systemLib(this), m_byName(10, 0.8f, 0.25f), m_byId(10, 0.8f, 0.25f) {
    // This must be the first record: the loops that free or search loaded files skip index 0. Its
    // path is empty and its module null, as there is no file behind it.
    LibraryRecord& system = m_libraries.append(LibraryRecord{});
    system.library = &m_systemLib;
}

DefaultPluginManager::~DefaultPluginManager() {
    for (int i = m_libraries.count() - 1; i >= 1; --i) {
        releaseRecord(i, 0);
    }
    // These descriptors were attached on registration whether or not they still hold their id,
    // hence the detach call without condition.
    for (int i = m_systemLib.descriptors.count() - 1; i >= 0; --i) {
        leave(m_systemLib.descriptors[i], 0, true);
    }
}

// Names and ids treat a clash differently: insert keeps the descriptor already present under a
// name, while the assignment at the end replaces whatever held the id.
void DefaultPluginManager::enterNames(PluginDescriptor* descriptor) {
    m_byName.insert(nameOf(descriptor), descriptor);
    Table<CharString> aliases;
    splitString(descriptor->getAliases(), ',', aliases, 0);
    for (const CharString& alias : aliases) {
        m_byName.insert(alias.c_str(), descriptor);
    }
    m_byId[descriptor->getTypeId()] = descriptor;
}

void DefaultPluginManager::leave(PluginDescriptor* descriptor, intptr_t data, bool always) {
    const uint64_t id = descriptor->getTypeId();
    PluginDescriptor* const* byId = m_byId.lookup(id);
    // Tells whether this descriptor, and not another with the same id, is the one entered. It is
    // worked out before the erase, which would make the answer unavailable.
    const bool entered = byId && *byId == descriptor;
    if (entered) {
        m_byId.erase(id);
    }
    // A name may belong to another descriptor that entered it first. If A is named "x" and B has
    // the alias "x", B's leaving must not remove A's entry.
    auto eraseName = [this, descriptor](const char* name) {
        PluginDescriptor** held = m_byName.lookup(name);
        if (held && *held == descriptor) {
            m_byName.erase(name);
        }
    };
    eraseName(nameOf(descriptor));
    Table<CharString> aliases;
    splitString(descriptor->getAliases(), ',', aliases, 0);
    for (const CharString& alias : aliases) {
        eraseName(alias.c_str());
    }
    if (entered || always) {
        descriptor->detach(data);
    }
}

bool DefaultPluginManager::releaseRecord(int index, intptr_t data) {
    LibraryRecord& record = m_libraries[index];
    if (record.library) {
        // Detaching comes before the free because the descriptors and their code live in the
        // module and are still called here.
        DetachDescCb detach(this, data);
        try {
            record.library->enumDescriptors(&detach);
        } catch (...) {
            // A library that throws while it is freed is freed all the same.
        }
    }
    void* module = record.module;
    // Cleared first, so the record does not keep a handle that is being freed. A record without a
    // module counts as freed.
    record.module = nullptr;
    return module ? freeLibrary(module) : true;
}

// Fills the gap with the last record, so order is not kept: removing index 1 of four records moves
// the one at index 3 there. Indexes held across this call may no longer fit.
void DefaultPluginManager::removeRecord(int index) {
    const int last = m_libraries.count() - 1;
    if (index != last) {
        m_libraries[index] = m_libraries[last];
    }
    m_libraries.setCount(last);
}

PluginLibDesc* DefaultPluginManager::loadLibraries(const char* pattern, intptr_t data,
                                                   PluginLog* log) {
    if (!pattern) {
        return nullptr;
    }
    // The first call, with no buffer, only measures; the second fills a buffer with room for the
    // terminator.
    const int units = utf8ToWide(pattern, nullptr, 0);
    std::vector<char16_t> wide(size_t(units) + 1);
    utf8ToWide(pattern, wide.data(), units + 1);
    char16_t full[kFullPathUnits];
    char16_t* filePart = nullptr;
    // A pattern without a file part, such as one naming only a folder, gives nothing to search for
    // and is refused without a log entry. Only an overlong path is logged.
    if (KovaOS::getFullPathNameW(wide.data(), full, kFullPathUnits, &filePart) == 0 || !filePart) {
        if (KovaOS::getLastError() == KovaOS::ERROR_FILENAME_EXCED_RANGE) {
            logTo(log, PluginLogKind::error, kPathTooLong, pattern);
        }
        return nullptr;
    }
    *filePart = 0;
    char folder[kPathSize];
    const int folderBytes = wideToUtf8(full, nullptr, 0);
    if (folderBytes > kPathSize - 1) {
        logTo(log, PluginLogKind::error, kPathTooLong, pattern);
        return nullptr;
    }
    wideToUtf8(full, folder, kPathSize);
    logTo(log, PluginLogKind::detail, "loadLibrary(%s)", pattern);

    KovaOS::FindDataW found{};
    KovaOS::SearchHandle search = KovaOS::findFirstFileW(wide.data(), &found);
    if (!search) {
        return nullptr;
    }
    PluginLibDesc* lastLoaded = nullptr;
    int loaded = 0;
    do {
        char name[4 * 260];
        wideToUtf8(found.fileName, name, int(sizeof name));
        // In a do-while loop, continue goes to the condition, so skipping an entry still moves the
        // search on to the next file.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        const std::string path = std::string(folder) + name;
        if (path.size() > size_t(kPathSize - 1)) {
            logTo(log, PluginLogKind::error, kPathTooLong, path.c_str());
            continue;
        }
        if (PluginLibDesc* library = loadPluginLibrary(path.c_str(), data, log)) {
            lastLoaded = library;
            ++loaded;
        }
    } while (KovaOS::findNextFileW(search, &found));
    KovaOS::findClose(search);
    if (log) {
        log->message(PluginLogKind::progress, "%d plugin(s) loaded successfully", loaded);
        log->message(PluginLogKind::progressEnd, "%s", "");
    }
    // The last library that loaded, or null when none did; one file failing does not stop the
    // others.
    return lastLoaded;
}

PluginLibDesc* DefaultPluginManager::loadPluginLibrary(const char* path, intptr_t data,
                                                       PluginLog* log) {
    if (!path) {
        return nullptr;
    }
    logTo(log, PluginLogKind::detail, "Loading plugin \"%s\"", path);
    // At most 511 bytes, so that the path and its terminator fit the record's field when copied
    // below.
    if (std::strlen(path) > size_t(kPathSize - 1)) {
        logTo(log, PluginLogKind::error, kPathTooLong, path);
        return nullptr;
    }
    ErrorCode error;
    void* module = loadLibraryUtf8(path, error);
    if (!module) {
        if (log) {
            log->message(PluginLogKind::error, "Error loading plugin library \"%s\": %s", path,
                         error.getText(0) ? error.getText(0) : "");
        }
        return nullptr;
    }
    auto getLibDesc = reinterpret_cast<GetLibDescFn>(getExport(module, "getLibDesc"));
    if (!getLibDesc) {
        // Left loaded: its start-up code may have left state that unloading would break.
        logTo(log, PluginLogKind::error, "Error getting library description \"%s\"", path);
        return nullptr;
    }
    AttachDescCb attach(this, log, data);
    PluginLibDesc* library = nullptr;
    try {
        LibraryRecord record{};
        std::memcpy(record.path, path, std::strlen(path) + 1);
        record.module = module;
        // The record is in the table before the library's own code runs, with its library pointer
        // still null; code walking the records has to allow for that.
        m_libraries.append(record);
        library = getLibDesc();
        if (!library) {
            // Nothing to enumerate through: handled as a missing export.
            removeRecord(m_libraries.count() - 1);
            logTo(log, PluginLogKind::error, "Error getting library description \"%s\"", path);
            return nullptr;
        }
        m_libraries[m_libraries.count() - 1].library = library;
        library->enumDescriptors(&attach);
    } catch (...) {
        // Undoes what the enumeration entered before the exception. Each descriptor has its own
        // try, so one that throws does not keep the rest in the tables.
        for (PluginDescriptor* descriptor : attach.entered) {
            try {
                leave(descriptor, data, false);
            } catch (...) {
            }
        }
        for (int i = m_libraries.count() - 1; i >= 1; --i) {
            // Also matches when getLibDesc itself threw: library is then still null here and in
            // the record. The module is not freed on this path.
            if (m_libraries[i].module == module && m_libraries[i].library == library) {
                removeRecord(i);
                break;
            }
        }
        logTo(log, PluginLogKind::error, "Error loading plugin library \"%s\"", path);
        return nullptr;
    }
    logTo(log, PluginLogKind::detail, "Plugin library \"%s\" loaded", path);
    return library;
}

// The search starts at 1, so the built-in library cannot be unloaded. The record goes even when
// the module could not be freed, in which case the result is false, as it is for an unknown
// library.
bool DefaultPluginManager::unloadLibrary(PluginLibDesc* library, intptr_t data) {
    for (int i = 1; i < m_libraries.count(); ++i) {
        if (m_libraries[i].library == library) {
            const bool freed = releaseRecord(i, data);
            removeRecord(i);
            return freed;
        }
    }
    return false;
}

bool DefaultPluginManager::unloadAllLibraries(intptr_t data) {
    bool all = true;
    for (int i = m_libraries.count() - 1; i >= 1; --i) {
        // The call stands before "&& all" on purpose: the other way round, one failure would
        // short-circuit and leave the remaining libraries loaded.
        all = unloadLibrary(m_libraries[i].library, data) && all;
    }
    return all;
}

bool DefaultPluginManager::registerDescriptor(PluginDescriptor* descriptor, intptr_t data) {
    if (!descriptor) {
        return false;
    }
    // Registering again first unregisters, detach call included, so the table holds the descriptor
    // once and at its end. The break matters, as the table has just shrunk under the loop.
    for (PluginDescriptor* held : m_systemLib.descriptors) {
        if (held == descriptor) {
            unregisterDescriptor(descriptor, data);
            break;
        }
    }
    m_systemLib.descriptors.append(descriptor);
    enterNames(descriptor);
    descriptor->attach(data);
    return true;
}

bool DefaultPluginManager::unregisterDescriptor(PluginDescriptor* descriptor, intptr_t data) {
    Table<PluginDescriptor*, 100>& table = m_systemLib.descriptors;
    for (int i = 0; i < table.count(); ++i) {
        if (table[i] == descriptor) {
            // The last entry takes the free place, so registration order is not kept.
            table[i] = table[table.count() - 1];
            table.setCount(table.count() - 1);
            break;
        }
    }
    // Runs even if the table did not hold the descriptor; a non-null one gets its detach call
    // either way.
    if (descriptor) {
        leave(descriptor, data, true);
    }
    return true;
}

bool DefaultPluginManager::unregisterAllDescriptors(intptr_t data) {
    Table<PluginDescriptor*, 100>& table = m_systemLib.descriptors;
    // The table is cleared only after the loop, so descriptors are still listed in it while their
    // detach runs.
    for (int i = table.count() - 1; i >= 0; --i) {
        leave(table[i], data, true);
    }
    table.setCount(0);
    return true;
}

int DefaultPluginManager::enumLibraries(EnumPluginLibCallback* callback) {
    int passed = 0;
    // Newest position first, the built-in library last. The result counts the library that stopped
    // the loop.
    for (int i = m_libraries.count() - 1; i >= 0; --i) {
        ++passed;
        if (callback->call(m_libraries[i].library) == 0) {
            break;
        }
    }
    return passed;
}

int DefaultPluginManager::enumDescriptors(EnumPluginDescCallback* callback) {
    EnumDescs forward(callback);
    for (int i = m_libraries.count() - 1; i >= 0 && !forward.stopped; --i) {
        // The library pointer is null while a record's getLibDesc is still running.
        if (m_libraries[i].library) {
            m_libraries[i].library->enumDescriptors(&forward);
        }
    }
    return forward.count;
}

// Aliases are found as well, since enterNames puts them in the same map.
PluginDescriptor* DefaultPluginManager::findDescriptorByName(const char* name) {
    PluginDescriptor** found = m_byName.lookup(name);
    return found ? *found : nullptr;
}

PluginDescriptor* DefaultPluginManager::findDescriptorById(uint64_t typeId) {
    PluginDescriptor** found = m_byId.lookup(typeId);
    return found ? *found : nullptr;
}

// Finds the library by the type id of the instance's descriptor and takes the first record that
// lists it, from the built-in library up. The result is true once a record is found, even if no
// buffer was given to receive the path.
bool DefaultPluginManager::getLibraryPath(PluginInstance* instance, char* buffer, int size) {
    PluginDescriptor* descriptor = instance ? instance->getDescriptor() : nullptr;
    if (!descriptor) {
        return false;
    }
    for (int i = 0; i < m_libraries.count(); ++i) {
        FindPluginDescCb find(descriptor->getTypeId(), nullptr);
        if (m_libraries[i].library) {
            m_libraries[i].library->enumDescriptors(&find);
        }
        if (find.found) {
            if (buffer && size > 0) {
                // Cuts the path to fit and terminates it: a size of 10 takes 9 bytes and the
                // terminator.
                const size_t n = strnlen(m_libraries[i].path, size_t(size - 1));
                std::memcpy(buffer, m_libraries[i].path, n);
                buffer[n] = 0;
            }
            return true;
        }
    }
    return false;
}

void* DefaultPluginManager::getProcAddress(const char* libraryFileName, const char* exportName) {
    if (!libraryFileName || !exportName) {
        return nullptr;
    }
    for (int i = 0; i < m_libraries.count(); ++i) {
        const char* path = m_libraries[i].path;
        const char* name = path;
        for (const char* p = path; *p; ++p) {
            if (isSeparator(*p)) {
                name = p + 1;
            }
        }
        // Compares the part after the last separator, so the caller gives a bare file name with
        // its extension. The first record that matches decides, even when it lacks the export and
        // a later one of the same name has it.
        if (std::strncmp(name, libraryFileName, kPathSize) == 0) {
            return m_libraries[i].module ? getExport(m_libraries[i].module, exportName) : nullptr;
        }
    }
    return nullptr;
}

void collapseSeparators(char* text) {
    if (!text) {
        return;
    }
    char* to = text;
    for (const char* from = text; *from; ++from) {
        // Keeps the last separator of a run, whichever kind it is: "a\/b" becomes "a/b". Writing
        // in place works because the output never gets ahead of the input.
        if (isSeparator(from[0]) && isSeparator(from[1])) {
            continue;
        }
        *to++ = *from;
    }
    *to = 0;
}

bool loadPlugins(PluginManager* manager, const char* folders, const char* patterns, intptr_t data,
                 PluginLog* log) {
    // Turns false only through a caught exception. Skipped paths and libraries that fail to load
    // are logged and leave it true.
    bool result = true;
    if (!manager) {
        return false;
    }
    ListTokenizer folderList;
    for (const char* folder = folderList.begin(folders); folder; folder = folderList.next()) {
        if (folderList.truncated()) {
            logTo(log, PluginLogKind::error, kPathTooLong, folder);
            continue;
        }
        const std::string folderText = folder;
        ListTokenizer patternList;
        for (const char* pattern = patternList.begin(patterns); pattern;
             pattern = patternList.next()) {
            // Nothing is put between the two, so the folder or the pattern must bring the
            // separator. If both do, the double one is collapsed below.
            const std::string joined = folderText + pattern;
            if (patternList.truncated() || joined.size() > size_t(kJoinedSize - 1)) {
                logTo(log, PluginLogKind::error, kPathTooLong, joined.c_str());
                continue;
            }
            char path[kJoinedSize];
            std::memcpy(path, joined.c_str(), joined.size() + 1);
            char* start = path;
            while (*start == ' ' || *start == '\t') {
                ++start;
            }
            // A leading pair of equal separators (a network path) stays.
            const bool pair = isSeparator(start[0]) && start[1] == start[0];
            // Starting one character later hides the first of the pair from the collapsing:
            // "//host//share" becomes "//host/share".
            collapseSeparators(pair ? start + 1 : start);
            logTo(log, PluginLogKind::progress, "Loading plugins from \"%s\"", start);
            try {
                manager->loadLibraries(start, data, log);
            } catch (...) {
                logTo(log, PluginLogKind::error, "%s", "Fatal error loading plugins.");
                result = false;
            }
        }
    }
    if (log) {
        log->message(PluginLogKind::progress, "%s", "Finished loading plugins.");
    }
    return result;
}

void* loadLibraryUtf8(const char* path, ErrorCode& error) {
    // Clears what an earlier call left, so after a success the caller does not see an old failure.
    error = ErrorCode();
    const int units = utf8ToWide(path, nullptr, 0);
    std::vector<char16_t> wide(size_t(units) + 1);
    utf8ToWide(path, wide.data(), units + 1);
    void* module = KovaOS::loadLibraryW(wide.data());
    if (!module) {
        // Read straight after the failed load, before another system call can replace it.
        const uint32_t code = KovaOS::getLastError();
        error = makeErrorCode("loadLib", int(code), "LoadLibrary failed (%i): %s", int(code),
                              KovaOS::formatMessage(code).c_str());
    }
    return module;
}

bool freeLibrary(void* module) {
    return KovaOS::freeLibrary(module);
}

void* getExport(void* module, const char* name) {
    return KovaOS::getProcAddress(module, name);
}

} // namespace KUtils
