// Whole-value comparisons, the lane-wise relational functions, ANY, ALL and NOTV. A float
// comparison is the negation of an ordered one, or a test for less or greater: with a NaN it
// holds for <, <=, >, >= and ==, and not for !=.
#include "shader/glsl/glvm/instructions.h"

#include <bit>

namespace glvm_detail {

namespace {

using Kernel2 = Lane* (*)(Lane*, const Lane*, const Lane*, int);
using Test2 = bool (*)(uint32_t, uint32_t);

// Takes the bits as they are; no integer is converted.
inline float fl(uint32_t b) {
    return std::bit_cast<float>(b);
}
// False for equal values, for zeros of different sign and when either side is a NaN, so FEQ gives
// 1 in these cases.
inline bool lessOrGreater(uint32_t a, uint32_t b) {
    return fl(a) < fl(b) || fl(a) > fl(b);
}

// S[0] = 1 when some lane i < n passes (Some) or when none does (!Some).
template <Test2 F, bool Some>
void opWhole(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    // The search ends at the first lane that passes. With n of 0 nothing is found, so the equality
    // forms give 1 and the inequality forms 0.
    bool found = false;
    for (uint32_t i = 0; i < n && !found; ++i) {
        found = F(s[i], t[i]);
    }
    s[0] = Some ? found : !found;
    dropSlots(f, 1);
}

// Compares operands held in buffers. The comparison must come before the releases, as a release
// may end a buffer's life; the result is stored last, once S no longer holds its struct.
template <bool Equal>
void opAggregate(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 2);
    Slot& s = slotS(f);
    Slot& t = slotT(f);
    const int equal = equalBuffers(&s, &t);
    releaseView(&t);
    releaseView(&s);
    s.lanes[0] = Equal ? uint32_t(equal) : uint32_t(!equal);
    --f->top;
}

template <Test2 F>
void opScalar(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 2);
    // The right side is evaluated first, so both lanes are read before the result replaces one of
    // them.
    resultLanes(slotS(f))[0] = F(slotS(f).lanes[0], slotT(f).lanes[0]);
    dropSlots(f, 1);
}

// Works in place: each lane of S is read just before it is overwritten, and no lane depends on
// another.
template <Test2 F>
void opLanes(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        s[i] = F(s[i], t[i]);
    }
    dropSlots(f, 1);
}

// The kernel gets S both as destination and as first source, so it has to work in place.
template <Kernel2 K>
void opKernel2(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    K(resultLanes(slotS(f)), slotS(f).lanes, slotT(f).lanes, int(n));
    dropSlots(f, 1);
}

// One operand, so nothing is popped. Lane 0 is written only after the loop has read it; for n of 0
// the result is 0.
void opAny(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* t = resultLanes(slotT(f));
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; ++i) {
        r |= t[i] != 0;
    }
    t[0] = r;
}

// Lanes 2, 0, 1 give 0 because of the middle one. With n of 0 the result is 1.
void opAll(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* t = resultLanes(slotT(f));
    uint32_t r = 1;
    for (uint32_t i = 0; i < n; ++i) {
        r &= t[i] != 0;
    }
    t[0] = r;
}

void opNotLanes(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        t[i] = t[i] == 0;
    }
}

// Raw bits, for bools too: 1 and 2 are both true but count as different.
bool bitsDiffer(uint32_t a, uint32_t b) {
    return a != b;
}

// The cast makes the order signed: 0xFFFFFFFF is -1 and so less than 0.
bool laneIlt(uint32_t a, uint32_t b) {
    return int32_t(a) < int32_t(b);
}

bool laneIgt(uint32_t a, uint32_t b) {
    return int32_t(a) > int32_t(b);
}

bool laneIle(uint32_t a, uint32_t b) {
    return int32_t(a) <= int32_t(b);
}

bool laneIge(uint32_t a, uint32_t b) {
    return int32_t(a) >= int32_t(b);
}

// Written as a negation on purpose of the NaN rule: turning it into a plain < would make NaN
// operands give 0.
bool laneFlt(uint32_t a, uint32_t b) {
    return !(fl(a) >= fl(b));
}

bool laneFgt(uint32_t a, uint32_t b) {
    return !(fl(a) <= fl(b));
}

bool laneFle(uint32_t a, uint32_t b) {
    return !(fl(a) > fl(b));
}

bool laneFge(uint32_t a, uint32_t b) {
    return !(fl(a) < fl(b));
}

bool laneIlev(uint32_t a, uint32_t b) {
    return int32_t(a) <= int32_t(b);
}

bool laneIgev(uint32_t a, uint32_t b) {
    return int32_t(a) >= int32_t(b);
}

} // namespace

// Equality is "no lane differs", so each pair of whole-value opcodes shares one test and differs
// only in the flag. Int and bool opcodes share handlers. ILEV, IGEV, INEV and BNEV loop over a
// local test, where the other lane-wise comparisons call a kernel.
void installComparisonHandlers(Handler* t) {
    t[int(Op::IEQ)] = opWhole<bitsDiffer, false>;
    t[int(Op::BEQ)] = opWhole<bitsDiffer, false>;
    t[int(Op::INE)] = opWhole<bitsDiffer, true>;
    t[int(Op::BNE)] = opWhole<bitsDiffer, true>;
    t[int(Op::FEQ)] = opWhole<lessOrGreater, false>;
    t[int(Op::FNE)] = opWhole<lessOrGreater, true>;
    t[int(Op::AEQ)] = opAggregate<true>;
    t[int(Op::ANE)] = opAggregate<false>;
    t[int(Op::ILT)] = opScalar<laneIlt>;
    t[int(Op::IGT)] = opScalar<laneIgt>;
    t[int(Op::ILE)] = opScalar<laneIle>;
    t[int(Op::IGE)] = opScalar<laneIge>;
    t[int(Op::FLT)] = opScalar<laneFlt>;
    t[int(Op::FGT)] = opScalar<laneFgt>;
    t[int(Op::FLE)] = opScalar<laneFle>;
    t[int(Op::FGE)] = opScalar<laneFge>;
    t[int(Op::ILTV)] = opKernel2<lessThanIntLanes>;
    t[int(Op::FLTV)] = opKernel2<lessThanLanes>;
    t[int(Op::ILEV)] = opLanes<laneIlev>;
    t[int(Op::FLEV)] = opKernel2<lessThanEqualLanes>;
    t[int(Op::IGTV)] = opKernel2<greaterThanIntLanes>;
    t[int(Op::FGTV)] = opKernel2<greaterThanLanes>;
    t[int(Op::IGEV)] = opLanes<laneIgev>;
    t[int(Op::FGEV)] = opKernel2<greaterThanEqualLanes>;
    t[int(Op::IEQV)] = opKernel2<equalIntLanes>;
    t[int(Op::BEQV)] = opKernel2<equalIntLanes>;
    t[int(Op::FEQV)] = opKernel2<equalLanes>;
    t[int(Op::INEV)] = opLanes<bitsDiffer>;
    t[int(Op::BNEV)] = opLanes<bitsDiffer>;
    t[int(Op::FNEV)] = opKernel2<notEqualLanes>;
    t[int(Op::ANY)] = opAny;
    t[int(Op::ALL)] = opAll;
    t[int(Op::NOTV)] = opNotLanes;
}

} // namespace glvm_detail
