/*
 * Runs one program on a single interpreter machine and supplies the native functions the program
 * calls. The constructor fills a table of natives and creates the machine, set parses text into a
 * uniform's storage, and run executes the image once. Natives receive no harness pointer, so run
 * passes them the inputs and the place for the colour through a thread-local record that is valid
 * only during that call. Texture lookups answer with their own coordinates, which makes results
 * predictable without any image.
 */
#include "tools/kova/glsl/glsl_harness.h"

#include "shader/glsl/glvm/image.h"
#include "shader/glsl/glvm/machine.h"
#include "shader/glsl/glvm/native_records.h"
#include "shader/glsl/glvm/run.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kovatool::glsl {

namespace {

using namespace glvm_detail;

// The run in progress: the natives answer from it (a machine belongs to one thread).
struct Inputs {
    std::array<float, 4> texcoord{};
    std::array<float, 2> fragcoord{};
    RunResult* result = nullptr;
};
thread_local Inputs gInputs;

void fragColor(const uint32_t* colour, uint64_t) {
    // Copies the four lanes as raw bits; the result's array reads them as floats.
    std::memcpy(gInputs.result->color.data(), colour, 16);
}
void fragCoord(void* out, int32_t, int32_t, uint64_t) {
    const float v[4] = {gInputs.fragcoord[0], gInputs.fragcoord[1], 0.0f, 1.0f};
    std::memcpy(out, v, sizeof v);
}
void texCoord(void* out, int32_t count, int32_t index, uint64_t) {
    // An index outside the array leaves the output untouched.
    if (index < 0 || index >= count)
        return;
    float v[4] = {};
    if (index == 0)
        std::memcpy(v, gInputs.texcoord.data(), sizeof v);
    // Each element takes 16 bytes, so index 1 lands at bytes 16 to 31. Elements other than 0 are
    // written as zeros.
    std::memcpy(static_cast<unsigned char*>(out) + 16 * index, v, sizeof v);
}
void zeros(void* out, int32_t, int32_t, uint64_t) {
    std::memset(out, 0, 16);
}
void lookup(TextureCallRecord* r) {
    // Missing coordinates become 0 and the last lane is fixed at 1, so a lookup at (u, v) answers
    // (u, v, 0, 1).
    const int n = r->coordinates ? r->coordinateCount : 0;
    const float v[4] = {n > 0 ? r->coordinates[0] : 0.0f, n > 1 ? r->coordinates[1] : 0.0f,
                        n > 2 ? r->coordinates[2] : 0.0f, 1.0f};
    std::memcpy(r->result, v, sizeof v);
}

template <class F>
BuiltinEntry entry(F f) {
    // The cast drops the signature so that differing functions fit one table. Each must therefore
    // sit in a slot that is called with its real parameters.
    return reinterpret_cast<BuiltinEntry>(f);
}

bool integerType(int code) {
    return code == KUtils::kGlslBool || code == KUtils::kGlslInt ||
           (code >= KUtils::kGlslIvec2 && code <= KUtils::kGlslBvec4);
}

int components(int code) {
    if (code == KUtils::kGlslBool || code == KUtils::kGlslInt || code == KUtils::kGlslFloat)
        return 1;
    if (code >= KUtils::kGlslVec2 && code <= KUtils::kGlslBvec4)
        return 2 + (code - KUtils::kGlslVec2) % 3;
    if (code >= KUtils::kGlslMat2 && code <= KUtils::kGlslMat4)
        return (2 + code - KUtils::kGlslMat2) * (2 + code - KUtils::kGlslMat2);
    return 0;
}

} // namespace

bool endedByProgram(std::uint32_t status) {
    return status == 0 || status == 13 || status == 14 || status == 18;
}

Harness::Harness(KUtils::GlslProgram* program) : program_(program) {
    // Slots that are not assigned below stay null.
    BuiltinEntry table[kBuiltinCount] = {};
    table[0] = entry(fragColor);
    table[2] = entry(fragCoord);
    table[21] = entry(texCoord);
    table[23] = entry(zeros);
    table[24] = entry(zeros);
    table[25] = entry(zeros);
    table[26] = entry(lookup);
    table[28] = entry(lookup);
    table[30] = entry(lookup);
    const BuiltinEntry* owner = table;
    machines_ = createMachines(&owner, 1);
}

Harness::~Harness() {
    // The machine goes before the program whose image it ran.
    destroyMachines(machines_);
    program_->release();
}

// Nothing is stored until every item has parsed and the count matches, so a refused list leaves
// the uniform as it was. Booleans are given as integers; "true" is refused.
std::string Harness::set(const std::string& name, const std::string& values) {
    KUtils::GlslUniformIterator* it = program_->uniforms();
    bool found = false;
    while (it->next())
        if (std::strcmp(it->name(), name.c_str()) == 0) {
            found = true;
            break;
        }
    std::string error;
    if (!found) {
        error = "no uniform '" + name + "'";
    } else if (it->arrayLength() != 0 || components(it->typeCode()) == 0) {
        error = "uniform '" + name + "' cannot be set from the command line";
    } else {
        const int count = components(it->typeCode());
        std::vector<std::uint32_t> lanes;
        std::size_t start = 0;
        while (error.empty()) {
            const std::size_t comma = values.find(',', start);
            // For the last item comma is npos, and the oversized length makes substr take the rest
            // of the text.
            const std::string item = values.substr(start, comma - start);
            char* end = nullptr;
            errno = 0;
            std::uint32_t bits = 0;
            if (integerType(it->typeCode())) {
                const long v = std::strtol(item.c_str(), &end, 10);
                // long may be 64 bits wide, so 3000000000 can parse without an error and has to be
                // refused here.
                if (v < INT32_MIN || v > INT32_MAX)
                    errno = ERANGE;
                const std::int32_t i = std::int32_t(v);
                std::memcpy(&bits, &i, 4);
            } else {
                const float f = std::strtof(item.c_str(), &end);
                std::memcpy(&bits, &f, 4);
            }
            // The empty test also refuses a trailing comma, as in "1,".
            if (item.empty() || *end != '\0' || errno != 0)
                error = "'" + item + "' is not a value for uniform '" + name + "'";
            lanes.push_back(bits);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        if (error.empty() && int(lanes.size()) != count)
            error = "uniform '" + name + "' takes " + std::to_string(count) + " values, not " +
                    std::to_string(lanes.size());
        if (error.empty())
            std::memcpy(it->dataPointer(), lanes.data(), 4 * lanes.size());
    }
    it->release();
    return error;
}

RunResult Harness::run(const std::array<float, 4>& texcoord,
                       const std::array<float, 2>& fragcoord) {
    RunResult result;
    gInputs = {texcoord, fragcoord, &result};
    StartupInfo startup{};
    startup.reserved = -1;
    // A changed generation makes the machine read the uniforms again from the image.
    static std::uint32_t generation = 0;
    startup.uniformGeneration = ++generation;
    result.status =
        runProgram(machines_[0], static_cast<const ProgramImage*>(program_->image()), &startup);
    // The record points at this call's local result, so the pointer must not outlast the run.
    gInputs.result = nullptr;
    return result;
}

} // namespace kovatool::glsl
