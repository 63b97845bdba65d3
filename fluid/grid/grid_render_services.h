// The grid object's services to the render integration: the grid parameters of a node's object
// and the scene's volume-grid atmosphere. The render preparation's operations answer "nothing
// there" until they are built.
#pragma once

#include "fluid/render/grid_services.h"

class GridObjectServices : public GridRenderServices {
public:
    // The by-name parameters of the node's base object when it answers 0x4E3430AD, else null.
    TorvaneParams* getGridParamsFromNode(INode* node) override;
    void prepareRenderData(RendComponentRenderState*, IVolumeShader3dsMax*, double, bool,
                           uint32_t) override {}
    // The scene's first atmospheric effect of class (0x4a722caf, 0x9f0fa035), or null.
    IAtmosphereMax* findVolumeGridAtmosphere() override;
    bool needsFireLights(VolumeShaderHostState&, RendComponentRenderState*) override {
        return false;
    }
    void showMutableMessage(RendComponentRenderState*, const char*, int, int) override {}
    void syncAtmosphereSettings(RendComponentRenderState*) override {}
    void reportRenderInitOutOfMemory() override {}
};
