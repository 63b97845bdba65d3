// The sample lookup's direction grid and numeric helpers (the lookups themselves are members of
// the scan model: BlendTable::lookup, DataHolder::sampleDeterministic and sampleStochastic).
#pragma once

#include "materials/scanned/kvscan/scan_model.h"

#include <cstdint>

namespace KovaScan {

inline constexpr int kMaxBlendEntries = 20;
inline constexpr int kLightCdfSize = 300;

// The direction cell (azimuth index + 1024 × elevation index) of a direction: integer
// azimuth, elevation asin(z) × 162.97466 truncated to 0 .. 255. z is clamped to [-1, 1]; a
// non-finite direction gives cell 0.
int directionCell(float x, float y, float z);
inline int directionCell(const Vector& d) {
    return directionCell(d.x, d.y, d.z);
}

// Three rows: row 3 = z; row 2 = z × the axis of z's smallest component (ties: the earlier),
// row 1 = row 2 × z; rows 1 and 2 normalised when asked.
struct Frame {
    Vector row1, row2, row3;
};
Frame frameFromNormal(const Vector& z, bool normalise);

// Fresnel reflectance of a dielectric of relative index n at cosine a.
float fresnelDielectric(float a, float n);

// The "Bad light/view" line, written once per process (the first caller's values).
void reportBadLightView(int light, int view, int shots, int views, const Vector& L,
                        const Vector& V);
// Whether the report was made (tests).
bool badLightViewReported();

} // namespace KovaScan
