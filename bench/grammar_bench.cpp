// Parsing scene text from memory: a written-out list of a million floats (gathered in the
// context's element sequence and copied once), and many small objects with arithmetic values
// (pooled nodes and the program's tables).
#include "scene/lang/lexer.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/parse_context.h"
#include "scene/lang/source_reader.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace KUtils;

namespace {

std::string floatList(int count) {
    std::string text = "Mesh m { v = ListFloat(";
    for (int i = 0; i < count; ++i)
        text += std::to_string(i % 1000) + ".25,";
    return text + "); }";
}

std::string manyObjects(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text +=
            "Node n" + n + " { a = " + n + " * 2 + 1; b = Vector(1, 2, -3); c = n" + n + ".a; }\n";
    }
    return text;
}

void parseText(benchmark::State& state, const std::string& text) {
    const CharString source(text.c_str());
    for (auto _ : state) {
        SourceReader reader;
        reader.openText(source, nullptr);
        Lexer lexer(reader);
        NodePoolSet pools;
        ParseContext context(lexer, reader, pools);
        ProgramAST* program = context.parseProgram();
        if (!program)
            state.SkipWithError(context.error().message.c_str());
        else
            program->release();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ParseFloatList(benchmark::State& state) {
    static const std::string text = floatList(1000000);
    parseText(state, text);
}
BENCHMARK(BM_ParseFloatList)->Unit(benchmark::kMillisecond);

void BM_ParseObjects(benchmark::State& state) {
    static const std::string text = manyObjects(20000);
    parseText(state, text);
}
BENCHMARK(BM_ParseObjects)->Unit(benchmark::kMillisecond);

} // namespace
