/*
 * Gathers scene-side helpers: node searches across XRef scenes, instance lookup, the motion blur
 * interval, list box and menu helpers, and the cached build of a mesh distance measurer. The scene
 * walks keep an explicit stack and push in reverse, so siblings come out in index order. The
 * measurer build keeps its state between calls in the cache and slot its caller passes in.
 */
#include "fluid/grid/scene_utils.h"

#include "fluid/mesher/host/camera_factories.h"
#include "fluid/mesher/host/distance_binding.h"
#include "fluid/render/render_hooks.h"
#include "fluid/util/trn_parallel.h"
#include "platform/host/asset.h"
#include "platform/host/atmospheric.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/triobj.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/menu.h"
#include "platform/os/win32/window_class.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

float squaredLength(const Point3& p) {
    return DotProd(p, p);
}

// Filters look at the base object, beneath any modifiers, so a node without an object passes only
// when there is no filter.
bool passes(INode* node, const NodeFilter* filter) {
    if (!filter) {
        return true;
    }
    Object* object = node->GetObjectRef();
    Object* base = object ? object->FindBaseObject() : nullptr;
    if (!base) {
        return false;
    }
    if (filter->first == kFilterByInterface) {
        return base->GetInterface(ULONG(filter->second)) != nullptr;
    }
    if (filter->first == kFilterBySuperClass) {
        return base->SuperClassID() == SClass_ID(filter->second);
    }
    return base->ClassID() == Class_ID(filter->first, filter->second);
}

// The root of the tree holding node (its topmost parent).
INode* topOf(INode* node) {
    while (INode* parent = node->GetParentNode()) {
        node = parent;
    }
    return node;
}

// Climbs the dependents until it meets a node: a reference target that is no node has its own
// dependents enumerated with the same finder. Once found is set, each level returns 1 so the outer
// enumerations end too.
class FirstNodeFinder : public DependentEnumProc {
public:
    int proc(ReferenceMaker* maker) override {
        if (!maker) {
            return 0;
        }
        if (maker->SuperClassID() == BASENODE_CLASS_ID) {
            found = static_cast<INode*>(maker);
            return 1;
        }
        if (maker->IsRefTarget()) {
            static_cast<ReferenceTarget*>(maker)->DoEnumDependents(this);
            return found ? 1 : 0;
        }
        return 0;
    }
    INode* found = nullptr;
};

} // namespace

bool transformsNearlyEqual(const Matrix3& a, const Matrix3& b, float e) {
    double sum = squaredLength(a.GetTrans() - b.GetTrans());
    for (int i = 0; i < 3; ++i) {
        const double scale = double(squaredLength(a.GetRow(i))) + squaredLength(b.GetRow(i));
        // Two zero rows are equal and would otherwise divide zero by zero.
        if (scale > 0.0) {
            sum += squaredLength(a.GetRow(i) - b.GetRow(i)) / scale;
        }
    }
    return sum < double(e) * double(e);
}

void collectSceneNodes(INodeTab& table, const NodeFilter* filter) {
    table.SetCount(0);
    INode* root = GetCOREInterface()->GetRootNode();
    if (!root) {
        return;
    }
    // An explicit stack: XRef scenes nested deep do not deepen the call stack.
    std::vector<INode*> pending{root};
    while (!pending.empty()) {
        INode* node = pending.back();
        pending.pop_back();
        if (passes(node, filter)) {
            table.Append(1, &node);
        }
        // XRef trees go on the stack before the children, so the node's children and what lies
        // below them are listed before its XRef scenes.
        for (int i = node->GetXRefFileCount() - 1; i >= 0; --i) {
            if (INode* tree = node->GetXRefTree(i)) {
                pending.push_back(tree);
            }
        }
        for (int i = node->NumberOfChildren() - 1; i >= 0; --i) {
            if (INode* child = node->GetChildNode(i)) {
                pending.push_back(child);
            }
        }
    }
}

INode* findFirstNodeOf(ReferenceTarget* target) {
    if (!target) {
        return nullptr;
    }
    FirstNodeFinder finder;
    target->DoEnumDependents(&finder);
    return finder.found;
}

// The table is emptied first, so it stays empty when no node depends on the object or the instance
// manager is absent.
void getInstanceNodes(ReferenceTarget* object, INodeTab& nodes) {
    nodes.SetCount(0);
    INode* node = findFirstNodeOf(object);
    if (!node) {
        return;
    }
    if (auto* manager = static_cast<IInstanceMgr*>(GetCOREInterface(INSTANCE_MGR_INTERFACE))) {
        manager->GetInstances(*node, nodes);
    }
}

INode* findFirstInstanceNode(ReferenceTarget* object) {
    INodeTab nodes;
    getInstanceNodes(object, nodes);
    for (int i = 0; i < nodes.Count(); ++i) {
        if (nodes[i]) {
            return nodes[i];
        }
    }
    return nullptr;
}

// Walks from the scene root, notes the file of the XRef scene whose tree root is the node's
// topmost parent, and returns it on reaching the node. A node of the main scene gives an empty
// string.
MSTR getXRefSourceFile(INode* node) {
    MSTR path;
    if (!node || !node->IsInXRefScene()) {
        return path;
    }
    INode* root = GetCOREInterface()->GetRootNode();
    if (!root) {
        return path;
    }
    // The node's own tree root: the XRef scene whose tree that is holds the node innermost.
    INode* top = topOf(node);
    std::vector<INode*> pending{root};
    while (!pending.empty()) {
        INode* n = pending.back();
        pending.pop_back();
        if (n == node) {
            return path;
        }
        for (int i = n->GetXRefFileCount() - 1; i >= 0; --i) {
            INode* tree = n->GetXRefTree(i);
            if (!tree) {
                continue;
            }
            if (path.isNull() && tree == top) {
                const AssetUser file = n->GetXRefFile(i);
                path = file.GetFullFilePath();
                if (path.isNull()) {
                    path = file.GetFileName();
                }
            }
            pending.push_back(tree);
        }
        for (int i = n->NumberOfChildren() - 1; i >= 0; --i) {
            if (INode* child = n->GetChildNode(i)) {
                pending.push_back(child);
            }
        }
    }
    // The walk did not meet the node, so a path noted on the way is dropped.
    return MSTR();
}

Atmospheric* findVolumeGridAtmosphere() {
    Interface* core = GetCOREInterface();
    for (int i = 0; i < core->NumAtmospheric(); ++i) {
        Atmospheric* a = core->GetAtmospheric(i);
        if (a && a->ClassID() == kVolumeGridAtmosphereClassId) {
            return a;
        }
    }
    return nullptr;
}

// Asks three sources in order: the given record, the render bridge, then
// getRendererMoblurInterval. The first two end the search when they answer; the return value says
// whether blur is on.
bool getMotionBlurInterval(TimeValue t, INode* node, const MotionBlurRecord* record,
                           TimeValue& open, TimeValue& close, bool& velocity) {
    if (record) {
        velocity = false;
        open = record->open;
        close = record->close;
        return record->enabled;
    }
    bool result = false;
    bool channel = false;
    // The call's own result says whether the bridge answered; an answer of off is returned as it
    // is and does not fall through.
    if (TrnRender::bridgeNodeMoblurInterval(t, node, &open, &close, &channel, &result)) {
        velocity = channel;
        return result;
    }
    uint8_t flag = 0;
    const bool on = getRendererMoblurInterval(t, node, open, close, flag);
    velocity = flag != 0;
    return on;
}

// The first pass finds the longest item to size one shared buffer, the second measures each item
// in the list's own font. An empty list or a failed allocation gives 0.
int getListBoxTextWidth(KovaOS::HWND listBox, bool useTabStops, int tabCount, const int* tabStops) {
    using namespace KovaOS;
    const LRESULT count = sendMessage(listBox, LB_GETCOUNT, 0, 0);
    if (count <= 0) {
        return 0;
    }
    LRESULT longest = 0;
    for (LRESULT i = 0; i < count; ++i) {
        longest = std::max(longest, sendMessage(listBox, LB_GETTEXTLEN, WPARAM(i), 0));
    }
    if (longest <= 0) {
        return 0;
    }
    char16_t* text = new (std::nothrow) char16_t[size_t(longest) + 1];
    if (!text) {
        return 0;
    }
    HDC dc = getDC(listBox);
    // A fresh device context has the system font, so the list's font must be selected or the
    // widths would not match what it draws.
    const HGDIOBJ font = reinterpret_cast<HGDIOBJ>(sendMessage(listBox, WM_GETFONT, 0, 0));
    const HGDIOBJ old = font ? selectObject(dc, font) : nullptr;
    int widest = 0;
    for (LRESULT i = 0; i < count; ++i) {
        // The length is asked again, so an item that no longer fits the buffer is skipped instead
        // of overrunning it.
        const LRESULT n = sendMessage(listBox, LB_GETTEXTLEN, WPARAM(i), 0);
        if (n < 0 || n > longest ||
            sendMessage(listBox, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text)) < 0) {
            continue;
        }
        int width = 0;
        if (useTabStops) {
            width = int(getTabbedTextExtent(dc, text, int(n), tabCount, tabStops) & 0xFFFF);
        } else {
            SIZE size{};
            if (getTextExtentPoint32W(dc, text, int(n), &size)) {
                width = int(size.cx);
            }
        }
        widest = std::max(widest, width);
    }
    SIZE blank{};
    getTextExtentPoint32W(dc, u" ", 1, &blank);
    if (old) {
        selectObject(dc, old);
    }
    releaseDC(listBox, dc);
    delete[] text;
    // Room for a scroll bar and two blanks: a widest item of 120 with a 17-pixel bar and 4-pixel
    // blanks gives 145.
    return widest + getSystemMetrics(SM_CXVSCROLL) + 2 * int(blank.cx);
}

ViewExp& getActiveViewExp() {
    return GetCOREInterface()->GetActiveViewExp();
}

KovaOS::HMENU createPlainPopupMenu() {
    KovaOS::HMENU menu = KovaOS::createPopupMenu();
    if (menu) {
        KovaOS::MENUINFO info;
        info.fMask = KovaOS::MIM_STYLE;
        info.dwStyle = KovaOS::MNS_NOCHECK;
        KovaOS::setMenuInfo(menu, &info);
    }
    return menu;
}

// Rebuilds the measurer only when the node, time or target transform no longer fits the cache.
// Failures before the cache is written leave it matching the old measurer; after that, built stays
// false until the build succeeds, so a half-filled measurer is not reused. A measurer created here
// stays in slot, even after a failed build.
bool buildMeshDistanceMeasurer(DistanceMeasurerCache& cache, MeshDistanceMeasurer*& slot,
                               INode* node, const Matrix3& targetTransform, TimeValue t) {
    // 1.
    if (slot && cache.built && cache.validity.InRange(t) && node == cache.node &&
        transformsNearlyEqual(targetTransform, cache.transform, 0.001f)) {
        return true;
    }
    if (!node) {
        return false;
    }
    // 2.
    Object* object = node->EvalWorldState(t).obj;
    if (!object || !object->CanConvertToType(triObjectClassID)) {
        return false;
    }
    auto* tri = static_cast<TriObject*>(object->ConvertToType(t, triObjectClassID));
    if (!tri) {
        return false;
    }
    const auto release = [&] {
        // Conversion may return the object itself, which belongs to the node; only a separate
        // TriObject is deleted.
        if (tri != object) {
            tri->DeleteThis();
        }
    };
    // 3.
    cache.node = node;
    cache.transform = targetTransform;
    cache.built = false;
    if (!slot) {
        slot = newMeshDistanceMeasurer();
    }
    if (!slot) {
        release();
        return false;
    }
    // 4.
    Interval tmValid = FOREVER;
    const Matrix3 objectTM = node->GetObjTMAfterWSM(t, &tmValid);
    cache.validity = object->ObjectValidity(t);
    // The result holds only while mesh and transform both do: 0 to 100 and 50 to 200 leave 50 to
    // 100.
    cache.validity &= tmValid;
    const Matrix3 combined = objectTM * targetTransform;
    // 5.
    const Mesh& mesh = tri->GetMesh();
    const int vertexCount = mesh.getNumVerts(), faceCount = mesh.getNumFaces();
    bool ok = slot->begin(vertexCount, faceCount, 0.0f);
    for (int i = 0; ok && i < vertexCount; ++i) {
        const Point3 p = mesh.getVert(i) * combined;
        const float position[3] = {p.x, p.y, p.z};
        ok = slot->setVertex(i, position, 1.0f);
    }
    // A mirroring transform turns faces inside out, so two corners are swapped to keep their
    // orientation. An identity with x scaled by -1 gives a triple product of -1.
    const bool mirrored =
        DotProd(CrossProd(combined.GetRow(0), combined.GetRow(1)), combined.GetRow(2)) < 0.0f;
    for (int i = 0; ok && i < faceCount; ++i) {
        const Face& f = mesh.faces[size_t(i)];
        const int a = int(f.getVert(0)), b = int(f.getVert(1)), c = int(f.getVert(2));
        ok = mirrored ? slot->setFace(i, a, c, b) : slot->setFace(i, a, b, c);
    }
    // 6.
    ok = ok && slot->build(TRNUtils::getGlobalThreadManager());
    // 7.
    release();
    cache.built = ok;
    return ok;
}
