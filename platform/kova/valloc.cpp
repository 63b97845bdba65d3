#include "platform/kova/valloc.h"

#include "platform/kova/valloc_testing.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace KUtils {

namespace {

// Per-thread allocator state. Plain data so that thread-local storage needs no constructor.
constexpr int kTagStackDepth = 64;
struct Counters;
struct ThreadState {
    uint64_t ownTag;
    uint64_t* installedTag; // tag word of the installed memory data, or null
    void* memoryData;
    int depth;
    uint64_t saved[kTagStackDepth];
    // This thread's allocation counters (see threadCounters); with the rest, so an allocation
    // looks up one thread-local block.
    Counters* counters;
    bool countersEnded;
};
thread_local ThreadState tls{};

uint64_t* currentTagWord() {
    return tls.installedTag ? tls.installedTag : &tls.ownTag;
}

std::atomic<size_t> gFailAbove{SIZE_MAX};
std::atomic<int> gFailNext{0};
std::atomic<int> gFailAfter{-1};
std::atomic<int> gMisalignment{-1};
std::atomic<int64_t> gFailed{0};
std::atomic<int> gDefaultAllocations{1};

// The figures are kept per thread, so an allocation updates counters only its own thread
// writes (plain loads and stores, no locked read-modify-write on lines every thread shares);
// the figures are the sums. Threads beyond the slots, and threads that have ended, count in
// the shared block with read-modify-writes.
struct Counters {
    std::atomic<int64_t> liveBlocks{0};
    std::atomic<int64_t> liveBytes{0};
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> tagAllocations[vallocTesting::kTagSlots]{};
    std::atomic<int64_t> tagBytes[vallocTesting::kTagSlots]{};
};
constexpr int kCounterSlots = 256;
Counters gThreadCounters[kCounterSlots];
bool gCounterSlotUsed[kCounterSlots]; // under gCounterLock
Counters gShared;
std::atomic<uint64_t> gTagOfSlot[vallocTesting::kTagSlots];
std::atomic_flag gCounterLock = ATOMIC_FLAG_INIT;

std::atomic<vallocTesting::ThreadCallRecorder> gRecorder{nullptr};
std::atomic<void*> gRecorderUser{nullptr};

// Blocks handed out at a chosen misalignment: the raw malloc block sits in front of them.
// Only used while a test asks for it.
struct Misaligned {
    void* user;
    void* raw;
    size_t size;
};
constexpr int kMisalignedSlots = 1024;
Misaligned gMisaligned[kMisalignedSlots];
std::atomic<int> gMisalignedCount{0};
std::atomic_flag gMisalignedLock = ATOMIC_FLAG_INIT;

struct SpinGuard {
    explicit SpinGuard(std::atomic_flag& f) : flag(f) {
        while (flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinGuard() { flag.clear(std::memory_order_release); }
    std::atomic_flag& flag;
};

bool shouldFail(size_t size) {
    if (size > gFailAbove.load(std::memory_order_relaxed)) {
        return true;
    }
    if (gFailAfter.load(std::memory_order_relaxed) >= 0 &&
        gFailAfter.fetch_sub(1, std::memory_order_relaxed) == 0) {
        return true;
    }
    if (gFailNext.load(std::memory_order_relaxed) > 0) {
        int n = gFailNext.fetch_sub(1, std::memory_order_relaxed);
        if (n > 0) {
            return true;
        }
        gFailNext.store(0, std::memory_order_relaxed);
    }
    return false;
}

void addTo(std::atomic<int64_t>& counter, int64_t d) {
    counter.fetch_add(d, std::memory_order_relaxed);
}

// A thread's counters are claimed at its first allocation and handed back, folded into the
// shared block, when the thread ends (kept in the plain-data thread state, which stays
// readable while later thread clean-up still frees memory); null when no slot was free or the
// thread is ending.
void retireCounters() {
    ThreadState& st = tls;
    st.countersEnded = true;
    if (!st.counters) {
        return;
    }
    SpinGuard guard(gCounterLock);
    Counters& c = *st.counters;
    auto fold = [](std::atomic<int64_t>& from, std::atomic<int64_t>& to) {
        to.fetch_add(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
        from.store(0, std::memory_order_relaxed);
    };
    fold(c.liveBlocks, gShared.liveBlocks);
    fold(c.liveBytes, gShared.liveBytes);
    fold(c.total, gShared.total);
    for (int i = 0; i < vallocTesting::kTagSlots; ++i) {
        fold(c.tagAllocations[i], gShared.tagAllocations[i]);
        fold(c.tagBytes[i], gShared.tagBytes[i]);
    }
    gCounterSlotUsed[st.counters - gThreadCounters] = false;
    st.counters = nullptr;
}

// Its destructor, registered when a thread claims a slot, hands the slot back.
struct CounterRetirer {
    void arm() {}
    ~CounterRetirer() { retireCounters(); }
};
thread_local CounterRetirer tRetirer;

Counters* threadCounters() {
    ThreadState& st = tls;
    if (st.counters || st.countersEnded) {
        return st.counters;
    }
    {
        SpinGuard guard(gCounterLock);
        for (int i = 0; i < kCounterSlots && !st.counters; ++i) {
            if (!gCounterSlotUsed[i]) {
                gCounterSlotUsed[i] = true;
                st.counters = &gThreadCounters[i];
            }
        }
    }
    if (st.counters) {
        tRetirer.arm();
    } else {
        st.countersEnded = true; // none free: this thread counts in the shared block
    }
    return st.counters;
}

// Adds d to a counter of this thread's (only this thread writes it) or of the shared block.
void bump(Counters* own, std::atomic<int64_t> Counters::*field, int64_t d) {
    if (own) {
        std::atomic<int64_t>& c = own->*field;
        c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    } else {
        addTo(gShared.*field, d);
    }
}

void bumpTag(Counters* own, int slot, int64_t bytes) {
    if (own) {
        auto& a = own->tagAllocations[slot];
        auto& b = own->tagBytes[slot];
        a.store(a.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        b.store(b.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    } else {
        addTo(gShared.tagAllocations[slot], 1);
        addTo(gShared.tagBytes[slot], bytes);
    }
}

void countAllocation(size_t bytes) {
    Counters* own = threadCounters();
    bump(own, &Counters::liveBlocks, 1);
    bump(own, &Counters::liveBytes, int64_t(bytes));
    bump(own, &Counters::total, 1);
    uint64_t tag = *currentTagWord();
    int slot =
        tag < uint64_t(vallocTesting::kTagSlots - 1) ? int(tag) : vallocTesting::kTagSlots - 1;
    const uint64_t name = slot == vallocTesting::kTagSlots - 1 ? UINT64_MAX : tag;
    // Written once: a store on every allocation would bounce the line between threads.
    if (gTagOfSlot[slot].load(std::memory_order_relaxed) != name) {
        gTagOfSlot[slot].store(name, std::memory_order_relaxed);
    }
    bumpTag(own, slot, int64_t(bytes));
}

void countRelease(size_t bytes) {
    Counters* own = threadCounters();
    bump(own, &Counters::liveBlocks, -1);
    bump(own, &Counters::liveBytes, -int64_t(bytes));
}

// The sum of one counter over the shared block and every thread's; the caller holds
// gCounterLock, so an ending thread's figures are counted once.
int64_t sumOf(std::atomic<int64_t> Counters::*field) {
    int64_t sum = (gShared.*field).load(std::memory_order_relaxed);
    for (int i = 0; i < kCounterSlots; ++i) {
        if (gCounterSlotUsed[i]) {
            sum += (gThreadCounters[i].*field).load(std::memory_order_relaxed);
        }
    }
    return sum;
}

void* allocateMisaligned(size_t size, int past) {
    void* raw = std::malloc(size + 256);
    if (!raw) {
        return nullptr;
    }
    uintptr_t base = (reinterpret_cast<uintptr_t>(raw) + 127) & ~uintptr_t(127);
    void* user = reinterpret_cast<void*>(base + uintptr_t(past));
    SpinGuard guard(gMisalignedLock);
    for (Misaligned& m : gMisaligned) {
        if (!m.user) {
            m = {user, raw, size};
            gMisalignedCount.fetch_add(1, std::memory_order_relaxed);
            return user;
        }
    }
    std::free(raw);
    return nullptr;
}

// Removes a misaligned block from the table; answers its record, or false when the block is
// an ordinary one.
bool takeMisaligned(void* user, Misaligned* out) {
    if (gMisalignedCount.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    SpinGuard guard(gMisalignedLock);
    for (Misaligned& m : gMisaligned) {
        if (m.user == user) {
            *out = m;
            m = {};
            gMisalignedCount.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void recordThreadCall(vallocTesting::ThreadCall call, const void* record) {
    if (auto r = gRecorder.load(std::memory_order_acquire)) {
        r(call, record, gRecorderUser.load(std::memory_order_relaxed));
    }
}

} // namespace

void* vmalloc(size_t size) {
    if (shouldFail(size)) {
        gFailed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    int past = gMisalignment.load(std::memory_order_relaxed);
    void* p = past >= 0 ? allocateMisaligned(size, past) : std::malloc(size ? size : 1);
    if (!p) {
        gFailed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    countAllocation(past >= 0 ? size : malloc_usable_size(p));
    return p;
}

void* vcalloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        gFailed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    void* p = vmalloc(count * size);
    if (p) {
        std::memset(p, 0, count * size);
    }
    return p;
}

void vfree(void* block) {
    if (!block) {
        return;
    }
    Misaligned m;
    if (takeMisaligned(block, &m)) {
        countRelease(m.size);
        std::free(m.raw);
        return;
    }
    countRelease(malloc_usable_size(block));
    std::free(block);
}

void* vrealloc(void* block, size_t size) {
    if (!block) {
        return vmalloc(size);
    }
    if (size == 0) {
        vfree(block);
        return nullptr;
    }
    Misaligned m;
    if (gMisalignedCount.load(std::memory_order_relaxed) > 0 && takeMisaligned(block, &m)) {
        void* fresh = vmalloc(size);
        if (!fresh) {
            // Put the old block back: it stays valid.
            SpinGuard guard(gMisalignedLock);
            for (Misaligned& slot : gMisaligned) {
                if (!slot.user) {
                    slot = m;
                    gMisalignedCount.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
            }
            return nullptr;
        }
        std::memcpy(fresh, block, m.size < size ? m.size : size);
        countRelease(m.size);
        std::free(m.raw);
        return fresh;
    }
    if (shouldFail(size)) {
        gFailed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    size_t before = malloc_usable_size(block);
    void* p = std::realloc(block, size);
    if (!p) {
        gFailed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    countRelease(before);
    countAllocation(malloc_usable_size(p));
    bump(threadCounters(), &Counters::total, -1);
    return p;
}

void vallocPushTag(uint64_t tag, uint64_t, uint64_t) {
    uint64_t* word = currentTagWord();
    if (tls.depth < kTagStackDepth) {
        tls.saved[tls.depth] = *word;
    }
    ++tls.depth;
    *word = tag;
}

void vallocPopTag(uint64_t) {
    if (tls.depth <= 0) {
        return;
    }
    --tls.depth;
    *currentTagWord() = tls.depth < kTagStackDepth ? tls.saved[tls.depth] : 0;
}

void vallocGetTag(uint64_t* tag) {
    if (tag) {
        *tag = *currentTagWord();
    }
}

int vallocGetDefaultAllocationsEnable() {
    return gDefaultAllocations.load(std::memory_order_relaxed);
}

void vallocSetDefaultAllocations(int value) {
    gDefaultAllocations.store(value, std::memory_order_relaxed);
}

void vallocInitializeForCurrentThread() {
    recordThreadCall(vallocTesting::ThreadCall::Initialize, nullptr);
}

void vallocTerminateForCurrentThread() {
    recordThreadCall(vallocTesting::ThreadCall::Terminate, nullptr);
    tls.memoryData = nullptr;
    tls.installedTag = nullptr;
}

void vallocSetMemoryDataForCurrentThread(void* record, uint64_t* currentTag) {
    tls.memoryData = record;
    tls.installedTag = record ? currentTag : nullptr;
    recordThreadCall(
        record ? vallocTesting::ThreadCall::SetData : vallocTesting::ThreadCall::ClearData, record);
}

void* vallocGetMemoryDataForCurrentThread() {
    return tls.memoryData;
}

namespace vallocTesting {

void failAbove(size_t bytes) {
    gFailAbove.store(bytes, std::memory_order_relaxed);
}

void failNext(int n) {
    gFailNext.store(n, std::memory_order_relaxed);
}

void failAfter(int successes) {
    gFailAfter.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void setMisalignment(int bytesPast128) {
    gMisalignment.store(bytesPast128 < 0 ? -1 : bytesPast128 % 128, std::memory_order_relaxed);
}

void reset() {
    gFailAbove.store(SIZE_MAX, std::memory_order_relaxed);
    gFailNext.store(0, std::memory_order_relaxed);
    gFailAfter.store(-1, std::memory_order_relaxed);
    gMisalignment.store(-1, std::memory_order_relaxed);
}

Figures figures() {
    SpinGuard guard(gCounterLock);
    return {sumOf(&Counters::liveBlocks), sumOf(&Counters::liveBytes), sumOf(&Counters::total),
            gFailed.load(std::memory_order_relaxed)};
}

int tagFigures(TagFigures* out, int maxCount) {
    SpinGuard guard(gCounterLock);
    int n = 0;
    for (int i = 0; i < kTagSlots && n < maxCount; ++i) {
        int64_t count = gShared.tagAllocations[i].load(std::memory_order_relaxed);
        int64_t bytes = gShared.tagBytes[i].load(std::memory_order_relaxed);
        for (int t = 0; t < kCounterSlots; ++t) {
            if (gCounterSlotUsed[t]) {
                count += gThreadCounters[t].tagAllocations[i].load(std::memory_order_relaxed);
                bytes += gThreadCounters[t].tagBytes[i].load(std::memory_order_relaxed);
            }
        }
        if (count == 0) {
            continue;
        }
        out[n++] = {gTagOfSlot[i].load(std::memory_order_relaxed), count, bytes};
    }
    return n;
}

void setThreadCallRecorder(ThreadCallRecorder recorder, void* user) {
    gRecorderUser.store(user, std::memory_order_relaxed);
    gRecorder.store(recorder, std::memory_order_release);
}

} // namespace vallocTesting
} // namespace KUtils
