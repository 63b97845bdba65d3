// The library's plain lock is a critical section (platform/os/critical_section.h). Lock members
// of objects spin a while before they block; module-wide locks, made while the module loads,
// don't. Both are made in place and deleted explicitly, and held through CriticalSectionLock.
#pragma once

#include "platform/os/critical_section.h"

namespace KUtils {

using KovaOS::CriticalSection;

// Spin count of the lock members of objects.
constexpr unsigned kCriticalSectionSpinCount = 2000;

// Make a critical section in the (unconstructed) storage `section` points to and answer it:
// without a spin count, or with kCriticalSectionSpinCount.
CriticalSection* initCriticalSection(CriticalSection* section);
CriticalSection* initCriticalSectionSpin(CriticalSection* section);
// Ends a critical section made by one of the two; it must not be held.
void deleteCriticalSection(CriticalSection* section) noexcept;

// Holds a critical section for one scope, also when an exception passes.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) : m_section(section) {
        m_section.enter();
    }
    explicit CriticalSectionLock(CriticalSection* section) : CriticalSectionLock(*section) {}
    ~CriticalSectionLock() { m_section.leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& m_section;
};

// Enters section when no other thread holds it; answers whether it did.
inline bool tryEnterCriticalSection(CriticalSection* section) {
    return section->tryEnter();
}

// A module-wide lock: defined at namespace scope, it is made during the module's static
// initialisation and deleted at unload, after everything made later in its file.
class ModuleLock {
public:
    enum Spin { kNoSpin, kSpin };
    explicit ModuleLock(Spin spin = kNoSpin) {
        if (spin == kSpin) {
            initCriticalSectionSpin(&m_section);
        } else {
            initCriticalSection(&m_section);
        }
    }
    ~ModuleLock() { deleteCriticalSection(&m_section); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    CriticalSection& section() { return m_section; }
    operator CriticalSection&() { return m_section; }

private:
    union {
        CriticalSection m_section; // made and ended by the calls above, not by the compiler
    };
};

} // namespace KUtils
