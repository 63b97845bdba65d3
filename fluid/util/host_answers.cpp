/*
 * Holds the one bound host in an atomic pointer; each query loads it once into a local, so its
 * null test and its call see the same host even while another thread rebinds.
 */
#include "fluid/util/host_answers.h"

#include <atomic>

namespace TRNUtils {

namespace {
std::atomic<MessageHost*> bound{nullptr};
} // namespace

void setMessageHost(MessageHost* host) {
    bound.store(host);
}

MessageHost* messageHost() {
    return bound.load();
}

KovaOS::HWND hostMainWindow() {
    MessageHost* h = messageHost();
    return h ? h->mainWindow() : nullptr;
}

bool hostIsQuiet() {
    MessageHost* h = messageHost();
    return h && h->isQuiet();
}

const HostColors* hostColors() {
    MessageHost* h = messageHost();
    return h ? h->colorManager() : nullptr;
}

} // namespace TRNUtils
