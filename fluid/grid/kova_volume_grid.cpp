/*
 * Implements the fluid grid's scene object on top of a render component that holds its parameter
 * blocks and rollout maps. The constructor makes the component first, then lets the class
 * descriptor create the blocks, which reach the component through SetReference. BeginEditParams
 * opens the rollouts on those blocks and EndEditParams destroys them again. BuildMesh passes the
 * container's cell counts and cell size at a given time to the component. Because the component
 * may be null after a failed allocation, the methods that use it test it first.
 */
#include "fluid/grid/kova_volume_grid.h"

#include "fluid/grid/grid_panels.h"
#include "fluid/grid/grid_params.h"
#include "fluid/util/log_message.h"
#include "platform/host/interface.h"
#include "platform/host/viewport.h"

#include <new>

namespace {

constexpr ULONG kBeginEditCreate = 0x1;
constexpr int kBlockRend = 0;
// Reference number of the preview block, which sits in slot 1 of the component's blocks.
constexpr int kBlockPreview = 2;

// One callback serves all grids; its object is the grid that asked for it last.
KovaVolumeGrid::PointCMCB pointCallback;

} // namespace

KovaVolumeGrid::KovaVolumeGrid(BOOL loading) {
    component = new (std::nothrow) RendVolGridComponentMax(this);
    if (!component) {
        TRNUtils::logMessage("[ERROR] KovaVolumeGrid: out of memory for the render component\n");
    } else {
        component->displayMesh = &mesh;
    }
    // Must follow the creation of the component, since SetReference stores the blocks there and
    // ignores them while it is null.
    getVolumeGridClassDesc()->MakeAutoParamBlocks(this);
    if (component) {
        // The curve resets and the particle preview groups come with their own steps.
        initEmptyGridBoxSize(*component);
    }
    // A grid being loaded leaves this to the step after its load, when the scene's own atmosphere
    // can be found.
    if (!loading) {
        addAtmosphereIfMissing();
    }
    // Scene lights are offered to the preview's light list once that list exists.
}

KovaVolumeGrid::~KovaVolumeGrid() {
    // The blocks are references of this object: drop them while the component still holds
    // their slots.
    DeleteAllRefs();
}

void KovaVolumeGrid::GetClassName(MSTR& s) {
    s = getVolumeGridClassDesc()->ClassName();
}

SClass_ID KovaVolumeGrid::SuperClassID() {
    return getVolumeGridClassDesc()->SuperClassID();
}

Class_ID KovaVolumeGrid::ClassID() {
    return getVolumeGridClassDesc()->ClassID();
}

ClassDesc2* KovaVolumeGrid::GetClassDesc() {
    return getVolumeGridClassDesc();
}

IParamBlock2* KovaVolumeGrid::GetParamBlock(int i) {
    if (!component) {
        return nullptr;
    }
    return i == kBlockRend      ? component->blocks[0]
           : i == kBlockPreview ? component->blocks[1]
                                : nullptr;
}

RefTargetHandle KovaVolumeGrid::GetReference(int i) {
    return GetParamBlock(i);
}

void KovaVolumeGrid::SetReference(int i, RefTargetHandle target) {
    if (!component || (i != kBlockRend && i != kBlockPreview)) {
        return;
    }
    // The cast is unchecked: a non-null target for these two numbers has to be a parameter block.
    component->blocks[i == kBlockRend ? 0 : 1] = static_cast<IParamBlock2*>(target);
}

CreateMouseCallBack* KovaVolumeGrid::GetCreateMouseCallBack() {
    pointCallback.object = this;
    return &pointCallback;
}

int KovaVolumeGrid::PointCMCB::proc(ViewExp* vpt, int msg, int, int, IPoint2 m, Matrix3& mat) {
    switch (msg) {
    case MOUSE_ABORT:
        return CREATE_ABORT;
    case MOUSE_POINT: {
        IPoint2 snapped;
        // Without a view the grid is placed at the origin.
        mat.SetTrans(vpt ? vpt->SnapPoint(m, snapped) : Point3(0.0f, 0.0f, 0.0f));
        // The cache browse after the click comes with the input path panel.
        return CREATE_STOP;
    }
    default:
        return CREATE_CONTINUE;
    }
}

void KovaVolumeGrid::BeginEditParams(IObjParam* ip, ULONG flags, Animatable*) {
    // Set before the early return, so the bit is also on in the create panel, where no rollout
    // opens.
    objFlags |= 1;
    if (!component || (flags & kBeginEditCreate) != 0) {
        return;
    }
    struct Rollout {
        MapID map;
        // Index into component->blocks, 0 or 1, not the reference number 0 or 2.
        int block;
        int dialog;
        const MCHAR* title;
        int slot;
    };
    static const Rollout rollouts[] = {
        {17, 1, 1273, u"Frame Info", RendComponentMaxGUI::kFrameInfoMap},
        {10, 0, 1294, u"Grid", RendComponentMaxGUI::kGridMap},
        {4, 0, 119, u"Input", RendComponentMaxGUI::kInputMap},
        {5, 1, 1274, u"Preview", RendComponentMaxGUI::kPreviewMap},
        {0, 0, 108, u"Rendering", RendComponentMaxGUI::kRenderingMap},
    };
    HINSTANCE instance = getVolumeGridClassDesc()->HInstance();
    for (const Rollout& r : rollouts) {
        ParamMap2UserDlgProc* proc = nullptr;
        switch (r.slot) {
        case RendComponentMaxGUI::kGridMap:
            proc = new (std::nothrow) EmptyGridPanel(this);
            break;
        case RendComponentMaxGUI::kInputMap:
            proc = new (std::nothrow) PathPanel(this, 0);
            break;
        case RendComponentMaxGUI::kPreviewMap:
            proc = new (std::nothrow) PreviewPanel(this);
            break;
        case RendComponentMaxGUI::kRenderingMap:
            proc = new (std::nothrow) RenderingPanel(this);
            break;
        default:
            break;
        }
        component->maps[r.slot] =
            CreateCPParamMap2(r.map, component->blocks[r.block], ip, instance, r.dialog, r.title,
                              APPENDROLL_CLOSED, proc, nullptr, ROLLUP_CAT_STANDARD);
        if (!component->maps[r.slot] && proc) {
            proc->DeleteThis(); // only a made map owns its procedure
        }
    }
    if (ip) {
        ip->RegisterTimeChangeCallback(&timeChange);
    }
}

void KovaVolumeGrid::EndEditParams(IObjParam* ip, ULONG, Animatable*) {
    objFlags &= ~1;
    if (ip) {
        ip->UnRegisterTimeChangeCallback(&timeChange);
    }
    if (ownMap) {
        DestroyCPParamMap2(ownMap);
        ownMap = nullptr;
    }
    if (component) {
        // Slots may be null, either because BeginEditParams returned early or because a map was
        // not made. Clearing them keeps a second call from destroying a map twice.
        for (IParamMap2*& map : component->maps) {
            if (map) {
                DestroyCPParamMap2(map);
                map = nullptr;
            }
        }
    }
}

void KovaVolumeGrid::TCC::TimeChanged(TimeValue) {
    // The rollouts redraw their animated values; the information texts come with the frames.
}

void KovaVolumeGrid::BuildMesh(TimeValue t) {
    if (!component) {
        return;
    }
    const double time = double(t);
    component->setGridDims(
        getEmptyGridCells(*component, 0, time), getEmptyGridCells(*component, 1, time),
        getEmptyGridCells(*component, 2, time), component->getFloat("empcell_size", time, 0), 2);
    // Valid for this one time, because the counts and the cell size were read at t and may be
    // animated.
    ivalid = Interval(t, t);
}
