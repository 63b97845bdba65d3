/*
 * Loads the measurer library on demand and routes creation and destruction of measurers through
 * its two exports. One mutex guards the library handle and both function pointers, and each entry
 * point that uses them takes it before loading or calling. The library is searched for beside the
 * module that contains this code. A release hook registered during static initialization lets the
 * fade record give its measurer back by the same route.
 */
#include "fluid/mesher/host/distance_binding.h"

#include "fluid/cache/importers.h"
#include "fluid/mesher/mesher_params.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace {

std::mutex gLock;
CacheIO::DllHandle gLibrary;
CreateMeshDistanceMeasurerFn gCreate = nullptr;
DestroyMeshDistanceMeasurerFn gDestroy = nullptr;

// Ends up taking gLock, which is not recursive, so it must not be called while that lock is held.
void releaseThroughLibrary(void* measurer) {
    releaseMeshDistanceMeasurer(static_cast<MeshDistanceMeasurer*>(measurer));
}

// The fade record's release goes through this binding.
const bool gBound = [] {
    setDistanceMeasurerRelease(&releaseThroughLibrary);
    return true;
}();

// The caller must hold gLock, since the handle and both pointers change here.
void loadLocked() {
    if (gLibrary.loaded()) {
        return;
    }
    std::string folder = distanceMeasurerFolder();
    const std::string path = folder + "/" + kDistanceMeasurerFile;
    if (gLibrary.load(path.c_str())) {
        TRNUtils::logMessage("\n[INFO] Loaded %s\n", path.c_str());
    } else {
        TRNUtils::logMessage("\n[ERROR] Could not load %s\n", path.c_str());
    }
    gCreate = reinterpret_cast<CreateMeshDistanceMeasurerFn>(
        gLibrary.getProc("createMeshDistanceMeasurer"));
    gDestroy = reinterpret_cast<DestroyMeshDistanceMeasurerFn>(
        gLibrary.getProc("destroyMeshDistanceMeasurer"));
}

} // namespace

std::string distanceMeasurerFolder() {
    Dl_info info{};
    static const int anchor = 0;
    // The address of a static object in this module makes dladdr report this module's file, not
    // that of the caller.
    if (!dladdr(&anchor, &info) || !info.dli_fname) {
        return "";
    }
    std::string name = info.dli_fname;
    if (name.size() > 1024) {
        return ""; // never a truncated name
    }
    const size_t cut = name.find_last_of("/\\");
    // For example "/opt/a//m.so" is cut at the last slash to "/opt/a/", and the loop then trims it
    // to "/opt/a".
    std::string folder = cut == std::string::npos ? std::string() : name.substr(0, cut);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    return folder;
}

void loadDistanceMeasurer() {
    std::lock_guard<std::mutex> lock(gLock);
    loadLocked();
}

MeshDistanceMeasurer* newMeshDistanceMeasurer() {
    std::lock_guard<std::mutex> lock(gLock);
    loadLocked();
    return gCreate ? gCreate() : nullptr;
}

int releaseMeshDistanceMeasurer(MeshDistanceMeasurer* measurer) {
    std::lock_guard<std::mutex> lock(gLock);
    loadLocked();
    return gDestroy ? gDestroy(measurer) : 0;
}

void acquireMeshDistanceMeasurer(MeshDistanceMeasurer*& slot) {
    if (!slot) {
        // The lock covers creation only, so begin and build below do not hold up other users of
        // the binding. It does not protect the slot, which the caller must not share between
        // threads here.
        std::lock_guard<std::mutex> lock(gLock);
        loadLocked();
        if (gCreate) {
            slot = gCreate();
        }
    }
    if (slot) {
        slot->begin(0, 0, 0.0f);
        slot->build(TRNUtils::getGlobalThreadManager());
    }
}

void unloadDistanceMeasurerForTesting() {
    std::lock_guard<std::mutex> lock(gLock);
    gLibrary.unload();
    // Cleared together with the handle, so no later call can go through a pointer into the
    // unloaded library.
    gCreate = nullptr;
    gDestroy = nullptr;
    (void)gBound;
}
