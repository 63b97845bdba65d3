// Small utilities of the OSL module: the node attribute cache's lock words, a critical-section
// release, the folded accessor of an object's first pointer, and the source digest that names a
// shader's compiled form.
#pragma once

#include "core/char_string.h"
#include "platform/os/critical_section.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace KovaOSL {

inline void initLockWord(std::atomic<int32_t>& word) {
    word.store(0);
}
// Answers the old value.
inline int32_t releaseLockWord(std::atomic<int32_t>& word) {
    return word.exchange(0);
}
inline void leaveCriticalSection(KovaOS::CriticalSection& section) {
    section.leave();
}

// The first pointer-sized field of an object whose layout starts with one.
template <class T>
void* getFirstPointer(const T* object) {
    static_assert(sizeof(T) >= sizeof(void*));
    void* first;
    static_assert(std::is_trivially_copyable_v<void*>);
    __builtin_memcpy(&first, static_cast<const void*>(object), sizeof first);
    return first;
}

// The 32 upper-case hexadecimal digits of the MD5 of text up to its terminating zero (the
// empty text's digest for null).
KUtils::CharString sourceDigest(const char* text);

} // namespace KovaOSL
