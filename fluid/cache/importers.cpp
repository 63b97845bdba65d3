/*
 * Opens the importer libraries with dlopen, looks up their entry points by symbol name and sends
 * frame imports through the resulting tables. Handles, tables and paths are process-wide state, so
 * loading must come before importing; an import through an unbound table answers 2. An import
 * passes a null check, a frame reset, the binding check and the mapping parse before it reaches
 * the library, and on result 0 the frame is tidied here. Whether an importer is usable is read
 * from its table, not its handle, because a library can be open and still unbound.
 */
#include "fluid/cache/importers.h"

#include "core/list_tokenizer.h"
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/native_reader.h"
#include "fluid/util/cache_file_filter.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/valloc.h"

#include <cctype>
#include <cfloat>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace CacheIO {
namespace {

DllHandle& field3dHandle() {
    static DllHandle h;
    return h;
}
DllHandle& openvdbHandle() {
    static DllHandle h;
    return h;
}
// Index 0 is Field3D and 1 is OpenVDB. The index is not checked here, so importerPath filters
// other values first.
std::string& loadedPath(int which) {
    static std::string paths[2];
    return paths[which];
}

// A missing symbol leaves the slot null, which the caller tests afterwards. The cast cannot check
// the signature, so name and slot type must be paired as in importer_abi.h.
template <class F>
void bind(F& slot, const DllHandle& h, const char* name) {
    slot = reinterpret_cast<F>(h.getProc(name));
}

// Gives the text after the last dot in lower case: "fire_0012.IXT" becomes "ixt". A null path or
// one without a dot gives an empty string, which matches no known type.
std::string lowerExtension(const char* path) {
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    std::string e = dot ? dot + 1 : "";
    for (char& c : e) {
        // tolower is undefined for negative values other than EOF, and a plain char can be
        // negative for bytes above 127, hence the cast.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return e;
}

// The one-word placeholder block of an imported frame.
void setPlaceholderBlock(TorvaneFrameData& frame) {
    // The frame may still own a block from an earlier import, so that one is released first.
    // compressedSize counts 32-bit words: 4 bytes are one word.
    KUtils::vfree(frame.compressedBlock);
    frame.compressedBlock = static_cast<int32_t*>(KUtils::vmalloc(4));
    if (frame.compressedBlock) {
        frame.compressedBlock[0] = 0;
    }
    frame.compressedSize = 1;
}

} // namespace

DllHandle::~DllHandle() {
    unload();
}

bool DllHandle::load(const char* path) {
    // Loading over a held library would lose its handle, so the caller must unload first.
    if (m_module || !path) {
        return false;
    }
    // Loaded for the life of the process: the outside libraries start worker threads (OpenVDB's
    // task scheduler, Embree's) that outlive any call into them, and a dlclose that unmapped
    // their code would leave those threads running into freed pages. unload() drops only the
    // handle and its bindings.
    m_module = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m_module) {
        dlerror(); // fetched and dropped
        return false;
    }
    return true;
}

void* DllHandle::getProc(const char* name) const {
    return m_module && name ? dlsym(m_module, name) : nullptr;
}

void DllHandle::unload() {
    if (m_module) {
        dlclose(m_module);
    }
    m_module = nullptr;
}

Field3DEntryTable& field3dEntries() {
    static Field3DEntryTable t;
    return t;
}

bool buildImporterDllPath(std::string& out, const char* name, const char* directories,
                          const char* suffix) {
    out.clear();
    const bool hasSuffix = suffix && *suffix;
    if (!hasSuffix) {
        out = std::string(name) + ".so";
        return true;
    }
    if (!directories || !*directories) {
        out = std::string(name) + "_" + suffix + ".so";
        return true;
    }
    KUtils::ListTokenizer dirs;
    // With "/nowhere;/mods/" and suffix "kova" this tries "/nowhere/field3dio_kova.so", then
    // "/mods/field3dio_kova.so". The order of the list is the order of preference.
    for (const char* d = dirs.begin(directories); d; d = dirs.next()) {
        const size_t n = std::strlen(d);
        const bool slash = n > 0 && (d[n - 1] == '/' || d[n - 1] == '\\');
        const std::string candidate =
            std::string(d) + (slash ? "" : "/") + name + "_" + suffix + ".so";
        // Existence alone decides. If the file found here then fails to load, the later folders
        // are not tried.
        if (access(candidate.c_str(), F_OK) == 0) {
            out = candidate;
            return true;
        }
    }
    return false;
}

int loadImporterDlls(int flags, const char* directories, const char* suffix) {
    int result = 0;
    if (flags & 1) {
        DllHandle& h = field3dHandle();
        // A held library is neither loaded nor bound again; the result below still reports its
        // present state from the table.
        if (!h.loaded()) {
            std::string path;
            if (buildImporterDllPath(path, "field3dio", directories, suffix) &&
                h.load(path.c_str())) {
                loadedPath(0) = path;
                Field3DEntryTable& t = field3dEntries();
                bind(t.initialize, h, "Initialize");
                bind(t.importFrame, h, "ImportFrameF3D");
                bind(t.getAvailableChannels, h, "GetAvailableChannels");
                // The short-circuit calls Initialize only once all three entries are found. On a
                // failure the whole table is cleared, so no half-bound importer can be called,
                // while the handle stays held.
                if (!(t.initialize && t.importFrame && t.getAvailableChannels &&
                      t.initialize() == 0)) {
                    t = Field3DEntryTable{};
                }
            }
        }
        if (isField3DImporterLoaded()) {
            result |= 1;
        }
        // What the cache file dialog offers follows what is bound.
        TRNUtils::setImporterLoaded(TRNUtils::kCacheField3D, isField3DImporterLoaded());
    }
    if (flags & 2) {
        DllHandle& h = openvdbHandle();
        if (!h.loaded()) {
            std::string path;
            if (buildImporterDllPath(path, "openvdbio", directories, suffix) &&
                h.load(path.c_str())) {
                loadedPath(1) = path;
                VdbEntryTable& t = vdbEntries();
                bind(t.initialize, h, "Initialize");
                bind(t.importFrame, h, "ImportFrameVDB");
                bind(t.importFrameFromStream, h, "importFrameVDBFromStream");
                bind(t.readMinMax, h, "ReadVDBminMax");
                bind(t.readVoxel, h, "ReadVDBvoxel");
                bind(t.writeVoxel, h, "WriteVDBvoxel");
                bind(t.sumCube2x2, h, "SumVDBcube2x2");
                bind(t.sumCube3x3, h, "SumVDBcube3x3");
                bind(t.minMaxCube2x2, h, "MinMaxVDBcube2x2");
                bind(t.minMaxCube3x3, h, "MinMaxVDBcube3x3");
                bind(t.forEachPrep, h, "ForEachVDBvoxelPrep");
                bind(t.forEachStep, h, "ForEachVDBvoxelStep");
                bind(t.forEachNext, h, "ForEachVDBvoxelNext");
                bind(t.forEachEnd, h, "ForEachVDBvoxelEnd");
                bind(t.deleteGridData, h, "DeleteVDBgridData");
                bind(t.getAvailableChannels, h, "GetAvailableChannels");
                bind(t.exportFrame, h, "ExportFrame");
                // Only these four entries decide whether the importer counts as bound. The voxel,
                // cube, iterator and export slots may stay null without changing the result.
                if (!(t.initialize && t.importFrame && t.importFrameFromStream &&
                      t.getAvailableChannels && t.initialize() == 0)) {
                    t = VdbEntryTable{};
                }
            }
        }
        if (isOpenVDBImporterLoaded()) {
            result |= 2;
        }
        TRNUtils::setImporterLoaded(TRNUtils::kCacheOpenVDB, isOpenVDBImporterLoaded());
    }
    return result;
}

// Emptying the handles is what lets a later loadImporterDlls bind and initialize afresh; clearing
// the tables alone would leave its early return in force.
void unloadImporterDlls() {
    field3dEntries() = Field3DEntryTable{};
    vdbEntries() = VdbEntryTable{};
    field3dHandle().unload();
    openvdbHandle().unload();
    loadedPath(0).clear();
    loadedPath(1).clear();
    TRNUtils::setImporterLoaded(TRNUtils::kCacheField3D, false);
    TRNUtils::setImporterLoaded(TRNUtils::kCacheOpenVDB, false);
}

std::string moduleFolderOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) {
        return {};
    }
    std::string file = info.dli_fname;
    if (file.empty() || file[0] != '/') { // the program itself, named as it was started
        char exe[4096];
        // readlink writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            return {};
        }
        file.assign(exe, size_t(n));
    }
    const size_t slash = file.find_last_of('/');
    // A file directly under the root, such as "/prog", has its slash at 0 and must give "/"
    // instead of an empty string; "/opt/app/prog" gives "/opt/app".
    return slash == 0 ? "/" : file.substr(0, slash);
}

int loadImportersBesideModule() {
    const std::string folder = moduleFolderOf(reinterpret_cast<const void*>(&loadImporterDlls));
    // An empty folder must stop here: passed on as a directory list, it would make
    // buildImporterDllPath answer a bare file name.
    if (folder.empty()) {
        return 0;
    }
    return loadImporterDlls(3, folder.c_str(), "kova");
}

std::string importerPath(int which) {
    return which == 0 || which == 1 ? loadedPath(which) : "";
}

bool isField3DImporterLoaded() {
    const Field3DEntryTable& t = field3dEntries();
    return t.initialize && t.importFrame && t.getAvailableChannels;
}

bool isOpenVDBImporterLoaded() {
    const VdbEntryTable& t = vdbEntries();
    return t.initialize && t.importFrame && t.importFrameFromStream && t.getAvailableChannels;
}

void dropIncompleteVelocity(TorvaneFrameData& frame) {
    bool all = true;
    for (int c = 4; c <= 6; ++c) {
        // Either sign of presence is enough. An info-only import sets the mask but leaves the
        // slots without voxels, so the slots alone would not do.
        all = all && (frame.slots[c].present || frame.hasChannel(c) == 1);
    }
    if (all) {
        return;
    }
    // 0x70 is bits 4, 5 and 6. A mask of 0x34 (channels 2, 4 and 5) becomes 0x04, so smoke is
    // kept.
    frame.channelMask &= ~0x70;
    for (int c = 4; c <= 6; ++c) {
        ChannelSlot& s = frame.slots[c];
        if (s.data) {
            s.data->freeData();
        }
        s.present = false;
        // Minimum above maximum marks an empty range, which the first value compared against it
        // replaces on both sides.
        s.min = FLT_MAX;
        s.max = -FLT_MAX;
    }
}

int32_t importFrameF3D(const char* path, TorvaneFrameData* frame, const char* mapping,
                       bool infoOnly) {
    if (!frame) {
        return 1;
    }
    // The reset comes before the binding and mapping checks, so results 2 and 9 also leave the
    // frame without its earlier contents.
    frame->reset(infoOnly);
    if (!isField3DImporterLoaded()) {
        return 2;
    }
    GridMappingList mappings;
    parseGridMappings(mapping, mappings);
    if (mappings.size() == 0) {
        TRNUtils::logMessage("Trying to import F3D files with no mappings specified!\n");
        return 9;
    }
    const int32_t r =
        field3dEntries().importFrame(path, frame, infoOnly ? 1 : 0, mappings.data, mappings.size());
    // On failure the importer's own code goes back unchanged and neither of these steps runs.
    if (r == 0) {
        dropIncompleteVelocity(*frame);
        setPlaceholderBlock(*frame);
    }
    return r;
}

int32_t importFrameVDB(const char* path, TorvaneFrameData* frame, const char* mapping,
                       bool infoOnly, KUtils::WinThreadManager* threads) {
    if (!frame) {
        return 1;
    }
    frame->reset(infoOnly);
    if (!isOpenVDBImporterLoaded()) {
        return 2;
    }
    GridMappingList mappings;
    parseGridMappings(mapping, mappings);
    // Starts at 0, so the frame is marked complete only if the importer says so. Unlike the
    // Field3D import, an empty mapping list is handed on and the library decides the result.
    int32_t complete = 0;
    const int32_t r = vdbEntries().importFrame(path, frame, &complete, infoOnly ? 1 : 0,
                                               mappings.data, mappings.size(), threads);
    if (complete != 0) {
        frame->flags |= TorvaneFrameDataMinimal::kComplete;
    }
    if (r == 0) {
        dropIncompleteVelocity(*frame);
        setPlaceholderBlock(*frame);
    }
    return r;
}

int32_t importFrameInfo(const char* path, TorvaneFrameData* frame, const char* mapping) {
    if (!frame) {
        return 1;
    }
    // An unknown extension or a null path ends in 3 without touching the frame, as the reset
    // happens inside the import functions.
    const std::string ext = lowerExtension(path);
    if (ext == "ixt") {
        return readIxtaCacheFile(path, frame, true, true, false, mapping);
    }
    if (ext == "f3d") {
        return importFrameF3D(path, frame, mapping, true);
    }
    if (ext == "vdb") {
        return importFrameVDB(path, frame, mapping, true, TRNUtils::getGlobalThreadManager());
    }
    return 3;
}

} // namespace CacheIO
