// KovaVolumeGrid: the scene object that shows and renders a fluid cache. Most behaviour sits in
// BaseObjMax and the render component; the class adds its construction, the command-panel
// rollouts, the reference and block numbering and the one-click creation callback.
#pragma once

#include "fluid/grid/base_obj_max.h"
#include "platform/host/object.h"
#include "platform/host/scene_services.h"

class KovaVolumeGrid : public BaseObjMax {
public:
    class Descriptor; // grid_params.h

    // The grid's own component: names the grid's atmosphere class.
    class RendVolGridComponentMax : public RendComponentMaxGUI {
    public:
        using RendComponentMaxGUI::RendComponentMaxGUI;
        Class_ID getAtmosphereClassID() override { return Class_ID(0x4a722caf, 0x9f0fa035); }
    };

    // One click places a grid at the construction-plane point.
    class PointCMCB : public CreateMouseCallBack {
    public:
        int proc(ViewExp* vpt, int msg, int point, int flags, IPoint2 m, Matrix3& mat) override;
        KovaVolumeGrid* object = nullptr;
    };

    // The object's time-change callback, registered while its rollouts are open.
    class TCC : public TimeChangeCallback {
    public:
        explicit TCC(KovaVolumeGrid* owner) : object(owner) {}
        void TimeChanged(TimeValue t) override;
        KovaVolumeGrid* object;
    };

    explicit KovaVolumeGrid(BOOL loading);
    ~KovaVolumeGrid() override;

    void GetClassName(MSTR& s) override;
    SClass_ID SuperClassID() override;
    Class_ID ClassID() override;
    void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) override;
    void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) override;

    // References, sub-animatables and blocks share the numbers 0 ("Rend PB") and 2
    // ("preview PB"); 1 holds nothing.
    int NumSubs() override { return 3; }
    Animatable* SubAnim(int i) override { return GetParamBlock(i); }
    int NumParamBlocks() { return 3; }
    IParamBlock2* GetParamBlock(int i);
    IParamBlock2* GetParamBlockByID(BlockID id) { return GetParamBlock(int(id & 0xFFFF) - 0x1234); }
    int NumRefs() override { return 3; }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle target) override;

    CreateMouseCallBack* GetCreateMouseCallBack() override;
    const MCHAR* InitNodeName() { return u"KovaVolumeGrid"; }
    // The empty container's counts and cell size go to the component's container view; the
    // liquid mesh itself comes with the mesher.
    void BuildMesh(TimeValue t) override;
    ClassDesc2* GetClassDesc() override;

    TCC timeChange{this};
};
