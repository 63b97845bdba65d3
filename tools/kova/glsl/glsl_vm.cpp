// kova glsl codes and kova glsl asm: the GLSL interpreter's tables and images, for a person to
// read against a run (the group itself is registered in glsl.cpp).
#include "tools/kova/command.h"

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/image.h"
#include "shader/glsl/glvm/listing.h"
#include "shader/glsl/glvm/machine.h"
#include "shader/glsl/glvm/native_records.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/values.h"
#include "shader/glsl/glvm/verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kovatool {

namespace {

using namespace glvm_detail;

// Two commands expose the GLSL interpreter: one prints its result messages and type sizes, the
// other assembles a text listing and either describes the resulting image or runs it. A run must
// pass verification first, then gets a table of built-ins and a single new machine, and its
// globals are printed from the machine's slots before the machine is destroyed. With tracing on,
// the table holds functions that print their arguments and, for several of them, write zero
// results. Those functions receive no machine, so the ones that need it reach it through a
// file-level pointer set just before the run.
int runCodes() {
    // The bound is inclusive on purpose: the pass after the last real code shows the message given
    // for unknown codes.
    for (int code = 0; code <= kResultCodeCount; ++code) {
        std::printf("code %d \"%s\"\n", code, resultMessage(code));
    }
    for (int code = kTypeBool; code <= kTypeLastSampler; ++code) {
        std::printf("type %d value %u element %u\n", code, typeValueSize(code),
                    typeElementSize(code));
    }
    return 0;
}

// The command has no options, so the option callback is null and the int argument is only a
// placeholder that the lambda ignores.
const kovatool::Command<int> kCodes{
    "glsl codes", "the result codes and the type sizes",
    "Prints `code N \"MESSAGE\"` for the result codes 0 to 25 and for 26, which stands for any\n"
    "other code, then `type CODE value V element E` for the type codes -100 to -78.\n",
    nullptr, [](const int&) { return runCodes(); }};

struct AsmArgs {
    std::string listing;
    bool run = false;
    uint64_t contextWord = 0;
    bool traceNatives = false;
    std::vector<int> nullEntries;
};

// --- The recording builtin table of --trace-natives: every call printed as it happens, zeros
// written where a native returns a result of a known size.

Machine* gTraced = nullptr; // the machine of the traced run, for the block lengths

// Each value brings its own leading space, so callers put %s directly after a label: {1, 0.5}
// gives " 1 0.5". A null pointer gives a single " none" whatever n is, as long as n is above zero;
// a count of zero gives an empty string.
std::string floatList(const float* p, int n) {
    std::string out;
    char text[32];
    for (int i = 0; i < n; ++i) {
        if (p) {
            std::snprintf(text, sizeof text, " %.9g", double(p[i]));
        } else {
            std::snprintf(text, sizeof text, " none");
        }
        out += text;
        if (!p) {
            break;
        }
    }
    return out;
}

// The call does not carry the entry number, so the number is a template argument and each table
// slot gets its own instance. Nothing is written to out, because these arguments do not give the
// size of the result.
template <int E>
void traceState(void* out, int32_t count, int32_t index, uint64_t) {
    (void)out;
    std::printf("native %d out %d %d\n", E, count, index);
}

template <int E>
void traceTexture(TextureCallRecord* r) {
    std::printf("native %d texture sampler %llu coords%s count %d scale %d extra %.9g flag %d\n", E,
                static_cast<unsigned long long>(r->sampler),
                floatList(r->coordinates, r->coordinateCount).c_str(), r->coordinateCount,
                r->dimensionScale, double(r->extra), r->extraFlag);
    // Zeroing the result gives the program defined values to read after the call, so a traced run
    // does not depend on what the memory held before.
    std::memset(r->result, 0, 4 * sizeof(float));
}

void traceInfo(void* record) {
    auto* r = static_cast<TextureInfoRecord*>(record);
    std::printf("native 29 info sampler %llu count %d\n",
                static_cast<unsigned long long>(r->sampler), r->count);
    std::memset(r->result, 0, 4 * sizeof(float));
}

void traceTrace(void* record) {
    auto* r = static_cast<TraceRecord*>(record);
    std::printf("native 32 trace type %d mode %d normal%s direction%s ior %.9g weight%s\n",
                r->rayType, r->mode, floatList(r->normal, 3).c_str(),
                floatList(r->direction, 3).c_str(), double(r->ior),
                floatList(r->weight, 4).c_str());
    std::memset(r->result, 0, 4 * sizeof(float));
}

// Only prints: unlike the texture, info, trace and irradiance forms, it writes no result into its
// record.
void traceLight(void* record) {
    auto* r = static_cast<LightEvalRecord*>(record);
    std::printf("native 33 light index %d position%s normal%s\n", r->lightIndex,
                floatList(r->position, 3).c_str(), floatList(r->normal, 3).c_str());
}

void traceIrradiance(void* record) {
    auto* r = static_cast<IrradianceRecord*>(record);
    std::printf("native 34 irradiance normal%s weight %.9g\n", floatList(r->normal, 3).c_str(),
                double(r->weight));
    // Three floats here, where the texture, info and trace results have four.
    std::memset(r->result, 0, 3 * sizeof(float));
}

// The argument block is the top slot's view; its bytes in hexadecimal.
void printBlock(int entry, const void* block) {
    std::string bytes;
    const Frame& f = gTraced->frames[gTraced->frameIndex];
    const BufferView v = slotView(f.window[f.top]);
    // The top slot's length is used only when that slot views this very block. Otherwise, as for a
    // null block or a length of zero, the line says "none" and no bytes are read.
    if (block && v.data == block) {
        char text[4];
        for (uint32_t i = 0; i < v.length; ++i) {
            // Two digits per byte keep the dump unambiguous, since 0x0a prints as "0a"; the buffer
            // holds those digits and the terminating zero.
            std::snprintf(text, sizeof text, "%02x", v.data[i]);
            bytes += text;
        }
    }
    std::printf("native %d block %s\n", entry, bytes.empty() ? "none" : bytes.c_str());
}

template <int E>
void traceClosure(void* block, uint64_t) {
    printBlock(E, block);
}

// The result is returned by value here, so the zero answer is the return value and the block is
// left untouched.
float traceOcclusion(void* block, uint64_t) {
    printBlock(64, block);
    return 0.0f;
}

int32_t traceIntersect(const float* direction, void*, uint64_t) {
    std::printf("native 65 intersect direction%s\n", floatList(direction, 3).c_str());
    return 0;
}

void traceColour(const uint32_t* colour, uint64_t) {
    // The colour arrives as 32-bit words that hold float bits, so the pointer is reinterpreted; a
    // numeric conversion would change the values.
    std::printf("native 0 colour%s\n",
                floatList(reinterpret_cast<const float*>(colour), 4).c_str());
}
void traceDepth(float depth, uint64_t) {
    std::printf("native 1 depth %.9g\n", double(depth));
}
void traceUniform(UniformFetchRecord* r, uint32_t index) {
    std::printf("native 31 uniform index %u length %u\n", index, r->arrayLength);
}
void traceOutput(OutputRecord*, uint32_t index, const VariableDesc*) {
    std::printf("native 66 output index %u\n", index);
}

// The table stores one pointer type for functions with different signatures. The cast removes the
// compiler's check, so each function must have exactly the signature with which the interpreter
// calls that entry; calling through another type is undefined behaviour.
template <class F>
BuiltinEntry asEntry(F f) {
    return reinterpret_cast<BuiltinEntry>(f);
}

template <int... E>
void fillStates(BuiltinEntry* table, std::integer_sequence<int, E...>) {
    ((table[E] = asEntry(&traceState<E>)), ...);
}
template <int... E>
void fillClosures(BuiltinEntry* table, std::integer_sequence<int, E...>) {
    ((table[53 + E] = asEntry(&traceClosure<53 + E>)), ...);
}

void recordingTable(BuiltinEntry* table) {
    // This has to come first. It fills entries 0 to 52 with the state form, and the assignments
    // below then replace 0, 1 and 26 to 34; run later, it would overwrite them.
    fillStates(table, std::make_integer_sequence<int, 53>{}); // 2-25 and 35-52 stay
    table[0] = asEntry(traceColour);
    table[1] = asEntry(traceDepth);
    table[26] = asEntry(&traceTexture<26>);
    table[27] = asEntry(&traceTexture<27>);
    table[28] = asEntry(&traceTexture<28>);
    table[29] = asEntry(traceInfo);
    table[30] = asEntry(&traceTexture<30>);
    table[31] = asEntry(traceUniform);
    table[32] = asEntry(traceTrace);
    table[33] = asEntry(traceLight);
    table[34] = asEntry(traceIrradiance);
    fillClosures(table, std::make_integer_sequence<int, 11>{}); // 53-63
    table[64] = asEntry(traceOcclusion);
    table[65] = asEntry(traceIntersect);
    table[66] = asEntry(traceOutput);
    table[67] = asEntry(&traceTexture<67>);
}

// One value's lanes by its type: floats with %.9g, ints, bools and samplers as integers; a
// struct member by member, an array element by element.
void printValue(const ProgramImage* im, const unsigned char* p, uint32_t size, int16_t type,
                uint32_t arrayLength, std::string& out, int depth = 0) {
    // A type code of zero or more is an index into the image's own type records, while a negative
    // one is a built-in type. An array length of 0 means a plain value, which is treated as one
    // element.
    const uint32_t elementSize = type >= 0 ? valueSizeIn(im, type) : typeValueSize(type);
    const uint32_t count = arrayLength ? arrayLength : 1;
    for (uint32_t e = 0; e < count && elementSize > 0; ++e) {
        const uint32_t at = e * elementSize;
        // Elements that do not fit whole are not printed: with 16-byte elements and 40 bytes, the
        // third would end at 48, so two are shown. The 64-bit sum cannot wrap around.
        if (uint64_t(at) + elementSize > size) {
            break;
        }
        if (type >= 0) {
            const TypeRecord* t = imageType(im, uint32_t(type));
            const VariableDesc* members = typeMembers(t);
            // The depth limit ends the recursion at 16 levels, whatever the type records refer to.
            for (uint32_t k = 0; k < typeMemberCount(t) && depth < 16; ++k) {
                const VariableDesc* d = &members[k];
                const uint32_t offset = variableOffset(d);
                // Skipping such a member keeps the unsigned subtraction below from wrapping to a
                // huge size. An offset equal to the element size leaves 0 bytes, and the nested
                // call then prints nothing.
                if (offset > elementSize) {
                    continue;
                }
                printValue(im, p + at + offset, elementSize - offset, variableType(d),
                           variableArrayLength(d), out, depth + 1);
            }
            continue;
        }
        const int element = typeElementCode(type);
        // Matrices are tested by their code range in addition to the element code, so their lanes
        // are printed as floats too.
        const bool floats = element == kTypeFloat || (type >= kTypeMat2 && type <= kTypeMat4);
        for (uint32_t lane = 0; lane < elementSize / 4; ++lane) {
            char text[32];
            uint32_t bitsOf;
            // Copying the bytes avoids any demand on the alignment of p and any aliasing trouble
            // in reading one lane as an integer or a float.
            std::memcpy(&bitsOf, p + at + 4 * lane, 4);
            if (floats) {
                float f;
                std::memcpy(&f, &bitsOf, 4);
                std::snprintf(text, sizeof text, " %.9g", double(f));
            } else {
                // Lanes print as signed numbers, so a lane with all bits set shows as -1.
                std::snprintf(text, sizeof text, " %d", int32_t(bitsOf));
            }
            out += text;
        }
    }
}

// One run on a fresh machine without built-ins or natives, then the status and every global.
int runImage(const AssembledImage& a, const AsmArgs& args) {
    const uint64_t contextWord = args.contextWord;
    const ProgramImage* im = a.image();
    // Every entry starts null, and without tracing the table stays that way.
    BuiltinEntry table[kBuiltinCount] = {};
    if (args.traceNatives) {
        recordingTable(table);
    }
    // The nulls are applied after the recording functions, so --null 26,31 punches holes in a
    // traced table. The range check has to come before the write, since the numbers come straight
    // from the command line.
    for (int e : args.nullEntries) {
        if (e < 0 || e >= kBuiltinCount) {
            std::fprintf(stderr, "kova glsl: --null %d is not an entry of 0..67\n", e);
            return 1;
        }
        table[e] = nullptr;
    }
    const BuiltinEntry* owner = table;
    // One table for one machine, so only list[0] is used. The table is a local array that stays
    // alive until after destroyMachines, which matters if the machine keeps the pointer.
    Machine** list = createMachines(&owner, 1);
    if (!list) {
        std::fprintf(stderr, "kova glsl: cannot make a machine\n");
        return 1;
    }
    StartupInfo startup{};
    startup.reserved = -1;
    // The word is passed on as the bits of a pointer and is not dereferenced here.
    startup.context = reinterpret_cast<void*>(uintptr_t(contextWord));
    Machine* m = list[0];
    gTraced = m;
    const uint32_t code = runProgram(m, im, &startup);
    std::printf("status %u \"%s\"\n", code, resultMessage(int(code)));
    const VariableDesc* globals = imageGlobals(im);
    // The smaller of the two counts keeps the index inside both the image's globals and the
    // machine's slots.
    const uint32_t count = std::min<uint32_t>(imageGlobalCount(im), m->globalSlotCount);
    for (uint32_t i = 0; i < count; ++i) {
        const VariableDesc* d = &globals[i];
        const Slot& s = m->slots[i];
        std::string lanes;
        // Buffer globals are reached through a view, and one without data prints nothing after the
        // equals sign. Other globals lie in the slot itself, so the size of its lanes is the limit
        // and array length 0 asks for a single value.
        if (variableInBuffer(d)) {
            const BufferView v = slotView(s);
            if (v.data) {
                printValue(im, v.data, v.length, variableType(d), variableArrayLength(d), lanes);
            }
        } else {
            printValue(im, valueArea(s), sizeof s.lanes, variableType(d), 0, lanes);
        }
        std::printf("global \"%s\" =%s\n", a.globalNames[i].c_str(), lanes.c_str());
    }
    destroyMachines(list);
    return 0;
}

// Without --run the image is only described, so a listing that assembles but would fail
// verification can still be inspected. The options for tracing, null entries and the context word
// are read only by runImage and have no effect here.
int runAsm(const AsmArgs& args) {
    std::ifstream in(args.listing, std::ios::binary);
    std::stringstream text;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty listing
    // takes this error path as well as an unreadable one.
    if (!in || !(text << in.rdbuf())) {
        std::fprintf(stderr, "kova glsl: cannot read %s\n", args.listing.c_str());
        return 1;
    }
    const ListingResult r = assembleListing(text.str());
    if (!r.image) {
        std::fprintf(stderr, "kova glsl: %s: %s\n", args.listing.c_str(), r.error.c_str());
        return 1;
    }
    if (args.run) {
        // A listing is outside input: it runs only when it keeps what the machine relies on.
        if (const std::string e = verifyImage(r.image->image()); !e.empty()) {
            std::fprintf(stderr, "kova glsl: %s: %s\n", args.listing.c_str(), e.c_str());
            return 1;
        }
        return runImage(*r.image, args);
    }
    const ProgramImage* im = r.image->image();
    std::printf("version %u\n", imageVersion(im));
    std::printf("entry %d\n", imageEntry(im));
    std::printf("functions %u\n", imageFunctionCount(im));
    std::printf("globals %u\n", imageGlobalCount(im));
    std::printf("types %zu\n", r.image->typeNames.size());
    std::printf("written-outputs %d\n", imageField(im, layout::kWrittenOutputCount));
    std::printf("reset-capacity %d\n", imageField(im, layout::kResetCapacity));
    // Names and field offsets come from the listing format's own table, so an entry added there is
    // printed here without a change to this loop.
    for (const ListingSpecial& s : listingSpecials()) {
        std::printf("%s %d\n", s.name, imageField(im, s.offset));
    }
    const VariableDesc* globals = imageGlobals(im);
    for (uint32_t i = 0; i < imageGlobalCount(im); ++i) {
        const VariableDesc* g = &globals[i];
        std::printf("global %u \"%s\" type %d flags 0x%X array %u size %u\n", i,
                    r.image->globalNames[i].c_str(), variableType(g), variableFlags(g),
                    variableArrayLength(g), variableByteSize(g));
    }
    for (uint32_t i = 0; i < imageFunctionCount(im); ++i) {
        const FunctionRecord* f = imageFunction(im, i);
        std::printf("function %u \"%s\" params %u locals %u code %u\n", i,
                    r.image->functionNames[i].c_str(), functionParamCount(f), functionLocalCount(f),
                    functionCodeSize(f));
    }
    return 0;
}

const kovatool::Command<AsmArgs> kAsm{
    "glsl asm", "assemble a listing and print its image",
    "Assembles LISTING (the interpreter's listing format, shader/glsl/glvm/README.md) and\n"
    "prints the image's header fields, then `global I \"NAME\" type CODE flags 0xF array N size\n"
    "B` for each global and `function I \"NAME\" params P locals L code C` for each function.\n"
    "An error in the listing is printed with its line.\n"
    "With --run the image is checked (its code decodes and ends, jumps land on instructions,\n"
    "lane counts and indices fit, the operand stack keeps one depth at each instruction and\n"
    "returns empty) and runs once on a fresh machine without built-ins or natives, and\n"
    "`status CODE \"MESSAGE\"` is printed, then `global \"NAME\" = V ...` for every global: its\n"
    "lanes by type (floats %.9g, ints and bools as integers), a buffer global element by\n"
    "element. A run that fails (status not 0) still exits 0. With --trace-natives the machine's\n"
    "68 built-ins record: each call prints `native E ...` with its arguments as it happens\n"
    "(state forms `out COUNT INDEX`; texture, info, trace, light and irradiance records;\n"
    "closure and occlusion blocks in hexadecimal; intersect directions), and results of a known\n"
    "size are written as zeros. --null E,... leaves the listed entries null.\n",
    [](CLI::App& app, AsmArgs& a) {
        app.add_option("LISTING", a.listing, "the listing file")->required();
        app.add_flag("--run", a.run, "run the image once and print its globals");
        app.add_option("--context-word", a.contextWord, "the run's context word (default 0)");
        app.add_flag("--trace-natives", a.traceNatives,
                     "run with 68 recording built-ins that print each call");
        // The delimiter lets one option carry several entries, so 26,31 arrives as two integers;
        // runImage checks their range.
        app.add_option("--null", a.nullEntries, "built-in entries left null (E,...)")
            ->delimiter(',');
    },
    runAsm};

} // namespace

} // namespace kovatool
