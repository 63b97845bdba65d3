// The GLSL interpreter's slot pool against glibc malloc/free on the allocation patterns of a
// shading run: blocks of 12 to 256 bytes, freed last-in first-out, first-in first-out and at
// random, over a working set of 1,000 blocks. The goal: the pool at most half malloc's time.
#include "shader/glsl/glvm/pool.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace glvm_detail;

constexpr int kWorkingSet = 1000;

struct Pattern {
    std::vector<size_t> sizes; // one per allocation
    std::vector<int> victims;  // random pattern: the slot replaced at each step
};

const Pattern& pattern() {
    static const Pattern p = [] {
        Pattern r;
        std::mt19937 rng(184);
        for (int i = 0; i < 4 * kWorkingSet; ++i) {
            r.sizes.push_back(12 + rng() % 245);
            r.victims.push_back(int(rng() % kWorkingSet));
        }
        return r;
    }();
    return p;
}

struct PoolHeap {
    SlotPool* pool = poolCreate(0, kMachinePoolChunkBytes);
    ~PoolHeap() { poolDestroy(pool); }
    void* alloc(size_t n) { return poolAlloc(pool, n); }
    void free(void* p) { poolFree(pool, p); }
    static constexpr uint32_t kMachinePoolChunkBytes = 0x20000; // as a machine's pool
};

struct SystemHeap {
    void* alloc(size_t n) { return std::malloc(n); }
    void free(void* p) { std::free(p); }
};

enum Order { kLifo, kFifo, kRandom };

template <class Heap>
void run(benchmark::State& state, Order order) {
    Heap heap;
    const Pattern& p = pattern();
    std::vector<void*> live(kWorkingSet);
    if (order == kRandom) {
        for (int i = 0; i < kWorkingSet; ++i) {
            live[i] = heap.alloc(p.sizes[i]);
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        if (order == kRandom) {
            for (int i = 0; i < kWorkingSet; ++i) {
                const int v = p.victims[next];
                heap.free(live[v]);
                live[v] = heap.alloc(p.sizes[next]);
                *static_cast<unsigned char*>(live[v]) = 1;
                next = (next + 1) % p.sizes.size();
            }
        } else {
            for (int i = 0; i < kWorkingSet; ++i) {
                live[i] = heap.alloc(p.sizes[(next + i) % p.sizes.size()]);
                *static_cast<unsigned char*>(live[i]) = 1;
            }
            next = (next + kWorkingSet) % p.sizes.size();
            if (order == kLifo) {
                for (int i = kWorkingSet - 1; i >= 0; --i) {
                    heap.free(live[i]);
                }
            } else {
                for (int i = 0; i < kWorkingSet; ++i) {
                    heap.free(live[i]);
                }
            }
        }
        benchmark::DoNotOptimize(live.data());
    }
    if (order == kRandom) {
        for (void* q : live) {
            heap.free(q);
        }
    }
    state.SetItemsProcessed(state.iterations() * kWorkingSet);
}

void BM_PoolLifo(benchmark::State& s) {
    run<PoolHeap>(s, kLifo);
}
void BM_MallocLifo(benchmark::State& s) {
    run<SystemHeap>(s, kLifo);
}
void BM_PoolFifo(benchmark::State& s) {
    run<PoolHeap>(s, kFifo);
}
void BM_MallocFifo(benchmark::State& s) {
    run<SystemHeap>(s, kFifo);
}
void BM_PoolRandom(benchmark::State& s) {
    run<PoolHeap>(s, kRandom);
}
void BM_MallocRandom(benchmark::State& s) {
    run<SystemHeap>(s, kRandom);
}

BENCHMARK(BM_PoolLifo);
BENCHMARK(BM_MallocLifo);
BENCHMARK(BM_PoolFifo);
BENCHMARK(BM_MallocFifo);
BENCHMARK(BM_PoolRandom);
BENCHMARK(BM_MallocRandom);

} // namespace
