// A reader/writer lock for code whose readers are numbered threads (pool threads or render
// threads). Each thread reads through its own 128-byte slot and never touches another thread's
// memory, so readers never contend; a writer takes every slot.
//
// A thread passes its own index (0 .. slot count - 1), always the same one. Reads nest without
// locking again; a writer may read and may write again (nested). A reader that asks for the
// write lock parks its reads first and only then waits for the writer lock, so that two such
// upgraders cannot deadlock each other: the upgrade is therefore not atomic, and another writer
// may get in between. Callers re-check what they read once writeLock returns.
#pragma once

#include "core/critical_section_lock.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

class ThreadRWLock {
public:
    ThreadRWLock();
    ~ThreadRWLock();
    ThreadRWLock(const ThreadRWLock&) = delete;
    ThreadRWLock& operator=(const ThreadRWLock&) = delete;

    // Sizes the lock for n threads. Not while any slot is in use. Throws ExceptionMsg when the
    // slots cannot be allocated (the lock then has no slots).
    void setNumThreads(int n);
    int numThreads() const { return m_slotCount; }

    void readLock(int slot);
    void readUnlock(int slot);
    void writeLock(int slot);
    void writeUnlock(int slot);

private:
    struct alignas(128) Slot {
        CriticalSection lock{kCriticalSectionSpinCount};
        // Written only by the slot's thread; between 0 and 1 only under the lock, which is
        // when a writer reads it.
        std::atomic<int32_t> readers{0};
        int32_t parked = 0; // the writer's own reads while it writes
    };
    static_assert(sizeof(Slot) == 128, "each slot fills one 128-byte stride");

    void freeSlots() noexcept;

    CriticalSection m_main{kCriticalSectionSpinCount}; // recursive for the writer
    int32_t m_writeDepth = 0;
    int32_t m_writerSlot = -1;
    int32_t m_slotCount = 0;
    Slot* m_slots = nullptr;
};

} // namespace KUtils
