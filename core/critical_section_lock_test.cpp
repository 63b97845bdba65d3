/*
 * Checks spin counts, scope holding and try-enter with real threads. Whether a lock is held is
 * asked from a second thread, because the owner may enter again and would learn nothing. Sections
 * in raw storage are made and deleted by hand, while a ModuleLock does both itself.
 */
#include "core/critical_section_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using KUtils::CriticalSection;
using KUtils::CriticalSectionLock;

namespace {

// Whether another thread could enter the section right now.
bool freeForOthers(CriticalSection& section) {
    bool entered = false;
    std::thread other([&] {
        // A successful probe leaves again at once, on the thread that entered, so the section is
        // as free afterwards as before.
        entered = section.tryEnter();
        if (entered) {
            section.leave();
        }
    });
    // The join orders the thread's write to entered before the read below, so a plain bool is
    // enough.
    other.join();
    return entered;
}

// Unconstructed storage for a critical section, as a lock member or a slot array provides.
struct Storage {
    // A byte array alone has an alignment of 1, so the section's own alignment must be asked for.
    alignas(CriticalSection) unsigned char bytes[sizeof(CriticalSection)];
    CriticalSection* get() { return reinterpret_cast<CriticalSection*>(bytes); }
};

} // namespace

TEST(CriticalSectionHelpers, ModuleLocksDoNotSpinAndLockMembersSpin2000) {
    Storage a, b;
    CriticalSection* plain = KUtils::initCriticalSection(a.get());
    CriticalSection* spinning = KUtils::initCriticalSectionSpin(b.get());
    EXPECT_EQ(plain, a.get());
    EXPECT_EQ(spinning, b.get());
    EXPECT_EQ(plain->spinCount(), 0u);
    EXPECT_EQ(spinning->spinCount(), 2000u);
    KUtils::deleteCriticalSection(plain);
    KUtils::deleteCriticalSection(spinning);

    KUtils::ModuleLock moduleLock;
    KUtils::ModuleLock spinningModuleLock(KUtils::ModuleLock::kSpin);
    EXPECT_EQ(moduleLock.section().spinCount(), 0u);
    EXPECT_EQ(spinningModuleLock.section().spinCount(), 2000u);
}

TEST(CriticalSectionHelpers, ScopeLockHoldsUntilItsScopeEndsAlsoThroughAnException) {
    KUtils::ModuleLock lock;
    {
        CriticalSectionLock outer(lock);
        EXPECT_FALSE(freeForOthers(lock));
        {
            CriticalSectionLock nested(lock); // the owner may enter again
            EXPECT_FALSE(freeForOthers(lock));
        }
        EXPECT_FALSE(freeForOthers(lock)) << "the nested scope released the outer hold";
    }
    EXPECT_TRUE(freeForOthers(lock));

    // Also covers the pointer constructor. Unwinding destroys held before the exception is caught,
    // so the section is free again afterwards.
    EXPECT_THROW(
        {
            CriticalSectionLock held(&lock.section());
            throw std::runtime_error("item failed");
        },
        std::runtime_error);
    EXPECT_TRUE(freeForOthers(lock));
}

TEST(CriticalSectionHelpers, TryEnterTakesOnlyAFreeSection) {
    KUtils::ModuleLock lock;
    // Starts as true so that the check below fails unless the thread really stored a refusal.
    bool enteredWhileHeld = true;
    {
        CriticalSectionLock held(lock);
        std::thread other(
            [&] { enteredWhileHeld = KUtils::tryEnterCriticalSection(&lock.section()); });
        other.join();
    }
    EXPECT_FALSE(enteredWhileHeld);
    ASSERT_TRUE(KUtils::tryEnterCriticalSection(&lock.section()));
    EXPECT_FALSE(freeForOthers(lock)) << "a successful try holds the section";
    // A try has no scope object, so its hold must be ended by hand before the lock is destroyed.
    lock.section().leave();
    EXPECT_TRUE(freeForOthers(lock));
}
