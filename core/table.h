// Table: the core library's growable array over an element type and a growth granularity
// (0 or less: grow by doubling). The block comes from operator new[]; elements may move on
// every growth, so callers keep indices, not pointers.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace KUtils {

template <class T, int Granularity = 0>
class Table {
public:
    Table() noexcept = default;
    Table(const Table& other) { *this = other; }
    Table(Table&& other) noexcept { takeFrom(other); }
    ~Table() { freeMem(); }

    Table& operator=(const Table& other) {
        if (this != &other) {
            Table copy;
            copy.setCount(other.m_count, true);
            for (int i = 0; i < other.m_count; ++i) {
                copy.m_elements[i] = other.m_elements[i];
            }
            freeMem();
            takeFrom(copy);
        }
        return *this;
    }
    Table& operator=(Table&& other) noexcept {
        if (this != &other) {
            freeMem();
            takeFrom(other);
        }
        return *this;
    }

    int count() const noexcept { return m_count; }
    int capacity() const noexcept { return m_capacity; }
    int granularity() const noexcept { return m_granularity; }
    bool isEmpty() const noexcept { return m_count == 0; }

    T* data() noexcept { return m_elements; }
    const T* data() const noexcept { return m_elements; }
    T& operator[](int i) noexcept { return m_elements[i]; }
    const T& operator[](int i) const noexcept { return m_elements[i]; }
    T* begin() noexcept { return m_elements; }
    T* end() noexcept { return m_elements + m_count; }
    const T* begin() const noexcept { return m_elements; }
    const T* end() const noexcept { return m_elements + m_count; }

    // Sets the count, growing the block first when n exceeds the capacity (exactly n with
    // exact, else by the growth rule); never shrinks the block. Elements dropped by a shrink
    // are reset to T(), so a table of strings lets go of them at once.
    void setCount(int n, bool exact = false) {
        if (n < 0) {
            n = 0;
        }
        if (n > m_capacity) {
            grow(n, exact);
        }
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (int i = n; i < m_count; ++i) {
                m_elements[i] = T();
            }
        }
        m_count = n;
    }

    // Grows the block to hold at least n elements (exactly n with exact); the count stays.
    void reserve(int n, bool exact = false) {
        if (n > m_capacity) {
            grow(n, exact);
        }
    }

    // Appends a copy of value (which may be an element of this table) and returns the new
    // element.
    T& append(const T& value) {
        T copy(value);
        setCount(m_count + 1);
        m_elements[m_count - 1] = std::move(copy);
        return m_elements[m_count - 1];
    }
    T& append(T&& value) {
        T moved(std::move(value));
        setCount(m_count + 1);
        m_elements[m_count - 1] = std::move(moved);
        return m_elements[m_count - 1];
    }

    // Count and capacity to 0; every element is destroyed and the block freed.
    void freeMem() noexcept {
        T* elements = m_elements;
        m_elements = nullptr;
        m_count = 0;
        m_capacity = 0;
        delete[] elements;
    }
    void clear() noexcept { freeMem(); }

    // The capacity the growth rule gives for a count of n (n > current capacity).
    static int grownCapacity(int n, int granularity, int capacity, bool exact) noexcept {
        if (exact) {
            return n;
        }
        int64_t grown;
        if (granularity > 0) {
            // A count that is already a multiple of the granularity gets one more full step.
            grown = (int64_t(n) / granularity + 1) * granularity;
        } else if (capacity <= 0) {
            grown = n;
        } else {
            grown = capacity;
            while (grown < n) {
                grown *= 2;
            }
        }
        return grown > INT_MAX ? INT_MAX : int(grown);
    }

private:
    void grow(int n, bool exact) {
        const int capacity = grownCapacity(n, m_granularity, m_capacity, exact);
        T* fresh = new T[size_t(capacity)](); // new elements start zeroed, as a cleared block
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (m_count > 0) {
                std::memcpy(static_cast<void*>(fresh), m_elements, size_t(m_count) * sizeof(T));
            }
        } else {
            try {
                for (int i = 0; i < m_count; ++i) {
                    fresh[i] = std::move_if_noexcept(m_elements[i]);
                }
            } catch (...) {
                delete[] fresh;
                throw;
            }
        }
        delete[] m_elements;
        m_elements = fresh;
        m_capacity = capacity;
    }

    void takeFrom(Table& other) noexcept {
        m_count = other.m_count;
        m_capacity = other.m_capacity;
        m_elements = other.m_elements;
        other.m_count = 0;
        other.m_capacity = 0;
        other.m_elements = nullptr;
    }

    int32_t m_count = 0;
    int32_t m_granularity = Granularity;
    int32_t m_capacity = 0;
    T* m_elements = nullptr;
};

} // namespace KUtils
