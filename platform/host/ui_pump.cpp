/*
 * Keeps one UI thread id and an ordered list of idle handlers, both guarded by a single mutex.
 * attachCurrentThread has to run first, because registration and runIdle compare the caller with
 * that id and do nothing on another thread. Handlers are held as plain pointers, so an owner must
 * remove its handler before destroying it.
 */
#include "platform/host/ui_pump.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace KovaHost {

namespace {

std::mutex g_lock;
std::thread::id g_uiThread;
std::vector<UiPump::IdleHandler*> g_handlers;

} // namespace

void UiPump::attachCurrentThread() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_uiThread = std::this_thread::get_id();
}

bool UiPump::onUiThread() {
    std::lock_guard<std::mutex> hold(g_lock);
    // A default id means that no thread has been attached yet.
    return g_uiThread != std::thread::id() && g_uiThread == std::this_thread::get_id();
}

bool UiPump::addIdleHandler(IdleHandler* handler) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!handler || g_uiThread != std::this_thread::get_id()) {
        return false;
    }
    if (std::find(g_handlers.begin(), g_handlers.end(), handler) == g_handlers.end()) {
        g_handlers.push_back(handler);
    }
    return true;
}

void UiPump::removeIdleHandler(IdleHandler* handler) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_handlers.erase(std::remove(g_handlers.begin(), g_handlers.end(), handler), g_handlers.end());
}

void UiPump::runIdle() {
    std::vector<IdleHandler*> now;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_uiThread != std::this_thread::get_id()) {
            return;
        }
        // The round works on a copy, so a handler added during it first runs in the next round.
        now = g_handlers;
    }
    for (IdleHandler* h : now) {
        {
            // Skip one removed by an earlier handler of this round.
            std::lock_guard<std::mutex> hold(g_lock);
            if (std::find(g_handlers.begin(), g_handlers.end(), h) == g_handlers.end()) {
                continue;
            }
        }
        // Called with g_lock released: the mutex is not recursive, and a handler may call
        // removeIdleHandler.
        h->onIdle();
    }
}

} // namespace KovaHost
