// TrnString beside std::string: 10 million single-character appends; TextTokenizer::readFloat
// over a million tokens beside strtof on the same tokens; and the time to fill the module's
// black-body tables once. Goals: appends within 1.5x, readFloat within 1.3x, the tables under
// 20 ms; compare the pairs' times.
#include "core/colour_science.h"
#include "fluid/util/color_converter.h"
#include "fluid/util/text_tokenizer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kChars = 10000000;
constexpr int kTokens = 1000000;

void TrnStringAppendChar(benchmark::State& state) {
    for (auto _ : state) {
        TRNUtils::TrnString s;
        for (int i = 0; i < kChars; ++i) {
            s.appendChar(char('a' + (i & 15)));
        }
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kChars);
}

void StdStringPushBack(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kChars; ++i) {
            s.push_back(char('a' + (i & 15)));
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * kChars);
}

const std::string& tokenText() {
    static const std::string text = [] {
        std::string t;
        char number[32];
        for (int i = 0; i < kTokens; ++i) {
            std::snprintf(number, sizeof number, "%.4f ", double(i) * 0.37 - 1000.0);
            t += number;
        }
        return t;
    }();
    return text;
}

void TokenizerReadFloat(benchmark::State& state) {
    TRNUtils::TextTokenizer t(tokenText().c_str());
    for (auto _ : state) {
        t.position = 0;
        float v = 0, sum = 0;
        while (t.readFloat(&v)) {
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kTokens);
}

// The same tokens cut at blanks and converted with strtof.
void StrtofTokens(benchmark::State& state) {
    tokenText();
    for (auto _ : state) {
        const char* p = tokenText().c_str();
        float sum = 0;
        for (;;) {
            while (*p == ' ') {
                ++p;
            }
            if (!*p) {
                break;
            }
            char* end = nullptr;
            sum += std::strtof(p, &end);
            p = end;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kTokens);
}

// What the first getColorConverter call does: 9,850 black-body integrations and conversions.
void BlackBodyTablesFill(benchmark::State& state) {
    for (auto _ : state) {
        float sum = 0;
        for (int t = TRNUtils::ColorConverter::kFirstFilled; t < TRNUtils::ColorConverter::kEntries;
             ++t) {
            const KUtils::ColorXYZ x = KUtils::blackBodyXYZ(float(t));
            float c[3] = {x.x * 3.1471528e-10f, x.y * 3.1471528e-10f, x.z * 3.1471528e-10f};
            TRNUtils::xyzToCieRgb(nullptr, c, true);
            sum += c[0];
        }
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(TrnStringAppendChar)->Unit(benchmark::kMillisecond);
BENCHMARK(StdStringPushBack)->Unit(benchmark::kMillisecond);
BENCHMARK(TokenizerReadFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(StrtofTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BlackBodyTablesFill)->Unit(benchmark::kMillisecond);
