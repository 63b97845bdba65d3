// The volume-grid atmospheric effect as the render objects see it: grids rendered volumetrically
// are shaded through it, and the render objects register their shaders with it and read its
// preparation state. The effect's class implements this interface.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/volume/volume_instances_tree.h"

#include <cstdint>

class ReferenceMaker;
class IVolumeShader3dsMax;
class TorvaneParams;

class IAtmosphereMax {
public:
    // One grid node of the render: the grid's parameters and its host volume shader.
    struct Pair {
        TorvaneParams* component = nullptr;
        IVolumeShader3dsMax* shader = nullptr;
    };

    virtual ~IAtmosphereMax() = default;
    // Virtual operations, in slot order.
    // Whether the world ray crosses any grid box of the shader list at time.
    virtual bool hitsAnyGrid(float time, const TrnVolume::Vector& origin,
                             const TrnVolume::Vector& direction, float length) = 0;
    // What holds the effect's parameter block.
    virtual ReferenceMaker* referenceHolder() = 0;
    virtual TRNUtils::TrnArray<Pair>& pairList() = 0;
    // The volume shaders taking part in this frame.
    virtual TRNUtils::TrnArray<TrnVolume::VolumeShader*>& shaderList() = 0;
    virtual TrnVolume::VolumeInstancesTree& volumeTree() = 0;
    virtual float& inverseGamma() = 0;
    // A small index for the calling thread, the same for every call from it.
    virtual int threadIndex() = 0;
    // Beyond the slots: whether the host has the effect switched on at time t (ticks), and
    // its "prob_rend" setting.
    virtual bool isActive(int t) = 0;
    virtual bool probabilisticRendering() = 0;

    // The render core's maximum transparency levels (-1 without a core).
    int maxTransparencyLevels = -1;
    // Set once the shader list of the frame is built.
    uint8_t prepared = 0;
};
