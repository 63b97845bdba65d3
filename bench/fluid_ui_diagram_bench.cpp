// One software paint of the curve diagram, 1024 x 512 with a 12-point spline curve: the
// background, the grid with its labels, the axes and the antialiased curve (the raster steps
// of the editor's paint), beside the floor of filling the same RGB buffer and touching every
// pixel once. Goal: the paint under 16 ms; the ratio to the floor is reported as "ratio" on
// the paint's line.
#include "fluid/ui/diagram_raster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

constexpr int kW = 1024, kH = 512;

double g_floorNs = 0;

IxtRamps::MultiCurve makeCurve() {
    IxtRamps::MultiCurve c;
    for (int i = 0; i < 12; ++i) {
        c.insertPoint(i, IxtRamps::Spline, float(i) / 11.0f, 0.5f + 0.4f * std::sin(float(i)));
    }
    return c;
}

void Floor(benchmark::State& state) {
    std::vector<TRNGUI::Rgb24> buffer(size_t(kW) * kH);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::fill(buffer.begin(), buffer.end(), TRNGUI::Rgb24{0x60, 0x60, 0x60});
        for (TRNGUI::Rgb24& p : buffer) {
            p.r = uint8_t(p.r + 1);
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        g_floorNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
}
BENCHMARK(Floor)->Unit(benchmark::kMillisecond);

void Paint(benchmark::State& state) {
    TRNGUI::DiagramRaster raster;
    TRNGUI::DiagramSettings settings;
    settings.dataRangeLow = 0.2f;
    settings.dataRangeHigh = 0.7f;
    IxtRamps::MultiCurve curve = makeCurve();
    const TRNGUI::DiagramView view{0.5f, 0.5f, 1.15f, 1.15f};
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        raster.reset(kW, kH);
        raster.render(settings, view, true, &curve);
        benchmark::DoNotOptimize(raster.pixels().data());
        total +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    const double perPaint = total / double(state.iterations());
    state.counters["ms"] = perPaint * 1e-6;
    if (g_floorNs > 0) {
        state.counters["ratio"] = perPaint / g_floorNs;
    }
}
BENCHMARK(Paint)->Unit(benchmark::kMillisecond);

} // namespace
