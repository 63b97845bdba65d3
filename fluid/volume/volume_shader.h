// VolumeShader: the renderer-independent core of a fluid grid's shading. It holds the grid
// channels of one cache frame, the transforms between world and grid space, the render
// settings, the colour ramps' lookup tables, the maps of the preparation passes and the grid
// light cache. Renderer-side classes derive from it and override the hook operations (texture
// maps, progress, velocities); its own hooks answer neutrally, so a plain shader can be sampled
// and marched.
//
// Lifecycle: construct (the shader is then in its reset state), fill the settings (grid size,
// transforms, channels), run the preparation passes, render from many threads (which only read
// the shader), then release() or destroy. Nothing but the light cache changes while rendering.
#pragma once

#include "fluid/cache/channel_slot.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_kdtree.h"
#include "fluid/volume/march_types.h"
#include "fluid/volume/volume_flags.h"
#include "fluid/volume/volume_map.h"
#include "fluid/volume/volume_shader_params.h"
#include "fluid/volume/volume_types.h"

#include <cmath>
#include <cstdint>

namespace KUtils {
class ProgressCallback;
}
class TorvaneFrameData;

namespace TrnVolume {

struct FireLightProps;

// The sampler interface the renderer side sees; it carries no data.
class ITorvaneVolRendSampler {};

// The cell bitmask of cells that can contribute nothing, built by the transparency pass.
struct TransparencyMap {
    // No map: count 0, both arrays freed.
    void clear();

    int64_t cellCount = 0; // 0: no map
    TRNUtils::TrnArray<uint32_t, int64_t> bits;
    TRNUtils::TrnArray<int32_t, int64_t> workerCounters;
};

// The ramp entry of a normalised source value: floor(v * 8000 + 0.5) clamped to 0 .. 7999; a
// NaN value gives 0.
inline int rampIndex(float v) {
    const float f = std::floor(v * 8000.0f + 0.5f);
    if (!(f > 0.0f)) {
        return 0;
    }
    return f >= 7999.0f ? 7999 : int(f);
}

class VolumeShader;

// Starts a march: copies the ray, sets the shader, clears the state's bits and measures the
// direction; clearStochastic zeroes stopThreshold through hitCounter.
void initMarchState(MarchState& state, const GridRay& ray, const VolumeShader* shader,
                    bool clearStochastic);

class VolumeShader : public ITorvaneVolRendSampler {
public:
    class Illuminator;
    class ITrnGridLightCache;
    class TrnGridLightCacheBasic;

    VolumeShader();
    VolumeShader(const VolumeShader&) = delete;
    VolumeShader& operator=(const VolumeShader&) = delete;

    // Virtual operations, in slot order.

    // Samples the requested channels at grid point p (displacement, motion shift, texture-map
    // surface); sampler -1 takes the setting.
    virtual void sample(const Vector& p, SampleResult& r, int request, DisplacementSample* d,
                        float time, int sampler) const;
    // Light of the self-illumination map at p; black outside the reduced grid.
    virtual void lookupSelfIllum(Color& out, const Vector& p) const;
    // The fire's emitted colour over a step of the given length.
    virtual void emissionColor(Color& out, const SampleResult& s, float step) const;
    // The smoke colour.
    virtual void diffuseColor(Color& out, const SampleResult& s) const;
    // The smoke's opacity per component over the step.
    virtual void smokeOpacity(Color& out, const SampleResult& s, float step) const;
    // The fire's own opacity over the step; false (out untouched unless said otherwise) when it
    // does not matter.
    virtual bool fireOpacity(const SampleResult& s, float step, Color& out) const;
    virtual void getGridSize(int out[3]) const;
    virtual void getGridToWorldTMs(GridTM& open, GridTM& close) const;
    virtual ~VolumeShader();
    // The light cache factory: an empty basic cache, null when it cannot be allocated.
    virtual ITrnGridLightCache* newGridLightCache();
    virtual KUtils::ProgressCallback* getProgress() { return nullptr; }
    virtual void progressTitle(const char* text) { (void)text; }
    // Non-zero asks the running pass to abort.
    virtual int progressUpdate(int done, int total) {
        (void)done;
        (void)total;
        return 0;
    }
    virtual void progressEnd() {}
    // Colour and alpha of texture map `map` at the sample.
    virtual AColor& evalTexmap(AColor& out, int map, const Vector& uvw, const Vector& p) const;
    virtual bool hasTexmap(int map) const {
        (void)map;
        return false;
    }
    virtual bool reservedQuery() const { return false; }
    // Extra velocity at a grid point.
    virtual void velocityAt(Vector& out, const Vector& p) const;
    // One step of the ray march: walks from the state's t to the next contributing sample.
    // `first` is true on the first call of a ray (the render side's "resume" flag is its
    // negation). 1 when a sample was found, 0 at the end.
    virtual int marchRay(MarchState& state, Illuminator* illum, float time, bool first,
                         Color* diffuseOut) const;
    // Samples the grid again at the state's stored point and shades it.
    virtual void shadeStoredSample(MarchState& state, Illuminator* illum, float ignored,
                                   bool stochastic) const;
    virtual int marchRayProbabilistic(MarchState& state, Illuminator* illum, float time,
                                      bool first) const;
    virtual void* hostObject(int which) const {
        (void)which;
        return nullptr;
    }
    // Drops the render data (the reset).
    virtual void release();

    // Sets flag 0x2000, the size (negatives as 0), a new light cache and the grid box.
    void setGridSize(const int size[3]);
    // The reset: the shader returns to the state of a new one. Idempotent.
    void releaseVolumeShaderInternal();
    // World-to-grid at shutter open and close, and the frame's own transform.
    void setTransforms(const GridTM& open, const GridTM& close, const GridTM& frame);
    // The render-cutter's transform and a second transform given with it.
    void setAuxTransforms(const GridTM& cutter, const GridTM& aux);

    // Asks the memory system for the cells a sample of the request would read at p (before
    // displacement and motion), so that a sample taken later finds them cached. Changes nothing.
    void prefetchSample(const Vector& p, int request) const;
    // Texture coordinates of p: slots 12 to 14 when bound, else p / gridSize.
    Vector& getUVW(Vector& out, const Vector& p, int sampler) const;
    // The prepared displacement at p.
    void displacementAt(const Vector& p, DisplacementSample& d, float time) const;
    // The gradient of channel slot `slot` at p; d is the displacement at p when known.
    float* gradientAt(float g[3], const Vector& p, const DisplacementSample* d, int slot,
                      float time) const;
    // Tilts the unit direction n by the surface gradient (heat haze); true when it moved.
    bool bendByGradient(const Vector& p, Vector& n, float factor, float time) const;
    // The cell below p on every axis, the fractions f and 1 - f, and the edge bits (1, 2, 4:
    // p at or beyond the last cell along x, y, z). Answers the linear cell index.
    int64_t cellAndWeights(const Vector& p, Vector& f, Vector& w, int cell[3], int& edge) const;
    // Derivatives of the trilinearly interpolated per-cell vectors D at p.
    void displacementJacobian(const Vector& p, const TRNUtils::TrnArray<Vector, int64_t>& D,
                              Vector J[3]) const;
    // The transforms at a shutter time (identity under 0x80000; blended under nodeMotion).
    void worldToGridTMAt(float time, GridTM& out) const;
    void gridToWorldTMAt(float time, GridTM& out) const;
    // Whether world point P lies inside the surface (value above 0.99): the frame's channel 1
    // when a frame is given, else the surface source.
    bool isInsideAt(TorvaneFrameData* frame, const Vector& P, float time) const;
    // Moves grid point p by the motion of the shutter time.
    void shiftByMotion(Vector& p, float time) const;

    // Shades the state's current sample from its grid sample: emission, render elements,
    // diffuse colour and lighting.
    void shadeMarchSample(MarchState& state, Illuminator* illum, float time, bool stochastic,
                          const SampleResult& r) const;
    // Adds the lighting of one sample to acc and fills the illuminator's lighting slots.
    void shadeSample(bool useLightCache, const Vector& p, Illuminator* illum, MarchState& state,
                     const Color& c, float acc[4]) const;
    // Builds or drops the transparency map: 0 not applicable or no memory (an existing map stays
    // when not applicable), 1 built with marked cells, 2 nothing marked (dropped), 3 aborted
    // through the progress object (dropped). threads -1: the default count.
    int optimizeVolumetrics(int threads);

    // Where a grid-space ray crosses the isosurface of the surface source at surfLevel inside
    // the grid box: true with the hit distance in ray.tmax (tmin and tmax are clipped to the
    // box on the way). acceptMask 0x1 accepts crossings out of the inside, 0x2 into it. step is
    // in units of t and must be positive; startSide, when given, receives 1 when the ray starts
    // inside.
    bool intersectIsosurface(GridRay& ray, float* normal, uint32_t acceptMask, float step,
                             float time, int* startSide) const;
    // Narrows the bracket [ray.tmin, ray.tmax] with values a and b to the crossing (false
    // position and bisection, at most 20 samples); stores and answers it; the normal from the
    // surface gradient.
    float refineIsosurfaceHit(GridRay& ray, float a, float b, float* normal, float time) const;
    // The surface source at origin + t dir.
    float surfaceValueAt(const GridRay& ray, double t, float time) const;

    // The motion-blur map from the cells' paths through the shutter: true when aborted through
    // the progress object (the map then invalid), false when finished or when it cannot start.
    bool calcMotionBlur(int threads);

    // Fire lights from the grid's emission, brightest first, at most maxLights (0: no limit):
    // true when aborted through the progress object; false when finished (out then replaced)
    // or when it cannot start (out untouched). decay is not used.
    bool calcAdditionalLights(int maxLights, TRNUtils::TrnArray<FireLightProps>& out, int decay,
                              int threads);

    // The self-illumination map: the grid's emission (times value) propagated through its
    // smoke on the grid reduced by `base` cells per reduced cell (each axis by its cube root).
    // True only when aborted through the progress object (the map then invalid); false when
    // finished, when nothing emits (the previous map kept) or when it cannot run. decay is not
    // used (alDecay is). threads -1: the default count.
    bool calcSelfIllumMap(float base, float value, int decay, int threads);

    // Displacement preparation: maps 4 and 5 (unless flag 0x400) baked into slots 0 to 3, map
    // 6 prepared for rendering (flag 0x20). True when a level was aborted through
    // progressUpdate. One preparation at a time: the pass holds the process-wide spectrum.
    bool prepareDisplacement(bool keepProgress);
    // One level for texture map `map`; `last` prepares the render-time displacement, else the
    // level is baked. keepProgress: getProgress is not called. True when aborted.
    bool calcDisplacement(int map, bool last, bool keepProgress);
    // Resamples slots 0 to 3 at the cells moved by map's displacement and binds the results
    // (displacedChannels) to those slots; nothing changes when they cannot be allocated.
    void bakeDisplacement(int map);
    // displ2d 2: for each cell the point that map's vector carries onto it (displacement).
    void buildInverseDisplacement(int map);
    // Binds source to slot k (dropping the slot's previous channel and frame reference); with a
    // frame, the slot holds one frame reference (FrameDataArray::addRef). An empty source
    // leaves the slot empty; a slot outside 0 .. 14 is ignored.
    void setChannelRef(TorvaneFrameData* frame, int k, const ChannelSlot& source);
    // Empties every slot, giving back the frame references they hold.
    void releaseMapRefs();

    // Per-cell quantities of the grid downsampling: the emitted colour and the log transparency
    // of cell i at (x, y, z); black / 0 without a grid or where the render cutter cuts the cell
    // away (cellToCutter maps cell coordinates into the cutter's space).
    Color cellEmission(int64_t i, const int cell[3], const GridTM& cellToCutter) const;
    float cellLogTransparency(int64_t i, const int cell[3], const GridTM& cellToCutter) const;
    bool cellCutAway(const int cell[3], const GridTM& cellToCutter) const;

    // Whether a sample is lit by gathering rather than from the light cache.
    bool cacheOffFor(const Illuminator* il) const;

    // The grid box in cells; empty (min +FLT_MAX, max -FLT_MAX) while the transforms are
    // singular, so no ray enters.
    void box(Vector& lo, Vector& hi) const;
    bool singular() const { return m_singular; }
    // nx * ny * nz in 64 bits, saturating at INT64_MAX.
    int64_t cellCount() const;
    // The march step as a fraction of a cell: rendStep for shading, rendShadStep for shadow
    // marches, never below 1e-4 (a zero, negative or NaN setting would never advance).
    float stepFraction(bool shading) const;
    // gridReductInv clamped to [1e-3, 1e3] (NaN as 1).
    float reductionFactor() const;

    // Members, in order.
    uint32_t flags = 0;
    uint32_t rayVisibility = 0;
    const Color* emissionLut = nullptr;     // [8000] fire colour ramp
    const float* fireOpacityLut = nullptr;  // [8000] ln of transparency per unit of step
    const Color* diffuseLut = nullptr;      // [8000] smoke colour ramp
    const float* transparencyLut = nullptr; // [8000] smoke opacity ramp, logarithmic
    VolumeShaderParams params;
    Vector gridBoxMin;
    Vector gridBoxMax;
    int32_t gridSize[3] = {0, 0, 0};
    ITrnGridLightCache* lightCache = nullptr; // owned
    TransparencyMap transparencyMap;
    VolumeMapRef motionBlurMap;
    VolumeMapRef selfIllumMap;
    int32_t selfIllumSize[3] = {0, 0, 0};
    float selfIllumFactor = 1.0f;
    TRNUtils::TrnArray<Vector, int64_t> displacement;
    TRNUtils::TrnArray<Vector, int64_t> displacementShift;
    ChannelSlot displacedChannels[4];
    // The render-cutter geometry attached by the grid object (null: none).
    TRNUtils::TrnKDTree* cutter = nullptr;
    GridTM cutterInverse;
    GridTM cutterAuxInverse;
    Matrix3 cutterNormalTM;
    Matrix3 cutterAuxNormalTM;
    Color elementColor;
    int32_t objectId = -1;
    void* reservedA[3] = {nullptr, nullptr, nullptr};
    GridTM worldToGridOpen;
    GridTM worldToGridClose;
    GridTM gridToWorldOpen;
    GridTM gridToWorldClose;
    GridTM frameTM;
    Vector motionTranslation;
    Matrix3 motionRotation;
    float scaleOpen = 1.0f;
    float scaleClose = 1.0f;
    ChannelSlot channels[kChannelSlotCount];
    // The frame that holds each slot's channel.
    TorvaneFrameData* channelFrames[kChannelSlotCount] = {};
    void* reservedB[3] = {nullptr, nullptr, nullptr};
    // value' = scale * value + offset for the emission, diffuse, transparency, surface sources.
    struct Remap {
        float offset = 0.0f;
        float scale = 1.0f;
    } sourceRemap[4];
    bool lightCacheFailed = false;

private:
    bool m_singular = false;
};

} // namespace TrnVolume
