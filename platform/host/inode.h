// Scene nodes. A node is a reference target owned by the scene: reference 0 is its object,
// reference 1 its material. Transforms compose through the parent chain (world = local * the
// parent's world); the local transform is constant or keyed, each of its twelve entries blended
// linearly between neighbouring keys and held outside them.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/object.h"

#include <string>
#include <vector>

class Mtl;
class ICustAttribContainer;
class AssetUser;

// Keys of a node's local transform or its visibility, in ascending time.
struct TransformKey {
    TimeValue time;
    Matrix3 tm;
};
struct FloatKey {
    TimeValue time;
    float value;
};

class INode : public ReferenceTarget {
public:
    INode();
    ~INode() override;

    SClass_ID SuperClassID() override { return BASENODE_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(1, 0); }
    void GetClassName(MSTR& s) override { s = u"Node"; }
    int NumRefs() override { return 3; }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    // Answers the node-handle request (the part id points at a ULONG); passes the rest on.
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;
    bool DeletedWithLastDependent() override { return false; }

    virtual const MCHAR* GetName();
    virtual void SetName(const MCHAR* s);
    virtual ULONG GetHandle() { return handle_; }
    virtual INode* GetParentNode() { return parent_; }
    virtual int NumberOfChildren() { return int(children_.size()); }
    virtual INode* GetChildNode(int i);
    // Detaches child from its parent and attaches it here; keepTM keeps its world transform.
    virtual void AttachChild(INode* child, int keepTM = 1);
    virtual void Detach(TimeValue t, int keepTM = 1);
    virtual BOOL IsRootNode() { return isRoot_; }
    virtual Object* GetObjectRef() { return object_; }
    virtual void SetObjectRef(Object* o);
    virtual const ObjectState& EvalWorldState(TimeValue time, BOOL evalHidden = TRUE);
    // The world transform at t; valid narrows to the time the answer holds.
    virtual Matrix3 GetNodeTM(TimeValue t, Interval* valid = nullptr);
    // Sets the world transform (the local one becomes tm * the parent's inverse); keys go.
    virtual void SetNodeTM(TimeValue t, const Matrix3& tm);
    // The object offset, then the node transform.
    virtual Matrix3 GetObjectTM(TimeValue time, Interval* valid = nullptr);
    virtual Matrix3 GetObjTMAfterWSM(TimeValue time, Interval* valid = nullptr);
    virtual Matrix3 GetObjTMBeforeWSM(TimeValue time, Interval* valid = nullptr);
    virtual DWORD GetWireColor() { return wireColor_; }
    virtual void SetWireColor(DWORD newcol) { wireColor_ = newcol; }
    virtual int IsFrozen() { return frozen_; }
    virtual int Selected() { return selected_; }
    virtual int IsHidden(DWORD hflag = 0, BOOL forRenderer = FALSE) { return hidden_; }
    virtual int Renderable() { return renderable_; }
    // Hiding a shown node broadcasts NOTIFY_NODE_HIDE with the node.
    virtual void Hide(BOOL onOff);
    virtual void SetRenderable(BOOL onOff) { renderable_ = onOff != FALSE; }
    virtual bool IsNodeHidden(bool forRenderer = false) { return hidden_; }
    virtual void GetUserPropBuffer(MSTR& buf) { buf = userProps_; }
    virtual void SetUserPropBuffer(const MSTR& buf) { userProps_ = buf; }
    virtual BOOL GetUserPropString(const MSTR& key, MSTR& string);
    virtual BOOL GetUserPropInt(const MSTR& key, int& val);
    virtual BOOL GetUserPropFloat(const MSTR& key, float& val);
    virtual BOOL GetUserPropBool(const MSTR& key, BOOL& b);
    virtual int GetInheritVisibility() { return inheritVisibility_; }
    virtual void SetInheritVisibility(BOOL on) { inheritVisibility_ = on; }
    // The local visibility times the visibility of each inheriting parent up the chain.
    virtual float GetVisibility(TimeValue t, Interval* valid = nullptr);
    virtual float GetLocalVisibility(TimeValue t, Interval* valid = nullptr);
    virtual BOOL GetPrimaryVisibility() { return primaryVisibility_; }
    virtual BOOL GetSecondaryVisibility() { return secondaryVisibility_; }
    virtual int CastShadows() { return castShadows_; }
    virtual int RcvShadows() { return rcvShadows_; }
    virtual BOOL IsGroupHead() { return groupHead_; }
    // A node whose parent is a group head.
    virtual BOOL IsGroupMember();
    virtual Mtl* GetMtl() { return mtl_; }
    virtual void SetMtl(Mtl* matl);
    // The display materials the viewport hands a selection: one, of the wire colour.
    virtual Material* Mtls();
    virtual int NumMtls() { return 1; }
    // Made on first use; reference 2 of the node.
    virtual ICustAttribContainer* GetCustAttribContainer();
    // XRef scenes attached below the node (xref.h), in order: the file as an asset with its
    // full path, and the root of the XRef scene's tree.
    virtual int GetXRefFileCount();
    virtual AssetUser GetXRefFile(int i);
    virtual INode* GetXRefTree(int i);
    // Whether the node lies in the tree of an XRef scene (nested ones included).
    virtual bool IsInXRefScene();
    // The node's motion-blur setting: 0 none, 1 object, 2 image.
    virtual int GetNodeMBSetting() { return motionBlur_; }

    // Host-side settings (the scene reader's).
    void setFrozen(bool on) { frozen_ = on; }
    void setSelected(bool on) { selected_ = on; }
    void setHidden(bool on) { hidden_ = on; }
    void setRenderable(bool on) { renderable_ = on; }
    void setPrimaryVisibility(bool on) { primaryVisibility_ = on; }
    void setSecondaryVisibility(bool on) { secondaryVisibility_ = on; }
    void setCastShadows(bool on) { castShadows_ = on; }
    void setMotionBlur(int setting) { motionBlur_ = setting; }
    void setRcvShadows(bool on) { rcvShadows_ = on; }
    void setGroupHead(bool on) { groupHead_ = on; }
    void setVisibility(float v) {
        visibility_ = v;
        visibilityKeys_.clear();
    }
    void setVisibilityKeys(std::vector<FloatKey> keys) { visibilityKeys_ = std::move(keys); }
    // The local transform, constant or keyed.
    void setLocalTM(const Matrix3& tm) {
        localTM_ = tm;
        tmKeys_.clear();
    }
    void setLocalTMKeys(std::vector<TransformKey> keys) { tmKeys_ = std::move(keys); }
    Matrix3 localTM(TimeValue t, Interval* valid) const;
    const Matrix3& constantLocalTM() const { return localTM_; }
    const std::vector<TransformKey>& localTMKeys() const { return tmKeys_; }
    float constantVisibility() const { return visibility_; }
    const std::vector<FloatKey>& visibilityKeys() const { return visibilityKeys_; }
    void setObjectOffset(const Matrix3& tm) { objectOffset_ = tm; }
    const Matrix3& objectOffset() const { return objectOffset_; }
    void setHandle(ULONG handle) { handle_ = handle; }
    void setRoot() { isRoot_ = true; }
    void removeChild(INode* child);

private:
    std::u16string name_;
    ULONG handle_ = 0;
    bool isRoot_ = false;
    INode* parent_ = nullptr;
    std::vector<INode*> children_;
    Object* object_ = nullptr;
    Mtl* mtl_ = nullptr;
    ICustAttribContainer* attribs_ = nullptr;
    ObjectState state_;
    Matrix3 localTM_;
    std::vector<TransformKey> tmKeys_;
    Matrix3 objectOffset_;
    DWORD wireColor_ = 0;
    Material displayMaterial_;
    bool frozen_ = false, selected_ = false, hidden_ = false, renderable_ = true;
    bool inheritVisibility_ = true;
    bool primaryVisibility_ = true, secondaryVisibility_ = true;
    bool castShadows_ = true, rcvShadows_ = true;
    int motionBlur_ = 0;
    bool groupHead_ = false;
    float visibility_ = 1.0f;
    std::vector<FloatKey> visibilityKeys_;
    MSTR userProps_;
};

namespace KovaHost {

// A wire colour from its three bytes, as the host packs it (red in the low byte).
constexpr DWORD wireRGB(int r, int g, int b) {
    return DWORD(r) | DWORD(g) << 8 | DWORD(b) << 16;
}

// Key interpolation shared by transforms and visibility: the blend weight of t between keys,
// and the validity: the instant between keys, (-inf, first] before the first key and
// [last, +inf) after the last.
Matrix3 interpolateTransform(const std::vector<TransformKey>& keys, TimeValue t, Interval* valid);
float interpolateFloat(const std::vector<FloatKey>& keys, TimeValue t, Interval* valid);

// The value of key in a user-property buffer: lines "key = value" joined by CR LF, keys matched
// without regard to ASCII case, the first line of a key winning, the value trimmed.
bool findUserProp(const std::u16string& buffer, const std::u16string& key, std::u16string& value);

} // namespace KovaHost
