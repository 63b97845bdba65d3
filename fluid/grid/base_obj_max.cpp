/*
 * Connects the volume grid to its host: file chunks, interface queries, bounding boxes, pick
 * testing and the scene's atmosphere entry. The answers draw on the render component's parameters,
 * read by name at the asked time; the component may be absent, so its users check for null first.
 * Load fills version and buildText from the file, and updateNodeVersion later logs them and raises
 * the version to the current one. Each instance registers the same callbacks with the host for its
 * whole lifetime, and two of these maintain the merging flag that gridSceneMerging reports.
 */
#include "fluid/grid/base_obj_max.h"

#include "fluid/grid/grid_params.h"
#include "fluid/render/atmos.h"
#include "fluid/render/render_hooks.h"
#include "fluid/util/log_message.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"
#include "platform/host/viewport.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr USHORT kVersionChunk = 1;
constexpr USHORT kBuildNumberChunk = 2;
constexpr USHORT kBuildTextChunk = 3;
// Chunk 3 holds at most this many bytes of text; the rest of a longer chunk is skipped.
constexpr ULONG kBuildTextBytes = 256;

constexpr int NOTIFY_SCENE_XREF_POST_MERGE = 102;
constexpr int NOTIFY_OBJECT_XREF_POST_MERGE = 104;

// One flag serves all grids. Every registered grid's callback sets it to the same value, so
// repeated calls do no harm, but it is not a counter: the first post-merge call clears it.
std::atomic<bool> merging{false};

// New nodes: the preview's light list and the per-node hook come with the previews.
void onNodeAdded(void*, NotifyInfo*) {}
void onNodeDeleted(void*, NotifyInfo*) {}
void onNodeHidden(void*, NotifyInfo*) {}
// The input-path fix-up of merged XRefs comes with the input panel.
void onXRefMerged(void*, NotifyInfo*) {}
void onPreMerge(void*, NotifyInfo*) {
    merging = true;
}
void onPostMerge(void*, NotifyInfo*) {
    merging = false;
}

// One row of the table that both the constructor and the destructor walk, so a callback added
// there is registered and removed without further edits.
struct Registration {
    int code;
    NOTIFYPROC proc;
};
// In the order the object registers them.
const Registration registrations[] = {
    {NOTIFY_POST_NODES_CLONED, onNodeAdded},
    {NOTIFY_SCENE_ADDED_NODE, onNodeAdded},
    {NOTIFY_NODE_CREATED, onNodeAdded},
    {NOTIFY_SCENE_PRE_DELETED_NODE, onNodeDeleted},
    {NOTIFY_NODE_HIDE, onNodeHidden},
    {NOTIFY_SCENE_XREF_POST_MERGE, onXRefMerged},
    {NOTIFY_OBJECT_XREF_POST_MERGE, onXRefMerged},
    {NOTIFY_FILE_PRE_MERGE, onPreMerge},
    {NOTIFY_FILE_POST_MERGE, onPostMerge},
};

} // namespace

// ParamChangeAccessor::Set asks this before a cell-size change recalculates the counts, so that
// counts arriving with a merge stay as they are.
bool gridSceneMerging() {
    return merging;
}

BaseObjMax::BaseObjMax() {
    version = kGridDataVersion;
    for (const Registration& r : registrations) {
        RegisterNotification(r.proc, this, r.code);
    }
}

// Unregisters with the same procedure, object and code as the constructor, so that the host holds
// no callback to a dead object. The bridge lets go of its render object before the component it
// was made from is deleted.
BaseObjMax::~BaseObjMax() {
    for (const Registration& r : registrations) {
        UnRegisterNotification(r.proc, this, r.code);
    }
    if (component && TrnRender::isKovaRendererCurrent()) {
        TrnRender::bridgeFreeRenderObject(component);
    }
    delete component;
}

void* BaseObjMax::GetInterface(ULONG id) {
    // The render object's two numbers first: the volume modes 1 to 3 and the mesh mode 0.
    if (id == kRenderObjectInterface || id == kMeshRenderObjectInterface) {
        // A grid without a component gets mode -1, which fits neither interface and so falls
        // through to the base class.
        const int mode = component ? component->getInt("rendMode", 0.0, 0) : -1;
        const bool volume = mode >= 1 && mode <= 3;
        if ((id == kRenderObjectInterface && volume) ||
            (id == kMeshRenderObjectInterface && mode == 0)) {
            return TrnRender::bridgeGetRenderObject(component);
        }
        return Versionable<CBaseComponent>::GetInterface(id);
    }
    if (id == kParticleObjectInterface) {
        // The grid's particles as a host particle object come with the particle export.
        return nullptr;
    }
    if (id == kGridParamsInterface) {
        // The pointer must become a TorvaneParams* before it turns into void*, because
        // GetLocalBoundBox and ParamChangeAccessor::Set cast it back to exactly that type; with
        // several base classes the address may differ from the component's own.
        return component ? static_cast<TorvaneParams*>(component) : nullptr;
    }
    return Versionable<CBaseComponent>::GetInterface(id);
}

IOResult BaseObjMax::Save(ISave* isave) {
    if (component) {
        // Runs before anything is written, so the flags agree with the render mode when the
        // reference maker saves its data below.
        updateRenderModeFlags(*component);
    }
    isave->BeginChunk(versionChunkId());
    isave->WriteValue(version);
    isave->EndChunk();
    isave->BeginChunk(kBuildTextChunk);
    ULONG written = 0;
    isave->Write(buildText.c_str(), ULONG(buildText.size() + 1), &written);
    isave->EndChunk();
    return ReferenceMaker::Save(isave);
}

IOResult BaseObjMax::Load(ILoad* iload) {
    // A file without a version chunk therefore counts as version 0 and not as the current version
    // the constructor set.
    version = 0;
    while (iload->OpenChunk() == IO_OK) {
        switch (iload->CurChunkID()) {
        case kVersionChunk: {
            int32_t v = 0;
            if (iload->ReadValue(v) == IO_OK) {
                version = v;
            }
            break;
        }
        case kBuildNumberChunk: {
            uint32_t n = 0;
            if (iload->ReadValue(n) == IO_OK) {
                char text[16];
                std::snprintf(text, sizeof text, "%d", int(n));
                buildText = text;
            }
            break;
        }
        case kBuildTextChunk: {
            // One byte more than the chunk may give, so the text always ends in a NUL.
            char text[kBuildTextBytes + 1] = {};
            const uint64_t length = iload->CurChunkLength();
            // The smaller of the two lengths: a 40-byte chunk reads 40 bytes, a 1000-byte chunk
            // reads 256.
            const ULONG want = ULONG(length < kBuildTextBytes ? length : kBuildTextBytes);
            ULONG got = 0;
            if (iload->Read(text, want, &got) == IO_OK) {
                buildText.assign(text, strnlen(text, kBuildTextBytes - 1));
            }
            break;
        }
        default:
            break;
        }
        iload->CloseChunk();
    }
    iload->RegisterPostLoadCallback(new PostLoad(this), 5);
    ReferenceMaker::Load(iload);
    return IO_OK;
}

Interval BaseObjMax::ObjectValidity(TimeValue t) {
    lastEvalTime = t;
    validityEnd = t + 1;
    return Interval(t, t + 1);
}

Box3 BaseObjMax::containerBox(int nx, int ny, int nz, float cellSize) {
    Box3 box;
    if (std::isnan(cellSize) || nx < 0 || ny < 0 || nz < 0) {
        return box;
    }
    const float s = cellSize > 0.001f ? cellSize : 0.001f;
    const auto lo = [](int n) { return -float(n / 2); };
    const auto hi = [](int n) { return float(n - n / 2); };
    box.pmin = Point3(lo(nx) * s, lo(ny) * s, 0.0f);
    box.pmax = Point3(hi(nx) * s, hi(ny) * s, float(nz) * s);
    return box;
}

// Goes from the node to its base object, below any modifiers, and asks that object for its
// parameters instead of using this object's component. If any link is missing the caller's box
// stays untouched; otherwise it grows to include the container.
void BaseObjMax::GetLocalBoundBox(TimeValue t, INode* inode, ViewExp*, Box3& box) {
    Object* object = inode ? inode->GetObjectRef() : nullptr;
    Object* base = object ? object->FindBaseObject() : nullptr;
    auto* params =
        base ? static_cast<TorvaneParams*>(base->GetInterface(kGridParamsInterface)) : nullptr;
    if (!params) {
        return;
    }
    const double time = double(t);
    const Box3 local = containerBox(
        getEmptyGridCells(*params, 0, time), getEmptyGridCells(*params, 1, time),
        getEmptyGridCells(*params, 2, time), params->getFloat("empcell_size", time, 0));
    box += local;
}

void BaseObjMax::GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
    Box3 local;
    GetLocalBoundBox(t, inode, vpt, local);
    // The margin is added in local space, before the node's transform, and an empty box is left
    // empty.
    if (!local.IsEmpty() && component && component->getInt("prv_velocity", double(t), 0) != 0) {
        local.pmin = local.pmin - Point3(4.0f, 4.0f, 4.0f);
        local.pmax = local.pmax + Point3(4.0f, 4.0f, 4.0f);
    }
    box = inode ? local * inode->GetObjectTM(t) : local;
}

namespace {

// The twelve edges of a box, four parallel to each axis.
void drawBoxEdges(GraphicsWindow* gw, const Point3& lo, const Point3& hi) {
    const Point3 c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {lo.x, hi.y, lo.z},
                         {hi.x, hi.y, lo.z}, {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z},
                         {lo.x, hi.y, hi.z}, {hi.x, hi.y, hi.z}};
    // Corner numbers are bit patterns: 1 is high x, 2 is high y, 4 is high z. Each edge joins two
    // numbers that differ in one bit, such as 1 and 5 along z.
    static const int edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                     {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    gw->startSegments();
    for (const auto& e : edges) {
        Point3 seg[2] = {c[e[0]], c[e[1]]};
        gw->segment(seg, 1);
    }
    gw->endSegments();
}

} // namespace

int BaseObjMax::HitTest(TimeValue t, INode* inode, int type, int crossing, int flags, IPoint2* p,
                        ViewExp* vpt) {
    GraphicsWindow* gw = vpt ? vpt->getGW() : nullptr;
    if (!gw) {
        return 0;
    }
    HitRegion region;
    MakeHitRegion(region, type, crossing, 4, p);
    gw->setHitRegion(&region);
    const DWORD saved = gw->getRndLimits();
    gw->setRndLimits(saved | GW_PICK | GW_WIREFRAME);
    gw->clearHitCode();
    gw->setTransform(inode ? inode->GetObjTMAfterWSM(t) : Matrix3(1));
    Point3 container[2] = {Point3(0, 0, 0), Point3(0, 0, 0)};
    if (component && component->getInt("showgrid", double(t), 0) != 0) {
        const double time = double(t);
        const int n[3] = {getEmptyGridCells(*component, 0, time),
                          getEmptyGridCells(*component, 1, time),
                          getEmptyGridCells(*component, 2, time)};
        const float size = component->getFloat("empcell_size", time, 0);
        // Rounding up gives the same split as containerBox: for 5 cells, ceil(-2.5) is -2 and
        // ceil(2.5) is 3.
        container[0] = Point3(size * std::ceil(-n[0] / 2.0f), size * std::ceil(-n[1] / 2.0f), 0);
        container[1] = Point3(size * std::ceil(n[0] / 2.0f), size * std::ceil(n[1] / 2.0f),
                              size * float(n[2]));
    }
    drawBoxEdges(gw, container[0], container[1]);
    drawBoxEdges(gw, Point3(0, 0, 0), Point3(0, 0, 0));
    // The loaded frame's box (third) comes with the cache frames; until then a zero box.
    drawBoxEdges(gw, Point3(0, 0, 0), Point3(0, 0, 0));
    // Read before the mesh test below, which does its own picking in the same window.
    int hit = gw->checkHitCode() ? 1 : 0;
    gw->setRndLimits(saved);
    if (component && component->getInt("showmesh", double(t), 0) != 0) {
        hit |= SimpleObject2::HitTest(t, inode, type, crossing, flags, p, vpt);
    }
    return hit;
}

void BaseObjMax::addAtmosphereIfMissing() {
    Interface* core = GetCOREInterface();
    if (!core) {
        return;
    }
    for (int i = 0; i < core->NumAtmospheric(); ++i) {
        Atmospheric* a = core->GetAtmospheric(i);
        if (a && a->ClassID() == TrnRender::kAtmosClassId) {
            return;
        }
    }
    // Create returns an untyped pointer, so the descriptor must be the one that makes an
    // Atmospheric.
    core->AddAtmosphere(static_cast<Atmospheric*>(TrnRender::atmosClassDesc()->Create(FALSE)));
}

void BaseObjMax::ensureVolumeGridAtmosphere() {
    // The particle-preview list is refreshed here once the previews exist.
    addAtmosphereIfMissing();
}

// Logs the version and build text as loaded before the version is overwritten, then copies the new
// version into the component's "version" parameter so that both agree.
void BaseObjMax::updateNodeVersion() {
    // The curve resets and parameter upgrades of older files come with their own steps.
    TRNUtils::logMessage("#BaseObjMax::updateNodeVersion() - file version %d created with "
                         "buildID %s\n",
                         int(version), buildText.c_str());
    version = kGridDataVersion;
    if (component) {
        component->setInt("version", 0.0, kGridDataVersion, 0);
        updateRenderModeFlags(*component);
    }
}
