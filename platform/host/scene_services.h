// Scene services of the core interface beyond nodes and time: the notifications the host sends,
// time-change callbacks, display units, the colour manager, the instance manager, the tone
// operator, and the core interfaces found by id.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/ref.h"
#include "platform/host/tab.h"

#include <string>

class INode;

// Notification codes the host broadcasts (the node as call parameter where there is one).
constexpr int NOTIFY_UNITS_CHANGE = 1;
constexpr int NOTIFY_FILE_PRE_OPEN = 9;
constexpr int NOTIFY_FILE_POST_OPEN = 10;
constexpr int NOTIFY_FILE_PRE_MERGE = 11;
// Before a scene is saved, nothing of the file written yet.
constexpr int NOTIFY_FILE_PRE_SAVE = 13;
constexpr int NOTIFY_FILE_POST_MERGE = 12;
constexpr int NOTIFY_SCENE_ADDED_NODE = 58;
constexpr int NOTIFY_NODE_HIDE = 61;
constexpr int NOTIFY_NODE_CREATED = 67;
constexpr int NOTIFY_SCENE_PRE_DELETED_NODE = 68;
constexpr int NOTIFY_SYSTEM_SHUTDOWN = 73;
constexpr int NOTIFY_POST_NODES_CLONED = 107;
// The stand-in's: the production renderer was replaced; one of its settings changed.
constexpr int NOTIFY_POST_RENDERER_CHANGE = 143;
constexpr int NOTIFY_RENDER_SETTINGS_CHANGED = 4096;

class TimeChangeCallback {
public:
    virtual ~TimeChangeCallback() = default;
    virtual void TimeChanged(TimeValue t) = 0;
};

// GetDir's folders.
constexpr int APP_SCENE_DIR = 3;

// Display units of FormatUniverseValue.
enum class DisplayUnits { Generic, Centimetres, Metres, Millimetres, Kilometres, FeetInches };

// The user-interface colours.
enum ColorId { kBackground = 900, kText = 901, kWindow = 902, kWindowText = 903 };

class IColorManager {
public:
    virtual ~IColorManager() = default;
    // 0x00BBGGRR.
    virtual DWORD GetColor(ColorId id);
    virtual Point3 GetColorAsPoint3(ColorId id);
};
IColorManager* GetColorManager();

constexpr Interface_ID INSTANCE_MGR_INTERFACE(0x5ECD70B5, 0x59092257);
constexpr Interface_ID TONE_OPERATOR_INTERFACE(0x1563269c, 0x7ec41d84);

using INodeTab = Tab<INode*>;

// The nodes sharing an object.
class IInstanceMgr : public BaseInterface {
public:
    Interface_ID GetID() override { return INSTANCE_MGR_INTERFACE; }
    // Every node holding node's object, node itself included, in creation order; answers the
    // count.
    virtual unsigned long GetInstances(INode& node, INodeTab& nodes) const;
};

class ToneOperator {
public:
    virtual ~ToneOperator() = default;
    // The physical unit: how many candelas per square metre one unit of a render value is.
    virtual float GetPhysicalUnit(TimeValue t, Interval& valid) const = 0;
};

class IToneOperatorExtension : public BaseInterface {
public:
    Interface_ID GetID() override { return TONE_OPERATOR_INTERFACE; }
    // Null unless the scene has a tone operator.
    virtual ToneOperator* GetToneOperator() const;
};

// A core interface by id (the instance manager, the tone-operator extension, the object-XRef
// manager, the tab-dialog manager), or null.
BaseInterface* GetCOREInterface(Interface_ID id);

namespace KovaHost {

// The scene's display units ("generic" by default) and tone operator (none by default).
void setDisplayUnits(DisplayUnits units);
DisplayUnits displayUnits();
// A physical unit of zero or less removes the tone operator.
void setToneOperatorPhysicalUnit(float unit);
// Back to the defaults (a scene reset).
void resetSceneServices();
// value (inches) in units: "generic" %g with at least one decimal ("12.5", "3.0"), the metric
// units converted with the unit's name after the number ("2.54cm"), feet and inches as 1'6".
std::string formatUnits(float value, DisplayUnits units);

} // namespace KovaHost
