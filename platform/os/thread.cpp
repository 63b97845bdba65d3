/*
 * Wraps POSIX threads and thread-specific keys in plain functions that answer false, null or
 * TLS_OUT_OF_INDEXES rather than error codes. beginThread hands the entry and its argument to the
 * new thread in a heap block, which threadStart unpacks and frees. handle.valid carries the life
 * cycle: it is set once the thread exists and cleared by joinThread or detachThread, so a second
 * call of either does nothing and the priority setters refuse the handle.
 */
#include "platform/os/thread.h"

#include <climits>
#include <cstring>
#include <limits.h>
#include <unistd.h>

namespace KovaOS {

namespace {

struct Start {
    ThreadEntry entry;
    void* arg;
};

void* threadStart(void* raw) {
    // Copied and freed before the entry runs, so the block is gone even if the entry ends the
    // thread itself with pthread_exit.
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.entry(start.arg);
    return nullptr;
}

} // namespace

bool beginThread(ThreadHandle& handle, ThreadEntry entry, void* arg, size_t stackSize) {
    handle = ThreadHandle{};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    if (stackSize > 0) {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        // pthread_attr_setstacksize refuses sizes below the minimum, and on some systems partial
        // pages. With 4096-byte pages, 8388609 becomes 8392704.
        size_t size = stackSize < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : stackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    auto* start = new Start{entry, arg};
    int rc = pthread_create(&handle.native, &attr, &threadStart, start);
    pthread_attr_destroy(&attr);
    // No thread took over the block, so it is freed here; the handle is reset because a failed
    // pthread_create leaves native undefined.
    if (rc != 0) {
        delete start;
        handle = ThreadHandle{};
        return false;
    }
    handle.valid = true;
    return true;
}

void joinThread(ThreadHandle& handle) {
    if (handle.valid) {
        pthread_join(handle.native, nullptr);
        handle.valid = false;
    }
}

void detachThread(ThreadHandle& handle) {
    if (handle.valid) {
        pthread_detach(handle.native);
        handle.valid = false;
    }
}

uint64_t currentThreadId() {
    return uint64_t(pthread_self());
}

bool setThreadPriority(ThreadHandle& handle, int priority) {
    if (!handle.valid) {
        return false;
    }
    handle.priority = priority;
    return true;
}

bool setThreadPriorityBoost(ThreadHandle& handle, bool disable) {
    if (!handle.valid) {
        return false;
    }
    handle.priorityBoostDisabled = disable;
    return true;
}

void setCurrentThreadName(const char* name) {
    if (!name) {
        return;
    }
    char cut[16];
    // A longer name would make pthread_setname_np fail and set nothing. strncpy adds no terminator
    // when it fills all 15 bytes, hence the next line.
    std::strncpy(cut, name, sizeof(cut) - 1);
    cut[sizeof(cut) - 1] = 0;
    pthread_setname_np(pthread_self(), cut);
}

bool getCurrentThreadName(char* buffer, size_t size) {
    return buffer && size > 0 && pthread_getname_np(pthread_self(), buffer, size) == 0;
}

TlsIndex tlsAlloc() {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        return TLS_OUT_OF_INDEXES;
    }
    return TlsIndex(key);
}

bool tlsFree(TlsIndex index) {
    return index != TLS_OUT_OF_INDEXES && pthread_key_delete(pthread_key_t(index)) == 0;
}

void* tlsGetValue(TlsIndex index) {
    return index == TLS_OUT_OF_INDEXES ? nullptr : pthread_getspecific(pthread_key_t(index));
}

bool tlsSetValue(TlsIndex index, void* value) {
    return index != TLS_OUT_OF_INDEXES && pthread_setspecific(pthread_key_t(index), value) == 0;
}

} // namespace KovaOS
