// Built-in variables (BVAR) and functions (BFUNC): which id uses which builtin-table entry,
// which slots go into which argument, and what is left on the operand stack.
#include "shader/glsl/glvm/builtins.h"

#include "shader/glsl/glvm/instructions.h"
#include "shader/glsl/glvm/native_records.h"

#include <algorithm>
#include <bit>

namespace glvm_detail {

namespace {

// Rows must stay in ascending id order, because findRow searches them by halving. The columns are
// id, form, table entry and source. For Direct the source picks one of the startup values; for C
// and C1 it is the image field that holds a global's slot number; A and B do not read it.
constexpr VariableRow kVariables[] = {
    {258, VariableForm::Direct, 0, 0},
    {259, VariableForm::A, 35, 0},
    {260, VariableForm::A, 36, 0},
    {261, VariableForm::A, 37, 0},
    {262, VariableForm::A, 38, 0},
    {263, VariableForm::A, 40, 0},
    {264, VariableForm::A, 41, 0},
    {265, VariableForm::A, 42, 0},
    {266, VariableForm::A, 43, 0},
    {279, VariableForm::A, 39, 0},
    {280, VariableForm::A, 44, 0},
    {281, VariableForm::Direct, 0, 1},
    {282, VariableForm::Direct, 0, 2},
    {283, VariableForm::A, 45, 0},
    {284, VariableForm::A, 46, 0},
    {285, VariableForm::Direct, 0, 3},
    {306, VariableForm::C1, 47, layout::kFrameData},
    {307, VariableForm::A, 48, 0},
    {308, VariableForm::A, 49, 0},
    {309, VariableForm::C, 50, layout::kTexDu},
    {310, VariableForm::C, 51, layout::kTexDv},
    {381, VariableForm::C, 52, layout::kVertexData},
    {482, VariableForm::B, 4, 0},
    {484, VariableForm::B, 5, 0},
    {485, VariableForm::B, 6, 0},
    {486, VariableForm::B, 7, 0},
    {488, VariableForm::B, 8, 0},
    {489, VariableForm::B, 9, 0},
    {491, VariableForm::B, 10, 0},
    {492, VariableForm::B, 11, 0},
    {494, VariableForm::B, 12, 0},
    {497, VariableForm::C1, 13, layout::kDepthRange},
    {512, VariableForm::A, 19, 0},
    {513, VariableForm::A, 20, 0},
    {515, VariableForm::B, 22, 0},
    {516, VariableForm::B, 3, 0},
    {517, VariableForm::A, 2, 0},
    {532, VariableForm::C, 14, layout::kTexMatrix0},
    {533, VariableForm::C, 15, layout::kTexMatrix0 + 4},
    {534, VariableForm::C, 16, layout::kTexMatrix0 + 8},
    {535, VariableForm::C, 17, layout::kTexMatrix0 + 12},
    {536, VariableForm::C, 18, layout::kClipPlane},
    {550, VariableForm::C, 21, layout::kTexCoord},
};

// Ascending by id as well. After id and entry come the operands needed and the change in stack
// depth, which has to agree with the pops in opBuiltinFunction: 278 needs 3 and pops 2, hence -2.
// Ids may share an entry, as 275, 278 and 317 do.
constexpr FunctionRow kFunctions[] = {
    {267, 33, 4, -4}, {275, 32, 2, -1}, {276, 34, 2, -1}, {277, 26, 2, -1}, {278, 32, 3, -2},
    {297, 53, 1, -1}, {298, 54, 1, -1}, {299, 55, 1, -1}, {300, 56, 1, -1}, {301, 57, 1, -1},
    {302, 58, 1, -1}, {304, 59, 1, -1}, {311, 29, 1, 0},  {312, 29, 1, 0},  {314, 64, 1, 0},
    {317, 32, 1, 0},  {374, 60, 1, -1}, {376, 61, 1, -1}, {377, 62, 1, -1}, {378, 63, 1, -1},
    {380, 65, 2, -1},
};

template <class Row, size_t N>
const Row* findRow(const Row (&rows)[N], uint32_t id) {
    // The search lands on the first id not below the one wanted. For variable 267 that is the row
    // of 279, so the equality test after it is what turns a gap into null.
    const Row* it =
        std::lower_bound(rows, rows + N, id, [](const Row& r, uint32_t v) { return r.id < v; });
    return it != rows + N && it->id == id ? it : nullptr;
}

// The index is not range checked here and the entry may be null, so callers test the pointer
// before calling it.
template <class F>
F entryOf(const Machine* m, int index) {
    return reinterpret_cast<F>(m->builtins[index]);
}

// Reads the top of the index stack without popping it, so a later instruction can still use it. An
// empty stack gives -1, the same value the entries get for "no index".
int32_t dynamicIndex(const Machine* m) {
    return m->indexTop >= 0 && m->indexTop < kIndexStackSize ? int32_t(m->indexStack[m->indexTop])
                                                             : -1;
}

float* valueOf(Slot& s) {
    return reinterpret_cast<float*>(s.lanes);
}

constexpr float kNoDirection[3] = {0.0f, 0.0f, 0.0f};
constexpr float kFullWeight[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// The slot is pushed before the row is looked up, so an unknown id stops the run with the slot
// already on the stack. Forms A and B let the entry write into the slot's lanes; C and C1 let it
// write into a global's buffer, which the slot then shares.
void opBuiltinVariable(Machine* m, uint32_t at, Frame* f) {
    uint32_t id = u16Operand(f, at);
    // Renumbering has to come before the lookup and before the test for 497 below, since both work
    // on current ids.
    id = effectiveVariableId(imageVersion(m->image), id);
    Slot* s0 = pushSlot(m, f);
    if (!s0) {
        return;
    }
    const VariableRow* row = findVariableRow(id);
    if (!row) {
        stopRun(m, kResultNoBuiltinVariable);
        return;
    }
    const auto state = entryOf<StateEntry>(m, row->entry);
    switch (row->form) {
    case VariableForm::Direct: {
        const StartupInfo* st = m->startup;
        const uint32_t values[4] = {st->lightCount, st->rayDepth, st->diffuseRayDepth,
                                    st->rayFlags};
        // Source 1, for example, is id 281 and yields rayDepth. No entry is called for this form.
        s0->lanes[0] = values[row->source];
        return;
    }
    case VariableForm::A:
        if (state) {
            state(s0->lanes, 1, -1, m->contextWord);
        }
        return;
    case VariableForm::B:
        if (state) {
            // An empty index stack is no error for this form: the entry is called with -1.
            state(s0->lanes, 1, dynamicIndex(m), m->contextWord);
        }
        return;
    case VariableForm::C:
    case VariableForm::C1: {
        // The field gives the slot number of the global bound to this variable. A negative number
        // or one past the globals means nothing is bound, and the run stops before the descriptor
        // is read.
        const int32_t g = imageField(m->image, row->source);
        if (g < 0 || uint32_t(g) >= m->globalSlotCount) {
            stopRun(m, kResultNoBuiltinVariable);
            return;
        }
        const VariableDesc* d = &imageGlobals(m->image)[g];
        int32_t index = -1;
        int32_t count = 1;
        // Form C needs an index within the array: with length 2, index 1 passes and index 2 stops
        // the run, as does an empty index stack. The whole array's length goes to the entry along
        // with the index.
        if (row->form == VariableForm::C) {
            count = int32_t(variableArrayLength(d));
            if (m->indexTop < 0 || m->indexTop >= kIndexStackSize || dynamicIndex(m) < 0 ||
                dynamicIndex(m) >= count) {
                stopRun(m, kResultIndexOutOfBounds);
                return;
            }
            index = dynamicIndex(m);
        } else if (id == 497) {
            // Of the two C1 rows only 497 passes the index on, with no range check; 306 keeps -1.
            index = dynamicIndex(m);
        }
        // The slot takes its own reference to the global's buffer, so what the entry writes is
        // seen through the global too.
        retainView(s0, &m->slots[g]);
        // A global without a buffer has nothing to fill.
        if (state && s0->buffer) {
            state(s0->buffer, count, index, m->contextWord);
        }
        return;
    }
    }
}

// Operands are read from the top down and a result goes into the deepest operand's slot, which is
// the top once the others are popped. Clearing that slot's buffer marks its value as held in the
// lanes.
void opBuiltinFunction(Machine* m, uint32_t at, Frame* f) {
    const uint32_t id = u16Operand(f, at);
    const FunctionRow* row = findFunctionRow(id);
    if (!row) {
        stopRun(m, kResultNotImplemented);
        return;
    }
    assertOperands(f, row->need);
    const uint64_t ctx = m->contextWord;
    // Kept untyped because the signature depends on the id; each case casts it to its own.
    void* const entry = reinterpret_cast<void*>(m->builtins[row->entry]);
    Slot* s = &f->window[f->top];
    // The pointer s is taken before anything is popped, so S(k) keeps naming the same slot after
    // pop.
    auto S = [&](int k) -> Slot& { return s[-k]; };
    auto lane0 = [](const Slot& slot) { return laneInt(slot, 0); };
    auto pop = [&](int k) { dropSlots(f, k); };
    switch (id) {
    case 267: {
        LightEvalRecord r{valueOf(S(2)), valueOf(S(1)), lane0(S(3)), S(0).buffer, ctx};
        if (entry) {
            reinterpret_cast<RecordEntry>(entry)(&r);
        }
        releaseView(&S(0));
        pop(4);
        return;
    }
    case 275:
    case 278: {
        // 278 carries one operand more, the ior, on top. Its normal is therefore in S(1) and its
        // result in S(2), against S(0) and S(1) for 275, which uses 1.44.
        const bool ext = id == 278;
        Slot& result = S(ext ? 2 : 1);
        TraceRecord r{lane0(result),
                      22,
                      valueOf(S(ext ? 1 : 0)),
                      kNoDirection,
                      ext ? laneFloat(S(0), 0) : 1.44f,
                      kFullWeight,
                      valueOf(result),
                      ctx};
        result.buffer = nullptr;
        if (entry) {
            reinterpret_cast<RecordEntry>(entry)(&r);
        }
        pop(ext ? 2 : 1);
        return;
    }
    case 317: {
        // The struct stays referenced during the call; its view is kept aside because the
        // result overwrites the slot's value area.
        Slot& s0 = S(0);
        BufferView args = slotView(s0);
        s0.buffer = nullptr;
        constexpr uint32_t kArgumentBytes = 0x40;
        // The last field read is the normal, three floats from 0x34, which end at 0x40; a shorter
        // struct is not read and the entry is not called.
        if (entry && args.data && args.length >= kArgumentBytes) {
            const unsigned char* b = args.data;
            TraceRecord r{};
            std::memcpy(&r.rayType, b + 8, 4);
            std::memcpy(&r.mode, b + 12, 4);
            r.normal = reinterpret_cast<const float*>(b + 0x34);
            r.direction = reinterpret_cast<const float*>(b + 0x28);
            std::memcpy(&r.ior, b + 0x24, 4);
            r.weight = reinterpret_cast<const float*>(b + 0x10);
            r.result = valueOf(s0);
            r.callRecord = ctx;
            reinterpret_cast<RecordEntry>(entry)(&r);
        }
        // Released only now, because normal, direction and weight point into this buffer while the
        // entry runs. The release also happens when the call was skipped.
        releaseView(&args);
        return;
    }
    case 276: {
        // The result is written over S(1), where the normal lies, so the entry gets a copy of it.
        float normal[3];
        std::memcpy(normal, S(1).lanes, sizeof normal);
        IrradianceRecord r{normal, laneFloat(S(0), 0), valueOf(S(1)), ctx};
        S(1).buffer = nullptr;
        if (entry) {
            reinterpret_cast<RecordEntry>(entry)(&r);
        }
        pop(1);
        return;
    }
    case 277: {
        // The integer in S(1) becomes the third coordinate: 6 gives {0, 0, 6}. It is read before
        // the result takes over that slot.
        const float coordinates[3] = {0.0f, 0.0f, float(lane0(S(1)))};
        TextureCallRecord r{valueOf(S(1)), 0, coordinates, 3, lane0(S(0)), 0.0f, 0, ctx};
        S(1).buffer = nullptr;
        if (entry) {
            reinterpret_cast<TextureEntry>(entry)(&r);
        }
        pop(1);
        return;
    }
    case 311:
    case 312: {
        TextureInfoRecord r{};
        std::memcpy(&r.sampler, S(0).lanes, sizeof r.sampler);
        r.count = id == 311 ? 1 : 2;
        r.result = valueOf(S(0));
        r.callRecord = ctx;
        S(0).buffer = nullptr;
        if (entry) {
            reinterpret_cast<RecordEntry>(entry)(&r);
        }
        return;
    }
    case 314: {
        const float v = entry ? reinterpret_cast<OcclusionEntry>(entry)(S(0).buffer, ctx) : 0.0f;
        // The block is released before the float is stored, and the slot then holds a plain value.
        // Without an entry the value is 0.
        releaseView(&S(0));
        setLaneFloat(S(0), 0, v);
        return;
    }
    case 380: {
        float direction[3];
        std::memcpy(direction, S(1).lanes, sizeof direction);
        const int32_t hit =
            entry ? reinterpret_cast<IntersectEntry>(entry)(direction, S(0).buffer, ctx) : 0;
        releaseView(&S(0));
        pop(1);
        // S(1) is the top slot by now; the pop did not move s.
        S(1).buffer = nullptr;
        setLaneInt(S(1), 0, hit);
        return;
    }
    // Reached by 297 to 302, 304, 374 and 376 to 378. A new row without a case of its own would
    // also be run as a closure.
    default: // the closures
        if (entry) {
            reinterpret_cast<ClosureEntry>(entry)(S(0).buffer, ctx);
        }
        releaseView(&S(0));
        pop(1);
        return;
    }
}

} // namespace

// Older images number the variables above 381 lower by 100: 432 becomes 532, while 381 stays as it
// is.
uint32_t effectiveVariableId(uint16_t version, uint32_t id) {
    return version < kCurrentBytecodeVersion && id > 381 ? id + 100 : id;
}

const VariableRow* findVariableRow(uint32_t id) {
    return findRow(kVariables, id);
}

const FunctionRow* findFunctionRow(uint32_t id) {
    return findRow(kFunctions, id);
}

void installBuiltinHandlers(Handler* t) {
    t[int(Op::BVAR)] = opBuiltinVariable;
    t[int(Op::BFUNC)] = opBuiltinFunction;
}

} // namespace glvm_detail
