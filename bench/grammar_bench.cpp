// Parsing scene text from memory: a written-out list of floats (gathered in the context's
// element sequence and copied once), many small objects with arithmetic values (pooled nodes
// and the program's tables), one object with many properties, one long identifier, a long
// chain of references evaluated property by property. Every shape runs at three sizes, each
// ten times the last, so that a path whose cost is not linear shows as a growth ratio above
// ten. A sum of every byte of the same texts is the floor.
#include "scene/lang/lexer.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/parse_context.h"
#include "scene/lang/parser.h"
#include "scene/lang/source_reader.h"
#include "scene/lang/value.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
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

std::string manyProperties(int count) {
    std::string text = "Node a {\n";
    for (int i = 0; i < count; ++i) {
        text += " p";
        text += std::to_string(i);
        text += " = ";
        text += std::to_string(i % 97);
        text += ";\n";
    }
    return text + "}\n";
}

std::string longIdentifier(int64_t bytes) {
    return "Node a { p = " + std::string(size_t(bytes), 'x') + "; }\n";
}

// o0.p refers to o1.p, ... the last one is a number: each property but the last 2000 or so is
// nested too deeply to evaluate.
std::string referenceChain(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "Node o";
        text += std::to_string(i);
        text += " { p = ";
        if (i + 1 < count) {
            text += 'o';
            text += std::to_string(i + 1);
            text += ".p + 1";
        } else {
            text += '0';
        }
        text += "; }\n";
    }
    return text;
}

const std::string& cached(const std::string& key, std::string (*make)(int64_t), int64_t n) {
    static std::map<std::string, std::string> texts;
    std::string& text = texts[key + std::to_string(n)];
    if (text.empty()) {
        text = make(n);
    }
    return text;
}

void BM_ParseFloatList(benchmark::State& state) {
    parseText(state, cached(
                         "floats", [](int64_t n) { return floatList(int(n)); }, state.range(0)));
}
BENCHMARK(BM_ParseFloatList)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ParseObjects(benchmark::State& state) {
    parseText(state, cached(
                         "objects", [](int64_t n) { return manyObjects(int(n)); }, state.range(0)));
}
BENCHMARK(BM_ParseObjects)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ParseManyProperties(benchmark::State& state) {
    parseText(state,
              cached(
                  "properties", [](int64_t n) { return manyProperties(int(n)); }, state.range(0)));
}
BENCHMARK(BM_ParseManyProperties)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_ParseLongIdentifier(benchmark::State& state) {
    parseText(state, cached("identifier", longIdentifier, state.range(0)));
}
BENCHMARK(BM_ParseLongIdentifier)
    ->Arg(52 * 1024)
    ->Arg(512 * 1024)
    ->Arg(5 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

// A plain hexadecimal list of 16 MiB: its text is counted, not held, past 1023 characters.
void BM_ParseLongHexPayload(benchmark::State& state) {
    static const std::string text =
        "Mesh m { v = ListFloatHex(\"" + std::string(16 << 20, 'A') + "\"); }\n";
    parseText(state, text);
}
BENCHMARK(BM_ParseLongHexPayload)->Unit(benchmark::kMillisecond);

class EvaluateAll final : public EnumObjCallback, public EnumPropCallback {
public:
    int onObject(Object* object) override { return object->enumerateProperties(this), 1; }
    int onProperty(Property* property) override {
        Value value;
        failed += property->evaluate(value, 0.0, 0) ? 0 : 1;
        return 1;
    }
    int64_t failed = 0;
};

void BM_EvaluateReferenceChain(benchmark::State& state) {
    const std::string& text = cached(
        "chain", [](int64_t n) { return referenceChain(int(n)); }, state.range(0));
    const CharString source(text.c_str());
    for (auto _ : state) {
        ParserPtr parser = createParser();
        if (!parser->parseText(&source, nullptr, nullptr, nullptr, 0)) {
            state.SkipWithError(parser->getLastError().message.c_str());
            break;
        }
        EvaluateAll all;
        parser->enumerateObjects(&all, 0);
        benchmark::DoNotOptimize(all.failed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_EvaluateReferenceChain)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// The floor: every byte of each text above touched once.
void BM_ByteSumFloor(benchmark::State& state) {
    static const std::string text = manyProperties(100000) + longIdentifier(5 * 1024 * 1024) +
                                    referenceChain(100000) + floatList(1000000);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const char c : text) {
            sum += uint8_t(c);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ByteSumFloor)->Unit(benchmark::kMillisecond);

} // namespace
