/*
 * Provides a scene object that generates its own smoke ball and hot core, and the services that
 * take it through a host render. Host notifications drive renderStart, renderFrame and renderEnd
 * in that order: shaders are made for the renderable nodes and paired with an atmosphere, then
 * filled from their grid's parameters, tables and frame, then deleted with their light nodes.
 * Objects and services meet through the render component embedded in each grid, whose address
 * identifies the grid. The services also append the steps they take to events as text, which gives
 * a readable order of calls.
 */
#include "fluid/render/testing/fake_grid_object.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/frame_list.h"
#include "fluid/render/atmos.h"
#include "fluid/render/fire_light_object.h"
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_driver_access.h"
#include "fluid/render/render_hooks.h"
#include "fluid/render/render_params.h"
#include "fluid/util/log_message.h"
#include "fluid/volume/volume_flags.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/paramblock.h"
#include "platform/os/module_handle.h"

#include <algorithm>
#include <cmath>

namespace renderTesting {

namespace {

HINSTANCE moduleHandle() {
    // The function passes its own address, so the handle is that of the module this code is linked
    // into. The static keeps the first answer.
    static const HINSTANCE handle = static_cast<HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&moduleHandle)));
    return handle;
}

class FakeGridClassDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        // The cast to Animatable comes before the conversion to void*, because the pointer loses
        // its type there and could no longer be adjusted to that base. A failed allocation gives
        // null.
        return static_cast<Animatable*>(new (std::nothrow) FakeGridObject);
    }
    const MCHAR* ClassName() override { return u"TestVolumeGrid"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return kFakeGridClassId; }
    const MCHAR* Category() override { return u"Testing"; }
    const MCHAR* InternalName() override { return u"TestVolumeGrid"; }
    HINSTANCE HInstance() override { return moduleHandle(); }
};

FakeGridClassDesc gridDesc;
// The block takes the address of gridDesc and is filled by declareGridParams, so the definitions
// must stay in this order: descriptor, block, then the flag whose initialiser adds the parameters.
// Globals within one source file are initialised from top to bottom.
ParamBlockDesc2 gridBlock(0, u"TestVolumeGridParams", 0, &gridDesc, P_AUTO_CONSTRUCT, 0);

bool declareGridParams() {
    // Modes 0 to 3 get a render object and a shader; 4 to 6 are valid values that GetInterface and
    // renderStart pass over.
    gridBlock.AddParam(fg_rendMode, u"rendMode", TYPE_INT, 0, 0, p_default, 1, p_range, 0, 6,
                       p_end);
    gridBlock.AddParam(fg_cells, u"cells", TYPE_INT, 0, 0, p_default, 32, p_range, 2, 256, p_end);
    gridBlock.AddParam(fg_size, u"size", TYPE_FLOAT, 0, 0, p_default, 2.0f, p_range, 0.001f,
                       1000.0f, p_end);
    gridBlock.AddParam(fg_frame, u"hasFrame", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    gridBlock.AddParam(fg_fireLights, u"fireLights", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    return true;
}
const bool gridParamsDeclared = declareGridParams();

// A null node becomes "-", so event texts can be built without a check at each call.
std::string nameOf(INode* node) {
    return node ? KovaHost::toUtf8(node->GetName()) : std::string("-");
}

TrnVolume::GridTM gridTMOf(const Matrix3& m) {
    TrnVolume::GridTM g;
    for (int i = 0; i < 3; ++i) {
        const Point3 r = m.GetRow(i);
        g.axis[i] = {r.x, r.y, r.z};
    }
    const Point3 t = m.GetTrans();
    g.t = {t.x, t.y, t.z};
    return g;
}

FakeGridObject* gridOf(INode* node) {
    // The cast gives null for a node that holds some other kind of object, which callers use to
    // skip it.
    return node ? dynamic_cast<FakeGridObject*>(node->GetObjectRef()) : nullptr;
}

// Every test grid of the scene once, in node order.
std::vector<FakeGridObject*> sceneGrids() {
    std::vector<FakeGridObject*> out;
    for (INode* n : KovaHost::HostCore::instance().nodes()) {
        FakeGridObject* g = gridOf(n);
        // Several nodes can refer to one object. Without this test renderFrame would prepare the
        // shaders of a shared grid once per node.
        if (g && std::find(out.begin(), out.end(), g) == out.end()) {
            out.push_back(g);
        }
    }
    return out;
}

// Matches by address, so a component is found only while some node of the scene still refers to
// its grid. A null component matches none and gives null.
FakeGridObject* gridOfComponent(RendComponentRenderState* component) {
    for (FakeGridObject* g : sceneGrids()) {
        if (&g->component == component) {
            return g;
        }
    }
    return nullptr;
}

void onNotify(void*, NotifyInfo* info) {
    FakeGridServices& s = FakeGridServices::instance();
    switch (info->intcode) {
    case TrnRender::kNotifyPreRender:
        s.renderStart();
        break;
    case TrnRender::kNotifyRenderPreEval:
        // The pre-eval notification carries a pointer to the frame's time; without one the frame
        // is taken as time 0.
        s.renderFrame(info->callParam ? *static_cast<TimeValue*>(info->callParam) : 0);
        break;
    case TrnRender::kNotifyPostRender:
        s.renderEnd();
        break;
    default:
        break;
    }
}

// attach and detach both walk this list, so a code added here is registered and unregistered
// alike.
constexpr int kNotifyCodes[3] = {TrnRender::kNotifyPreRender, TrnRender::kNotifyRenderPreEval,
                                 TrnRender::kNotifyPostRender};

} // namespace

ClassDesc2* fakeGridClassDesc() {
    return &gridDesc;
}

void registerRenderClasses() {
    // The last arguments, 1 and 2, are the indices these two classes have in the module's
    // LibClassDesc.
    KovaHost::ClassDirectory::instance().add(TrnRender::atmosClassDesc(), nullptr, 1);
    KovaHost::ClassDirectory::instance().add(TrnRender::fireLightObjectClassDesc(), nullptr, 2);
}

// ---- tables ----

void FakeLutHolder::prepareEmissionLUT(double) {
    // Power grows with the square of the input: 0.5 gives 7.5 and 1 gives 30. The colour moves
    // from deep red at 0 towards orange, reaching (1, 0.75, 0.35) at 1.
    FunctionDiagramSampler power([](float x) { return 30.0f * x * x; }, 1);
    FunctionGradientSampler colour([](float x) {
        return KUtils::Color{1.0f, 0.15f + 0.6f * x, 0.05f + 0.3f * x * x};
    });
    emissionRange = {0.0f, 1.0f};
    buildEmissionLUT(power, colour, false, 0, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
}

void FakeLutHolder::prepareColorLUT(double) {
    // The gradient ignores its input, so the smoke has one colour at any density.
    FunctionGradientSampler grey([](float) { return KUtils::Color{0.55f, 0.55f, 0.58f}; });
    colorRange = {0.0f, 1.0f};
    buildColorLUT(grey, false);
}

void FakeLutHolder::prepareOpacityLUT(double) {
    // Full density gives an opacity of 0.15. The upper clamp matters only for inputs above about
    // 6.67, the lower one for negative inputs.
    FunctionDiagramSampler opacity([](float x) { return std::clamp(0.15f * x, 0.0f, 1.0f); }, 2);
    opacityRange = {0.0f, 1.0f};
    buildOpacityLUT(opacity, false, 1.0f, true);
}

// ---- the object ----

FakeGridObject::FakeGridObject() {
    gridDesc.MakeAutoParamBlocks(this);
    // The component points into this same object, so the pointer holds for as long as the
    // component itself does.
    component.params = &params;
    // Fire from the temperature channel, smoke colour and opacity from the smoke channel, the
    // isosurface on the smoke.
    params.set("earg", 1).set("darg", 2).set("targ", 2).set("sarg", 2);
    params.set("surflevel", 0.35).set("rendstep", 50).set("rendshadstep", 100);
    params.set("hhfactor", 400).set("smoketransp", 0.5).set("difmul", 1);
    params.set("emult", 1).set("etmult", 1).set("play_speed", 1);
    // Without "transpmode" the skip threshold is given as a transparency.
    params.set("skiptransp", 0.99).set("stoptransp", 0.01);
    params.setColorValue("simple_color", 0.55f, 0.55f, 0.58f);
}

FakeGridObject::~FakeGridObject() {
    TrnRender::bridgeFreeRenderObject(&component);
    // A render object made while another renderer was current is freed all the same.
    TrnRender::freeRenderObject(&component);
    // This frees the pointer array alone. The shaders it listed are deleted by renderEnd, which
    // keeps the array and sets the count to zero.
    std::free(component.shaders);
    FrameDataArray::release(frameData);
}

void* FakeGridObject::GetInterface(ULONG id) {
    // Without a parameter block the object answers as mode 1.
    const int mode = pblock2 ? pblock2->GetInt(fg_rendMode) : 1;
    // Each mode answers to one id only: 1 to 3 to the general render object id, 0 to the
    // volumetric one. Both lead to the same bridge object, and other combinations fall through to
    // the base class.
    if ((id == KUtils::kRenderObjectInterfaceId && mode >= 1 && mode <= 3) ||
        (id == kVolumetricRenderObjectInterfaceId && mode == 0)) {
        return TrnRender::bridgeGetRenderObject(&component);
    }
    return SimpleObject2::GetInterface(id);
}

RefTargetHandle FakeGridObject::Clone(RemapDir& remap) {
    // Only the parameter block is carried over here by hand. The copy has its own component and
    // params from the constructor, and its frame is left for frame() to build.
    auto* copy = new FakeGridObject;
    copy->ReplaceReference(0, remap.CloneRef(pblock2));
    BaseClone(this, copy, remap);
    return copy;
}

FakeRenderParams& FakeGridObject::renderParams() {
    if (pblock2) {
        // Written only when changed: render threads read the values concurrently.
        auto update = [&](const char* name, double v) {
            auto it = params.values.find(name);
            // A missing entry or one with several components is replaced as well, so afterwards
            // the name holds exactly one value.
            if (it == params.values.end() || it->second.size() != 1 || it->second[0] != v) {
                params.set(name, v);
            }
        };
        update("rendMode", pblock2->GetInt(fg_rendMode));
        const bool fire = pblock2->GetInt(fg_fireLights) != 0;
        update("al_enable", fire ? 1 : 0);
        // The presence of "subdivs" marks the light settings as already given, so they are written
        // once and later changes to them survive. Switching the lights off only sets al_enable to
        // 0 and leaves these in place.
        if (fire && !params.values.count("subdivs")) {
            params.set("subdivs", 3).set("csubdivs", 2).set("gisubdivs", 5);
            params.set("lightsmult", 1).set("lightsmultself", 1).set("radmult", 1);
            params.set("al_decay", 2).set("al_cutoff", 0.001);
        }
    }
    return params;
}

// Null means there is nothing to render: no parameter block, hasFrame switched off, or a channel
// that could not be allocated. prepareRenderData then releases the shader instead of filling it.
TorvaneFrameData* FakeGridObject::frame() {
    if (!pblock2 || !pblock2->GetInt(fg_frame)) {
        return nullptr;
    }
    const int n = std::clamp(pblock2->GetInt(fg_cells), 2, 256);
    const float size = std::max(pblock2->GetFloat(fg_size), 0.001f);
    if (frameData && frameData->gridSize[0] == n) {
        return frameData;
    }
    // Held by a unique_ptr until complete, so a failed allocation frees the partial frame and
    // leaves frameData untouched.
    auto f = std::make_unique<TorvaneFrameData>();
    f->gridSize[0] = f->gridSize[1] = f->gridSize[2] = n;
    ChannelSlot& smoke = f->slots[GridChannels::Smoke];
    ChannelSlot& heat = f->slots[GridChannels::Temperature];
    if (!smoke.allocate(f->gridSize) || !heat.allocate(f->gridSize)) {
        return nullptr;
    }
    f->channelMask |= (1 << GridChannels::Smoke) | (1 << GridChannels::Temperature);
    // A smoke ball standing on the grid's floor with a hot core low inside it.
    float* s = smoke.values();
    float* h = heat.values();
    const float c = 0.5f * float(n);
    const float R = 0.42f * float(n), edge = 0.12f * float(n);
    const float core = 0.24f * float(n);
    for (int z = 0; z < n; ++z) {
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const float dx = float(x) + 0.5f - c, dy = float(y) + 0.5f - c;
                // The ball's centre lies at 0.46 n in z, slightly below the middle. With radius
                // 0.42 n it spans 0.04 n to 0.88 n in height.
                const float dz = float(z) + 0.5f - 0.46f * float(n);
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                const int64_t i = (int64_t(z) * n + y) * n + x;
                // The falloff lies inside the radius. With n = 32, R is 13.44 and edge is 3.84, so
                // density is 1 up to r = 9.6, 0.5 at 11.52 and 0 from 13.44.
                s[i] = std::clamp((R - r) / edge, 0.0f, 1.0f);
                const float hz = float(z) + 0.5f - 0.3f * float(n);
                const float rh = std::sqrt(dx * dx + dy * dy + hz * hz);
                // Heat falls in a straight line from its centre at 0.3 n. With n = 32 the core
                // radius is 7.68, so a distance of 3.84 gives 0.5.
                h[i] = std::clamp(1.0f - rh / core, 0.0f, 1.0f);
            }
        }
    }
    // The scale is the edge of one cell: size 2 over 32 cells gives 0.0625.
    TrnRender::makeGridScale(size / float(n), n, n, n, 0, false, f->gridTransform);
    FrameDataArray::release(frameData);
    // The unique_ptr gives the frame up here; from now on it is held through frameData, which the
    // destructor releases.
    frameData = FrameDataArray::addRef(f.release(), true);
    return frameData;
}

// ---- the services ----

FakeGridServices& FakeGridServices::instance() {
    static FakeGridServices s;
    return s;
}

void FakeGridServices::attach() {
    // A second attach does nothing, so the callbacks are not registered twice.
    if (attached) {
        return;
    }
    for (int code : kNotifyCodes) {
        RegisterNotification(onNotify, this, code);
    }
    setGridRenderServices(this);
    renderModuleAttach();
    attached = true;
}

void FakeGridServices::detach() {
    if (!attached) {
        return;
    }
    for (int code : kNotifyCodes) {
        UnRegisterNotification(onNotify, this, code);
    }
    // Services installed by someone else in the meantime are left in place.
    if (gridRenderServices() == this) {
        setGridRenderServices(nullptr);
    }
    renderModuleDetach();
    atmosphere.reset();
    attached = false;
}

bool FakeGridServices::needsFireLights(VolumeShaderHostState&,
                                       RendComponentRenderState* component) {
    FakeGridObject* g = gridOfComponent(component);
    return g && g->pblock2 && g->pblock2->GetInt(fg_fireLights);
}

TorvaneParams* FakeGridServices::getGridParamsFromNode(INode* node) {
    FakeGridObject* g = gridOf(node);
    // Going through renderParams brings the values in line with the parameter block before the
    // caller reads them.
    return g ? &g->renderParams() : nullptr;
}

void FakeGridServices::prepareRenderData(RendComponentRenderState* component,
                                         IVolumeShader3dsMax* shader, double time, bool,
                                         uint32_t flags) {
    auto* s = static_cast<VolumeShaderKovaMax*>(shader);
    INode* node = s->hostState.node;
    const std::string name = nameOf(node);
    TRNUtils::logMessage("prepareRenderData() of %s %d\n", name.c_str(), int(time));
    events.push_back("prepare " + name + " " + std::to_string(int(time)) + " flags " +
                     std::to_string(flags));
    s->bigGridOptimisation = bigGridOptimisation;
    FakeGridObject* g = gridOfComponent(component);
    TorvaneFrameData* f = g ? g->frame() : nullptr;
    if (!g || !node || !f) {
        // The message is shown once per grid, but the shader is released on each call without a
        // frame, so it does not go on using channels from an earlier one.
        if (g && !g->reportedNoFrame) {
            g->reportedNoFrame = true;
            showMutableMessage(component, (name + ": the grid has no frame to render").c_str(), 40,
                               1);
        }
        static_cast<TrnRender::VolumeShaderBase*>(s)->release();
        s->velocityFrame = nullptr;
        return;
    }
    const TimeValue t = TimeValue(time);
    const Matrix3 tm = node->GetObjectTM(t);
    // The three tables are built first because the holder is passed to fillVolumeShaderParams just
    // below.
    g->holder.prepareEmissionLUT(double(t));
    g->holder.prepareColorLUT(double(t));
    g->holder.prepareOpacityLUT(double(t));
    fillVolumeShaderParams(g->holder, g->renderParams(), *s, f, gridTMOf(tm), double(t), true,
                           false, false);
    s->setTransforms(false, tm, tm);
    s->velocityFrame = f;
}

IAtmosphereMax* FakeGridServices::findVolumeGridAtmosphere() {
    // An atmosphere held by the services takes precedence over those in the scene. The caller gets
    // a plain pointer and does not own it.
    if (atmosphere) {
        return atmosphere.get();
    }
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    for (int i = 0; i < host.NumAtmospheric(); ++i) {
        Atmospheric* a = host.GetAtmospheric(i);
        if (a && a->ClassID() == kVolumeGridAtmosphereClassId) {
            return dynamic_cast<IAtmosphereMax*>(a);
        }
    }
    return nullptr;
}

void FakeGridServices::showMutableMessage(RendComponentRenderState*, const char* text, int id,
                                          int) {
    events.push_back("message " + std::to_string(id) + " " + (text ? text : ""));
    TRNUtils::logMessage("%s\n", text ? text : "");
}

void FakeGridServices::syncAtmosphereSettings(RendComponentRenderState* component) {
    // Recorded before the early return, so the call shows in events even when there is no
    // atmosphere to copy from.
    events.push_back("sync atmosphere");
    IAtmosphereMax* atmosphere = findVolumeGridAtmosphere();
    if (!atmosphere || !component) {
        return;
    }
    for (int i = 0; i < component->shaderCount; ++i) {
        if (TrnVolume::VolumeShader* v = component->shaders[i]->getVolumeShader()) {
            v->params.colorExponent = atmosphere->inverseGamma();
        }
    }
}

void FakeGridServices::reportRenderInitOutOfMemory() {
    events.push_back("out of memory");
    TRNUtils::logMessage("Out of memory during volumetric rendering initialization. Try lowering "
                         "the grid resolution.\n");
}

void FakeGridServices::renderStart() {
    events.push_back("render start");
    // A copy: the fire-light nodes made below join the scene's list.
    const std::vector<INode*> nodes = KovaHost::HostCore::instance().nodes();
    for (INode* node : nodes) {
        FakeGridObject* g = gridOf(node);
        // Nodes that are hidden or not renderable get no shader, so the later steps have nothing
        // to do for them.
        if (!g || !node->Renderable() || node->IsHidden(0, TRUE)) {
            continue;
        }
        const int mode = g->renderParams().values["rendMode"][0];
        if (mode >= 4) {
            continue;
        }
        IVolumeShader3dsMax* s = TrnRender::bridgeNewHostVolumeShader(node, &g->renderParams());
        if (!s) {
            continue;
        }
        s->hostState.gridComponent = &g->component;
        // Until the component has accepted the shader nothing else will delete it, so a failed
        // append must do so here.
        if (!TrnRender::appendHostShader(g->component, s)) {
            TrnRender::bridgeDeleteHostVolumeShader(s);
            continue;
        }
        s->readNodeProperties(node);
        s->bindRender(false);
        events.push_back("shader " + nameOf(node));
        s->createFireLightNode(&g->renderParams());
        // The object is set only if a light was made, so the event tells the two outcomes of the
        // call apart.
        if (s->fireLightObject) {
            events.push_back("fire light node " + nameOf(node));
        }
        IAtmosphereMax* atmosphere = findVolumeGridAtmosphere();
        if (!atmosphere) {
            auto* made = new TrnRender::Atmos;
            KovaHost::HostCore::instance().AddAtmosphere(made);
            atmosphere = made;
            events.push_back("atmosphere added");
        }
        bool listed = false;
        auto& pairs = atmosphere->pairList();
        // The list is searched first so that a shader is never paired twice.
        for (int i = 0; i < pairs.count; ++i) {
            listed = listed || pairs.data[i].shader == s;
        }
        if (!listed) {
            pairs.append(IAtmosphereMax::Pair{&g->params, s});
        }
    }
}

void FakeGridServices::renderFrame(TimeValue t) {
    events.push_back("frame " + std::to_string(t));
    if (IAtmosphereMax* atmosphere = findVolumeGridAtmosphere()) {
        // Emptied and rebuilt before the shaders are prepared, so the atmosphere starts each frame
        // without the previous frame's entries.
        atmosphere->shaderList().setSize(0);
        atmosphere->volumeTree().rebuild(1, false);
        atmosphere->prepared = 1;
    }
    for (FakeGridObject* g : sceneGrids()) {
        RendComponentRenderState& c = g->component;
        for (int i = 0; i < c.shaderCount; ++i) {
            auto* s = static_cast<VolumeShaderKovaMax*>(c.shaders[i]);
            // renderStart has already bound the shader once; only one still without a core is
            // bound again here.
            if (!s->core) {
                s->bindRender(true);
            }
            const int mode = g->renderParams().values["rendMode"][0];
            prepareRenderData(&c, s, double(t), mode < 3, kPrepareAtmosphereInactive);
            // A failure is only recorded: the light instance is still made and the remaining
            // shaders are still handled.
            if (!s->setupFireLights(&g->renderParams(), t)) {
                events.push_back("fire lights aborted " + nameOf(s->hostState.node));
            }
            s->newLightInstance();
            events.push_back("light instance " + nameOf(s->hostState.node));
        }
        TrnRender::bridgeWarnTransparencyLevels(&c);
        events.push_back("transparency warning");
    }
}

void FakeGridServices::renderEnd() {
    // sceneGrids returns its own vector, so deleting light nodes from the host's scene inside the
    // loop does not disturb the iteration.
    for (FakeGridObject* g : sceneGrids()) {
        RendComponentRenderState& c = g->component;
        for (int i = 0; i < c.shaderCount; ++i) {
            IVolumeShader3dsMax* s = c.shaders[i];
            VolumeShaderHostState& h = s->hostState;
            // The light nodes go first, because their list and the node's name live in the
            // shader's host state, which ends with the shader.
            for (int k = 0; k < h.lightNodeCount; ++k) {
                events.push_back("delete light node " + nameOf(h.node));
                KovaHost::HostCore::instance().DeleteNode(h.lightNodes[k]);
            }
            h.lightNodeCount = 0;
            events.push_back("delete shader " + nameOf(s->hostState.node));
            s->forgetFireLightObject();
            TrnRender::bridgeDeleteHostVolumeShader(s);
        }
        // The array still holds the deleted pointers; a count of zero keeps later loops from
        // reaching them.
        c.shaderCount = 0;
    }
    if (IAtmosphereMax* atmosphere = findVolumeGridAtmosphere()) {
        // The pairs hold plain shader pointers, which the loop above has just made stale.
        atmosphere->pairList().setSize(0);
        atmosphere->shaderList().setSize(0);
    }
    events.push_back("render end");
}

} // namespace renderTesting
