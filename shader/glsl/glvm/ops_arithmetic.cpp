// Conversions, logic and bitwise instructions; integer and float arithmetic, the matrix
// products, negation, increment and decrement. Integer arithmetic wraps through unsigned
// lanes; no float reaches an int conversion outside the int32 range.
#include "shader/glsl/glvm/instructions.h"

#include <bit>

namespace glvm_detail {

namespace {

using LaneOp1 = uint32_t (*)(uint32_t);
using LaneOp2 = uint32_t (*)(uint32_t, uint32_t);
using Kernel1 = Lane* (*)(Lane*, const Lane*, int);
using Kernel2 = Lane* (*)(Lane*, const Lane*, const Lane*, int);

// Lanes hold raw 32-bit patterns. This reinterprets the bits and converts nothing: 0x3F800000
// becomes 1.0f. A numeric conversion is what intToFloat does.
inline float fl(uint32_t b) {
    return std::bit_cast<float>(b);
}
inline uint32_t bt(float f) {
    return std::bit_cast<uint32_t>(f);
}

// T's lanes in place.
template <LaneOp1 F>
void opUnary(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        // Each lane depends on itself alone, so overwriting it at once cannot disturb a later one.
        t[i] = F(t[i]);
    }
}

// S op T into S, T dropped.
template <LaneOp2 F>
void opBinary(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        // Lanes pair up by index, so S can be both the left operand and the destination.
        s[i] = F(s[i], t[i]);
    }
    dropSlots(f, 1);
}

// Hands the n lanes of T to a kernel in one call. Destination and source are the same slot, so K
// has to tolerate working in place.
template <Kernel1 K>
void opKernel1(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    K(resultLanes(slotT(f)), slotT(f).lanes, int(n));
}

// The two-operand form: the destination is S, which is also the first source, so K must not read a
// lane of S after writing it. T is dropped only once the kernel has finished with it.
template <Kernel2 K>
void opKernel2(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    K(resultLanes(slotS(f)), slotS(f).lanes, slotT(f).lanes, int(n));
    dropSlots(f, 1);
}

// The scalar logic on lane 0, without an operand.
template <LaneOp2 F>
void opLogic(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 2);
    // Only lane 0 is read and written. The logic functions return 0 or 1 whatever non-zero value
    // stood for true.
    resultLanes(slotS(f))[0] = F(slotS(f).lanes[0], slotT(f).lanes[0]);
    dropSlots(f, 1);
}

void opNot(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 1);
    resultLanes(slotT(f))[0] = slotT(f).lanes[0] == 0;
}

uint32_t intToFloat(uint32_t x) {
    return bt(float(int32_t(x)));
}
uint32_t floatToInt(uint32_t x) {
    const float v = fl(x);
    // NaN and values outside the int32 range give INT32_MIN.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) {
        return 0x80000000u;
    }
    return uint32_t(int32_t(v));
}

// Signed division lane by lane, S / T into S, truncating toward zero: -7 / 2 gives -3. It has its
// own handler because a zero divisor must stop the run, which a plain lane function cannot do.
void opIntDivide(Machine* m, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        const auto a = int32_t(s[i]), b = int32_t(t[i]);
        if (b == 0) {
            // T is dropped here as well, so the stack has the same depth as after a completed
            // division. Lanes before the zero already hold quotients: (6, 6) / (2, 0) leaves 3 and
            // 6 in S.
            dropSlots(f, 1);
            stopRun(m, kResultDivisionByZero);
            return;
        }
        // INT32_MIN / -1 overflows; it keeps INT32_MIN.
        s[i] = b == -1 ? 0u - s[i] : uint32_t(a / b);
    }
    dropSlots(f, 1);
}

// In the VS handlers the vector is in S and the scalar in lane 0 of T; in the SV handlers it is
// the other way round. The result goes to S in both.
void opAddVS(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    addScalarLanes(resultLanes(slotS(f)), slotS(f).lanes, fl(slotT(f).lanes[0]), int(n));
    dropSlots(f, 1);
}
// s + T[i] and s - T[i], with s read first, as the instruction defines them (the reversed kernel
// would give -0.0 where s equals T[i]).
void opAddSV(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* d = resultLanes(slotS(f));
    const uint32_t* t = slotT(f).lanes;
    // Copied out because d[0] is the first lane to be overwritten. With s = 10 and T = (1, 2) the
    // lanes are 11 and 12; rereading d[0] would make the second one 13.
    const float s = fl(d[0]);
    for (uint32_t i = 0; i < n; ++i) {
        d[i] = bt(s + fl(t[i]));
    }
    dropSlots(f, 1);
}
void opSubVS(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    subScalarLanes(resultLanes(slotS(f)), slotS(f).lanes, fl(slotT(f).lanes[0]), 0, int(n));
    dropSlots(f, 1);
}
void opSubSV(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* d = resultLanes(slotS(f));
    const uint32_t* t = slotT(f).lanes;
    // Held in a local for the same reason as in opAddSV: S is the destination too.
    const float s = fl(d[0]);
    for (uint32_t i = 0; i < n; ++i) {
        d[i] = bt(s - fl(t[i]));
    }
    dropSlots(f, 1);
}
void opDivVS(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    // One reciprocal serves all lanes. It is rounded before the multiplication rounds again, so a
    // lane can differ in its last bit from the direct quotient that FDIV or FDIVSV computes.
    const float r = 1.0f / fl(slotT(f).lanes[0]);
    scaleLanes(resultLanes(slotS(f)), slotS(f).lanes, r, int(n));
    dropSlots(f, 1);
}
void opDivSV(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    // The scalar is passed by value, so the kernel may overwrite lane 0 of S, where it came from.
    const float s = fl(slotS(f).lanes[0]);
    divScalarByLanes(resultLanes(slotS(f)), s, slotT(f).lanes, int(n));
    dropSlots(f, 1);
}

// For the matrix products the operand is the order n and not a lane count. The matrix takes n * n
// lanes, 9 for order 3, and these have to fit in one slot.
inline uint32_t matrixOrder(Frame* f, uint32_t& at) {
    const uint32_t n = u8Operand(f, at);
    assert(n * n <= uint32_t(kSlotLanes));
    return n;
}

void opMatMul(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = matrixOrder(f, at);
    assertOperands(f, 2);
    const uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    // The product is built aside because every result column reads all of S; writing into S
    // directly would corrupt the columns still to come.
    uint32_t out[kSlotLanes];
    for (uint32_t c = 0; c < n; ++c) {
        for (uint32_t r = 0; r < n; ++r) {
            float sum = 0.0f;
            for (uint32_t k = 0; k < n; ++k) {
                // Storage is by column, so row r of column k is lane k * n + r. The sum runs along
                // row r of S and down column c of T, which gives S * T in that order.
                sum += fl(s[k * n + r]) * fl(t[c * n + k]);
            }
            out[c * n + r] = bt(sum);
        }
    }
    std::memcpy(resultLanes(slotS(f)), out, n * n * 4);
    dropSlots(f, 1);
}

void opVecMat(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = matrixOrder(f, at);
    assertOperands(f, 2);
    uint32_t out[kSlotLanes];
    // S is the row vector and T the matrix. The result is built in a separate array so that no
    // lane of the vector changes while it is still being read.
    vecTimesMat(out, slotS(f).lanes, slotT(f).lanes, int(n));
    std::memcpy(resultLanes(slotS(f)), out, n * 4);
    dropSlots(f, 1);
}

void opMatVec(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = matrixOrder(f, at);
    assertOperands(f, 2);
    const uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    uint32_t out[kSlotLanes];
    for (uint32_t r = 0; r < n; ++r) {
        float sum = 0.0f;
        for (uint32_t k = 0; k < n; ++k) {
            // The step of n between matrix lanes walks along row r. With n = 2, matrix lanes 1, 2,
            // 3, 4 and vector (5, 6), row 0 gives 1*5 + 3*6 = 23 and row 1 gives 2*5 + 4*6 = 34.
            sum += fl(s[k * n + r]) * fl(t[k]);
        }
        out[r] = bt(sum);
    }
    // Only n lanes are replaced. The slot held an n by n matrix, so its lanes from n onward still
    // contain old matrix values.
    std::memcpy(resultLanes(slotS(f)), out, n * 4);
    dropSlots(f, 1);
}

void opFloatInc(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    addScalarLanes(resultLanes(slotT(f)), slotT(f).lanes, 1.0f, int(n));
}
void opFloatDec(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    subScalarLanes(resultLanes(slotT(f)), slotT(f).lanes, 1.0f, 0, int(n));
}

void opLanesUnchanged(Machine*, uint32_t at, Frame* f) {
    // Int and float lanes share the same raw bits, so a bit cast changes no lane. The program
    // counter still has to move over the one-byte operand, or the next fetch would start on it.
    f->pc += 1;
}

uint32_t laneAnd(uint32_t a, uint32_t b) {
    // Logical and not bitwise: 1 and 2 are both true and give 1, where laneBitand would give 0.
    return a && b;
}

uint32_t laneOr(uint32_t a, uint32_t b) {
    return a || b;
}

uint32_t laneXor(uint32_t a, uint32_t b) {
    // Both sides are reduced to truth values before the comparison, so 1 and 2 count as equal and
    // give 0.
    return !a != !b;
}

uint32_t laneBitor(uint32_t a, uint32_t b) {
    return a | b;
}

uint32_t laneBitxor(uint32_t a, uint32_t b) {
    return a ^ b;
}

uint32_t laneBitand(uint32_t a, uint32_t b) {
    return a & b;
}

uint32_t laneBitnot(uint32_t a) {
    return ~a;
}

uint32_t laneRotl(uint32_t a, uint32_t b) {
    // The count is taken modulo 32, so 33 rotates by one. The mask also keeps it non-negative, as
    // a negative count would make std::rotl turn the other way.
    return std::rotl(a, int(b & 31));
}

uint32_t laneRotr(uint32_t a, uint32_t b) {
    return std::rotr(a, int(b & 31));
}

uint32_t laneIadd(uint32_t a, uint32_t b) {
    // Unsigned addition wraps by definition where signed overflow would be undefined, and the low
    // 32 bits are the same for both. Subtraction, multiplication, negation and the two increments
    // below depend on this as well.
    return a + b;
}

uint32_t laneIsub(uint32_t a, uint32_t b) {
    return a - b;
}

uint32_t laneImul(uint32_t a, uint32_t b) {
    return a * b;
}

uint32_t laneIneg(uint32_t a) {
    // Negating 0x80000000 gives the same pattern again, so INT32_MIN stays as it is.
    return 0u - a;
}

uint32_t laneIinc(uint32_t a) {
    return a + 1u;
}

uint32_t laneIdec(uint32_t a) {
    return a - 1u;
}

} // namespace

// Fills the entries of the handler table for this group of instructions. The table is indexed by
// opcode, so it must reach past the largest Op used here; other entries are left untouched.
void installArithmeticHandlers(Handler* t) {
    // Conversions, logic and bitwise.
    t[int(Op::I2B)] = opKernel1<toBoolLanes>;
    // Uses the same kernel as I2B, so both conversions leave the same lane values.
    t[int(Op::B2I)] = opKernel1<toBoolLanes>;
    t[int(Op::F2B)] = opKernel1<floatToBoolLanes>;
    t[int(Op::B2F)] = opKernel1<boolToFloatLanes>;
    t[int(Op::I2F)] = opUnary<intToFloat>;
    t[int(Op::F2I)] = opUnary<floatToInt>;
    // AND, OR and XOR use the lane 0 handler that reads no operand, while the BIT forms below take
    // a lane count. Exchanging the two templates would leave the operand byte unread or read one
    // that is not there.
    t[int(Op::AND)] = opLogic<laneAnd>;
    t[int(Op::OR)] = opLogic<laneOr>;
    t[int(Op::XOR)] = opLogic<laneXor>;
    t[int(Op::NOT)] = opNot;
    t[int(Op::BITOR)] = opBinary<laneBitor>;
    t[int(Op::BITXOR)] = opBinary<laneBitxor>;
    t[int(Op::BITAND)] = opBinary<laneBitand>;
    t[int(Op::BITNOT)] = opUnary<laneBitnot>;
    t[int(Op::ROTL)] = opBinary<laneRotl>;
    t[int(Op::ROTR)] = opBinary<laneRotr>;
    t[int(Op::BITCASTI)] = opLanesUnchanged;
    t[int(Op::BITCASTF)] = opLanesUnchanged;

    // Arithmetic.
    t[int(Op::IADD)] = opBinary<laneIadd>;
    t[int(Op::ISUB)] = opBinary<laneIsub>;
    t[int(Op::IMUL)] = opBinary<laneImul>;
    t[int(Op::IDIV)] = opIntDivide;
    t[int(Op::FADD)] = opKernel2<addLanes>;
    t[int(Op::FSUB)] = opKernel2<subLanes>;
    t[int(Op::FMUL)] = opKernel2<mulLanes>;
    // The component-wise matrix product is the same lane-by-lane multiplication as FMUL, with all
    // of the matrix's lanes counted; the linear algebra product is MMUL.
    t[int(Op::MCOMPMUL)] = opKernel2<mulLanes>;
    t[int(Op::FDIV)] = opKernel2<divLanes>;
    t[int(Op::FADDVS)] = opAddVS;
    t[int(Op::FADDSV)] = opAddSV;
    t[int(Op::FSUBVS)] = opSubVS;
    t[int(Op::FSUBSV)] = opSubSV;
    t[int(Op::FDIVVS)] = opDivVS;
    t[int(Op::FDIVSV)] = opDivSV;
    t[int(Op::MMUL)] = opMatMul;
    t[int(Op::VMMUL)] = opVecMat;
    t[int(Op::MVMUL)] = opMatVec;
    t[int(Op::INEG)] = opUnary<laneIneg>;
    t[int(Op::FNEG)] = opKernel1<negateLanes>;
    t[int(Op::IINC)] = opUnary<laneIinc>;
    t[int(Op::IDEC)] = opUnary<laneIdec>;
    t[int(Op::FINC)] = opFloatInc;
    t[int(Op::FDEC)] = opFloatDec;
}

} // namespace glvm_detail
