/*
 * Keeps one static list of callback registrations and calls the ones whose code matches a
 * broadcast. Registering appends to the list, so list order is call order.
 */
#include "platform/host/notify.h"

#include <vector>

namespace {

struct Registration {
    NOTIFYPROC proc;
    void* param;
    int code;
    // Tells equal registrations apart: if a procedure removes its entry and registers the same
    // three values again during a broadcast, the new serial matches nothing in the snapshot, so
    // the new entry is not called until the next one.
    unsigned long serial;
};

std::vector<Registration>& registrations() {
    static std::vector<Registration> list;
    return list;
}

unsigned long nextSerial = 1;

} // namespace

int RegisterNotification(NOTIFYPROC proc, void* param, int code) {
    registrations().push_back({proc, param, code, nextSerial++});
    return TRUE;
}

int UnRegisterNotification(NOTIFYPROC proc, void* param, int code) {
    auto& list = registrations();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->proc == proc && it->param == param && it->code == code) {
            list.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

void BroadcastNotification(int code, void* callParam) {
    // A procedure may register or unregister while it runs: walk a copy, and skip entries that
    // were removed in the meantime.
    const std::vector<Registration> snapshot = registrations();
    for (const Registration& r : snapshot) {
        if (r.code != code) {
            continue;
        }
        bool live = false;
        for (const Registration& x : registrations()) {
            if (x.serial == r.serial) {
                live = true;
                break;
            }
        }
        if (live) {
            NotifyInfo info{code, callParam};
            r.proc(r.param, &info);
        }
    }
}
