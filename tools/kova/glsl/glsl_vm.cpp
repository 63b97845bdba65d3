// kova glsl codes and kova glsl asm: the GLSL interpreter's tables and images, for a person to
// read against a run (the group itself is registered in glsl.cpp).
#include "tools/kova/command.h"

#include "shader/glsl/glvm/image.h"
#include "shader/glsl/glvm/listing.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/values.h"

#include <cstdio>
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
};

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
    "An error in the listing is printed with its line.\n",
    [](CLI::App& app, AsmArgs& a) {
        app.add_option("LISTING", a.listing, "the listing file")->required();
    },
    runAsm};

} // namespace

} // namespace kovatool
