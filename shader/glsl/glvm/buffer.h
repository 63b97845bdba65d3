// Shared buffers: reference-counted blocks behind array and struct values, and the views of
// them that slots hold. A buffer is a pool block (or a zero-filled heap allocation without a
// pool): reference count (u32), owning pool (pointer, null for the heap), then the data. A
// view is (data pointer, length, offset); the buffer's data starts at data - offset and its
// header lies right before. A view with a null data pointer is empty.
#pragma once

#include "shader/glsl/glvm/pool.h"
#include "shader/glsl/glvm/values.h"

#include <cstdint>

namespace glvm_detail {

struct BufferView {
    unsigned char* data;
    uint32_t length;
    uint32_t offset;
};

// Bytes before a buffer's data: the count and the pool pointer, packed as pool blocks are.
constexpr uint32_t kBufferHeaderSize = 12;

// The view a slot holds, and a view stored into a slot (lanes 0 and 1 take length, offset).
inline BufferView slotView(const Slot& s) {
    return {s.buffer, s.lanes[0], s.lanes[1]};
}
inline void setSlotView(Slot& s, const BufferView& v) {
    s.buffer = v.data;
    s.lanes[0] = v.length;
    s.lanes[1] = v.offset;
}

// Every operation takes views, or slots holding views. Results are 1 for success, 0 otherwise.
int createBuffer(BufferView* view, uint32_t length, const void* source, SlotPool* pool);
int cloneBuffer(BufferView* destination, const BufferView* source);
int retainView(BufferView* destination, const BufferView* source);
int sliceView(BufferView* destination, const BufferView* source, uint32_t length, uint32_t offset);
void releaseView(BufferView* view);
uint32_t bufferRefCount(const BufferView* view);
int equalBuffers(const BufferView* a, const BufferView* b);
void copyIntoBuffer(const BufferView* view, const void* source);
void zeroBuffer(const BufferView* view);
// The pool that owns a view's buffer (null for a heap buffer or an empty view).
SlotPool* bufferPool(const BufferView* view);

int createBuffer(Slot* slot, uint32_t length, const void* source, SlotPool* pool);
int cloneBuffer(Slot* destination, const Slot* source);
int retainView(Slot* destination, const Slot* source);
int sliceView(Slot* destination, const Slot* source, uint32_t length, uint32_t offset);
void releaseView(Slot* slot);
uint32_t bufferRefCount(const Slot* slot);
int equalBuffers(const Slot* a, const Slot* b);
void copyIntoBuffer(const Slot* slot, const void* source);
void zeroBuffer(const Slot* slot);

} // namespace glvm_detail
