// SharedRef<T>: a shared owning reference of an object and a separately allocated 32-bit count
// of its holders. Copies share the count; the last holder to release deletes the object through
// its virtual destructor and frees the count. The count is atomic: jobs may drop their copies
// while the build thread releases its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

template <class T>
class SharedRef {
public:
    SharedRef() = default;
    SharedRef(const SharedRef& other) : object(other.object), count(other.count) {
        if (count) {
            count->fetch_add(1, std::memory_order_relaxed);
        }
    }
    SharedRef(SharedRef&& other) noexcept : object(other.object), count(other.count) {
        other.object = nullptr;
        other.count = nullptr;
    }
    SharedRef& operator=(const SharedRef& other) {
        if (this != &other) {
            SharedRef copy(other);
            release();
            std::swap(object, copy.object);
            std::swap(count, copy.count);
        }
        return *this;
    }
    SharedRef& operator=(SharedRef&& other) noexcept {
        if (this != &other) {
            release();
            std::swap(object, other.object);
            std::swap(count, other.count);
        }
        return *this;
    }
    ~SharedRef() { release(); }

    // Takes ownership of object with a count of 1. When the count cannot be allocated the
    // object is deleted and the reference stays empty (false). A null object gives an empty
    // reference (true).
    bool adopt(T* newObject) {
        release();
        if (!newObject) {
            return true;
        }
        count = new (std::nothrow) std::atomic<int32_t>(1);
        if (!count) {
            delete newObject;
            return false;
        }
        object = newObject;
        return true;
    }

    // Drops this holder: the count goes down and at 0 the object and the count are deleted.
    // Both pointers are null afterwards in every case.
    void release() {
        if (count) {
            if (count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
                delete object;
                delete count;
            }
        }
        object = nullptr;
        count = nullptr;
    }

    T* get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
    int32_t holders() const { return count ? count->load(std::memory_order_relaxed) : 0; }

private:
    T* object = nullptr;
    std::atomic<int32_t>* count = nullptr;
};
