// MesherParams: the settings of one liquid mesh build of one container, the grid geometry of
// its frame (resolution, the transforms between world, object and grid space, the up axes, the
// water level in cells, the crop box) and the displacement interface that the host derives
// from. DisplacementFade: the fade record the host displacement reads.
//
// Filled on the build thread before any job starts; then read-only (the ocean extension
// rewrites the water level of the containers it merges). The displacement operations run
// concurrently with the job index and must not change the object.
#pragma once

#include "fluid/mesher/camera/affine.h"
#include "fluid/mesher/camera/mesher_camera.h"
#include "fluid/mesher/camera/shared_ref.h"

#include <cstdint>

class TorvaneFrameData;

struct DisplacementFade {
    KUtils::Vector levelAxis;
    bool fadeByLevel = false;
    bool fadeByVelocity = false;
    float levelHeight = 0.0f;
    float levelFadeDistance = 0.0f;
    float invLevelFadeDistance = 0.0f;
    float invVelocityFade = 0.0f;
    KUtils::ColumnTransform worldToGrid;
    KUtils::ColumnTransform gridToWorld;
    TorvaneFrameData* frameData = nullptr;
    void* distanceMeasurer = nullptr; // set and replaced by the grid object
    float geometryFade = 0.0f;

    // Zeroes the switches, distances, frame and measurer; the axis and transforms stay.
    static DisplacementFade* reset(DisplacementFade* record);
    // Hands the measurer to the distance-measurer binding and clears the pointer.
    static void releaseDistanceMeasurer(DisplacementFade* record);
};

// The hook through which releaseDistanceMeasurer gives a measurer back; the host utilities set
// it. Without one a measurer is only forgotten.
using DistanceMeasurerRelease = void (*)(void* measurer);
void setDistanceMeasurerRelease(DistanceMeasurerRelease release);

class MesherParams {
public:
    MesherParams();
    virtual ~MesherParams();
    MesherParams(const MesherParams&) = delete;
    MesherParams& operator=(const MesherParams&) = delete;

    // The displacement vector at a grid point (the host's texture map).
    virtual void displacementAtGridPoint(KUtils::Vector& out, const KUtils::Vector& p) = 0;
    // (0.5, 0.5, 0) when the field is not scalar, (0, 0, 0) when it is.
    virtual void displacementAtVertex(KUtils::Vector& out, int worldUpAxisIndex,
                                      const KUtils::Vector& vertex, float detailSize, int job);
    // Replaces each point by displacementAtVertex of it; nothing for n < 1.
    virtual void displacementBatch(int worldUpAxisIndex, KUtils::Vector* points,
                                   const float* detailSizes, int n, int job);
    virtual bool prefersBatch() { return false; }

    // The user's settings in the grid object's order, with the three derived values.
    void setDisplacementParams(int renderModeIn, int surfaceChannelIn, float surfaceLevelIn,
                               bool solidBelowIn, int smoothMeshIn, bool useParticlesIn,
                               float particleSizeIn, float oceanLevel,
                               float oceanHorizonRoughnessIn, bool pureOceanIn,
                               float oceanMinPolySizeIn, float oceanExtraMarginIn,
                               float oceanTransitionZoneIn, float cacheStretchZoneIn,
                               bool fadeByLevelIn, float levelFade, bool fadeByVelocityIn,
                               float velocityFadeIn, bool useFadeObjectsIn, float geometryFadeIn,
                               bool displacementOnIn, float displacementMultiplierIn);

    // The grid geometry of the build. The frame's grid is taken when it has cells and the
    // content is not a pure ocean; otherwise the fallback resolution and transform.
    void setup(TorvaneFrameData* frame, const int32_t fallbackResolution[3],
               const KUtils::ColumnTransform& fallbackObjectToGrid,
               const KUtils::RowMatrix34& nodeTransform, bool isVdbSource, bool underwaterGlassesIn,
               float subdivisionStepIn, DisplacementFade* fade, KUtils::Vector upVector);

    // Whether the displacement is a grey field (at most 1000 samples); a grey one rescales the
    // multiplier from world units to cells. Nothing happens while displacement is off.
    void probeDisplacementUniformity(TorvaneFrameData* frame,
                                     const KUtils::RowMatrix34& nodeTransform, int worldUpAxisIndex,
                                     bool configureFade);

    // The grid point of probe sample j.
    KUtils::Vector probeSamplePoint(uint32_t j) const;

    static void configureDisplacementFade(DisplacementFade* record, TorvaneFrameData* frame,
                                          float oceanLevel, float levelFade, float velocityFadeIn,
                                          float geometryFadeIn, bool byLevel, bool byVelocity,
                                          const int32_t resolution[3],
                                          const KUtils::ColumnTransform& objToGrid,
                                          const KUtils::RowMatrix34& nodeTransform,
                                          int worldUpAxisIndex);

    int32_t renderMode = 6;
    int32_t surfaceChannel = 1;
    float surfaceLevel = 0.5f;
    bool solidBelow = false;
    int32_t smoothMesh = 0;
    bool useParticles = false;
    float particleSize = 0.5f;
    float oceanLevelPercent = 50.0f;
    float oceanHorizonRoughness = 1.0f;
    bool pureOcean = false;
    bool fadeByLevel = true;
    float levelFadePercent = 20.0f;
    bool fadeByVelocity = false;
    float velocityFade = 20.0f;
    float geometryFade = 20.0f;
    bool useFadeObjects = false;
    bool displacementOn = false;
    float displacementMultiplier = 0.0f;
    float oceanMinPolySize = 0.0f;
    float oceanExtraMargin = 0.0f;
    float oceanTransitionZone = 0.1f;
    float cacheStretchZone = 0.06f;
    SharedRef<MesherCamera> camera;
    bool underwaterGlasses = true;
    bool isOceanMode = false;
    bool isOceanMesh = false;
    int32_t gridResolution[3] = {0, 0, 0};
    int32_t cropMin[3] = {0, 0, 0};
    int32_t cropMax[3] = {0, 0, 0};
    int32_t worldUpAxis = 0;
    int32_t gridUpAxis = 0;
    KUtils::ColumnTransform worldToGrid;
    KUtils::ColumnTransform gridToWorld;
    KUtils::ColumnTransform objectToGrid;
    KUtils::ColumnTransform gridToObject;
    float subdivisionStep = 1.0f;
    float waterLevelCells = 0.0f;
    bool scalarDisplacement = false;
    DisplacementFade* displacementFade = nullptr;
    TorvaneFrameData* frameData = nullptr;
    bool keepBelowA = false;
    bool keepBelowB = false;
};
