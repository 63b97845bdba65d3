#include "core/thread_rw_lock.h"

#include "core/memory.h"

#include <new>
#include <thread>

namespace KUtils {

ThreadRWLock::ThreadRWLock() = default;

ThreadRWLock::~ThreadRWLock() {
    freeSlots();
}

void ThreadRWLock::freeSlots() noexcept {
    for (int j = 0; j < m_slotCount; ++j) {
        m_slots[j].~Slot();
    }
    alignedFree(m_slots);
    m_slots = nullptr;
    m_slotCount = 0;
}

void ThreadRWLock::setNumThreads(int n) {
    freeSlots();
    const size_t bytes = size_t(n) * sizeof(Slot);
    void* block = alignedAlloc(bytes);
    if (!block) {
        reportAllocationFailure(bytes + 256);
    }
    m_slots = static_cast<Slot*>(block);
    for (int j = 0; j < n; ++j) {
        new (&m_slots[j]) Slot();
    }
    m_slotCount = n;
}

void ThreadRWLock::readLock(int slot) {
    Slot& s = m_slots[slot];
    const int32_t readers = s.readers.load(std::memory_order_relaxed);
    if (readers <= 0) {
        // The outermost read: a writer holds this lock for the whole of its write.
        CriticalSectionLock hold(s.lock);
        s.readers.store(s.readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
        s.readers.store(readers + 1, std::memory_order_relaxed);
    }
}

void ThreadRWLock::readUnlock(int slot) {
    Slot& s = m_slots[slot];
    const int32_t readers = s.readers.load(std::memory_order_relaxed);
    if (readers < 2) {
        CriticalSectionLock hold(s.lock);
        s.readers.store(s.readers.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    } else {
        s.readers.store(readers - 1, std::memory_order_relaxed);
    }
}

void ThreadRWLock::writeLock(int slot) {
    // Park this thread's own reads before waiting for the writer lock: a reader that upgrades
    // while keeping its reads counted would deadlock against another upgrader.
    Slot& own = m_slots[slot];
    const int32_t remembered = own.readers.load(std::memory_order_relaxed);
    {
        CriticalSectionLock hold(own.lock);
        own.readers.store(0, std::memory_order_relaxed);
    }
    m_main.enter();
    if (m_writerSlot == slot) {
        // A nested write: the reads taken inside the outer write stay counted; the outer
        // write's parked count is kept for its own unlock.
        {
            CriticalSectionLock hold(own.lock);
            own.readers.store(remembered, std::memory_order_relaxed);
        }
        ++m_writeDepth;
        return;
    }
    own.parked = remembered;
    for (int j = 0; j < m_slotCount; ++j) {
        if (j == slot) {
            continue;
        }
        Slot& other = m_slots[j];
        other.lock.enter();
        while (other.readers.load(std::memory_order_relaxed) != 0) {
            other.lock.leave();
            std::this_thread::yield();
            other.lock.enter();
        }
    }
    ++m_writeDepth;
    m_writerSlot = slot;
}

void ThreadRWLock::writeUnlock(int slot) {
    if (--m_writeDepth == 0) {
        m_writerSlot = -1;
        Slot& own = m_slots[slot];
        {
            // Reads taken inside the write and still held keep counting beside the parked ones.
            CriticalSectionLock hold(own.lock);
            own.readers.store(own.readers.load(std::memory_order_relaxed) + own.parked,
                              std::memory_order_relaxed);
            own.parked = 0;
        }
        for (int j = 0; j < m_slotCount; ++j) {
            if (j != slot) {
                m_slots[j].lock.leave();
            }
        }
    }
    m_main.leave();
}

} // namespace KUtils
