// Insert and find in the core hash maps beside std::unordered_map: 1e6 random 64-bit keys
// (U64HashMap, values are shared strings) and 1e5 text keys (StringHashMap).
#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/u64_hash_map.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace KUtils;

namespace {

constexpr int kIntKeys = 1000000;
constexpr int kTextKeys = 100000;

const std::vector<uint64_t>& intKeys() {
    static const std::vector<uint64_t> keys = [] {
        std::mt19937_64 random(42);
        std::vector<uint64_t> k(kIntKeys);
        for (auto& key : k) {
            key = random();
        }
        return k;
    }();
    return keys;
}

// The same keys in another order, so finds do not walk the table in insertion order.
const std::vector<uint64_t>& intProbes() {
    static const std::vector<uint64_t> probes = [] {
        std::vector<uint64_t> p = intKeys();
        std::shuffle(p.begin(), p.end(), std::mt19937_64(7));
        return p;
    }();
    return probes;
}

const std::vector<std::string>& textKeys() {
    static const std::vector<std::string> keys = [] {
        std::mt19937 random(43);
        std::vector<std::string> k;
        k.reserve(kTextKeys);
        for (int i = 0; i < kTextKeys; ++i) {
            k.push_back("object_" + std::to_string(random()) + "_" + std::to_string(i));
        }
        return k;
    }();
    return keys;
}

const std::vector<std::string>& textProbes() {
    static const std::vector<std::string> probes = [] {
        std::vector<std::string> p = textKeys();
        std::shuffle(p.begin(), p.end(), std::mt19937(8));
        return p;
    }();
    return probes;
}

const CharString& sharedValue() {
    static const CharString value("tag");
    return value;
}

void BM_U64HashMap_Insert(benchmark::State& state) {
    const auto& keys = intKeys();
    for (auto _ : state) {
        U64HashMap map(10, 0.8f, 0.25f);
        for (uint64_t key : keys) {
            map.findOrInsert(key, sharedValue());
        }
        benchmark::DoNotOptimize(map.count());
    }
    state.SetItemsProcessed(state.iterations() * kIntKeys);
}

void BM_UnorderedMapU64_Insert(benchmark::State& state) {
    const auto& keys = intKeys();
    for (auto _ : state) {
        std::unordered_map<uint64_t, CharString> map;
        for (uint64_t key : keys) {
            map.emplace(key, sharedValue());
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kIntKeys);
}

void BM_U64HashMap_Find(benchmark::State& state) {
    U64HashMap map(10, 0.8f, 0.25f);
    for (uint64_t key : intKeys()) {
        map.findOrInsert(key, sharedValue());
    }
    const auto& probes = intProbes();
    for (auto _ : state) {
        uint64_t found = 0;
        for (uint64_t key : probes) {
            found += map.find(key);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kIntKeys);
}

void BM_UnorderedMapU64_Find(benchmark::State& state) {
    std::unordered_map<uint64_t, CharString> map;
    for (uint64_t key : intKeys()) {
        map.emplace(key, sharedValue());
    }
    const auto& probes = intProbes();
    for (auto _ : state) {
        uint64_t found = 0;
        for (uint64_t key : probes) {
            found += map.find(key) != map.end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kIntKeys);
}

void BM_StringHashMap_Insert(benchmark::State& state) {
    const auto& keys = textKeys();
    for (auto _ : state) {
        StringHashMap<int> map(10, 0.8f, 0.25f);
        int i = 0;
        for (const std::string& key : keys) {
            map.insert(key.c_str(), i++);
        }
        benchmark::DoNotOptimize(map.count());
    }
    state.SetItemsProcessed(state.iterations() * kTextKeys);
}

void BM_UnorderedMapString_Insert(benchmark::State& state) {
    const auto& keys = textKeys();
    for (auto _ : state) {
        std::unordered_map<std::string, int> map;
        int i = 0;
        for (const std::string& key : keys) {
            map.emplace(key, i++);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kTextKeys);
}

void BM_StringHashMap_Find(benchmark::State& state) {
    StringHashMap<int> map(10, 0.8f, 0.25f);
    int i = 0;
    for (const std::string& key : textKeys()) {
        map.insert(key.c_str(), i++);
    }
    const auto& probes = textProbes();
    for (auto _ : state) {
        uint64_t found = 0;
        for (const std::string& key : probes) {
            found += map.find(key.c_str());
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kTextKeys);
}

void BM_UnorderedMapString_Find(benchmark::State& state) {
    std::unordered_map<std::string, int> map;
    int i = 0;
    for (const std::string& key : textKeys()) {
        map.emplace(key, i++);
    }
    const auto& probes = textProbes();
    for (auto _ : state) {
        uint64_t found = 0;
        for (const std::string& key : probes) {
            found += map.find(key) != map.end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kTextKeys);
}

} // namespace

BENCHMARK(BM_U64HashMap_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapU64_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_U64HashMap_Find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapU64_Find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringHashMap_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapString_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringHashMap_Find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapString_Find)->Unit(benchmark::kMillisecond);
