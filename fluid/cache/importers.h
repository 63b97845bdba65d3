// The outside cache importers: loading and binding field3dio_kova.so and openvdbio_kova.so by
// entry name, and the module-side imports that call them.
//
// Binding happens once, before any import (the module's attach); a failed binding is not
// retried: the library stays loaded, counts as loaded for loadImporterDlls' early return, and
// the imports report it unbound (2).
#pragma once

#include "fluid/cache/importer_abi.h"
#include "fluid/cache/vdb_access.h"

#include <cstdint>
#include <string>

class TorvaneFrameData;

namespace CacheIO {

// A shared library held by path. Once loaded it stays mapped for the life of the process (its
// worker threads may outlive the handle); unloading closes the handle only.
class DllHandle {
public:
    DllHandle() = default;
    ~DllHandle();
    DllHandle(const DllHandle&) = delete;
    DllHandle& operator=(const DllHandle&) = delete;

    // False when a library is already held or the load fails.
    bool load(const char* path);
    void* getProc(const char* name) const;
    bool loaded() const { return m_module != nullptr; }
    // Closes the handle (a failure is ignored); the handle is empty afterwards.
    void unload();

private:
    void* m_module = nullptr;
};

struct Field3DEntryTable {
    ImporterInitializeFn initialize = nullptr;
    ImportFrameF3DFn importFrame = nullptr;
    GetAvailableChannelsFn getAvailableChannels = nullptr;
};
Field3DEntryTable& field3dEntries();

// The file name of importer `name`: without a directory list "NAME_SUFFIX.so" (the system's
// library search; no existence check), "NAME.so" without a suffix; with a list (';'-separated)
// the first existing DIR/NAME_SUFFIX.so. out is empty and the answer false when none exists.
bool buildImporterDllPath(std::string& out, const char* name, const char* directories,
                          const char* suffix);
// flags bit 0: Field3D, bit 1: OpenVDB. Answers 1 when Field3D is bound, plus 2 when OpenVDB was
// asked for and is bound (our rule: a library whose Initialize failed is not counted).
int loadImporterDlls(int flags, const char* directories, const char* suffix);
// Unbinds and unloads both importers (process detach; tests rebind afterwards).
void unloadImporterDlls();
// The folder of the file (library or program) that holds address; empty when unknown.
std::string moduleFolderOf(const void* address);
// The module's attach: the importers beside the module's own file, never a bare name that the
// library search would resolve in the working directory or LD_LIBRARY_PATH.
int loadImportersBesideModule();
// The path an importer was loaded from ("" when not loaded).
std::string importerPath(int which); // 0 Field3D, 1 OpenVDB

bool isField3DImporterLoaded();
bool isOpenVDBImporterLoaded();

// Voxels of velocity components 4, 5, 6 are dropped unless all three are present.
void dropIncompleteVelocity(TorvaneFrameData& frame);

int32_t importFrameF3D(const char* path, TorvaneFrameData* frame, const char* mapping,
                       bool infoOnly);
int32_t importFrameVDB(const char* path, TorvaneFrameData* frame, const char* mapping,
                       bool infoOnly, KUtils::WinThreadManager* threads);
// Header-only import by extension: 1 for a null frame, 3 for an unknown extension.
int32_t importFrameInfo(const char* path, TorvaneFrameData* frame, const char* mapping);

} // namespace CacheIO
