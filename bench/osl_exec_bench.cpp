// ShadingSystem::execute of two corpus shaders per shading point, beside the same computations
// written as plain C++ (the floor): the diffuse-plus-GGX mix (two closure components, two
// weights, one sum) and the UV checker (a texture call answered by a constant services object).
// The interpreter should stay within 25 times the floor on one thread, 8 threads within 20 % of
// linear, and "heap calls" per execute at 0 after a context's first.
#include "OSL/oslexec.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string corpus(const char* name) {
    std::ifstream in(std::string(KOVA_OSL_CORPUS) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only s, t, n and result matter to texture, so the checker can be timed without any file access
// or filtering.
class ConstantServices final : public OSL::RendererServices {
public:
    bool texture(OIIO::ustring, TextureHandle*, TexturePerthread*, OSL::TextureOpt&,
                 OSL::ShaderGlobals*, float s, float t, float, float, float, float, int n,
                 float* result, float*, float*) override {
        for (int i = 0; i < n; ++i) {
            // The integer parts of s and t pick a cell and the parity of their sum picks the
            // value: s = 1.2 and t = 2.5 give 1 + 2 = 3, odd, so 0.9; s = 2.0 and t = 2.5 give 4,
            // so 0.1. All n channels get the same value.
            result[i] = (static_cast<int>(s) + static_cast<int>(t)) & 1 ? 0.9f : 0.1f;
        }
        return true;
    }
};

struct Setup {
    // services has to stay declared before ss, which is given its address: members are built in
    // this order and destroyed in reverse, so the services outlive the shading system.
    ConstantServices services;
    OSL::ShadingSystem ss{&services};
    OSL::ShaderGroupRef mix;
    OSL::ShaderGroupRef checker;
    Setup() {
        // Each row holds a type, a byte offset into the closure's data, a keyword name or null,
        // and a size. The row with an empty TypeDesc ends the list and gives the size and
        // alignment of the whole struct, here 20 and 4. BM_PlainMix writes the same layouts by
        // hand, so a change to either table has to be made there too.
        const OSL::ClosureParam diffuse[] = {{OSL::TypeVector, 0, nullptr, 12},
                                             {OSL::TypeFloat, 12, "roughness", 4},
                                             {OSL::TypeInt, 16, "double_sided", 4},
                                             {OIIO::TypeDesc(), 20, nullptr, 4}};
        const OSL::ClosureParam microfacet[] = {
            {OSL::TypeString, 0, nullptr, 8},   {OSL::TypeVector, 8, nullptr, 12},
            {OSL::TypeVector, 20, nullptr, 12}, {OSL::TypeFloat, 32, nullptr, 4},
            {OSL::TypeFloat, 36, nullptr, 4},   {OSL::TypeFloat, 40, nullptr, 4},
            {OSL::TypeInt, 44, nullptr, 4},     {OIIO::TypeDesc(), 88, nullptr, 8}};
        ss.register_closure("diffuse", 0, diffuse, nullptr, nullptr);
        ss.register_closure("microfacet", 4, microfacet, nullptr, nullptr);
        ss.LoadMemoryCompiledShader("mix", corpus("mix.oso"));
        ss.LoadMemoryCompiledShader("checker", corpus("checker.oso"));
        mix = ss.ShaderGroupBegin("mix");
        ss.Shader("surface", "mix", "mix");
        ss.ShaderGroupEnd();
        checker = ss.ShaderGroupBegin("checker");
        ss.Shader("shader", "checker", "checker");
        ss.ShaderGroupEnd();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void runGroup(benchmark::State& state, OSL::ShaderGroup& group) {
    Setup& s = setup();
    // The shading system is shared by the benchmark's threads, but each takes its own thread info
    // and context, since a context holds the working state of one execute at a time.
    OSL::PerThreadInfo* ti = s.ss.create_thread_info();
    OSL::ShadingContext* ctx = s.ss.get_context(ti, nullptr);
    OSL::ShaderGlobals sg{};
    sg.N = OSL::Vec3(0, 0, 1);
    s.ss.execute(ctx, group, sg, true); // the first execute grows the heap and the arena
    long points = 0;
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        // u steps through 1024 values and v moves on once per full row: point 1025 gives u = v =
        // 1/1024. The pattern repeats after 1,048,576 points, more than the 1,000,000 iterations
        // registered below, so no point comes twice within a run.
        sg.u = static_cast<float>(points & 1023) / 1024.0f;
        sg.v = static_cast<float>((points >> 10) & 1023) / 1024.0f;
        s.ss.execute(ctx, group, sg, true);
        benchmark::DoNotOptimize(sg.Ci);
        ++points;
    }
    state.counters["heap calls"] = benchmark::Counter(
        static_cast<double>(KUtils::vallocTesting::figures().totalAllocations - before) /
        static_cast<double>(points ? points : 1));
    state.SetItemsProcessed(points);
    s.ss.release_context(ctx);
    s.ss.destroy_thread_info(ti);
}

void BM_ExecuteMix(benchmark::State& state) {
    runGroup(state, *setup().mix);
}

void BM_ExecuteChecker(benchmark::State& state) {
    runGroup(state, *setup().checker);
}

// The floor: the same closure tree built into a reused buffer, and the same texture call.
void BM_PlainMix(benchmark::State& state) {
    alignas(16) unsigned char arena[512];
    const float w = 0.25f, roughness = 0.3f;
    const OSL::Color3 cd(0.8f);
    OSL::Vec3 n(0, 0, 1);
    for (auto _ : state) {
        // Makes the compiler treat n as changed on every pass, so that work depending on it cannot
        // be moved out of the loop.
        benchmark::DoNotOptimize(n);
        size_t used = 0;
        // Hands out the next piece of the arena, rounded up to a multiple of 16 so that the
        // following node starts aligned: 20 bytes take 32, and 88 take 96. used starts at 0 on
        // every pass, so the same memory is reused, and the five nodes of one pass must fit in the
        // 512 bytes.
        auto take = [&](size_t bytes) {
            void* p = arena + used;
            used += (bytes + 15) / 16 * 16;
            return p;
        };
        auto* d = static_cast<OSL::ClosureComponent*>(take(sizeof(OSL::ClosureComponent) + 20));
        d->id = 0;
        d->w = OSL::Vec3(1);
        std::memset(d->data(), 0, 20);
        std::memcpy(d->data(), &n, 12);
        auto* m = static_cast<OSL::ClosureComponent*>(take(sizeof(OSL::ClosureComponent) + 88));
        m->id = 4;
        m->w = OSL::Vec3(1);
        std::memset(m->data(), 0, 88);
        const OSL::Vec3 tangent(1, 0, 0);
        const float eta = 1.5f;
        std::memcpy(static_cast<char*>(m->data()) + 8, &n, 12);
        std::memcpy(static_cast<char*>(m->data()) + 20, &tangent, 12);
        std::memcpy(static_cast<char*>(m->data()) + 32, &roughness, 4);
        std::memcpy(static_cast<char*>(m->data()) + 36, &roughness, 4);
        std::memcpy(static_cast<char*>(m->data()) + 40, &eta, 4);
        auto* a = static_cast<OSL::ClosureMul*>(take(sizeof(OSL::ClosureMul)));
        a->id = OSL::ClosureColor::MUL;
        // The mix weight is split between the two branches: 0.8 * (1 - 0.25) = 0.6 per channel for
        // the diffuse part and 0.25 for the microfacet part, while each component's own w stays 1.
        a->weight = cd * (1.0f - w);
        a->closure = d;
        auto* b = static_cast<OSL::ClosureMul*>(take(sizeof(OSL::ClosureMul)));
        b->id = OSL::ClosureColor::MUL;
        b->weight = OSL::Color3(w);
        b->closure = m;
        auto* sum = static_cast<OSL::ClosureAdd*>(take(sizeof(OSL::ClosureAdd)));
        sum->id = OSL::ClosureColor::ADD;
        sum->closureA = a;
        sum->closureB = b;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainChecker(benchmark::State& state) {
    // Called through the base, as the interpreter calls it.
    OSL::RendererServices* services = &setup().services;
    // Hides which object the pointer refers to. Otherwise the compiler could recognise the final
    // class and inline texture, and the cost of the virtual call would drop out of the floor.
    benchmark::DoNotOptimize(services);
    OSL::ShaderGlobals sg{};
    long points = 0;
    const OIIO::ustring map("grid.tx");
    for (auto _ : state) {
        sg.u = static_cast<float>(points & 1023) / 1024.0f;
        sg.v = static_cast<float>((points >> 10) & 1023) / 1024.0f;
        OSL::TextureOpt opt;
        opt.swrap = OSL::TextureOpt::WrapPeriodic;
        opt.twrap = OSL::TextureOpt::WrapClamp;
        opt.swidth = 2.0f;
        opt.twidth = 0.5f;
        float result[4];
        services->texture(map, services->get_texture_handle(map), nullptr, opt, &sg, sg.u * 4.0f,
                          sg.v * 4.0f, 0, 0, 0, 0, 4, result, nullptr, nullptr);
        benchmark::DoNotOptimize(result);
        ++points;
    }
    state.SetItemsProcessed(points);
}

BENCHMARK(BM_ExecuteMix)->Iterations(1000000);
// Scaling is judged by wall time, because CPU time would not show how much the threads gain by
// running side by side.
BENCHMARK(BM_ExecuteMix)->Iterations(1000000)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainMix)->Iterations(1000000);
BENCHMARK(BM_ExecuteChecker)->Iterations(1000000);
BENCHMARK(BM_ExecuteChecker)->Iterations(1000000)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainChecker)->Iterations(1000000);

} // namespace
