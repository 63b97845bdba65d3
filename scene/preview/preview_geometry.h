// Geometry extraction helpers of the preview: transforms, visibility, scene totals, materials
// of instances and the instance lists of a time.
#pragma once

#include "scene/preview/preview_model.h"

namespace KUtils::Kvscene::Preview {

Vector transformPoint(const TraceTransform& m, const Vector& p);
// a after b: the columns a(column of b), the offset a(offset of b) + offset of a.
TraceTransform composeTransforms(const TraceTransform& a, const TraceTransform& b);
// The axis-aligned box of box's 8 corners mapped by m; the empty box stays empty.
Box transformBox(const TraceTransform& m, const Box& box);

// "visible" at t, default 1 for nodes and object instancers, 0 for the others.
int isVisible(KvsceneNodeBase* object, double t);
// The object's "transform" (nodes, lights, nested-scene objects), then its parents' after it.
TraceTransform getWorldTransform(KvsceneNodeBase* object, double t);

// Meshes and triangles of the visible scene at t, saturating at the largest 64-bit value.
SceneTotals getSceneTotals(KvsceneDesc* desc, double t);

// The preview material a material plug-in stands for, through at most four wrappers.
KvsceneObjectMaterial* resolvePreviewMaterial(KvsceneDesc* desc, Object* plugin);

// The "instances" list that applies at t.
PtrArray<Value> getInstancesAtTime(Property* instances, double t);

// Every instancer's record list is capped at this many records per time.
constexpr int64_t kMaxInstanceRecords = 1000000;

// The step k >= 1 that thins count instances at t.
int instanceStep(KvsceneNodeBase* instancer, int64_t count, double t);

} // namespace KUtils::Kvscene::Preview
