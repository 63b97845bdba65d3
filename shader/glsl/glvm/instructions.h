// The instruction handlers and what they share: operand reads, the stack's slots, stopping a
// run. What the compiler guarantees (lane counts, variable indices, stack bounds, jump
// targets) is asserted in debug builds and not tested otherwise.
#pragma once

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/kernels.h"
#include "shader/glsl/glvm/machine.h"
#include "shader/glsl/glvm/opcodes.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/run.h"

#include <cassert>
#include <cstdint>
#include <cstring>

namespace glvm_detail {

// One instruction: the machine, the opcode's position in the code and the current frame. The
// program counter stands past the opcode byte.
using Handler = void (*)(Machine* m, uint32_t at, Frame* f);

// 256 entries: the 225 opcodes, then the bytes that are none (code 6).
const Handler* handlerTable();

// The families' handlers, by opcode (null where a family leaves the opcode to another).
void installStackHandlers(Handler* table);
void installCallHandlers(Handler* table);
void installArithmeticHandlers(Handler* table);
void installComparisonHandlers(Handler* table);
void installMathHandlers(Handler* table);
void installAggregateHandlers(Handler* table);
void installBuiltinHandlers(Handler* table);

inline void stopRun(Machine* m, int code) {
    m->result = code;
    m->runState = kRunStop;
}

// Operands are read from the opcode's position `at`, which each read advances past what it
// consumed, and the program counter is written past them without being read back: the loop's
// next fetch is the only load of it.
inline uint32_t u8Operand(Frame* f, uint32_t& at) {
    const uint32_t v = f->code[at + 1];
    at += 1;
    f->pc = at + 1;
    return v;
}
inline uint32_t u16Operand(Frame* f, uint32_t& at) {
    const unsigned char* p = f->code + at + 1;
    at += 2;
    f->pc = at + 1;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
inline uint32_t u32Operand(Frame* f, uint32_t& at) {
    uint32_t v;
    std::memcpy(&v, f->code + at + 1, 4);
    at += 4;
    f->pc = at + 1;
    return v;
}

inline uint32_t localCountOf(const Frame* f) {
    return functionLocalCount(f->function);
}
// k operands above the locals.
inline void assertOperands([[maybe_unused]] const Frame* f, [[maybe_unused]] int k) {
    assert(f->top - k + 1 >= int32_t(localCountOf(f)));
}
inline void assertLanes([[maybe_unused]] uint32_t n) {
    assert(n <= uint32_t(kSlotLanes));
}

// The top slot, the one below it, the one below that.
inline Slot& slotT(Frame* f) {
    return f->window[f->top];
}
inline Slot& slotS(Frame* f) {
    return f->window[f->top - 1];
}
inline Slot& slotU(Frame* f) {
    return f->window[f->top - 2];
}
// The lanes of a slot that receives an inline result: it holds no buffer reference after.
inline uint32_t* resultLanes(Slot& s) {
    s.buffer = nullptr;
    return s.lanes;
}

// To drop: the reference cleared without a release, the top lowered.
inline void dropSlots(Frame* f, int k) {
    for (int i = 0; i < k; ++i) {
        f->window[f->top - i].buffer = nullptr;
    }
    f->top -= k;
}
inline void releaseTop(Frame* f) {
    releaseView(&f->window[f->top]);
    --f->top;
}

// The room check and the raised top; null (the run stopped with 10) when it does not fit.
inline bool roomFor(const Machine* m, const Frame* f, int n) {
    return f->window + f->top + 1 + n <= m->slots + m->slotCapacity;
}
inline Slot* pushSlot(Machine* m, Frame* f) {
    if (!roomFor(m, f, 1)) {
        stopRun(m, kResultStackOverflow);
        return nullptr;
    }
    ++f->top;
    Slot* s = &f->window[f->top];
    s->buffer = nullptr; // a push writes lanes only; the new slot holds no reference
    return s;
}

// An inline value's bytes (at most the value area), the common sizes without a library call.
inline void copyValue(uint32_t* to, const uint32_t* from, uint32_t bytes) {
    switch (bytes) {
    case 4:
        to[0] = from[0];
        break;
    case 8:
        std::memcpy(to, from, 8);
        break;
    case 12:
        std::memcpy(to, from, 12);
        break;
    case 16:
        std::memcpy(to, from, 16);
        break;
    default:
        std::memcpy(to, from, bytes < 64 ? bytes : 64);
        break;
    }
}

} // namespace glvm_detail
