// The render instance of one KovaScene node: the host sees an empty mesh, while the renderer
// core is asked to make its own scene plug-in for the node's file (or, for geometry-only loading,
// a scene-file geometry plug-in under a node plug-in), with the node's transform, user
// properties, light-select channels and materials. The core owns every plug-in it made except
// the geometry-only node plug-in, which the instance deletes.
#pragma once

#include "core/error_code.h"
#include "core/trace_types.h"
#include "platform/host/host_heap.h"
#include "platform/host/mesh.h"
#include "platform/krender/krender.h"

class Mtl;

namespace KovaScene {

class KovaSceneGeomObject;

// The core's flip_axis values for the block's flipAxis (none, auto, flip); any other value
// converts nothing.
int coreFlipAxis(int flipAxis);

class KovaSceneInstance : public KUtils::KRenderInstance {
public:
    KOVA_HOST_HEAP_OPERATORS;

    // No plug-ins yet; init and the mesh pointer come from newRenderInstance.
    KovaSceneInstance(KovaSceneGeomObject* object, KUtils::KovaCore* core);
    ~KovaSceneInstance() override;

    Interval MeshValidity() override { return Interval(TIME_NegInfinity, TIME_PosInfinity); }
    Point3 GetFaceNormal(int) override { return Point3(0, 0, 1); }
    Point3 GetFaceVertNormal(int, int) override { return Point3(0, 0, 1); }
    void GetFaceVertNormals(int, Point3[3]) override {}
    Point3 GetCamVert(int) override { return Point3(0, 0, 0); }
    void GetObjVerts(int, Point3[3]) override {}
    void GetCamVerts(int, Point3[3]) override {}
    int Execute(int, ULONG_PTR = 0, ULONG_PTR = 0) override { return 0; }
    // Refreshes the per-frame values: the override fields of the material-override wrapper, the
    // transform at t, the file, the axis conversion and the node's material wrappers.
    void frameBegin(TimeValue t, KUtils::KovaCore* core) override;
    void compileGeometry(KUtils::KovaCore*) override {}

    // Makes the node's plug-ins in the core and sets their parameters. An empty scene path or a
    // disabled object makes nothing and is no error; error is set only when the core cannot
    // make the main plug-in.
    static void newKovaScenePlugin(KovaSceneInstance* instance, KUtils::ErrorCode& error,
                                   KUtils::KovaCore* core, KUtils::PluginBase* wrapper);
    // The node's object-to-world transform at t in the core's form, minus the render's scene
    // offset, scaled by the loader's scale (the translation never).
    KUtils::TraceTransform computeTransform(KUtils::KovaCore* core, TimeValue t);
    // A wrapper for material and one for each of its sub-materials (the core keeps them all);
    // answers material's, or null without a material.
    KUtils::PluginBase* wrapNodeMaterial(KUtils::KovaCore* core, Mtl* material);
    // A material-wrapper plug-in for material's render material; null when it has none.
    KUtils::PluginBase* newMaterialWrapper(KUtils::KovaCore* core, Mtl* material);

    // Parameter handles refreshed every frame; null when not made.
    KUtils::PluginBase* transformParam = nullptr;
    KUtils::PluginBase* fileParam = nullptr;
    KUtils::PluginBase* flipAxisParam = nullptr;
    KUtils::PluginBase* shadersParam = nullptr;
    KUtils::PluginBase* materialOverrideParam = nullptr;
    KovaSceneGeomObject* object;
    KUtils::PluginBase* nodePlugin = nullptr;
    KUtils::KovaCore* core;
    Mesh emptyMesh;
    // The object's parser, handed to the core when the loader asked for it.
    KUtils::PluginBase* parserPlugin = nullptr;
};

} // namespace KovaScene
