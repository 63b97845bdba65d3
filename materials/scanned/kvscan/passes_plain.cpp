// The average BRDF pass: per-view average colours on the job system, the key light, the two
// colour keys, the symmetry buckets with the anisotropy figure and the symmetric colours.
#include "materials/scanned/kvscan/passes_common.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/kvscan/scan_random.h"
#include "materials/scanned/kvscan/testing/pass_jobs.h"
#include "materials/scanned/util/module_log.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace KovaScan {

namespace {
// Reduces the images of each shot to average colours and derives the material's summary figures
// from them. CalcPlain runs PlainRunner over the shots, picks the key light and both colour keys
// from the view 0 averages, then pools averages that symmetryView declares equivalent to get the
// anisotropy figure and the symmetric colours. The later steps need just the stored averages, so
// the image pass can be skipped when those are current. The job count set here is shared with the
// other passes through defaultPassJobs.
std::atomic<int> g_passJobs{-1};
} // namespace

int passes::defaultPassJobs() {
    return g_passJobs.load();
}

// Zero or a negative count restores the default of -1.
void testing::setPassJobs(int n) {
    g_passJobs.store(n > 0 ? n : -1);
}

using namespace passes;

namespace {

// Tied to the factor 0.0001 at the end of sampledMean; changing one without the other scales the
// averages.
constexpr int kSamplesPerImage = 10000;
constexpr uint32_t kAverageSeed = 0xBDB16B92u;
constexpr int kSymmetryClasses = 100;

float channel(const Color& c, int i) {
    return i == 0 ? c.r : i == 1 ? c.g : c.b;
}

// The mean of every pixel, summed in blocks so that large images keep float accuracy.
Color blockedMean(const Img& image) {
    const int64_t n = image.data ? image.cells() : 0;
    if (n == 0) {
        return Color{};
    }
    Color total, partial;
    for (int64_t k = 0; k < n; ++k) {
        partial += image.Get(k);
        // The test also holds at k = 0, so the first block is a single pixel. For 70,000 pixels
        // the blocks end at k = 0 and 65,536, and the remaining 4,463 pixels are added in the
        // return.
        if (k % 65536 == 0) {
            total += partial;
            partial = Color{};
        }
    }
    return (total + partial) * float(1.0 / double(n));
}

// The mean of 10,000 pixels drawn through the enlargement map, the same draw for every image.
Color sampledMean(const Img& image, const WMAP& map) {
    const uint32_t cells = uint32_t(map.cells());
    const int64_t pixels = image.data ? image.cells() : 0;
    uint32_t state = kAverageSeed;
    Color sum;
    for (int s = 0; s < kSamplesPerImage; ++s) {
        const uint32_t r = pairKey(state);
        // The map must have cells, or the remainder divides by zero; CalcVB checks that before
        // choosing this method.
        const uint32_t cell = uint32_t(map.Get(int64_t(r % cells)));
        if (map.shortCells()) {
            // A pixel index beyond the image adds nothing (the lookups read it the same way).
            if (int64_t(cell) < pixels) {
                sum += image.Get(int64_t(cell));
            }
        } else {
            // Long cells pack two 16-bit fractions, u in the low half and v in the high half. The
            // cell 0x40008000 means 0.5 of the width and 0.25 of the height, whatever the image
            // size.
            const float u = float(cell & 0xFFFFu) / 65536.0f * float(image.width);
            const float v = float(cell >> 16) / 65536.0f * float(image.height);
            sum += image.sampleBilinear(u, v);
        }
    }
    // The divisor is the full sample count, so samples skipped above weigh as black.
    return sum * 0.0001f;
}

class PlainRunner : public MTJobs {
public:
    PlainRunner(DataHolder& holder, bool clamp) : holder(holder), clamp(clamp) {}

    // Job j of J: shots j, j + J, ...
    void CalcVB(Job& job) {
        // Taking every J-th shot gives each shot to exactly one job, so its colour tables are
        // written without a lock.
        const int J = jobs.count > 0 ? jobs.count : 1;
        const bool mapped = holder.enlargementMap.hasCells();
        for (int i = job.index; i < holder.lightShots.count; i += J) {
            LightShot& shot = holder.lightShots[i];
            shot.averageColors.SetSize(shot.images.count);
            // Sized here, but filled by CalcPlain once all averages exist.
            shot.symmetricColors.SetSize(shot.images.count);
            for (int v = 0; v < shot.images.count && v < shot.averageColors.count; ++v) {
                const Img& image = shot.images[v];
                Color a = mapped ? sampledMean(image, holder.enlargementMap) : blockedMean(image);
                // The lower bound keeps the averages above zero, so later divisions by them, as in
                // saturation, stay finite.
                if (clamp) {
                    a.r = a.r < 0.001f ? 0.001f : a.r;
                    a.g = a.g < 0.001f ? 0.001f : a.g;
                    a.b = a.b < 0.001f ? 0.001f : a.b;
                }
                shot.averageColors[v] = a;
            }
            holder.progressStep(1);
        }
    }

    DataHolder& holder;
    bool clamp;
};

// The channel spread relative to the largest channel: 0 for grey, 1 when a channel is zero and
// none is negative.
float saturation(const Color& c) {
    const float mx = std::max(c.r, std::max(c.g, c.b));
    const float mn = std::min(c.r, std::min(c.g, c.b));
    return (mx - mn) / mx;
}

// Collects the averages of equivalent views. CalcPlain later divides in place, after which sum
// holds the mean colour and squares the mean squared length.
struct Bucket {
    Color sum;
    double squares = 0.0;
    int count = 0;
};

} // namespace

// Takes the largest channel by absolute value but the smallest by signed value; on ties the
// earlier channel stays.
void ColorKey::init(const Color& d, int keyMode) {
    color = d;
    maxChannel = 0;
    if (std::fabs(d.g) > std::fabs(d.r)) {
        maxChannel = 1;
    }
    if (std::fabs(d.b) > std::fabs(channel(d, maxChannel))) {
        maxChannel = 2;
    }
    minChannel = d.g < d.r ? 1 : 0;
    if (channel(d, minChannel) > d.b) {
        minChannel = 2;
    }
    const float top = channel(d, maxChannel);
    range = top - channel(d, minChannel);
    const float denominator = 0.1f * top + range;
    // A black key (range 0) takes the limit of the ratio, 1, rather than 0 / 0.
    const float ratio = denominator != 0.0f ? 0.1f * top / denominator : 1.0f;
    // Softness is 0.3 for grey and falls quickly with the channel spread. For (1, 0.5, 0.1) the
    // range is 0.9, the ratio 0.1 / 1.0 and the softness 0.003.
    softness = 0.3f * ratio * ratio;
    mode = keyMode;
}

// Maps a view to its equivalent among views 0 to half, so that lights of one class can share data.
// A light without symmetry gets its view back unchanged. A last light with symmetry 0 is left out
// of the count by which light indices wrap.
int DataHolder::symmetryView(int light, int view) const {
    int n = lightCount;
    if (n > 0 && n - 1 < lights.count && lights[n - 1].symmetry == 0) {
        n -= 1;
    }
    if (n <= 0 || lights.count == 0) {
        return 0;
    }
    const int at = light % n;
    const int32_t s = at >= 0 && at < lights.count ? lights[at].symmetry : 0;
    if (s == 0) {
        return view;
    }
    const int half = views.count / 2;
    const bool first = view <= half;
    // Two reasons to mirror cancel out: a sign opposite to light 0, and a view in the second half.
    // Exactly one of them must hold.
    const bool mirrored = ((int64_t(s) * lights[0].symmetry) < 0) != (light < n && !first);
    if (!mirrored) {
        // With 9 views half is 4, so an unmirrored view 6 becomes view 2.
        return first ? view : view - half;
    }
    if (view < 0 || view >= views.count) {
        return 0;
    }
    Vector d = views[view];
    if (first) {
        d.x = -d.x;
    } else {
        d.y = -d.y;
    }
    int best = 0;
    float bestDistance = 0.0f;
    // The mirrored direction need not be among the measured ones, so the nearest view of the first
    // half is taken, the lowest index on ties.
    for (int i = 0; i <= half && i < views.count; ++i) {
        const Vector e = views[i] - d;
        const float distance = e.x * e.x + e.y * e.y + e.z * e.z;
        if (i == 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// With skipAverages the stored averages are reused and just the key light, the keys and the
// symmetric data are renewed. The order matters: the keys need the averages, and the symmetric
// colours need complete buckets.
void DataHolder::CalcPlain(bool skipAverages, bool clampAverages) {
    PlainRunner runner(*this, clampAverages);
    runner.name = "CalcVB";
    const auto start = std::chrono::steady_clock::now();
    if (!skipAverages) {
        runner.initJobs(defaultPassJobs());
        progressBegin("Calculate the average BRDF", lightShots.count, 0);
        for (int j = 0; j < runner.jobs.count; ++j) {
            runner.jobs[j].userValue = 0;
        }
        runner.setProcedure(new TMTJobProcHolder<PlainRunner>(&runner, &PlainRunner::CalcVB));
        runner.run();
        progressEnd();
    }

    const int shotsOfLights = std::min(lightCount, lightShots.count);
    auto firstAverage = [&](int shot) {
        const iArray<Color>& a = lightShots[shot].averageColors;
        return a.count > 0 ? a[0] : Color{};
    };
    keyLight = 0;
    if (shotsOfLights > 0) {
        // The key light has the most saturated view 0 average; on a tie the earlier light stays.
        float best = saturation(firstAverage(0));
        for (int i = 1; i < shotsOfLights; ++i) {
            const float s = saturation(firstAverage(i));
            if (s > best) {
                best = s;
                keyLight = i;
            }
        }
    }
    {
        const Color k = shotsOfLights > 0 ? firstAverage(keyLight) : Color{};
        Color d = k;
        // Without the reference shot the key is the key light's own colour.
        if (lightCount < lightShots.count && lightShots[lightCount].averageColors.count > 0) {
            const Color s = firstAverage(lightCount);
            const float kSum = k.r + k.g + k.b;
            // Keeps the key light's hue and sets the channel sum to twice that of the reference
            // shot. With k = (0.4, 0.2, 0.2) and a reference sum of 0.6 the factor is 1.5, giving
            // (0.6, 0.3, 0.3). An overflow falls back to black.
            d = kSum != 0.0f ? k * (2.0f * (s.r + s.g + s.b) / kSum) : Color{};
            if (!std::isfinite(d.r) || !std::isfinite(d.g) || !std::isfinite(d.b)) {
                d = Color{};
            }
        }
        colorKey.init(d, 0);
        colorKey2.init(d, 1);
    }

    const int viewCount = views.count;
    const int half = viewCount / 2;
    const int bucketCount = (half + 1) * kSymmetryClasses;
    std::vector<Bucket> buckets(static_cast<size_t>(bucketCount));
    auto bucketOf = [&](int light, int view, int32_t s) {
        // A bucket is one view and one symmetry class regardless of sign: view 2 with symmetry -3
        // lands in 2 · 100 + 3 - 1 = 202.
        return int64_t(symmetryView(light, view)) * kSymmetryClasses + std::llabs(s) - 1;
    };
    for (int j = 0; j < shotsOfLights && j < lights.count; ++j) {
        const int32_t s = lights[j].symmetry;
        if (s == 0 || s > kSymmetryClasses) {
            continue;
        }
        const LightShot& shot = lightShots[j];
        for (int v = 0; v < viewCount && v < shot.averageColors.count; ++v) {
            const int64_t b = bucketOf(j, v, s);
            if (b < 0 || b >= bucketCount) {
                continue;
            }
            const Color& c = shot.averageColors[v];
            buckets[size_t(b)].sum += c;
            buckets[size_t(b)].squares += double(c.r * c.r + c.g * c.g + c.b * c.b);
            buckets[size_t(b)].count += 1;
        }
    }
    double anisotropy = 0.0;
    int filled = 0;
    for (Bucket& b : buckets) {
        if (b.count == 0) {
            continue;
        }
        b.sum = b.sum * float(1.0 / b.count);
        b.squares /= b.count;
        const double m2 = double(b.sum.r * b.sum.r + b.sum.g * b.sum.g + b.sum.b * b.sum.b);
        // The mean square minus the squared mean is the variance within the bucket. Lengths 1 and
        // 3 of one hue give 5 and 4, so 1 / 9, while identical colours give 0. The test avoids 0 /
        // 0 for black buckets, which still count as filled.
        if (b.squares + m2 != 0.0) {
            anisotropy += (b.squares - m2) / (b.squares + m2);
        }
        filled += 1;
    }
    const double seconds = secondsSince(start);
    logPrintf("#anisotropy: %f time:%f\n", filled > 0 ? 2.0 * anisotropy / filled : 0.0, seconds);

    auto copyAverages = [](LightShot& shot) {
        shot.symmetricColors.SetSize(shot.averageColors.count, nullptr, true);
        for (int v = 0; v < shot.averageColors.count; ++v) {
            shot.symmetricColors[v] = shot.averageColors[v];
        }
    };
    for (int j = 0; j < shotsOfLights; ++j) {
        LightShot& shot = lightShots[j];
        const int32_t s = j < lights.count ? lights[j].symmetry : 0;
        if (s == 0) {
            copyAverages(shot);
            continue;
        }
        // CalcVB may not have run in this call, so the table is enlarged here if it is too short.
        if (shot.symmetricColors.count < shot.averageColors.count) {
            shot.symmetricColors.SetSize(shot.averageColors.count, nullptr, true);
        }
        for (int v = 0; v < viewCount; ++v) {
            const int64_t b = bucketOf(j, v, s);
            if (b >= 0 && b < bucketCount) {
                if (v < shot.symmetricColors.count) {
                    // All views of a bucket receive the same mean colour, which makes the result
                    // symmetric.
                    shot.symmetricColors[v] = buckets[size_t(b)].sum;
                }
            } else {
                logPrintf("Error in the symmetrization of light %d spot:%d sym:%d conf:%d\n", j, v,
                          symmetryView(j, v), int(b));
            }
        }
    }
    // Shots beyond the lights, such as the reference shot, have no symmetry class and keep their
    // plain averages.
    for (int j = std::max(lightCount, 0); j < lightShots.count; ++j) {
        copyAverages(lightShots[j]);
    }
}

} // namespace KovaScan
