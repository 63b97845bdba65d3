// Common math (angles, the C library's single-precision functions lane by lane from lane 0,
// rounding, classification, frexp, lit) and the geometric and matrix functions with FRESNEL.
#include "shader/glsl/glvm/instructions.h"
#include "shader/glsl/glvm/native_records.h"
#include "shader/glsl/glvm/noise.h"

#include <bit>
#include <cmath>

namespace glvm_detail {

namespace {

using FloatOp1 = float (*)(float);
using FloatOp2 = float (*)(float, float);
using Kernel1 = Lane* (*)(Lane*, const Lane*, int);
using Kernel2 = Lane* (*)(Lane*, const Lane*, const Lane*, int);

// Lanes hold raw 32-bit patterns. These two reinterpret the bits without converting the number, so
// 1.0f is 0x3F800000 in a lane.
inline float fl(uint32_t b) {
    return std::bit_cast<float>(b);
}
inline uint32_t bt(float f) {
    return std::bit_cast<uint32_t>(f);
}

// NaN, infinities and magnitudes of 2^31 or more come out unchanged.
float floorOf(float x) {
    // A float of 2^23 or more in magnitude has no fraction bits, so nothing is lost by skipping
    // the library call for large values. NaN fails the comparison and takes the same way out.
    return std::fabs(x) < 2147483648.0f ? std::floor(x) : x;
}
float ceilOf(float x) {
    return std::fabs(x) < 2147483648.0f ? std::ceil(x) : x;
}
// Floored modulo: the result takes the sign of b, unlike std::fmod. For a = -1 and b = 3 the
// quotient -0.333 floors to -1, p is -3 and the result is 2. With b = 0 the result is NaN.
float modOf(float a, float b) {
    const float q = a / b;
    const float p = b * floorOf(q);
    return a - p;
}

// Applies F in place to the first n lanes of the top slot. Lanes from n upward keep their old bits
// and the stack depth does not change.
template <FloatOp1 F>
void opUnary(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        t[i] = bt(F(fl(t[i])));
    }
}

// Float classification into int lanes, on the bits with the sign cleared.
template <int Kind>
void opClassify(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        // Without the sign, every infinity is exactly 0x7F800000, NaNs lie above it and finite
        // values below. Kind 0 tests for infinity, 1 for NaN, 2 for finite, and each lane becomes
        // integer 1 or 0. Negative infinity, 0xFF800000, masks to 0x7F800000 and so counts as
        // infinite.
        const uint32_t a = t[i] & 0x7FFFFFFFu;
        t[i] = Kind == 0 ? a == 0x7F800000u : Kind == 1 ? a > 0x7F800000u : a < 0x7F800000u;
    }
}

void opAbs(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        // Clearing the sign bit alone turns -0 into +0 and leaves a NaN's payload as it was.
        t[i] &= 0x7FFFFFFFu;
    }
}

// S is the left operand and T the right, and the result replaces S. The order matters for the
// functions that are not symmetric: atan2 finds y in S and x in T, pow finds its base in S.
template <FloatOp2 F>
void opBinary(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        s[i] = bt(F(fl(s[i]), fl(t[i])));
    }
    dropSlots(f, 1);
}

// S[i] op s with s = T[0].
template <FloatOp2 F>
void opVectorScalar(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const float v = fl(slotT(f).lanes[0]);
    for (uint32_t i = 0; i < n; ++i) {
        s[i] = bt(F(fl(s[i]), v));
    }
    dropSlots(f, 1);
}

// Output and input are the same slot, so a kernel installed here must work when its two pointers
// are equal.
template <Kernel1 K>
void opKernel1(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    K(resultLanes(slotT(f)), slotT(f).lanes, int(n));
}

// The output is also the first input, so K must read a lane of S before it overwrites it, and must
// not look back at lanes already written.
template <Kernel2 K>
void opKernel2(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    K(resultLanes(slotS(f)), slotS(f).lanes, slotT(f).lanes, int(n));
    dropSlots(f, 1);
}

void opStepSV(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    // Here the scalar is the deeper operand and the vector is on top, the reverse of
    // opVectorScalar. The edge is copied out first because the result is written over S, including
    // lane 0.
    const float e = fl(slotS(f).lanes[0]);
    stepScalarLanes(resultLanes(slotS(f)), e, slotT(f).lanes, int(n));
    dropSlots(f, 1);
}

void opFrexp(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    uint32_t* t = resultLanes(slotT(f));
    for (uint32_t i = 0; i < n; ++i) {
        int e = 0;
        // Splits into a fraction of magnitude in [0.5, 1) and a power of two: 8.0 gives 0.5 and 4,
        // zero gives 0 and 0. Widening to double is exact. T is purely an output, its old lanes
        // are never read, and the exponent is stored as a float, not an integer.
        const double m = std::frexp(double(fl(s[i])), &e);
        s[i] = bt(float(m));
        t[i] = bt(float(e));
    }
}

// U op S op T into U, S and T dropped.
template <int Kind>
void opThree(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 3);
    Lane* u = resultLanes(slotU(f));
    const Lane* s = resultLanes(slotS(f));
    const Lane* t = resultLanes(slotT(f));
    // Kind is a template constant, so each instantiation has one fixed case. The cases differ in
    // which operands are scalars, taken from lane 0, and which are read lane by lane.
    switch (Kind) {
    case 0:
        clampScalarLanes(u, u, fl(s[0]), fl(t[0]), int(n));
        break;
    case 1:
        clampLanes(u, u, s, t, int(n));
        break;
    case 2:
        mixScalarLanes(u, u, s, fl(t[0]), int(n));
        break;
    case 3:
        mixLanes(u, u, s, t, int(n));
        break;
    case 4:
        // The two scalars are the deeper operands and the vector is T. Both are passed by value,
        // so writing the result over U cannot disturb the first of them.
        smoothstepScalarLanes(u, fl(u[0]), fl(s[0]), t, int(n));
        break;
    default:
        smoothstepLanes(u, u, s, t, int(n));
        break;
    }
    dropSlots(f, 2);
}

void opLit(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 3);
    uint32_t* u = resultLanes(slotU(f));
    // All three scalars are read before U is written, because the four-lane result starts on top
    // of the first one.
    const float a = fl(u[0]);
    const float b = fl(slotS(f).lanes[0]);
    const float m = fl(slotT(f).lanes[0]);
    const bool lit = a > 0.0f;
    u[0] = bt(1.0f);
    u[1] = bt(lit ? a : 0.0f);
    // The power is taken only when a is positive, and a negative b is raised to zero first, since
    // a negative base with a fractional exponent would give NaN. For a = 0.5, b = 0.5, m = 2 the
    // result is (1, 0.5, 0.25, 1). A NaN in a counts as not lit.
    u[2] = bt(lit ? std::pow(b > 0.0f ? b : 0.0f, m) : 0.0f);
    u[3] = bt(1.0f);
    dropSlots(f, 2);
}

// --- Geometric and matrix functions.

void opLength(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    Lane* t = resultLanes(slotT(f));
    // Only lane 0 receives the result, so (3, 4) leaves 5 there and lane 1 still holds 4.
    t[0] = bt(std::sqrt(dotLanes(t, t, int(n))));
}

void opDistance(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    // The difference goes to a scratch array, so S is changed only in lane 0, where the distance
    // is stored.
    Lane d[kSlotLanes];
    subLanes(d, slotS(f).lanes, slotT(f).lanes, int(n));
    resultLanes(slotS(f))[0] = bt(std::sqrt(dotLanes(d, d, int(n))));
    dropSlots(f, 1);
}

void opDot(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    resultLanes(slotS(f))[0] = bt(dotLanes(slotS(f).lanes, slotT(f).lanes, int(n)));
    dropSlots(f, 1);
}

void opCross(Machine*, uint32_t at, Frame* f) {
    assertOperands(f, 2);
    uint32_t* s = resultLanes(slotS(f));
    const uint32_t* t = resultLanes(slotT(f));
    // Works on three lanes regardless of any count. The inputs are copied first because s[0] and
    // s[1] are overwritten while later components still need them. (1, 0, 0) with (0, 1, 0) gives
    // (0, 0, 1).
    const float a0 = fl(s[0]), a1 = fl(s[1]), a2 = fl(s[2]);
    const float b0 = fl(t[0]), b1 = fl(t[1]), b2 = fl(t[2]);
    s[0] = bt(a1 * b2 - a2 * b1);
    s[1] = bt(a2 * b0 - a0 * b2);
    s[2] = bt(a0 * b1 - a1 * b0);
    dropSlots(f, 1);
}

void opNormalize(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    Lane* t = resultLanes(slotT(f));
    // One reciprocal is shared by all lanes. A zero vector makes it infinite, and 0 times infinity
    // then leaves NaN in the lanes.
    const float r = 1.0f / std::sqrt(dotLanes(t, t, int(n)));
    for (uint32_t i = 0; i < n; ++i) {
        t[i] = bt(fl(t[i]) * r);
    }
}

void opFaceForward(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 3);
    Lane* u = resultLanes(slotU(f));
    // U is the vector returned, and S and T only decide its sign. It is negated when their dot
    // product is positive or exactly zero. A NaN dot product fails the test and leaves U as it
    // was.
    if (dotLanes(slotT(f).lanes, slotS(f).lanes, int(n)) >= 0.0f) {
        for (uint32_t i = 0; i < n; ++i) {
            u[i] = bt(-fl(u[i]));
        }
    }
    dropSlots(f, 2);
}

// I - 2 dot(N, I) N over n lanes.
void reflectInto(Lane* out, const Lane* in, const Lane* normal, int n) {
    // This is a true mirror only for a unit normal, as nothing here normalizes it. With I = (1,
    // -1) and N = (0, 1), d is -2 and the result is (1, 1).
    const float d = 2.0f * dotLanes(normal, in, n);
    for (int i = 0; i < n; ++i) {
        out[i] = bt(fl(in[i]) - d * fl(normal[i]));
    }
}

void opReflect(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 2);
    Lane out[kSlotLanes];
    reflectInto(out, slotS(f).lanes, slotT(f).lanes, int(n));
    std::memcpy(resultLanes(slotS(f)), out, n * 4);
    dropSlots(f, 1);
}

void opRefract(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 3);
    Lane out[kSlotLanes];
    // U is the incident vector, S the normal, and lane 0 of T the ratio. The result is built in
    // scratch so the inputs stay intact while refractLanes runs, and then only n lanes are copied
    // back.
    refractLanes(out, slotU(f).lanes, slotS(f).lanes, fl(slotT(f).lanes[0]), int(n));
    std::memcpy(resultLanes(slotU(f)), out, n * 4);
    dropSlots(f, 2);
}

// Reads the order of a square matrix, not a lane count. A matrix of order n takes n * n lanes, and
// the assert keeps that within one slot.
uint32_t matrixOrder(Frame* f, uint32_t& at) {
    const uint32_t n = u8Operand(f, at);
    assert(n * n <= uint32_t(kSlotLanes));
    return n;
}

void opDeterminant(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = matrixOrder(f, at);
    Lane* t = resultLanes(slotT(f));
    t[0] = bt(determinant(t, int(n)));
}

void opInverse(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = matrixOrder(f, at);
    Lane out[kSlotLanes];
    // The scratch starts as a copy of the whole slot, so any lane that inverseMatrix does not
    // write goes back with its old value when the full slot is copied.
    std::memcpy(out, slotT(f).lanes, sizeof out);
    inverseMatrix(out, slotT(f).lanes, int(n));
    std::memcpy(resultLanes(slotT(f)), out, sizeof out);
}

void opTranspose(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = matrixOrder(f, at);
    Lane* t = resultLanes(slotT(f));
    Lane out[kSlotLanes];
    for (uint32_t r = 0; r < n; ++r) {
        for (uint32_t c = 0; c < n; ++c) {
            // Done through scratch because an in-place pass would overwrite lanes still to be
            // read. For order 2, lanes 0 1 2 3 come out as 0 2 1 3.
            out[r * n + c] = t[c * n + r];
        }
    }
    // Copies only n * n lanes; the rest of the scratch was never set.
    std::memcpy(t, out, n * n * 4);
}

// Seven slots from six below the top: I, N, eta, then the outputs Kr, Kt, R, Tr.
void opFresnel(Machine*, uint32_t at, Frame* f) {
    // Steps pc by one without reading a count, since the vectors here are always three lanes. No
    // slot is dropped at the end, so inputs and outputs all stay on the stack.
    f->pc += 1;
    assertOperands(f, 7);
    Slot* w = f->window + f->top - 6;
    const Lane* in = w[0].lanes;
    const Lane* normal = w[1].lanes;
    const float eta = fl(w[2].lanes[0]);
    for (int k = 3; k < 7; ++k) {
        w[k].buffer = nullptr; // the outputs are inline
    }
    const float c = std::fabs(dotLanes(in, normal, 3));
    reflectInto(w[5].lanes, in, normal, 3);
    // A negative g2 means total internal reflection. With eta = 1.5 and c = 0.5 it is 0.444 + 0.25
    // - 1 = -0.306, so the else branch runs.
    const float g2 = 1.0f / (eta * eta) + c * c - 1.0f;
    if (g2 >= 0.0f) {
        const float g = std::sqrt(g2);
        const float a = (g - c) / (g + c);
        const float b = (c * (g + c) - 1.0f) / (c * (g - c) + 1.0f);
        // Averages the reflectance of the two polarizations, a * a and a * a * b * b. Head-on from
        // air into glass, eta = 1 / 1.5 and c = 1, g is 1.5, a is 0.2, b is 1 and kr is 0.04.
        const float kr = 0.5f * (a * a) * (1.0f + b * b);
        w[3].lanes[0] = bt(kr);
        // The share not reflected is scaled by eta squared, so Kr and Kt add up to 1 only when eta
        // is 1. In the head-on example Kt is 0.96 * 0.444, about 0.427.
        w[4].lanes[0] = bt((1.0f - kr) * eta * eta);
        refractLanes(w[6].lanes, in, normal, eta, 3);
    } else {
        // Everything is reflected: Kr is 1, Kt is 0 and the transmitted direction is the zero
        // vector. R was already filled in before the branch.
        w[3].lanes[0] = bt(1.0f);
        w[4].lanes[0] = bt(0.0f);
        w[6].lanes[0] = w[6].lanes[1] = w[6].lanes[2] = bt(0.0f);
    }
}

float laneRadians(float x) {
    return x * std::bit_cast<float>(0x3C8EFA35u);
}

float laneDegrees(float x) {
    return x * 57.29578f;
}

float laneSin(float x) {
    return std::sin(x);
}

float laneCos(float x) {
    return std::cos(x);
}

float laneTan(float x) {
    return std::tan(x);
}

float laneAsin(float x) {
    return std::asin(x);
}

float laneAcos(float x) {
    return std::acos(x);
}

float laneAtan(float x) {
    return std::atan(x);
}

float laneExp(float x) {
    return std::exp(x);
}

float laneLog(float x) {
    return std::log(x);
}

float laneExp2(float x) {
    return std::pow(2.0f, x);
}

float laneLog2(float x) {
    // Computed as a scaled natural logarithm, so rounding follows these two steps and may differ
    // from std::log2 in the last bits.
    return std::log(x) * std::bit_cast<float>(0x3FB8AA3Bu);
}

float laneSqrt(float x) {
    return std::sqrt(x);
}

float laneSign(float x) {
    // Either zero gives +0. NaN fails both comparisons and comes out as -1.
    return x > 0.0f ? 1.0f : x == 0.0f ? 0.0f : -1.0f;
}

float laneFract(float x) {
    // Measured from the floor, so negative inputs give a positive part: -0.25 becomes 0.75. A tiny
    // negative input can round up to exactly 1.0, and an infinity gives NaN.
    return x - floorOf(x);
}

float laneRound(float x) {
    // Halves go upward, not away from zero as in std::round: 2.5 becomes 3 and -2.5 becomes -2.
    return floorOf(x + 0.5f);
}

float laneTrunc(float x) {
    // Rounds toward zero by picking the side: 1.5 floors to 1 and -1.5 is raised to -1. NaN takes
    // the second path and passes through.
    return x > 0.0f ? floorOf(x) : ceilOf(x);
}

float laneSinh(float x) {
    return std::sinh(x);
}

float laneCosh(float x) {
    return std::cosh(x);
}

float laneTanh(float x) {
    return std::tanh(x);
}

float laneAtan2(float y, float x) {
    return std::atan2(y, x);
}

float lanePow(float a, float b) {
    return std::pow(a, b);
}

float laneMinvs(float a, float s) {
    // If either argument is NaN the comparison fails and s is returned, so a NaN lane is replaced
    // by the scalar. laneMaxvs behaves the same way.
    return a < s ? a : s;
}

float laneMaxvs(float a, float s) {
    return a > s ? a : s;
}

// --- Noise and derivatives.

void opNoise1(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    Lane* t = resultLanes(slotT(f));
    // Reduces n input lanes to a single float in lane 0. The wider noise functions go through
    // opNoise, which hands the kernel T as both input and output.
    t[0] = bt(noise1Lanes(t, int(n)));
}

template <Lane* (*K)(Lane*, const Lane*, int)>
void opNoise(Machine*, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    Lane* t = resultLanes(slotT(f));
    K(t, t, int(n));
}

// The state-native form: (out, count, index, context word); the native writes T's lanes. A
// null entry leaves T as it was.

template <int Entry>
void opDerivative(Machine* m, uint32_t at, Frame* f) {
    // Moves pc on by one without reading a count; the native is given fixed arguments instead.
    f->pc += 1;
    assertOperands(f, 1);
    if (auto native = reinterpret_cast<StateEntry>(m->builtins[Entry])) {
        native(resultLanes(slotT(f)), 1, -1, m->contextWord);
    }
}

// A lookup: the form byte chooses two operands (sampler, coordinates) or three (sampler,
// coordinates, an extra scalar); any other form does nothing. The result replaces the sampler;
// the operands above it are dropped whether or not a native was called.
enum class Lookup { Texture, Projected, Cube, Auxiliary };

template <Lookup Kind>
void opTexture(Machine* m, uint32_t at, Frame* f) {
    const uint32_t form = u8Operand(f, at);
    // Bits 0x60 give the operand layout, and bits 2 to 4 the coordinate count used below. A form
    // of 0x48 has shape 0x40, so two operands, and (0x48 >> 2) & 7 = 2 coordinates.
    const uint32_t shape = form & 0x60;
    if (shape != 0x40 && (shape != 0x60 || Kind == Lookup::Auxiliary)) {
        // This return comes before any drop, so the stack depth stays the same.
        return;
    }
    const bool three = shape == 0x60;
    assertOperands(f, three ? 3 : 2);
    // The extra scalar, when present, is on top and pushes the sampler and coordinates one slot
    // deeper.
    Slot& sampler = three ? slotU(f) : slotS(f);
    Slot& coordinates = three ? slotS(f) : slotT(f);
    int entry = Kind == Lookup::Texture     ? kEntryTexture
                : Kind == Lookup::Projected ? kEntryTextureProj
                : Kind == Lookup::Cube      ? kEntryTextureCube
                                            : kEntryTextureAux;
    bool fixed = false;
    // The fixed entry is used only for a plain two-operand lookup with bit 0x80 set and only if
    // the table holds that entry. Otherwise the ordinary entry runs with the coordinates from the
    // stack.
    if (Kind == Lookup::Texture && (form & 0x80) && !three && m->builtins[kEntryTextureFixed]) {
        entry = kEntryTextureFixed;
        fixed = true;
    }
    if (auto native = reinterpret_cast<TextureEntry>(m->builtins[entry])) {
        // Value initialization zeroes every field that is not assigned below.
        TextureCallRecord r{};
        // The sampler must be copied into the record before the call, because the result pointer
        // names the same slot's lanes.
        std::memcpy(&r.sampler, sampler.lanes, sizeof r.sampler);
        r.result = reinterpret_cast<float*>(resultLanes(sampler));
        // The fixed entry gets a null pointer here, though its coordinates operand is still
        // dropped afterwards.
        r.coordinates = fixed ? nullptr : reinterpret_cast<const float*>(coordinates.lanes);
        r.coordinateCount = Kind == Lookup::Cube ? 3 : int32_t((form >> 2) & 7);
        r.dimensionScale = Kind == Lookup::Projected ? 0 : 16;
        r.extra = three ? fl(slotT(f).lanes[0]) : 0.0f;
        r.extraFlag = three ? 1 : 0;
        r.callRecord = m->contextWord;
        native(&r);
    }
    // Reached with or without a native. If the entry was null, the sampler's own lanes remain as
    // the result.
    sampler.buffer = nullptr;
    dropSlots(f, three ? 2 : 1);
}

} // namespace

// Fills only the opcodes named here and leaves other entries of the table alone, so the table must
// be large enough to index by each of these Op values.
void installMathHandlers(Handler* t) {
    t[int(Op::TEX)] = opTexture<Lookup::Texture>;
    t[int(Op::TEXPROJ)] = opTexture<Lookup::Projected>;
    t[int(Op::TEXCUBE)] = opTexture<Lookup::Cube>;
    t[int(Op::TEXAUX)] = opTexture<Lookup::Auxiliary>;
    t[int(Op::NOISE1)] = opNoise1;
    t[int(Op::NOISE2)] = opNoise<noise2Lanes>;
    t[int(Op::NOISE3)] = opNoise<noise3Lanes>;
    t[int(Op::NOISE4)] = opNoise<noise4Lanes>;
    // The template numbers are indices into the machine's builtins table and have to stay in step
    // with its layout.
    t[int(Op::DFDX)] = opDerivative<23>;
    t[int(Op::DFDY)] = opDerivative<24>;
    t[int(Op::FWIDTH)] = opDerivative<25>;
    t[int(Op::RADIANS)] = opUnary<laneRadians>;
    t[int(Op::DEGREES)] = opUnary<laneDegrees>;
    t[int(Op::SIN)] = opUnary<laneSin>;
    t[int(Op::COS)] = opUnary<laneCos>;
    t[int(Op::TAN)] = opUnary<laneTan>;
    t[int(Op::ASIN)] = opUnary<laneAsin>;
    t[int(Op::ACOS)] = opUnary<laneAcos>;
    t[int(Op::ATAN)] = opUnary<laneAtan>;
    t[int(Op::EXP)] = opUnary<laneExp>;
    t[int(Op::LOG)] = opUnary<laneLog>;
    t[int(Op::EXP2)] = opUnary<laneExp2>;
    t[int(Op::LOG2)] = opUnary<laneLog2>;
    t[int(Op::SQRT)] = opUnary<laneSqrt>;
    t[int(Op::INVSQRT)] = opKernel1<inverseSqrtLanes>;
    t[int(Op::ABS)] = opAbs;
    t[int(Op::SIGN)] = opUnary<laneSign>;
    t[int(Op::FLOOR)] = opUnary<floorOf>;
    t[int(Op::CEIL)] = opUnary<ceilOf>;
    t[int(Op::FRACT)] = opUnary<laneFract>;
    t[int(Op::ROUND)] = opUnary<laneRound>;
    t[int(Op::TRUNC)] = opUnary<laneTrunc>;
    // These numbers select the test in opClassify: 0 infinity, 1 NaN, 2 finite.
    t[int(Op::ISINF)] = opClassify<0>;
    t[int(Op::ISNAN)] = opClassify<1>;
    t[int(Op::ISFINITE)] = opClassify<2>;
    t[int(Op::SINH)] = opUnary<laneSinh>;
    t[int(Op::COSH)] = opUnary<laneCosh>;
    t[int(Op::TANH)] = opUnary<laneTanh>;
    t[int(Op::ATAN2)] = opBinary<laneAtan2>;
    t[int(Op::POW)] = opBinary<lanePow>;
    t[int(Op::MODVS)] = opVectorScalar<modOf>;
    t[int(Op::MOD)] = opBinary<modOf>;
    t[int(Op::MINVS)] = opVectorScalar<laneMinvs>;
    t[int(Op::MAXVS)] = opVectorScalar<laneMaxvs>;
    t[int(Op::MIN)] = opKernel2<minLanes>;
    t[int(Op::MAX)] = opKernel2<maxLanes>;
    t[int(Op::STEPSV)] = opStepSV;
    t[int(Op::STEP)] = opKernel2<stepLanes>;
    t[int(Op::FREXP)] = opFrexp;
    // The numbers must match the cases of opThree's switch. Any value it does not list, such as 5
    // here, runs the default, the lane-by-lane smoothstep.
    t[int(Op::CLAMPVS)] = opThree<0>;
    t[int(Op::CLAMP)] = opThree<1>;
    t[int(Op::MIXVS)] = opThree<2>;
    t[int(Op::MIX)] = opThree<3>;
    t[int(Op::SSTEPSV)] = opThree<4>;
    t[int(Op::SSTEP)] = opThree<5>;
    t[int(Op::LIT)] = opLit;
    t[int(Op::LENGTH)] = opLength;
    t[int(Op::DISTANCE)] = opDistance;
    t[int(Op::DOT)] = opDot;
    t[int(Op::CROSS)] = opCross;
    t[int(Op::NORMALIZE)] = opNormalize;
    t[int(Op::FACEFWD)] = opFaceForward;
    t[int(Op::REFLECT)] = opReflect;
    t[int(Op::REFRACT)] = opRefract;
    t[int(Op::DET)] = opDeterminant;
    t[int(Op::INVERSE)] = opInverse;
    t[int(Op::TRANSPOSE)] = opTranspose;
    t[int(Op::FRESNEL)] = opFresnel;
}

} // namespace glvm_detail
