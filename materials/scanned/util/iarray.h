// iArray: the scanned module's growable array, with the ordered variant ArrayA over iMapPair.
// Fields are public and access is direct (no bounds check). Buffers come from the renderer
// core's allocator through allocBytesNoThrow and never throw: a negative or overflowing size is
// logged and refused, a growth the allocator refuses leaves the array empty; both answer false,
// and every caller checks the answer.
//
// Growth: to n elements above the capacity, the buffer holds n when exact, else
// n + max(8, n / growth). Shrinking destroys the elements beyond n (ascending) and keeps the
// buffer. Elements move to a grown buffer by memory copy when trivially copyable, else by move
// construction followed by destruction of the source; the order and counts are the same.
//
// Element types with constructors are default-constructed when the array grows without a fill
// element; plain ones are left uninitialised (and keep their old bytes when the array grows back
// within its capacity). A move-only element type (Job) is never copied: its arrays are sized,
// never filled or appended to.
#pragma once

#include "core/memory.h"
#include "materials/scanned/util/module_log.h"
#include "platform/kova/valloc.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace KovaScan {

// The line of every refused size.
inline constexpr char kNegativeSizeMessage[] = "[ERROR] iArray SetSize() with a negative newsz!\n";

template <class T, class I = int, int Z = 0>
class iArray {
public:
    iArray() = default;
    // An empty array with growth 4, then assigned.
    iArray(const iArray& other) { assign(other); }
    // Takes the other's buffer; the other is left empty.
    iArray(iArray&& other) noexcept
        : data(other.data), count(other.count), capacity(other.capacity), growth(other.growth) {
        other.data = nullptr;
        other.count = 0;
        other.capacity = 0;
    }
    virtual ~iArray() { Free(); }

    iArray& operator=(const iArray& other) {
        assign(other);
        return *this;
    }
    iArray& operator=(iArray&& other) noexcept {
        if (this != &other) {
            Free();
            std::swap(data, other.data);
            std::swap(count, other.count);
            std::swap(capacity, other.capacity);
            growth = other.growth;
        }
        return *this;
    }

    // Appends a copy of value (taken first, so that an element of this array survives the
    // growth). A count that would pass INT_MAX is refused with the negative-size line.
    virtual void Add(const T& value) {
        if constexpr (std::is_copy_constructible_v<T>) {
            if (count == INT_MAX) {
                logPrintf("%s", kNegativeSizeMessage);
                return;
            }
            T copy(value);
            if (SetSize(count + 1)) {
                if constexpr (std::is_trivially_copyable_v<T>) {
                    data[count - 1] = copy;
                } else {
                    data[count - 1] = std::move(copy);
                }
            }
        }
    }
    // Order test of the ordered variants; an iArray has no order.
    virtual bool isLess(const T& a, const T& b) const { return false; }

    // Sets the element count to n; with fill, new elements are copies of *fill (fill must not
    // be an element of this array). False for a negative n (logged, nothing changes) and for a
    // refused growth (the array is left empty).
    bool SetSize(int n, const T* fill = nullptr, bool exact = false) {
        if (n < 0) {
            logPrintf("%s", kNegativeSizeMessage);
            return false;
        }
        if (n < count) {
            if constexpr (!std::is_trivially_destructible_v<T>) {
                for (int i = n; i < count; ++i) {
                    data[i].~T();
                }
            }
            count = n;
            return true;
        }
        if (n == count) {
            return true;
        }
        if (n > capacity && !grow(n, exact)) {
            return false;
        }
        constructNew(n, fill);
        return true;
    }

    // Empties the array and gives back its buffer.
    void Free() {
        SetSize(0, nullptr, true);
        if (data) {
            KUtils::vfree(data);
        }
        data = nullptr;
        capacity = 0;
    }

    // Becomes an exact-sized copy of other; answers false when the size change failed. Nothing
    // is copied when both share one buffer.
    bool assign(const iArray& other) {
        if (other.data == data && data) {
            return true;
        }
        if (!SetSize(other.count, nullptr, true)) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            data[i] = other.data[i];
        }
        return true;
    }

    T& operator[](I i) { return data[i]; }
    const T& operator[](I i) const { return data[i]; }

    T* data = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    int32_t growth = 4;

private:
    bool grow(int n, bool exact) {
        int64_t wanted = n;
        if (!exact) {
            const int64_t step = growth > 0 ? n / growth : 0;
            wanted += step > 8 ? step : 8;
        }
        if (wanted > INT_MAX) {
            wanted = INT_MAX;
        }
        T* fresh = KUtils::allocOrNull<T>(size_t(wanted));
        if (!fresh) {
            // The array is left empty. Elements with destructors are destroyed rather than
            // dropped, so that their own buffers and threads are given back.
            SetSize(0, nullptr, true);
            if (data) {
                KUtils::vfree(data);
            }
            data = nullptr;
            capacity = 0;
            return false;
        }
        if (count > 0) {
            if constexpr (std::is_trivially_copyable_v<T>) {
                std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data),
                            size_t(count) * sizeof(T));
            } else {
                static_assert(std::is_nothrow_move_constructible_v<T>,
                              "elements move to a grown buffer without throwing");
                for (int i = 0; i < count; ++i) {
                    ::new (static_cast<void*>(fresh + i)) T(std::move(data[i]));
                    data[i].~T();
                }
            }
        }
        if (data) {
            KUtils::vfree(data);
        }
        data = fresh;
        capacity = int32_t(wanted);
        return true;
    }

    // Elements count .. n - 1 (a move-only type is default-constructed, fill or not); a
    // constructor that throws leaves the array with the elements made so far.
    void constructNew(int n, const T* fill) {
        if constexpr (std::is_copy_constructible_v<T>) {
            if (fill) {
                for (; count < n; ++count) {
                    ::new (static_cast<void*>(data + count)) T(*fill);
                }
                return;
            }
        }
        if constexpr (std::is_trivially_default_constructible_v<T>) {
            count = n;
        } else {
            for (; count < n; ++count) {
                ::new (static_cast<void*>(data + count)) T();
            }
        }
    }
};

// A key and its value.
template <class K, class V>
struct iMapPair {
    K key;
    V value;
};

// The key as the ordered arrays compare it: an unsigned 64-bit value.
template <class K>
uint64_t mapKeyBits(const K& key) {
    if constexpr (std::is_pointer_v<K>) {
        return uint64_t(reinterpret_cast<uintptr_t>(key));
    } else {
        return uint64_t(key);
    }
}

template <class P, class I = int>
class ArrayA;

// The ordered array of pairs: a is less than b when b's key is below a's.
template <class K, class V, class I>
class ArrayA<iMapPair<K, V>, I> : public iArray<iMapPair<K, V>, I, 0> {
public:
    bool isLess(const iMapPair<K, V>& a, const iMapPair<K, V>& b) const override {
        return mapKeyBits(b.key) < mapKeyBits(a.key);
    }
};

} // namespace KovaScan
