// OSO text from the fuzzer loaded into a shading system with a table of test closures, built
// into a one-layer group and executed three times with different globals, every renderer
// service answering through a recording object. Refusals and run-time errors go through the
// handler; nothing may crash, and every execute stays within the instruction budget.
#include "OSL/oslexec.h"

#include "kovaosl/inspect.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Loads the input as a compiled shader and, if accepted, runs it as the single layer of a group,
// turning the closure result of each run into text. Recording supplies the matrices, attributes,
// texture values and trace hits the shader asks for, while QuietHandler drops the messages.
// Services, handler and closures must be in place before the shader is loaded, and the group must
// be ended before it executes.
class QuietHandler final : public OIIO::ErrorHandler {
public:
    void operator()(int, const std::string&) override {}
};

class Recording final : public OSL::RendererServices {
public:
    size_t calls = 0;
    bool get_matrix(OSL::ShaderGlobals*, OSL::Matrix44& m, OIIO::ustring) override {
        ++calls;
        m = OSL::Matrix44();
        return true;
    }
    bool get_attribute(OSL::ShaderGlobals*, bool, OIIO::ustring, OIIO::TypeDesc type, OIIO::ustring,
                       void* val) override {
        ++calls;
        // Only a plain float is answered, so exactly four bytes are written to val; for other
        // types val stays untouched and the lookup fails.
        if (type == OIIO::TypeFloat) {
            const float v = 0.5f;
            std::memcpy(val, &v, sizeof v);
            return true;
        }
        return false;
    }
    bool texture(OIIO::ustring, TextureHandle*, TexturePerthread*, OSL::TextureOpt&,
                 OSL::ShaderGlobals*, float s, float, float, float, float, float, int n,
                 float* result, float*, float*) override {
        ++calls;
        // Fills exactly the n channels requested, each with the s coordinate, so the result varies
        // with the shader's input.
        for (int i = 0; i < n; ++i) {
            result[i] = s;
        }
        return true;
    }
    bool trace(OSL::TraceOpt&, OSL::ShaderGlobals*, const OSL::Vec3&, const OSL::Vec3&,
               const OSL::Vec3&, const OSL::Vec3&, const OSL::Vec3&, const OSL::Vec3&) override {
        ++calls;
        return true;
    }
};

// Sets the int at byte 16, which is double_sided in the diffuse layout. It is registered for
// diffuse alone: in microfacet, bytes 16 to 19 belong to the vector that starts at 8.
void setup(OSL::RendererServices*, int, void* data) {
    const int one = 1;
    std::memcpy(static_cast<char*>(data) + 16, &one, sizeof one);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    QuietHandler handler;
    Recording services;
    OSL::ShadingSystem ss(&services, nullptr, &handler);
    // Ends shaders whose loops would otherwise run on without limit.
    ss.attribute("max_instructions", 20000);
    // Each row gives type, byte offset, keyword and size; a null keyword marks a positional
    // argument. The offsets are packed, 12 + 4 + 4 = 20, and the closing row carries that total
    // with the alignment, 4.
    static const OSL::ClosureParam diffuse[] = {{OSL::TypeVector, 0, nullptr, 12},
                                                {OSL::TypeFloat, 12, "roughness", 4},
                                                {OSL::TypeInt, 16, "double_sided", 4},
                                                {OIIO::TypeDesc(), 20, nullptr, 4}};
    // The string takes 8 bytes as a pointer, so the block is aligned to 8: the last float ends at
    // 28 and the total rounds up to 32.
    static const OSL::ClosureParam microfacet[] = {{OSL::TypeString, 0, nullptr, 8},
                                                   {OSL::TypeVector, 8, nullptr, 12},
                                                   {OSL::TypeFloat, 20, nullptr, 4},
                                                   {OSL::TypeFloat, 24, "eta", 4},
                                                   {OIIO::TypeDesc(), 32, nullptr, 8}};
    ss.register_closure("diffuse", 0, diffuse, nullptr, setup);
    ss.register_closure("microfacet", 4, microfacet, nullptr, nullptr);
    if (!ss.LoadMemoryCompiledShader("s", text)) {
        return 0;
    }
    OSL::ShaderGroupRef group = ss.ShaderGroupBegin("fuzz");
    ss.Shader("surface", "s", "l");
    ss.ShaderGroupEnd();
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
    for (int i = 0; i < 3; ++i) {
        // Run 0 has u = 0 and v = 1; run 1 has u = 0.25, v = 0.75 and a flipped normal; run 2 has
        // u = 0.5, v = 0.5 and is marked backfacing.
        OSL::ShaderGlobals sg{};
        sg.P = OSL::Vec3(static_cast<float>(i), 1.0f, -2.0f);
        sg.N = OSL::Vec3(0.0f, 0.0f, i == 1 ? -1.0f : 1.0f);
        sg.I = OSL::Vec3(0.0f, 0.0f, -1.0f);
        sg.u = 0.25f * static_cast<float>(i);
        sg.v = 1.0f - sg.u;
        sg.backfacing = i == 2;
        ss.execute(ctx, *group, sg, true);
        (void)kovaosl::closureText(sg.Ci);
    }
    // The context was obtained with ti, so it is released before ti is destroyed.
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
    return 0;
}
