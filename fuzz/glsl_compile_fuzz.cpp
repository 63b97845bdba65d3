// libFuzzer harness: the fuzzer's bytes compiled as GLSL source for each back-end kind in turn
// (the first byte picks it), every uniform of the program reflected, and its interpreter image
// (lowered, emitted and verified by the compile) verified and disassembled again.
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/glsl_image.h"

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KUtils::GlslCore* core = KUtils::queryGlslCore();
    KUtils::GlslCompileOptions options;
    options.backendKind = size > 0 ? data[0] % 3 : 1;
    options.nativePrefix = "max_";
    const KUtils::GlslCompileResult result = core->compileFromSource(
        std::string_view(reinterpret_cast<const char*>(data), size), options);
    if (result.success) {
        KUtils::GlslProgram* program = result.program;
        KUtils::GlslUniformIterator* it = program->uniforms();
        std::uint8_t sink = 0;
        while (it->next()) {
            sink ^= static_cast<std::uint8_t>(std::strlen(it->name()) + it->typeCode() +
                                              it->byteSize() + it->arrayLength() + it->flags());
            const auto* value = static_cast<const std::uint8_t*>(it->dataPointer());
            for (std::uint32_t k = 0; k < it->byteSize(); ++k)
                sink ^= value[k];
            for (int k = 0; k < 16; ++k)
                sink ^= it->defaultValue()[k];
        }
        it->release();
        if (!program->ready() || !KUtils::glsl_image::verifyImage(program->image()).empty())
            __builtin_trap(); // every program carries an image that keeps the guarantees
        (void)KUtils::glsl_image::dumpProgram(*program).size();
        (void)program->resultKind();
        (void)program->warnings().size();
        (void)program->serialise(sink & 1);
        program->release();
    } else if (result.program != nullptr || result.error.code() == 0 ||
               std::string_view(result.error.what()).rfind("internal:", 0) == 0) {
        __builtin_trap(); // a failure must carry its error and no program
    }
    core->release();
    return 0;
}
