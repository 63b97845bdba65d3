// The GLSL core's compile with reflection against glslang's TShader::parse of the same text
// alone (the same preamble, options and resources), on shaders of 20, 200 and 2,000 lines.
// The surface's preamble is part of the parse: without it these shaders do not compile.
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/glsl_preamble.h"

#include <benchmark/benchmark.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <string>

namespace {

// A shader of about `lines` lines: uniforms with initialisers, helper functions with loops and
// branches, and a main that calls them and a closure.
std::string shaderOfLines(int lines) {
    std::string text = "#version 120\n#pragma kova uniform tint color\n";
    text += "uniform vec3 tint = vec3(0.8, 0.4, 0.2);\nuniform sampler2D map;\n";
    int written = 4;
    int functions = 0;
    // Each pass emits one gain uniform and one ten-line function, 11 lines in all. The bound of 12
    // leaves room for main: for 200 lines it stops after 17 functions, with written at 191.
    while (written + 12 < lines) {
        const std::string n = std::to_string(functions++);
        text += "uniform float gain" + n + " = " + n + ".5;\n";
        text += "vec3 shade" + n + "(vec3 n, vec2 uv) {\n";
        text += "    vec3 c = texture2D(map, uv * gain" + n + ").rgb * tint;\n";
        text += "    for (int i = 0; i < 4; ++i) {\n";
        text += "        if (dot(n, kv_Direction) > float(i) * 0.25)\n";
        text += "            c += vec3(0.1) * max(0.0, dot(n, kv_Normal));\n";
        text += "        else\n";
        text += "            c *= 0.9;\n";
        text += "    }\n";
        text += "    return clamp(c, 0.0, 1.0);\n";
        text += "}\n";
        written += 11;
    }
    text += "void main() {\n    vec3 c = vec3(0.0);\n";
    written += 2;
    // Calls are added only while the line budget has room. For 200 lines written goes from 193 to
    // 197, so main calls the first four helpers.
    for (int k = 0; k < functions && written + 3 < lines; ++k, ++written)
        text += "    c += shade" + std::to_string(k) + "(kv_Normal, kv_VertexData[0].xy);\n";
    // These two closing lines are not added to written, which is why the padding loop below
    // reserves 2.
    text += "    brdf_kv_diffuse(c, kv_Normal, 0.0, vec3(0.0));\n}\n";
    // Fills up to the exact count: for 200 lines one padding line takes written to 198, and the
    // two closing lines make 200.
    while (written + 2 < lines) {
        text += "// padding\n";
        ++written;
    }
    return text;
}

void BM_GlslangParse(benchmark::State& state) {
    const std::string text = shaderOfLines(static_cast<int>(state.range(0)));
    const std::string preamble(KUtils::glslPreamble());
    // glslang needs its process-wide setup before the first TShader is used; it stays outside the
    // timing.
    glslang::InitializeProcess();
    for (auto _ : state) {
        // A fresh shader for each iteration, so its construction and destruction are timed with
        // the parse.
        glslang::TShader shader(EShLangFragment);
        const char* source = text.c_str();
        const int length = static_cast<int>(text.size());
        // glslang keeps these pointers instead of copying the text, so source, length and text
        // must stay alive until parse returns.
        shader.setStringsWithLengths(&source, &length, 1);
        shader.setPreamble(preamble.c_str());
        // 110 is only the default version; the text's own #version 120 takes precedence because
        // the default is not forced.
        const bool ok = shader.parse(GetDefaultResources(), 110, ECompatibilityProfile, false,
                                     false, EShMsgDefault);
        if (!ok) {
            state.SkipWithError(shader.getInfoLog());
            break;
        }
        benchmark::DoNotOptimize(shader.getIntermediate());
    }
    // Counts the shader text without the preamble, as the other benchmark does, so the two rates
    // share one base.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_KovaCompileWithReflection(benchmark::State& state) {
    const std::string text = shaderOfLines(static_cast<int>(state.range(0)));
    KUtils::GlslCore* core = KUtils::queryGlslCore();
    KUtils::GlslCompileOptions options;
    for (auto _ : state) {
        const KUtils::GlslCompileResult result = core->compileFromSource(text, options);
        if (!result.success) {
            state.SkipWithError(result.error.what());
            break;
        }
        // Walking the uniforms and reading their flags makes reflection part of the measured work.
        KUtils::GlslUniformIterator* it = result.program->uniforms();
        int count = 0;
        while (it->next())
            count += it->flags() != 0;
        it->release();
        benchmark::DoNotOptimize(count);
        // Released in each iteration, after its iterator, so programs do not pile up over the run.
        result.program->release();
    }
    core->release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_KovaCompileWithReflection)
    ->Arg(20)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlslangParse)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
