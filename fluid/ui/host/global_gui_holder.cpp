/*
 * Starts the toolkit once and gives each caller the same handler, with a do-nothing one in its
 * place if the start or its loop fails.
 */
#include "fluid/ui/host/global_gui_holder.h"

#include "fluid/ui/dll_app_void.h"
#include "fluid/ui/wx/dll_app.h"
#include "platform/host/interface.h"

#include <mutex>

namespace TRNGUI {

namespace {

class HostKeyboard final : public GUIKeyboardCallback {
public:
    void focusGained() override {
        if (Interface* core = GetCOREInterface()) {
            core->DisableAccelerators();
        }
    }
    void focusLost() override {
        if (Interface* core = GetCOREInterface()) {
            core->EnableAccelerators();
        }
    }
};

GUIHandler* g_handler = nullptr;
bool g_windowed = false;

} // namespace

// Only the first call's instance is used; later ones are ignored, and a failed start is not
// retried.
GUIHandler* GlobalGUIHolder::getGlobalGUIHandler(InstanceHandle instance) {
    static HostKeyboard keyboard;
    static std::once_flag once;
    std::call_once(once, [instance] {
        GUIHandler* h = startGui(instance, 0, &keyboard);
        if (h && h->startLoop(instance)) {
            g_handler = h;
            g_windowed = true;
            return;
        }
        static DLLAppVoid fallback;
        g_handler = &fallback;
    });
    return g_handler;
}

// Also false before the first getGlobalGUIHandler call, so call that first.
bool GlobalGUIHolder::windowed() {
    return g_windowed;
}

} // namespace TRNGUI
