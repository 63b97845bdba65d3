// kova glsl codes and kova glsl asm: the GLSL interpreter's tables and images, for a person to
// read against a run (the group itself is registered in glsl.cpp).
#include "tools/kova/command.h"

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/image.h"
#include "shader/glsl/glvm/listing.h"
#include "shader/glsl/glvm/machine.h"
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

namespace kovatool {

namespace {

using namespace glvm_detail;

int runCodes() {
    for (int code = 0; code <= kResultCodeCount; ++code) {
        std::printf("code %d \"%s\"\n", code, resultMessage(code));
    }
    for (int code = kTypeBool; code <= kTypeLastSampler; ++code) {
        std::printf("type %d value %u element %u\n", code, typeValueSize(code),
                    typeElementSize(code));
    }
    return 0;
}

const kovatool::Command<int> kCodes{
    "glsl codes", "the result codes and the type sizes",
    "Prints `code N \"MESSAGE\"` for the result codes 0 to 25 and for 26, which stands for any\n"
    "other code, then `type CODE value V element E` for the type codes -100 to -78.\n",
    nullptr, [](const int&) { return runCodes(); }};

struct AsmArgs {
    std::string listing;
    bool run = false;
    uint64_t contextWord = 0;
};

// One value's lanes by its type: floats with %.9g, ints, bools and samplers as integers; a
// struct member by member, an array element by element.
void printValue(const ProgramImage* im, const unsigned char* p, uint32_t size, int16_t type,
                uint32_t arrayLength, std::string& out, int depth = 0) {
    const uint32_t elementSize = type >= 0 ? valueSizeIn(im, type) : typeValueSize(type);
    const uint32_t count = arrayLength ? arrayLength : 1;
    for (uint32_t e = 0; e < count && elementSize > 0; ++e) {
        const uint32_t at = e * elementSize;
        if (uint64_t(at) + elementSize > size) {
            break;
        }
        if (type >= 0) {
            const TypeRecord* t = imageType(im, uint32_t(type));
            const VariableDesc* members = typeMembers(t);
            for (uint32_t k = 0; k < typeMemberCount(t) && depth < 16; ++k) {
                const VariableDesc* d = &members[k];
                const uint32_t offset = variableOffset(d);
                if (offset > elementSize) {
                    continue;
                }
                printValue(im, p + at + offset, elementSize - offset, variableType(d),
                           variableArrayLength(d), out, depth + 1);
            }
            continue;
        }
        const int element = typeElementCode(type);
        const bool floats = element == kTypeFloat || (type >= kTypeMat2 && type <= kTypeMat4);
        for (uint32_t lane = 0; lane < elementSize / 4; ++lane) {
            char text[32];
            uint32_t bitsOf;
            std::memcpy(&bitsOf, p + at + 4 * lane, 4);
            if (floats) {
                float f;
                std::memcpy(&f, &bitsOf, 4);
                std::snprintf(text, sizeof text, " %.9g", double(f));
            } else {
                std::snprintf(text, sizeof text, " %d", int32_t(bitsOf));
            }
            out += text;
        }
    }
}

// One run on a fresh machine without built-ins or natives, then the status and every global.
int runImage(const AssembledImage& a, uint64_t contextWord) {
    const ProgramImage* im = a.image();
    Machine** list = createMachines(nullptr, 1);
    if (!list) {
        std::fprintf(stderr, "kova glsl: cannot make a machine\n");
        return 1;
    }
    StartupInfo startup{};
    startup.reserved = -1;
    startup.context = reinterpret_cast<void*>(uintptr_t(contextWord));
    Machine* m = list[0];
    const uint32_t code = runProgram(m, im, &startup);
    std::printf("status %u \"%s\"\n", code, resultMessage(int(code)));
    const VariableDesc* globals = imageGlobals(im);
    const uint32_t count = std::min<uint32_t>(imageGlobalCount(im), m->globalSlotCount);
    for (uint32_t i = 0; i < count; ++i) {
        const VariableDesc* d = &globals[i];
        const Slot& s = m->slots[i];
        std::string lanes;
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

int runAsm(const AsmArgs& args) {
    std::ifstream in(args.listing, std::ios::binary);
    std::stringstream text;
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
        return runImage(*r.image, args.contextWord);
    }
    const ProgramImage* im = r.image->image();
    std::printf("version %u\n", imageVersion(im));
    std::printf("entry %d\n", imageEntry(im));
    std::printf("functions %u\n", imageFunctionCount(im));
    std::printf("globals %u\n", imageGlobalCount(im));
    std::printf("types %zu\n", r.image->typeNames.size());
    std::printf("written-outputs %d\n", imageField(im, layout::kWrittenOutputCount));
    std::printf("reset-capacity %d\n", imageField(im, layout::kResetCapacity));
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
    "element. A run that fails (status not 0) still exits 0.\n",
    [](CLI::App& app, AsmArgs& a) {
        app.add_option("LISTING", a.listing, "the listing file")->required();
        app.add_flag("--run", a.run, "run the image once and print its globals");
        app.add_option("--context-word", a.contextWord, "the run's context word (default 0)");
    },
    runAsm};

} // namespace

} // namespace kovatool
