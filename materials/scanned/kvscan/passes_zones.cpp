// The zone brightness divisors: per zone and (light, view) pair, how bright the zone is in the
// measurement (sampled over the zone's texels) or in its smooth BRDF.
#include "materials/scanned/kvscan/passes_common.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/kvscan/scan_random.h"
#include "materials/scanned/util/module_log.h"

#include <cmath>
#include <vector>

namespace KovaScan {

using namespace passes;

namespace {

// A fixed job count: each slice draws its own 1000 texels, so the divisors of a file must not
// depend on the machine's thread count.
constexpr int kZoneJobs = 8;
// With eight slices a zone is measured on at most 8000 texels.
constexpr int kTexelsPerJob = 1000;

// Brings an index into 0 to n - 1, also from below zero, where % alone would give a negative
// result: wrap(-1, 8) is 7. n must be positive.
int wrap(int64_t i, int n) {
    const int64_t m = i % n;
    return int(m < 0 ? m + n : m);
}

// Runs one zone at a time over slices of zone map rows. The caller sets zone and clears texelCount
// before each run; the jobs read zone freely but change texelCount and the divisor only while it
// is their turn.
class ZoneRunner : public MTJobs {
public:
    explicit ZoneRunner(DataHolder& holder) : holder(holder) {}

    // A job lists the zone's texels in its rows, thins the list to the cap, sums the image colours
    // under them for each (light, view) pair into a private table, and adds that table to the
    // shared divisor at the end. The division by the texel count is left to CalcContDivizor.
    void MT(Job& job) {
        const R2Field<uchar>& zmap = holder.smoothModel.zoneMap;
        const int n = holder.lightCount;
        const int viewCount = holder.views.count;
        std::vector<uint32_t> texels;
        for (int64_t row = job.start; row < job.end && row < zmap.height; ++row) {
            for (int c = 0; c < zmap.width; ++c) {
                if (zmap.data[row * zmap.width + c] == zone) {
                    // Row in the upper 16 bits, column in the lower: row 3, column 5 is 196613.
                    // Both must stay below 65536 for this to be reversible.
                    texels.push_back((uint32_t(row) << 16) + uint32_t(c));
                }
            }
        }
        if (texels.size() > size_t(kTexelsPerJob)) {
            // The seed depends on the first row of the slice alone, so the same map split the same
            // way gives the same texels on each run.
            uint32_t g = seedMix(uint32_t(job.start) + 3545456u);
            for (int k = 0; k < kTexelsPerJob; ++k) {
                const uint32_t r = pairKey(g);
                // Swapping keeps the list a permutation, so no texel can be picked twice. The
                // first 1000 places then hold the sample, and resize drops the rest.
                std::swap(texels[size_t(k)], texels[size_t(r % uint32_t(texels.size()))]);
            }
            texels.resize(size_t(kTexelsPerJob));
        }
        const int mode = holder.settings.i(ScanSettings::zoneMode);
        std::vector<Color> local(size_t(n) * size_t(viewCount));
        const WMAP& map = holder.enlargementMap;
        const bool mapped = map.hasCells();
        for (int a = 0; a < n && a < holder.lightShots.count; ++a) {
            const float z = a < holder.lights.count ? holder.lights[a].direction.z : 1.0f;
            // Mode 2 divides by the z of the light direction, the cosine of its angle to the
            // normal. A light with z = 0.8 gets a factor of 1.25.
            const float factor = mode == 2 ? 1.0f / z : 1.0f;
            const LightShot& shot = holder.lightShots[a];
            // Pairs without a shot or an image are passed over and keep their zero in local.
            for (int v = 0; v < viewCount && v < shot.images.count; ++v) {
                const Img& image = shot.images[v];
                const int64_t pixels = image.data ? image.cells() : 0;
                Color sum;
                for (uint32_t t : texels) {
                    // The texel position becomes a fraction of the zone map, so the map may have
                    // another resolution than the images: column 50 of 200 is 0.25.
                    const float u = float(t & 0xFFFFu) / float(zmap.width);
                    const float w = float(t >> 16) / float(zmap.height);
                    Color sample;
                    if (mapped) {
                        const int mx = wrap(int64_t(float(map.width) * u), map.width);
                        const int my = wrap(int64_t(float(map.height) * w), map.height);
                        const uint32_t cell = uint32_t(map.Get(int64_t(my) * map.width + mx));
                        int64_t index = int64_t(cell);
                        // Short cells hold the pixel index itself. The wide ones hold x in the
                        // lower and y in the upper 16 bits as fractions of 65536, so a lower half
                        // of 32768 on a 64 pixel wide image is column 32.
                        if (!map.shortCells()) {
                            const int px = image.width > 0
                                               ? wrap(int64_t(cell & 0xFFFFu) * image.width / 65536,
                                                      image.width)
                                               : 0;
                            const int py =
                                image.height > 0
                                    ? wrap(int64_t(cell >> 16) * image.height / 65536, image.height)
                                    : 0;
                            index = int64_t(py) * image.width + px;
                        }
                        // An index beyond the image adds nothing.
                        if (index < pixels) {
                            sample = image.Get(index);
                        }
                    } else {
                        sample =
                            image.sampleBilinear(float(image.width) * u, float(image.height) * w);
                    }
                    sum += sample * factor;
                }
                local[size_t(a) + size_t(n) * size_t(v)] = sum;
            }
            holder.progressStep(1);
        }
        // Float sums depend on the order of the additions, so the jobs add their tables one after
        // another and not as they happen to finish. A true result ends the job without adding
        // anything.
        if (job.waitTurn()) {
            return;
        }
        texelCount += int64_t(texels.size());
        Img& divisor = holder.smoothModel.zones[zone].divisor;
        // local has n × viewCount entries, so the divisor must have exactly that size and plain
        // cells, without a palette, before it is indexed in step with it.
        if (divisor.width == n && divisor.height == viewCount && divisor.data && !divisor.indices) {
            for (size_t i = 0; i < local.size(); ++i) {
                divisor.data[i] += local[i];
            }
        } else {
            logPrintf("ImgGen::Add inconsistent size %d %d -> %d %d\n", n, viewCount, divisor.width,
                      divisor.height);
        }
        // Reached after the size message too, so that a mismatch does not leave the next job
        // waiting for its turn.
        job.passTurn();
    }

    DataHolder& holder;
    int zone = 0;
    int64_t texelCount = 0;
};

// Every colour of an image: the 256 palette entries, or every cell.
template <class F>
void forEachColour(Img& image, F f) {
    if (!image.data) {
        return;
    }
    // A palette image is changed through its palette, so each colour is changed once and not once
    // for every cell that uses it.
    const int64_t n = image.indices ? 256 : image.cells();
    for (int64_t i = 0; i < n; ++i) {
        f(image.data[i]);
    }
}

// The mean of every cell, summed in blocks.
Color blockedCellMean(const Img& image) {
    const int64_t n = image.data ? image.cells() : 0;
    // Small terms lose their low bits when added to a large float total, so they gather in partial
    // first. What the last flush left there is added in the return: with three cells, cell 0 is in
    // total and cells 1 and 2 are still in partial.
    Color total, partial;
    for (int64_t k = 0; k < n; ++k) {
        partial += image.Get(k);
        if (k % 65536 == 0) {
            total += partial;
            partial = Color{};
        }
    }
    return n > 0 ? (total + partial) * float(1.0 / double(n)) : Color{};
}

} // namespace

// Fills the divisor of each zone in one of two ways. With several zones and a mode other than 0 it
// measures them with ZoneRunner; otherwise it fills the cells from the zone's BRDF (mode 0), the
// reference colour (mode 2) or the shot averages. The averages must therefore be ready before this
// call.
void SmoothModel::CalcContDivizor(DataHolder& h, bool forced) {
    logPrintf("CalcContDivizor, forced:%d\n", forced ? 1 : 0);
    ZoneRunner runner(h);
    runner.name = "CalcContDivizor";
    const int mode = h.settings.i(ScanSettings::zoneMode);
    const int n = h.lightCount;
    const int viewCount = h.views.count;
    for (int i = 0; i < zones.count; ++i) {
        ZONE& z = zones[i];
        z.holder = &h;
        // A file divisor of another size than the lookups index is recomputed.
        const bool wellSized = z.divisor.width == n && z.divisor.height == viewCount;
        // A divisor that came with the file is kept as it is, unless the caller forces the
        // computation.
        if (z.divisor.hasCells() && !forced && wellSized) {
            continue;
        }
        // The jobs add into these cells, so they have to start at zero.
        z.divisor.SetSize(n, viewCount, true);
        if (!z.divisor.data) {
            continue;
        }
        if (zones.count > 1 && mode != 0) {
            logPrintf("CalcContDivisor zones%d mode:%d\n", zones.count, mode);
            const auto start = std::chrono::steady_clock::now();
            // The jobs are made for the first zone that needs them and used again for the later
            // ones.
            if (runner.jobs.count == 0) {
                runner.initJobs(kZoneJobs);
            }
            h.progressBegin("Calculate zone brightness", runner.jobs.count * n, 0);
            // Without a zone map the range is empty, no texel is found and the count stays 0.
            runner.splitRange(zoneMap.data ? zoneMap.height : 0);
            runner.texelCount = 0;
            runner.zone = i;
            for (int j = 0; j < runner.jobs.count; ++j) {
                runner.jobs[j].userValue = 0;
            }
            runner.setProcedure(new TMTJobProcHolder<ZoneRunner>(&runner, &ZoneRunner::MT));
            runner.run();
            const int64_t c = runner.texelCount;
            // A zone without texels has no count to divide by; its cells keep their zero and are
            // raised by the floor below.
            if (c != 0 && !z.divisor.source) {
                const float inverse = float(1.0 / double(c));
                forEachColour(z.divisor, [&](Color& colour) { colour = colour * inverse; });
            }
            forEachColour(z.divisor, [](Color& colour) { colour = floorChannels(colour); });
            // Mode 2 wants one brightness for the whole zone, so each pair gets the mean over all
            // pairs. The floor is applied first and so is part of that mean.
            if (mode == 2) {
                const Color mean = blockedCellMean(z.divisor);
                forEachColour(z.divisor, [&](Color& colour) { colour = mean; });
            }
            logPrintf("finished in %f sec with %d zmap pixels found\n", secondsSince(start),
                      int(c));
            h.progressEnd();
            continue;
        }
        // Without the reference shot mode 2 uses white.
        Color ref{1.0f, 1.0f, 1.0f};
        // The reference shot sits right behind the lights, at index lightCount. Its average is
        // doubled, so 0.4 becomes 0.8, as in the absorption check of Load.
        if (n < h.lightShots.count && h.lightShots[n].averageColors.count > 0) {
            ref = h.lightShots[n].averageColors[0] * 2.0f;
        }
        for (int a = 0; a < n; ++a) {
            const LightInfo light = a < h.lights.count ? h.lights[a] : h.defaultLight(a);
            for (int v = 0; v < viewCount; ++v) {
                Color cell;
                if (mode == 0) {
                    Vector V = h.views[v];
                    if (h.sampleRotation()) {
                        // Turns the view about the z axis by the light's rotation before the BRDF
                        // is asked. The old x and y are copied first because V.x is overwritten
                        // before V.y needs it. With cosine 0 and sine 1, (1, 0) becomes (0, 1).
                        const float x = V.x, y = V.y;
                        V.x = x * light.rotationCos - y * light.rotationSin;
                        V.y = y * light.rotationCos + x * light.rotationSin;
                    }
                    cell = z.evaluate(light.direction, V, nullptr);
                } else if (mode == 2) {
                    cell = ref;
                } else if (a < h.lightShots.count && v < h.lightShots[a].averageColors.count) {
                    cell = h.lightShots[a].averageColors[v];
                }
                // The light runs fastest, the same layout as the table in MT. A pair without an
                // average is still black here and gets the floor.
                z.divisor.data[int64_t(a) + int64_t(n) * v] = floorChannels(cell);
            }
        }
    }
}

} // namespace KovaScan
