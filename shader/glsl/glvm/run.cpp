/*
 * Executes shader bytecode on one machine, from preparing its state to handing back its results.
 * runProgram calls setupRun, which ties the machine to an image and builds frame 0, then runLoop,
 * which fills globals and locals, dispatches one handler per opcode byte and delivers the outputs.
 * Globals occupy the bottom of a single slot array, and the windows of the active frames lie above
 * them, with a callee's window starting at its caller's arguments. Handlers steer the loop only
 * through the machine: they change frameIndex to call or return, and runState to end the run.
 * Globals outlive a run, so a later run of the same image can reset or keep them instead of
 * building them again.
 */
#include "shader/glsl/glvm/run.h"

#include "shader/glsl/glvm/heap.h"
#include "shader/glsl/glvm/instructions.h"

#include <algorithm>

namespace glvm_detail {

namespace {

constexpr uint32_t kValueAreaBytes = sizeof(Slot::lanes);
// Ends the reset list. Word 0 of that list holds its capacity, and global indices follow from word
// 1 up to this marker.
constexpr uint32_t kListEnd = 0xFFFFFFFFu;

// The builtin table is untyped, so the caller must name the function type that belongs to the
// index. A null entry stays null after the cast, which is how callers test whether a builtin is
// present.
template <class F>
F entryAs(const Machine* m, int index) {
    return reinterpret_cast<F>(m->builtins[index]);
}

// An inline variable's initial value (at most the value area), or a zero value area.
void initInline(Slot& s, const VariableDesc* d) {
    // The copy is capped at the value area because the descriptor's size may exceed it, and
    // writing further would run past the slot's lanes.
    if (const unsigned char* init = variableInitial(d)) {
        std::memcpy(valueArea(s), init, std::min(variableByteSize(d), kValueAreaBytes));
    } else {
        std::memset(valueArea(s), 0, kValueAreaBytes);
    }
}

// Puts the listed globals back to their initial values between two runs of the same image.
// setupRun calls it before it reloads globalSlotCount, so the bound used here is the one left by
// the previous set-up.
void resetListedGlobals(Machine* m) {
    if (!m->resetList) {
        return;
    }
    const VariableDesc* globals = imageGlobals(m->image);
    const uint32_t capacity = m->resetList[0];
    // Stops at the marker or after capacity entries, whichever comes first, so a full list is
    // never read beyond its last index.
    for (uint32_t k = 1; k <= capacity && m->resetList[k] != kListEnd; ++k) {
        const uint32_t i = m->resetList[k];
        if (i >= m->globalSlotCount) {
            continue;
        }
        const VariableDesc* d = &globals[i];
        Slot& s = m->slots[i];
        if (variableInBuffer(d)) {
            const BufferView v = slotView(s);
            if (const unsigned char* init = variableInitial(d)) {
                // The view's length limits the copy as well as the declared size, so a buffer
                // shorter than its descriptor says is not overrun.
                std::memcpy(v.data, init, std::min(v.length, variableByteSize(d)));
            } else {
                zeroBuffer(&s);
            }
        } else {
            initInline(s, d);
        }
    }
}

// Fills one uniform from the host's fetch builtin if there is one, otherwise from the value held
// in the descriptor. A uniform kept in a buffer must have that buffer already, which is why
// initGlobals creates it first.
void fetchUniform(Machine* m, uint32_t i, const VariableDesc* d) {
    Slot& s = m->slots[i];
    const bool inBuffer = variableInBuffer(d);
    if (inBuffer && !s.buffer) {
        return; // no buffer to fetch into
    }
    void* destination = inBuffer ? static_cast<void*>(s.buffer) : valueArea(s);
    if (auto fetch = entryAs<UniformFetchEntry>(m, kEntryUniformFetch)) {
        UniformFetchRecord r{destination,   d, i, variableArrayLength(d), 0xFFFFFFFFu,
                             m->contextWord};
        fetch(&r, i);
        return;
    }
    // The inline value holds 68 bytes; the destination may hold fewer.
    const uint32_t room = inBuffer ? s.lanes[0] : kValueAreaBytes;
    // The smallest of three limits wins: the variable's size, the size of the descriptor's value
    // and the room at the destination. A 64-byte variable with 16 bytes of room gets 16 bytes. For
    // a buffer, lane 0 of the slot supplies that room.
    const uint32_t n = std::min({variableByteSize(d), layout::kUniformValueSize, room});
    std::memcpy(destination, variableUniformValue(d), n);
}

// Drops the buffers of locals from index `from` upwards. Returns pass the parameter count to leave
// the argument slots alone, while a value return from the entry function passes 0 to include them.
void releaseLocals(const Frame* f, uint32_t from) {
    const VariableDesc* locals = functionLocals(f->function);
    const uint32_t count = functionLocalCount(f->function);
    for (uint32_t i = from; i < count; ++i) {
        if (variableInBuffer(&locals[i])) {
            releaseView(&f->window[i]);
        }
    }
}

void opIllegal(Machine* m, uint32_t, Frame*) {
    stopRun(m, kResultIllegalInstruction);
}
void opNotImplemented(Machine* m, uint32_t, Frame*) {
    stopRun(m, kResultNotImplemented);
}

// Has a handler for each of the 256 byte values, so the loop can index it with any code byte
// unchecked. The defaults must be filled in before the installers run, or they would overwrite the
// real handlers. An opcode below kOpcodeCount that no installer claims ends the run with code 17,
// and a byte from kOpcodeCount up with code 6.
struct HandlerTable {
    Handler h[256];
    HandlerTable() {
        std::fill(h, h + kOpcodeCount, &opNotImplemented);
        std::fill(h + kOpcodeCount, h + 256, &opIllegal);
        installStackHandlers(h);
        installCallHandlers(h);
        installArithmeticHandlers(h);
        installComparisonHandlers(h);
        installMathHandlers(h);
        installAggregateHandlers(h);
        installBuiltinHandlers(h);
    }
};
const HandlerTable kTable;

// --- Calls, returns and stops.

void callNative(Machine* m, Frame* f, const FunctionRecord* fn) {
    // Calls a host function on arguments that stay where the caller pushed them. With three
    // parameters and top at 12, the arguments are window slots 10 to 12 and the result goes to
    // slot 9. The caller's top is not changed here.
    const StartupInfo* st = m->startup;
    const uint16_t index = functionNativeIndex(fn);
    if (!st->natives || index >= st->nativeCount || !st->natives[index]) {
        stopRun(m, kResultNoNative);
        return;
    }
    const VmNativeFunctionInfo_t* info = st->natives[index];
    if (!info->function) {
        stopRun(m, kResultUnresolvedNative);
        return;
    }
    const uint32_t params = functionParamCount(fn);
    // The arguments must lie wholly above the caller's locals; otherwise the call would treat
    // local variables as operands.
    assert(f->top - int32_t(params) + 1 >= int32_t(localCountOf(f)));
    Slot* first = f->window + (f->top - int32_t(params) + 1);
    Slot* result = first - 1;
    const int16_t resultType = functionResultType(fn);
    // A type of 0 or more gets a buffer of that type's size before the call, so the native has
    // somewhere to write. Type -1 means no result, and the record then carries a null result
    // pointer.
    if (resultType >= 0) {
        const TypeRecord* t = imageType(m->image, uint32_t(resultType));
        if (!t) {
            stopRun(m, kResultUnknownType);
            return;
        }
        if (!createBuffer(result, typeByteSize(t), nullptr, m->pool)) {
            stopRun(m, kResultOutOfMemory);
            return;
        }
    }
    NativeCallRecord record{resultType == -1 ? nullptr : result,
                            params ? first : nullptr,
                            uint16_t(params),
                            st->renderContext,
                            info->userData,
                            0};
    ExtensionNative call;
    // Copying the bytes turns the stored pointer into a callable one without a cast between
    // unrelated pointer types.
    std::memcpy(&call, &info->function, sizeof call);
    call(&record);
}

// Enters a bytecode function by pushing a frame; the dispatch loop then picks up the callee by
// itself because it reads frameIndex again for each instruction. Functions with a native index go
// to callNative and get no frame.
void opCall(Machine* m, uint32_t at, Frame* f) {
    const uint32_t id = u16Operand(f, at);
    const FunctionRecord* fn = imageFunction(m->image, id);
    if (!fn) {
        stopRun(m, kResultInvalidFunction);
        return;
    }
    if (functionNativeIndex(fn) != kBytecodeFunction) {
        callNative(m, f, fn);
        return;
    }
    // A function without code has no first opcode, so entering it would make the loop fetch bytes
    // that are not its own.
    if (functionCodeSize(fn) == 0) {
        stopRun(m, kResultInvalidFunction);
        return;
    }
    const uint32_t params = functionParamCount(fn);
    const uint32_t locals = functionLocalCount(fn);
    assert(params <= locals);
    assert(f->top - int32_t(params) + 1 >= int32_t(localCountOf(f)));
    // The arguments become the callee's first locals without being copied. With two parameters and
    // the caller's top at 9, the callee's window starts at the caller's slot 8, and slot 7, just
    // below it, takes the return value.
    Slot* window = f->window + (f->top - int32_t(params) + 1);
    if ((window - m->slots) + int64_t(locals) > m->slotCapacity) {
        stopRun(m, kResultStackOverflow);
        return;
    }
    // Grows when the next index would equal the capacity: with 256 frames and frameIndex 255, the
    // array becomes 512 frames. Growing may move the array, so a Frame pointer taken earlier must
    // not be used afterwards. `window` stays valid because it points into the slots, not the
    // frames.
    if (m->frameIndex + 1 >= m->frameCapacity) {
        // A chain of calls that never returns would grow the frames without bound.
        if (m->frameCapacity >= kMaxFrames) {
            stopRun(m, kResultStackOverflow);
            return;
        }
        const int32_t capacity = m->frameCapacity + kFrameGrowth;
        auto* grown = static_cast<Frame*>(heapRealloc(m->frames, sizeof(Frame) * size_t(capacity)));
        if (!grown) {
            stopRun(m, kResultOutOfMemory);
            return;
        }
        m->frames = grown;
        m->frameCapacity = capacity;
        f = nullptr; // moved with the array
    }
    Frame& callee = m->frames[++m->frameIndex];
    callee.function = fn;
    callee.code = imageCodeBase(m->image) + functionCodeOffset(fn);
    callee.window = window;
    callee.pc = 0;
    callee.top = int32_t(locals) - 1;
    // Only locals beyond the parameters are initialised, since the parameter slots already hold
    // the arguments.
    if (locals > params) {
        const int r =
            initLocals(window + params, locals - params, functionLocals(fn) + params, m->pool);
        if (r) {
            stopRun(m, r);
        }
    }
}

void opRet(Machine* m, uint32_t at, Frame* f) {
    releaseLocals(f, functionParamCount(f->function));
    // Returning from frame 0 ends the run and leaves the result code as it is, so a run that
    // nothing else stopped finishes with code 0.
    if (m->frameIndex > 0) {
        --m->frameIndex;
    } else {
        m->runState = kRunStop;
    }
}

void opRetValue(Machine* m, uint32_t at, Frame* f) {
    if (m->frameIndex == 0) {
        releaseLocals(f, 0);
        m->runState = kRunStop;
        return;
    }
    Slot& top = slotT(f);
    // The slot below the callee's window belongs to the caller. Clearing the source's buffer
    // pointer leaves a single owner, so releasing this frame's locals afterwards cannot drop the
    // buffer that was just returned.
    f->window[-1] = top; // the caller's result slot; the reference moves
    top.buffer = nullptr;
    releaseLocals(f, functionParamCount(f->function));
    --m->frameIndex;
}

void opDiscard(Machine* m, uint32_t, Frame*) {
    stopRun(m, kResultDiscarded);
}
void opHalt(Machine* m, uint32_t, Frame*) {
    stopRun(m, kResultHalted);
}

} // namespace

const Handler* handlerTable() {
    return kTable.h;
}

void installCallHandlers(Handler* t) {
    t[int(Op::CALL)] = opCall;
    t[int(Op::RET)] = opRet;
    t[int(Op::RETV)] = opRetValue;
    t[int(Op::RETV2)] = opRetValue;
    t[int(Op::DISCARD)] = opDiscard;
    t[int(Op::HALT)] = opHalt;
}

// Counts the slots in use up to the current frame's top, or just the globals when no frame is
// active. With the window at slot 10 and top at 4, 15 are used; a capacity of 16 then admits one
// more slot but refuses two.
int roomCheck(const Machine* m, int n) {
    if (!m) {
        return kResultInvalidHandle;
    }
    int64_t used = m->globalSlotCount;
    if (m->frameIndex >= 0) {
        const Frame& f = m->frames[m->frameIndex];
        used = (f.window - m->slots) + f.top + 1;
    }
    return used + n > m->slotCapacity ? kResultStackOverflow : 0;
}

void forgetImage(Machine* m) {
    if (!m) {
        return;
    }
    // The views go first, while m->image still names the image they were made for. The reset list
    // and the output table are kept, and the next setupRun reuses or replaces them.
    releaseGlobalViews(m);
    m->image = nullptr;
    m->globalsInitialised = 0;
}

// Prepares the machine but runs no bytecode and fills no globals; that is left to runLoop. The
// early checks come before any state changes, so a refused call cannot disturb a run in progress.
uint32_t setupRun(Machine* m, const ProgramImage* image, const StartupInfo* startup) {
    if (!m) {
        return kResultInvalidHandle;
    }
    if (m->runState != kRunIdle) {
        return kResultAlreadyRunning;
    }
    if (!startup) {
        return kResultNoStartupInfo;
    }
    if (!image) {
        return kResultInvalidEntry;
    }
    // Images are compared by address alone, and the answer must be taken before m->image is
    // overwritten below. A different image at a reused address would count as the same one, hence
    // the need for forgetImage when a program is replaced.
    const bool same = m->image != nullptr && m->image == image;
    if (m->image && !same) {
        // Another image is set up afresh, continue bit or not.
        forgetImage(m);
    } else if (same && !(startup->flags & kStartupContinue)) {
        resetListedGlobals(m);
    }

    const int32_t outputs = imageField(image, layout::kWrittenOutputCount);
    if (outputs <= 0) {
        poolFree(m->pool, m->writtenOutputs);
        m->writtenOutputs = nullptr;
        // The table has one pointer per written output. It is cleared and reused when the same
        // image needs the same count; otherwise it is replaced, so marks from an earlier run do
        // not carry over.
        m->writtenOutputCount = 0;
    } else if (m->image && outputs == m->writtenOutputCount && m->writtenOutputs) {
        std::memset(m->writtenOutputs, 0, size_t(outputs) * sizeof(VariableDesc*));
    } else {
        poolFree(m->pool, m->writtenOutputs);
        // Without a table the run goes on; nothing is marked or delivered through entry 66.
        m->writtenOutputs = static_cast<unsigned char*>(
            poolAllocZeroed(m->pool, size_t(outputs), sizeof(VariableDesc*)));
        m->writtenOutputCount = m->writtenOutputs ? outputs : 0;
    }

    if (!same) {
        const int32_t field = imageField(image, layout::kResetCapacity);
        const uint32_t capacity = field > 0 ? uint32_t(field) : 0;
        // A list left by another image is kept if it is large enough, and its recorded capacity
        // then stays at the larger value.
        if (m->resetList && m->resetList[0] < capacity) {
            poolFree(m->pool, m->resetList);
            m->resetList = nullptr;
        }
        if (!m->resetList) {
            // The extra 8 bytes hold the capacity word and the end marker. A capacity of 3 takes
            // 20 bytes: one capacity word, three indices and one marker.
            m->resetList = static_cast<uint32_t*>(poolAlloc(m->pool, size_t(capacity) * 4 + 8));
            if (!m->resetList) {
                return kResultOutOfMemory;
            }
            m->resetList[0] = capacity;
        }
        // Empties the list for a new image until initGlobals fills it. For the same image the list
        // is left alone, because its indices still apply.
        m->resetList[1] = kListEnd;
    }

    m->sameProgram = same;
    m->frameIndex = 0;
    m->image = image;
    m->contextWord = reinterpret_cast<uintptr_t>(startup->context);
    m->indexTop = -1;
    // The state is set to running before the entry is checked, so each refusal below has to put
    // runState back to idle and frameIndex back to -1. Otherwise the next set-up would answer code
    // 16.
    m->runState = kRunRunning;
    m->result = kResultOk;
    m->startup = startup;
    m->globalSlotCount = imageGlobalCount(image);
    m->backwardJumps = 0;

    const int16_t entry = imageEntry(image);
    const FunctionRecord* fn = entry < 0 ? nullptr : imageFunction(image, uint32_t(entry));
    // An entry without bytecode would run from outside its code.
    if (!fn || functionNativeIndex(fn) != kBytecodeFunction || functionCodeSize(fn) == 0) {
        m->runState = kRunIdle;
        m->frameIndex = -1;
        return kResultInvalidEntry;
    }
    // The entry window starts after the globals; the slot array never grows.
    const uint32_t locals = functionLocalCount(fn);
    // The sum is made in 64 bits so that two large 32-bit counts cannot wrap around and pass the
    // check.
    if (uint64_t(m->globalSlotCount) + locals > uint64_t(m->slotCapacity)) {
        m->runState = kRunIdle;
        m->frameIndex = -1;
        // The count is cut to the capacity because it outlives this refusal and bounds later
        // indexing of the slots, such as the reset in the next set-up.
        m->globalSlotCount = std::min<uint32_t>(m->globalSlotCount, uint32_t(m->slotCapacity));
        return kResultStackOverflow;
    }
    Frame& f = m->frames[0];
    f.function = fn;
    f.code = imageCodeBase(image) + functionCodeOffset(fn);
    f.window = m->slots + m->globalSlotCount;
    f.pc = 0;
    f.top = int32_t(locals) - 1;
    return kResultOk;
}

// Needs a successful setupRun just before it. It leaves the machine idle with frameIndex at -1,
// whatever the result code.
uint32_t runLoop(Machine* m) {
    if (!m) {
        return kResultInvalidHandle;
    }
    assert(m->runState == kRunRunning && m->frameIndex == 0);
    const StartupInfo* st = m->startup;
    int code = kResultOk;
    // globalsInitialised stays 0 after a failed initialisation, so a second run of the same image
    // builds the globals again. If they are already built, only the uniforms are fetched anew, and
    // only for a continued run or a changed generation.
    if (!m->sameProgram || !m->globalsInitialised) {
        code = initGlobals(m);
        m->globalsInitialised = code == kResultOk;
    } else if ((st->flags & kStartupContinue) || st->uniformGeneration != m->uniformGeneration) {
        refreshUniforms(m);
        m->uniformGeneration = st->uniformGeneration;
    }
    if (code == kResultOk) {
        const Frame& f = m->frames[0];
        code = initLocals(f.window, functionLocalCount(f.function), functionLocals(f.function),
                          m->pool);
    }
    if (code != kResultOk) {
        // Recorded as a stop, so that a failed initialisation skips the loop and reaches the same
        // clean-up as a failure inside it.
        stopRun(m, code);
    }

    const Handler* const table = kTable.h;
    while (m->runState != kRunStop) {
        // The frame is looked up again for each instruction, since the last handler may have
        // called, returned or moved the frame array. pc is advanced before the handler runs, so
        // the handler can overwrite it, while `at` still gives the position of the opcode.
        Frame* f = &m->frames[m->frameIndex];
        const uint32_t at = f->pc;
        f->pc = at + 1;
        table[f->code[at]](m, at, f);
    }

    code = m->result;
    m->runState = kRunIdle;
    switch (code) {
    case kResultOk:
        // Only here can delivery change the result: a fragment output that cannot be found turns
        // code 0 into 14. A halted run ignores that answer and keeps its own code.
        code = deliverFragmentOutputs(m);
        deliverWrittenOutputs(m, true);
        break;
    case kResultHalted:
        deliverFragmentOutputs(m);
        deliverWrittenOutputs(m, true);
        releaseOperandSlots(m);
        break;
    case kResultDiscarded:
        // A discarded fragment sends no colour or depth, only the written outputs whose flags ask
        // for delivery on discard.
        deliverWrittenOutputs(m, false);
        releaseOperandSlots(m);
        break;
    default:
        // Any other code delivers nothing. The slots must be released before frameIndex becomes -1
        // below, because the release starts from the current frame.
        releaseOperandSlots(m);
        break;
    }
    m->result = code;
    m->frameIndex = -1;
    return uint32_t(code);
}

uint32_t runProgram(Machine* m, const ProgramImage* image, const StartupInfo* startup) {
    const uint32_t r = setupRun(m, image, startup);
    return r != kResultOk ? r : runLoop(m);
}

// Builds each global in its slot: the buffer first if it needs one, then the uniform's value or
// the inline initial value. It stops at the first buffer that cannot be created and returns code
// 9.
int initGlobals(Machine* m) {
    const VariableDesc* globals = imageGlobals(m->image);
    const uint32_t count = m->globalSlotCount;
    const uint32_t capacity = m->resetList ? m->resetList[0] : 0;
    uint32_t listed = 0;
    int code = kResultOk;
    for (uint32_t i = 0; i < count; ++i) {
        const VariableDesc* d = &globals[i];
        Slot& s = m->slots[i];
        const bool inBuffer = variableInBuffer(d);
        if (inBuffer) {
            releaseView(&s); // left by an earlier set-up that failed
            if (!createBuffer(&s, variableByteSize(d), variableInitial(d), m->pool)) {
                code = kResultOutOfMemory;
                break;
            }
        }
        const uint32_t flags = variableFlags(d);
        if (isUniformFlags(flags)) {
            fetchUniform(m, i, d);
            continue;
        }
        if (inBuffer) {
            continue;
        }
        initInline(s, d);
        // Only inline globals that are not uniforms reach this line. Those beyond the capacity are
        // left off the list, so the later reset does not touch them.
        if (isResetFlags(flags) && listed < capacity) {
            m->resetList[1 + listed++] = i;
        }
    }
    if (m->resetList) {
        // Written even after a failure, so the list always ends. With the list full, the marker
        // lands in the last word, at index capacity + 1.
        m->resetList[1 + listed] = kListEnd;
    }
    return code;
}

void refreshUniforms(Machine* m) {
    const VariableDesc* globals = imageGlobals(m->image);
    for (uint32_t i = 0; i < m->globalSlotCount; ++i) {
        if (isUniformFlags(variableFlags(&globals[i]))) {
            fetchUniform(m, i, &globals[i]);
        }
    }
}

// Expects `window` and `descriptors` to start at the same variable; opCall moves both past the
// parameters. On failure it returns at once and leaves the buffers already made in their slots.
int initLocals(Slot* window, uint32_t count, const VariableDesc* descriptors, SlotPool* pool) {
    for (uint32_t i = 0; i < count; ++i) {
        const VariableDesc* d = &descriptors[i];
        if (variableInBuffer(d)) {
            if (!createBuffer(&window[i], variableByteSize(d), variableInitial(d), pool)) {
                return kResultOutOfMemory;
            }
        } else {
            // The slot may hold a pointer from earlier use of the stack. Clearing it keeps a later
            // release from acting on a buffer this local does not own.
            window[i].buffer = nullptr;
            initInline(window[i], d);
        }
    }
    return kResultOk;
}

int deliverFragmentOutputs(Machine* m) {
    if (!m) {
        return kResultInvalidHandle;
    }
    auto global = [&](uint32_t offset) -> Slot* {
        // A negative or out-of-range index in the image means the program has no such output, and
        // the lambda answers null for it.
        const int32_t i = m->image ? imageField(m->image, offset) : -1;
        return i >= 0 && uint32_t(i) < m->globalSlotCount ? &m->slots[i] : nullptr;
    };
    // A builtin that is absent is skipped without error; one that is present but lacks its global
    // fails with code 14. Colour goes first, so if it fails, depth is not delivered either.
    if (auto colour = entryAs<FragColorEntry>(m, kEntryFragColor)) {
        Slot* s = global(layout::kFragColor);
        if (!s) {
            return kResultOutputFailed;
        }
        colour(s->lanes, m->contextWord);
    }
    if (auto depth = entryAs<FragDepthEntry>(m, kEntryFragDepth)) {
        Slot* s = global(layout::kFragDepth);
        if (!s) {
            return kResultOutputFailed;
        }
        depth(laneFloat(*s, 0), m->contextWord);
    }
    return kResultOk;
}

void deliverWrittenOutputs(Machine* m, bool all) {
    auto write = entryAs<WriteOutputEntry>(m, kEntryWriteOutput);
    if (!write || !m->writtenOutputs || !m->image) {
        return;
    }
    const VariableDesc* globals = imageGlobals(m->image);
    // Goes from the last entry to the first and passes over those never marked. The global's index
    // is recovered from the descriptor's position in the image's array, so an entry must point
    // into that array.
    for (int32_t e = m->writtenOutputCount - 1; e >= 0; --e) {
        const VariableDesc* d = writtenOutput(*m, e);
        if (!d || !(all || isDiscardOutputFlags(variableFlags(d)))) {
            continue;
        }
        const auto index = uint32_t(d - globals);
        OutputRecord r{d, &m->slots[index], m->contextWord};
        write(&r, index, d);
    }
}

// Cleans up after a run that stopped without returning through its frames. All windows share one
// array, so a single walk down from the current top covers the operands and locals of every active
// frame. It stops above the globals, which must survive for the next run.
void releaseOperandSlots(Machine* m) {
    if (!m || m->frameIndex < 0) {
        return;
    }
    const Frame& f = m->frames[m->frameIndex];
    Slot* const first = m->slots + m->globalSlotCount;
    for (Slot* s = f.window + f.top; s >= first; --s) {
        releaseView(s);
    }
}

} // namespace glvm_detail
