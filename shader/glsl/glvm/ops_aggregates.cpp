// Constructors, stores through access paths, element reads by run-time index, swizzles,
// member reads and the dynamic lane and column reads. Every address a store or read computes
// is kept inside its variable's storage or the value's view.
#include "shader/glsl/glvm/instructions.h"

#include <algorithm>
#include <cmath>

namespace glvm_detail {

namespace {

// What a slot can hold inline. Copies to or from lanes are limited to it, whatever size a type
// claims.
constexpr uint32_t kValueBytes = sizeof(Slot::lanes);

// The index-stack top when it holds one, else -1.
int32_t dynamicIndex(const Machine* m) {
    // An index of 0x80000000 or more turns negative in the cast, so the callers' test for a
    // negative index rejects it together with an empty stack.
    return m->indexTop >= 0 && m->indexTop < kIndexStackSize ? int32_t(m->indexStack[m->indexTop])
                                                             : -1;
}

// --- Vectors and matrices.

template <int N, bool Matrix>
void opConstruct(Machine*, uint32_t at, Frame* f) {
    const uint32_t k = u16Operand(f, at);
    // pc already stands behind the 16-bit argument count, where one byte per argument gives its
    // lanes; adding k moves it on to the next instruction.
    const unsigned char* counts = f->code + f->pc;
    f->pc += k;
    assert(k >= 1);
    assertOperands(f, int(k));
    Slot* first = &f->window[f->top - int32_t(k) + 1];
    constexpr int kLanes = Matrix ? N * N : N;
    uint32_t out[kSlotLanes];
    // The result is assembled apart from the stack, because it replaces the first argument, which
    // is still being read. Lanes the constructor does not set keep the first argument's bits.
    std::memcpy(out, first->lanes, sizeof out);
    if (k == 1 && counts[0] == 1) {
        for (int i = 0; i < kLanes; ++i) {
            // One scalar fills a vector, but just the diagonal of a matrix: for N = 3 these are
            // lanes 0, 4 and 8.
            out[i] = Matrix ? (i % (N + 1) == 0 ? first->lanes[0] : 0u) : first->lanes[0];
        }
    } else if (Matrix && k == 1 && counts[0] >= N * N) {
        // A larger or equal matrix: its columns' first N lanes, in increasing lane order.
        const int s = int(std::sqrt(double(counts[0])));
        // Making N = 2 out of 16 lanes gives s = 4 and moves lanes 0, 1, 4, 5 to 0, 1, 2, 3. A
        // source lane is never below its target, so working upwards in place overwrites nothing
        // still needed.
        for (int c = 0; c < N; ++c) {
            for (int r = 0; r < N; ++r) {
                out[c * N + r] = out[c * s + r];
            }
        }
    } else {
        // The arguments' lanes are strung together until the result is full, and surplus lanes are
        // ignored: counts 3 and 1 give three lanes of the first argument and one of the second.
        // Bits are copied without conversion.
        int w = 0;
        for (uint32_t a = 0; a < k && w < kLanes; ++a) {
            assertLanes(counts[a]);
            for (uint32_t l = 0; l < counts[a] && w < kLanes; ++l) {
                out[w++] = first[a].lanes[l];
            }
        }
    }
    std::memcpy(resultLanes(*first), out, sizeof out);
    dropSlots(f, int(k) - 1);
}

// --- Structs and arrays.

void opStruct(Machine* m, uint32_t at, Frame* f) {
    // Negative numbers are the built-in types, which have no member list, so they end as an
    // unknown type.
    const auto t = int16_t(u16Operand(f, at));
    if (!imageHasTypeTable(m->image)) {
        stopRun(m, kResultInvalidProgram);
        return;
    }
    const TypeRecord* rec = t < 0 ? nullptr : imageType(m->image, uint32_t(t));
    if (!rec) {
        stopRun(m, kResultUnknownType);
        return;
    }
    const uint32_t count = typeMemberCount(rec);
    assert(count >= 1);
    assertOperands(f, int(count));
    BufferView made{};
    // The buffer is made before an operand is touched, so a failed allocation leaves the stack as
    // it was.
    if (!createBuffer(&made, typeByteSize(rec), nullptr, m->pool)) {
        stopRun(m, kResultOutOfMemory);
        return;
    }
    const VariableDesc* members = typeMembers(rec);
    Slot* first = &f->window[f->top - int32_t(count) + 1];
    // Members are packed in declaration order without gaps: sizes 4, 12 and 8 start at bytes 0, 4
    // and 16.
    uint32_t packed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VariableDesc* d = &members[i];
        Slot& s = first[i];
        // Limited to what is left of the buffer, so packed cannot pass made.length and the
        // subtraction cannot wrap.
        const uint32_t size = std::min(variableByteSize(d), made.length - packed);
        // A member kept in a buffer is copied into the struct and its reference given up at once;
        // the struct does not share storage with its operands.
        if (variableInBuffer(d)) {
            const BufferView v = slotView(s);
            if (v.data) {
                std::memcpy(made.data + packed, v.data, std::min(size, v.length));
            }
            releaseView(&s);
        } else {
            std::memcpy(made.data + packed, s.lanes, std::min(size, kValueBytes));
        }
        packed += size;
    }
    dropSlots(f, int(count) - 1);
    // The first operand's own reference, if it had one, went in the loop; storing the new view
    // earlier would have overwritten it unreleased.
    setSlotView(*first, made);
}

void opArray(Machine* m, uint32_t at, Frame* f) {
    // From 0 up this is an index into the image's type table, and the elements arrive in buffers;
    // below 0 it is a built-in type code, and they arrive inline.
    const auto t = int16_t(u16Operand(f, at));
    const uint32_t count = u16Operand(f, at);
    uint32_t element = 0;
    if (t >= 0) {
        if (!imageHasTypeTable(m->image)) {
            stopRun(m, kResultInvalidProgram);
            return;
        }
        const TypeRecord* rec = imageType(m->image, uint32_t(t));
        if (!rec) {
            stopRun(m, kResultUnknownType);
            return;
        }
        element = typeByteSize(rec);
    } else {
        element = typeValueSize(t);
    }
    // Computed in 64 bits, since 0x20000 bytes times 0x8000 elements is 2^32 and would wrap to 0.
    const uint64_t total = uint64_t(element) * count;
    BufferView made{};
    if (total == 0 || total > UINT32_MAX ||
        !createBuffer(&made, uint32_t(total), nullptr, m->pool)) {
        // An empty array, one of unknown element size and one too large for 32 bits end with the
        // same result as a failed allocation.
        stopRun(m, kResultOutOfMemory);
        return;
    }
    assertOperands(f, int(count));
    Slot* first = &f->window[f->top - int32_t(count) + 1];
    for (uint32_t i = 0; i < count; ++i) {
        Slot& s = first[i];
        unsigned char* to = made.data + uint64_t(element) * i;
        if (t >= 0) {
            const BufferView v = slotView(s);
            if (v.data) {
                std::memcpy(to, v.data, std::min(element, v.length));
            }
            releaseView(&s);
        } else {
            std::memcpy(to, s.lanes, std::min(element, kValueBytes));
        }
    }
    dropSlots(f, int(count) - 1);
    setSlotView(*first, made);
}

// --- Stores through access paths.

template <bool Global, bool Immediate>
void opStorePath(Machine* m, uint32_t at, Frame* f) {
    // Stores the value into part of a variable by walking its type one step at a time. The steps
    // are 16-bit numbers in the code or integers on the stack above the value. A step that leads
    // nowhere drops the store without stopping the run.
    const uint32_t v = u16Operand(f, at);
    const uint32_t length = u16Operand(f, at);
    const unsigned char* immediate = f->code + f->pc;
    if (Immediate) {
        // Done before the walk, so that execution goes on behind the steps even when the store is
        // dropped.
        f->pc += 2 * length;
    }
    const int pops = Immediate ? 1 : int(length) + 1;
    assertOperands(f, pops);
    auto step = [&](uint32_t k) -> int64_t {
        if (Immediate) {
            return int16_t(uint16_t(immediate[2 * k] | immediate[2 * k + 1] << 8));
        }
        // Step 0 is the topmost operand and later steps lie below it, with the value under them
        // all.
        return laneInt(f->window[f->top - int32_t(k)], 0);
    };
    const Slot& value = f->window[f->top - (pops - 1)];
    const VariableDesc* desc;
    Slot* var;
    if (Global) {
        assert(v < m->globalSlotCount);
        desc = &imageGlobals(m->image)[v];
        var = &m->slots[v];
    } else {
        assert(v < localCountOf(f));
        desc = &functionLocals(f->function)[v];
        var = &f->window[v];
    }
    unsigned char* base;
    uint32_t room;
    if (variableInBuffer(desc)) {
        base = var->buffer;
        // For a variable kept in a buffer, lane 0 holds the byte length of its view. With no
        // buffer, base stays null and nothing is stored.
        room = var->buffer ? var->lanes[0] : 0;
    } else {
        var->buffer = nullptr; // as for POPL: an inline variable holds no reference
        base = valueArea(*var);
        room = kValueBytes;
    }
    // type, arrayLength, size and offset describe the part reached so far; each step narrows them.
    int type = variableType(desc);
    uint32_t arrayLength = variableArrayLength(desc);
    uint32_t size = 0;
    uint64_t offset = 0;
    bool pending = false;
    uint32_t mask = 0;
    bool store = base != nullptr;
    for (uint32_t k = 0; k < length && store; ++k) {
        const int64_t s = step(k);
        // A negative step is a swizzle: its negation has four 2-bit lane numbers in bits 0 to 7
        // and the lane count in bits 8 to 10. For yx that is 1 + 2 * 256 = 513, stored as -513. It
        // is kept until the next step picks a lane through it or the path ends.
        if (s < 0) {
            pending = true;
            mask = uint32_t(-s);
            continue;
        }
        if (arrayLength > 0) {
            // Unlike a read past the end, which stops the run in opElement, a store past the end
            // is just left out.
            if (s >= int64_t(arrayLength)) {
                store = false;
                break;
            }
            const uint32_t element = type >= 0 ? valueSizeIn(m->image, type) : typeValueSize(type);
            // For an array of vec3, step 2 gives offset 24 and size 12. Clearing arrayLength below
            // makes the next step go into that element.
            offset += uint64_t(element) * uint64_t(s);
            arrayLength = 0;
            size = element;
        } else if (type >= 0) {
            const TypeRecord* rec = imageType(m->image, uint32_t(type));
            if (!rec || s >= int64_t(typeMemberCount(rec))) {
                store = false;
                break;
            }
            // The member's offset is relative to the struct, so nested structs add up.
            const VariableDesc* member = &typeMembers(rec)[s];
            offset += variableOffset(member);
            type = variableType(member);
            arrayLength = variableArrayLength(member);
            size = variableByteSize(member);
        } else if (type >= kTypeVec2 && type <= kTypeBvec4) {
            // A component past the vector's lanes would reach outside it: the walk stops.
            const int64_t lanes = typeValueSize(type) / 4;
            if (s >= lanes) {
                store = false;
                break;
            }
            int64_t lane = s;
            if (pending) {
                // With yx pending, index 0 selects lane 1. The mapped lane needs its own range
                // test, as a mask can name a lane that a shorter vector lacks.
                lane = s < 4 ? (mask >> (2 * s)) & 3 : 0;
                pending = false;
                if (lane >= lanes) {
                    store = false;
                    break;
                }
            }
            type = typeElementCode(type);
            offset += 4 * uint64_t(lane);
            size = 4;
        } else if (type >= kTypeMat2 && type <= kTypeMat4) {
            // A mat3 has 36 / 12 = 3 columns. The type becomes that of a column, so a further step
            // selects one of its components.
            const int64_t columns = typeValueSize(type) / typeElementSize(type);
            if (s >= columns) {
                store = false;
                break;
            }
            size = typeElementSize(type);
            type = typeElementCode(type);
            offset += uint64_t(size) * uint64_t(s);
        } else {
            store = false; // a step into a scalar or a sampler
        }
    }
    if (store) {
        unsigned char* to = base + offset;
        if (type >= 0 || arrayLength > 0) {
            const BufferView from = slotView(value);
            // A whole struct or array is copied if the source is long enough and the target range
            // fits; offset is 64-bit, so the sum does not wrap.
            if (from.data && from.length >= size && offset + size <= room) {
                std::memcpy(to, from.data, size);
            }
        } else if (pending && type >= kTypeBool && type <= kTypeBvec4) {
            // The path ended on a swizzle, so the value's lanes are scattered: for yx, lane 0 goes
            // to lane 1 and lane 1 to lane 0. Each target lane is checked against the room by
            // itself.
            const uint32_t count = (mask >> 8) & 7;
            for (uint32_t j = 0; j < count && j < 4; ++j) {
                const uint32_t lane = (mask >> (2 * j)) & 3;
                if (offset + 4 * lane + 4 <= room) {
                    std::memcpy(to + 4 * lane, &value.lanes[j], 4);
                }
            }
        } else if (offset + size <= room) {
            std::memcpy(to, value.lanes, std::min(size, kValueBytes));
        }
        // Storing even one component records the descriptor of the whole output variable. Paths
        // that end on a struct or an array are not recorded.
        if (Global && type < 0 && arrayLength == 0) {
            const int index = variableOutputIndex(desc);
            if (m->writtenOutputs && index >= 0 && index < m->writtenOutputCount) {
                setWrittenOutput(*m, index, desc);
            }
        }
    }
    // The operands go whether or not anything was stored, which keeps the stack depth independent
    // of the index values.
    dropSlots(f, pops);
}

// --- Reads.

void opElement(Machine* m, uint32_t at, Frame* f) {
    const auto t = int16_t(u16Operand(f, at));
    assertOperands(f, 1);
    Slot& s0 = slotT(f);
    const int32_t i = dynamicIndex(m);
    // The element count is found by dividing: a 30-byte view holds two elements of 12, so index 2
    // is refused. Multiplying the index instead could overflow.
    const uint32_t e = t >= 0 ? valueSizeIn(m->image, t) : typeValueSize(t);
    const BufferView v = slotView(s0);
    // An element of size 0 would divide by zero: out of bounds like any other.
    if (i < 0 || e == 0 || !s0.buffer || uint32_t(i) >= v.length / e) {
        stopRun(m, kResultIndexOutOfBounds);
        return;
    }
    const uint32_t offset = e * uint32_t(i);
    if (t >= 0) {
        BufferView slice{};
        // The slice is formed while the slot still holds the array; releasing first could free the
        // buffer under it.
        sliceView(&slice, &v, e, offset);
        releaseView(&s0);
        setSlotView(s0, slice);
    } else {
        uint32_t element[kSlotLanes] = {};
        // Copied aside first, as the release may free the source and the result goes into the same
        // slot.
        std::memcpy(element, v.data + offset, std::min(e, kValueBytes));
        releaseView(&s0);
        std::memcpy(resultLanes(s0), element, std::min(e, kValueBytes));
    }
    // The index is consumed on success; the failing path leaves it in place and stops the run.
    --m->indexTop;
}

void opSwizzle(Machine*, uint32_t at, Frame* f) {
    ++at; // the ignored byte
    const uint32_t n = u8Operand(f, at);
    const uint32_t mask = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    uint32_t* t = resultLanes(slotT(f));
    uint32_t out[kSlotLanes];
    for (uint32_t i = 0; i < n; ++i) {
        // Written to a separate array, since a swizzle may read a lane it also replaces: mask 0x1B
        // reverses four lanes. Lanes from the fifth on take lane 0.
        out[i] = t[i < 4 ? (mask >> (2 * i)) & 3 : 0];
    }
    std::memcpy(t, out, n * 4);
}

void opMember(Machine* m, uint32_t at, Frame* f) {
    const auto t = int16_t(u16Operand(f, at));
    const uint32_t member = u32Operand(f, at);
    assertOperands(f, 1);
    Slot& s0 = slotT(f);
    const TypeRecord* rec = t < 0 ? nullptr : imageType(m->image, uint32_t(t));
    const BufferView whole = slotView(s0);
    if (!rec || member >= typeMemberCount(rec)) {
        releaseView(&s0); // no such member: an empty reference
        return;
    }
    const VariableDesc* d = &typeMembers(rec)[member];
    const uint32_t offset = variableOffset(d);
    const uint32_t size = variableByteSize(d);
    if (!variableInBuffer(d)) {
        uint32_t value[kSlotLanes] = {};
        // The sum is formed in 64 bits. A member that does not fit inside the struct's view reads
        // as zeros.
        if (whole.data && uint64_t(offset) + size <= whole.length) {
            std::memcpy(value, whole.data + offset, std::min(size, kValueBytes));
        }
        releaseView(&s0);
        std::memcpy(resultLanes(s0), value, sizeof value);
        return;
    }
    BufferView slice{};
    sliceView(&slice, &whole, size, offset); // empty when it cannot be formed
    releaseView(&s0);
    setSlotView(s0, slice);
}

void opExtract(Machine* m, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assertLanes(n);
    assertOperands(f, 1);
    const int32_t i = dynamicIndex(m);
    // The value is inline, so the limit is the lane count from the code and not the length of a
    // view.
    if (i < 0 || uint32_t(i) >= n) {
        stopRun(m, kResultIndexOutOfBounds);
        return;
    }
    uint32_t* t = resultLanes(slotT(f));
    t[0] = t[i];
    --m->indexTop;
}

void opColumn(Machine* m, uint32_t at, Frame* f) {
    const uint32_t n = u8Operand(f, at);
    assert(n * n <= uint32_t(kSlotLanes));
    assertOperands(f, 1);
    const int32_t i = dynamicIndex(m);
    if (i < 0 || uint32_t(i) >= n) {
        stopRun(m, kResultIndexOutOfBounds);
        return;
    }
    uint32_t* t = resultLanes(slotT(f));
    if (i > 0) {
        // For n = 3 and column 2, lanes 6 to 8 move to 0 to 2. Since i is below n and n * n fits a
        // slot, the source stays inside the lanes; column 0 is already in place.
        std::memmove(t, t + uint32_t(i) * n, n * 4);
    }
    --m->indexTop;
}

} // namespace

// Float, integer and boolean forms share a handler because lanes are moved as raw bits. Matrices
// have their own instances for the diagonal and column rules. The table is indexed by opcode and
// must reach the highest one set here.
void installAggregateHandlers(Handler* t) {
    t[int(Op::VEC2)] = opConstruct<2, false>;
    t[int(Op::VEC3)] = opConstruct<3, false>;
    t[int(Op::VEC4)] = opConstruct<4, false>;
    t[int(Op::IVEC2)] = opConstruct<2, false>;
    t[int(Op::IVEC3)] = opConstruct<3, false>;
    t[int(Op::IVEC4)] = opConstruct<4, false>;
    t[int(Op::BVEC2)] = opConstruct<2, false>;
    t[int(Op::BVEC3)] = opConstruct<3, false>;
    t[int(Op::BVEC4)] = opConstruct<4, false>;
    t[int(Op::MAT2)] = opConstruct<2, true>;
    t[int(Op::MAT3)] = opConstruct<3, true>;
    t[int(Op::MAT4)] = opConstruct<4, true>;
    t[int(Op::STRUCT)] = opStruct;
    t[int(Op::ARRAY)] = opArray;
    t[int(Op::STPL)] = opStorePath<false, false>;
    t[int(Op::STPLI)] = opStorePath<false, true>;
    t[int(Op::STPG)] = opStorePath<true, false>;
    t[int(Op::STPGI)] = opStorePath<true, true>;
    t[int(Op::ELEM)] = opElement;
    t[int(Op::ISWZ)] = opSwizzle;
    t[int(Op::BSWZ)] = opSwizzle;
    t[int(Op::FSWZ)] = opSwizzle;
    t[int(Op::MEMBER)] = opMember;
    t[int(Op::IEXT)] = opExtract;
    t[int(Op::BEXT)] = opExtract;
    t[int(Op::FEXT)] = opExtract;
    t[int(Op::COLEXT)] = opColumn;
}

} // namespace glvm_detail
