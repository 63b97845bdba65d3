// Objects: the base of everything a node can hold, geometric and helper objects, and
// SimpleObject2, the geometric object whose mesh is rebuilt by BuildMesh whenever its validity no
// longer covers the time asked for.
#pragma once

#include "platform/host/gpu_preview.h"
#include "platform/host/max_math.h"
#include "platform/host/mesh.h"
#include "platform/host/ref.h"

class Object;
class ViewExp;
class SnapInfo;
class View;
class IParamBlock2;
class CreateMouseCallBack;

// What a node's pipeline evaluates to: the object at the end of it.
class ObjectState {
public:
    ObjectState() = default;
    explicit ObjectState(Object* o) : obj(o) {}
    Object* obj = nullptr;
};

class GraphicsWindow;
struct HitRegion;
class INode;

// What the retained-mode display hands an object: the display time, the node it draws, and the
// container its render items go into (each item a mesh drawn flat in the node's wire colour).
struct DisplayContext {
    TimeValue displayTime = 0;
};
struct NodeContext {
    INode* node = nullptr;
};
struct RenderItem {
    Mesh* mesh = nullptr;
    // The render nodes whose invisible mesh elements were left out of the item.
    std::vector<INode*> invisibleRemovedFor;
};
class RenderItemContainer {
public:
    void AddRenderItem(RenderItem item) { items_.push_back(item); }
    int GetNumberOfRenderItems() const { return int(items_.size()); }
    const RenderItem& GetRenderItem(int i) const { return items_[size_t(i)]; }
    void ClearAllRenderItems() {
        items_.clear();
        custom_.clear();
    }
    // Custom items, drawn through the GPU device after the meshes.
    void AddRenderItem(const CustomRenderItemHandle& item) { custom_.push_back(item); }
    int GetNumberOfCustomItems() const { return int(custom_.size()); }
    const CustomRenderItemHandle& GetCustomItem(int i) const { return custom_[size_t(i)]; }

private:
    std::vector<RenderItem> items_;
    std::vector<CustomRenderItemHandle> custom_;
};

// The handles of the render items an object keeps between preparations; clears are counted.
class RenderItemHandleArray {
public:
    void ClearAllRenderItems() {
        items_.clear();
        ++clears_;
    }
    void AddRenderItem(const RenderItem& item) { items_.push_back(item); }
    int GetNumberOfRenderItems() const { return int(items_.size()); }
    int clears() const { return clears_; }

private:
    std::vector<RenderItem> items_;
    int clears_ = 0;
};

class BaseObject : public ReferenceTarget {
public:
    // Bits: OBJECT_DISPLAY_REQUIRE_LEGACY (1) also Display and HitTest,
    // OBJECT_DISPLAY_REQUIRE_PER_VIEW_ITEMS (2) also UpdatePerViewItems; 0: render items only.
    virtual int GetObjectDisplayRequirement() const { return 0; }
    virtual bool PrepareDisplay(const DisplayContext& context) { return true; }
    virtual bool UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                                    RenderItemContainer& items) {
        return false;
    }
    // Per drawn view, after PrepareDisplay and UpdatePerNodeItems.
    virtual bool UpdatePerViewItems(const DisplayContext& context, NodeContext& node,
                                    ViewContext& view, RenderItemContainer& items) {
        return false;
    }
    virtual int Display(TimeValue t, INode* inode, ViewExp* vpt, int flags) { return 0; }
    virtual int HitTest(TimeValue t, INode* inode, int type, int crossing, int flags, IPoint2* p,
                        ViewExp* vpt) {
        return 0;
    }
    virtual CreateMouseCallBack* GetCreateMouseCallBack() { return nullptr; }
    // The box in object space, and in world space under the node's object transform.
    virtual void GetLocalBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
        box.Init();
    }
    virtual void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
        box.Init();
    }
    virtual void Snap(TimeValue t, INode* inode, SnapInfo* snap, IPoint2* p, ViewExp* vpt) {}
    virtual void InvalidateUI() {}

    RenderItemHandleArray mRenderItemHandles;
};

class Object : public BaseObject {
public:
    virtual Interval ObjectValidity(TimeValue t) { return FOREVER; }
    virtual ObjectState Eval(TimeValue t) { return ObjectState(this); }
    virtual int CanConvertToType(Class_ID obtype) { return 0; }
    virtual Object* ConvertToType(TimeValue t, Class_ID obtype) { return nullptr; }
    virtual BOOL IsInstanceDependent() { return FALSE; }
    virtual void GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm = nullptr, BOOL useSel = FALSE) {
        box.Init();
    }
    virtual int NumberOfRenderMeshes() { return 0; }
    virtual Mesh* GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) {
        needDelete = FALSE;
        return nullptr;
    }
    virtual Object* FindBaseObject() { return this; }
    virtual BOOL OKtoDisplay(TimeValue t) { return TRUE; }
};

class GeomObject : public Object {
public:
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    int NumberOfRenderMeshes() override { return 1; }
};

class HelperObject : public Object {
public:
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
};

// A geometric object with a mesh, its validity and its own parameter block (reference 0).
class SimpleObject2 : public GeomObject {
public:
    SimpleObject2();
    ~SimpleObject2() override;

    // Fills mesh for time t and sets ivalid.
    virtual void BuildMesh(TimeValue t) = 0;
    // Calls BuildMesh(t) unless ivalid contains t.
    virtual void UpdateMesh(TimeValue t);

    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    // A change of the block empties ivalid.
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;

    Interval ObjectValidity(TimeValue t) override;
    ObjectState Eval(TimeValue t) override;
    void GetLocalBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;
    void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;
    void GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm = nullptr, BOOL useSel = FALSE) override;
    Mesh* GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) override;
    // Converts to a triangle object: a new one holding a copy of the mesh at t.
    int CanConvertToType(Class_ID obtype) override;
    Object* ConvertToType(TimeValue t, Class_ID obtype) override;
    // The mesh as render items; Display draws its faces, HitTest selects them.
    bool PrepareDisplay(const DisplayContext& context) override;
    bool UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                            RenderItemContainer& items) override;
    int Display(TimeValue t, INode* inode, ViewExp* vpt, int flags) override;
    int HitTest(TimeValue t, INode* inode, int type, int crossing, int flags, IPoint2* p,
                ViewExp* vpt) override;

    Mesh mesh;
    Interval ivalid;
    IParamBlock2* pblock2 = nullptr;
};

// Creation by mouse: messages and answers.
constexpr int MOUSE_ABORT = 0;
constexpr int MOUSE_POINT = 1;
constexpr int MOUSE_MOVE = 2;
constexpr int MOUSE_FREEMOVE = 3;
constexpr int CREATE_CONTINUE = 1;
constexpr int CREATE_STOP = 0;
constexpr int CREATE_ABORT = -1;

class CreateMouseCallBack {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~CreateMouseCallBack();
    virtual int proc(ViewExp* vpt, int msg, int point, int flags, IPoint2 m, Matrix3& mat) = 0;
};
