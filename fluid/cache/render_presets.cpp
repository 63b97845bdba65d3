/*
 * Fills the first preset list with five import presets and applies or names them by list and
 * position. Applying a preset first resets its parameter block and then writes a fixed set of
 * values over the defaults, so whatever it does not mention stays at its reset value. Curves and
 * gradients are stored as three parallel arrays per parameter, sized first and then written point
 * by point. Lookups tolerate bad indices and empty slots, while creation and destruction of the
 * lists must be paired by the caller.
 */
#include "fluid/cache/render_presets.h"

#include <new>
#include <string>

using TRNUtils::TrnString;

namespace {

// Every preset starts from the selectively reset rendering block; a preset of another block
// does the reset only.
bool resetFirst(const PresetManager::ITorvanePreset& preset, TorvaneParams& target) {
    // The reset has to come before the preset's own values, since it would wipe them if it ran
    // later.
    target.resetParams(preset.resetBlock, 1);
    return preset.resetBlock == 0;
}

// The last argument is the element index, the same place where the curve helpers pass their point
// number. Plain parameters use element 0.
void setInt(TorvaneParams& t, const char* name, int v) {
    t.setInt(name, 0.0, v, 0);
}
void setFloat(TorvaneParams& t, const char* name, float v) {
    t.setFloat(name, 0.0, v, 0);
}
void setColor(TorvaneParams& t, const char* name, float r, float g, float b) {
    const float rgb[3] = {r, g, b};
    t.setPoint3(name, 0.0, rgb, 0);
}

struct CurvePoint {
    float position, value;
    int interpolation;
};
struct GradientPoint {
    float position, r, g, b;
    int interpolation;
};

// N is deduced from the table, so the stored count cannot drift from the points listed. The count
// is set before the first point: a four-point table sets 4 and then writes indices 0 to 3.
template <size_t N>
void setCurve(TorvaneParams& t, const char* name, const CurvePoint (&p)[N]) {
    setCurvePointCount(t, name, int(N));
    for (size_t i = 0; i < N; ++i) {
        setCurvePoint(t, name, int(i), p[i].position, p[i].value, p[i].interpolation);
    }
}

// Works like setCurve with a colour in place of the value. Components are passed on unclamped, and
// some presets use values above 1.
template <size_t N>
void setGradient(TorvaneParams& t, const char* name, const GradientPoint (&p)[N]) {
    setGradientPointCount(t, name, int(N));
    for (size_t i = 0; i < N; ++i) {
        const float colour[3] = {p[i].r, p[i].g, p[i].b};
        setGradientPoint(t, name, int(i), p[i].position, colour, p[i].interpolation);
    }
}

// Returns null for a list outside 0 to 2 or an index outside that list. A valid position can also
// hold null when its allocation failed, so callers test the pointer and need no range check of
// their own.
const PresetManager::ITorvanePreset* entryAt(const PresetLists& lists, int listIndex, int index) {
    if (listIndex < 0 || listIndex >= 3) {
        return nullptr;
    }
    const auto& list = lists.lists[listIndex];
    if (index < 0 || index >= list.size()) {
        return nullptr;
    }
    return list[index];
}

} // namespace

namespace PresetManager {

// The text goes into the caller's string and the same reference comes back, so the preset keeps no
// storage and the call can be used directly in an expression.
TrnString& PresetDefaults::name(TrnString& out) const {
    out.assign("Fire/Smoke from Torvane");
    return out;
}

void PresetDefaults::apply(TorvaneParams& target) const {
    // The result is ignored because this preset consists of the reset alone.
    resetFirst(*this, target);
}

TrnString& PresetFumeFXImport::name(TrnString& out) const {
    out.assign("Fire/Smoke from FumeFX");
    return out;
}

void PresetFumeFXImport::apply(TorvaneParams& t) const {
    if (!resetFirst(*this, t)) {
        return;
    }
    setInt(t, "rendMode", 0);
    setFloat(t, "blackbody", 0.0f);
    setInt(t, "rendstep", 50);
    setInt(t, "earg", 10);
    setInt(t, "al_enable", 1);
    setInt(t, "al_decay", 1);
    setFloat(t, "gridreduct", 1.0f);
    setInt(t, "fire_opacity_mode", 2);
    setFloat(t, "transfext", 0.5f);
    setFloat(t, "transfown", 0.8f);
    setGradient(t, "ecolor_f.ecolor_f", {GradientPoint{0.1f, 1.0f, 0.33f, 0.0f, 3}});
    setFloat(t, "emult", 0.4f);
    // Each point is position, value, interpolation. The value climbs from 0 at 0.01 to its peak of
    // 1 at 0.1, then drops to 0.13 at 0.2 and 0.1 at 1.0.
    setCurve(t, "epower_f.epower_f",
             {CurvePoint{0.01f, 0.0f, 1}, {0.1f, 1.0f, 1}, {0.2f, 0.13f, 1}, {1.0f, 0.1f, 1}});
    setColor(t, "simple_color", 1.0f, 1.0f, 1.0f);
    setFloat(t, "smoketransp", 0.5f);
    setInt(t, "alphaunitscale", 0);
    setInt(t, "showmesh", 0);
    setInt(t, "prv_particles", 0);
}

TrnString& PresetHoudiniImportAtmos::name(TrnString& out) const {
    out.assign("Fire/Smoke .vdb from Houdini");
    return out;
}

void PresetHoudiniImportAtmos::apply(TorvaneParams& t) const {
    if (!resetFirst(*this, t)) {
        return;
    }
    setInt(t, "ifyz", 1);
    setInt(t, "rendMode", 0);
    setFloat(t, "blackbody", 0.0f);
    setInt(t, "earg", 1);
    setInt(t, "al_enable", 1);
    setFloat(t, "gridreduct", 1.0f);
    setInt(t, "fire_opacity_mode", 1);
    // Positions here run up to 14 rather than 1, and the epower_t curve below ends at 14 too.
    // Rescaling one without the other would shift colour against strength.
    setGradient(t, "ecolor_t.ecolor_t",
                {GradientPoint{0.0f, 0.0f, 0.0f, 0.0f, 3},
                 {8.0f, 1.0f, 0.65f, 0.0f, 3},
                 {13.0f, 1.0f, 0.88f, 0.0f, 3},
                 {14.0f, 1.0f, 1.0f, 1.0f, 3}});
    setFloat(t, "emult", 0.1f);
    setCurve(t, "epower_t.epower_t", {CurvePoint{0.01f, 0.0f, 3}, {14.0f, 1.0f, 3}});
    setColor(t, "simple_color", 1.0f, 1.0f, 1.0f);
    setFloat(t, "smoketransp", 0.02f);
    setInt(t, "alphaunitscale", 0);
    setInt(t, "showmesh", 0);
    setInt(t, "prv_particles", 0);
}

TrnString& PresetHoudiniImportLiquid::name(TrnString& out) const {
    out.assign("Liquid .vdb from Houdini");
    return out;
}

void PresetHoudiniImportLiquid::apply(TorvaneParams& t) const {
    if (!resetFirst(*this, t)) {
        return;
    }
    setInt(t, "ifyz", 1);
    // Unlike the other import presets, this one turns on liquid and showmesh, uses rendMode 4
    // instead of 0, and leaves the fire and smoke settings at their reset values.
    setInt(t, "liquid", 1);
    setInt(t, "advtype", 0);
    setInt(t, "rendMode", 4);
    setInt(t, "sarg", 1);
    setFloat(t, "surflevel", 0.0f);
    setInt(t, "showmesh", 1);
}

TrnString& PresetMayaFluidsImport::name(TrnString& out) const {
    out.assign("Fire/Smoke .vdb from Maya Fluids");
    return out;
}

void PresetMayaFluidsImport::apply(TorvaneParams& t) const {
    if (!resetFirst(*this, t)) {
        return;
    }
    setInt(t, "ifyz", 1);
    setInt(t, "rendMode", 0);
    setFloat(t, "blackbody", 0.0f);
    setInt(t, "earg", 1);
    setInt(t, "al_enable", 1);
    setFloat(t, "gridreduct", 1.0f);
    setFloat(t, "lightsmultself", 0.1f);
    setInt(t, "fire_opacity_mode", 0);
    // The upper colours go beyond 1, such as 1.56 at position 4, and reach the parameters as
    // written. The epower_t curve runs slightly further, to 4.5.
    setGradient(t, "ecolor_t.ecolor_t",
                {GradientPoint{0.0f, 0.0f, 0.0f, 0.0f, 3},
                 {3.0f, 1.0f, 0.25f, 0.1f, 3},
                 {3.5f, 1.37f, 1.0f, 0.0f, 3},
                 {4.0f, 1.56f, 1.56f, 0.98f, 3}});
    setFloat(t, "emult", 31.0f);
    setCurve(t, "epower_t.epower_t", {CurvePoint{0.2f, 0.0f, 3}, {4.5f, 1.0f, 3}});
    setFloat(t, "transfext", 0.6f);
    setInt(t, "targ", 2);
    // Most of the rise sits at very small positions: 0.4 is reached by 0.008 and 0.7 by 0.04,
    // while the last point at 0.44 adds little. The points are therefore unevenly spaced on
    // purpose of shape, and their order is ascending.
    setCurve(t, "tpower_s.tpower_s",
             {CurvePoint{0.002f, 0.0f, 3},
              {0.008f, 0.4f, 3},
              {0.04f, 0.7f, 3},
              {0.11f, 0.83f, 3},
              {0.44f, 0.95f, 3}});
    setInt(t, "alphaunitscale", 0);
    setInt(t, "showmesh", 0);
    setInt(t, "prv_particles", 0);
}

} // namespace PresetManager

// Fills list 0 and leaves the other two as they are. The slot number is the index callers pass to
// applyPresetAt and presetNameAt, so reordering the entries changes which preset an index means. A
// list that is already filled must go through destroyPresetLists first, because the slots are
// assigned without deleting what they held.
void createPresetLists(PresetLists& lists) {
    auto& list = lists.lists[0];
    if (!list.setSize(5, nullptr, true)) {
        return;
    }
    // A failed allocation leaves null in its slot and the others keep their positions; the lookups
    // treat such a slot like an index out of range.
    list[0] = new (std::nothrow) PresetManager::PresetDefaults;
    list[1] = new (std::nothrow) PresetManager::PresetFumeFXImport;
    list[2] = new (std::nothrow) PresetManager::PresetHoudiniImportAtmos;
    list[3] = new (std::nothrow) PresetManager::PresetHoudiniImportLiquid;
    list[4] = new (std::nothrow) PresetManager::PresetMayaFluidsImport;
}

// Deletes the entries of all three lists, including null ones, for which delete does nothing. Each
// list ends with size 0, so a second call finds nothing left to delete.
void destroyPresetLists(PresetLists& lists) {
    for (auto& list : lists.lists) {
        for (int i = 0; i < list.size(); ++i) {
            delete list[i];
            list[i] = nullptr;
        }
        list.setSize(0);
    }
}

// With no preset at that position the target is left untouched, without even the reset.
void applyPresetAt(const PresetLists& lists, int listIndex, int index, TorvaneParams& target) {
    if (const PresetManager::ITorvanePreset* p = entryAt(lists, listIndex, index)) {
        p->apply(target);
    }
}

TrnString& presetNameAt(const PresetLists& lists, TrnString& out, int listIndex, int index) {
    if (const PresetManager::ITorvanePreset* p = entryAt(lists, listIndex, index)) {
        return p->name(out);
    }
    // The output is overwritten on this path too, so a name from an earlier call does not linger
    // in the caller's string.
    out.assign("");
    return out;
}

namespace {
// Returns a temporary. The c_str() taken from it in the calls below stays valid until the end of
// that full statement, which covers the whole setter call.
std::string joined(const char* name, const char* suffix) {
    return std::string(name) + suffix;
}
} // namespace

// Positions, values and interpolation codes live in separate arrays that must keep the same
// length. For epower_f.epower_f they are epower_f.epower_f_p, epower_f.epower_f_v and
// epower_f.epower_f_i.
void setCurvePointCount(TorvaneParams& t, const char* name, int count) {
    t.setCount(joined(name, "_p").c_str(), count);
    t.setCount(joined(name, "_v").c_str(), count);
    t.setCount(joined(name, "_i").c_str(), count);
}

// One point is spread over the three arrays under the same index, so all three writes belong
// together.
void setCurvePoint(TorvaneParams& t, const char* name, int index, float position, float value,
                   int interpolation) {
    t.setFloat(joined(name, "_p").c_str(), 0.0, position, index);
    t.setFloat(joined(name, "_v").c_str(), 0.0, value, index);
    t.setInt(joined(name, "_i").c_str(), 0.0, interpolation, index);
}

// Gradient suffixes have no underscore, unlike those of curves: ecolor_f.ecolor_f becomes
// ecolor_f.ecolor_fp, then c and i in the same way. Using the curve helpers on a gradient would
// address other names.
void setGradientPointCount(TorvaneParams& t, const char* name, int count) {
    t.setCount(joined(name, "p").c_str(), count);
    t.setCount(joined(name, "c").c_str(), count);
    t.setCount(joined(name, "i").c_str(), count);
}

void setGradientPoint(TorvaneParams& t, const char* name, int index, float position,
                      const float colour[3], int interpolation) {
    t.setFloat(joined(name, "p").c_str(), 0.0, position, index);
    t.setPoint3(joined(name, "c").c_str(), 0.0, colour, index);
    t.setInt(joined(name, "i").c_str(), 0.0, interpolation, index);
}
