// The grid's render component as the rollouts see it, over map-held parameters: no frame,
// resets that put every source channel's diagram of a kind back to a two-key default, and the
// enable-by-name calls kept by name. Stands in until the grid object's own component exists.
#pragma once

#include "fluid/render/map_render_params.h"
#include "fluid/ui/host/rollout.h"

#include <map>
#include <string>
#include <vector>

namespace TRNGUI {

class MapRenderComponent : public RendComponentMaxGUI {
public:
    TorvaneParams* renderParams() override { return &params; }
    TorvaneFrameData* loadedFrame() override { return nullptr; }
    bool channelRange(int channel, float& low, float& high) override {
        auto it = ranges.find(channel);
        if (it == ranges.end()) {
            return false;
        }
        low = it->second.first;
        high = it->second.second;
        return true;
    }
    void resetFireCurves(int channel) override { reset(0, channel, "fire"); }
    void resetSmokeColorCurves(int channel) override { reset(1, channel, "smoke color"); }
    void resetSmokeOpacityCurves(int channel) override { reset(2, channel, "smoke opacity"); }
    void enableParam(IParamMap2*, const char* name, bool on) override { enabled[name] = on; }

    // Default diagrams of a kind on every source channel: keys (0, 0) and (1, 1) linear; black
    // to white.
    void setDefaults(int kind) {
        for (int channel : {1, 2, 3, 10}) {
            if (const CurveParamNames* n = rolloutCurveNames(kind, channel)) {
                params.setArray(n->positions, {0.0, 1.0});
                params.setArray(n->values, {0.0, 1.0});
                params.setArray(n->kinds, {1, 1});
            }
            if (const GradientParamNames* n = rolloutGradientNames(kind, channel)) {
                params.setArray(n->positions, {0.0, 1.0});
                params.setArray(n->colours, {0, 0, 0, 1, 1, 1});
                params.widths[n->colours] = 3;
            }
        }
    }

    MapRenderParams params;
    std::map<std::string, bool> enabled;
    std::map<int, std::pair<float, float>> ranges; // a loaded frame's channel ranges
    std::vector<std::string> resets;

private:
    void reset(int kind, int channel, const char* what) {
        resets.push_back(std::string(what) + " " + std::to_string(channel));
        setDefaults(kind);
    }
};

} // namespace TRNGUI
