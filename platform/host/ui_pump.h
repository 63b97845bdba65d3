// The host's UI pump: the host application's UI thread calls runIdle whenever it waits (the
// `kova host run` loop, the kova fluid ui commands), and every idle handler registered on that
// thread runs then. This is how a module's own toolkit shares the host's thread without a
// message hook: its handler dispatches what the window system has pending and its own queued
// events. A handler runs on the thread that registered it, which must be the UI thread.
#pragma once

#include <thread>

namespace KovaHost {

class UiPump {
public:
    class IdleHandler {
    public:
        virtual void onIdle() = 0;

    protected:
        ~IdleHandler() = default;
    };

    // The calling thread becomes the host's UI thread (the host does this once, at its start).
    static void attachCurrentThread();
    // Whether the calling thread is the host's UI thread, that is whether a pump runs here.
    static bool onUiThread();
    // On the UI thread only (false elsewhere, nothing registered). A handler is kept once.
    static bool addIdleHandler(IdleHandler* handler);
    static void removeIdleHandler(IdleHandler* handler);
    // Runs the registered handlers in registration order; on the UI thread only. A handler may
    // remove itself or another while they run.
    static void runIdle();
};

} // namespace KovaHost
