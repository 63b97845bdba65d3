// Each lane instruction against a plain reference written from the instruction set's tables:
// 10,000 random operand sets a family (NaNs, infinities, zeros of both signs, denormals,
// INT_MIN and random bits among them), the handler called directly on a frame of its own.
// Int and bool results compare bit for bit, float results too except that any NaN matches any
// NaN (C++ fixes no NaN payload).
#include "shader/glsl/glvm/instructions.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace glvm_detail {
namespace {

using L = std::array<uint32_t, kSlotLanes>;

// Lanes are kept as raw words; this and bt move between word and float without changing a bit.
float fl(uint32_t b) {
    return std::bit_cast<float>(b);
}
uint32_t bt(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Plain random words would seldom hit the special values, so seven of eleven draws come from small
// chosen sets and two from narrow float ranges. The remaining two are raw bits. The choice within
// a set uses bits from 8 up, apart from the remainder that picks the case.
uint32_t randomLane(std::mt19937& rng) {
    const uint32_t r = rng();
    switch (r % 11) {
    case 0: {
        // Quiet NaNs of both signs, a signaling one and the all-ones word, which is also the
        // integer -1.
        const uint32_t nans[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu};
        return nans[(r >> 8) % 4];
    }
    case 1:
        return (r & 0x100) ? 0xFF800000u : 0x7F800000u;
    case 2:
        return (r & 0x100) ? 0x80000000u : 0u;
    case 3:
        // The mask keeps sign and fraction and clears the exponent; setting the lowest bit rules
        // out a zero.
        return (rng() & 0x807FFFFFu) | 1u; // a denormal
    case 4: {
        // INT_MIN and -1 can meet in a division, and 32 and 33 exercise rotations by a full turn
        // and by one more.
        const uint32_t ints[] = {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0u, 1u, 32u, 33u};
        return ints[(r >> 8) % 7];
    }
    case 5:
        // From -10 to 10. The small range makes zero divisors and equal lanes frequent.
        return uint32_t(int32_t((r >> 8) % 21) - 10);
    case 6:
        // Steps of one half from -4 to 4, so that rounding meets exact halves and comparisons meet
        // equal floats.
        return bt(float(int32_t((r >> 8) % 17) - 8) * 0.5f);
    case 7:
        return bt(std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng));
    // Stays within the domain of the inverse sine and cosine.
    case 8:
        return bt(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng));
    default:
        return rng();
    }
}

struct Run {
    L slot[7]; // the operands, the deepest first; the expected result slots after the ref
    uint32_t code = 0;
};

// ref(in, n, out): the expected slots from the operands (out starts as a copy of in) and the
// expected code; the slots and lanes it checks.
struct DiffCase {
    Op op;
    // Also sets the frame's top: with 2 operands it is slot 1.
    int operands;
    int maxN; // lane counts 0 .. maxN; 0: the instruction has no lane operand
    // Lets any NaN match any NaN. Leave it false where the exact bits matter, even if the operands
    // are floats.
    bool floats;
    std::function<void(const L* in, int n, L* out, uint32_t* code)> ref;
    // Counted from the deepest operand, so slot 0 is where the result is left. FREXP names two
    // slots because it returns two values.
    std::vector<int> checkedSlots = {0};
    int lanes = -1; // lanes checked: -1 n, else that many
};

// Runs each case on one machine with a generator started from the given seed, so a failure comes
// back in the next run. A case ends after five failed trials to keep the output readable. Adding a
// case in the middle changes the operands drawn for those after it.
void runFamily(const std::vector<DiffCase>& cases, uint32_t seed) {
    Machine** list = createMachines(nullptr, 1);
    ASSERT_NE(list, nullptr);
    Machine* m = list[0];
    FunctionRecord fn{}; // no locals: the operands are the window's first slots
    std::mt19937 rng(seed);
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(opcodeInfo(unsigned(c.op)).name);
        int failures = 0;
        for (int trial = 0; trial < 10000 && failures < 5; ++trial) {
            // Zeroed for each trial, so no buffer pointer is set and the handlers find their
            // operands in the lanes.
            Slot slots[8] = {};
            L in[7], out[7];
            for (int s = 0; s < c.operands; ++s) {
                for (int i = 0; i < kSlotLanes; ++i) {
                    in[s][i] = randomLane(rng);
                    slots[s].lanes[i] = in[s][i];
                }
                // Starting from the operands means that a lane the reference leaves alone is
                // expected to be unchanged.
                out[s] = in[s];
            }
            // The upper bound is included: 16 gives counts from 0 to 16. Zero lanes is a case the
            // handlers must cope with.
            const int n = c.maxN ? int(rng() % uint32_t(c.maxN + 1)) : 0;
            // The opcode is followed by the lane count, which is where a handler with a lane
            // operand reads it.
            unsigned char code[4] = {uint8_t(c.op), uint8_t(n), 0, 0};
            Frame f{&fn, code, slots, 1, c.operands - 1};
            // Set again for each trial, because an earlier one may have stopped the run, as a
            // division by zero does.
            m->runState = kRunRunning;
            m->result = 0;
            handlerTable()[uint8_t(c.op)](m, 0, &f);
            uint32_t expectCode = 0;
            // The reference reads in and not the slots, which the handler has overwritten by now.
            c.ref(in, n, out, &expectCode);
            const int lanes = c.lanes < 0 ? n : c.lanes;
            bool ok = m->result == int(expectCode);
            for (int s : c.checkedSlots) {
                for (int i = 0; i < lanes; ++i) {
                    const uint32_t got = slots[s].lanes[i], want = out[s][i];
                    // Bits must agree, so zeros of different sign do not match; only two NaNs are
                    // let through, and only if the case allows it.
                    const bool same =
                        got == want || (c.floats && std::isnan(fl(got)) && std::isnan(fl(want)));
                    if (!same) {
                        ok = false;
                        ADD_FAILURE() << "n " << n << " slot " << s << " lane " << i << ": got 0x"
                                      << std::hex << got << " want 0x" << want << " from 0x"
                                      << in[0][i] << ", 0x" << in[1][i] << ", 0x" << in[2][i];
                    }
                }
            }
            if (m->result != int(expectCode)) {
                ADD_FAILURE() << "code " << m->result << " want " << expectCode;
            }
            failures += !ok;
        }
    }
    // The trials left the machine marked as running, so it is put back to idle before it is
    // destroyed.
    m->runState = kRunIdle;
    destroyMachines(list);
}

using F1 = std::function<float(float)>;
using F2 = std::function<float(float, float)>;
using U1 = std::function<uint32_t(uint32_t)>;
using U2 = std::function<uint32_t(uint32_t, uint32_t)>;

// T's lanes in place, S op T into S, lane-wise.
DiffCase unaryF(Op op, F1 g) {
    return {op, 1, 16, true, [g](const L* in, int n, L* out, uint32_t*) {
                for (int i = 0; i < n; ++i) {
                    out[0][i] = bt(g(fl(in[0][i])));
                }
            }};
}
// Works on words and by default compares strictly, so FNEG must flip just the sign bit even of a
// NaN.
DiffCase unaryU(Op op, U1 g, bool floats = false) {
    return {op, 1, 16, floats, [g](const L* in, int n, L* out, uint32_t*) {
                for (int i = 0; i < n; ++i) {
                    out[0][i] = g(in[0][i]);
                }
            }};
}
DiffCase binaryF(Op op, F2 g) {
    return {op, 2, 16, true, [g](const L* in, int n, L* out, uint32_t*) {
                for (int i = 0; i < n; ++i) {
                    out[0][i] = bt(g(fl(in[0][i]), fl(in[1][i])));
                }
            }};
}
// Like unaryU with a second operand; the results are ints, bools or bit patterns.
DiffCase binaryU(Op op, U2 g, bool floats = false) {
    return {op, 2, 16, floats, [g](const L* in, int n, L* out, uint32_t*) {
                for (int i = 0; i < n; ++i) {
                    out[0][i] = g(in[0][i], in[1][i]);
                }
            }};
}
// S[i] op s with s = T[0] (VS), or s op T[i] with s = S[0] (SV).
DiffCase vectorScalar(Op op, F2 g) {
    // The scalar is lane 0 of the second operand, which stays as it was while the first one is
    // overwritten.
    return {op, 2, 16, true, [g](const L* in, int n, L* out, uint32_t*) {
                for (int i = 0; i < n; ++i) {
                    out[0][i] = bt(g(fl(in[0][i]), fl(in[1][0])));
                }
            }};
}
DiffCase scalarVector(Op op, F2 g) {
    return {op, 2, 16, true, [g](const L* in, int n, L* out, uint32_t*) {
                // The scalar lies in lane 0 of the slot that takes the result. A handler that read
                // it again after writing lane 0 would go wrong from lane 1 on, and this reference
                // would show it.
                const float s = fl(in[0][0]);
                for (int i = 0; i < n; ++i) {
                    out[0][i] = bt(g(s, fl(in[1][i])));
                }
            }};
}
// Lane 0 of S and T, no lane operand; the result an int.
DiffCase scalarTest(Op op, std::function<bool(uint32_t, uint32_t)> g) {
    // A maxN of 0 means no count is encoded, so the single checked lane has to be given at the
    // end.
    return {op,
            2,
            0,
            false,
            [g](const L* in, int, L* out, uint32_t*) { out[0][0] = g(in[0][0], in[1][0]); },
            {0},
            1};
}

// From 2^31 up a float has no fraction left, so returning it unchanged is already the right
// answer; NaNs and infinities pass through as well.
float floorRef(float x) {
    return std::isnan(x) || std::isinf(x) || std::fabs(x) >= 2147483648.0f ? x : std::floor(x);
}
// Above -1 and below 0 the result is a negative zero, and the bit comparison insists on that sign.
float ceilRef(float x) {
    return std::isnan(x) || std::isinf(x) || std::fabs(x) >= 2147483648.0f ? x : std::ceil(x);
}
// Not the same as the library minimum: if either side is a NaN, or both are equal, the second
// operand is returned. The order of the arguments therefore matters to callers.
float minRef(float a, float b) {
    return a < b ? a : b;
}
// Follows the same rule: a NaN on either side yields b.
float maxRef(float a, float b) {
    return a > b ? a : b;
}
// Adds one product at a time in lane order. Another order could round differently and fail the bit
// comparison. With n of 0 the result is 0.
float dotRef(const L& a, const L& b, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        s += fl(a[i]) * fl(b[i]);
    }
    return s;
}

// Conversions to bool give exactly 0 or 1, and a NaN converts to 0, since it is neither below nor
// above zero.
TEST(DifferentialConversions, LogicAndBitwise) {
    runFamily(
        {
            unaryU(Op::I2B, [](uint32_t x) { return uint32_t(x != 0); }),
            unaryU(Op::B2I, [](uint32_t x) { return uint32_t(x != 0); }),
            unaryU(Op::F2B, [](uint32_t x) { return uint32_t(fl(x) < 0.0f || fl(x) > 0.0f); }),
            unaryU(Op::B2F, [](uint32_t x) { return bt(x != 0 ? 1.0f : 0.0f); }),
            unaryU(Op::I2F, [](uint32_t x) { return bt(float(int32_t(x))); }),
            unaryU(Op::F2I,
                   [](uint32_t x) {
                       // Double holds each int exactly, so the range can be tested without
                       // rounding. -2.7 gives -2; a NaN or 2147483648 gives 0x80000000.
                       const double t = std::trunc(double(fl(x)));
                       if (std::isnan(t) || t < -2147483648.0 || t > 2147483647.0) {
                           return 0x80000000u;
                       }
                       return uint32_t(int32_t(t));
                   }),
            scalarTest(Op::AND, [](uint32_t a, uint32_t b) { return a != 0 && b != 0; }),
            scalarTest(Op::OR, [](uint32_t a, uint32_t b) { return a != 0 || b != 0; }),
            scalarTest(Op::XOR, [](uint32_t a, uint32_t b) { return (a != 0) != (b != 0); }),
            {Op::NOT,
             1,
             0,
             false,
             [](const L* in, int, L* out, uint32_t*) { out[0][0] = in[0][0] == 0; },
             {0},
             1},
            binaryU(Op::BITOR, [](uint32_t a, uint32_t b) { return a | b; }),
            binaryU(Op::BITXOR, [](uint32_t a, uint32_t b) { return a ^ b; }),
            binaryU(Op::BITAND, [](uint32_t a, uint32_t b) { return a & b; }),
            unaryU(Op::BITNOT, [](uint32_t a) { return ~a; }),
            binaryU(Op::ROTL,
                    [](uint32_t a, uint32_t b) {
                        const uint32_t r = b % 32;
                        // A count of 0 is split off because shifting a 32-bit word by 32 is
                        // undefined. A count of 33 turns by 1.
                        return r == 0 ? a : (a << r) | (a >> (32 - r));
                    }),
            binaryU(Op::ROTR,
                    [](uint32_t a, uint32_t b) {
                        const uint32_t r = b % 32;
                        return r == 0 ? a : (a >> r) | (a << (32 - r));
                    }),
            unaryU(Op::BITCASTI, [](uint32_t a) { return a; }),
            unaryU(Op::BITCASTF, [](uint32_t a) { return a; }),
        },
        123);
}

TEST(DifferentialArithmetic, LanesAndMatrices) {
    // Kind 0 multiplies two matrices, 1 a row vector by a matrix and 2 a matrix by a column
    // vector. Matrices are stored by column, so row r of column c is lane c * n + r.
    auto matrix = [](Op op, int kind) {
        return DiffCase{op,
                        2,
                        4,
                        true,
                        [kind](const L* in, int n, L* out, uint32_t*) {
                            const L& s = in[0];
                            const L& t = in[1];
                            if (kind == 0) {
                                for (int c = 0; c < n; ++c) {
                                    for (int r = 0; r < n; ++r) {
                                        // Row r of S times column c of T. For n of 2, lane 1 is
                                        // s[1] * t[0] + s[3] * t[1].
                                        float sum = 0.0f;
                                        for (int k = 0; k < n; ++k) {
                                            sum += fl(s[k * n + r]) * fl(t[c * n + k]);
                                        }
                                        out[0][c * n + r] = bt(sum);
                                    }
                                }
                                return;
                            }
                            for (int i = 0; i < n; ++i) {
                                float sum = 0.0f;
                                for (int k = 0; k < n; ++k) {
                                    // Kind 1 pairs the vector with column i of T, kind 2 takes row
                                    // i of S against the vector.
                                    sum += kind == 1 ? fl(s[k]) * fl(t[i * n + k])
                                                     : fl(s[k * n + i]) * fl(t[k]);
                                }
                                out[0][i] = bt(sum);
                            }
                        },
                        {0},
                        16}; // n x n or n lanes written, the others kept
    };
    runFamily(
        {
            binaryU(Op::IADD, [](uint32_t a, uint32_t b) { return a + b; }),
            binaryU(Op::ISUB, [](uint32_t a, uint32_t b) { return a - b; }),
            binaryU(Op::IMUL, [](uint32_t a, uint32_t b) { return a * b; }),
            {Op::IDIV, 2, 16, false,
             [](const L* in, int n, L* out, uint32_t* code) {
                 for (int i = 0; i < n; ++i) {
                     const auto a = int32_t(in[0][i]), b = int32_t(in[1][i]);
                     // The first zero divisor ends the division. Lanes before it hold their
                     // quotients and the rest keep the operand: {6, 5} by {2, 0} leaves {3, 5}.
                     // Only the lanes up to n are compared.
                     if (b == 0) {
                         *code = 23;
                         return;
                     }
                     // INT_MIN by -1 overflows and is undefined in C++, so it is taken out; the
                     // expected result is INT_MIN itself.
                     out[0][i] = a == INT32_MIN && b == -1 ? in[0][i] : uint32_t(a / b);
                 }
             }},
            binaryF(Op::FADD, [](float a, float b) { return a + b; }),
            binaryF(Op::FSUB, [](float a, float b) { return a - b; }),
            binaryF(Op::FMUL, [](float a, float b) { return a * b; }),
            binaryF(Op::MCOMPMUL, [](float a, float b) { return a * b; }),
            binaryF(Op::FDIV, [](float a, float b) { return a / b; }),
            vectorScalar(Op::FADDVS, [](float a, float s) { return a + s; }),
            vectorScalar(Op::FSUBVS, [](float a, float s) { return a - s; }),
            scalarVector(Op::FADDSV, [](float s, float t) { return s + t; }),
            scalarVector(Op::FSUBSV, [](float s, float t) { return s - t; }),
            scalarVector(Op::FDIVSV, [](float s, float t) { return s / t; }),
            {Op::FDIVVS, 2, 16, true,
             [](const L* in, int n, L* out, uint32_t*) {
                 // One reciprocal, then a product per lane. This may differ from a true division
                 // in the last bit, so the reference has to take the same route.
                 const float r = 1.0f / fl(in[1][0]);
                 for (int i = 0; i < n; ++i) {
                     out[0][i] = bt(fl(in[0][i]) * r);
                 }
             }},
            matrix(Op::MMUL, 0),
            matrix(Op::VMMUL, 1),
            matrix(Op::MVMUL, 2),
            unaryU(Op::INEG, [](uint32_t a) { return 0u - a; }),
            unaryU(Op::FNEG, [](uint32_t a) { return a ^ 0x80000000u; }),
            unaryU(Op::IINC, [](uint32_t a) { return a + 1u; }),
            unaryU(Op::IDEC, [](uint32_t a) { return a - 1u; }),
            unaryF(Op::FINC, [](float a) { return a + 1.0f; }),
            unaryF(Op::FDEC, [](float a) { return a - 1.0f; }),
        },
        125);
}

TEST(DifferentialComparisons, WholeValuesAndLanes) {
    // Builds the cases that reduce n lanes to one int. With n of 0 nothing is found, so equality
    // is expected to be 1 and inequality 0.
    auto whole = [](Op op, std::function<bool(uint32_t, uint32_t)> lane, bool some) {
        return DiffCase{op,
                        2,
                        16,
                        false,
                        [lane, some](const L* in, int n, L* out, uint32_t*) {
                            bool found = false;
                            for (int i = 0; i < n; ++i) {
                                found = found || lane(in[0][i], in[1][i]);
                            }
                            out[0][0] = some ? found : !found;
                        },
                        {0},
                        1};
    };
    auto differ = [](uint32_t a, uint32_t b) { return a != b; };
    // Never true with a NaN, so FEQ expects 1 and FNE 0 when NaNs are the only lanes that could
    // differ.
    auto ordered = [](uint32_t a, uint32_t b) { return fl(a) < fl(b) || fl(a) > fl(b); };
    // Turns a test into a lane-wise case whose result in each lane is the int 0 or 1.
    auto lanes = [](Op op, std::function<bool(uint32_t, uint32_t)> g) {
        return binaryU(op, [g](uint32_t a, uint32_t b) { return uint32_t(g(a, b)); });
    };
    auto si = [](uint32_t a) { return int32_t(a); };
    runFamily(
        {
            whole(Op::IEQ, differ, false),
            whole(Op::BEQ, differ, false),
            whole(Op::INE, differ, true),
            whole(Op::BNE, differ, true),
            whole(Op::FEQ, ordered, false),
            whole(Op::FNE, ordered, true),
            scalarTest(Op::ILT, [si](uint32_t a, uint32_t b) { return si(a) < si(b); }),
            scalarTest(Op::IGT, [si](uint32_t a, uint32_t b) { return si(a) > si(b); }),
            scalarTest(Op::ILE, [si](uint32_t a, uint32_t b) { return si(a) <= si(b); }),
            scalarTest(Op::IGE, [si](uint32_t a, uint32_t b) { return si(a) >= si(b); }),
            scalarTest(Op::FLT, [](uint32_t a, uint32_t b) { return !(fl(a) >= fl(b)); }),
            scalarTest(Op::FGT, [](uint32_t a, uint32_t b) { return !(fl(a) <= fl(b)); }),
            scalarTest(Op::FLE, [](uint32_t a, uint32_t b) { return !(fl(a) > fl(b)); }),
            scalarTest(Op::FGE, [](uint32_t a, uint32_t b) { return !(fl(a) < fl(b)); }),
            lanes(Op::ILTV, [si](uint32_t a, uint32_t b) { return si(a) < si(b); }),
            lanes(Op::ILEV, [si](uint32_t a, uint32_t b) { return si(a) <= si(b); }),
            lanes(Op::IGTV, [si](uint32_t a, uint32_t b) { return si(a) > si(b); }),
            lanes(Op::IGEV, [si](uint32_t a, uint32_t b) { return si(a) >= si(b); }),
            lanes(Op::FLTV, [](uint32_t a, uint32_t b) { return !(fl(a) >= fl(b)); }),
            lanes(Op::FLEV, [](uint32_t a, uint32_t b) { return !(fl(a) > fl(b)); }),
            lanes(Op::FGTV, [](uint32_t a, uint32_t b) { return !(fl(a) <= fl(b)); }),
            lanes(Op::FGEV, [](uint32_t a, uint32_t b) { return !(fl(a) < fl(b)); }),
            lanes(Op::IEQV, [](uint32_t a, uint32_t b) { return a == b; }),
            lanes(Op::BEQV, [](uint32_t a, uint32_t b) { return a == b; }),
            lanes(Op::INEV, [](uint32_t a, uint32_t b) { return a != b; }),
            lanes(Op::BNEV, [](uint32_t a, uint32_t b) { return a != b; }),
            lanes(Op::FEQV,
                  [](uint32_t a, uint32_t b) { return !(fl(a) < fl(b) || fl(a) > fl(b)); }),
            lanes(Op::FNEV, [](uint32_t a, uint32_t b) { return fl(a) < fl(b) || fl(a) > fl(b); }),
            {Op::ANY,
             1,
             16,
             false,
             [](const L* in, int n, L* out, uint32_t*) {
                 // No lanes means false here and true for ALL below.
                 bool any = false;
                 for (int i = 0; i < n; ++i) {
                     any = any || in[0][i] != 0;
                 }
                 out[0][0] = any;
             },
             {0},
             1},
            {Op::ALL,
             1,
             16,
             false,
             [](const L* in, int n, L* out, uint32_t*) {
                 // The result goes to lane 0, the only lane compared.
                 bool all = true;
                 for (int i = 0; i < n; ++i) {
                     all = all && in[0][i] != 0;
                 }
                 out[0][0] = all;
             },
             {0},
             1},
            unaryU(Op::NOTV, [](uint32_t a) { return uint32_t(a == 0); }),
        },
        126);
}

// The library functions are called in their float versions: a result computed in double and then
// rounded could differ in the last bit and fail.
TEST(DifferentialCommonMath, OneTwoAndThreeOperands) {
    auto classify = [](Op op, int kind) {
        return unaryU(op, [kind](uint32_t x) {
            // With the sign cleared, 0x7F800000 is infinity, a larger word is a NaN and a smaller
            // one is finite. 0xFFC00000 becomes 0x7FC00000 and counts as a NaN.
            const uint32_t a = x & 0x7FFFFFFFu;
            return uint32_t(kind == 0   ? a == 0x7F800000u
                            : kind == 1 ? a > 0x7F800000u
                                        : a < 0x7F800000u);
        });
    };
    // The quotient is floored, so the result takes the sign of b: for -1 and 3 the quotient floors
    // to -1, the product is -3 and the result 2. Infinite and huge quotients pass through floorRef
    // unchanged.
    auto modRef = [](float a, float b) {
        const float q = a / b;
        const float fq = floorRef(q);
        const float p = b * fq;
        return a - p;
    };
    // Covers the lane-wise and the scalar forms with one signature: g gets the lanes at i and also
    // lane 0 of the upper two operands, and uses what its instruction needs.
    auto three = [](Op op, int maxN, std::function<float(float, float, float, float, float)> g) {
        // g(U[i], S[i], T[i], S[0], T[0]) with U[0] also passed through u0 below
        return DiffCase{op, 3, maxN, true, [g](const L* in, int n, L* out, uint32_t*) {
                            for (int i = 0; i < n; ++i) {
                                out[0][i] = bt(g(fl(in[0][i]), fl(in[1][i]), fl(in[2][i]),
                                                 fl(in[1][0]), fl(in[2][0])));
                            }
                        }};
    };
    // Clamps to 0..1, then applies the cubic: 0.5 gives 0.25 * 2 = 0.5. A NaN becomes 0, because
    // maxRef returns its second argument for it.
    auto smooth = [](float t) {
        const float c = minRef(maxRef(t, 0.0f), 1.0f);
        return c * c * (3.0f - 2.0f * c);
    };
    runFamily(
        {
            unaryF(Op::RADIANS, [](float x) { return x * fl(0x3C8EFA35u); }),
            unaryF(Op::DEGREES, [](float x) { return x * 57.29578f; }),
            unaryF(Op::SIN, [](float x) { return sinf(x); }),
            unaryF(Op::COS, [](float x) { return cosf(x); }),
            unaryF(Op::TAN, [](float x) { return tanf(x); }),
            unaryF(Op::ASIN, [](float x) { return asinf(x); }),
            unaryF(Op::ACOS, [](float x) { return acosf(x); }),
            unaryF(Op::ATAN, [](float x) { return atanf(x); }),
            unaryF(Op::EXP, [](float x) { return expf(x); }),
            unaryF(Op::LOG, [](float x) { return logf(x); }),
            unaryF(Op::EXP2, [](float x) { return powf(2.0f, x); }),
            unaryF(Op::LOG2, [](float x) { return logf(x) * fl(0x3FB8AA3Bu); }),
            unaryF(Op::SQRT, [](float x) { return sqrtf(x); }),
            unaryF(Op::INVSQRT, [](float x) { return 1.0f / sqrtf(x); }),
            unaryU(
                Op::ABS, [](uint32_t x) { return x & 0x7FFFFFFFu; }, true),
            unaryF(Op::SIGN, [](float x) { return x > 0    ? 1.0f
                                                  : x == 0 ? 0.0f
                                                           : -1.0f; }),
            unaryF(Op::FLOOR, floorRef),
            unaryF(Op::CEIL, ceilRef),
            unaryF(Op::FRACT, [](float x) { return x - floorRef(x); }),
            unaryF(Op::ROUND, [](float x) { return floorRef(x + 0.5f); }),
            unaryF(Op::TRUNC, [](float x) { return x > 0 ? floorRef(x) : ceilRef(x); }),
            classify(Op::ISINF, 0),
            classify(Op::ISNAN, 1),
            classify(Op::ISFINITE, 2),
            unaryF(Op::SINH, [](float x) { return sinhf(x); }),
            unaryF(Op::COSH, [](float x) { return coshf(x); }),
            unaryF(Op::TANH, [](float x) { return tanhf(x); }),
            binaryF(Op::ATAN2, [](float y, float x) { return atan2f(y, x); }),
            binaryF(Op::POW, [](float a, float b) { return powf(a, b); }),
            binaryF(Op::MOD, modRef),
            vectorScalar(Op::MODVS, modRef),
            binaryF(Op::MIN, minRef),
            binaryF(Op::MAX, maxRef),
            vectorScalar(Op::MINVS, minRef),
            vectorScalar(Op::MAXVS, maxRef),
            binaryF(Op::STEP, [](float e, float x) { return e > x ? 0.0f : 1.0f; }),
            scalarVector(Op::STEPSV, [](float e, float x) { return e > x ? 0.0f : 1.0f; }),
            three(Op::CLAMP, 16,
                  [](float u, float s, float t, float, float) { return minRef(maxRef(u, s), t); }),
            three(Op::CLAMPVS, 16,
                  [](float u, float, float, float s0, float t0) {
                      // Both bounds come from lane 0 and hold for all lanes, while CLAMP above
                      // takes a pair of bounds per lane.
                      return minRef(maxRef(u, s0), t0);
                  }),
            three(Op::MIX, 16,
                  [](float u, float s, float t, float, float) { return (1 - t) * u + t * s; }),
            three(Op::MIXVS, 16,
                  [](float u, float s, float, float, float a) { return (1 - a) * u + a * s; }),
            three(Op::SSTEP, 4,
                  [smooth](float u, float s, float t, float, float) {
                      // The edges are the two deeper operands and the value is on top. Edges 2 and
                      // 4 with value 3 give 0.5 before smoothing.
                      return smooth((t - u) / (s - u));
                  }),
            {Op::SSTEPSV, 3, 4, true,
             [smooth](const L* in, int n, L* out, uint32_t*) {
                 // The first edge lies in the slot that takes the result, so it must be read
                 // before lane 0 is written.
                 const float e0 = fl(in[0][0]), e1 = fl(in[1][0]);
                 // Unlike SSTEP this scales by a reciprocal, and the rounding follows from that.
                 const float r = 1.0f / (e1 - e0);
                 for (int i = 0; i < n; ++i) {
                     out[0][i] = bt(smooth((fl(in[2][i]) - e0) * r));
                 }
             }},
            {Op::LIT,
             3,
             0,
             true,
             [](const L* in, int, L* out, uint32_t*) {
                 // The three operands are read from lane 0 only. With 0.5, -1 and 2 the result is
                 // {1, 0.5, 0, 1}: the negative base is raised to 0 before the power. If the first
                 // is not above 0, a NaN included, both middle lanes are 0.
                 const float a = fl(in[0][0]), b = fl(in[1][0]), m = fl(in[2][0]);
                 out[0][0] = bt(1.0f);
                 out[0][1] = bt(a > 0 ? a : 0.0f);
                 out[0][2] = bt(a > 0 ? powf(b > 0 ? b : 0.0f, m) : 0.0f);
                 out[0][3] = bt(1.0f);
             },
             {0},
             4},
            {Op::FREXP,
             2,
             16,
             true,
             [](const L* in, int n, L* out, uint32_t*) {
                 for (int i = 0; i < n; ++i) {
                     int e = 0;
                     // For 8 the fraction is 0.5 and the exponent 4. The fraction replaces the
                     // operand and the exponent, as a float, goes into the slot above it, so no
                     // slot is popped.
                     const double m = std::frexp(double(fl(in[0][i])), &e);
                     out[0][i] = bt(float(m));
                     out[1][i] = bt(float(e));
                 }
             },
             {0, 1}},
        },
        127);
}

// Many of these reduce the lanes to one sum first, so they depend on dotRef adding in the same
// order as the handlers.
TEST(DifferentialGeometry, VectorsAndMatrices) {
    runFamily(
        {
            {Op::LENGTH,
             1,
             16,
             true,
             [](const L* in, int n, L* out, uint32_t*) {
                 out[0][0] = bt(sqrtf(dotRef(in[0], in[0], n)));
             },
             {0},
             1},
            {Op::DISTANCE,
             2,
             16,
             true,
             [](const L* in, int n, L* out, uint32_t*) {
                 // The differences are rounded to float before they are squared, so the result is
                 // that of LENGTH on the difference.
                 L d{};
                 for (int i = 0; i < n; ++i) {
                     d[i] = bt(fl(in[0][i]) - fl(in[1][i]));
                 }
                 out[0][0] = bt(sqrtf(dotRef(d, d, n)));
             },
             {0},
             1},
            {Op::DOT,
             2,
             16,
             true,
             [](const L* in, int n, L* out, uint32_t*) { out[0][0] = bt(dotRef(in[0], in[1], n)); },
             {0},
             1},
            {Op::CROSS,
             2,
             0,
             true,
             [](const L* in, int, L* out, uint32_t*) {
                 // For (1, 0, 0) and (0, 1, 0) only the third lane is nonzero, and it is 1.
                 // Results overwrite the first operand, so the handler needs its old lanes until
                 // the last product; lane 3 is not compared.
                 const auto s = [&](int i) { return fl(in[0][i]); };
                 const auto t = [&](int i) { return fl(in[1][i]); };
                 out[0][0] = bt(s(1) * t(2) - s(2) * t(1));
                 out[0][1] = bt(s(2) * t(0) - s(0) * t(2));
                 out[0][2] = bt(s(0) * t(1) - s(1) * t(0));
             },
             {0},
             3},
            {Op::NORMALIZE, 1, 16, true,
             [](const L* in, int n, L* out, uint32_t*) {
                 // A zero vector has an infinite reciprocal, and zero times infinity is a NaN, so
                 // NaN lanes are expected for it.
                 const float r = 1.0f / sqrtf(dotRef(in[0], in[0], n));
                 for (int i = 0; i < n; ++i) {
                     out[0][i] = bt(fl(in[0][i]) * r);
                 }
             }},
            {Op::FACEFWD, 3, 16, true,
             [](const L* in, int n, L* out, uint32_t*) {
                 // The first operand is negated when the dot product of the other two is zero or
                 // more. If that product is negative or a NaN, it is left unchanged. Flipping the
                 // sign bit also turns 0 into -0.
                 if (dotRef(in[2], in[1], n) >= 0.0f) {
                     for (int i = 0; i < n; ++i) {
                         out[0][i] = in[0][i] ^ 0x80000000u;
                     }
                 }
             }},
            {Op::REFLECT, 2, 16, true,
             [](const L* in, int n, L* out, uint32_t*) {
                 // For (1, -1) against (0, 1) the dot product is -1, and the result is (1, 1). It
                 // is computed before any lane is written, as the result replaces the incident
                 // vector.
                 const float d = dotRef(in[1], in[0], n);
                 for (int i = 0; i < n; ++i) {
                     out[0][i] = bt(fl(in[0][i]) - 2.0f * d * fl(in[1][i]));
                 }
             }},
            {Op::REFRACT, 3, 16, true,
             [](const L* in, int n, L* out, uint32_t*) {
                 const float eta = fl(in[2][0]);
                 const float d = dotRef(in[0], in[1], n);
                 // Below zero there is no refracted ray and each lane is 0: eta 1.5 with a dot
                 // product of 0 gives 1 - 2.25 = -1.25. A NaN is not below zero, so it carries
                 // through the formula into the lanes.
                 const float k = 1.0f - eta * eta * (1.0f - d * d);
                 for (int i = 0; i < n; ++i) {
                     out[0][i] = k < 0.0f
                                     ? 0u
                                     : bt(eta * fl(in[0][i]) - (eta * d + sqrtf(k)) * fl(in[1][i]));
                 }
             }},
            {Op::TRANSPOSE,
             1,
             4,
             true,
             [](const L* in, int n, L* out, uint32_t*) {
                 // For n of 2 lanes 1 and 2 change places. All 16 lanes are compared, so those
                 // past n * n must keep their values. Done in place, a handler must not read a
                 // lane it has already replaced.
                 for (int r = 0; r < n; ++r) {
                     for (int c = 0; c < n; ++c) {
                         out[0][r * n + c] = in[0][c * n + r];
                     }
                 }
             },
             {0},
             16},
        },
        128);
}

} // namespace
} // namespace glvm_detail
