// Segment shading: one straight world segment through several volumes. The part of the segment
// in each volume (clipped to its grid box and to the inside or outside of its render cutter) is
// one march; a colour request walks all parts together in distance order and accumulates
// colour and opacity, a transparency request multiplies their transmittances.
#pragma once

#include "fluid/volume/illuminator.h"
#include "fluid/volume/segment_pool.h"
#include "fluid/volume/volume_instances_tree.h"

namespace TrnVolume {

// The working record of one call.
struct SegmentContext {
    bool wantColor = false;
    bool stochastic = false;
    VolumeShader::Illuminator* illuminator = nullptr;
    const VolumeShader* shader = nullptr;
    GridRay ray;
    int32_t rayDepth = 0;
    SegmentPool* pool = nullptr;
    int32_t segmentCount = 0;
    MarchState* segments = nullptr;
    float furthestEnd = 0.0f;
    bool startsInside = false;
    VolumeInstancesTree* tree = nullptr;
    SegmentPtrPool* ptrPool = nullptr;

    // Gathers the parts; true when none was added (or the segment is degenerate).
    bool BuildSegments(const VolumeShader* const* volumes, int count, const Vector& p0,
                       const Vector& p1, float time);
    // Adds the current ray of the current shader as a part; false when no record could be had.
    bool addSegment();
    Color shadeColor(float alpha[3], VolumeShader::Illuminator* il, float time);
    Color shadeColorStochastic(float alpha[3], VolumeShader::Illuminator* il, float time,
                               int strata);
    int shadeAlpha(float alpha[3], VolumeShader::Illuminator* il, float time, bool ownLight);

private:
    // The cutter split of the current part.
    void splitByCutter(const Vector& p0, const Vector& u, float time);
    bool addInterval(float t0, float t1);
};

// Inner-loop bound of the colour walks, and of a shadow part's samples.
constexpr int kSegmentLoopLimit = 1000000;

} // namespace TrnVolume
