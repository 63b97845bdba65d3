// Render presets: one-step settings of a volume grid object's rendering parameters for caches
// of a particular source. Each preset resets the rendering block (selectively) and then sets
// its own values through TorvaneParams, always at time 0 and tab index 0 unless an array
// element is meant. The grid object keeps the lists for the life of its component.
#pragma once

#include "fluid/cache/torvane_params.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"

namespace PresetManager {

class ITorvanePreset {
public:
    virtual ~ITorvanePreset() = default;
    // Fills out with the display name and returns it.
    virtual TRNUtils::TrnString& name(TRNUtils::TrnString& out) const = 0;
    // The selective reset of resetBlock; when resetBlock is 0, the preset's own values follow.
    virtual void apply(TorvaneParams& target) const = 0;

    int32_t resetBlock = 0;
};

class PresetDefaults : public ITorvanePreset {
public:
    TRNUtils::TrnString& name(TRNUtils::TrnString& out) const override;
    void apply(TorvaneParams& target) const override;
};

class PresetFumeFXImport : public ITorvanePreset {
public:
    TRNUtils::TrnString& name(TRNUtils::TrnString& out) const override;
    void apply(TorvaneParams& target) const override;
};

class PresetHoudiniImportAtmos : public ITorvanePreset {
public:
    TRNUtils::TrnString& name(TRNUtils::TrnString& out) const override;
    void apply(TorvaneParams& target) const override;
};

class PresetHoudiniImportLiquid : public ITorvanePreset {
public:
    TRNUtils::TrnString& name(TRNUtils::TrnString& out) const override;
    void apply(TorvaneParams& target) const override;
};

class PresetMayaFluidsImport : public ITorvanePreset {
public:
    TRNUtils::TrnString& name(TRNUtils::TrnString& out) const override;
    void apply(TorvaneParams& target) const override;
};

} // namespace PresetManager

// Three lists side by side: list 0 holds the five presets in menu order, lists 1 and 2 stay
// empty. An entry whose preset could not be allocated is null.
struct PresetLists {
    TRNUtils::TrnArray<PresetManager::ITorvanePreset*> lists[3];
};

void createPresetLists(PresetLists& lists);
void destroyPresetLists(PresetLists& lists);
// Nothing happens for a list or index outside the lists, or a null entry.
void applyPresetAt(const PresetLists& lists, int listIndex, int index, TorvaneParams& target);
// The preset's name, or an empty text for a list or index outside the lists or a null entry.
TRNUtils::TrnString& presetNameAt(const PresetLists& lists, TRNUtils::TrnString& out, int listIndex,
                                  int index);

// Ramps as array parameters, all at time 0. A curve N is N + "_p" (positions), N + "_v"
// (values), N + "_i" (interpolation types); a colour gradient N is N + "p", N + "c" (colours),
// N + "i".
void setCurvePointCount(TorvaneParams& target, const char* name, int count);
void setCurvePoint(TorvaneParams& target, const char* name, int index, float position, float value,
                   int interpolation);
void setGradientPointCount(TorvaneParams& target, const char* name, int count);
void setGradientPoint(TorvaneParams& target, const char* name, int index, float position,
                      const float colour[3], int interpolation);
