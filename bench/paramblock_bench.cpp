// Parameter blocks: by-name lookup over a 221-parameter descriptor beside a plain
// std::unordered_map of the same names, and keyed-float reads at random times over 1,000 keys
// beside std::upper_bound over a sorted key vector with a linear blend.
#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Answers the descriptor's questions with constants so that Fixture has something to pass to
// ParamBlockDesc2. Create returns null, so no object can be made through it.
class BenchDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Bench"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x42, 0x42); }
    const MCHAR* Category() override { return u""; }
};

constexpr int kParams = 221;

// The suffix is _shading for multiples of three and _rendering otherwise, as in param_0_shading,
// param_1_rendering and param_3_shading. All names begin with the same six characters, so a
// comparison has to go past them to tell two names apart.
std::vector<std::u16string> names() {
    std::vector<std::u16string> out;
    for (int i = 0; i < kParams; ++i) {
        std::string n = "param_" + std::to_string(i) + (i % 3 ? "_rendering" : "_shading");
        out.emplace_back(n.begin(), n.end());
    }
    return out;
}

// Member order matters here: cd is built before desc, which takes its address, and is destroyed
// after it.
struct Fixture {
    Fixture() : desc(0, u"BenchParams", 0, &cd, P_AUTO_CONSTRUCT, 0) {
        for (int i = 0; i < kParams; ++i) {
            desc.AddParam(ParamID(i), all[size_t(i)].c_str(), TYPE_FLOAT, P_ANIMATABLE, 0,
                          p_default, 0.0f, p_end);
        }
        // The mapped value is the loop index, which is also the ParamID given to AddParam above.
        for (int i = 0; i < kParams; ++i) {
            map.emplace(all[size_t(i)], i);
        }
    }
    BenchDesc cd;
    std::vector<std::u16string> all = names();
    ParamBlockDesc2 desc;
    std::unordered_map<std::u16string, int> map;
};

// Built on the first call, ahead of the caller's timed loop, then shared by the benchmarks that
// ask for it.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// One iteration looks up all 221 names, each of them present, so the item count gives a rate per
// lookup and misses are not measured.
void BM_NameToIndex(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (const std::u16string& n : f.all) {
            benchmark::DoNotOptimize(f.desc.NameToIndex(n.c_str()));
        }
    }
    state.SetItemsProcessed(state.iterations() * kParams);
}
BENCHMARK(BM_NameToIndex);

void BM_UnorderedMapLookup(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (const std::u16string& n : f.all) {
            // The same work as NameToIndex: a wide C string in, an index out.
            auto it = f.map.find(std::u16string(n.c_str()));
            // Every name was put in the map by Fixture, so the -1 branch is not taken here.
            benchmark::DoNotOptimize(it == f.map.end() ? -1 : it->second);
        }
    }
    state.SetItemsProcessed(state.iterations() * kParams);
}
BENCHMARK(BM_UnorderedMapLookup);

constexpr int kKeys = 1000;
constexpr int kReads = 1000000;

// The fixed seed gives both keyed benchmarks the same million times. Keys run from 0 to 159,840,
// while times run from -1,000 to 161,000, so a few reads fall before the first key or after the
// last.
std::vector<TimeValue> randomTimes() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<TimeValue> pick(-1000, kKeys * 160 + 1000);
    std::vector<TimeValue> t(kReads);
    for (TimeValue& v : t) {
        v = pick(rng);
    }
    return t;
}

void BM_KeyedGetValue(benchmark::State& state) {
    Fixture& f = fixture();
    IParamBlock2* block = CreateParameterBlock2(&f.desc, nullptr);
    for (int k = 0; k < kKeys; ++k) {
        PB2Value v;
        v.f = float(k % 7);
        block->SetKey(0, k * 160, v);
    }
    const std::vector<TimeValue> times = randomTimes();
    for (auto _ : state) {
        float sum = 0;
        for (TimeValue t : times) {
            float v = 0;
            // Starts afresh for each read, so an interval changed by one call does not carry over
            // into the next.
            Interval valid = FOREVER;
            block->GetValue(0, t, v, valid);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReads);
    block->DeleteThis();
}
BENCHMARK(BM_KeyedGetValue)->Unit(benchmark::kMillisecond);

void BM_UpperBoundBlend(benchmark::State& state) {
    std::vector<std::pair<TimeValue, float>> keys;
    for (int k = 0; k < kKeys; ++k) {
        keys.emplace_back(k * 160, float(k % 7));
    }
    const std::vector<TimeValue> times = randomTimes();
    for (auto _ : state) {
        float sum = 0;
        for (TimeValue t : times) {
            float v;
            // These two clamps also guard the search below: with t strictly between the first and
            // last keys, upper_bound returns neither begin nor end, so both it and it - 1 can be
            // read.
            if (t <= keys.front().first) {
                v = keys.front().second;
            } else if (t >= keys.back().first) {
                v = keys.back().second;
            } else {
                // Finds the first key later than t. For t = 200 that is key 320 with value 2, the
                // one before is key 160 with value 1, and the blend gives 1 + 1 * 40 / 160 = 1.25.
                // A time exactly on a key gets that key's value, since the weight is then zero.
                auto it = std::upper_bound(keys.begin(), keys.end(), t,
                                           [](TimeValue x, const auto& k) { return x < k.first; });
                const auto& b = *it;
                const auto& a = *(it - 1);
                v = a.second +
                    (b.second - a.second) * float(t - a.first) / float(b.first - a.first);
            }
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReads);
}
BENCHMARK(BM_UpperBoundBlend)->Unit(benchmark::kMillisecond);

} // namespace
