// Insert and find in the core hash maps beside std::unordered_map and, when it is there,
// abseil's flat_hash_map: random 64-bit keys (U64HashMap, values are shared strings) and text
// keys (StringHashMap), 16-byte digests (DigestHashMap) and render-time requests
// (TimeIntervalHashMap, the bounds caches' key) beside std::unordered_map over the same keys, at a
// size that fits in the caches and at one that does not; finds of keys that are there (hits) and of
// keys that are not (misses), the hits counted and checked.
#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/u64_hash_map.h"
#include "scene/alembic/time_interval_hash_map.h"

#include <benchmark/benchmark.h>

#if KOVA_BENCH_ABSEIL
#include <absl/container/flat_hash_map.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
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

// Keys that are in none of the maps (another random stream), in as many as the largest map.
const std::vector<uint64_t>& intMisses() {
    static const std::vector<uint64_t> misses = [] {
        std::mt19937_64 random(4242);
        std::vector<uint64_t> m(kIntKeys);
        for (auto& key : m) {
            key = random();
        }
        return m;
    }();
    return misses;
}

const std::vector<std::string>& textMisses() {
    static const std::vector<std::string> misses = [] {
        std::vector<std::string> m;
        m.reserve(kTextKeys);
        for (int i = 0; i < kTextKeys; ++i) {
            m.push_back("absent_" + std::to_string(i) + "_object");
        }
        return m;
    }();
    return misses;
}

// The probes of one find case: range(0) keys in the map, range(1) 1 for hits, 0 for misses.
// Hits are the map's own keys shuffled; the expected hit count is the probe count or 0.
std::vector<uint64_t> intProbesFor(const benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::vector<uint64_t> probes(state.range(1) ? intKeys().begin() : intMisses().begin(),
                                 (state.range(1) ? intKeys().begin() : intMisses().begin()) +
                                     std::ptrdiff_t(n));
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
    return probes;
}

std::vector<std::string> textProbesFor(const benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto& from = state.range(1) ? textKeys() : textMisses();
    std::vector<std::string> probes(from.begin(), from.begin() + std::ptrdiff_t(n));
    std::shuffle(probes.begin(), probes.end(), std::mt19937(8));
    return probes;
}

void checkHits(benchmark::State& state, uint64_t hits, size_t probes) {
    if (hits != (state.range(1) ? probes : 0)) {
        state.SkipWithError("a find answered wrongly");
    }
    state.SetItemsProcessed(state.iterations() * int64_t(probes));
}

// The standard-interface maps (std::unordered_map, abseil's flat_hash_map) through one body each.
template <class Map>
void BM_StdMapU64_Insert(benchmark::State& state) {
    const auto& keys = intKeys();
    for (auto _ : state) {
        Map map;
        for (uint64_t key : keys) {
            map.emplace(key, sharedValue());
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kIntKeys);
}

template <class Map>
void BM_StdMapU64_FindSized(benchmark::State& state) {
    Map map;
    for (int i = 0; i < state.range(0); ++i) {
        map.emplace(intKeys()[size_t(i)], sharedValue());
    }
    const std::vector<uint64_t> probes = intProbesFor(state);
    uint64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (uint64_t key : probes) {
            hits += map.find(key) != map.end();
        }
        benchmark::DoNotOptimize(hits);
    }
    checkHits(state, hits, probes.size());
}

template <class Map>
void BM_StdMapString_FindSized(benchmark::State& state) {
    Map map;
    for (int i = 0; i < state.range(0); ++i) {
        map.emplace(textKeys()[size_t(i)], i);
    }
    const std::vector<std::string> probes = textProbesFor(state);
    uint64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string& key : probes) {
            hits += map.find(key) != map.end();
        }
        benchmark::DoNotOptimize(hits);
    }
    checkHits(state, hits, probes.size());
}

void BM_U64HashMap_FindSized(benchmark::State& state) {
    U64HashMap map(10, 0.8f, 0.25f);
    for (int i = 0; i < state.range(0); ++i) {
        map.findOrInsert(intKeys()[size_t(i)], sharedValue());
    }
    const std::vector<uint64_t> probes = intProbesFor(state);
    uint64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (uint64_t key : probes) {
            hits += map.find(key) < map.capacity();
        }
        benchmark::DoNotOptimize(hits);
    }
    checkHits(state, hits, probes.size());
}

// Probes as C strings (Length false: the map finds each one's end) or with the length the
// std::string holds, as the standard-interface maps take them.
template <bool Length>
void findText(benchmark::State& state) {
    StringHashMap<int> map(10, 0.8f, 0.25f);
    for (int i = 0; i < state.range(0); ++i) {
        map.insert(textKeys()[size_t(i)].c_str(), i);
    }
    const std::vector<std::string> probes = textProbesFor(state);
    uint64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string& key : probes) {
            if constexpr (Length) {
                hits += map.find(std::string_view(key)) < map.capacity();
            } else {
                hits += map.find(key.c_str()) < map.capacity();
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    checkHits(state, hits, probes.size());
}

void BM_StringHashMap_FindSized(benchmark::State& state) {
    findText<false>(state);
}
void BM_StringHashMap_FindSizedLength(benchmark::State& state) {
    findText<true>(state);
}

// Digests from the random 64-bit keys, two per digest.
std::vector<Digest16> digestKeys(size_t n, bool hits) {
    const auto& from = hits ? intKeys() : intMisses();
    std::vector<Digest16> keys(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t words[2] = {from[i], from[i] * 0x9e3779b97f4a7c15ull};
        std::memcpy(keys[i].bytes, words, 16);
    }
    return keys;
}

struct DigestStdHash {
    size_t operator()(const Digest16& d) const noexcept { return Digest16Hash{}(d); }
};

// Frame times at 24 fps with four shutter intervals; misses lie half a frame off.
std::vector<TimeInterval> timeKeys(size_t n, bool hits) {
    std::vector<TimeInterval> keys(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = {(double(i / 4) + (hits ? 0.0 : 0.5)) / 24.0, float(i % 4) * 0.25f / 24.0f};
    }
    return keys;
}

struct TimeStdHash {
    size_t operator()(const TimeInterval& k) const noexcept { return TimeIntervalHash{}(k); }
};

// Finds of range(0) keys in a map of them, hits (range(1) 1) or misses; Insert builds a
// map and Find probes it, for the family's map (Family true) or std::unordered_map.
template <class Key, class FamilyMap, class StdMap, bool Family>
void findFixedKeys(benchmark::State& state, std::vector<Key> (*keysOf)(size_t, bool)) {
    const size_t n = size_t(state.range(0));
    const std::vector<Key> keys = keysOf(n, true);
    std::vector<Key> probes = keysOf(n, state.range(1) != 0);
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(9));
    FamilyMap family(10, 0.8f, 0.25f);
    StdMap standard;
    for (size_t i = 0; i < n; ++i) {
        if constexpr (Family) {
            family.findOrInsert(keys[i], int(i));
        } else {
            standard.emplace(keys[i], int(i));
        }
    }
    uint64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const Key& key : probes) {
            if constexpr (Family) {
                hits += family.find(key) < family.capacity();
            } else {
                hits += standard.find(key) != standard.end();
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    checkHits(state, hits, probes.size());
}

template <class Key, class FamilyMap, class StdMap, bool Family>
void insertFixedKeys(benchmark::State& state, std::vector<Key> (*keysOf)(size_t, bool)) {
    const std::vector<Key> keys = keysOf(size_t(state.range(0)), true);
    for (auto _ : state) {
        FamilyMap family(10, 0.8f, 0.25f);
        StdMap standard;
        for (size_t i = 0; i < keys.size(); ++i) {
            if constexpr (Family) {
                family.findOrInsert(keys[i], int(i));
            } else {
                standard.emplace(keys[i], int(i));
            }
        }
        benchmark::DoNotOptimize(family.count() + standard.size());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}

using DigestStd = std::unordered_map<Digest16, int, DigestStdHash>;
using TimeStd = std::unordered_map<TimeInterval, int, TimeStdHash>;

void BM_DigestHashMap_FindSized(benchmark::State& state) {
    findFixedKeys<Digest16, DigestHashMap<int>, DigestStd, true>(state, digestKeys);
}
void BM_UnorderedMapDigest_FindSized(benchmark::State& state) {
    findFixedKeys<Digest16, DigestHashMap<int>, DigestStd, false>(state, digestKeys);
}
void BM_DigestHashMap_Insert(benchmark::State& state) {
    insertFixedKeys<Digest16, DigestHashMap<int>, DigestStd, true>(state, digestKeys);
}
void BM_UnorderedMapDigest_Insert(benchmark::State& state) {
    insertFixedKeys<Digest16, DigestHashMap<int>, DigestStd, false>(state, digestKeys);
}
void BM_TimeIntervalHashMap_FindSized(benchmark::State& state) {
    findFixedKeys<TimeInterval, TimeIntervalHashMap<int>, TimeStd, true>(state, timeKeys);
}
void BM_UnorderedMapTime_FindSized(benchmark::State& state) {
    findFixedKeys<TimeInterval, TimeIntervalHashMap<int>, TimeStd, false>(state, timeKeys);
}
void BM_TimeIntervalHashMap_Insert(benchmark::State& state) {
    insertFixedKeys<TimeInterval, TimeIntervalHashMap<int>, TimeStd, true>(state, timeKeys);
}
void BM_UnorderedMapTime_Insert(benchmark::State& state) {
    insertFixedKeys<TimeInterval, TimeIntervalHashMap<int>, TimeStd, false>(state, timeKeys);
}

} // namespace

BENCHMARK(BM_DigestHashMap_FindSized)->ArgsProduct({{10000, kIntKeys}, {1, 0}});
BENCHMARK(BM_UnorderedMapDigest_FindSized)->ArgsProduct({{10000, kIntKeys}, {1, 0}});
BENCHMARK(BM_DigestHashMap_Insert)->Arg(kIntKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapDigest_Insert)->Arg(kIntKeys)->Unit(benchmark::kMillisecond);
// A bounds cache holds a few requests per source; the larger size shows the hash's spread.
BENCHMARK(BM_TimeIntervalHashMap_FindSized)->ArgsProduct({{100, 100000}, {1, 0}});
BENCHMARK(BM_UnorderedMapTime_FindSized)->ArgsProduct({{100, 100000}, {1, 0}});
BENCHMARK(BM_TimeIntervalHashMap_Insert)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapTime_Insert)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_U64HashMap_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapU64_Insert<std::unordered_map<uint64_t, CharString>>)
    ->Name("BM_UnorderedMapU64_Insert")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_U64HashMap_Find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapU64_Find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringHashMap_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapString_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringHashMap_Find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapString_Find)->Unit(benchmark::kMillisecond);

// Sizes: one that fits in the caches and the largest (text keys also one between, which fits
// in the second-level cache); hits and misses.
BENCHMARK(BM_U64HashMap_FindSized)->ArgsProduct({{10000, kIntKeys}, {1, 0}});
BENCHMARK(BM_StdMapU64_FindSized<std::unordered_map<uint64_t, CharString>>)
    ->Name("BM_UnorderedMapU64_FindSized")
    ->ArgsProduct({{10000, kIntKeys}, {1, 0}});
BENCHMARK(BM_StringHashMap_FindSized)->ArgsProduct({{1000, 10000, kTextKeys}, {1, 0}});
BENCHMARK(BM_StringHashMap_FindSizedLength)->ArgsProduct({{1000, 10000, kTextKeys}, {1, 0}});
BENCHMARK(BM_StdMapString_FindSized<std::unordered_map<std::string, int>>)
    ->Name("BM_UnorderedMapString_FindSized")
    ->ArgsProduct({{1000, 10000, kTextKeys}, {1, 0}});
#if KOVA_BENCH_ABSEIL
BENCHMARK(BM_StdMapU64_Insert<absl::flat_hash_map<uint64_t, CharString>>)
    ->Name("BM_FlatHashMapU64_Insert")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapU64_FindSized<absl::flat_hash_map<uint64_t, CharString>>)
    ->Name("BM_FlatHashMapU64_FindSized")
    ->ArgsProduct({{10000, kIntKeys}, {1, 0}});
BENCHMARK(BM_StdMapString_FindSized<absl::flat_hash_map<std::string, int>>)
    ->Name("BM_FlatHashMapString_FindSized")
    ->ArgsProduct({{1000, 10000, kTextKeys}, {1, 0}});
#endif
