// The binding of the outside material-library reader kova_mtlkvmat.so: a plug-in manager that
// loads it from the renderer's plug-ins folders, and its two exports looked up by name. The
// material keeps one binding per module, the tool one per command.
#pragma once

#include "core/char_string.h"
#include "core/table.h"
#include "materials/kvmat/plugin_manager.h"

#include <cstdint>

namespace KUtils {

// The exports' signatures (C linkage in the library).
using GetMaterialListFn = void (*)(const char* path, Table<CharString>* names);
// PNG bytes as Base64 text from vmalloc (freed with vfree); *length the text's length + 1.
using GetEncodedThumbnailFn = char* (*)(const char* path, const char* name, int32_t* length);

constexpr const char* kMtlKvmatLibrary = "kova_mtlkvmat.so";
constexpr const char* kMtlKvmatPattern = "/kova_mtlkvmat.so";

class MtlKvmatBinding {
public:
    MtlKvmatBinding() = default;
    ~MtlKvmatBinding() { close(); }
    MtlKvmatBinding(const MtlKvmatBinding&) = delete;
    MtlKvmatBinding& operator=(const MtlKvmatBinding&) = delete;

    // Makes the manager, loads "/kova_mtlkvmat.so" from each of getKovaPluginsPath()'s folders
    // (the given log, or none) and looks both exports up; a missing library or export leaves
    // its function null. A binding already open is closed first.
    void open(PluginLog* log = nullptr);
    // The same over a folder list of the caller's.
    void openFolders(const char* folders, PluginLog* log = nullptr);
    // Deletes every plug-in instance and the manager, which frees the library.
    void close();

    bool isOpen() const { return m_manager != nullptr; }
    DefaultPluginManager* manager() const { return m_manager; }
    GetMaterialListFn getMaterialList = nullptr;
    GetEncodedThumbnailFn getEncodedThumbnail = nullptr;

private:
    DefaultPluginManager* m_manager = nullptr;
};

} // namespace KUtils
