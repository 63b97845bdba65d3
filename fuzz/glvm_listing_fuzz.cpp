// Arbitrary text through the GLSL interpreter's listing assembler: an error or an image, never
// a crash, a read out of bounds or unbounded work. An image's records are walked through the
// interpreter's accessors, and its code is decoded to its end; an image that keeps the
// machine's guarantees (verifyImage) runs once on a fresh machine without built-ins.
#include "shader/glsl/glvm/image.h"
#include "shader/glsl/glvm/listing.h"
#include "shader/glsl/glvm/machine.h"
#include "shader/glsl/glvm/opcodes.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/verify.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace glvm_detail;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void walkVariables(const ProgramImage* im, const VariableDesc* v, uint32_t count) {
    check(count == 0 || v != nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = variableByteSize(&v[i]);
        if (const unsigned char* init = variableInitial(&v[i])) {
            volatile unsigned char sink = 0;
            for (uint32_t b = 0; b < size; ++b) {
                sink = sink ^ init[b];
            }
        }
        check(variableType(&v[i]) < 0 || imageType(im, uint32_t(variableType(&v[i]))));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ListingResult r =
        assembleListing(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r.image) {
        check(r.error.rfind("line ", 0) == 0);
        return 0;
    }
    const ProgramImage* im = r.image->image();
    walkVariables(im, imageGlobals(im), imageGlobalCount(im));
    for (uint32_t i = 0; i < imageFunctionCount(im); ++i) {
        const FunctionRecord* f = imageFunction(im, i);
        check(f != nullptr);
        walkVariables(im, functionLocals(f), functionLocalCount(f));
        const unsigned char* code = imageCodeBase(im) + functionCodeOffset(f);
        const uint32_t length = functionCodeSize(f);
        for (uint32_t at = 0; at < length;) {
            const uint32_t n = instructionLength(code + at, length - at);
            check(n != 0);
            at += n;
        }
    }
    for (uint32_t t = 0; t < r.image->typeNames.size(); ++t) {
        const TypeRecord* rec = imageType(im, t);
        walkVariables(im, typeMembers(rec), typeMemberCount(rec));
    }
    if (verifyImage(im).empty()) {
        Machine** list = createMachines(nullptr, 1);
        check(list != nullptr);
        StartupInfo startup{};
        startup.reserved = -1;
        const uint32_t code = runProgram(list[0], im, &startup);
        check(code <= 25);
        check(list[0]->runState == 0);
        destroyMachines(list);
    }
    return 0;
}
