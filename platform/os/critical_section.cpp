/*
 * Tries the lock spinCount times before blocking, so a briefly held section need not suspend the
 * caller.
 */
#include "platform/os/critical_section.h"

#include "platform/os/thread.h"

namespace KovaOS {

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
