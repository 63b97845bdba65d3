// Runs of assembled listings for the interpreter's tests: one machine with an optional builtin
// table, a startup info, and checks of the machine's pool after a run.
#pragma once

#include "shader/glsl/glvm/listing.h"
#include "shader/glsl/glvm/machine.h"
#include "shader/glsl/glvm/run.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace glvm_detail::testing {

// The image of a listing; a test failure (and an empty image) on an assembler error.
std::unique_ptr<AssembledImage> assemble(std::string_view listing);

class Vm {
public:
    explicit Vm(std::string_view listing, const BuiltinEntry* table = nullptr);
    explicit Vm(const BuiltinEntry* table = nullptr); // no image yet
    ~Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    uint32_t run() { return runProgram(m, image(), &startup); }
    const ProgramImage* image() const { return assembled ? assembled->image() : nullptr; }

    // Global NAME's slot, local v of the entry window (valid after a run too).
    Slot& global(std::string_view name);
    Slot& entryLocal(uint32_t v) { return m->slots[m->globalSlotCount + v]; }
    float globalFloat(std::string_view name, int lane = 0);
    int32_t globalInt(std::string_view name, int lane = 0);

    // Empty when every block of the pool but the global buffers and the machine's two tables
    // is free, else what is held besides.
    std::string poolLeaks() const;

    std::unique_ptr<AssembledImage> assembled;
    Machine** list = nullptr;
    Machine* m = nullptr;
    StartupInfo startup{};
};

// The float bits of a lane, and a lane of float bits.
uint32_t bits(float f);
float fromBits(uint32_t b);

} // namespace glvm_detail::testing
