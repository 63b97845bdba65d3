/*
 * Loads the material library through a plug-in manager and holds its two functions, which are
 * valid only from opening until close.
 */
#include "materials/kvmat/mtlkvmat_binding.h"

#include "platform/krender/krender.h"

namespace KUtils {

void MtlKvmatBinding::open(PluginLog* log) {
    const CharString folders = getKovaPluginsPath();
    openFolders(folders.c_str(), log);
}

void MtlKvmatBinding::openFolders(const char* folders, PluginLog* log) {
    // Lets go of the previous manager first, since the next line overwrites its only pointer.
    close();
    m_manager = new DefaultPluginManager();
    loadPlugins(m_manager, folders, kMtlKvmatPattern, 0, log);
    getMaterialList = reinterpret_cast<GetMaterialListFn>(
        m_manager->getProcAddress(kMtlKvmatLibrary, "getMaterialList"));
    getEncodedThumbnail = reinterpret_cast<GetEncodedThumbnailFn>(
        m_manager->getProcAddress(kMtlKvmatLibrary, "getEncodedThumbnail"));
}

void MtlKvmatBinding::close() {
    // Cleared before the library goes, so neither pointer outlives its code.
    getMaterialList = nullptr;
    getEncodedThumbnail = nullptr;
    if (m_manager) {
        m_manager->deleteAllPlugins();
        m_manager->deleteThis();
        m_manager = nullptr;
    }
}

} // namespace KUtils
