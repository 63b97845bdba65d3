// TrnArray: the volume-grid module's growable array. Its own growth rule (n + max(8, n / 4)
// unless exact), an allocation route that never throws, and one failure state: when a buffer
// cannot be had, the array ends empty (count 0, capacity 0, no buffer) and the operation
// answers false.
//
// T: the element type. Plain element types are neither initialised nor destroyed; types with a
// default constructor are constructed where setSize adds elements without a fill value; types
// with a destructor are destroyed wherever elements are dropped. Trivially copyable elements
// move by a byte copy when the buffer is replaced, others by move construction.
// IndexT: the type of count and capacity (signed or unsigned).
// A: false takes buffers from the module's array allocation (fluid_alloc.h), true from the
// renderer's zero-filling vcalloc, so the bytes a growth adds read as zero until written.
// B: true in every instance; it selects nothing.
//
// No lock: an array shared between threads is guarded by its owner. No bounds checks.
#pragma once

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace TRNUtils {

template <class T, class IndexT, bool B>
class TrnArrayBase {
public:
    virtual ~TrnArrayBase() = default;
    // The second slot: answers 0 in every instance; nothing calls it.
    virtual int unusedQuery() const { return 0; }

    T* data = nullptr;
    IndexT count = 0;
    IndexT capacity = 0;
    IndexT growDivisor = 4;
};

template <class T, class IndexT = int, bool A = false, bool B = true>
class TrnArray : public TrnArrayBase<T, IndexT, B> {
    using Base = TrnArrayBase<T, IndexT, B>;

public:
    using value_type = T;
    using index_type = IndexT;

    TrnArray() = default;
    // Grows exactly to other's count; a copy that cannot be allocated is empty.
    TrnArray(const TrnArray& other) { copyFrom(other); }
    // Takes other's buffer; other is left empty.
    TrnArray(TrnArray&& other) noexcept { takeFrom(other); }
    TrnArray& operator=(const TrnArray& other) {
        if (this != &other) {
            copyFrom(other);
        }
        return *this;
    }
    TrnArray& operator=(TrnArray&& other) noexcept {
        if (this != &other) {
            clear();
            takeFrom(other);
        }
        return *this;
    }
    ~TrnArray() override { clear(); }

    // Sets the count. A negative size logs its error line and changes nothing (false). A
    // smaller count destroys the dropped elements of types with a destructor and keeps the
    // buffer. A larger one grows when needed (false, and the array empty, when that fails),
    // then sets the new elements to *fill, or default-constructs them for types with a default
    // constructor, or leaves the bytes as they are for plain types.
    bool setSize(IndexT newsz, const T* fill = nullptr, bool exact = false) {
        if constexpr (std::is_signed_v<IndexT>) {
            if (newsz < 0) {
                logMessage("[ERROR] TrnArray setSize() with a negative newsz!\n");
                return false;
            }
        }
        if (newsz < this->count) {
            destroyRange(newsz, this->count);
            this->count = newsz;
            return true;
        }
        if (newsz == this->count) {
            return true;
        }
        if (fill) {
            // The fill value may live in the buffer that a growth replaces.
            const T value(*fill);
            if (!ensureCapacity(newsz, exact)) {
                return false;
            }
            for (IndexT i = this->count; i < newsz; ++i) {
                ::new (static_cast<void*>(this->data + i)) T(value);
            }
        } else {
            if (!ensureCapacity(newsz, exact)) {
                return false;
            }
            constructDefault(this->count, newsz);
        }
        this->count = newsz;
        return true;
    }

    // Makes the capacity at least n: n + max(8, n / growDivisor) unless exact, capped at the
    // index type's largest value. On failure every element is destroyed, the old buffer freed,
    // the array left empty, n set to 0, and the answer is false.
    bool grow(IndexT& n, bool exact) {
        using Wide = __int128;
        Wide target = Wide(n);
        if (!exact) {
            const IndexT d = this->growDivisor > 0 ? this->growDivisor : IndexT(1);
            const Wide slack = Wide(n / d);
            target += slack > 8 ? slack : Wide(8);
        }
        const Wide most = Wide(std::numeric_limits<IndexT>::max());
        if (target > most) {
            target = most;
        }
        if (Wide(this->capacity) >= target) {
            return true;
        }
        T* fresh = nullptr;
        const bool fits = target <= Wide(std::numeric_limits<size_t>::max());
        if constexpr (std::is_trivially_copyable_v<T>) {
            // A byte copy of the old buffer: the heap may resize the block in place.
            if (fits) {
                fresh = resize(this->data, size_t(this->capacity), size_t(target));
            }
        } else if (fits) {
            fresh = allocate(size_t(target));
        }
        if (!fresh) {
            destroyRange(0, this->count);
            release(this->data);
            this->data = nullptr;
            this->capacity = 0;
            this->count = 0;
            n = 0;
            return false;
        }
        if constexpr (!std::is_trivially_copyable_v<T>) {
            relocate(fresh, this->data, this->count);
            release(this->data);
        }
        this->data = fresh;
        this->capacity = IndexT(target);
        return true;
    }

    bool reserveExact(IndexT n) { return n <= this->capacity || grow(n, true); }

    bool append(const T& value) {
        if (this->count == std::numeric_limits<IndexT>::max()) {
            return fail();
        }
        const IndexT n = this->count + 1;
        if (this->capacity < n) {
            const T copy(value); // value may live in the buffer about to be replaced
            if (!ensureCapacity(n, false)) {
                return false;
            }
            ::new (static_cast<void*>(this->data + this->count)) T(copy);
        } else {
            ::new (static_cast<void*>(this->data + this->count)) T(value);
        }
        this->count = n;
        return true;
    }

    // Adds n values after the last element; a null pointer or n = 0 answers true and changes
    // nothing, a negative n answers false and changes nothing.
    bool appendValues(const T* values, IndexT n) {
        if (!values || n == 0) {
            return true;
        }
        if constexpr (std::is_signed_v<IndexT>) {
            if (n < 0) {
                return false;
            }
        }
        if (n > std::numeric_limits<IndexT>::max() - this->count) {
            return fail();
        }
        const IndexT old = this->count;
        const IndexT newsz = old + n;
        // The values may lie in this array's own buffer, which a growth replaces.
        const bool own = this->data && values >= this->data && values < this->data + old;
        const IndexT offset = own ? IndexT(values - this->data) : IndexT(0);
        if (!ensureCapacity(newsz, false)) {
            return false;
        }
        const T* from = own ? this->data + offset : values;
        for (IndexT i = 0; i < n; ++i) {
            ::new (static_cast<void*>(this->data + old + i)) T(from[i]);
        }
        this->count = newsz;
        return true;
    }

    // Inserts *value before the element at index (0 <= index <= count).
    bool insert(IndexT index, const T* value) {
        if (this->count == std::numeric_limits<IndexT>::max()) {
            return fail();
        }
        const T copy(*value);
        if (!ensureCapacity(this->count + 1, false)) {
            return false;
        }
        T* d = this->data;
        const IndexT c = this->count;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memmove(static_cast<void*>(d + index + 1), static_cast<const void*>(d + index),
                         size_t(c - index) * sizeof(T));
            ::new (static_cast<void*>(d + index)) T(copy);
        } else if (index == c) {
            ::new (static_cast<void*>(d + c)) T(copy);
        } else {
            ::new (static_cast<void*>(d + c)) T(std::move(d[c - 1]));
            for (IndexT i = c - 1; i > index; --i) {
                d[i] = std::move(d[i - 1]);
            }
            d[index] = copy;
        }
        this->count = c + 1;
        return true;
    }

    // Removes n elements from index. Keeping the order, the later elements move down; without,
    // the last elements fill the gap (only as many as lie beyond the removed range).
    void erase(IndexT index, IndexT n, bool keepOrder) {
        if (n <= 0) {
            return;
        }
        T* d = this->data;
        const IndexT c = this->count;
        if (keepOrder) {
            for (IndexT i = index; i + n < c; ++i) {
                d[i] = std::move(d[i + n]);
            }
        } else {
            const IndexT beyond = c - (index + n);
            const IndexT moved = beyond < n ? beyond : n;
            for (IndexT k = 0; k < moved; ++k) {
                d[index + k] = std::move(d[c - moved + k]);
            }
        }
        destroyRange(c - n, c);
        this->count = c - n;
    }

    // Destroys the elements and frees the buffer; count and capacity 0.
    void clear() noexcept {
        destroyRange(0, this->count);
        release(this->data);
        this->data = nullptr;
        this->count = 0;
        this->capacity = 0;
    }

    // Destroys the elements from start to the count and lowers the count to start.
    void destroyTail(IndexT start) noexcept {
        if (start < this->count) {
            destroyRange(start, this->count);
            this->count = start;
        }
    }

    // Destroys every element (nested arrays included) and frees the buffer.
    void freeMem() noexcept { clear(); }

    T& operator[](IndexT i) noexcept { return this->data[i]; }
    const T& operator[](IndexT i) const noexcept { return this->data[i]; }
    T* begin() noexcept { return this->data; }
    T* end() noexcept { return this->data + this->count; }
    const T* begin() const noexcept { return this->data; }
    const T* end() const noexcept { return this->data + this->count; }
    IndexT size() const noexcept { return this->count; }

private:
    static T* allocate(size_t n) noexcept {
        if constexpr (A) {
            if (n > std::numeric_limits<size_t>::max() / sizeof(T)) {
                return nullptr;
            }
            // vcalloc may leave errno at ENOMEM when memory runs out; start from a clean errno
            // so an old value does not fail a good block.
            errno = 0;
            void* block = KUtils::vcalloc(n * sizeof(T), 1);
            if (!block || errno == ENOMEM) {
                KUtils::vfree(block);
                return nullptr;
            }
            return static_cast<T*>(block);
        } else {
            return allocArray<T>(n);
        }
    }

    // A buffer of n elements holding the first `had` elements of block (null: a new buffer),
    // or null when it cannot be had, with block left as it was. On the zero-filling route the
    // elements beyond the count read as zero, as in a fresh buffer.
    T* resize(T* block, size_t had, size_t n) noexcept {
        if (!block) {
            return allocate(n);
        }
        if constexpr (A) {
            if (n > std::numeric_limits<size_t>::max() / sizeof(T)) {
                return nullptr;
            }
            errno = 0;
            void* fresh = KUtils::vrealloc(block, n * sizeof(T));
            if (!fresh) {
                return nullptr;
            }
            if (errno == ENOMEM) {
                // Judged a failure: the caller frees the old buffer, so the block goes back here.
                KUtils::vfree(fresh);
                this->data = nullptr;
                return nullptr;
            }
            const size_t live = size_t(this->count);
            std::memset(static_cast<void*>(static_cast<T*>(fresh) + live), 0,
                        (n - live) * sizeof(T));
            return static_cast<T*>(fresh);
        } else {
            (void)had;
            return static_cast<T*>(reallocArrayBytes(block, n, sizeof(T)));
        }
    }

    static void release(T* block) noexcept {
        if constexpr (A) {
            KUtils::vfree(block);
        } else {
            freeArray(block);
        }
    }

    static void relocate(T* to, T* from, IndexT n) noexcept {
        if (n <= 0) {
            return;
        }
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from),
                        size_t(n) * sizeof(T));
        } else {
            static_assert(std::is_nothrow_move_constructible_v<T>,
                          "TrnArray elements must move without throwing");
            for (IndexT i = 0; i < n; ++i) {
                ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
                from[i].~T();
            }
        }
    }

    void destroyRange(IndexT from, IndexT to) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (IndexT i = from; i < to; ++i) {
                this->data[i].~T();
            }
        }
    }

    void constructDefault(IndexT from, IndexT to) {
        if constexpr (!std::is_trivially_default_constructible_v<T>) {
            for (IndexT i = from; i < to; ++i) {
                ::new (static_cast<void*>(this->data + i)) T();
            }
        }
    }

    bool ensureCapacity(IndexT n, bool exact) {
        if (this->capacity >= n) {
            return true;
        }
        return grow(n, exact);
    }

    // The out-of-memory state for a count the index type cannot hold.
    bool fail() noexcept {
        clear();
        return false;
    }

    void copyFrom(const TrnArray& other) {
        const IndexT n = other.count;
        if (n < this->count) {
            destroyTail(n);
        }
        for (IndexT i = 0; i < this->count; ++i) {
            this->data[i] = other.data[i];
        }
        if (n > this->count) {
            if (!ensureCapacity(n, true)) {
                return;
            }
            for (IndexT i = this->count; i < n; ++i) {
                ::new (static_cast<void*>(this->data + i)) T(other.data[i]);
            }
        }
        this->count = n;
    }

    void takeFrom(TrnArray& other) noexcept {
        this->data = other.data;
        this->count = other.count;
        this->capacity = other.capacity;
        this->growDivisor = other.growDivisor;
        other.data = nullptr;
        other.count = 0;
        other.capacity = 0;
    }
};

} // namespace TRNUtils
