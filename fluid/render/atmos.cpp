/*
 * Draws volume grids as an atmosphere effect of the host's renderer. Render notifications drive a
 * global state object, which has the scene's effect prepare its grids before a frame. Update then
 * collects the grids that can be drawn into a list and a tree, and Shade tests each segment
 * against them and blends in the colour and opacity found. Preparation must come before Update,
 * because it empties the list and rebuilds the tree that Update fills. The list, the tree and the
 * grid pairs are shared by the shading calls, and the pairs are dropped when the render ends.
 */
#include "fluid/render/atmos.h"

#include "core/thread_count.h"
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/illuminator_kova.h"
#include "fluid/render/render_driver_access.h"
#include "fluid/render/render_hooks.h"
#include "fluid/render/render_objects.h"
#include "fluid/util/log_message.h"
#include "fluid/util/param_logger.h"
#include "platform/host/chunkio.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/light_desc.h"
#include "platform/host/module_globals.h"
#include "platform/host/notify.h"
#include "platform/host/paramblock_io.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace TrnRender {

namespace {

using TrnVolume::Vector;

// Finds the module from this function's own address and keeps the result. The local static is set
// on first use, so the static objects below can call it while they are being built.
HINSTANCE moduleHandle() {
    static const HINSTANCE handle = static_cast<HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&moduleHandle)));
    return handle;
}

class AtmosDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    // The result travels as void*, which keeps no type, so it is converted first to the Animatable
    // base that the host reads it back as.
    void* Create(BOOL) override { return static_cast<Animatable*>(new (std::nothrow) Atmos); }
    const MCHAR* ClassName() override { return u"KovaVolumeGrid Atmosphere"; }
    SClass_ID SuperClassID() override { return kAtmosSuperClassId; }
    Class_ID ClassID() override { return kAtmosClassId; }
    const MCHAR* Category() override { return u"Kova"; }
    const MCHAR* InternalName() override { return u"KovaVolumeGridAtmosphere"; }
    HINSTANCE HInstance() override { return moduleHandle(); }
};

// The order of these definitions matters: the block takes the descriptor's address, and the
// parameters are added to the finished block. Statics in one source file are built from top to
// bottom.
AtmosDesc atmosDesc;
ParamBlockDesc2 atmosBlock(kAtmosBlockId, u"Atmos PB", 0, &atmosDesc, P_AUTO_CONSTRUCT, 0);

// The spinners' automatic step.
constexpr float kSpinAutoScale = -1.0f;

// The numbers after each control type are the ids used in the dialog template below, the edit
// field first and then its spinner. An id changed here must change there too, and 1406 also in
// AtmosDlgProc.
bool declareAtmosParams() {
    atmosBlock.AddParam(atmos_exportasvolgrid, u"atmosexportasvolgrid", TYPE_BOOL, 0, 0, p_default,
                        FALSE, p_ui, TYPE_SINGLECHECKBOX, 1402, p_end);
    atmosBlock.AddParam(atmos_prob_rend, u"prob_rend", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui,
                        TYPE_SINGLECHECKBOX, 1406, p_end);
    atmosBlock.AddParam(atmos_gamma_mult, u"gamma_mult", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range,
                        0.01f, 10.0f, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, 1403, 1405,
                        kSpinAutoScale, p_end);
    atmosBlock.AddParam(atmos_prob_samples, u"prob_samples", TYPE_INT, 0, 0, p_default, 20, p_range,
                        1, 1000000, p_ui, TYPE_SPINNER, EDITTYPE_INT, 1407, 1408, 1.0f, p_end);
    atmosBlock.AddParam(atmos_prob_samples_gi, u"prob_samples_gi", TYPE_INT, 0, 0, p_default, 3,
                        p_range, 1, 1000000, p_ui, TYPE_SPINNER, EDITTYPE_INT, 1248, 1249, 1.0f,
                        p_end);
    return true;
}
// The value itself carries no information; initialising it is what runs the declarations when the
// module loads.
const bool atmosParamsDeclared = declareAtmosParams();

// Dialog 1286, registered under the module's handle while it is loaded.
struct AtmosResources {
    // Built inside dlopen, where a throw would end the process: a failure is noted instead and
    // the loader refuses the module.
    AtmosResources() {
        try {
            using K = KovaOS::ControlKind;
            KovaOS::registerDialog(
                reinterpret_cast<KovaOS::HINSTANCE>(moduleHandle()),
                {kAtmosDialogId,
                 108,
                 92,
                 true,
                 u"",
                 {{1402, K::CheckBox, 4, 4, 100, 10, u"Export as volume grid"},
                  {1406, K::CheckBox, 4, 18, 100, 10, u"Probabilistic rendering"},
                  {1290, K::Static, 4, 33, 56, 8, u"Gamma multiplier:"},
                  {1403, K::CustomEdit, 62, 32, 32, 10, u""},
                  {1405, K::Spinner, 95, 32, 7, 10, u""},
                  {1291, K::Static, 4, 47, 56, 8, u"Samples:"},
                  {1407, K::CustomEdit, 62, 46, 32, 10, u""},
                  {1408, K::Spinner, 95, 46, 7, 10, u""},
                  {1292, K::Static, 4, 61, 56, 8, u"GI samples:"},
                  {1248, K::CustomEdit, 62, 60, 32, 10, u""},
                  {1249, K::Spinner, 95, 60, 7, 10, u""}}});
        } catch (...) {
            KovaHost::noteFailedStaticConstruction();
        }
    }
    ~AtmosResources() {
        KovaOS::unregisterResources(reinterpret_cast<KovaOS::HINSTANCE>(moduleHandle()));
    }
};
const AtmosResources atmosResources;

// "prob_rend" enables the sample counts, when the rollout opens and when it is clicked.
class AtmosDlgProc : public ParamMap2UserDlgProc {
public:
    // Reads the state from the parameter block and not from the check box, so it relies on the map
    // having stored a click before this call.
    INT_PTR DlgProc(TimeValue, IParamMap2* map, HWND, UINT msg, WPARAM wParam, LPARAM) override {
        const bool clicked = msg == KovaOS::WM_COMMAND && KovaOS::loWord(uint32_t(wParam)) == 1406;
        if (map && (msg == KovaOS::WM_INITDIALOG || clicked)) {
            const BOOL on = map->GetParamBlock()->GetInt(atmos_prob_rend) ? TRUE : FALSE;
            map->Enable(atmos_prob_samples, on);
            map->Enable(atmos_prob_samples_gi, on);
        }
        return FALSE;
    }
    // openMap creates this object with new and hands it to the map, so it must live on the heap
    // and is not touched here afterwards.
    void DeleteThis() override { delete this; }
};

// A null component reads as 0, which is also the rendMode value the callers accept. They therefore
// test the component for null before asking for its mode.
int gridInt(TorvaneParams* p, const char* name) {
    return p ? p->getInt(name, 0.0, 0) : 0;
}

bool renderableAndVisible(INode* node) {
    return node && node->Renderable() && !node->IsHidden(0, TRUE);
}

// Without a progress helper the render counts as not aborted.
bool renderAborted() {
    RenderProgressHelperKova* h = getProgressHelper();
    return h && h->isAborted();
}

// The production renderer's class: (0x698a4b98, 0x4edd05f5) never counts; (0x73bab286,
// 0x77f8fd0c) always; others when they are Kova version 2 or newer.
Renderer* productionRenderer() {
    Interface* ip = GetCOREInterface();
    return ip ? ip->GetProductionRenderer() : nullptr;
}

// The one character at index 7 of the class name decides: '2' to '9' give true, while '1', a
// letter or a name of fewer than eight characters gives false.
bool readKovaV2OrNewer() {
    Renderer* r = productionRenderer();
    if (!r || r->ClassID() != Class_ID(0x62a85dcc, 0x523c3604)) {
        return false;
    }
    MSTR name;
    r->GetClassName(name);
    const std::u16string& s = name.str();
    return s.size() > 7 && s[7] >= u'0' && s[7] <= u'9' && s[7] - u'0' >= 2;
}

// v2 is the result of readKovaV2OrNewer, which preRender stores, so the per-segment check in Shade
// reads no class name.
bool kovaRendererActive(bool v2) {
    Renderer* r = productionRenderer();
    if (!r || r->ClassID() == Class_ID(0x698a4b98, 0x4edd05f5)) {
        return false;
    }
    return r->ClassID() == Class_ID(0x73bab286, 0x77f8fd0c) || v2;
}

// Unsigned arithmetic wraps modulo 2^32, which the generator needs. A state of 0 steps to 12345.
uint32_t lcgStep(uint32_t s) {
    return s * 1103515245u + 12345u;
}

// Dividing by 2^32 gives a value below 1, but rounding to float can lift the largest states to
// exactly 1.0. The last factor keeps the result below 1; 0x80000000 gives about 0.4999995.
float unitOf(uint32_t s) {
    return float(double(s) / 4294967296.0) * 0.999999f;
}

Vector vec(const Point3& p) {
    return Vector(p.x, p.y, p.z);
}

// The shaders' list for one segment; a shadow segment leaves out the grids its light's list
// excludes from casting shadows.
bool segmentEnds(ShadeContext& sc, const Point3& p0, const Point3& p1, bool swap, Vector& a,
                 Vector& b) {
    a = vec(sc.PointTo(p0, REF_WORLD));
    b = vec(sc.PointTo(p1, REF_WORLD));
    if (swap) {
        std::swap(a, b);
    }
    const Vector d = b - a;
    return d.x * d.x + d.y * d.y + d.z * d.z >= 1e-12f;
}

} // namespace

ClassDesc2* atmosClassDesc() {
    return &atmosDesc;
}

ParamBlockDesc2* atmosParamBlockDesc() {
    return &atmosBlock;
}

// ---- the effect ----

void Atmos::AtmosReferenceHolder::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        block = static_cast<IParamBlock2*>(r);
    }
}

// MakeAutoParamBlocks builds the parameter block and attaches it to the holder, so a new effect
// has its default settings at once. Load depends on this, as it fills an existing block.
Atmos::Atmos() {
    pairs.reserveExact(1000);
    atmosDesc.MakeAutoParamBlocks(&holder);
}

Atmos::~Atmos() {
    holder.DeleteAllRefs();
}

// Without a block every integer reads as 0, which also turns probabilistic rendering off.
int Atmos::intParam(AtmosParam id) {
    return holder.block ? holder.block->GetInt(id) : 0;
}

float Atmos::floatParam(AtmosParam id) {
    return holder.block ? holder.block->GetFloat(id) : 0.0f;
}

bool Atmos::probabilisticRendering() {
    return intParam(atmos_prob_rend) != 0;
}

// The new effect already has a block from its constructor, and ReplaceReference puts the remapped
// clone in its place. The grid pairs, shader list and tree are not copied here, since they belong
// to a render.
RefTargetHandle Atmos::Clone(RemapDir& remap) {
    auto* copy = new Atmos;
    copy->name = name;
    BaseClone(this, copy, remap);
    for (int i = 0; i < NumRefs(); ++i) {
        copy->holder.ReplaceReference(i, remap.CloneRef(GetReference(i)));
    }
    return copy;
}

// Each reference gets its own chunk with id index + 2, so the block at index 0 is chunk 2. An
// empty reference writes nothing. Load applies the same offset, so both must change together.
IOResult Atmos::Save(ISave* isave) {
    if (ReferenceTarget::Save(isave) != IO_OK) {
        return IO_ERROR;
    }
    for (int i = 0; i < NumRefs(); ++i) {
        ReferenceTarget* r = GetReference(i);
        if (!r) {
            continue;
        }
        isave->BeginChunk(USHORT(i + 2));
        const IOResult res = r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID
                                 ? saveBlockData(*static_cast<IParamBlock2*>(r), isave)
                                 : r->Save(isave);
        // The chunk is closed before the result is tested, so a failed write still leaves begin
        // and end paired.
        isave->EndChunk();
        if (res != IO_OK) {
            return res;
        }
    }
    return IO_OK;
}

// Reads into the references that already exist and creates none. A chunk whose index has no object
// is passed over.
IOResult Atmos::Load(ILoad* iload) {
    if (ReferenceTarget::Load(iload) != IO_OK) {
        return IO_ERROR;
    }
    IOResult r;
    while ((r = iload->OpenChunk()) == IO_OK) {
        const int id = iload->CurChunkID();
        IOResult res = IO_OK;
        if (id == 1) {
            // Chunk 1 holds a 32-bit value that is read and dropped; a failed read still fails the
            // load.
            uint32_t unused = 0;
            res = iload->ReadValue(unused);
        } else if (id >= 2 && id - 2 < NumRefs() && GetReference(id - 2)) {
            ReferenceTarget* ref = GetReference(id - 2);
            res = ref->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID
                      ? loadBlockData(*static_cast<IParamBlock2*>(ref), iload)
                      : ref->Load(iload);
        }
        // Other chunks (a later version's) are skipped.
        if (res != IO_OK || iload->CloseChunk() != IO_OK) {
            return IO_ERROR;
        }
    }
    // IO_END is the normal way out of the loop. Any other result means that opening a chunk
    // failed.
    return r == IO_END ? IO_OK : IO_ERROR;
}

// Clips the ray against each grid's box in that grid's own space, one pair of faces at a time, and
// stops at the first hit. findSegment uses it for up to 10 grids and for threads without a tree
// slot.
bool Atmos::hitsAnyGrid(float time, const Vector& origin, const Vector& direction, float length) {
    for (int i = 0; i < shaders.count; ++i) {
        const TrnVolume::VolumeShader* v = shaders.data[i];
        const Vector lo = v->gridBoxMin, hi = v->gridBoxMax;
        const float volume = (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z);
        // The negated comparisons refuse empty and inverted boxes, tiny volumes, and boxes with
        // NaN bounds.
        if (!(hi.x > lo.x && hi.y > lo.y && hi.z > lo.z) || !(volume > 0.001f)) {
            continue;
        }
        TrnVolume::GridTM w2g;
        v->worldToGridTMAt(time, w2g);
        // The direction is not normalised after the transform, so distances along it stay in world
        // units and can be compared with length. In a grid scaled by 2, a unit x direction becomes
        // 0.5, and a face 10 grid units away is met at 20.
        const Vector o = w2g.apply(origin), d = w2g.applyVector(direction);
        float nearT = 0.0f, farT = length;
        const float oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z};
        const float lc[3] = {lo.x, lo.y, lo.z}, hc[3] = {hi.x, hi.y, hi.z};
        for (int k = 0; k < 3; ++k) {
            // A large finite number stands in for infinity, because 0 times infinity would be NaN
            // for an origin lying exactly on a face. For a ray parallel to faces at 0 and 10 with
            // its origin at 5, the range is -5e18 to 5e18 and clips nothing. From 12, both limits
            // are negative and the box is missed.
            const float inv = dc[k] != 0.0f ? std::clamp(1.0f / dc[k], -1e18f, 1e18f)
                                            : (std::signbit(dc[k]) ? -1e18f : 1e18f);
            float t0 = (lc[k] - oc[k]) * inv, t1 = (hc[k] - oc[k]) * inv;
            if (t0 > t1) {
                std::swap(t0, t1);
            }
            nearT = std::max(nearT, t0);
            farT = std::min(farT, t1);
        }
        // The small factor lets a ray that only touches an edge or corner survive rounding.
        if (nearT <= farT * 1.000001f) {
            return true;
        }
    }
    return false;
}

// Starts a frame: resets the tree, thread and shader state, then has the render services prepare
// each grid pair. It puts nothing into the shader list; Update does that afterwards from the same
// pairs.
void Atmos::preRenderFrame(TimeValue t, bool kovaClass, bool v2) {
    kovaV2OrNewer = v2;
    tree.rebuild(kovaClass ? KUtils::getDefaultThreadCount() : 1024, kovaClass);
    threads.reset();
    shaders.setSize(0);
    GridRenderServices* services = gridRenderServices();
    for (int i = 0; i < pairs.count && services; ++i) {
        const Pair p = pairs.data[i];
        if (!p.component || !p.shader || gridInt(p.component, "rendMode") != 0) {
            continue;
        }
        INode* node = p.shader->getHostState().node;
        // A hidden or non-renderable grid is still prepared when both al_enable and persistlights
        // are set. Update does not list it, so it is prepared without being shaded here.
        if (renderableAndVisible(node) ||
            (gridInt(p.component, "al_enable") && gridInt(p.component, "persistlights"))) {
            auto* component =
                static_cast<RendComponentRenderState*>(p.shader->hostState.gridComponent);
            // Inactive is passed when the effect is switched off at t or the renderer is Kova 2 or
            // newer, for which Update and Shade return at once.
            const uint32_t flags =
                (!Active(t) || v2) ? kPrepareAtmosphereInactive : kPrepareAtmosphereActive;
            services->prepareRenderData(component, p.shader, double(t), true, flags);
            auto* host = dynamic_cast<VolumeShaderKovaMax*>(p.shader);
            // Running out of memory ends the preparation of the remaining grids as well. Shaders
            // of another type make the cast null and skip the test.
            if (host && host->outOfMemory) {
                services->reportRenderInitOutOfMemory();
                return;
            }
        }
        if (renderAborted()) {
            return;
        }
    }
}

// Brings the shader list and the tree up to date with the pairs. It can run again in the same
// frame: grids already listed are not added twice, and grids that have become empty are dropped
// from the list.
void Atmos::Update(TimeValue t, Interval& valid) {
    if (kovaV2OrNewer) {
        return;
    }
    // Runs backwards because erase moves the later entries down; going forwards would skip the
    // entry after each one removed.
    for (int i = shaders.count - 1; i >= 0; --i) {
        const int32_t* n = shaders.data[i]->gridSize;
        // The first factor is widened so that the product is made in 64 bits. A 2048-cell cube has
        // 8589934592 cells, which does not fit in 32 bits.
        if (int64_t(n[0]) * n[1] * n[2] == 0) {
            shaders.erase(i, 1, true);
        }
    }
    prepared = 1;
    for (int i = 0; i < pairs.count; ++i) {
        const Pair p = pairs.data[i];
        if (!p.component || !p.shader || gridInt(p.component, "rendMode") != 0) {
            continue;
        }
        INode* node = p.shader->getHostState().node;
        TrnVolume::VolumeShader* v = p.shader->getVolumeShader();
        const int32_t* n = v ? v->gridSize : nullptr;
        // A grid is listed only if its node can be seen, at least one of the masked flag bits is
        // set, it has cells, and it is not in the list yet.
        if (v && renderableAndVisible(node) && (v->flags & 0x26C0) &&
            int64_t(n[0]) * n[1] * n[2] != 0 &&
            std::find(shaders.data, shaders.data + shaders.count, v) ==
                shaders.data + shaders.count) {
            if (!shaders.append(v)) {
                // The whole list is emptied on failure, so Shade finds a count of 0 and leaves its
                // colours alone instead of drawing some of the grids.
                shaders.clear();
                TRNUtils::logMessage("[ERROR] Atmosphere: not enough memory for the grid list\n");
                return;
            }
            float box[6];
            p.shader->getBoundingBox(box);
            // The tree receives the box as its minimum corner followed by its maximum corner, in
            // the order getBoundingBox fills the six floats.
            tree.addVolume(v,
                           KUtils::StaticBox{{box[0], box[1], box[2]}, {box[3], box[4], box[5]}});
        }
        if (renderAborted()) {
            return;
        }
    }
}

SFXParamDlg* Atmos::CreateParamDialog(IRendParams* ip) {
    return new TorvaneAtmosParamDlg(this, ip);
}

TorvaneAtmosParamDlg::TorvaneAtmosParamDlg(Atmos* effect, IRendParams* ip)
    : effect(effect), ip(ip) {
    title = effect ? effect->GetName() : MSTR();
    title += MSTR(u" Atmosphere settings");
    openMap();
}

TorvaneAtmosParamDlg::~TorvaneAtmosParamDlg() {
    DestroyRParamMap2(map);
}

// Replaces the open rollout with one for the current effect's block. map is cleared in between, so
// with no effect or block the destructor does not get a pointer that was already destroyed.
void TorvaneAtmosParamDlg::openMap() {
    DestroyRParamMap2(map);
    map = nullptr;
    if (effect && effect->block()) {
        map = CreateRParamMap2(effect->block(), ip, moduleHandle(), kAtmosDialogId,
                               title.str().c_str(), 0, new AtmosDlgProc, nullptr,
                               ROLLUP_CAT_STANDARD);
    }
}

// Anything that is not an Atmos is ignored, and so is the effect already shown, which avoids
// rebuilding its rollout.
void TorvaneAtmosParamDlg::SetThing(ReferenceTarget* m) {
    auto* next = dynamic_cast<Atmos*>(m);
    if (!next || next == effect) {
        return;
    }
    effect = next;
    openMap();
}

// Derives a number from 0 up to but not including 1 from the end point alone. The same point gives
// the same number in any thread, without a shared generator. The scanline path uses it as the time
// of the segment.
float segmentTime(const Point3& p1) {
    const float xyz[3] = {p1.x, p1.y, p1.z};
    uint32_t s = 0;
    s = TRNUtils::hashValues(&s, xyz, sizeof xyz, true);
    return unitOf(lcgStep(s));
}

// Adds the grids along p0 to p1 to the host's colour and transparency. It works on copies, so a
// segment that meets nothing, or fails, leaves color and trans as they were.
void Atmos::Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& color, Color& trans,
                  BOOL) {
    RendGlobalMax* g = rendGlobal();
    if (kovaV2OrNewer || !g || !g->active || !kovaRendererActive(g->kovaV2OrNewer) ||
        shaders.count == 0) {
        return;
    }
    Color c = color;
    Color opacity(0, 0, 0);
    const bool shaded = sc.ClassID() == kKovaShadeContextClassId
                            ? gatherLightsHook(this, &sc, &p0, &p1, &c, &opacity)
                            : shadeSegmentScanline(*this, sc, p0, p1, opacity, c);
    if (shaded) {
        color = c;
        // Transparency is multiplied so that other effects on the same segment keep their share:
        // 0.8 with an opacity of 0.25 becomes 0.6.
        trans.r *= 1.0f - opacity.r;
        trans.g *= 1.0f - opacity.g;
        trans.b *= 1.0f - opacity.b;
    }
}

// ---- the host renderer's segments ----

namespace {

void reportOutOfMemory() {
    if (GridRenderServices* s = gridRenderServices()) {
        s->reportRenderInitOutOfMemory();
    }
}

// A segment's world ends, its direction and length, the calling thread's index and whether the
// tree has a slot for it.
struct SegmentRay {
    Vector a, b, d;
    float length = 0.0f;
    int index = 0;
    bool ownSlot = false;
};

// The segment p0 -> p1 of sc (swapped ends when asked) when it is not degenerate and meets a
// grid: through the tree above 10 grids, else box by box. Threads beyond the tree's slots test
// the boxes one by one and shade without the tree: its per-thread buffers are never shared.
bool findSegment(Atmos& atmos, ShadeContext& sc, const Point3& p0, const Point3& p1, bool swap,
                 float time, SegmentRay& r) {
    if (!segmentEnds(sc, p0, p1, swap, r.a, r.b)) {
        return false;
    }
    const Vector ab = r.b - r.a;
    // segmentEnds has refused lengths below about 1e-6, so the division that follows never has a
    // zero length.
    r.length = std::sqrt(ab.x * ab.x + ab.y * ab.y + ab.z * ab.z);
    r.d = ab * (1.0f / r.length);
    r.index = atmos.threadIndex();
    TrnVolume::VolumeInstancesTree& tree = atmos.tree;
    r.ownSlot = r.index >= 0 && r.index < tree.threadSlots;
    // The slot test must come before intersectRay, which works with the buffers of the given
    // thread index.
    if (r.ownSlot && tree.enabled && atmos.shaders.count > 10) {
        const int hit = tree.intersectRay(r.a, r.d, 0.0f, r.length, r.index);
        if (tree.failed) {
            reportOutOfMemory();
            return false;
        }
        return hit != 0;
    }
    return atmos.hitsAnyGrid(time, r.a, r.d, r.length);
}

// The parent's camera-to-world transform, read through its point and vector conversions.
Matrix3 cameraToWorld(ShadeContext& sc) {
    return Matrix3(sc.VectorTo(Point3(1, 0, 0), REF_WORLD), sc.VectorTo(Point3(0, 1, 0), REF_WORLD),
                   sc.VectorTo(Point3(0, 0, 1), REF_WORLD), sc.PointTo(Point3(0, 0, 0), REF_WORLD));
}

} // namespace

IlluminatorScanline::IlluminatorScanline(Atmos& atmos, ShadeContext& parent, const Point3& p0,
                                         const Point3& p1, bool shadow)
    : atmos(atmos), parent(parent), shadow(shadow) {
    const float ends[6] = {p1.x, p1.y, p1.z, p0.x, p0.y, p0.z};
    uint32_t seed = 0;
    // The state comes from both ends, p1 first, so shading the same segment again starts from the
    // same random numbers. shadeAtmosphereKova hashes the ends in the same order.
    randomState = TRNUtils::hashValues(&seed, ends, sizeof ends, true);
    requestMask |= TrnVolume::kIllumDiffuse;
    if (shadow) {
        rayKind |= kIllumShadow;
    }
    sc.setCamera(cameraToWorld(parent), parent.ProjType());
    sc.mode = parent.mode;
    // Only the host's own context type carries these two pointers. For other contexts they keep
    // the values sc was built with.
    if (auto* host = dynamic_cast<KovaHost::HostShadeContext*>(&parent)) {
        sc.shadowQuery = host->shadowQuery;
        sc.globContext = host->globContext;
    }
}

// Resets the record first, so a missing context or a width below 1 leaves no data from an earlier
// camera.
void IlluminatorScanline::setCamera(const RenderGlobalContext* rgc) {
    camera = CameraRecord{};
    if (!rgc || rgc->devWidth < 1) {
        return;
    }
    const Matrix3& m = rgc->camToWorld;
    camera.position = vec(m.GetTrans());
    camera.axis[0] = vec(m.GetRow(0));
    camera.axis[1] = vec(m.GetRow(1));
    // The host's cameras look along their negative z axis, so the row is negated to point
    // forwards.
    camera.axis[2] = -vec(m.GetRow(2));
    camera.width = rgc->devWidth;
    const float w = float(rgc->devWidth);
    if (rgc->projType == 1) {
        camera.orthographic = true;
        // The size of a pixel falls as the width grows: a zoom of 1 at 400 pixels gives 0.5.
        camera.pixelSize = 200.0f * rgc->orthoZoom / w;
    } else {
        camera.fov = rgc->fov;
        // An equal share of the field of view for each pixel: 0.8 across 800 pixels gives 0.001.
        camera.anglePerPixel = rgc->fov / w;
    }
}

// With no usable camera the caller's vectors are left unwritten. An orthographic camera has
// parallel rays, so its result does not depend on the ray.
void IlluminatorScanline::pixelFootprint(Vector out[4]) {
    if (camera.width < 1) {
        return;
    }
    if (!camera.orthographic) {
        perspectiveFootprint(camera, rayOrigin, rayDirection, out);
        return;
    }
    out[0] = camera.axis[0] * camera.pixelSize;
    out[1] = camera.axis[1] * camera.pixelSize;
    out[2] = out[3] = Vector{0, 0, 0};
}

// Sums the light arriving at grid-space point p and scales it by diffuse. The shader being shaded
// is taken from currentShader; without one the result is black. The returned reference is out
// itself.
TrnVolume::AColor& IlluminatorScanline::gatherLight(TrnVolume::AColor& out, const Vector& p,
                                                    const TrnVolume::AColor& diffuse, void*,
                                                    void*) {
    out = TrnVolume::AColor{};
    const TrnVolume::VolumeShader* volume = currentShader;
    if (!volume) {
        return out;
    }
    TrnVolume::GridTM g2w;
    volume->gridToWorldTMAt(0.0f, g2w);
    const Vector w = g2w.apply(p);
    const Point3 world(w.x, w.y, w.z);
    // The grid's host shader: its node and its own fire-light nodes.
    INode* node = nullptr;
    const VolumeShaderHostState* own = nullptr;
    // Looks for the pair whose shader wraps the current volume. If none matches, node and own stay
    // null, and the exclusion and own-light tests below are skipped.
    for (int i = 0; i < atmos.pairs.count; ++i) {
        IVolumeShader3dsMax* s = atmos.pairs.data[i].shader;
        if (s && s->getVolumeShader() == volume) {
            own = &s->getHostState();
            node = own->node;
            break;
        }
    }
    const bool selfIllum = volume->selfIllumMap.valid;
    ::Color sum(0, 0, 0);
    for (int i = 0; i < parent.nLights; ++i) {
        auto* light = dynamic_cast<ObjLightDesc*>(parent.Light(i));
        if (!light || !light->ls.on) {
            continue;
        }
        // The host's own rule: a list that affects illumination keeps its excluded nodes dark.
        if (!shadow && light->exclList && node && !light->exclList->TestIllum(node)) {
            continue;
        }
        // A grid with a valid self-illumination map leaves out the lights in its own node list; a
        // grid without one is lit by them as well.
        if (selfIllum && own &&
            std::find(own->lightNodes, own->lightNodes + own->lightNodeCount, light->inode) !=
                own->lightNodes + own->lightNodeCount) {
            continue;
        }
        const Point3 toLight = light->LightPosition() - sc.PointFrom(world, REF_WORLD);
        const float len = Length(toLight);
        // A light exactly at the point has no direction, so a fixed one is used instead of
        // dividing by zero.
        const Point3 n = len > 0.0f ? toLight / len : Point3(0, 0, 1);
        // The normal is turned towards the light being sampled, as a point in a volume has no
        // surface to tilt away from it. The hit therefore has to be set again for each light.
        sc.setHit(world, sc.VectorTo(n, REF_WORLD), sc.VectorTo(n, REF_WORLD),
                  sc.VectorTo(-n, REF_WORLD), node, parent.CurTime());
        Point3 normal = n, dir;
        ::Color c(0, 0, 0);
        float nl = 0.0f, coef = 0.0f;
        // Light is counted only when its reported direction lies on the same side as the direction
        // to its position.
        if (light->Illuminate(sc, normal, c, dir, nl, coef) && DotProd(dir, n) > 0.0f) {
            sum += c;
        }
    }
    out = TrnVolume::AColor{diffuse.r * sum.r, diffuse.g * sum.g, diffuse.b * sum.b, 0.0f};
    return out;
}

// Shades one segment for contexts other than Kova's. A false result leaves colour and opacity
// untouched, which Shade relies on.
bool shadeSegmentScanline(Atmos& atmos, ShadeContext& sc, const Point3& p0, const Point3& p1,
                          Color& opacity, Color& colour) {
    const float u = segmentTime(p1);
    const bool shadow = sc.mode == SCMODE_SHADOW;
    SegmentRay r;
    // Shadow segments have their ends swapped, and the ray is marched from the swapped start in
    // r.a.
    if (!findSegment(atmos, sc, p0, p1, shadow, u, r)) {
        return false;
    }
    TrnVolume::VolumeInstancesTree& tree = atmos.tree;
    const Vector a = r.a, b = r.b;
    const bool ownSlot = r.ownSlot;
    IlluminatorScanline il(atmos, sc, p0, p1, shadow);
    // The thread index can be negative, so it is raised to 0 for the illuminator. ownSlot was
    // decided from the unchanged value.
    il.threadIndex = std::max(r.index, 0);
    il.setCamera(sc.globContext);
    il.rayOrigin = a;
    il.rayDirection = r.d;
    int samples = 0;
    if (atmos.probabilisticRendering()) {
        samples = atmos.intParam(atmos_prob_samples);
        // A negative count becomes 1, while 0 stays 0, the same value that is passed when
        // probabilistic rendering is off.
        samples = samples < 0 ? 1 : samples;
    }
    float c[3] = {colour.r, colour.g, colour.b};
    float alpha[3] = {0, 0, 0};
    // A null tree makes the call work without the per-thread buffers, for threads that have no
    // slot. A null colour is passed for shadow segments, which only need the opacity.
    TrnVolume::VolumeInstancesTree::shadeSegment(
        ownSlot ? &tree : nullptr, a, b, shadow ? nullptr : c, alpha, &il, u, atmos.shaders.data,
        atmos.shaders.count, false, atmos.gamma, samples);
    // Tested before the results are copied out, so values from a failed pass do not reach the
    // caller.
    if (tree.failed) {
        reportOutOfMemory();
        return false;
    }
    if (!shadow) {
        colour = Color(c[0], c[1], c[2]);
    }
    opacity = Color(alpha[0], alpha[1], alpha[2]);
    return true;
}

// ---- render hook entry 11 ----

bool shadeAtmosphereKova(IAtmosphereMax* atmosphere, ShadeContext* sc, const Point3* p0,
                         const Point3* p1, Color* colour, Color* opacity) {
    auto* access = dynamic_cast<KovaShadeContextAccess*>(sc);
    KUtils::KovaContext* ctx = access ? access->kovaContext() : nullptr;
    auto* atmos = dynamic_cast<Atmos*>(atmosphere);
    if (!ctx || !atmos || !p0 || !p1 || !colour || !opacity) {
        return false;
    }
    const float u = float(ctx->getTime());
    const bool shadow = sc->mode == SCMODE_SHADOW || (ctx->rayFlags & KUtils::kRayShadow);
    // Shadow segments are turned round unless the ray is flagged as already ordered.
    const bool swap = shadow && !(ctx->rayFlags & KUtils::kRaySegmentOrdered);
    SegmentRay r;
    if (!findSegment(*atmos, *sc, *p0, *p1, swap, u, r)) {
        return false;
    }
    TrnVolume::VolumeInstancesTree& tree = atmos->tree;
    const Vector a = r.a, b = r.b;
    const bool ownSlot = r.ownSlot;
    IlluminatorKova il;
    il.bind(ctx, nullptr, nullptr);
    il.threadIndex = std::max(r.index, 0);
    const float ends[6] = {p1->x, p1->y, p1->z, p0->x, p0->y, p0->z};
    uint32_t seed = 0;
    il.randomState = TRNUtils::hashValues(&seed, ends, sizeof ends, true);
    // A shadow ray towards a grid's own fire light is not shaded by that grid's volumes.
    bool ownLight = false;
    // isOwnFireLight gives two answers: a true result ends the shading of the whole segment, while
    // a nonzero flag from any pair is gathered into ownLight and handed to shadeSegment.
    if (shadow || (ctx->rayFlags & KUtils::kRay0x20)) {
        for (int i = 0; i < atmos->pairs.count; ++i) {
            IVolumeShader3dsMax* s = atmos->pairs.data[i].shader;
            int flag = 0;
            if (s && s->isOwnFireLight(ctx, &flag)) {
                return false;
            }
            ownLight = ownLight || flag != 0;
        }
        if (shadow) {
            il.rayKind &= ~kIllumRayBit20;
        }
    }
    int samples = 0;
    if (atmos->probabilisticRendering()) {
        // The ray kind chooses the count: either of the masked bits selects the GI samples, whose
        // default is 3 against 20 for the others.
        samples =
            atmos->intParam((il.rayKind & 0x140) ? atmos_prob_samples_gi : atmos_prob_samples);
        samples = samples < 0 ? 1 : samples;
    }
    float c[3] = {colour->r, colour->g, colour->b};
    float alpha[3] = {0, 0, 0};
    TrnVolume::VolumeInstancesTree::shadeSegment(
        ownSlot ? &tree : nullptr, a, b, shadow ? nullptr : c, alpha, &il, u, atmos->shaders.data,
        atmos->shaders.count, ownLight, atmos->gamma, samples);
    if (!shadow) {
        *colour = Color(c[0], c[1], c[2]);
    }
    *opacity = Color(alpha[0], alpha[1], alpha[2]);
    return true;
}

// ---- the render notifications ----

namespace {

// The local static is built on first use, so the slot exists whenever attach, detach or a lookup
// first asks for it.
std::unique_ptr<RendGlobalMax>& globalSlot() {
    static std::unique_ptr<RendGlobalMax> g;
    return g;
}

// Null when there are no render services, no atmosphere is found, or it is of another class;
// callers must test the result.
Atmos* sceneAtmos() {
    GridRenderServices* s = gridRenderServices();
    return s ? dynamic_cast<Atmos*>(s->findVolumeGridAtmosphere()) : nullptr;
}

void onRenderNotify(void*, NotifyInfo* info) {
    RendGlobalMax* g = rendGlobal();
    if (!g || !info) {
        return;
    }
    switch (info->intcode) {
    case kNotifyPreRender: {
        const auto* rp = static_cast<const RendParams*>(info->callParam);
        // A render asking for no picture at all (no size) prepares nothing.
        g->preRender(!rp || rp->width != 0 || rp->height != 0 || rp->pixelAspect != 0.0f);
        break;
    }
    case kNotifyPostRender:
        g->postRender();
        break;
    case kNotifyRenderPreEval:
        // A notification without a time prepares the frame for time 0.
        g->preRenderFrame(info->callParam ? *static_cast<const TimeValue*>(info->callParam) : 0);
        break;
    default:
        break;
    }
}

// Used for both registering and unregistering, so the two stay in step. A new case in the switch
// above needs its code here.
constexpr int kRenderNotifyCodes[3] = {kNotifyPreRender, kNotifyPostRender, kNotifyRenderPreEval};

} // namespace

// The renderer's version is read first, because the activity test below and the later frame and
// shading calls use the stored value.
void RendGlobalMax::preRender(bool flag) {
    kovaV2OrNewer = readKovaV2OrNewer();
    infoChecked = true;
    abortLatch.store(0);
    getProgressHelper();
    started = true;
    active = flag;
    if (kovaRendererActive(kovaV2OrNewer) && active) {
        TRNUtils::logMessage("\nPre render\n");
    }
}

void RendGlobalMax::preRenderFrame(TimeValue t) {
    if (!kovaRendererActive(kovaV2OrNewer) || !active) {
        return;
    }
    Atmos* atmos = sceneAtmos();
    if (!atmos) {
        return;
    }
    atmos->preRenderFrame(t, isKovaRendererCurrent(), kovaV2OrNewer);
}

// Pairs are cleared here, so they must be filled again before the next render. Clearing active
// makes a second call do nothing.
void RendGlobalMax::postRender() {
    if (!active) {
        return;
    }
    TRNUtils::logMessage("\nPost render\n");
    if (Atmos* atmos = sceneAtmos()) {
        atmos->pairs.clear();
    }
    started = active = false;
}

// Null before attachRendGlobal and after detachRendGlobal, so callers test it.
RendGlobalMax* rendGlobal() {
    return globalSlot().get();
}

// A second call returns early, which keeps the callback from being registered twice.
void attachRendGlobal() {
    if (globalSlot()) {
        return;
    }
    globalSlot().reset(new (std::nothrow) RendGlobalMax);
    for (int code : kRenderNotifyCodes) {
        RegisterNotification(onRenderNotify, nullptr, code);
    }
}

void detachRendGlobal() {
    if (!globalSlot()) {
        return;
    }
    for (int code : kRenderNotifyCodes) {
        // The function, the null parameter and the code must match those given at registration.
        // The callbacks are removed before the object they use is freed.
        UnRegisterNotification(onRenderNotify, nullptr, code);
    }
    globalSlot().reset();
}

} // namespace TrnRender
