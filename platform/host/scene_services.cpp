/*
 * Keeps a small set of scene-wide settings, the display units and one physical unit, in file-level
 * variables and serves them through host interfaces. The setters write those variables and
 * resetSceneServices restores their defaults. Lookup by id hands out long-lived interface objects,
 * and the tone operator reads the stored unit when asked. Instance lookup keeps no state of its
 * own and scans the host core's node list on each call.
 */
#include "platform/host/scene_services.h"

#include "platform/host/host_core.h"
#include "platform/host/tab_dialog.h"
#include "platform/host/viewport.h"
#include "platform/host/xref.h"

#include <cmath>
#include <cstdio>

namespace {

DisplayUnits units = DisplayUnits::Generic;
// Zero doubles as "no tone operator"; the setter stores nothing negative or non-finite here.
float physicalUnit = 0.0f;

class HostToneOperator : public ToneOperator {
public:
    float GetPhysicalUnit(TimeValue, Interval& valid) const override {
        valid = FOREVER;
        return physicalUnit;
    }
};
HostToneOperator toneOperator;

// %g with at least one decimal.
std::string generic(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%g", v);
    std::string s = buf;
    // 3 prints as "3" and becomes "3.0", while 12.5 and 1e+06 already hold a point or exponent and
    // stay as they are. Infinity and NaN get no suffix.
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

} // namespace

DWORD IColorManager::GetColor(ColorId id) {
    const Point3 c = GetColorAsPoint3(id);
    auto byte = [](float f) {
        // Clamping comes before scaling, so a component cannot spill into its neighbour's byte;
        // 0.5 gives 127.5, rounded to 128.
        return DWORD(std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255));
    };
    return byte(c.x) | (byte(c.y) << 8) | (byte(c.z) << 16);
}

Point3 IColorManager::GetColorAsPoint3(ColorId id) {
    return GetUIColor(int(id));
}

IColorManager* GetColorManager() {
    static IColorManager manager;
    return &manager;
}

unsigned long IInstanceMgr::GetInstances(INode& node, INodeTab& nodes) const {
    nodes.ZeroCount();
    Object* obj = node.GetObjectRef();
    for (INode* n : KovaHost::HostCore::instance().nodes()) {
        // The node itself matches even without an object, and the null check keeps other
        // objectless nodes from counting as its instances.
        if (n == &node || (obj && n->GetObjectRef() == obj)) {
            nodes.Append(1, &n);
        }
    }
    return static_cast<unsigned long>(nodes.Count());
}

ToneOperator* IToneOperatorExtension::GetToneOperator() const {
    return physicalUnit > 0.0f ? &toneOperator : nullptr;
}

BaseInterface* GetCOREInterface(Interface_ID id) {
    static IInstanceMgr instances;
    static IToneOperatorExtension tone;
    if (id == INSTANCE_MGR_INTERFACE) {
        return &instances;
    }
    if (id == OBJXREFMANAGER_INTERFACE) {
        return GetObjXRefManager();
    }
    if (id == TAB_DIALOG_MANAGER_INTERFACE_ID) {
        return GetTabDialogManager();
    }
    return id == TONE_OPERATOR_INTERFACE ? &tone : nullptr;
}

namespace KovaHost {

void setDisplayUnits(DisplayUnits u) {
    units = u;
}

DisplayUnits displayUnits() {
    return units;
}

void setToneOperatorPhysicalUnit(float unit) {
    // NaN fails the comparison, so it ends up as zero like negatives and infinity.
    physicalUnit = unit > 0.0f && std::isfinite(unit) ? unit : 0.0f;
}

void resetSceneServices() {
    units = DisplayUnits::Generic;
    physicalUnit = 0.0f;
}

std::string formatUnits(float value, DisplayUnits u) {
    const double v = value;
    switch (u) {
    case DisplayUnits::Centimetres:
        return generic(v * 2.54) + "cm";
    case DisplayUnits::Metres:
        return generic(v * 0.0254) + "m";
    case DisplayUnits::Millimetres:
        return generic(v * 25.4) + "mm";
    case DisplayUnits::Kilometres:
        return generic(v * 0.0000254) + "km";
    case DisplayUnits::FeetInches: {
        // Infinity would otherwise leave inf - inf, a NaN, as the inches.
        if (!std::isfinite(v)) {
            return generic(v);
        }
        // Splitting the magnitude keeps floor from rounding negatives away from zero: -30 gives
        // 30, 2 feet and 6 inches, then "-2'6"".
        const double a = std::fabs(v);
        const double feet = std::floor(a / 12.0);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%.0f'%g\"", v < 0 ? "-" : "", feet, a - 12.0 * feet);
        return buf;
    }
    default:
        return generic(v);
    }
}

} // namespace KovaHost
