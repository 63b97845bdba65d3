// Growable arrays of the framework: ObjectArray<T>, whose elements are built and destroyed with
// the array, and the array of 16-byte entries the render-side map sampling keeps.
#pragma once

#include "core/exception_msg.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace KovaShader {

template <class T>
class ObjectArray {
public:
    explicit ObjectArray(int growBy = 100) : growBy_(growBy) {}
    ObjectArray(const ObjectArray&) = delete;
    ObjectArray& operator=(const ObjectArray&) = delete;

    int count() const { return count_; }
    int capacity() const { return capacity_; }
    int growBy() const { return growBy_; }
    T& operator[](int i) { return items_[size_t(i)]; }
    const T& operator[](int i) const { return items_[size_t(i)]; }

    // Grows to n elements (see the capacity rules); throws ExceptionMsg, changing nothing, for
    // a negative n or one whose capacity would pass 2^31 - 1.
    void setCount(int n, bool exact = false) {
        if (n < 0) {
            throw KUtils::ExceptionMsg("ObjectArray::setCount: negative count %d", n);
        }
        if (n <= capacity_) {
            count_ = n;
            return;
        }
        const int64_t limit = std::numeric_limits<int32_t>::max();
        int64_t cap = 0;
        if (exact) {
            cap = n;
        } else if (growBy_ > 0) {
            cap = int64_t(n) + growBy_ - (n % growBy_);
        } else if (capacity_ < 1) {
            cap = n;
        } else {
            cap = capacity_;
            while (cap < n) {
                cap *= 2;
            }
        }
        if (cap > limit) {
            throw KUtils::ExceptionMsg("ObjectArray::setCount: %d elements are too many", n);
        }
        std::unique_ptr<T[]> fresh(new T[size_t(cap)]);
        for (int i = 0; i < count_; ++i) {
            fresh[size_t(i)] = items_[size_t(i)];
        }
        items_ = std::move(fresh);
        capacity_ = int(cap);
        count_ = n;
    }
    void clear() {
        count_ = 0;
        capacity_ = 0;
        items_.reset();
    }

private:
    int count_ = 0;
    int growBy_;
    int capacity_ = 0;
    std::unique_ptr<T[]> items_;
};

// Entries of four 32-bit words; growing drops the old contents.
class Entry16Array {
public:
    struct Entry {
        uint32_t words[4];
    };
    int size() const { return size_; }
    void resize(int n) {
        if (n <= size_) {
            return;
        }
        std::unique_ptr<Entry[]> fresh(new Entry[size_t(n)]());
        items_ = std::move(fresh);
        size_ = n;
    }
    void set(int i, const Entry& e) {
        if (items_ && i >= 0 && i < size_) {
            items_[size_t(i)] = e;
        }
    }
    const Entry* get(int i) const {
        return items_ && i >= 0 && i < size_ ? &items_[size_t(i)] : nullptr;
    }

private:
    int size_ = 0;
    std::unique_ptr<Entry[]> items_;
};

} // namespace KovaShader
