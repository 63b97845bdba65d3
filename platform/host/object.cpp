/*
 * Builds an object's mesh lazily. Evaluation, bounding boxes, display and picking each call
 * UpdateMesh first, which runs BuildMesh only if ivalid does not contain the time asked for. A
 * change of the parameter block empties ivalid, so the next of these calls rebuilds. They share
 * the one mesh member, which holds the result of the last build.
 */
#include "platform/host/object.h"

#include "platform/host/inode.h"
#include "platform/host/paramblock.h"
#include "platform/host/triobj.h"
#include "platform/host/viewport.h"

KOVA_HOST_HEAP_OPERATORS_DEFINE(CreateMouseCallBack)

CreateMouseCallBack::~CreateMouseCallBack() = default;

SimpleObject2::SimpleObject2() {
    // An empty interval contains no time, so the first UpdateMesh builds whatever t is.
    ivalid.SetEmpty();
}

SimpleObject2::~SimpleObject2() = default;

void SimpleObject2::UpdateMesh(TimeValue t) {
    if (!ivalid.InRange(t)) {
        BuildMesh(t);
    }
}

RefTargetHandle SimpleObject2::GetReference(int i) {
    return i == 0 ? pblock2 : nullptr;
}

void SimpleObject2::SetReference(int i, RefTargetHandle rtarg) {
    if (i == 0) {
        pblock2 = static_cast<IParamBlock2*>(rtarg);
        if (pblock2) {
            // The block needs its owner to reach parameters that are stored in the owner's
            // reference slots.
            pblock2->SetOwner(this);
        }
    }
}

RefResult SimpleObject2::NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget,
                                          PartID& partID, RefMessage message, BOOL propagate) {
    if (message == REFMSG_CHANGE && hTarget == pblock2) {
        // Only marks the mesh as stale; several changes in a row cost one rebuild.
        ivalid.SetEmpty();
    }
    return REF_SUCCEED;
}

Interval SimpleObject2::ObjectValidity(TimeValue t) {
    UpdateMesh(t);
    return ivalid;
}

ObjectState SimpleObject2::Eval(TimeValue t) {
    UpdateMesh(t);
    return ObjectState(this);
}

void SimpleObject2::GetLocalBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
    UpdateMesh(t);
    box = mesh.getBoundingBox();
}

void SimpleObject2::GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
    UpdateMesh(t);
    Matrix3 tm = inode ? inode->GetObjectTM(t) : Matrix3(1);
    box = mesh.getBoundingBox(&tm);
}

void SimpleObject2::GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm, BOOL useSel) {
    UpdateMesh(t);
    box = mesh.getBoundingBox(tm);
}

Mesh* SimpleObject2::GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) {
    UpdateMesh(t);
    // The mesh is a member of this object, so the caller must not delete it.
    needDelete = FALSE;
    return &mesh;
}

bool SimpleObject2::PrepareDisplay(const DisplayContext& context) {
    UpdateMesh(context.displayTime);
    return true;
}

bool SimpleObject2::UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                                       RenderItemContainer& items) {
    UpdateMesh(context.displayTime);
    return meshRenderItems(mesh, context, node, items);
}

int SimpleObject2::Display(TimeValue t, INode* inode, ViewExp* vpt, int flags) {
    UpdateMesh(t);
    GraphicsWindow* gw = vpt->getGW();
    gw->setTransform(inode ? inode->GetObjectTM(t) : Matrix3(1));
    mesh.render(gw);
    return 0;
}

int SimpleObject2::HitTest(TimeValue t, INode* inode, int type, int crossing, int flags, IPoint2* p,
                           ViewExp* vpt) {
    UpdateMesh(t);
    GraphicsWindow* gw = vpt->getGW();
    HitRegion region;
    MakeHitRegion(region, type, crossing, 4, p);
    // The limits belong to the window and outlast this call, so they are put back after the pick.
    const DWORD saved = gw->getRndLimits();
    gw->setRndLimits(saved | GW_PICK);
    gw->setTransform(inode ? inode->GetObjectTM(t) : Matrix3(1));
    gw->clearHitCode();
    const BOOL hit = mesh.select(gw, nullptr, &region, TRUE, 1);
    gw->setRndLimits(saved);
    return hit;
}
