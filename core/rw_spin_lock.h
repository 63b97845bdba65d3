// RWSpinLock: a reader/writer spin lock in one 32-bit word. Bit 31: a writer holds it; bit 30:
// a writer waits; bits 0-29: the readers inside. A waiting writer keeps new readers out, so
// writers take precedence; waiters pause between looks and yield their processor every 20000
// spins. For short sections only (a cache lookup), never held across a blocking call.
#pragma once

#include "platform/os/thread.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace KUtils {

class RWSpinLock {
public:
    static constexpr uint32_t kWriter = 0x80000000u;
    static constexpr uint32_t kWriterWaits = 0x40000000u;
    static constexpr uint32_t kReaders = 0x3fffffffu;
    static constexpr int kSpinsBeforeYield = 20000;

    RWSpinLock() noexcept = default;
    RWSpinLock(const RWSpinLock&) = delete;
    RWSpinLock& operator=(const RWSpinLock&) = delete;

    void lockRead() noexcept {
        int spins = 0;
        for (;;) {
            uint32_t word = m_word.load(std::memory_order_relaxed);
            if ((word & (kWriter | kWriterWaits)) == 0 &&
                m_word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            pause(spins);
        }
    }

    // Removes one reader, keeping the waiting bit. Nothing when no reader is counted: a
    // subtraction from 0 would set the writer bit and lock everyone out for good.
    void unlockRead() noexcept {
        uint32_t word = m_word.load(std::memory_order_relaxed);
        while ((word & kReaders) != 0 &&
               !m_word.compare_exchange_weak(word, word - 1, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        }
    }

    void lockWrite() noexcept {
        int spins = 0;
        for (;;) {
            uint32_t word = m_word.load(std::memory_order_relaxed);
            if ((word & (kWriter | kReaders)) == 0) {
                // Taking the lock clears the waiting bit; other waiting writers set it again.
                if (m_word.compare_exchange_weak(word, kWriter, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
                continue;
            }
            if ((word & kWriterWaits) == 0) {
                m_word.fetch_or(kWriterWaits, std::memory_order_relaxed);
            }
            pause(spins);
        }
    }

    // Keeps only the waiting bit, so a writer that waits goes before new readers.
    void unlockWrite() noexcept { m_word.fetch_and(kWriterWaits, std::memory_order_release); }

    uint32_t word() const noexcept { return m_word.load(std::memory_order_relaxed); }

private:
    static void pause(int& spins) noexcept {
        KovaOS::cpuRelax();
        if (++spins >= kSpinsBeforeYield) {
            spins = 0;
            std::this_thread::yield();
        }
    }

    std::atomic<uint32_t> m_word{0};
};

// Scoped holds of either side.
class ReadLockScope {
public:
    explicit ReadLockScope(RWSpinLock& lock) noexcept : m_lock(lock) { m_lock.lockRead(); }
    ~ReadLockScope() { m_lock.unlockRead(); }
    ReadLockScope(const ReadLockScope&) = delete;
    ReadLockScope& operator=(const ReadLockScope&) = delete;

private:
    RWSpinLock& m_lock;
};

class WriteLockScope {
public:
    explicit WriteLockScope(RWSpinLock& lock) noexcept : m_lock(lock) { m_lock.lockWrite(); }
    ~WriteLockScope() { m_lock.unlockWrite(); }
    WriteLockScope(const WriteLockScope&) = delete;
    WriteLockScope& operator=(const WriteLockScope&) = delete;

private:
    RWSpinLock& m_lock;
};

} // namespace KUtils
