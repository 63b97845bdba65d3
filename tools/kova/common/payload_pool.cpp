#include "tools/kova/common/payload_pool.h"

#include "core/thread_manager.h"
#include "platform/os/topology.h"
#include "scene/lang/parser.h"

namespace kovatool {

namespace {

// The commands given a pool evaluate in the parse's order, so the threads need be only a little
// ahead: this decodes as fast as the parser's default cap and holds a quarter of it at most.
constexpr uint64_t kAheadBytes = uint64_t(64) << 20;

} // namespace

PayloadPool::PayloadPool(int threads) {
    m_threads = threads < 0 ? int(KovaOS::systemTopology().processorCount()) - 1 : threads;
    if (m_threads > 0) {
        m_manager = KUtils::createThreadManager();
    }
}

PayloadPool::~PayloadPool() {
    if (m_manager) {
        KUtils::deleteThreadManager(m_manager);
    }
}

void PayloadPool::attach(KUtils::Parser& parser) const {
    if (m_manager) {
        KUtils::setPayloadThreads(parser, m_manager, m_threads, kAheadBytes);
    }
}

} // namespace kovatool
