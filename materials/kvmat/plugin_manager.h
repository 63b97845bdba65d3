// The plug-in manager: loads plug-in libraries found by folder and file pattern, asks each for
// its library descriptor ("getLibDesc"), registers the descriptors it lists by name, alias and
// type id, makes and deletes plug-in instances with unique 64-bit ids, and hands out plain
// exports of a loaded library by its file name. It holds no lock: one thread at a time.
//
// The manager's operations are virtual in their fixed order; a manager is deleted through
// deleteThis or delete. It does not delete plug-in instances when it is destroyed: their owner
// calls deleteAllPlugins first.
#pragma once

#include "core/error_code.h"
#include "core/hash_map.h"
#include "core/plugin_base.h"
#include "core/plugin_library.h"
#include "core/pstream.h"
#include "core/string_hash_map.h"
#include "core/table.h"

#include <cstdint>
#include <map>

namespace KUtils {

// The optional log of the loading operations. message formats the text (printf rules, cut at
// 1,023 characters) and hands it to write.
enum class PluginLogKind { progress, detail, warning, error, progressEnd };

class PluginLog {
public:
    virtual ~PluginLog() = default;
    void message(PluginLogKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void write(PluginLogKind kind, const char* text) = 0;
};

// Called with each library descriptor or instance of an enumeration: non-zero to go on.
class EnumPluginLibCallback {
public:
    virtual ~EnumPluginLibCallback() = default;
    virtual int call(PluginLibDesc* library) = 0;
};
class EnumPluginCallback {
public:
    virtual ~EnumPluginCallback() = default;
    virtual int call(PluginInstance* instance) = 0;
};

class DefaultPluginManager;

// The manager's built-in library: descriptors registered directly with the manager.
class SystemLibDesc : public PluginLibDesc {
public:
    explicit SystemLibDesc(DefaultPluginManager* manager) : m_manager(manager) {}
    const char* getName() override { return "SystemLib"; }
    const char* getDescription() override { return "System plugins"; }
    int enumDescriptors(EnumPluginDescCallback* callback) override;

    Table<PluginDescriptor*, 100> descriptors;

private:
    DefaultPluginManager* m_manager;
};

class PluginManager : public PluginBase {
public:
    virtual PluginLibDesc* loadLibraries(const char* pattern, intptr_t data, PluginLog* log) = 0;
    virtual bool unloadLibrary(PluginLibDesc* library, intptr_t data) = 0;
    virtual bool unloadAllLibraries(intptr_t data) = 0;
    virtual bool registerDescriptor(PluginDescriptor* descriptor, intptr_t data) = 0;
    virtual bool unregisterDescriptor(PluginDescriptor* descriptor, intptr_t data) = 0;
    virtual bool unregisterAllDescriptors(intptr_t data) = 0;
    virtual int enumLibraries(EnumPluginLibCallback* callback) = 0;
    virtual int enumDescriptors(EnumPluginDescCallback* callback) = 0;
    virtual PluginDescriptor* findDescriptorByName(const char* name) = 0;
    virtual PluginDescriptor* findDescriptorById(uint64_t typeId) = 0;
    // findDescriptorByName, then newPlugin with that descriptor's type id.
    virtual PluginInstance* newPluginByName(const char* descriptorName, const char* instanceName,
                                            int64_t id);
    // id 0: the manager chooses one, which the caller reads from the instance.
    virtual PluginInstance* newPlugin(uint64_t typeId, const char* instanceName, int64_t id) = 0;
    virtual int deletePlugin(PluginInstance* instance) = 0;
    virtual void deleteAllPlugins() = 0;
    virtual int enumPlugins(EnumPluginCallback* callback) = 0;
    virtual PluginInstance* getPlugin(int64_t id) = 0;
    virtual bool save(PStream* stream) = 0;
    virtual bool load(PStream* stream) = 0;
    virtual void setPluginId(PluginInstance* instance, int64_t id) = 0;
    virtual bool getLibraryPath(PluginInstance* instance, char* buffer, int size) = 0;
    virtual void setLastInstanceId(int64_t id) = 0;
    virtual void* getProcAddress(const char* libraryFileName, const char* exportName) = 0;
    virtual int reserved() { return 0; }
};

// The instances, ordered by id, and the last id handed out.
class PluginManagerImpl : public PluginManager {
public:
    PluginInstance* newPlugin(uint64_t typeId, const char* instanceName, int64_t id) override;
    int deletePlugin(PluginInstance* instance) override;
    void deleteAllPlugins() override;
    int enumPlugins(EnumPluginCallback* callback) override;
    PluginInstance* getPlugin(int64_t id) override;
    // The 32-bit marker 256, then the 64-bit last id.
    bool save(PStream* stream) override;
    // False, the last id kept, unless the stream starts with 256 and holds the id.
    bool load(PStream* stream) override;
    void setPluginId(PluginInstance* instance, int64_t id) override;
    void setLastInstanceId(int64_t id) override { lastInstanceId = id; }
    virtual void deleteThis() = 0;

    int64_t getLastInstanceId() const { return lastInstanceId; }
    int instanceCount() const { return int(instances.size()); }

protected:
    std::map<int64_t, PluginInstance*> instances;
    int64_t lastInstanceId = 0;
};

class DefaultPluginManager : public PluginManagerImpl {
public:
    static constexpr int kPathSize = 512; // a library record's path field, terminator included

    struct LibraryRecord {
        char path[kPathSize];
        PluginLibDesc* library;
        void* module;
    };

    DefaultPluginManager();
    // Frees every library, last first, then unregisters the system library's descriptors
    // (last first, data word 0). Instances are left to their owner.
    ~DefaultPluginManager() override;

    PluginLibDesc* loadLibraries(const char* pattern, intptr_t data, PluginLog* log) override;
    bool unloadLibrary(PluginLibDesc* library, intptr_t data) override;
    bool unloadAllLibraries(intptr_t data) override;
    bool registerDescriptor(PluginDescriptor* descriptor, intptr_t data) override;
    bool unregisterDescriptor(PluginDescriptor* descriptor, intptr_t data) override;
    bool unregisterAllDescriptors(intptr_t data) override;
    int enumLibraries(EnumPluginLibCallback* callback) override;
    int enumDescriptors(EnumPluginDescCallback* callback) override;
    PluginDescriptor* findDescriptorByName(const char* name) override;
    PluginDescriptor* findDescriptorById(uint64_t typeId) override;
    bool getLibraryPath(PluginInstance* instance, char* buffer, int size) override;
    void* getProcAddress(const char* libraryFileName, const char* exportName) override;
    void deleteThis() override { delete this; }

    // One library file: the library descriptor, or null (the log tells why).
    PluginLibDesc* loadPluginLibrary(const char* path, intptr_t data, PluginLog* log);

    // The records: 0 is the system library.
    int libraryCount() const { return m_libraries.count(); }
    const LibraryRecord& library(int i) const { return m_libraries[i]; }

private:
    friend class AttachDescCb;
    friend class DetachDescCb;

    // Enters the descriptor's name, aliases (a present name keeps its descriptor) and id.
    void enterNames(PluginDescriptor* descriptor);
    // Removes the entries that name this very descriptor; the detach notification when it held
    // its id, or always.
    void leave(PluginDescriptor* descriptor, intptr_t data, bool always);
    // Detaches the record's descriptors and frees its module; the record stays.
    bool releaseRecord(int index, intptr_t data);
    void removeRecord(int index);

    SystemLibDesc m_systemLib;
    Table<LibraryRecord, 100> m_libraries;
    StringHashMap<PluginDescriptor*> m_byName;
    PointerHashMap<PluginDescriptor*> m_byId; // lookup3 of the id's two 32-bit halves
};

// Removes, in place, every '\' or '/' that is directly followed by another one.
void collapseSeparators(char* text);

// Loads every file that matches each pattern in each folder (both ';'-separated lists).
// Nothing is thrown; false when loading a folder and pattern pair failed with an exception.
bool loadPlugins(PluginManager* manager, const char* folders, const char* patterns, intptr_t data,
                 PluginLog* log);

// The library layer of the manager: a UTF-8 path loaded through the OS layer, the failure as
// an ErrorCode ("loadLib", the error number, "LoadLibrary failed (%i): %s").
void* loadLibraryUtf8(const char* path, ErrorCode& error);
bool freeLibrary(void* module);
void* getExport(void* module, const char* name);

} // namespace KUtils
