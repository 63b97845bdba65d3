// Recursive lock in the manner of a Windows critical section: the owner may enter it again and
// leaves it as often as it entered. The spin count is advisory: enter tries that many times
// before it blocks.
#pragma once

#include <atomic>
#include <mutex>

namespace KovaOS {

class CriticalSection {
public:
    explicit CriticalSection(unsigned spinCount = 0) : m_spinCount(spinCount) {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter();
    void leave() { m_mutex.unlock(); }
    bool tryEnter() { return m_mutex.try_lock(); }
    unsigned spinCount() const { return m_spinCount.load(std::memory_order_relaxed); }
    void setSpinCount(unsigned spinCount) {
        m_spinCount.store(spinCount, std::memory_order_relaxed);
    }

    // Lockable, for std::lock_guard and std::scoped_lock.
    void lock() { enter(); }
    void unlock() { leave(); }
    bool try_lock() { return tryEnter(); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<unsigned> m_spinCount;
};

// Holds a critical section for one scope, also when an exception passes.
class CriticalSectionScope {
public:
    explicit CriticalSectionScope(CriticalSection& section) : m_section(section) {
        m_section.enter();
    }
    ~CriticalSectionScope() { m_section.leave(); }
    CriticalSectionScope(const CriticalSectionScope&) = delete;
    CriticalSectionScope& operator=(const CriticalSectionScope&) = delete;

private:
    CriticalSection& m_section;
};

} // namespace KovaOS
