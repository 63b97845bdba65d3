/*
 * Implements counted buffers and the views onto them, first for BufferView and then for Slot. An
 * operation finds the count and the owning pool by stepping back from the view's data pointer, so
 * a slice can stand for the whole buffer, and whichever view is released last frees it.
 * Destinations are overwritten without being released, so a caller must release a live view before
 * reusing it. The count is a plain integer, so threads sharing a buffer need their own locking.
 */
#include "shader/glsl/glvm/buffer.h"

#include "shader/glsl/glvm/heap.h"

#include <cstring>

namespace glvm_detail {

namespace {

// Undoes the slice offset, then the header: a view at offset 8 steps back 8 + 12 = 20 bytes. The
// view must not be empty.
unsigned char* headerOf(const BufferView& v) {
    return v.data - v.offset - kBufferHeaderSize;
}

uint32_t countOf(const unsigned char* header) {
    uint32_t c;
    std::memcpy(&c, header, 4);
    return c;
}
void setCount(unsigned char* header, uint32_t c) {
    std::memcpy(header, &c, 4);
}
// The pointer sits 4 bytes into the header and may be misaligned for its type, hence memcpy
// instead of a direct read.
SlotPool* poolOf(const unsigned char* header) {
    SlotPool* p;
    std::memcpy(&p, header + 4, sizeof p);
    return p;
}

bool empty(const BufferView* v) {
    return !v || !v->data;
}
void clear(BufferView* v) {
    if (v) {
        *v = BufferView{};
    }
}

// The slot forms: the slot's view in a local, the operation, the view back into the slot.
template <class F>
int onSlot(Slot* s, F f) {
    // A null slot is passed on as a null view, so the view functions decide what that means. The
    // view is stored back on failure too, which is how a cleared view empties the slot.
    BufferView v = s ? slotView(*s) : BufferView{};
    const int r = f(s ? &v : nullptr);
    if (s) {
        setSlotView(*s, v);
    }
    return r;
}

} // namespace

int createBuffer(BufferView* view, uint32_t length, const void* source, SlotPool* pool) {
    if (!view) {
        return 0;
    }
    if (length == 0) {
        clear(view);
        return 0;
    }
    // Widened before adding: in 32 bits a length of 0xFFFFFFFF plus 12 would wrap to 11.
    const size_t total = size_t(length) + kBufferHeaderSize;
    unsigned char* header;
    if (pool) {
        header = static_cast<unsigned char*>(poolAlloc(pool, total));
        if (header) {
            // A pool block is cleared by hand, while heapCalloc already returns zeroed memory.
            std::memset(header, 0, total);
        }
    } else {
        header = static_cast<unsigned char*>(heapCalloc(1, total));
    }
    if (!header) {
        // A failed allocation also empties the view, so no stale pointer stays behind.
        clear(view);
        return 0;
    }
    setCount(header, 1);
    std::memcpy(header + 4, &pool, sizeof pool);
    unsigned char* data = header + kBufferHeaderSize;
    if (source) {
        std::memcpy(data, source, length);
    }
    *view = BufferView{data, length, 0};
    return 1;
}

int cloneBuffer(BufferView* destination, const BufferView* source) {
    // Tested before the same-view case, so cloning an empty view onto itself reports 0, not 1.
    if (empty(source) || source->length == 0) {
        clear(destination);
        return 0;
    }
    if (destination == source) {
        return 1;
    }
    if (!destination) {
        return 0;
    }
    // Read before the destination is written: it may hold the same buffer.
    const BufferView from = *source;
    // Copies only the bytes the view covers and allocates from the source's own pool, or from the
    // heap if it has none.
    return createBuffer(destination, from.length, from.data, poolOf(headerOf(from)));
}

int retainView(BufferView* destination, const BufferView* source) {
    if (empty(source)) {
        clear(destination);
        return 0;
    }
    if (!destination) {
        return 0;
    }
    unsigned char* header = headerOf(*source);
    setCount(header, countOf(header) + 1);
    *destination = *source;
    return 1;
}

int sliceView(BufferView* destination, const BufferView* source, uint32_t length, uint32_t offset) {
    // The sum is taken in 64 bits: offset 0xFFFFFFFF with length 1 would wrap to 0 in 32 bits and
    // pass. The limit is the source view's length, not the whole buffer's.
    if (empty(source) || length == 0 || uint64_t(offset) + length > source->length ||
        !destination) {
        clear(destination);
        return 0;
    }
    // Offsets add up, so a slice at 2 of a slice at 4 gets offset 6 and headerOf still finds the
    // header.
    const BufferView from = *source;
    unsigned char* header = headerOf(from);
    setCount(header, countOf(header) + 1);
    *destination = BufferView{from.data + offset, length, from.offset + offset};
    return 1;
}

void releaseView(BufferView* view) {
    if (empty(view)) {
        return;
    }
    unsigned char* header = headerOf(*view);
    const uint32_t count = countOf(header) - 1;
    setCount(header, count);
    if (count == 0) {
        // The header names where the block came from and must be read before the block is freed.
        if (SlotPool* pool = poolOf(header)) {
            poolFree(pool, header);
        } else {
            heapFree(header);
        }
    }
    // Emptying the view turns a second release of it into a no-op. Other views of the buffer keep
    // their pointers.
    clear(view);
}

uint32_t bufferRefCount(const BufferView* view) {
    return empty(view) ? 0 : countOf(headerOf(*view));
}

SlotPool* bufferPool(const BufferView* view) {
    return empty(view) ? nullptr : poolOf(headerOf(*view));
}

// An empty view equals nothing, not even itself. Views with the same data pointer are equal
// whatever their lengths.
int equalBuffers(const BufferView* a, const BufferView* b) {
    if (empty(a) || empty(b)) {
        return 0;
    }
    if (a == b || a->data == b->data) {
        return 1;
    }
    return a->length == b->length && std::memcmp(a->data, b->data, a->length) == 0;
}

// The source must supply at least view->length bytes. The change shows through each view that
// covers them.
void copyIntoBuffer(const BufferView* view, const void* source) {
    if (!empty(view) && source) {
        std::memcpy(view->data, source, view->length);
    }
}

void zeroBuffer(const BufferView* view) {
    if (!empty(view)) {
        std::memset(view->data, 0, view->length);
    }
}

int createBuffer(Slot* slot, uint32_t length, const void* source, SlotPool* pool) {
    return onSlot(slot, [&](BufferView* v) { return createBuffer(v, length, source, pool); });
}

int cloneBuffer(Slot* destination, const Slot* source) {
    // Passes one pointer for both sides so that the same-view check applies. A local copy of the
    // source would have another address and cause a real clone.
    if (destination && destination == source) {
        return onSlot(destination, [](BufferView* v) { return cloneBuffer(v, v); });
    }
    const BufferView from = source ? slotView(*source) : BufferView{};
    return onSlot(destination,
                  [&](BufferView* v) { return cloneBuffer(v, source ? &from : nullptr); });
}

int retainView(Slot* destination, const Slot* source) {
    const BufferView from = source ? slotView(*source) : BufferView{};
    return onSlot(destination,
                  [&](BufferView* v) { return retainView(v, source ? &from : nullptr); });
}

int sliceView(Slot* destination, const Slot* source, uint32_t length, uint32_t offset) {
    const BufferView from = source ? slotView(*source) : BufferView{};
    return onSlot(destination, [&](BufferView* v) {
        return sliceView(v, source ? &from : nullptr, length, offset);
    });
}

void releaseView(Slot* slot) {
    // A slot without a buffer is left alone, lanes included.
    if (slot && slot->buffer) {
        onSlot(slot, [](BufferView* v) {
            releaseView(v);
            return 0;
        });
    }
}

uint32_t bufferRefCount(const Slot* slot) {
    const BufferView v = slot ? slotView(*slot) : BufferView{};
    return bufferRefCount(&v);
}

int equalBuffers(const Slot* a, const Slot* b) {
    if (!a || !b) {
        return 0;
    }
    const BufferView va = slotView(*a), vb = slotView(*b);
    return a == b ? equalBuffers(&va, &va) : equalBuffers(&va, &vb);
}

void copyIntoBuffer(const Slot* slot, const void* source) {
    if (slot) {
        // No view is stored back, since only the bytes behind it change.
        const BufferView v = slotView(*slot);
        copyIntoBuffer(&v, source);
    }
}

void zeroBuffer(const Slot* slot) {
    if (slot) {
        const BufferView v = slotView(*slot);
        zeroBuffer(&v);
    }
}

} // namespace glvm_detail
