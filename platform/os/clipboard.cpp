/*
 * Keeps a clipboard inside the process, with Windows-style calls over one shared store that has a
 * slot for text and one for Unicode text. A thread opens the clipboard, then empties, sets or
 * reads it, and closes it; those calls fail for a thread that does not have it open. A block
 * placed in a slot belongs to the store, which frees it on replacement, emptying or reset, while
 * other blocks go back through globalFree. The mutex guards the store, not the contents or lock
 * counts of blocks.
 */
#include "platform/os/clipboard.h"

#include "platform/os/clipboard_testing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

struct KovaOS::GlobalBlock {
    size_t size;
    int locks;
    unsigned char* bytes;
};

namespace KovaOS {

namespace {

// owner has meaning only while open is true. Each fail flag works once: the call it makes fail
// clears it.
struct Store {
    std::mutex mutex;
    bool open = false;
    std::thread::id owner;
    GlobalHandle text = nullptr;
    GlobalHandle unicode = nullptr; // CF_UNICODETEXT
    bool failOpen = false;
    bool failAlloc = false;
    bool failSet = false;
};

// Never destroyed: the store lives as long as the process.
Store& store() {
    static Store* s = new Store;
    return *s;
}

std::atomic<int> gLiveBlocks{0};

void freeBlock(GlobalHandle block) {
    std::free(block->bytes);
    delete block;
    gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

// The caller must already hold s.mutex.
bool openedByCaller(Store& s) {
    return s.open && s.owner == std::this_thread::get_id();
}

} // namespace

GlobalHandle globalAlloc(uint32_t flags, size_t bytes) {
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.failAlloc) {
            s.failAlloc = false;
            return nullptr;
        }
    }
    // A request for 0 bytes still gets one, so a null pointer here means failure; size keeps the
    // requested 0. The memory starts zeroed.
    auto* bytesBlock = static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1));
    if (!bytesBlock) {
        return nullptr;
    }
    gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return new GlobalBlock{bytes, 0, bytesBlock};
}

void* globalLock(GlobalHandle block) {
    if (!block) {
        return nullptr;
    }
    ++block->locks;
    return block->bytes;
}

bool globalUnlock(GlobalHandle block) {
    if (!block || block->locks == 0) {
        return false;
    }
    // True means still locked: after two locks, the first unlock returns true and the second
    // false.
    return --block->locks > 0;
}

size_t globalSize(GlobalHandle block) {
    return block ? block->size : 0;
}

GlobalHandle globalFree(GlobalHandle block) {
    if (block) {
        freeBlock(block);
    }
    return nullptr;
}

bool openClipboard(void*) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failOpen) {
        s.failOpen = false;
        return false;
    }
    // The owning thread may open again, but opens are not counted, so one close ends them all.
    if (s.open && s.owner != std::this_thread::get_id()) {
        return false;
    }
    s.open = true;
    s.owner = std::this_thread::get_id();
    return true;
}

bool emptyClipboard() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!openedByCaller(s)) {
        return false;
    }
    for (GlobalHandle* slot : {&s.text, &s.unicode}) {
        if (*slot) {
            freeBlock(*slot);
            *slot = nullptr;
        }
    }
    return true;
}

GlobalHandle setClipboardData(uint32_t format, GlobalHandle block) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested first, so a pending failure is used up even by a call that would be refused anyway.
    // On a null return the block still belongs to the caller.
    if (s.failSet) {
        s.failSet = false;
        return nullptr;
    }
    GlobalHandle* slot = format == CF_TEXT          ? &s.text
                         : format == CF_UNICODETEXT ? &s.unicode
                                                    : nullptr;
    if (!openedByCaller(s) || !slot || !block) {
        return nullptr;
    }
    // Setting the block that is already in the slot must not free it.
    if (*slot && *slot != block) {
        freeBlock(*slot);
    }
    *slot = block;
    return block;
}

GlobalHandle getClipboardData(uint32_t format) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!openedByCaller(s)) {
        return nullptr;
    }
    // The store keeps ownership; the handle is valid until the slot is emptied or replaced.
    return format == CF_TEXT ? s.text : format == CF_UNICODETEXT ? s.unicode : nullptr;
}

bool isClipboardFormatAvailable(uint32_t format) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return (format == CF_TEXT && s.text) || (format == CF_UNICODETEXT && s.unicode);
}

bool closeClipboard() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!openedByCaller(s)) {
        return false;
    }
    s.open = false;
    s.owner = std::thread::id();
    return true;
}

namespace clipboardTesting {

void failNextOpen() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().failOpen = true;
}
void failNextAlloc() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().failAlloc = true;
}
void failNextSet() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().failSet = true;
}
int liveBlocks() {
    return gLiveBlocks.load(std::memory_order_relaxed);
}
void reset() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Empties the slots whoever has the clipboard open, and leaves the open state and owner as
    // they are.
    for (GlobalHandle* slot : {&s.text, &s.unicode}) {
        if (*slot) {
            freeBlock(*slot);
            *slot = nullptr;
        }
    }
    s.failOpen = s.failAlloc = s.failSet = false;
}
bool isOpen() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().open;
}

} // namespace clipboardTesting
} // namespace KovaOS
