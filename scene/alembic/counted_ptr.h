// CountedPtr<T>: a counted pointer {object, separate 32-bit counter on the heap}. Copies share
// the counter; the last release destroys the object through its (virtual) destructor and frees
// the counter. reset takes a new object with a new counter of 1, also for null. Not for sharing
// between threads: the counter is a plain integer.
#pragma once

#include <cstdint>
#include <utility>

namespace KUtils {

template <class T>
class CountedPtr {
public:
    CountedPtr() noexcept = default;
    CountedPtr(const CountedPtr& other) noexcept
        : m_object(other.m_object), m_counter(other.m_counter) {
        if (m_counter) {
            ++*m_counter;
        }
    }
    CountedPtr(CountedPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)),
          m_counter(std::exchange(other.m_counter, nullptr)) {}
    ~CountedPtr() { release(); }

    CountedPtr& operator=(const CountedPtr& other) noexcept {
        if (this != &other) {
            CountedPtr copy(other);
            swap(copy);
        }
        return *this;
    }
    CountedPtr& operator=(CountedPtr&& other) noexcept {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }

    // Drops one reference of the held object, then holds object with a counter of 1. The
    // counter is allocated first, so a refused allocation leaves the holder as it was and
    // object is deleted.
    void reset(T* object) {
        uint32_t* counter;
        try {
            counter = new uint32_t(1);
        } catch (...) {
            delete object;
            throw;
        }
        release();
        m_object = object;
        m_counter = counter;
    }

    // Drops this holder's reference; at zero the object and the counter go.
    void release() noexcept {
        if (m_counter) {
            if (--*m_counter == 0) {
                delete m_object;
                delete m_counter;
            }
        }
        m_object = nullptr;
        m_counter = nullptr;
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    uint32_t useCount() const noexcept { return m_counter ? *m_counter : 0; }

    void swap(CountedPtr& other) noexcept {
        std::swap(m_object, other.m_object);
        std::swap(m_counter, other.m_counter);
    }

private:
    T* m_object = nullptr;
    uint32_t* m_counter = nullptr;
};

} // namespace KUtils
