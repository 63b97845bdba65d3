// `kova glsl run`'s harness: one kind-0 program, its uniforms set through the iterator, and runs
// of its image on one machine of the interpreter with the tool's test natives.
#pragma once

#include "platform/kova/glsl/glsl_core.h"

#include <array>
#include <cstdint>
#include <string>

namespace glvm_detail {
struct Machine;
}

namespace kovatool::glsl {

struct RunResult {
    std::array<float, 4> color{0.0f, 0.0f, 0.0f, 1.0f}; // the start colour until entry 0 writes
    std::uint32_t status = 0;
};

class Harness {
public:
    // Takes the program (released with the harness).
    explicit Harness(KUtils::GlslProgram* program);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Writes NAME's value through the iterator's data pointer from a comma list of its
    // components ("1,0,0"); empty on success, else why not.
    std::string set(const std::string& name, const std::string& values);

    // One run with gl_TexCoord[0] and gl_FragCoord.xy as given.
    RunResult run(const std::array<float, 4>& texcoord, const std::array<float, 2>& fragcoord);

    bool ok() const { return machines_ != nullptr; }

private:
    KUtils::GlslProgram* program_;
    glvm_detail::Machine** machines_ = nullptr;
};

// A run that ended by the program: completed, discarded, without an output, or halted.
bool endedByProgram(std::uint32_t status);

} // namespace kovatool::glsl
