// The GLSL interpreter's dispatch loop: 10^6 iterations of a vec4 body on one machine, against
// the same computation written plainly in C++ (the floor) and as a scalar loop in Lua 5.4
// doing the same float operations. Reported per interpreted instruction (ns_per_instruction)
// and per iteration; the goal is at most Lua's time per iteration, with no heap call during
// the runs (heap_calls, counted through the interpreter's heap hook).
#include "shader/glsl/glvm/heap.h"
#include "shader/glsl/glvm/listing.h"
#include "shader/glsl/glvm/machine.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/values.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if KOVA_BENCH_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

using namespace glvm_detail;

// Measures the cost of an interpreted loop by running the same two computations through the
// interpreter, plain C++ and, when enabled, Lua. runInterpreted assembles a listing, warms one
// machine up and times repeated runs with counting heap hooks installed; runLua does the matching
// work for a Lua chunk. All variants report time per loop pass, derived from kIterations. The
// listings carry their own literal 1000000, which must stay equal to kIterations or the reported
// times no longer match the work done.
constexpr int kIterations = 1000000;

// The moves body: acc = (acc + add) * mul, 8 float operations; 11 instructions an iteration
// with the counter and the back edge.
constexpr const char* kMoves = R"(
    global out vec4
    function main
        local vec4 init 1.0,1.0,1.0,1.0
        local vec4 init 0.5,0.25,0.125,1.0
        local vec4 init 0.999,0.999,0.999,0.999
        local int init 1000000
    top:
        PUSHL 0
        PUSHL 1
        FADD 4
        PUSHL 2
        FMUL 4
        POPL 0
        PUSHL 3
        IDEC 1
        STL 3
        JZ done
        JMP top
    done:
        PUSHL 0
        POPG out
        RET
)";
// Counted from top through JMP, and must follow edits to the loop. STL keeps its value on the
// stack, which is why JZ can test the counter without another push. The last pass skips JMP and a
// few instructions run after the loop, which is negligible over a million passes.
constexpr int kMovesInstructions = 11;

// The arithmetic body: acc = normalize(mix((acc + add) * mul, add, mul)); d = dot(acc, add).
constexpr const char* kArithmetic = R"(
    global out vec4
    global d float
    function main
        local vec4 init 1.0,1.0,1.0,1.0
        local vec4 init 0.5,0.25,0.125,1.0
        local vec4 init 0.999,0.999,0.999,0.999
        local int init 1000000
        local float
    top:
        PUSHL 0
        PUSHL 1
        FADD 4
        PUSHL 2
        FMUL 4
        PUSHL 1
        PUSHL 2
        MIX 4
        NORMALIZE 4
        STL 0
        PUSHL 1
        DOT 4
        POPL 4
        PUSHL 3
        IDEC 1
        STL 3
        JZ done
        JMP top
    done:
        PUSHL 0
        POPG out
        PUSHL 4
        POPG d
        RET
)";
// Also counted from top through JMP. STL 0 leaves the normalized vector on the stack, so DOT needs
// only one further push.
constexpr int kArithmeticInstructions = 18;

// A plain counter, which suffices because the benchmark runs its one machine on the calling
// thread.
int64_t gHeapCalls = 0;
void* countMalloc(size_t n) {
    ++gHeapCalls;
    return std::malloc(n);
}
void* countCalloc(size_t n, size_t s) {
    ++gHeapCalls;
    return std::calloc(n, s);
}
void* countRealloc(void* p, size_t n) {
    ++gHeapCalls;
    return std::realloc(p, n);
}
void countFree(void* p) {
    // Freeing null does nothing, so it is not counted.
    gHeapCalls += p != nullptr;
    std::free(p);
}
const HeapHooks kCounting{countMalloc, countCalloc, countRealloc, countFree};

void runInterpreted(benchmark::State& state, const char* listing, int perIteration) {
    const ListingResult r = assembleListing(listing);
    // No image means the listing failed to assemble; the error text goes to the benchmark's
    // report.
    if (!r.image) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    Machine** list = createMachines(nullptr, 1);
    StartupInfo startup{};
    startup.reserved = -1;
    // The result is kept in code, so a failure in this untimed run is also reported below.
    uint32_t code = runProgram(list[0], r.image->image(), &startup); // warm the machine up
    // Installed after the warm-up and removed before the machine is destroyed, so setup and
    // teardown stay out of heap_calls.
    setHeapHooks(&kCounting);
    gHeapCalls = 0;
    for (auto _ : state) {
        // Or-ing the codes keeps a failure from any run without a branch in the timed loop.
        code |= runProgram(list[0], r.image->image(), &startup);
    }
    setHeapHooks(nullptr);
    if (code != 0) {
        state.SkipWithError("the run failed");
    }
    // Reads machine memory, so it must come before destroyMachines.
    benchmark::DoNotOptimize(list[0]->slots[0].lanes[0]);
    destroyMachines(list);
    const double instructions = double(kIterations) * perIteration;
    // The rate flag multiplies the value by the iteration count and divides by time; kInvert turns
    // that into seconds per instruction. For example, 11 million instructions in 55 ms give 5e-9,
    // or 5 ns.
    state.counters["ns_per_instruction"] = benchmark::Counter(
        instructions, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns_per_iteration"] = benchmark::Counter(
        kIterations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // A total over all timed runs, not an average, so even a single heap call shows.
    state.counters["heap_calls"] = double(gHeapCalls);
}

void BM_InterpretedMoves(benchmark::State& state) {
    runInterpreted(state, kMoves, kMovesInstructions);
}
void BM_InterpretedArithmetic(benchmark::State& state) {
    runInterpreted(state, kArithmetic, kArithmeticInstructions);
}

void perIteration(benchmark::State& state) {
    state.counters["ns_per_iteration"] = benchmark::Counter(
        kIterations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlainMoves(benchmark::State& state) {
    for (auto _ : state) {
        float acc[4] = {1, 1, 1, 1};
        const float add[4] = {0.5f, 0.25f, 0.125f, 1.0f};
        float mul[4] = {0.999f, 0.999f, 0.999f, 0.999f};
        // Makes the compiler assume mul may have changed, so it cannot fold the multiplication
        // with known constants.
        benchmark::DoNotOptimize(mul);
        for (int n = kIterations; n != 0; --n) {
            for (int i = 0; i < 4; ++i) {
                acc[i] = (acc[i] + add[i]) * mul[i];
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    perIteration(state);
}

void BM_PlainArithmetic(benchmark::State& state) {
    for (auto _ : state) {
        float acc[4] = {1, 1, 1, 1};
        const float add[4] = {0.5f, 0.25f, 0.125f, 1.0f};
        float mul[4] = {0.999f, 0.999f, 0.999f, 0.999f};
        benchmark::DoNotOptimize(mul);
        float d = 0;
        for (int n = kIterations; n != 0; --n) {
            float x[4];
            for (int i = 0; i < 4; ++i) {
                const float v = (acc[i] + add[i]) * mul[i];
                // The mix step, v * (1 - mul) + add * mul. In the first pass lane 0 has v = 1.5 *
                // 0.999 = 1.4985 and x = 0.0014985 + 0.4995 = 0.5009985.
                x[i] = (1.0f - mul[i]) * v + mul[i] * add[i];
            }
            // Holds the squared length; the root is taken in the next line. The inputs keep every
            // lane positive, so the division never meets zero.
            const float len = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3];
            const float r = 1.0f / std::sqrt(len);
            for (int i = 0; i < 4; ++i) {
                acc[i] = x[i] * r;
            }
            d = acc[0] * add[0] + acc[1] * add[1] + acc[2] * add[2] + acc[3] * add[3];
        }
        benchmark::DoNotOptimize(acc);
        benchmark::DoNotOptimize(d);
    }
    perIteration(state);
}

#if KOVA_BENCH_LUA
// The vectors are spread over scalar locals, so the loop does no table access. n arrives as an
// integer, so the countdown reaches zero exactly.
constexpr const char* kLuaMoves = R"(
function run(n)
  local a1, a2, a3, a4 = 1.0, 1.0, 1.0, 1.0
  local b1, b2, b3, b4 = 0.5, 0.25, 0.125, 1.0
  local m1, m2, m3, m4 = 0.999, 0.999, 0.999, 0.999
  while n ~= 0 do
    a1 = (a1 + b1) * m1
    a2 = (a2 + b2) * m2
    a3 = (a3 + b3) * m3
    a4 = (a4 + b4) * m4
    n = n - 1
  end
  return a1 + a2 + a3 + a4
end
)";

// Keeping math.sqrt in a local spares the loop a global and a table lookup per pass.
constexpr const char* kLuaArithmetic = R"(
local sqrt = math.sqrt
function run(n)
  local a1, a2, a3, a4 = 1.0, 1.0, 1.0, 1.0
  local b1, b2, b3, b4 = 0.5, 0.25, 0.125, 1.0
  local m1, m2, m3, m4 = 0.999, 0.999, 0.999, 0.999
  local d = 0.0
  while n ~= 0 do
    local x1 = (1.0 - m1) * ((a1 + b1) * m1) + m1 * b1
    local x2 = (1.0 - m2) * ((a2 + b2) * m2) + m2 * b2
    local x3 = (1.0 - m3) * ((a3 + b3) * m3) + m3 * b3
    local x4 = (1.0 - m4) * ((a4 + b4) * m4) + m4 * b4
    local r = 1.0 / sqrt(x1 * x1 + x2 * x2 + x3 * x3 + x4 * x4)
    a1, a2, a3, a4 = x1 * r, x2 * r, x3 * r, x4 * r
    d = a1 * b1 + a2 * b2 + a3 * b3 + a4 * b4
    n = n - 1
  end
  return d
end
)";

void runLua(benchmark::State& state, const char* chunk) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // Running the chunk only defines the global run; the loop itself starts with the calls below.
    if (luaL_dostring(L, chunk) != LUA_OK) {
        // The message belongs to the Lua state, so it is read before lua_close.
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    for (auto _ : state) {
        lua_getglobal(L, "run");
        lua_pushinteger(L, kIterations);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        // pcall replaces the function and its argument with one result. Popping it leaves the
        // stack empty again; otherwise it would grow by a slot per iteration.
        lua_pop(L, 1);
    }
    lua_close(L);
    perIteration(state);
}

void BM_LuaMoves(benchmark::State& state) {
    runLua(state, kLuaMoves);
}
void BM_LuaArithmetic(benchmark::State& state) {
    runLua(state, kLuaArithmetic);
}
BENCHMARK(BM_LuaMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaArithmetic)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_InterpretedMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpretedArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainArithmetic)->Unit(benchmark::kMillisecond);

} // namespace
