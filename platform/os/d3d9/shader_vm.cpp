// The pixel program interpreter and the samplers.
#include "platform/os/d3d9/shader_vm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KovaOS::d3d9 {

namespace {

// Runs a linked pixel program for one pixel and samples the textures it reads. runPixel steps
// through the instructions with a program counter; most compute four floats into a local result
// that one shared write at the bottom stores, while flow instructions set the counter themselves.
// Texture instructions go to sampleTexture, which has axis turn each coordinate into texel indices
// inside the texture and then blends what fetchTexel reads. Register indices, nesting and jumps
// are used unchecked here, so the program must have passed finishProgram first.
inline float loadF32(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// Brings a texel index into 0 to n - 1; n must be at least 1. The remainder in C++ keeps the sign
// of i, so with n = 4 an i of -1 gives -1 and needs the added 4 to become 3. Without wrap, indices
// outside stick to the nearest edge.
inline int address(int i, int n, bool wrap) {
    if (wrap) {
        i %= n;
        return i < 0 ? i + n : i;
    }
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// The two texels of one axis and the weight of the second.
inline void axis(float c, int n, bool wrap, bool linear, int& i0, int& i1, float& f) {
    // Converting NaN or infinity to int is undefined, and the clamp below would let NaN through.
    if (!std::isfinite(c))
        c = 0.0f;
    // Texel centres lie at half steps, so linear filtering shifts by half a texel: c = 0.5 with n
    // = 4 gives t = 1.5, that is texels 1 and 2 with weight 0.5 each. Point sampling takes the
    // texel that holds the coordinate, here 2.
    double t = double(c) * n - (linear ? 0.5 : 0.0);
    // Keeps the conversion to int, and the i + 1 below, within range for huge coordinates.
    t = std::clamp(t, -16777216.0, 16777216.0);
    const double fl = std::floor(t);
    const int i = int(fl);
    i0 = address(i, n, wrap);
    if (linear) {
        // The neighbour is addressed on its own, so past the last texel it wraps to the first or,
        // when clamping, repeats the last.
        i1 = address(i + 1, n, wrap);
        f = float(t - fl);
    } else {
        i1 = i0;
        f = 0.0f;
    }
}

// With a NaN on either side only Ne holds; Cmp::None never does.
inline bool compare(Cmp cmp, float a, float b) {
    switch (cmp) {
    case Cmp::Gt:
        return a > b;
    case Cmp::Lt:
        return a < b;
    case Cmp::Ge:
        return a >= b;
    case Cmp::Le:
        return a <= b;
    case Cmp::Eq:
        return a == b;
    case Cmp::Ne:
        return a != b;
    default:
        return false;
    }
}

struct LoopFrame {
    int32_t head;      // the rep or loop instruction
    int32_t remaining; // iterations still to run, this one included
    // What aL gains per iteration; 0 for rep, so a rep inside a loop leaves the loop's aL
    // unchanged.
    int32_t step;
};

} // namespace

// Does no bounds check: x, y and z must already lie inside the texture, as axis leaves them.
// Formats not listed read no memory and give opaque black.
void fetchTexel(const TextureView& t, int x, int y, int z, float out[4]) {
    const uint8_t* row = t.bits + size_t(z) * t.slicePitch + size_t(y) * t.rowPitch;
    switch (t.format) {
    case D3DFMT_A8R8G8B8: {
        // The bytes lie in memory as blue, green, red, alpha, hence the swapped indices.
        const uint8_t* p = row + size_t(x) * 4;
        out[0] = p[2] / 255.0f;
        out[1] = p[1] / 255.0f;
        out[2] = p[0] / 255.0f;
        out[3] = p[3] / 255.0f;
        return;
    }
    case D3DFMT_A16B16G16R16: {
        const uint8_t* p = row + size_t(x) * 8;
        // Each channel is put together low byte first, which works for unaligned rows and on
        // either host byte order.
        for (int c = 0; c < 4; ++c)
            out[c] = float(unsigned(p[2 * c]) | unsigned(p[2 * c + 1]) << 8) / 65535.0f;
        return;
    }
    case D3DFMT_A32B32G32R32F: {
        const uint8_t* p = row + size_t(x) * 16;
        for (int c = 0; c < 4; ++c)
            out[c] = loadF32(p + 4 * c);
        return;
    }
    case D3DFMT_R32F:
        out[0] = loadF32(row + size_t(x) * 4);
        out[1] = out[2] = out[3] = 1.0f;
        return;
    default:
        out[0] = out[1] = out[2] = 0.0f;
        out[3] = 1.0f;
        return;
    }
}

void sampleTexture(const TextureView& t, const SamplerSetup& s, const float coord[4],
                   float out[4]) {
    // For a texture that is not a volume z stays at slice 0 and the third coordinate is ignored.
    // The fourth is not used at all.
    int x0, x1, y0, y1, z0 = 0, z1 = 0;
    float fx, fy, fz = 0.0f;
    axis(coord[0], t.width, s.wrap[0], s.linear, x0, x1, fx);
    axis(coord[1], t.height, s.wrap[1], s.linear, y0, y1, fy);
    if (t.volume)
        axis(coord[2], t.depth, s.wrap[2], s.linear, z0, z1, fz);
    if (!s.linear) {
        fetchTexel(t, x0, y0, z0, out);
        return;
    }
    // Each row is blended along x, then added with its y and z weights, which sum to 1. Texels 3
    // and 7 with fx = 0.25 give 3 + 0.25 * 4 = 4. A flat texture runs one slice at weight 1.
    float acc[4] = {0, 0, 0, 0};
    const int zs = t.volume ? 2 : 1;
    for (int k = 0; k < zs; ++k) {
        const float wz = t.volume ? (k ? fz : 1.0f - fz) : 1.0f;
        const int z = k ? z1 : z0;
        for (int j = 0; j < 2; ++j) {
            const float wy = wz * (j ? fy : 1.0f - fy);
            const int y = j ? y1 : y0;
            float a[4], b[4];
            fetchTexel(t, x0, y, z, a);
            fetchTexel(t, x1, y, z, b);
            for (int c = 0; c < 4; ++c)
                acc[c] += wy * (a[c] + fx * (b[c] - a[c]));
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

PixelResult runPixel(const Program& program, const ShaderState& state, const PixelInputs& in,
                     float out[4], uint64_t& executed) {
    float temps[kTemps][4];
    // Temporaries read as 0 until written; programs that add into a fresh register depend on it.
    std::memset(temps, 0, sizeof temps);
    float color[1][4] = {{0, 0, 0, 0}};
    static const float kZero[4] = {0, 0, 0, 0};
    // Indexed by the numeric value of Reg, so the order must match the enum from Temp to Face.
    // Int, Bool, Sampler and Loop have no bank and must not reach read.
    const float(*banks[6])[4] = {temps, state.f, in.v, color, &in.pos, &in.face};
    LoopFrame loops[kMaxLoopDepth + 1];
    int depth = 0;
    int32_t aL = 0;

    auto read = [&](const Src& s, float r[4]) {
        const float* p;
        if (s.relative) {
            // Relative addressing applies to constants only, and aL is known only now, so the
            // range is checked here: c220 with aL = 10 would be 230, past the 224 registers, and
            // reads as zeros.
            const int32_t k = int32_t(s.index) + aL;
            p = (k >= 0 && k < kConsts) ? state.f[k] : kZero;
        } else {
            p = banks[int(s.reg)][s.index];
        }
        // The order is swizzle, absolute value, negation, so -c_abs is never positive. The values
        // are copied out, which lets an instruction write a register it also reads.
        for (int c = 0; c < 4; ++c) {
            float v = p[s.swizzle[c]];
            if (s.absolute)
                v = std::fabs(v);
            r[c] = s.negate ? -v : v;
        }
    };
    auto write = [&](const Dst& d, const float r[4]) {
        // Destinations other than the colour are taken to be temporaries.
        float* p = d.reg == Reg::Color ? color[0] : temps[d.index];
        for (int c = 0; c < 4; ++c)
            if (d.mask & (1 << c)) {
                float v = r[c];
                if (d.saturate)
                    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; // NaN to 0
                p[c] = v;
            }
    };

    const Instr* code = program.code.data();
    const int32_t n = int32_t(program.code.size());
    uint64_t count = 0;
    for (int32_t pc = 0; pc < n;) {
        // Flow instructions count too, so even an empty loop uses up the budget. On this return
        // and on a kill, out is left untouched.
        if (++count > kInstructionBudget) {
            executed += count;
            return PixelResult::OverBudget;
        }
        const Instr& ins = code[pc];
        float a[4], b[4], c[4], r[4];
        // A case that leaves the switch by break must have set all four components of r, which the
        // write below stores. A case that ends in continue has already moved pc.
        switch (ins.op) {
        case Op::Mov:
            read(ins.src[0], r);
            break;
        case Op::Add:
        case Op::Sub:
        case Op::Mul:
        case Op::Min:
        case Op::Max:
        case Op::Sge:
        case Op::Slt:
            read(ins.src[0], a);
            read(ins.src[1], b);
            for (int k = 0; k < 4; ++k)
                switch (ins.op) {
                case Op::Add:
                    r[k] = a[k] + b[k];
                    break;
                case Op::Sub:
                    r[k] = a[k] - b[k];
                    break;
                case Op::Mul:
                    r[k] = a[k] * b[k];
                    break;
                case Op::Min:
                    // With a NaN the comparison fails and b is taken, here and in Max: a NaN in a
                    // is dropped, one in b is kept.
                    r[k] = a[k] < b[k] ? a[k] : b[k];
                    break;
                case Op::Max:
                    r[k] = a[k] >= b[k] ? a[k] : b[k];
                    break;
                case Op::Sge:
                    r[k] = a[k] >= b[k] ? 1.0f : 0.0f;
                    break;
                default:
                    r[k] = a[k] < b[k] ? 1.0f : 0.0f;
                    break;
                }
            break;
        case Op::Mad:
            read(ins.src[0], a);
            read(ins.src[1], b);
            read(ins.src[2], c);
            for (int k = 0; k < 4; ++k)
                r[k] = a[k] * b[k] + c[k];
            break;
        case Op::Dp3:
        case Op::Dp4: {
            read(ins.src[0], a);
            read(ins.src[1], b);
            float s = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            if (ins.op == Op::Dp4)
                s += a[3] * b[3];
            r[0] = r[1] = r[2] = r[3] = s;
            break;
        }
        case Op::Rcp:
        case Op::Rsq:
        case Op::Exp:
        case Op::Log: {
            read(ins.src[0], a);
            // Scalar instructions read x after the swizzle; the assembler insists on a replicate
            // swizzle, so c0.y arrives here as x.
            const float x = a[0];
            float s;
            if (ins.op == Op::Rcp)
                s = 1.0f / x;
            else if (ins.op == Op::Rsq)
                s = 1.0f / std::sqrt(std::fabs(x));
            else if (ins.op == Op::Exp)
                s = std::exp2(x);
            else
                s = std::log2(std::fabs(x));
            r[0] = r[1] = r[2] = r[3] = s;
            break;
        }
        case Op::Pow:
            read(ins.src[0], a);
            read(ins.src[1], b);
            // The base loses its sign, so -2 to the power 3 is 8, and fractional exponents of
            // negative bases do not give NaN.
            r[0] = r[1] = r[2] = r[3] = std::pow(std::fabs(a[0]), b[0]);
            break;
        case Op::Abs:
            read(ins.src[0], a);
            for (int k = 0; k < 4; ++k)
                r[k] = std::fabs(a[k]);
            break;
        case Op::Frc:
            read(ins.src[0], a);
            for (int k = 0; k < 4; ++k)
                r[k] = a[k] - std::floor(a[k]);
            break;
        case Op::Cmp:
            read(ins.src[0], a);
            read(ins.src[1], b);
            read(ins.src[2], c);
            for (int k = 0; k < 4; ++k)
                r[k] = a[k] >= 0.0f ? b[k] : c[k];
            break;
        case Op::Lrp:
            read(ins.src[0], a);
            read(ins.src[1], b);
            read(ins.src[2], c);
            for (int k = 0; k < 4; ++k)
                r[k] = a[k] * (b[k] - c[k]) + c[k];
            break;
        case Op::Nrm: {
            read(ins.src[0], a);
            // The length covers x, y and z only, but w is scaled as well: 3, 0, 4, 10 becomes 0.6,
            // 0, 0.8, 2.
            const float f = 1.0f / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            for (int k = 0; k < 4; ++k)
                r[k] = a[k] * f;
            break;
        }
        case Op::Crs:
            read(ins.src[0], a);
            read(ins.src[1], b);
            r[0] = a[1] * b[2] - a[2] * b[1];
            r[1] = a[2] * b[0] - a[0] * b[2];
            r[2] = a[0] * b[1] - a[1] * b[0];
            r[3] = 0.0f;
            break;
        case Op::M4x4:
        case Op::M4x3:
        case Op::M3x3:
        case Op::M3x4: {
            // The first digit in the name is the number of components per row, the second the
            // number of rows: m4x3 makes three dot products of four components.
            const int cols = (ins.op == Op::M4x4 || ins.op == Op::M4x3) ? 4 : 3;
            const int rows = (ins.op == Op::M4x4 || ins.op == Op::M3x4) ? 4 : 3;
            read(ins.src[0], a);
            r[0] = r[1] = r[2] = r[3] = 0.0f;
            // A copy whose index moves on by one register per row; its swizzle and modifiers apply
            // to each row.
            Src row = ins.src[1];
            for (int k = 0; k < rows; ++k) {
                read(row, b);
                float s = 0.0f;
                for (int j = 0; j < cols; ++j)
                    s += a[j] * b[j];
                r[k] = s;
                ++row.index;
            }
            Dst d = ins.dst;
            // Three rows give 0b0111, so w keeps its old value whatever the mask says. The
            // narrowed mask is why this case writes for itself.
            d.mask &= uint8_t((1 << rows) - 1);
            write(d, r);
            ++pc;
            continue;
        }
        case Op::Texld:
        case Op::Texldl: {
            read(ins.src[0], a);
            const int s = ins.src[1].index;
            // Both instructions sample the same way. An empty slot reads as opaque black.
            if (const TextureView* t = state.textures[s]) {
                sampleTexture(*t, state.samplers[s], a, b);
            } else {
                b[0] = b[1] = b[2] = 0.0f;
                b[3] = 1.0f;
            }
            // The sampler operand's swizzle reorders the sampled channels.
            for (int k = 0; k < 4; ++k)
                r[k] = b[ins.src[1].swizzle[k]];
            break;
        }
        case Op::Texkill: {
            read(ins.src[0], a);
            // The destination mask names the components to test. NaN and -0 are not below 0 and do
            // not kill.
            for (int k = 0; k < 4; ++k)
                if ((ins.dst.mask & (1 << k)) && a[k] < 0.0f) {
                    executed += count;
                    return PixelResult::Killed;
                }
            ++pc;
            continue;
        }
        case Op::Rep:
        case Op::Loop: {
            // In loop aL is the first operand and the integer register the second; rep has only
            // the register.
            const int32_t* iv = state.i[ins.src[ins.op == Op::Loop ? 1 : 0].index];
            const int32_t times = std::clamp(iv[0], 0, kMaxLoopCount);
            if (times == 0) {
                // Jumps behind the matching end without pushing a frame, so that end must not run.
                pc = ins.jump;
                continue;
            }
            loops[depth++] = {pc, times, ins.op == Op::Loop ? iv[2] : 0};
            if (ins.op == Op::Loop)
                aL = iv[1];
            ++pc;
            continue;
        }
        case Op::EndRep:
        case Op::EndLoop: {
            LoopFrame& f = loops[depth - 1];
            if (--f.remaining > 0) {
                aL += f.step;
                // Goes back to the instruction after the head; running the head again would push a
                // second frame.
                pc = f.head + 1;
            } else {
                --depth;
                // The outer aL was not saved, so it is worked out again from the nearest enclosing
                // loop, passing over reps. With i1 = 2, 0, 3 in its second pass, remaining is 1,
                // done is 1 and aL is 0 + 1 * 3 = 3. Outside any loop it goes back to 0.
                aL = 0;
                for (int k = depth - 1; k >= 0; --k) // the enclosing loop's counter again
                    if (code[loops[k].head].op == Op::Loop) {
                        const int32_t* iv = state.i[code[loops[k].head].src[1].index];
                        const int32_t done =
                            std::clamp(iv[0], 0, kMaxLoopCount) - loops[k].remaining;
                        aL = iv[1] + done * loops[k].step;
                        break;
                    }
                ++pc;
            }
            continue;
        }
        case Op::Break:
        case Op::BreakC: {
            bool take = true;
            if (ins.op == Op::BreakC) {
                read(ins.src[0], a);
                read(ins.src[1], b);
                take = compare(ins.cmp, a[0], b[0]);
            }
            if (!take) {
                ++pc;
                continue;
            }
            // Leave the innermost loop as its end would on the last iteration.
            loops[depth - 1].remaining = 1;
            // The jump target lies just behind the loop's end, so one less is the end itself,
            // which pops the frame and restores aL. An if left on the way needs no clean-up, as it
            // keeps no state.
            pc = ins.jump - 1;
            continue;
        }
        case Op::If: {
            // The inequality flips the bool for the negated form: !b0 with b0 false compares false
            // with true and takes the branch.
            const bool v = state.b[ins.src[0].index] != ins.notBool;
            pc = v ? pc + 1 : ins.jump;
            continue;
        }
        case Op::IfC:
            read(ins.src[0], a);
            read(ins.src[1], b);
            pc = compare(ins.cmp, a[0], b[0]) ? pc + 1 : ins.jump;
            continue;
        case Op::Else:
            // Only reached by running off the end of a taken if branch, so the else branch is
            // skipped.
            pc = ins.jump;
            continue;
        case Op::EndIf:
            ++pc;
            continue;
        default:
            ++pc;
            continue;
        }
        write(ins.dst, r);
        ++pc;
    }
    executed += count;
    // Components the program never wrote come out as 0.
    std::memcpy(out, color[0], sizeof color[0]);
    return PixelResult::Written;
}

} // namespace KovaOS::d3d9
