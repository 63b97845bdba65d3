// The inverse light tables: per light a cumulative distribution over the direction cells, per
// cell the lights' cumulative probabilities, per light pair the transfer colours.
#include "materials/scanned/kvscan/lookup.h"
#include "materials/scanned/kvscan/passes_common.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/util/module_log.h"

#include <cmath>
#include <vector>

namespace KovaScan {

namespace {

// Builds the tables that lead from a light to directions and from a direction to lights.
// BuildInverse sizes the probability buffer and fills the transfer colours, then InverseRunner
// inverts the blend table on the jobs, and a last serial step turns each light's collected weights
// into a running distribution. lightProbabilities reads the buffer back in the layout and scale
// the jobs wrote.
constexpr int kMaxInverseLights = 300;

class InverseRunner : public MTJobs {
public:
    explicit InverseRunner(DataHolder& holder) : holder(holder) {}

    // Handles a range of direction cells: row i >> 10 is the elevation and column i & 1023 the
    // azimuth, both in steps of π / 512, so 1024 columns close the circle. Weights go to job-local
    // lists first, and the shared tables are touched in one short step at the end.
    void INVLIGHT(Job& job) {
        const int n = holder.lightCount;
        const BlendTable& table = holder.lightBlendTable;
        const int cells = table.cellStart.count;
        std::vector<std::vector<PAIR>> local(static_cast<size_t>(n));
        float probabilities[kLightCdfSize];
        const float step = float(3.14159265358979323846 / 512.0);
        for (int64_t i = job.start; i < job.end && i < cells; ++i) {
            const float e = float(i >> 10) * step;
            const float f = float(i & 1023) * step;
            const Vector d{std::cos(f) * std::cos(e), std::sin(f) * std::cos(e), std::sin(e)};
            // Cells near the pole cover less of the sphere, so their weight falls with the cosine
            // of the elevation. At the horizon it is about 6.0e-6, and a row of 1024 cells sums to
            // one step, 0.006136.
            const float w =
                (2.0f * std::cos(e) * 0.006135923f - std::sin(e) * 1.8824774e-5f) / 2048.0f;
            const int64_t first = table.cellStart[int(i)];
            // A cell's entries end where the next cell's begin; the last cell runs to the end of
            // the entries.
            const int64_t last = i + 1 < cells ? table.cellStart[int(i + 1)] : table.entries.count;
            for (int64_t k = first; k < last; ++k) {
                if (k < 0 || k >= table.entries.count) {
                    continue;
                }
                const WTBL& entry = table.entries[int(k)];
                if (entry.index < n) {
                    local[entry.index].push_back(PAIR{float(entry.weight) * w, int32_t(i)});
                }
            }
            holder.lightCdf(d, probabilities);
            // Each cell owns n consecutive slots, so the jobs write here without a lock.
            uint16_t* out = holder.lightProbabilityBuffer.data + i * n;
            for (int light = 0; light < n; ++light) {
                const float p = probabilities[light];
                // The limit keeps the product below 65535, so 1 is stored as 65534; zero, negative
                // and NaN values are stored as 0.
                out[light] = p > 0.0f ? uint16_t((p < 1.0f ? p : 1.0f) * 65534.9f) : 0;
            }
        }
        // The inverse tables are shared by the jobs and are extended just between waitTurn and
        // passTurn. A true result leaves without adding anything.
        if (job.waitTurn()) {
            return;
        }
        for (int light = 0; light < n && light < holder.lightShots.count; ++light) {
            iArray<PAIR>& inverse = holder.lightShots[light].inverseTable;
            for (const PAIR& p : local[size_t(light)]) {
                inverse.Add(p);
            }
        }
        job.passTurn();
    }

    DataHolder& holder;
};

} // namespace

void DataHolder::BuildInverse() {
    if (lightBlendTable.cellStart.count == 0) {
        return;
    }
    InverseRunner runner(*this);
    runner.name = "INVLIGHT";
    if (lightCount > kMaxInverseLights) {
        logPrintf("WARNING9!!! The light count is bigger than the light probability buffer, no "
                  "adaptivesampler can be used!!!\n");
        return;
    }
    // The reader guarantees a shot per light; the tables need them.
    const int n = std::min(lightCount, lightShots.count);
    // The buffer must have its full size before the jobs start, because they write into it through
    // raw pointers.
    if (n <= 0 || !lightProbabilityBuffer.SetSize(lightCount * kDirectionCells, nullptr, true)) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        iArray<Color>& transfer = lightShots[i].transferColors;
        transfer.SetSize(lightCount, nullptr, true);
        const Vector L = i < lights.count ? lights[i].direction : Vector{0, 0, 1};
        for (int j = 0; j < lightCount; ++j) {
            const Vector V = j < lights.count ? lights[j].direction : Vector{0, 0, 1};
            Color c;
            // The colour carried from light i to light j: lit from the direction of i and seen
            // from that of j, at one fixed surface point.
            sampleDeterministic(c, 0.0f, 0.0f, L, V, 0x10000u, nullptr, 0.0f);
            transfer[j] = c;
        }
    }
    runner.initJobs(passes::defaultPassJobs());
    runner.splitRange(std::min(lightBlendTable.cellStart.count, kDirectionCells));
    for (int j = 0; j < runner.jobs.count; ++j) {
        runner.jobs[j].userValue = 0;
    }
    runner.setProcedure(new TMTJobProcHolder<InverseRunner>(&runner, &InverseRunner::INVLIGHT));
    runner.run();
    for (int j = 0; j < n; ++j) {
        LightShot& shot = lightShots[j];
        iArray<PAIR>& table = shot.inverseTable;
        if (table.count == 0) {
            logPrintf("WARNING9!!! The inverse table of light %d has no elements!\n", j);
        }
        double sum = 0.0;
        for (int k = 0; k < table.count; ++k) {
            sum += table[k].weight;
        }
        // An empty table has no meaningful norm; 0 rather than infinity.
        shot.inverseNorm = sum != 0.0 ? float(1.0 / sum) : 0.0f;
        // Weights become cumulative: 1 and 3 give the norm 0.25 and then 0.25 and 1. A single
        // weight is afterwards the difference of neighbours divided by inverseNorm, (1 - 0.25) /
        // 0.25 = 3. Summing in double limits the drift over long tables.
        double running = 0.0;
        for (int k = 0; k < table.count; ++k) {
            running += double(table[k].weight * shot.inverseNorm);
            table[k].weight = float(running);
        }
    }
}

// Writes lightCount values to out. The factor is about 1 / 65535, so a stored 65534 reads as
// 0.99998 and not quite 1. Slots past the buffer give 0, which covers a buffer that was never
// built.
void DataHolder::lightProbabilities(const Vector& d, float* out) const {
    const int64_t cell = directionCell(d);
    for (int j = 0; j < lightCount; ++j) {
        const int64_t at = cell * lightCount + j;
        out[j] = at < lightProbabilityBuffer.count
                     ? float(lightProbabilityBuffer[int(at)]) * 1.525902e-5f
                     : 0.0f;
    }
}

} // namespace KovaScan
