// Cosine spectra of 3-D float grids: lines transformed along one axis at a time as the FFT of
// their symmetric extension (half-sample forward, whole-sample with a zero middle backward), on
// worker jobs; and the frequency filters of the displacement smoothing.
#pragma once

#include "fluid/util/trn_parallel.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace TRNUtils {

template <int N>
class Spectrum : public TrnParallel {
public:
    void work(Job& job) override { (void)job; }
    const char* getName() override { return "Spectrum<N>"; }
    virtual float get(int64_t index) const = 0;
    virtual void set(int64_t index, float value) = 0;
    // A zeroed element array of count floats; false (data null) when the sizes are not powers
    // of two matching log2Size, or the memory cannot be had.
    virtual bool allocate() = 0;

    int64_t count = 0;
    int32_t size[N] = {};
    int32_t log2Size[N] = {};
    int32_t stride[N] = {};
};

template <int N>
class CosSpectrum : public Spectrum<N> {
public:
    ~CosSpectrum() override;
    // Transforms the job's lines; the run's mode is axis + 65536 x direction.
    void work(Job& job) override;
    const char* getName() override { return "CosSpectrum<N>"; }
    float get(int64_t index) const override { return data[index]; }
    void set(int64_t index, float value) override { data[index] = value; }
    bool allocate() override;

    float* data = nullptr;
    // Set by a job whose buffer could not be had; the run's result is then wrong.
    std::atomic<bool> failed{false};
};

extern template class CosSpectrum<3>;

// The process-wide spectrum of the displacement pass, and the lock a pass holds for its whole
// run (one pass at a time may use it).
CosSpectrum<3>& displacementSpectrum();
std::mutex& displacementSpectrumLock();

// Sizes the spectrum to the next powers of two at or above size (false when that cannot be had),
// stores one value per cell (step floats apart) at its padded index and transforms forward.
bool loadSpectrum(CosSpectrum<3>& s, const float* values, const int size[3], int step);
// Transforms back and reads one value per cell out (step floats apart).
bool unloadSpectrum(CosSpectrum<3>& s, float* values, const int size[3], int step);
// Sizes and zeroes the spectrum for a grid (false when the sizes cannot be had).
bool sizeSpectrum(CosSpectrum<3>& s, const int size[3]);
// One run per axis, direction 1 forward, -1 backward; false when a job could not allocate.
bool transformSpectrum(CosSpectrum<3>& s, int direction, int threads = -1);
// Every element times d / (|f|^2 + d), d = (0.15915495 / width)^2.
void filterLorentzian(CosSpectrum<3>& s, float width);
// Every element times the response table at 512 |f| (0 from 256 on), interpolated linearly.
void filterTable(CosSpectrum<3>& s);
// The 257-entry response table.
const float* filterResponse();

} // namespace TRNUtils
