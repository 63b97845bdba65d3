// The volume grid's class descriptor and its two parameter blocks, "Rend PB" and "preview PB",
// built row by row on the first call of getVolumeGridClassDesc. Ids, names, types, flags,
// defaults, ranges and control ids are stored in scenes and used by scripts and presets: the
// order of the rows is the parameter order of the blocks.
#pragma once

#include "fluid/cache/torvane_params.h"
#include "fluid/grid/kova_volume_grid.h"
#include "fluid/grid/mc_accessor.h"
#include "fluid/grid/torvane_defaults.h"
#include "fluid/mesher/host/mesh_tree_max.h"
#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"

#include <ctime>

constexpr BlockID kRendBlockId = 0x1234;
constexpr BlockID kPreviewBlockId = 0x1236;
constexpr Class_ID kVolumeGridClassId(0x7a100fac, 0x92fb1bcc);

// The accessor that derives values when some parameters are set (its behaviour comes with the
// grid's render component).
class ParamChangeAccessor : public PBAccessor {
public:
    void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) override;
};

// The module's accessor and validator instances, made at module start in this order.
extern TriMeshValidator gMeshNodeValidator;
extern ParamChangeAccessor gParamChangeAccessor;
extern MCAccessor gSmoothEnableFaceAccessor;
extern MCAccessor gSmoothFaceAccessor;
extern MCAccessor gSurfaceFaceAccessor;

// The grid's class descriptor, holding both block descriptors.
class KovaVolumeGrid::Descriptor : public ClassDesc2 {
public:
    Descriptor();
    // The preview descriptor, then the render one, then the base.
    ~Descriptor() override;

    int IsPublic() override { return 1; }
    // A new grid object on the host heap; null when the heap cannot supply it.
    void* Create(BOOL loading) override;
    const MCHAR* ClassName() override { return u"KovaVolumeGrid"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return kVolumeGridClassId; }
    const MCHAR* Category() override { return u"Kova"; }
    const MCHAR* InternalName() override { return u"KovaVolumeGrid"; }
    // The module that holds the descriptor.
    HINSTANCE HInstance() override;

    // Sets the user procedure of map 0 of a block.
    void setMap0DlgProc(ParamBlockDesc2* block, ParamMap2UserDlgProc* proc);

    ParamBlockDesc2 rendBlock;
    ParamBlockDesc2 previewBlock;
};

// The descriptor, built with every row on the first call (thread-safe); the same object after.
KovaVolumeGrid::Descriptor* getVolumeGridClassDesc();

// The cell count of the empty grid along axis 0 to 2 at time t ("empszx", "empszy", "empszz"
// clamped to 1..10000); 0 for another axis.
int getEmptyGridCells(TorvaneParams& params, int axis, double t);
// "empboxsz" becomes three entries, entry i = "empcell_size" x getEmptyGridCells(i, 0).
void initEmptyGridBoxSize(TorvaneParams& params);

// The module's shutdown notification: "Host close %d.%.2d.%.2d %.2d:%.2d\n" with the local year,
// month, day, hour and minute, through the module's log.
void logHostClose(const std::tm& local);

// The row sequences, in the order the descriptor adds them.
void addRenderParams(ParamBlockDesc2& block, TorvaneDefaultsMax& defaults);
void addEmptyGridParams(ParamBlockDesc2& block);
void addPreviewParams(ParamBlockDesc2& block, TorvaneDefaultsMax& defaults);
void addPreviewFuelGpuParams(ParamBlockDesc2& block);
