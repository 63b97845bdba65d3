/*
 * Turns the user's liquid mesh settings and a frame's grid into the geometry a mesh build reads,
 * and prepares the displacement and its fade record. setDisplacementParams comes first, because
 * setup reads the render mode, the pure ocean switch and the ocean percentages it stores. setup
 * then picks the grid and derives the transforms, up axes, crop box and water level.
 * probeDisplacementUniformity runs last: it samples the field over that grid, rescales the
 * multiplier by worldToGrid and may fill the fade record that setup attached.
 */
#include "fluid/mesher/mesher_params.h"

#include "fluid/cache/frame_data.h"

#include <atomic>
#include <climits>
#include <cmath>

using KUtils::ColumnTransform;
using KUtils::RowMatrix34;
using KUtils::Vector;

namespace {

std::atomic<DistanceMeasurerRelease> gMeasurerRelease{nullptr};

// 1 / x clamped to [0, 1000]; NaN counts as 0.
float clampedInverse(float x) {
    const float v = 1.0f / x;
    // The negated test catches NaN as well as negative values. A width of 4 gives 0.25, and a
    // width of +0 gives infinity, which the next return cuts to 1000.
    if (!(v > 0.0f)) {
        return 0.0f;
    }
    return v > 1000.0f ? 1000.0f : v;
}

int clampAxis(int axis) {
    return axis < 0 ? 0 : (axis > 2 ? 2 : axis);
}

} // namespace

void setDistanceMeasurerRelease(DistanceMeasurerRelease release) {
    gMeasurerRelease.store(release);
}

// Drops the measurer pointer without handing it back, so releaseDistanceMeasurer has to run first
// when the measurer is still owned. Null is accepted and returned.
DisplacementFade* DisplacementFade::reset(DisplacementFade* record) {
    if (record) {
        record->fadeByLevel = false;
        record->fadeByVelocity = false;
        record->levelHeight = 0.0f;
        record->levelFadeDistance = 0.0f;
        record->invLevelFadeDistance = 0.0f;
        record->invVelocityFade = 0.0f;
        record->frameData = nullptr;
        record->distanceMeasurer = nullptr;
        record->geometryFade = 0.0f;
    }
    return record;
}

void DisplacementFade::releaseDistanceMeasurer(DisplacementFade* record) {
    if (!record || !record->distanceMeasurer) {
        return;
    }
    // Loads the hook once, so the pointer tested is the pointer called even if another thread
    // stores a new one in between.
    if (const DistanceMeasurerRelease release = gMeasurerRelease.load()) {
        release(record->distanceMeasurer);
    }
    record->distanceMeasurer = nullptr;
}

MesherParams::MesherParams() = default;

MesherParams::~MesherParams() {
    camera.release();
}

void MesherParams::displacementAtVertex(Vector& out, int, const Vector&, float, int) {
    out = scalarDisplacement ? Vector(0.0f, 0.0f, 0.0f) : Vector(0.5f, 0.5f, 0.0f);
}

void MesherParams::displacementBatch(int worldUpAxisIndex, Vector* points, const float* detailSizes,
                                     int n, int job) {
    for (int i = 0; i < n; ++i) {
        // The result goes through a local because the vertex is passed by reference: an override
        // that writes out before it has finished reading the vertex would otherwise spoil its own
        // input.
        Vector out;
        displacementAtVertex(out, worldUpAxisIndex, points[i], detailSizes ? detailSizes[i] : 0.0f,
                             job);
        points[i] = out;
    }
}

void MesherParams::setDisplacementParams(
    int renderModeIn, int surfaceChannelIn, float surfaceLevelIn, bool solidBelowIn,
    int smoothMeshIn, bool useParticlesIn, float particleSizeIn, float oceanLevel,
    float oceanHorizonRoughnessIn, bool pureOceanIn, float oceanMinPolySizeIn,
    float oceanExtraMarginIn, float oceanTransitionZoneIn, float cacheStretchZoneIn,
    bool fadeByLevelIn, float levelFade, bool fadeByVelocityIn, float velocityFadeIn,
    bool useFadeObjectsIn, float geometryFadeIn, bool displacementOnIn,
    float displacementMultiplierIn) {
    renderMode = renderModeIn;
    surfaceChannel = surfaceChannelIn;
    surfaceLevel = surfaceLevelIn;
    solidBelow = solidBelowIn;
    smoothMesh = smoothMeshIn;
    useParticles = useParticlesIn;
    particleSize = particleSizeIn;
    oceanLevelPercent = oceanLevel;
    oceanHorizonRoughness = oceanHorizonRoughnessIn;
    // Only modes 5 and 6 can be a pure ocean; a request in mode 4 is stored as false. Must precede
    // the velocity fade below, which reads the stored value.
    pureOcean = pureOceanIn && (renderModeIn == 5 || renderModeIn == 6);
    oceanMinPolySize = oceanMinPolySizeIn;
    // Percent to fraction: 150 becomes 1.5.
    oceanExtraMargin = oceanExtraMarginIn * 0.01f;
    oceanTransitionZone = oceanTransitionZoneIn;
    cacheStretchZone = cacheStretchZoneIn;
    fadeByLevel = fadeByLevelIn;
    levelFadePercent = levelFade;
    // Tests the member, not the argument, so a pure ocean request refused for its mode does not
    // cost the velocity fade.
    fadeByVelocity = fadeByVelocityIn && !pureOcean;
    velocityFade = velocityFadeIn;
    useFadeObjects = useFadeObjectsIn;
    geometryFade = geometryFadeIn;
    displacementOn = displacementOnIn;
    displacementMultiplier = displacementMultiplierIn;
}

void MesherParams::setup(TorvaneFrameData* frame, const int32_t fallbackResolution[3],
                         const ColumnTransform& fallbackObjectToGrid,
                         const RowMatrix34& nodeTransform, bool isVdbSource,
                         bool underwaterGlassesIn, float subdivisionStepIn, DisplacementFade* fade,
                         Vector upVector) {
    // The frame's sizes come from its file: a product past 64 bits is no grid.
    int64_t plane = 0, cells = 0;
    // The order matters: the sizes are known to be positive before they are multiplied, and plane
    // is known to be valid before the third factor. The products serve the overflow test alone.
    const bool frameHasGrid =
        frame && frame->gridSize[0] > 0 && frame->gridSize[1] > 0 && frame->gridSize[2] > 0 &&
        !__builtin_mul_overflow(int64_t(frame->gridSize[0]), int64_t(frame->gridSize[1]), &plane) &&
        !__builtin_mul_overflow(plane, int64_t(frame->gridSize[2]), &cells);
    if (!pureOcean && frameHasGrid) {
        for (int a = 0; a < 3; ++a) {
            gridResolution[a] = frame->gridSize[a];
        }
        objectToGrid = KUtils::toColumns(KUtils::rowsFromFloats(frame->gridTransform));
        // Set only when the frame's grid is taken; the fallback branch leaves the pointer as it
        // was, null on a new object.
        frameData = frame;
    } else {
        for (int a = 0; a < 3; ++a) {
            gridResolution[a] = fallbackResolution[a];
        }
        objectToGrid = fallbackObjectToGrid;
    }
    gridToObject = KUtils::inverse(objectToGrid);
    // Grid to object first, then object to world. worldToGrid is inverted from this product, so
    // all three lines must follow the choice of objectToGrid.
    gridToWorld = KUtils::followedBy(gridToObject, nodeTransform);
    worldToGrid = KUtils::inverse(gridToWorld);
    isOceanMode = renderMode == 5 || renderMode == 6;
    isOceanMesh = renderMode == 5;
    const Vector up = KUtils::normaliseOrKeep(upVector);
    worldUpAxis = KUtils::largestAxis(up);
    // The same up vector is measured before and after objectToGrid, so a transform that exchanges
    // axes gives a gridUpAxis different from worldUpAxis.
    gridUpAxis = KUtils::largestAxis(objectToGrid.direction(up));
    for (int a = 0; a < 3; ++a) {
        // Minimum above maximum marks a box that holds no cell; it stays that way unless an ocean
        // mode with a VDB source fills it below.
        cropMin[a] = INT_MAX;
        cropMax[a] = INT_MIN;
    }
    if (isOceanMode) {
        if (isVdbSource) {
            for (int a = 0; a < 3; ++a) {
                // The cast truncates. With a stretch zone of 0.06, 100 cells give 6 to 93 and 20
                // cells give 1 to 18, both ends inclusive.
                cropMin[a] = int(float(gridResolution[a]) * cacheStretchZone);
                cropMax[a] = gridResolution[a] - cropMin[a] - 1;
            }
            // The up axis is cropped at its lower end only; its upper bound returns to the last
            // cell, 19 for 20 cells.
            cropMax[gridUpAxis] = gridResolution[gridUpAxis] - 1;
        }
        // 20 cells at 50 percent put the water at 10 cells.
        waterLevelCells = float(gridResolution[gridUpAxis]) * 0.01f * oceanLevelPercent;
    } else {
        waterLevelCells = solidBelow ? 10000.0f : -10000.0f;
    }
    underwaterGlasses = underwaterGlassesIn;
    displacementFade = fade;
    subdivisionStep = subdivisionStepIn;
    keepBelowA = keepBelowB = !solidBelow;
}

// Hashes j and steps a linear congruential generator three times in wrapping 32-bit arithmetic, so
// a sample depends on j and the resolution alone and is the same on every run. For j = 0 the hash
// is 0 and r1 is 3429651764, about 0.79853 of the range; over 16 cells z is 0.79853 * 15 = 11.978.
Vector MesherParams::probeSamplePoint(uint32_t j) const {
    const uint32_t a = ((j * 8u) ^ j) << 10;
    const uint32_t b = ((j >> 16) ^ j) >> 7;
    const uint32_t h = a ^ b ^ j;
    const uint32_t r1 = h * 1103515245u + 3429651764u;
    const uint32_t r2 = r1 * 1103515245u + 12345u;
    const uint32_t r3 = r2 * 1103515245u + 12345u;
    // Divides in double, since a float cannot hold 32 bits exactly. The divisor is the largest
    // uint32_t, so both 0 and 1 can occur and the last grid point is reachable.
    auto u = [](uint32_t r) { return float(double(r) / 4294967295.0); };
    return {u(r3) * float(gridResolution[0] - 1), u(r2) * float(gridResolution[1] - 1),
            u(r1) * float(gridResolution[2] - 1)};
}

void MesherParams::probeDisplacementUniformity(TorvaneFrameData* frame,
                                               const RowMatrix34& nodeTransform,
                                               int worldUpAxisIndex, bool configureFade) {
    if (!displacementOn) {
        return;
    }
    bool uniform = true;
    int significant = 0;
    for (uint32_t j = 0; j < 1000u; ++j) {
        Vector v;
        displacementAtGridPoint(v, probeSamplePoint(j));
        const float s = std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z);
        // Near-zero samples say nothing about colour and are passed over. A field that is zero at
        // all 1000 points therefore counts as uniform.
        if (s > 1e-6f) {
            ++significant;
            // The tolerance is relative to the sum: (0.302, 0.3, 0.299) sums to 0.901, so
            // differences up to 0.00901 pass.
            if (std::fabs(v.x - v.y) > 0.01f * s || std::fabs(v.z - v.y) > 0.01f * s) {
                uniform = false;
                break;
            }
        }
        if (significant >= 10) {
            break;
        }
    }
    scalarDisplacement = uniform;
    if (uniform) {
        // The column's length is the number of cells in a world unit along x: 2 at 4 cells a unit
        // becomes 8. The member is scaled in place, so probing again without setting the
        // parameters anew would scale it twice.
        displacementMultiplier *= KUtils::length(worldToGrid.c[0]);
    }
    if (configureFade) {
        configureDisplacementFade(displacementFade, frame, oceanLevelPercent, levelFadePercent,
                                  velocityFade, geometryFade, fadeByLevel, fadeByVelocity,
                                  gridResolution, objectToGrid, nodeTransform, worldUpAxisIndex);
    }
}

void MesherParams::configureDisplacementFade(
    DisplacementFade* record, TorvaneFrameData* frame, float oceanLevel, float levelFade,
    float velocityFadeIn, float geometryFadeIn, bool byLevel, bool byVelocity,
    const int32_t resolution[3], const ColumnTransform& objToGrid, const RowMatrix34& nodeTransform,
    int worldUpAxisIndex) {
    if (!record) {
        return;
    }
    const int axis = clampAxis(worldUpAxisIndex);
    record->geometryFade = geometryFadeIn;
    record->fadeByLevel = byLevel;
    record->fadeByVelocity = byVelocity;
    record->frameData = frame;
    record->gridToWorld = KUtils::followedBy(KUtils::inverse(objToGrid), nodeTransform);
    record->worldToGrid = KUtils::inverse(record->gridToWorld);
    if (byVelocity) {
        // One missing velocity channel turns the fade off; a null frame leaves it on. The inverse
        // width is stored either way.
        if (frame && (!frame->hasChannel(4) || !frame->hasChannel(5) || !frame->hasChannel(6))) {
            record->fadeByVelocity = false;
        }
        record->invVelocityFade = clampedInverse(velocityFadeIn);
    }
    if (byLevel) {
        const ColumnTransform& g = record->gridToWorld;
        // The grid's diagonal in world space, built from the columns alone so that the container's
        // position does not enter.
        const Vector e = g.c[0] * float(resolution[0]) + g.c[1] * float(resolution[1]) +
                         g.c[2] * float(resolution[2]);
        // World units per percent of height. 50 cells at 2 a unit are 25 units, so a level of 40
        // gives 10, and a fade of 20 gives 5 with inverse 0.2.
        const float unit = e[axis] * 0.01f;
        record->levelHeight = unit * oceanLevel;
        record->levelFadeDistance = unit * levelFade;
        record->levelAxis = KUtils::normaliseOrKeep(nodeTransform.row[axis]);
        record->invLevelFadeDistance = clampedInverse(record->levelFadeDistance);
    }
}
