// The Gaussian weights of the elliptical filter: 3000 weights over the squared distance from
// the footprint's centre, and the cut-off radius they are scaled to.
#pragma once

#include "core/table.h"

namespace KUtils {

struct GaussFilterTable {
    static constexpr int kWeights = 3000;

    Table<float, 100> weights;
    float radius = 1.0f;
};

// Fills the table for the Gaussian alpha: radius r = max(1, sqrt(ln(10^4) / alpha)), weight i
// = exp(-alpha r^2 i / 3000). A table with room for 3000 weights is reused. An alpha that is
// not a positive finite number (0 would give an infinite radius and NaN weights, a negative
// one growing weights) builds the table of the default alpha 2. Takes no lock.
void initGaussFilterTable(GaussFilterTable& table, float alpha);

} // namespace KUtils
