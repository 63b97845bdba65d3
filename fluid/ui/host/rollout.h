// The volume grid's three diagram rollouts (Fire, Smoke Color, Smoke Opacity): each puts a
// diagram control into the placeholder item 1061 of its rollout dialog, fills it from the grid's
// parameters whenever the host asks, writes every edit back with undo, and offers Reset (1122)
// and Help (1131). Host UI thread only.
#pragma once

#include "fluid/ui/curve_control.h"
#include "fluid/ui/host/color_picker.h"
#include "fluid/ui/host/rollout_integrator.h"
#include "platform/host/paramblock.h"

#include <cstdint>
#include <memory>
#include <string>

class TorvaneFrameData;

namespace TRNGUI {

// Where a rollout's expanded window was and whether it was open; outlives the rollout.
struct RolloutRecord {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool expanded = false;
};

// What the rollouts need of the grid's render component, reached as this interface of the
// parameter block's owner.
constexpr ULONG kRendComponentGUIInterface = 0x4E3430AD;

class RendComponentMaxGUI {
public:
    virtual ~RendComponentMaxGUI() = default;
    virtual TorvaneParams* renderParams() = 0;
    // Null when no frame is loaded.
    virtual TorvaneFrameData* loadedFrame() = 0;
    // The loaded frame's value range of a channel; false without a frame or the channel.
    virtual bool channelRange(int channel, float& low, float& high);
    // Rewrite the diagrams' parameters (channel -1: every source channel); called inside the
    // rollout's undo hold.
    virtual void resetFireCurves(int channel) = 0;
    virtual void resetSmokeColorCurves(int channel) = 0;
    virtual void resetSmokeOpacityCurves(int channel) = 0;
    // Enables or disables the map's controls of the parameter of that name. The grid object
    // knows its names; this one looks them up in the map's block.
    virtual void enableParam(IParamMap2* map, const char* name, bool on);

    // Fire, smoke colour, smoke opacity; made by the rollouts, freed with the component.
    std::unique_ptr<RolloutRecord> records[3];
};

// The kind's help page under the help site: the site from KOVA_FLUID_HELP_SITE when it is an
// http:// or https:// address (a setting from outside must not launch anything else), else the
// documentation's default.
std::string rolloutHelpAddress(int kind);

class RenderRolloutDialogProc : public ParamMap2UserDlgProc {
public:
    // kind 0 fire, 1 smoke colour, 2 smoke opacity; anything else makes a rollout that creates
    // nothing.
    explicit RenderRolloutDialogProc(int kind);
    ~RenderRolloutDialogProc() override;

    INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                    LPARAM lParam) override;
    void DeleteThis() override;
    void SetThing(ReferenceTarget*) override {}
    void Update(TimeValue t, Interval& valid, IParamMap2* map) override;
    void SetParamBlock(IParamBlock2*) override {}
    void ParamMapChanged(IParamMap2*) override {}
    virtual void updateFromParams(TimeValue t, IParamMap2* map);

    // Refits the data band when the loaded frame's range of the source channel changed.
    void updateDiagramRange();

    // The kind of a map id (1, 2, 3), 3 for any other.
    static int kindOfMap(int mapId);

    DiagramSettings settings;
    bool hasCurve = false;
    bool hasGradient = false;
    GenWnd* container = nullptr;
    TorvaneCurveControl* control = nullptr;
    TorvaneColorGradientColorPicker3dsMax colorPicker;
    RenderDiagramIntegratorMax integrator;
    int32_t lastSourceChannel = INT32_MAX;
    // Set by the first message through the parameter block's owner, or by the creator.
    RendComponentMaxGUI* renderComponent = nullptr;

protected:
    void fireState(IParamMap2* map);
    void smokeColorState(IParamMap2* map);
    void smokeOpacityState(IParamMap2* map, int source);

private:
    class Container;
    void initDialog(TimeValue t, IParamMap2* map, HWND hWnd);
    void destroyDiagram();
    void saveRecord();
    void command(int id, HWND hWnd);
    int paramInt(const char* name) const;

    int m_kind = 3;
};

class FireRolloutDialogProc final : public RenderRolloutDialogProc {
public:
    FireRolloutDialogProc() : RenderRolloutDialogProc(0) {}
};
class SmokeColorRolloutDialogProc final : public RenderRolloutDialogProc {
public:
    SmokeColorRolloutDialogProc() : RenderRolloutDialogProc(1) {}
};
class SmokeOpacityRolloutDialogProc final : public RenderRolloutDialogProc {
public:
    SmokeOpacityRolloutDialogProc() : RenderRolloutDialogProc(2) {}
};

// Dialog items of the rollouts.
constexpr int kDiagramPlaceholderItem = 1061;
constexpr int kResetButton = 1122;
constexpr int kHelpButton = 1131;
constexpr int kFireModeTextItem = 1281;
constexpr int kFireOpacityItems[3] = {1286, 1132, 1133};

} // namespace TRNGUI
