// The operand stack, variables and constants; the branches, the index stack and the opcodes
// that do nothing or stop.
#include "shader/glsl/glvm/instructions.h"

#include <utility>

namespace glvm_detail {

namespace {

constexpr uint32_t kOne = 0x3F800000u; // 1.0f

const VariableDesc* localDesc(const Frame* f, uint32_t v) {
    assert(v < localCountOf(f));
    return &functionLocals(f->function)[v];
}
const VariableDesc* globalDesc(const Machine* m, uint32_t v) {
    assert(v < m->globalSlotCount);
    return &imageGlobals(m->image)[v];
}

// Only a variable held in a buffer has a buffer pointer in its slot (an empty one has none and
// pushes as an empty view), so the slot decides without the descriptor. The lanes past an
// inline value's size have no specified content: the whole value area is copied.
void pushVariable(Machine* m, Frame* f, const Slot& var) {
    Slot* s = pushSlot(m, f);
    if (!s) {
        return;
    }
    if (var.buffer) {
        retainView(s, &var);
    } else {
        std::memcpy(s->lanes, var.lanes, sizeof s->lanes);
    }
}

// T into a variable: inline bytes, or the buffer taken over when T holds its only reference
// and copied otherwise. False when the copy could not be made.
bool storeTop(Slot& var, const VariableDesc* d, const Slot& t) {
    if (!variableInBuffer(d)) {
        // An inline variable holds no reference; a parameter pushed as a view by a program
        // that mistypes it loses the reference rather than keeping a view with changed lanes.
        var.buffer = nullptr;
        copyValue(var.lanes, t.lanes, variableByteSize(d));
        return true;
    }
    releaseView(&var);
    if (!t.buffer) {
        return true; // an empty value: the variable is empty too
    }
    if (bufferRefCount(&t) == 1) {
        return retainView(&var, &t) == 1;
    }
    return cloneBuffer(&var, &t) == 1;
}

void opPushLocal(Machine* m, uint32_t at, Frame* f) {
    const uint32_t v = u16Operand(f, at);
    assert(v < localCountOf(f));
    pushVariable(m, f, f->window[v]);
}

void opPushGlobal(Machine* m, uint32_t at, Frame* f) {
    const uint32_t v = u16Operand(f, at);
    assert(v < m->globalSlotCount);
    pushVariable(m, f, m->slots[v]);
}

void opPopLocal(Machine* m, uint32_t at, Frame* f) {
    const uint32_t v = u16Operand(f, at);
    assertOperands(f, 1);
    const bool stored = storeTop(f->window[v], localDesc(f, v), slotT(f));
    releaseTop(f);
    if (!stored) {
        stopRun(m, kResultOutOfMemory);
    }
}

void opPopGlobal(Machine* m, uint32_t at, Frame* f) {
    const uint32_t v = u16Operand(f, at);
    assertOperands(f, 1);
    const VariableDesc* d = globalDesc(m, v);
    const bool stored = storeTop(m->slots[v], d, slotT(f));
    if (!variableInBuffer(d)) {
        const int index = variableOutputIndex(d);
        if (m->writtenOutputs && index >= 0 && index < m->writtenOutputCount) {
            setWrittenOutput(*m, index, d);
        }
    }
    releaseTop(f);
    if (!stored) {
        stopRun(m, kResultOutOfMemory);
    }
}

void opStoreLocal(Machine* m, uint32_t at, Frame* f) {
    const uint32_t v = u16Operand(f, at);
    assertOperands(f, 1);
    if (!storeTop(f->window[v], localDesc(f, v), slotT(f))) {
        stopRun(m, kResultOutOfMemory);
    }
}

void opDrop(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 1);
    dropSlots(f, 1);
}

void opDropN(Machine*, uint32_t at, Frame* f) {
    const int k = int(u8Operand(f, at));
    assertOperands(f, k);
    dropSlots(f, k);
}

void opFree(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 1);
    releaseTop(f);
}

void opPushEmpty(Machine* m, uint32_t at, Frame* f) {
    pushSlot(m, f);
}

void opPushByte(Machine* m, uint32_t at, Frame* f) {
    const uint32_t b = u8Operand(f, at);
    if (Slot* s = pushSlot(m, f)) {
        s->lanes[0] = b;
    }
}

void opPushImmediate(Machine* m, uint32_t at, Frame* f) {
    const uint32_t v = u32Operand(f, at);
    if (Slot* s = pushSlot(m, f)) {
        s->lanes[0] = v;
    }
}

template <uint32_t V>
void opPushFour(Machine* m, uint32_t at, Frame* f) {
    if (Slot* s = pushSlot(m, f)) {
        s->lanes[0] = s->lanes[1] = s->lanes[2] = s->lanes[3] = V;
    }
}

template <uint32_t V>
void opPushConstant(Machine* m, uint32_t at, Frame* f) {
    if (Slot* s = pushSlot(m, f)) {
        s->lanes[0] = V;
    }
}

void opDup(Machine* m, uint32_t at, Frame* f) {
    assertOperands(f, 1);
    if (Slot* s = pushSlot(m, f)) {
        *s = f->window[f->top - 1];
    }
}

void opSwap(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 2);
    std::swap(slotS(f), slotT(f));
}

void opUnique(Machine* m, uint32_t at, Frame* f) {
    assertOperands(f, 1);
    Slot& t = slotT(f);
    if (!t.buffer || bufferRefCount(&t) == 1) {
        return;
    }
    Slot copy{};
    if (!cloneBuffer(&copy, &t)) {
        releaseView(&t);
        stopRun(m, kResultOutOfMemory);
        return;
    }
    releaseView(&t);
    t = copy;
}

void opPushLocalLane(Machine* m, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    const uint32_t c = u8Operand(f, at);
    const uint32_t v = u16Operand(f, at);
    assertLanes(n);
    assert(v < localCountOf(f));
    if (!roomFor(m, f, 1)) {
        stopRun(m, kResultStackOverflow);
        return;
    }
    if (c >= n) {
        stopRun(m, kResultIndexOutOfBounds);
        return;
    }
    Slot* s = pushSlot(m, f);
    s->lanes[0] = f->window[v].lanes[c];
}

// Backward jumps count against the run's budget: a loop that never ends stops with 11.
inline void jump(Machine* m, Frame* f, uint32_t d) {
    if (d >= 0x80000000u && ++m->backwardJumps > kBackwardJumpBudget) {
        stopRun(m, kResultTimedOut);
        return;
    }
    f->pc += d;
    assert(f->pc < functionCodeSize(f->function));
}

void opJumpZero(Machine* m, uint32_t at, Frame* f) {
    const uint32_t d = u32Operand(f, at);
    assertOperands(f, 1);
    const bool zero = slotT(f).lanes[0] == 0;
    dropSlots(f, 1);
    if (zero) {
        jump(m, f, d);
    }
}

void opJump(Machine* m, uint32_t at, Frame* f) {
    jump(m, f, u32Operand(f, at));
}

void opIndexPush(Machine* m, uint32_t at, Frame* f) {
    assertOperands(f, 1);
    if (++m->indexTop == kIndexStackSize) {
        stopRun(m, kResultIndexStackOverflow);
        return;
    }
    m->indexStack[m->indexTop] = slotT(f).lanes[0];
    dropSlots(f, 1);
}

void opIndexPushByte(Machine* m, uint32_t at, Frame* f) {
    if (++m->indexTop == kIndexStackSize) {
        stopRun(m, kResultIndexStackOverflow); // the operand byte not consumed
        return;
    }
    m->indexStack[m->indexTop] = u8Operand(f, at);
}

void opNop(Machine*, uint32_t, Frame*) {}

template <uint32_t Skipped>
void opUnassigned(Machine* m, uint32_t at, Frame* f) {
    f->pc += Skipped;
    stopRun(m, kResultNotImplemented);
}

} // namespace

void installStackHandlers(Handler* t) {
    t[int(Op::PUSHL)] = opPushLocal;
    t[int(Op::PUSHG)] = opPushGlobal;
    t[int(Op::POPL)] = opPopLocal;
    t[int(Op::POPG)] = opPopGlobal;
    t[int(Op::STL)] = opStoreLocal;
    t[int(Op::DROP)] = opDrop;
    t[int(Op::DROPN)] = opDropN;
    t[int(Op::FREE)] = opFree;
    t[int(Op::PUSHE)] = opPushEmpty;
    t[int(Op::PUSHB)] = opPushByte;
    t[int(Op::PUSHI)] = opPushImmediate;
    t[int(Op::PUSHF)] = opPushImmediate;
    t[int(Op::PUSHZ4)] = opPushFour<0>;
    t[int(Op::PUSHONE4)] = opPushFour<kOne>;
    t[int(Op::PUSHI0)] = opPushConstant<0>;
    t[int(Op::PUSHI1)] = opPushConstant<1>;
    t[int(Op::PUSHI2)] = opPushConstant<2>;
    t[int(Op::PUSHI3)] = opPushConstant<3>;
    t[int(Op::PUSHI4)] = opPushConstant<4>;
    t[int(Op::PUSHI5)] = opPushConstant<5>;
    t[int(Op::PUSHI6)] = opPushConstant<6>;
    t[int(Op::PUSHI7)] = opPushConstant<7>;
    t[int(Op::PUSHI8)] = opPushConstant<8>;
    t[int(Op::PUSHI9)] = opPushConstant<9>;
    t[int(Op::PUSHZ)] = opPushConstant<0>;
    t[int(Op::PUSHONE)] = opPushConstant<kOne>;
    t[int(Op::DUP)] = opDup;
    t[int(Op::SWAP)] = opSwap;
    t[int(Op::UNIQUE)] = opUnique;
    t[int(Op::PUSHLC)] = opPushLocalLane;
    t[int(Op::JZ)] = opJumpZero;
    t[int(Op::JMP)] = opJump;
    t[int(Op::IXPUSH)] = opIndexPush;
    t[int(Op::IXPUSHB)] = opIndexPushByte;
    for (Op op : {Op::NOP, Op::NOP45, Op::NOP46, Op::NOP49, Op::NOP50, Op::NOP51}) {
        t[int(op)] = opNop;
    }
    t[int(Op::UNIMP10)] = opUnassigned<2>;
    for (Op op : {Op::UNIMP196, Op::UNIMP200, Op::UNIMP201}) {
        t[int(op)] = opUnassigned<0>;
    }
    for (Op op : {Op::UNIMP197, Op::UNIMP198, Op::UNIMP199}) {
        t[int(op)] = opUnassigned<1>;
    }
}

} // namespace glvm_detail
