// Scene and node utilities of the volume grid object: the nodes of the scene that pass a filter,
// the nodes carrying an object, the XRef file a node came from, the grid's atmosphere, the
// motion-blur interval of a node, list box widths and plain popup menus, and the mesh distance
// measurer built from a node (the fade object), rebuilt only when its node, transform or
// validity changes.
#pragma once

#include "platform/distmeasure/distance_measurer.h"
#include "platform/host/max_math.h"
#include "platform/host/mstr.h"
#include "platform/host/scene_services.h"
#include "platform/os/win32/window.h"

#include <cstdint>

class Atmospheric;
class INode;
class ReferenceTarget;
class ViewExp;

// The two words of a node filter.
struct NodeFilter {
    uint32_t first = 0;
    uint32_t second = 0;
};
constexpr uint32_t kFilterByInterface = 0x4567FCA5;  // second: an interface number
constexpr uint32_t kFilterBySuperClass = 0x00ABA5ED; // second: a super class id
constexpr Class_ID kVolumeGridAtmosphereClassId(0x4a722caf, 0x9f0fa035);

// True when |origin difference|^2 + the sum over the axes of |axis difference|^2 /
// (|axis of a|^2 + |axis of b|^2) is below e^2; an axis term is left out when both axes are zero.
bool transformsNearlyEqual(const Matrix3& a, const Matrix3& b, float e);

// Empties table, then appends the nodes passing filter (every node, the root included, without
// one) depth first: a node, its children in order, then the root of each XRef scene attached to
// it. Nodes without an object pass no filter.
void collectSceneNodes(INodeTab& table, const NodeFilter* filter);
// The first node among target's dependents, searched depth first through dependents that are
// reference targets; null when there is none.
INode* findFirstNodeOf(ReferenceTarget* target);
// The nodes instancing object (empty when it is on no node or the host has no instance manager).
void getInstanceNodes(ReferenceTarget* object, INodeTab& nodes);
INode* findFirstInstanceNode(ReferenceTarget* object);
// The full path of the innermost XRef file holding node; empty for a node of the main scene.
MSTR getXRefSourceFile(INode* node);
// The scene's first atmospheric effect of the grid atmosphere's class, or null.
Atmospheric* findVolumeGridAtmosphere();

// A motion-blur interval given by the caller.
struct MotionBlurRecord {
    bool enabled = false;
    TimeValue open = 0;
    TimeValue close = 0;
};
// The record's interval (velocity cleared) when one is given, else the render integration's
// answer, else the renderer's motion-blur settings when the Kova renderer is not current.
bool getMotionBlurInterval(TimeValue t, INode* node, const MotionBlurRecord* record,
                           TimeValue& open, TimeValue& close, bool& velocity);

// The width a list box needs for its longest item: the largest item extent (tabbed or plain) +
// the vertical scroll bar + two blanks; 0 without items or when the longest item is empty.
int getListBoxTextWidth(KovaOS::HWND listBox, bool useTabStops, int tabCount, const int* tabStops);
// The view the user works in.
ViewExp& getActiveViewExp();
// A new popup menu without check marks (MNS_NOCHECK).
KovaOS::HMENU createPlainPopupMenu();

// What buildMeshDistanceMeasurer kept of its last build.
struct DistanceMeasurerCache {
    Interval validity;
    INode* node = nullptr;
    Matrix3 transform;
    bool built = false; // the slot's measurer holds that build
};
// Builds the measurer in slot (made through the distance-measurer binding when empty) from the
// node's mesh at t under its object transform followed by targetTransform; a build that is still
// valid for t, the node and the transform (within 0.001) is kept. False without a mesh or a
// measurer.
bool buildMeshDistanceMeasurer(DistanceMeasurerCache& cache, MeshDistanceMeasurer*& slot,
                               INode* node, const Matrix3& targetTransform, TimeValue t);
