// Texel decoding beside the field's own conversions: span decodes as the block fetches use
// them, the half decode beside Imath's conversion loop, and the sRGB transfer of a colour
// array beside OpenImageIO's colour conversion and a plain powf loop. Nothing allocates per
// iteration.
#include "core/gamma_converter.h"
#include "texture/texels/texel_converter.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace KUtils;

namespace {

// Times small decodes and colour transfers, each benchmark preparing its input and output buffers
// before the loop so that the loop body holds the conversion, plus a copy where the conversion
// works in place. rgbTexels() makes 8-bit texels by letting products wrap at 256: i = 15 gives
// 105, 195, 435 - 256 = 179 and 240. halfCodes() lists half values and colours() makes float RGBA.
// Benchmarks meant to be compared draw on the same builder and report the same item count, so
// their rates can be read side by side.
std::vector<RGB32Bmp> rgbTexels(int n) {
    std::vector<RGB32Bmp> t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        t[size_t(i)] = {{uint8_t(i * 7), uint8_t(i * 13), uint8_t(i * 29), uint8_t(255 - i)}};
    }
    return t;
}

void BM_ConvertSpanRGB32Table(benchmark::State& state) {
    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    TexelConverter tc;
    // The converter is bound for one texel type, and the spans given to it below hold that type.
    // The binding takes the address of srgb, which is declared first and so outlives tc.
    tc.bindFor<RGB32Bmp>(&srgb);
    const int n = int(state.range(0));
    const auto texels = rgbTexels(n);
    // Room for 16 RGBA colours, so 16 is the largest Arg this benchmark can be given.
    float out[16 * 4];
    for (auto _ : state) {
        tc.convertSpan(texels.data(), out, n);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConvertSpanRGB32Table)->Arg(4)->Arg(16);

void BM_ConvertSpanRGB32NoConverter(benchmark::State& state) {
    // No bindFor() call, so this is the span decode without a gamma converter. The texels are
    // those of the benchmark above, which leaves the converter as the difference between the two.
    const TexelConverter tc;
    const int n = int(state.range(0));
    const auto texels = rgbTexels(n);
    float out[16 * 4];
    for (auto _ : state) {
        tc.convertSpan(texels.data(), out, n);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConvertSpanRGB32NoConverter)->Arg(4)->Arg(16);

void BM_ConvertSpanHalfSRGB(benchmark::State& state) {
    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    TexelConverter tc;
    tc.bindFor<HalfBmp>(&srgb);
    const int n = int(state.range(0));
    std::vector<HalfBmp> texels(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const float v = float(i) / float(n);
        // With n = 4 and i = 1, v is 0.25 and the texel holds 0.25, 0.125 and 0.75. 0x3c00 is 1.0
        // as a half, so alpha is opaque.
        texels[size_t(i)] = {{floatToHalf(v), floatToHalf(v * 0.5f), floatToHalf(1 - v), 0x3c00}};
    }
    float out[16 * 4];
    for (auto _ : state) {
        tc.convertSpan(texels.data(), out, n);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConvertSpanHalfSRGB)->Arg(4)->Arg(16);

// Every finite half code once, decoded as MonoHalfBmp texels and by Imath's own loop.
std::vector<uint16_t> halfCodes() {
    std::vector<uint16_t> codes;
    for (int c = 0; c < 65536; ++c) {
        // Bits 10 to 14 all set mean infinity or NaN. Leaving those out drops 2 * 1024 codes and
        // keeps 65536 - 2048 = 63488.
        if ((c & 0x7c00) != 0x7c00) {
            codes.push_back(uint16_t(c));
        }
    }
    return codes;
}

void BM_HalfDecodeTexels(benchmark::State& state) {
    const auto codes = halfCodes();
    // Reads the codes in place as texels, which needs a MonoHalfBmp to be exactly one 16-bit code;
    // with a larger texel, texels[i] would no longer be codes[i] and the loop would run past the
    // end.
    const auto* texels = reinterpret_cast<const MonoHalfBmp*>(codes.data());
    std::vector<float> out(codes.size());
    for (auto _ : state) {
        float c[4];
        for (size_t i = 0; i < codes.size(); ++i) {
            out[i] = getColor(c, texels[i])[0];
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(codes.size()));
}
BENCHMARK(BM_HalfDecodeTexels);

void BM_HalfDecodeImath(benchmark::State& state) {
    const auto codes = halfCodes();
    std::vector<float> out(codes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < codes.size(); ++i) {
            half h;
            h.setBits(codes[i]);
            out[i] = float(h);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(codes.size()));
}
BENCHMARK(BM_HalfDecodeImath);

constexpr int kColours = 4096;

std::vector<float> colours() {
    std::vector<float> c(kColours * 4);
    for (int i = 0; i < kColours; ++i) {
        // For i = 1000 the numerators over 4096 are 1000, 7000 - 4096 = 2904 and 13000 - 3 * 4096
        // = 712. As 7 and 13 are odd, green and blue also take each of the 4096 steps once, in
        // another order than red.
        c[size_t(4 * i)] = float(i) / kColours;
        c[size_t(4 * i + 1)] = float((i * 7) % kColours) / kColours;
        c[size_t(4 * i + 2)] = float((i * 13) % kColours) / kColours;
        c[size_t(4 * i + 3)] = 1.0f;
    }
    return c;
}

void BM_ApplyArraySRGBToLinear(benchmark::State& state) {
    const GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    const auto source = colours();
    std::vector<float> work(source.size());
    for (auto _ : state) {
        // applyArray() writes its result over its input, so the colours are restored each time;
        // otherwise the second iteration would convert values that are already linear. The copy is
        // part of the measured time. The count passed on is in colours, not floats.
        std::copy(source.begin(), source.end(), work.begin());
        srgb.applyArray(work.data(), kColours);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * kColours);
}
BENCHMARK(BM_ApplyArraySRGBToLinear);

void BM_OIIOColorconvertSRGBToLinear(benchmark::State& state) {
    using namespace OIIO;
    const auto source = colours();
    // 64 * 64 = 4096 pixels, which has to stay equal to kColours because src wraps the memory of
    // source instead of holding a copy.
    const ImageSpec spec(64, 64, 4, TypeDesc::FLOAT);
    ImageBuf src(spec, const_cast<float*>(source.data()));
    ImageBuf dst(spec);
    // One untimed call first, so that the set-up of the colour conversion on first use stays out
    // of the loop. The last argument keeps the call to one thread.
    ImageBufAlgo::colorconvert(dst, src, "sRGB", "linear", true, "", "", nullptr, {}, 1);
    for (auto _ : state) {
        ImageBufAlgo::colorconvert(dst, src, "sRGB", "linear", true, "", "", nullptr, {}, 1);
        benchmark::DoNotOptimize(dst.localpixels());
    }
    state.SetItemsProcessed(state.iterations() * kColours);
}
BENCHMARK(BM_OIIOColorconvertSRGBToLinear);

void BM_PlainPowfSRGBToLinear(benchmark::State& state) {
    const auto source = colours();
    std::vector<float> work(source.size());
    for (auto _ : state) {
        for (size_t i = 0; i < source.size(); ++i) {
            const float c = source[i];
            // Index 3 of each group of four is alpha and passes through unchanged. The rest follow
            // the two pieces of the sRGB curve: 0.02 gives 0.02 / 12.92 = 0.00155, and 0.5 gives
            // (0.555 / 1.055) ^ 2.4, about 0.214. Source and result are separate, so no copy is
            // needed here.
            work[i] = (i & 3) == 3   ? c
                      : c < 0.04045f ? c / 12.92f
                                     : powf((c + 0.055f) / 1.055f, 2.4f);
        }
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * kColours);
}
BENCHMARK(BM_PlainPowfSRGBToLinear);

} // namespace
