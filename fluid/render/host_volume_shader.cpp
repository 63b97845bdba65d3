/*
 * Sets up one grid node's volume for a render and answers the questions the volume code asks of
 * the host. The shader is built with its render instance, then receives transforms, object
 * properties and thread pools, all kept in its own members and in hostState. Texture and velocity
 * queries read that stored state, and fall back to zero when a map, channel or host service is
 * absent. Fire lights take two steps: createFireLightNode must record a light node first, because
 * setupFireLights returns at once while the list is empty. Computed lights are kept in hostState
 * and then handed to the light object's descriptor.
 */
#include "fluid/render/host_volume_shader.h"

#include "fluid/cache/channel_slot.h"
#include "fluid/cache/frame_data.h"
#include "fluid/render/atmos.h"
#include "fluid/render/atmosphere.h"
#include "fluid/render/fire_light_object.h"
#include "fluid/render/fire_lights.h"
#include "fluid/render/host_utilities.h"
#include "fluid/render/node_properties.h"
#include "fluid/render/render_driver_access.h"
#include "fluid/render/render_hooks.h"
#include "fluid/render/render_objects.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/krender/krender.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Rows 0 to 2 of the host matrix become the grid axes and its translation row the offset, so the
// row-vector convention is kept and nothing is transposed.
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

// Writes 4 rows of 3 floats: out[0..8] hold the axes and out[9..11] the translation, the layout of
// hostState.nodeTransforms.
void storeRows(const Matrix3& m, float out[12]) {
    for (int i = 0; i < 4; ++i) {
        const Point3 r = m.GetRow(i);
        out[3 * i] = r.x, out[3 * i + 1] = r.y, out[3 * i + 2] = r.z;
    }
}

// Integers are read at tick 0 whatever the frame, unlike readFloat, which takes a time. Null
// parameters give 0, so options tested through this count as off.
int readInt(TorvaneParams* params, const char* name) {
    return params ? params->getInt(name, 0.0, 0) : 0;
}

// t in ticks; without parameters the fallback.
float readFloat(TorvaneParams* params, const char* name, double t, float fallback) {
    return params ? params->getFloat(name, t, 0) : fallback;
}

// Renderers of version 2 or newer make their own fire lights.
bool kovaV2OrNewerRenderer() {
    // Only the production renderer is asked; with no interface, no renderer or another class id
    // the answer is false, and the grid may make its own lights.
    Interface* ip = GetCOREInterface();
    Renderer* r = ip ? ip->GetProductionRenderer() : nullptr;
    if (!r || r->ClassID() != Class_ID(0x62a85dcc, 0x523c3604)) {
        return false;
    }
    MSTR name;
    r->GetClassName(name);
    const std::u16string& s = name.str();
    // The size test comes first so that index 7 exists. The character there must be a digit of 2
    // or more: '1' or a letter gives false, '3' gives true.
    return s.size() > 7 && s[7] >= u'0' && s[7] <= u'9' && s[7] - u'0' >= 2;
}

// Appends node to the light-node list: count + 1 + max(8, (count + 1) / 4) more on growth; a
// failed growth empties the list.
void appendLightNode(VolumeShaderHostState& state, int& capacity, INode* node) {
    const int count = state.lightNodeCount;
    if (count + 1 > capacity) {
        // Growing from an empty list gives 0 + 1 + 8 = 9 places; at count 9 it gives 10 + 8 = 18.
        // The quarter term takes over once count + 1 reaches 36.
        const int next = count + 1 + std::max(8, (count + 1) / 4);
        auto* grown =
            static_cast<INode**>(std::realloc(state.lightNodes, sizeof(INode*) * size_t(next)));
        // A failed realloc leaves the old block allocated, so it is freed here. Pointer, count and
        // capacity are reset together, and the new node is not recorded.
        if (!grown) {
            std::free(state.lightNodes);
            state.lightNodes = nullptr;
            state.lightNodeCount = 0;
            capacity = 0;
            return;
        }
        state.lightNodes = grown;
        capacity = next;
    }
    state.lightNodes[state.lightNodeCount++] = node;
}

// Appends a "key = value" line and keeps the text already there. With key "b" and value 3, the
// buffer "a = 1" becomes "a = 1\r\nb = 3\r\n"; the first line break is added only when the text
// does not already end in a newline. Keys are widened one char at a time, so they must be plain
// ASCII.
void setUserInt(INode* node, const char* key, int value) {
    MSTR buffer;
    node->GetUserPropBuffer(buffer);
    std::u16string s = buffer.str();
    if (!s.empty() && s.back() != u'\n') {
        s += u"\r\n";
    }
    for (const char* c = key; *c; ++c) {
        s += char16_t(*c);
    }
    s += u" = ";
    for (char c : std::to_string(value)) {
        s += char16_t(c);
    }
    s += u"\r\n";
    node->SetUserPropBuffer(MSTR(s));
}

} // namespace

// The render instance is allocated without throwing, so it can be null afterwards.
// newHostVolumeShader turns that into a failed creation, and the methods here that use the
// instance test it first.
VolumeShaderKovaMax::VolumeShaderKovaMax(INode* node, TorvaneParams* params) {
    hostState.node = node;
    gridParams = params;
    renderInstance = new (std::nothrow) TrnRender::VolumeShaderKovaInstanceMax(this, this);
}

// The release calls must match the allocations: lightNodes comes from realloc and needs free,
// fireLights from new[] and needs delete[]. Only the array of node pointers goes, since the scene
// owns the nodes, and fireLightObject is left to the host.
VolumeShaderKovaMax::~VolumeShaderKovaMax() {
    std::free(hostState.lightNodes);
    hostState.lightNodes = nullptr;
    delete[] hostState.fireLights;
    hostState.fireLights = nullptr;
    delete lightInstance;
    lightInstance = nullptr;
    delete renderInstance;
    renderInstance = nullptr;
}

void VolumeShaderKovaMax::getBoundingBox(float out[6]) {
    for (int i = 0; i < 6; ++i) {
        out[i] = worldBox[i];
    }
}

// The host's time is ignored. The qualified call is essential: an unqualified one would find this
// override again and recurse without end. calcMotionBlur follows the same pattern.
void VolumeShaderKovaMax::optimizeVolumetrics(TimeValue) {
    VolumeShader::optimizeVolumetrics(-1);
}

bool VolumeShaderKovaMax::calcMotionBlur(TimeValue) {
    return VolumeShader::calcMotionBlur(-1);
}

// Both transforms are stored twice: as GridTM for shading, and as plain rows in hostState, which
// evalTexmap passes to the host maps. Change the two forms together, or textures and volume would
// use different placements.
void VolumeShaderKovaMax::setTransforms(bool motionBlur, const Matrix3& a, const Matrix3& b) {
    computeWorldBounds(motionBlur);
    setNodeTransforms(gridTMOf(a), gridTMOf(b));
    storeRows(a, hostState.nodeTransforms[0]);
    storeRows(b, hostState.nodeTransforms[1]);
    if (renderInstance) {
        renderInstance->offsets[0] = renderInstance->offsets[1] = 0.0f;
        renderInstance->scales[0] = renderInstance->scales[1] = renderInstance->scales[2] = 1.0f;
    }
}

void VolumeShaderKovaMax::renderWarnings(RendComponentRenderState* component, bool quiet) {
    RenderWarningInputs r;
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    const TrnRender::DriverSettings settings = TrnRender::driverSettings();
    // Settings are copied only with a live core, a renderer and valid driver data. Otherwise
    // haveRenderer stays false and renderWarningsWith returns before it shows or changes anything.
    if (ctx && ctx->core && ctx->renderer && settings.valid) {
        r.haveRenderer = true;
        r.maxTransparencyLevels = settings.maxTransparencyLevels;
        r.gi = settings.gi;
    }
    renderWarningsWith(r, component, quiet);
}

void VolumeShaderKovaMax::renderWarningsWith(const RenderWarningInputs& r,
                                             RendComponentRenderState* component, bool quiet) {
    const std::string name =
        hostState.node ? KovaHost::toUtf8(hostState.node->GetName()) : std::string();
    const int rendMode = readInt(gridParams, "rendMode");
    GridRenderServices* services = gridRenderServices();
    IAtmosphereMax* atmosphere = services ? services->findVolumeGridAtmosphere() : nullptr;
    const bool probabilistic = atmosphere && atmosphere->probabilisticRendering();
    if (!r.haveRenderer) {
        return;
    }
    auto show = [&](const char* text, int id) {
        if (services) {
            services->showMutableMessage(component, text, id, 1);
        }
    };
    char text[512];
    if (rendMode == 1) {
        const double x = gridSize[0], y = gridSize[1], z = gridSize[2];
        const float step = stepFraction(true);
        // The grid diagonal in cells divided by the step estimates the layers a ray may cross. A
        // 100 x 100 x 100 grid with step 0.5 gives 173.2 / 0.5, so 346, which exceeds a limit of
        // 50 and shows the message. A step of 0 or less counts as 0 steps and never warns.
        const int steps = step > 0.0f ? int(std::sqrt(x * x + y * y + z * z) / step) : 0;
        if (r.maxTransparencyLevels < steps && !quiet) {
            std::snprintf(text, sizeof text,
                          "%s: To get better results with Volumetric Geometry mode rendering,\n"
                          "you may need to increase the Max transparency levels of Kova to "
                          "about %d.",
                          name.c_str(), steps);
            show(text, 1);
        }
    }
    const uint32_t f = VolumeShader::flags;
    // Applies to render modes 0 and 1 only, when the volume emits but its additional lights are
    // off.
    if (r.gi && r.maxRayIntensity && rendMode <= 1 && rendMode >= 0 &&
        (f & TrnVolume::kVolFlagEmission) && !(f & TrnVolume::kVolFlagAdditionalLights) && !quiet) {
        std::snprintf(text, sizeof text,
                      "%s: Rendering in GI mode without using the %s Fire Lights will produce "
                      "incorrect illumination unless you turn off 'Max ray intens' in Kova.",
                      name.c_str(), "KovaVolumeGrid");
        show(text, 15);
    }
    if ((f & TrnVolume::kVolFlagLightCache) && (f & TrnVolume::kVolFlagDiffuse) && rendMode <= 1 &&
        !probabilistic && r.progressiveSampler) {
        if (!quiet) {
            std::snprintf(text, sizeof text,
                          "%s: Using the Progressive sampler with the Volume Light Cache will "
                          "slow down the rendering considerably.\nThe Volume Light Cache will "
                          "not be used for this render.",
                          name.c_str());
            show(text, 9);
        }
        // This sits outside the quiet test on purpose: quiet mode hides the message, but the light
        // cache must still be turned off for the render. The shader's flags are therefore changed
        // by a warning function.
        VolumeShader::flags &= ~TrnVolume::kVolFlagLightCache;
    }
}

// One flags word feeds both objectFlags and rayVisibility, so the two agree after each call.
float VolumeShaderKovaMax::readNodeProperties(INode* node) {
    const TrnRender::NodeProperties p = TrnRender::readNodeProperties(node);
    objectFlags = p.flags;
    rayVisibility = p.flags;
    giMultiplier = p.giMultiplier;
    giGenerateMultiplier = p.giGenerateMultiplier;
    causticsMultiplier = p.causticsMultiplier;
    return p.causticsMultiplier;
}

// Each call reconnects the generator and shade data to the render instance. Only a render start
// goes on to take the core and rebuild the pools; without a context or core, the previous core
// pointer is left as it was.
void VolumeShaderKovaMax::bindRender(bool renderStart) {
    if (renderInstance) {
        generator.coreRecord = renderInstance->coreRecord;
        shadeData = &renderInstance->shadeData;
    }
    if (!renderStart) {
        return;
    }
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    if (!ctx || !ctx->core) {
        return;
    }
    core = ctx->core;
    if (ctx->renderer) {
        // The old pools are freed before new ones are sized by the core's thread-data count, with
        // at least one entry even if the count is 0.
        freeBsdfPools();
        allocateBsdfPools(std::max(1, core->config().threadDataCount));
    }
}

// The volumetric flag is read only while no instance exists. Once one is made it is returned on
// later calls, even if the flag changes; a null result is not remembered, so the next call tries
// again.
KUtils::KRenderInstance* VolumeShaderKovaMax::newLightInstance() {
    if (!lightInstance) {
        lightInstance = TrnRender::newLightInstance(
            (VolumeShader::flags & TrnVolume::kVolFlagVolumetric) != 0, hostState.node);
    }
    return lightInstance;
}

bool VolumeShaderKovaMax::getMoblurInterval(TimeValue t, INode* node, const Interval* given,
                                            TimeValue* start, TimeValue* end, bool* flag) {
    if (given) {
        *start = given->Start();
        *end = given->End();
        *flag = false;
        // An interval of one instant means no blur: 0 to 80 answers true, 100 to 100 answers
        // false.
        return given->Start() != given->End();
    }
    bool result = false;
    // The renderer's hook decides when it can answer. If not, the interval collapses to t and the
    // result is false, so the out values are filled on this path too.
    if (TrnRender::bridgeNodeMoblurInterval(t, node, start, end, flag, &result)) {
        return result;
    }
    *start = *end = t;
    *flag = false;
    return false;
}

// The render hook has first say on the matrix. The node's own object transform at t is the
// fallback, and a null node gets the identity.
Matrix3 VolumeShaderKovaMax::getNodeTM(INode* node, TimeValue t) {
    Matrix3 m;
    if (!TrnRender::bridgeRenderNodeTM(node, t, &m)) {
        if (node) {
            m = node->GetObjectTM(t);
        } else {
            m.IdentityMatrix();
        }
    }
    return m;
}

void VolumeShaderKovaMax::fullShade(void* context) {
    if (renderInstance) {
        renderInstance->fullShade(context);
    }
}

KUtils::ProgressCallback* VolumeShaderKovaMax::getProgress() {
    TrnRender::HostUtilities* u = TrnRender::hostUtilities();
    progressWindow =
        u ? u->progressWindow(static_cast<RendComponentRenderState*>(hostState.gridComponent))
          : nullptr;
    if (progressWindow) {
        progressWindow->begin();
    }
    return progressWindow;
}

void VolumeShaderKovaMax::progressTitle(const char* text) {
    if (progressWindow && text) {
        progressWindow->setText(text);
    }
}

// Returns 1 to stop the calculation and 0 to go on. Messages are processed before isAborted is
// read, so that a cancel request still waiting in the queue can be seen in this same call.
int VolumeShaderKovaMax::progressUpdate(int done, int total) {
    if (!progressWindow) {
        return 0;
    }
    progressWindow->setTotal(total);
    progressWindow->reportProgress(done);
    progressWindow->processMessages();
    return progressWindow->isAborted() ? 1 : 0;
}

void VolumeShaderKovaMax::progressEnd() {
    if (progressWindow) {
        progressWindow->end();
        progressWindow = nullptr;
    }
}

TrnVolume::AColor& VolumeShaderKovaMax::evalTexmap(TrnVolume::AColor& out, int map,
                                                   const TrnVolume::Vector& uvw,
                                                   const TrnVolume::Vector& p) const {
    out = TrnVolume::AColor{};
    TrnRender::HostUtilities* u = TrnRender::hostUtilities();
    // hasTexmap also checks that map lies in 0 to 15, which guards the array index used below.
    if (!hasTexmap(map) || !u) {
        return out;
    }
    TrnRender::HostTexmapSample sample;
    std::copy(gridSize, gridSize + 3, sample.gridSize);
    sample.uvw = uvw;
    sample.point = p;
    sample.nodeTransforms = hostState.nodeTransforms;
    if (!u->evalTexmap(hostState.texmaps[map], sample, out)) {
        // Cleared again because a failed evaluation may already have written part of the colour.
        out = TrnVolume::AColor{};
    }
    return out;
}

bool VolumeShaderKovaMax::hasTexmap(int map) const {
    return map >= 0 && map < 16 && hostState.texmaps[map] != nullptr;
}

// The result is zero unless all three velocity channels exist and the read succeeds. Values are
// fetched as three channels starting at VelocityX, which relies on X, Y and Z being consecutive.
void VolumeShaderKovaMax::velocityAt(TrnVolume::Vector& out, const TrnVolume::Vector& p) const {
    out = {0, 0, 0};
    TorvaneFrameData* frame = velocityFrame;
    if (!frame || !frame->hasChannel(GridChannels::VelocityX) ||
        !frame->hasChannel(GridChannels::VelocityY) ||
        !frame->hasChannel(GridChannels::VelocityZ)) {
        return;
    }
    float v[3] = {0, 0, 0};
    // A point on whole coordinates, such as (3, 4, 5), reads its cell directly; (3.5, 4, 5) goes
    // through sampling instead.
    const bool whole = p.x == std::floor(p.x) && p.y == std::floor(p.y) && p.z == std::floor(p.z);
    bool ok = false;
    if (whole) {
        const int32_t cell[3] = {int32_t(p.x), int32_t(p.y), int32_t(p.z)};
        ok = frame->cellValues(cell, GridChannels::VelocityX, 3, v);
    } else {
        const float q[3] = {p.x, p.y, p.z};
        ok = frame->sampleChannels(q, GridChannels::VelocityX, 3, v);
    }
    if (!ok) {
        return;
    }
    const float speed = gridParams ? gridParams->getFloat("play_speed", 0.0, 0) : 0.0f;
    // Stored velocity is scaled by playback speed and the time factor: speed 2 with factor 0.5
    // leaves it unchanged. Without parameters the speed is 0, and so is the velocity.
    const float k = speed * velocityTimeFactor;
    out = {v[0] * k, v[1] * k, v[2] * k};
}

// Selector 1 gives the grid component; every other value gives the node.
void* VolumeShaderKovaMax::hostObject(int which) const {
    return which == 1 ? hostState.gridComponent : static_cast<void*>(hostState.node);
}

namespace TrnRender {

IVolumeShader3dsMax* newHostVolumeShader(INode* node, TorvaneParams* params) {
    auto* s = new (std::nothrow) VolumeShaderKovaMax(node, params);
    // A shader without its render instance is unusable, so callers get either a complete shader or
    // null.
    if (s && !s->renderInstance) {
        delete s;
        return nullptr;
    }
    return s;
}

void deleteHostVolumeShader(IVolumeShader3dsMax* shader) {
    delete shader;
}

void deleteVolumeShader(TrnVolume::VolumeShader* shader) {
    delete shader;
}

} // namespace TrnRender

// ---- fire lights ----

void VolumeShaderKovaMax::createFireLightNode(TorvaneParams* params) {
    // Cleared first so that the early returns below do not leave a light object from a previous
    // call.
    fireLightObject = nullptr;
    GridRenderServices* services = gridRenderServices();
    auto* component = static_cast<RendComponentRenderState*>(hostState.gridComponent);
    if (kovaV2OrNewerRenderer() || !services || !services->needsFireLights(hostState, component)) {
        return;
    }
    Interface* ip = GetCOREInterface();
    void* made =
        ip ? ip->CreateInstance(LIGHT_CLASS_ID, TrnRender::kFireLightObjectClassId) : nullptr;
    auto* light = dynamic_cast<TrnRender::FireLightObjectKovaMax*>(static_cast<Animatable*>(made));
    if (!light) {
        // Reached when creation gave nothing or an object of another type. Deleting null does
        // nothing; a wrong object is released here because no node has taken it.
        delete static_cast<Animatable*>(made);
        return;
    }
    light->shader = this;
    fireLightObject = light;
    // ip needs no test here: a non-null light can only have come from it.
    INode* node = ip->CreateObjectNode(light);
    if (!node) {
        return;
    }
    node->SetNodeTM(0, Matrix3());
    appendLightNode(hostState, lightNodeCapacity, node);
    setUserInt(node, TrnRender::kPropCausticsSubdivs, readInt(params, "csubdivs"));
    setUserInt(node, TrnRender::kPropDiffuseSubdivs, readInt(params, "gisubdivs"));
}

bool VolumeShaderKovaMax::setupFireLights(TorvaneParams* params, TimeValue t) {
    if (hostState.lightNodeCount == 0) {
        return true;
    }
    const float radmult = readFloat(params, "radmult", double(t), 1.0f);
    // Light strength is divided by the square of the radius multiplier: radmult 2 gives k = 0.25,
    // so a lightsmult of 1 becomes 0.25. A radmult of 0 gives k = 0, which avoids the division and
    // turns both multipliers to 0.
    const float k = radmult != 0.0f ? 1.0f / (radmult * radmult) : 0.0f;
    TrnRender::FireLightSettings set;
    set.radiusMult = radmult;
    set.lightsMult = readFloat(params, "lightsmult", double(t), 1.0f) * k;
    set.selfMult = readFloat(params, "lightsmultself", double(t), 1.0f) * k;
    set.decay = readInt(params, "al_decay");
    set.subdivs = readInt(params, "subdivs");
    set.causticSubdivs = readInt(params, "csubdivs");
    set.selfShadow = readInt(params, "selfshadow");
    set.cutoff = readFloat(params, "al_cutoff", double(t), 0.01f);
    const bool wantsLights =
        (VolumeShader::flags & (TrnVolume::kVolFlagAdditionalLights | 0xC0)) != 0;
    if (wantsLights) {
        const bool selfIllum =
            (VolumeShader::flags & TrnVolume::kVolFlagAdditionalLights) && set.selfShadow == 2;
        INode* node = hostState.node;
        const bool shown = node && node->Renderable() && !node->IsHidden(0, TRUE);
        bool aborted = false;
        // The self-illumination map is built only for self-shadow mode 2, a renderable node not
        // hidden at tick 0, and a nonzero "darg". Aborting it also skips the additional lights
        // below.
        if (selfIllum && shown && readInt(params, "darg")) {
            aborted = calcSelfIllumMap(reductionFactor(), set.selfMult, set.decay, -1);
        }
        TRNUtils::TrnArray<TrnVolume::FireLightProps> found;
        if (!aborted) {
            aborted = calcAdditionalLights(0, found, set.decay, -1);
        }
        // The previous lights are dropped even after an abort, with pointer and count reset
        // together, so no later reader sees a count without its array.
        delete[] hostState.fireLights;
        hostState.fireLights = nullptr;
        hostState.fireLightCount = 0;
        if (aborted) {
            // The render's abort latch is signalled once.
            TrnRender::RendGlobalMax* g = TrnRender::rendGlobal();
            // The exchange lets only the first shader to abort notify the progress helper; later
            // ones find the latch at 1 and just return false.
            if (g && g->abortLatch.exchange(1) == 0) {
                if (TrnRender::RenderProgressHelperKova* h = TrnRender::getProgressHelper()) {
                    h->setProgress(1);
                }
            }
            return false;
        }
        if (found.count > 0) {
            hostState.fireLights =
                new (std::nothrow) TrnVolume::FireLightProps[size_t(found.count)];
            // If this allocation fails the count stays 0, and the setup goes on as if no lights
            // had been found.
            if (hostState.fireLights) {
                std::copy(found.data, found.data + found.count, hostState.fireLights);
                hostState.fireLightCount = found.count;
            }
        }
    }
    auto* light = static_cast<TrnRender::FireLightObjectKovaMax*>(fireLightObject);
    TrnRender::FireLightDescriptor* desc = light ? light->descriptor() : nullptr;
    // Without a light object there is nothing to configure. That counts as success, and the lights
    // found stay in hostState.
    if (!desc) {
        return true;
    }
    TrnRender::FireLightArray list;
    if (hostState.fireLightCount > 0 &&
        !list.appendValues(hostState.fireLights, hostState.fireLightCount)) {
        return false;
    }
    return desc->fireLights().configure(list, set);
}

bool VolumeShaderKovaMax::isOwnFireLight(const KUtils::KovaContext* ctx, int* flag) {
    auto* light = static_cast<TrnRender::FireLightObjectKovaMax*>(fireLightObject);
    TrnRender::FireLightDescriptor* desc = light ? light->descriptor() : nullptr;
    // The ray is matched by address: its sampling field must be this grid's own fire-light object.
    // For other rays the answer is false and flag is left untouched, so callers must initialise
    // it.
    if (!ctx || !desc || ctx->samplingField != static_cast<void*>(&desc->fireLights())) {
        return false;
    }
    if (!desc->affectsDiffuse()) {
        return true;
    }
    if (flag) {
        *flag = 1;
    }
    return false;
}
