// Derived data after loading: compaction of 1 × 1 views, the clear-coat normal field from its
// spectrum (the two-dimensional transform on the job system) and the two checks that only log.
#include "core/fft.h"
#include "materials/scanned/kvscan/passes_common.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/kvscan/scan_random.h"
#include "materials/scanned/util/module_log.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace KovaScan {

using namespace passes;

namespace {

// Works on a loaded material through independent entry points. MakeCompact points views at their
// counterpart in the first light of the same symmetry class and keeps replaced pixels alive while
// an image still shows them. InitCCN sorts the curve in ccs, builds a spectrum from it with
// pseudo-random phases and transforms that into ccn; Spectrum2 runs the transform as one pass per
// dimension, and CplxSpectrum2 does the work on each line. CheckSmoothColor and CheckSparks read
// the stored average colours, so those must be computed beforehand, and they report through the
// log and their return value.
constexpr int kRootClasses = 100;
constexpr int kCcnSize = 1024;
// A fixed start value makes the field repeatable for the same curve and texel size.
constexpr uint32_t kPhaseSeed = 0xBDB1078Fu;

// Ascending by x through the curve's ordering (isLess: the first lies after the second); runs
// of up to 6 points by pairwise exchange, longer ones merged.
void sortCurve(const CCS& curve, PointF* p, int n, std::vector<PointF>& scratch) {
    if (n <= 6) {
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                if (curve.isLess(p[i], p[j])) {
                    std::swap(p[i], p[j]);
                }
            }
        }
        return;
    }
    const int half = n / 2;
    sortCurve(curve, p, half, scratch);
    sortCurve(curve, p + half, n - half, scratch);
    // Both recursive calls have finished with scratch here, so a single buffer can serve the whole
    // recursion. On equal x the merge takes the left element first.
    scratch.assign(p, p + n);
    int a = 0, b = half, o = 0;
    while (a < half && b < n) {
        p[o++] = curve.isLess(scratch[size_t(a)], scratch[size_t(b)]) ? scratch[size_t(b++)]
                                                                      : scratch[size_t(a++)];
    }
    while (a < half) {
        p[o++] = scratch[size_t(a++)];
    }
    while (b < n) {
        p[o++] = scratch[size_t(b++)];
    }
}

} // namespace

// Rounds both sides up to powers of two, which the line transform needs: 1000 × 600 becomes 1024 ×
// 1024 with log2 10 and 10. Storage is row by row, hence the strides 1 and size[0]. On false the
// sizes may already be overwritten while total and the strides are not, so the object must not be
// used.
bool Spectrum2::setSizes(int w, int h) {
    const int sides[2] = {w, h};
    for (int d = 0; d < 2; ++d) {
        // A side with bit 30 set is refused before the doubling below could overflow an int.
        if (sides[d] <= 0 || (sides[d] & (1 << 30))) {
            return false;
        }
        int s = 1, l = 0;
        while (s < sides[d]) {
            s <<= 1;
            l += 1;
        }
        size[d] = s;
        log2Size[d] = l;
    }
    // The product is formed in 64 bits because two accepted sides can exceed an int: 65536 × 65536
    // would wrap to 0.
    if (int64_t(size[0]) * size[1] > INT32_MAX) {
        return false;
    }
    total = size[0] * size[1];
    stride[0] = 1;
    stride[1] = size[0];
    return true;
}

// Transforms along dimension 0, then along dimension 1, with total / size[d] lines shared among
// the jobs. The passes cannot overlap, since each line of the second one crosses all the lines of
// the first.
void Spectrum2::Transform(int sign) {
    name = "Spectrum<N>";
    initJobs(passes::defaultPassJobs());
    for (int d = 0; d < 2; ++d) {
        if (size[d] <= 0) {
            return;
        }
        splitRange(total / size[d]);
        for (int j = 0; j < jobs.count; ++j) {
            // Packs the dimension into the low 16 bits and the signed direction above them. For d
            // = 1 and sign = -1 the value is -65535; lineTransform masks out 1 and its arithmetic
            // shift gives back -1.
            jobs[j].userValue = uint64_t(int64_t(d) + (int64_t(sign) * 65536));
        }
        setProcedure(new TMTJobProcHolder<Spectrum2>(this, &Spectrum2::lineTransform));
        run();
    }
}

CplxSpectrum2::~CplxSpectrum2() {
    if (data) {
        KUtils::vfree(data);
    }
}

// Replaces an earlier buffer and zeroes the new one. InitCCN relies on the zeros, as it writes
// just the cells inside the curve's range. False means total was not positive or memory ran out.
bool CplxSpectrum2::allocate() {
    if (data) {
        KUtils::vfree(data);
    }
    data = total > 0 ? KUtils::allocOrNull<PointF>(size_t(total)) : nullptr;
    if (data) {
        std::memset(static_cast<void*>(data), 0, size_t(total) * sizeof(PointF));
    }
    return data != nullptr;
}

float CplxSpectrum2::magnitude(int64_t i) const {
    return std::sqrt(data[i].x * data[i].x + data[i].y * data[i].y);
}

void CplxSpectrum2::setReal(int64_t i, float value) {
    data[i] = PointF{value, 0.0f};
}

// Transforms the lines job.start to job.end - 1 along one dimension. Each line is gathered into a
// contiguous real/imaginary buffer, transformed there and scattered back. Lines of one pass share
// no elements and the buffer is local, so the jobs need no lock.
void CplxSpectrum2::lineTransform(Job& job) {
    const int d = int(job.userValue & 0xFFFFu);
    const int sign = int(int64_t(job.userValue) >> 16);
    if (!data || d > 1) {
        return;
    }
    const int other = 1 - d;
    std::vector<float> line(size_t(2 * size[d]));
    for (int64_t L = job.start; L < job.end; ++L) {
        // For d = 1 line L is column L, whose elements lie size[0] apart: L, L + size[0], L + 2 ·
        // size[0] and so on.
        const int64_t first = int64_t(stride[other]) * (L % size[other]);
        for (int k = 0; k < size[d]; ++k) {
            const PointF& e = data[first + int64_t(k) * stride[d]];
            line[size_t(2 * k)] = e.x;
            line[size_t(2 * k + 1)] = e.y;
        }
        KUtils::fftInPlace(line.data(), log2Size[d], sign);
        for (int k = 0; k < size[d]; ++k) {
            data[first + int64_t(k) * stride[d]] =
                PointF{line[size_t(2 * k)], line[size_t(2 * k + 1)]};
        }
    }
}

// Without force just the 1 × 1 views are redirected; with force larger ones are too, and the
// averages and the smooth model's divisor are then recomputed because the views now show other
// pixels.
void DataHolder::MakeCompact(bool force) {
    logPrintf("Make Compact\n");
    enlargementMap.Clear();
    int root[kRootClasses];
    std::fill(root, root + kRootClasses, -1);
    const int shots = std::min(lightCount, lightShots.count);
    for (int i = 0; i < shots && i < lights.count; ++i) {
        const int32_t s = lights[i].symmetry;
        // The sign is ignored, so symmetries 3 and -3 share slot 2. Widening to 64 bits first
        // keeps the absolute value defined for the smallest int32_t.
        const int64_t cls = std::llabs(int64_t(s)) - 1;
        // Classes above 100 have no root slot and are left as they are.
        if (s == 0 || cls >= kRootClasses) {
            continue;
        }
        // The first light of a class becomes its root. It still passes through the loop below,
        // where its own views can be redirected to others of its views.
        if (root[cls] == -1) {
            root[cls] = i;
        }
        const int r = root[cls];
        for (int j = 0; j < lightShots[r].images.count; ++j) {
            if (j >= lightShots[i].images.count) {
                break;
            }
            Img& img = lightShots[i].images[j];
            if (!force && (img.width > 1 || img.height > 1)) {
                continue;
            }
            const int t = symmetryView(i, j);
            if (t < 0 || t >= lightShots[r].images.count) {
                continue;
            }
            Img& target = lightShots[r].images[t];
            // A view that is its own counterpart has nothing to point to and keeps its pixels.
            if (&img == &target) {
                if (!force) {
                    logPrintf("WARNING9!!! (MakeCompact) Light Shot %d view %d is compact, but no "
                              "root can be found\n",
                              i, j);
                }
                continue;
            }
            if (target.source) {
                logPrintf("WARNING8!!! (MakeCompact) Light Shot %d view %d is redirected to "
                          "another compact view\n",
                          i, j);
            }
            // Images redirected to this one earlier keep its pixels: they move aside until the
            // pass ends instead of being freed under them.
            const int32_t mode = img.mode;
            if (!img.source && img.data) {
                retainedImages.push_back(std::move(img));
            }
            img.redirect(target);
            // The view's own mode is read before the move and put back after the redirection, so
            // neither step can change it.
            img.mode = mode;
        }
    }
    // Drops the retained images whose pixel pointer no image of any shot uses now. Images retained
    // by earlier calls are tested again as well.
    if (!retainedImages.empty()) {
        std::unordered_set<const void*> shown;
        for (int i = 0; i < lightShots.count; ++i) {
            for (int j = 0; j < lightShots[i].images.count; ++j) {
                shown.insert(lightShots[i].images[j].data);
            }
        }
        std::vector<Img> kept;
        for (Img& img : retainedImages) {
            if (shown.count(img.data)) {
                kept.push_back(std::move(img));
            }
        }
        retainedImages = std::move(kept);
    }
    flags |= compactViewsFlag;
    logPrintf("Make Compact - done\n");
    if (force) {
        CalcPlain(false, true);
        if (smoothModel.zones.count > 0) {
            smoothModel.CalcContDivizor(*this, true);
        }
    }
}

void DataHolder::InitCCN() {
    // Interpolation needs two curve points at least, and a material with a height map gets no such
    // field.
    if (ccs.count < 2 || heightMap.hasCells()) {
        ccn.Clear();
        return;
    }
    logPrintf("Init CCN from %d lines\n", ccs.count);
    if (!ccn.SetSize(kCcnSize, kCcnSize, false)) {
        return;
    }
    CplxSpectrum2 spectrum;
    if (!spectrum.setSizes(ccn.width, ccn.height) || !spectrum.allocate()) {
        ccn.Clear();
        return;
    }
    {
        std::vector<PointF> scratch;
        sortCurve(ccs, ccs.data, ccs.count, scratch);
    }
    for (int k = 0; k < ccs.count; ++k) {
        logPrintf("%f %f\n", double(ccs[k].x), double(ccs[k].y));
    }
    const int n = ccs.count;
    const float firstX = ccs[0].x, lastX = ccs[n - 1].x;
    uint32_t phase = kPhaseSeed;
    for (int r = 0; r < spectrum.size[1]; ++r) {
        for (int c = 0; c < spectrum.size[0]; ++c) {
            float h = float(c) / float(spectrum.size[0]);
            // Indices past the middle stand for negative frequencies, so the distance to the
            // nearer end counts: column 768 of 1024 gives 0.25, the same as column 256.
            if (2 * c > spectrum.size[0]) {
                h = 1.0f - h;
            }
            float m = float(r) / float(spectrum.size[1]);
            if (2 * r > spectrum.size[1]) {
                m = 1.0f - m;
            }
            const float f = std::sqrt(h * h + m * m);
            // The zero frequency has no finite wavelength and would divide by zero below; its cell
            // stays zero.
            if (f < 1e-6f) {
                continue;
            }
            // The wavelength in the units of the curve's x. At f = 0.25 it is 40 texelSize.
            const float w = texelSize * 10.0f / f;
            if (!(w >= firstX && w < lastX)) {
                continue;
            }
            int lo = 0, hi = n - 1;
            // Keeps ccs[lo].x <= w < ccs[hi].x, which the range test above establishes, until the
            // two are neighbours. With x = 1, 2, 2, 5 and w = 2 it ends on the segment from 2 to
            // 5, so repeated points do not give a zero span.
            while (hi - lo > 1) {
                const int mid = (lo + hi) / 2;
                if (ccs[mid].x <= w) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            const int k = lo < n - 1 ? lo : n - 2;
            const float span = ccs[k + 1].x - ccs[k].x;
            const float t = span != 0.0f ? (w - ccs[k].x) / span : 0.0f;
            const float y = (1.0f - t) * ccs[k].y + t * ccs[k + 1].y;
            const float amplitude = 0.001f * y / (float(ccn.width) * w);
            // The generator advances just for cells in range, so a cell's phase depends on how
            // many were accepted before it. Changing the loop order or splitting the loop changes
            // the field.
            phase = lcgNext(phase);
            const double angle = double(phase) * 2.0 * 3.14159265358979323846 / 4294967296.0;
            spectrum.data[int64_t(r) * spectrum.size[0] + c] =
                PointF{amplitude * float(std::cos(angle)), amplitude * float(std::sin(angle))};
        }
    }
    spectrum.Transform(-1);
    const int64_t cells = std::min<int64_t>(ccn.cells(), spectrum.total);
    // Mirrored cells get unrelated phases, so the transformed field is truly complex and both
    // components are copied.
    for (int64_t j = 0; j < cells; ++j) {
        ccn.data[j] = spectrum.data[j];
    }
    logPrintf("~Init CCN\n");
}

// Compares the mean of the lights' view 0 averages with the mean of the single zone evaluated
// towards (0, 0, 1). True reports a difference longer than 0.1; false also covers the cases where
// no comparison is possible.
bool DataHolder::CheckSmoothColor() {
    if (smoothModel.zones.count != 1) {
        return false;
    }
    const int n = std::min(lightCount, lightShots.count);
    if (n <= 0) {
        return false;
    }
    Color material, brdf;
    for (int i = 0; i < n; ++i) {
        if (lightShots[i].averageColors.count > 0) {
            material += lightShots[i].averageColors[0];
        }
        const Vector L = i < lights.count ? lights[i].direction : Vector{0, 0, 1};
        brdf += smoothModel.zones[0].evaluate(L, Vector{0, 0, 1}, nullptr);
    }
    material = material * (1.0f / float(n));
    brdf = brdf * (1.0f / float(n));
    const Color diff{brdf.r - material.r, brdf.g - material.g, brdf.b - material.b};
    logPrintf("Smooth BRDF color consistency check\nmat:%f %f %f brdf:%f %f %f\ndiff:%f %f %f\n",
              double(material.r), double(material.g), double(material.b), double(brdf.r),
              double(brdf.g), double(brdf.b), double(diff.r), double(diff.g), double(diff.b));
    const float length = std::sqrt(diff.r * diff.r + diff.g * diff.g + diff.b * diff.b);
    if (length > 0.1f) {
        // The warning number grows with the difference: a length of 0.2 gives 2.4 and prints
        // WARNING2. The cap keeps the conversion to int in range.
        const float level = std::min(1.0f + 7.0f * length, 1e6f);
        logPrintf("WARNING%d!!! inconsistent color of the material and smooth brdf!\n", int(level));
        return true;
    }
    return false;
}

// Returns the number of images, not pixels, with a value above threshold times their average.
// Redirected images are skipped, so shared pixels are not counted again.
int DataHolder::CheckSparks(float threshold) {
    float maximum = 0.0f;
    int64_t location = -1;
    int bad = 0;
    for (int i = 0; i < lightShots.count; ++i) {
        const LightShot& shot = lightShots[i];
        int shotBad = 0;
        for (int j = 0; j < shot.images.count; ++j) {
            const Img& image = shot.images[j];
            if (image.source || !image.data) {
                continue;
            }
            const Color a = j < shot.averageColors.count ? shot.averageColors[j] : Color{};
            // With an average of 0.1 per channel a pixel of 2 per channel has the ratio 6 / 0.3 =
            // 20. The lower bound limits the factor to 10,000 for a black or absent average.
            const float f = 1.0f / std::max(a.r + a.g + a.b, 0.0001f);
            // For an indexed image data holds a palette, so its 256 entries are tested, whether or
            // not a pixel uses them.
            const int64_t n = image.indices ? 256 : image.cells();
            bool isBad = false;
            for (int64_t k = 0; k < n; ++k) {
                const Color& c = image.data[k];
                const float ratio = (c.r + c.g + c.b) * f;
                if (ratio > threshold) {
                    isBad = true;
                }
                if (ratio > maximum) {
                    maximum = ratio;
                    // Shot and view share one number, the view in the low 16 bits, and the warning
                    // below splits them again.
                    location = (int64_t(i) << 16) + j;
                }
            }
            shotBad += isBad ? 1 : 0;
        }
        if (shotBad > 0) {
            logPrintf("Light %d has %d bad images\n", i, shotBad);
        }
        bad += shotBad;
    }
    logPrintf("Spark check: %d bad images found\n", bad);
    if (bad != 0) {
        logPrintf("WARNING6!!! The material contains overbright pixels (%f in %d %d)\n",
                  double(maximum), int(location >> 16), int(location & 0xFFFF));
    }
    return bad;
}

} // namespace KovaScan
