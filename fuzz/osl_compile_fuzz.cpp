// OSL source from the fuzzer through the compiler, without include folders: every failure is the
// compiler's message; a success must be OSO that OSLQuery reads and the shading system loads
// (only an opcode of a declared prototype outside the interpreter's set may be refused), and
// three executes under a small budget must not crash.
#include "OSL/oslcomp.h"
#include "OSL/oslexec.h"
#include "OSL/oslquery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Quiet final : public OIIO::ErrorHandler {
public:
    void operator()(int code, const std::string& message) override {
        ++count;
        if (code == EH_ERROR) {
            last = message;
        }
    }
    int count = 0;
    std::string last;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    Quiet quiet;
    OSL::OSLCompiler compiler(&quiet);
    std::string oso;
    const std::vector<std::string> options = {"-D__KOVA_OSL__=110", "-O2"};
    if (!compiler.compile_buffer(source, oso, options)) {
        if (!oso.empty() || quiet.count == 0) {
            std::abort();
        }
        return 0;
    }
    OSL::OSLQuery q;
    if (!q.open_bytecode(oso)) {
        std::abort();
    }
    Quiet runtime;
    OSL::ShadingSystem ss(nullptr, nullptr, &runtime);
    ss.attribute("max_instructions", 20000);
    if (!ss.LoadMemoryCompiledShader("s", oso)) {
        // The compiler emits only the interpreter's opcodes, but a prototype's name as it is.
        if (runtime.last.find("unknown opcode") == std::string::npos) {
            std::abort();
        }
        return 0;
    }
    OSL::ShaderGroupRef group = ss.ShaderGroupBegin("fuzz");
    ss.Shader("surface", "s", "l");
    ss.ShaderGroupEnd();
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
    for (int i = 0; i < 3; ++i) {
        OSL::ShaderGlobals sg{};
        sg.P = OSL::Vec3(static_cast<float>(i), 1.0f, -2.0f);
        sg.N = OSL::Vec3(0.0f, 0.0f, 1.0f);
        sg.u = 0.25f * static_cast<float>(i);
        ss.execute(ctx, *group, sg, true);
    }
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
    return 0;
}
