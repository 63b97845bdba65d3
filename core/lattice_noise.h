// Three-dimensional gradient noise over a 256-periodic lattice, behind the scene language's
// noise() and the GLSL interpreter's noise instructions: fixed permutation and gradient tables,
// built once per process.
#pragma once

#include "core/table.h"
#include "core/trace_types.h"
#include "platform/os/critical_section.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

class NoiseTables {
public:
    static constexpr int kSize = 256;

    NoiseTables() = default;
    NoiseTables(const NoiseTables&) = delete;
    NoiseTables& operator=(const NoiseTables&) = delete;

    // Fills both tables when they are still empty; concurrent and repeated calls build once.
    void init();
    bool isBuilt() const { return m_built.load(std::memory_order_acquire) != 0; }

    // The gradient of lattice point (x, y, z); each coordinate wraps into 0..255 first, so
    // the lattice repeats every 256 cells. The tables must be built.
    Vector gradientAt(int x, int y, int z) const;

    const Table<int32_t>& permutation() const { return m_permutation; }
    const Table<Vector>& gradients() const { return m_gradients; }

private:
    KovaOS::CriticalSection m_lock;
    Table<int32_t> m_permutation;
    Table<Vector> m_gradients;
    // Read without the lock by callers that skip init once the tables stand.
    std::atomic<int> m_built{0};
};

// The process's tables, built on the first call.
const NoiseTables& noiseTables();

// Whether the process's tables are filled yet; never builds them.
bool noiseTablesBuilt();

struct NoiseParams {
    float frequency = 1.0f;
};

// The parameters noise() uses.
const NoiseParams& defaultNoiseParams();

// Gradient noise with quintic fade at (x, y, z) scaled by the frequency: 0 at every lattice
// point, periodic by 256 along each axis.
double latticeNoise3(const NoiseTables& tables, const NoiseParams& params, double x, double y,
                     double z);

} // namespace KUtils
