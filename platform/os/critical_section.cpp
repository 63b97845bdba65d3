#include "platform/os/critical_section.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace KovaOS {

namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}
} // namespace

void CriticalSection::enter() {
    for (unsigned i = spinCount(); i > 0; --i) {
        if (m_mutex.try_lock()) {
            return;
        }
        cpuRelax();
    }
    m_mutex.lock();
}

} // namespace KovaOS
