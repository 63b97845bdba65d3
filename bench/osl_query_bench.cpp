// OSLQuery::open_bytecode of generated OSO text (1,000 and 100,000 parameters, three metadata
// entries each), beside a floor that touches every byte the same text holds: a memchr line
// count and a strtof of every number. The reader should stay within 20 times the floor, and
// the large case within 120 times the small one.
#include "OSL/oslquery.h"
#include "platform/osl/oso.h"

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string generatedOso(int params) {
    std::string text = "OpenShadingLanguage 1.00\n# generated\nsurface generated "
                       "%meta{string,help,\"many parameters\"}\n";
    for (int i = 0; i < params; ++i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            text += "param color c" + n + " 0.25 0.5 " + n + ".75";
        } else {
            text += "param float f" + n + " " + n + ".5";
        }
        text += " %meta{string,label,\"Parameter " + n + "\"} %meta{float,min,0} %meta{float,max," +
                n + "} %read{0,0} %write{2147483647,-1}\n";
    }
    text += "code ___main___\nend\n";
    return text;
}

const std::string& oso(int params) {
    static const std::string small = generatedOso(1000);
    static const std::string large = generatedOso(100000);
    return params == 1000 ? small : large;
}

void BM_OpenBytecode(benchmark::State& state) {
    const std::string& text = oso(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        OSL::OSLQuery q;
        const bool ok = q.open_bytecode(text);
        benchmark::DoNotOptimize(ok);
        if (!ok || q.nparams() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the generated text was refused");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OpenBytecode)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The model alone, without the query's records and their ustrings.
void BM_ReadModel(benchmark::State& state) {
    const std::string& text = oso(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const kovaosl::OsoReadResult read = kovaosl::OsoReader::read(text);
        benchmark::DoNotOptimize(read.ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadModel)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: every line found with memchr, every number read with strtof.
void BM_Floor(benchmark::State& state) {
    const std::string& text = oso(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t lines = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(nl) + 1;
        }
        float sum = 0.0f;
        const char* c = text.c_str();
        while (*c != '\0') {
            if (std::isdigit(static_cast<unsigned char>(*c)) &&
                (c == text.c_str() || !std::isalnum(static_cast<unsigned char>(c[-1])))) {
                char* after = nullptr;
                sum += std::strtof(c, &after);
                c = after;
            } else {
                ++c;
            }
        }
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Floor)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
