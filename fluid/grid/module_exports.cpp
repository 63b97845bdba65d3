// kovavolumegrid2020: the volume grid module's entry points, and nothing else exported; its load
// and unload attach and detach the module's services.
#include "core/thread_manager.h"
#include "fluid/cache/importers.h"
#include "fluid/grid/grid_dialogs.h"
#include "fluid/grid/grid_params.h"
#include "fluid/grid/grid_render_services.h"
#include "fluid/grid/grid_strings.h"
#include "fluid/mesher/host/render_host_utilities.h"
#include "fluid/render/atmos.h"
#include "fluid/render/fire_light_object.h"
#include "fluid/render/grid_services.h"
#include "fluid/render/host_utilities.h"
#include "fluid/util/diagram_control.h"
#include "fluid/util/gradient_control.h"
#include "fluid/util/gui_threads.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/notify.h"
#include "platform/krender/krender.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <cstdint>
#include <ctime>
#include <vector>

// C linkage keeps the names unmangled for lookup by dlsym, and default visibility puts them in the
// dynamic symbol table. The module test expects exactly the five functions marked with this.
#define KVG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

KovaOS::HINSTANCE moduleHandle() {
    // The function passes its own address: any address inside this module identifies it, and this
    // one is sure to be there.
    return static_cast<KovaOS::HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&moduleHandle)));
}

constexpr int kNotifyUnitsChange = 0x01;
constexpr int kNotifySystemShutdown = 0x49;

// Units change: the maps of selected grids redraw their lengths in the new units.
void onUnitsChange(void*, NotifyInfo*) {
    Interface* core = GetCOREInterface();
    // A null core ends the loop before its first pass.
    for (int i = 0; core && i < core->GetSelNodeCount(); ++i) {
        INode* node = core->GetSelNode(i);
        Object* object = node ? node->GetObjectRef() : nullptr;
        Object* base = object ? object->FindBaseObject() : nullptr;
        // The static_cast below rests on this class ID match, made on the base object rather than
        // on the node's own object.
        if (!base || base->ClassID() != kVolumeGridClassId) {
            continue;
        }
        auto* grid = static_cast<KovaVolumeGrid*>(base);
        if (grid->ownMap) {
            grid->ownMap->Invalidate();
        }
        // Both the component and each of its map slots may be null.
        for (int m = 0; grid->component && m < RendComponentMaxGUI::kMapSlots; ++m) {
            if (IParamMap2* map = grid->component->maps[m]) {
                map->Invalidate();
            }
        }
    }
}

void onShutdown(void*, NotifyInfo*) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's buffer, so no static buffer is shared with other threads.
    localtime_r(&now, &local);
    logHostClose(local);
}

// The module's load and unload.
class ModuleAttach {
public:
    // Runs while the module is being loaded, before the host can call an entry point. What is
    // registered or attached here has its counterpart in the destructor, so an addition here
    // usually needs one there.
    ModuleAttach() {
        // 1.
        const KovaOS::HINSTANCE handle = moduleHandle();
        KovaOS::registerStrings(handle, GridStrings::table());
        GridDialogs::registerAll(handle);
        // 2. The render notifications (0x14, 0x15, 0x39) are the render handler's.
        RegisterNotification(onUnitsChange, nullptr, kNotifyUnitsChange);
        RegisterNotification(onShutdown, nullptr, kNotifySystemShutdown);
        TrnRender::attachRendGlobal();
        // 3. and 4.
        TRNUtils::registerControlClasses(handle);
        TRNUtils::registerGradientControlClass(handle);
        // Icon group 140 of the module's resources, as its resource script holds it.
        KovaOS::registerIcon(handle, 140, 16, 16, std::vector<uint32_t>(16 * 16, 0x1E7BF0u));
        KovaOS::WndClass wc;
        wc.style = 0x23;
        wc.lpfnWndProc = KovaOS::defWindowProc;
        wc.hInstance = handle;
        // Finds the icon registered just above, so that registration has to come first.
        wc.hIcon = KovaOS::loadIcon(handle, 140);
        wc.hCursor = KovaOS::loadCursor(nullptr, KovaOS::IDC_ARROW);
        wc.lpszClassName = u"TorvaneDiagramContainerClass";
        KovaOS::registerClass(&wc);
        // 5.
        CacheIO::loadImportersBesideModule();
        // 6.
        TRNUtils::logMessage("KVG::HOST::DLL_PROCESS_ATTACH setGlobalThreadManager\n");
        // The pointer is kept because the destructor deletes the manager. The cast below is
        // unchecked and relies on createThreadManager returning a WinThreadManager.
        threads = KUtils::createThreadManager();
        TRNUtils::setGlobalThreadManager(static_cast<KUtils::WinThreadManager*>(threads));
        // 7. and 8.
        renderModuleAttach();
        // Both setters get addresses of members, which stay valid for as long as this object
        // lives.
        setGridRenderServices(&services);
        TrnRender::setHostUtilities(&utilities);
        // 9.
        TRNUtils::registerMainThread();
    }
    ~ModuleAttach() {
        TRNUtils::logMessage("KVG::HOST::DLL_PROCESS_DETACH releaseGlobalThreadManager\n");
        // The global manager is released before the object behind it is deleted.
        TRNUtils::releaseGlobalThreadManager();
        KUtils::deleteThreadManager(threads);
        renderModuleDetach();
        TrnRender::detachRendGlobal();
        // Cleared in the destructor body, before the members these pointers refer to are
        // destroyed.
        setGridRenderServices(nullptr);
        TrnRender::setHostUtilities(nullptr);
        // The arguments repeat those of the registration. A callback left registered would point
        // into code that is gone once the module is unloaded.
        UnRegisterNotification(onUnitsChange, nullptr, kNotifyUnitsChange);
        UnRegisterNotification(onShutdown, nullptr, kNotifySystemShutdown);
        KovaOS::unregisterClass(u"TorvaneDiagramContainerClass", moduleHandle());
        KovaOS::unregisterResources(moduleHandle());
    }

private:
    KUtils::ThreadManager* threads = nullptr;
    GridObjectServices services;
    RenderHostUtilities utilities;
};

// As a static object it ties the constructor to the loading of the module and the destructor to
// its unloading or to process exit.
ModuleAttach attach;

} // namespace

KVG_EXPORT const MCHAR* LibDescription() {
    return u"KovaVolumeGrid";
}

// Must agree with the switch in LibClassDesc, whose valid indexes are 0 to 2.
KVG_EXPORT int LibNumberClasses() {
    return 3;
}

// The grid, its atmosphere and its fire light.
KVG_EXPORT ClassDesc* LibClassDesc(int i) {
    switch (i) {
    case 0:
        return getVolumeGridClassDesc();
    case 1:
        return TrnRender::atmosClassDesc();
    case 2:
        return TrnRender::fireLightObjectClassDesc();
    // Negative and too large indexes both end here, and the module test checks -1 and 3.
    default:
        return nullptr;
    }
}

// The module test holds the same constant, so the two change together.
KVG_EXPORT ULONG LibVersion() {
    return 0x55F03700;
}

KVG_EXPORT ULONG CanAutoDefer() {
    return krenderCanAutoDefer();
}
