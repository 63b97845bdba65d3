// PtrArray: a shared, reference-counted array {data, control block, count, mode} whose counts
// are atomic, so arrays may be handed between threads (the elements themselves may not be
// thread-safe: a CharString element stays on one thread).
//
// Mode 1: the control block belongs to the array family; it carries the functions that
// allocate and free the data block and the block itself. Mode 2: the elements live in outside
// memory; the control block frees itself and may call a data release callback. Any other mode
// drops nothing.
//
// SharedArrayRef<T> is the same type; RefHandle is the byte-buffer form, whose count is the
// buffer's size in bytes.
#pragma once

#include "core/memory.h"
#include "platform/kova/valloc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace KUtils {

// Control block of mode 1.
struct SharedArrayBlock {
    void* (*allocate)(size_t bytes);
    void (*release)(void* block);
    std::atomic<int32_t> refCount;
};

// Control block of mode 2.
struct ForeignArrayBlock {
    void (*releaseSelf)(ForeignArrayBlock* block);
    std::atomic<int32_t> refCount;
    // Called with the data, its size in bytes and user at the last release; may be null.
    void (*releaseData)(void* data, size_t bytes, void* user);
    void* user;
};

template <class T>
class PtrArray {
public:
    static constexpr int32_t kFamilyMode = 1;
    static constexpr int32_t kForeignMode = 2;

    PtrArray() noexcept = default;

    // A mode-1 array of n default-initialised elements from the renderer core's heap, holding
    // one reference; count 0 when the data block cannot be had.
    static PtrArray make(int n) {
        void* raw = vmalloc(sizeof(SharedArrayBlock));
        if (!raw) {
            reportAllocationFailure(sizeof(SharedArrayBlock));
        }
        auto* block = new (raw) SharedArrayBlock{vmalloc, vfree, {1}};
        PtrArray array;
        array.m_holder = block;
        array.m_mode = kFamilyMode;
        if (n > 0) {
            array.m_data = static_cast<T*>(block->allocate(size_t(n) * sizeof(T)));
        }
        if (array.m_data) {
            for (int i = 0; i < n; ++i) {
                new (array.m_data + i) T();
            }
            array.m_count = n;
        }
        return array;
    }

    // A mode-2 array over outside memory, holding one reference of a block made here; at the
    // last release releaseData (when set) gets (data, count × element size, user).
    static PtrArray wrap(T* data, int count, void (*releaseData)(void*, size_t, void*),
                         void* user) {
        void* raw = vmalloc(sizeof(ForeignArrayBlock));
        if (!raw) {
            reportAllocationFailure(sizeof(ForeignArrayBlock));
        }
        auto* block = new (raw) ForeignArrayBlock{&freeForeignBlock, {1}, releaseData, user};
        return adopt(data, count, block);
    }

    // Takes over one reference the caller holds on a mode-2 block.
    static PtrArray adopt(T* data, int count, ForeignArrayBlock* block) noexcept {
        return PtrArray(data, block, count, kForeignMode);
    }

    // Takes over one reference the caller holds on a mode-1 block whose allocate function
    // made data.
    static PtrArray adopt(T* data, int count, SharedArrayBlock* block) noexcept {
        return PtrArray(data, block, count, kFamilyMode);
    }

    // An array from its four fields as they stand (a reference the caller holds is taken
    // over); the mode decides what release does, and any mode but 1 and 2 drops nothing.
    PtrArray(T* data, void* holder, int32_t count, int32_t mode) noexcept
        : m_data(data), m_holder(holder), m_count(count), m_mode(mode) {}

    PtrArray(const PtrArray& other) noexcept
        : m_data(other.m_data), m_holder(other.m_holder), m_count(other.m_count),
          m_mode(other.m_mode) {
        addReference();
    }
    PtrArray(PtrArray&& other) noexcept
        : m_data(other.m_data), m_holder(other.m_holder), m_count(other.m_count),
          m_mode(other.m_mode) {
        other.clearFields();
    }
    ~PtrArray() { release(); }

    PtrArray& operator=(const PtrArray& other) noexcept {
        PtrArray copy(other);
        release();
        takeFrom(copy);
        return *this;
    }
    PtrArray& operator=(PtrArray&& other) noexcept {
        if (this != &other) {
            release();
            takeFrom(other);
        }
        return *this;
    }

    // Drops this array's reference; the last one frees the data (mode 1: elements destroyed
    // last to first, then the data block and the control block through its release function;
    // mode 2: the data release callback, then the block's own release). All fields become
    // zero. Never fails.
    void release() noexcept {
        if (m_holder) {
            if (m_mode == kFamilyMode) {
                auto* block = static_cast<SharedArrayBlock*>(m_holder);
                if (block->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    if constexpr (!std::is_trivially_destructible_v<T>) {
                        for (int i = m_count; i-- > 0;) {
                            m_data[i].~T();
                        }
                    }
                    auto freeBlock = block->release;
                    if (m_data) {
                        freeBlock(m_data);
                    }
                    block->~SharedArrayBlock();
                    freeBlock(block);
                }
            } else if (m_mode == kForeignMode) {
                auto* block = static_cast<ForeignArrayBlock*>(m_holder);
                if (block->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    if (block->releaseData) {
                        block->releaseData(m_data, size_t(m_count) * sizeof(T), block->user);
                    }
                    block->releaseSelf(block);
                }
            }
        }
        clearFields();
    }

    T* data() const noexcept { return m_data; }
    int count() const noexcept { return m_count; }
    // The size in bytes of the held elements (the count of a RefHandle).
    size_t byteSize() const noexcept { return size_t(m_count) * sizeof(T); }
    int32_t mode() const noexcept { return m_mode; }
    const void* holder() const noexcept { return m_holder; }
    bool isEmpty() const noexcept { return m_count == 0; }
    T& operator[](int i) const noexcept { return m_data[i]; }
    T* begin() const noexcept { return m_data; }
    T* end() const noexcept { return m_data + m_count; }

    // The number of arrays sharing the control block; 0 without one.
    int32_t shareCount() const noexcept {
        if (m_mode == kFamilyMode && m_holder) {
            return static_cast<SharedArrayBlock*>(m_holder)->refCount.load();
        }
        if (m_mode == kForeignMode && m_holder) {
            return static_cast<ForeignArrayBlock*>(m_holder)->refCount.load();
        }
        return 0;
    }

private:
    static void freeForeignBlock(ForeignArrayBlock* block) {
        block->~ForeignArrayBlock();
        vfree(block);
    }

    void addReference() noexcept {
        if (!m_holder) {
            return;
        }
        if (m_mode == kFamilyMode) {
            static_cast<SharedArrayBlock*>(m_holder)->refCount.fetch_add(1,
                                                                         std::memory_order_relaxed);
        } else if (m_mode == kForeignMode) {
            static_cast<ForeignArrayBlock*>(m_holder)->refCount.fetch_add(
                1, std::memory_order_relaxed);
        }
    }

    void takeFrom(PtrArray& other) noexcept {
        m_data = other.m_data;
        m_holder = other.m_holder;
        m_count = other.m_count;
        m_mode = other.m_mode;
        other.clearFields();
    }

    void clearFields() noexcept {
        m_data = nullptr;
        m_holder = nullptr;
        m_count = 0;
        m_mode = 0;
    }

    T* m_data = nullptr;
    void* m_holder = nullptr;
    int32_t m_count = 0;
    int32_t m_mode = 0;
};

template <class T>
using SharedArrayRef = PtrArray<T>;

// A handle to a shared byte buffer; count() is its size in bytes.
using RefHandle = PtrArray<unsigned char>;

} // namespace KUtils
