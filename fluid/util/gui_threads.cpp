/*
 * Keeps the main thread's id and a fixed table of further ids, filled under a lock and searched
 * without one.
 */
#include "fluid/util/gui_threads.h"

#include "platform/os/thread.h"

#include <atomic>
#include <mutex>

namespace TRNUtils {

namespace {

constexpr int kMaxGuiThreads = 10;

struct GuiThreads {
    std::atomic<uint64_t> main{0};
    std::atomic<uint64_t> ids[kMaxGuiThreads] = {};
    std::atomic<int> count{0};
    std::mutex writers; // registrations only
};

// Left on the heap so that threads still asking during process exit find it alive.
GuiThreads& record() {
    static GuiThreads* r = new GuiThreads; // never freed
    return *r;
}

} // namespace

void registerMainThread() {
    record().main.store(KovaOS::currentThreadId(), std::memory_order_release);
}

void registerGuiThread(uint64_t id) {
    GuiThreads& r = record();
    // Covers both the duplicate search and the append, so two threads cannot claim the same slot.
    std::lock_guard<std::mutex> lock(r.writers);
    const int n = r.count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (r.ids[i].load(std::memory_order_relaxed) == id) {
            return;
        }
    }
    if (n >= kMaxGuiThreads) {
        return;
    }
    r.ids[n].store(id, std::memory_order_relaxed);
    // Pairs with the acquire load in isGuiThreadId: a reader that sees n + 1 also sees ids[n].
    r.count.store(n + 1, std::memory_order_release);
}

bool isGuiThreadId(uint64_t id) {
    GuiThreads& r = record();
    // main is 0 until registered, so id 0 must not match it.
    if (id != 0 && r.main.load(std::memory_order_acquire) == id) {
        return true;
    }
    const int n = r.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (r.ids[i].load(std::memory_order_relaxed) == id) {
            return true;
        }
    }
    return false;
}

bool isGuiThread() {
    return isGuiThreadId(KovaOS::currentThreadId());
}

} // namespace TRNUtils
