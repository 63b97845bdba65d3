// A test volume grid object: it plays the grid object of the volume-grid module for the render
// integration. It owns a synthetic fire-and-smoke frame (a hot core inside a smoke ball, standing
// on z = 0 of its node), answers the render object through the hook table, makes one host volume
// shader per node at render start (host notification 20) with its fire-light node when the grid
// asks for fire lights, prepares them and sets their fire lights up per frame (57) and deletes
// the light nodes and then the shaders at render end (21). When the scene has no volume-grid
// atmosphere it adds one. Everything it does is also logged in events() for the tests.
#pragma once

#include "fluid/render/atmosphere.h"
#include "fluid/render/grid_services.h"
#include "fluid/render/render_luts.h"
#include "fluid/render/testing/fake_render_params.h"
#include "platform/host/classdesc.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"

#include <memory>
#include <string>
#include <vector>

class TorvaneFrameData;

namespace renderTesting {

constexpr Class_ID kFakeGridClassId(0x4B56F001, 0x00000001);
constexpr Class_ID kVolumeGridAtmosphereClassId(0x4a722caf, 0x9f0fa035);
constexpr ULONG kVolumetricRenderObjectInterfaceId = 0x5855BCB3;

// Parameters of the object's block.
enum FakeGridParam : ParamID {
    fg_rendMode = 0,   // "rendMode"
    fg_cells = 1,      // "cells": cells a side of the synthetic frame
    fg_size = 2,       // "size": world size of a side
    fg_frame = 3,      // "hasFrame": false leaves the grid without a frame
    fg_fireLights = 4, // "fireLights": the grid asks for render-time fire lights
};

// The four tables from fixed curves: fire power x^2 x 6 with a black-body-free red to yellow
// ramp, grey smoke, smoke opacity 0.35 per unit of density.
class FakeLutHolder : public TorvaneVolumeRenderLUTholder {
public:
    void prepareEmissionLUT(double time) override;
    void prepareColorLUT(double time) override;
    void prepareOpacityLUT(double time) override;
};

class FakeGridObject : public SimpleObject2 {
public:
    FakeGridObject();
    ~FakeGridObject() override;
    Class_ID ClassID() override { return kFakeGridClassId; }
    void GetClassName(MSTR& s) override { s = u"TestVolumeGrid"; }
    void BuildMesh(TimeValue) override { ivalid = FOREVER; }
    void* GetInterface(ULONG id) override;
    RefTargetHandle Clone(RemapDir& remap) override;

    // The grid's parameters at render time (the block's values over the defaults).
    FakeRenderParams& renderParams();
    // The frame, built on first use; null when "hasFrame" is off or it cannot be built.
    TorvaneFrameData* frame();

    RendComponentRenderState component;
    FakeRenderParams params;
    FakeLutHolder holder;
    // Listed in the process's frame list like a loaded frame; the object holds one reference
    // and each shader slot bound to it another.
    TorvaneFrameData* frameData = nullptr;
    bool reportedNoFrame = false;
};

// The test atmosphere: always active, its own volume tree, prepared once its shader list is
// built, shading nothing.
class TestAtmosphere : public IAtmosphereMax {
public:
    bool hitsAnyGrid(float, const TrnVolume::Vector&, const TrnVolume::Vector&, float) override {
        return false;
    }
    ReferenceMaker* referenceHolder() override { return nullptr; }
    TRNUtils::TrnArray<Pair>& pairList() override { return pairs; }
    TRNUtils::TrnArray<TrnVolume::VolumeShader*>& shaderList() override { return shaders; }
    TrnVolume::VolumeInstancesTree& volumeTree() override { return tree; }
    float& inverseGamma() override { return gamma; }
    int threadIndex() override { return 0; }
    bool isActive(int) override { return true; }
    bool probabilisticRendering() override { return false; }

    TRNUtils::TrnArray<Pair> pairs;
    TRNUtils::TrnArray<TrnVolume::VolumeShader*> shaders;
    TrnVolume::VolumeInstancesTree tree;
    float gamma = 1.0f;
};

// The grid object's services over every test grid of the scene, and the notification handlers
// of the render start, frame and end.
class FakeGridServices : public GridRenderServices {
public:
    static FakeGridServices& instance();
    // Registers the notifications and the services, makes the progress helper.
    void attach();
    void detach();

    TorvaneParams* getGridParamsFromNode(INode* node) override;
    void prepareRenderData(RendComponentRenderState* component, IVolumeShader3dsMax* shader,
                           double time, bool surface, uint32_t flags) override;
    // The test atmosphere when one is set, else the scene's volume-grid atmosphere.
    IAtmosphereMax* findVolumeGridAtmosphere() override;
    // The grid's "fireLights".
    bool needsFireLights(VolumeShaderHostState& state,
                         RendComponentRenderState* component) override;
    void showMutableMessage(RendComponentRenderState*, const char* text, int id, int type) override;
    void syncAtmosphereSettings(RendComponentRenderState* component) override;
    void reportRenderInitOutOfMemory() override;

    void renderStart();
    void renderFrame(TimeValue t);
    void renderEnd();

    // What happened, in order ("render start", "shader NODE", "atmosphere added", "prepare NODE
    // T", "light instance NODE", "transparency warning", "delete shader NODE", "message ID
    // TEXT", ...).
    std::vector<std::string> events;
    // A test atmosphere in place of the scene's.
    std::unique_ptr<IAtmosphereMax> atmosphere;
    // Given to every shader the preparation sees, as a grid object's big-grid setting would.
    bool bigGridOptimisation = false;
    bool attached = false;
};

ClassDesc2* fakeGridClassDesc();
// Registers the atmosphere and fire-light classes with the host, as loading the module does,
// for tests that run without loading it.
void registerRenderClasses();

} // namespace renderTesting
