// The thread pool a scene command hands its parser for decoding encoded lists ahead of their
// evaluation (scene/lang/payload_prefetch.h). Only commands that evaluate most of a parse's
// lists take one: a list decoded ahead and never evaluated is CPU spent and memory held for
// nothing.
#pragma once

#include <cstdint>

namespace KUtils {
class Parser;
class ThreadManager;
} // namespace KUtils

namespace kovatool {

class PayloadPool {
public:
    // threads < 0: one for every core the process may run on but the caller's (none on one
    // core); 0: no pool, each list is decoded when it is evaluated.
    explicit PayloadPool(int threads = -1);
    // Parsers given the pool must be gone (or reset) first.
    ~PayloadPool();
    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;

    int threads() const { return m_threads; }
    KUtils::ThreadManager* manager() const { return m_manager; }
    // Lets parser decode ahead on the pool, 64 MiB held ahead at most; nothing without threads.
    void attach(KUtils::Parser& parser) const;

private:
    KUtils::ThreadManager* m_manager = nullptr;
    int m_threads = 0;
};

} // namespace kovatool
