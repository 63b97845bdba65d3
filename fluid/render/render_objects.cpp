/*
 * Connects a volume grid to the renderer. A grid component gets one render object, which makes a
 * host volume shader with its render instance for a node, or finds an existing one, and then has
 * the grid services prepare its data. The instance sizes the volume's stores at render begin,
 * checks and clears them at frame begin, registers its generator when geometry is compiled,
 * withdraws it at frame end if the driver asks for that, and frees the stores at render end.
 * Services, host utilities, the progress helper and the renderer's progress callback are
 * process-wide pointers, so the module's attach and detach calls must bracket their use. The
 * remaining functions answer questions about motion blur, node transforms and transparency levels.
 */
#include "fluid/render/render_objects.h"

#include "core/progress_callback.h"
#include "fluid/render/atmos.h"
#include "fluid/render/atmosphere.h"
#include "fluid/render/host_utilities.h"
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_driver_access.h"
#include "fluid/render/render_hooks.h"
#include "fluid/util/gui_threads.h"
#include "fluid/util/log_message.h"
#include "fluid/util/message_box.h"
#include "fluid/volume/volume_flags.h"
#include "platform/host/classdesc.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/module.h"
#include "platform/kova/render/geometry_registry.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace TrnRender {

namespace {

// The services and utilities are borrowed: the setters just store the pointer and nothing here
// deletes it. The progress helper is created and deleted by the module attach and detach
// functions.
GridRenderServices* g_services = nullptr;
HostUtilities* g_utilities = nullptr;
RenderProgressHelperKova* g_progress = nullptr;
KUtils::ProgressCallback* g_progressCallback = nullptr;

// Gives at least 1, even for a null core or a configured count of 0, so the stores are never
// requested with zero entries.
int threadDataCountOf(KUtils::KovaCore* core) {
    return core ? std::max(1, core->config().threadDataCount) : 1;
}

// A null parameter block reads as 0, so a grid without parameters behaves as rendMode 0.
int readInt(TorvaneParams* params, const char* name) {
    return params ? params->getInt(name, 0.0, 0) : 0;
}

bool hasExtension(KUtils::KovaCore* core) {
    if (!core) {
        return false;
    }
    // The core records its queries without a lock of its own; instances are made on any thread.
    static std::mutex queryMutex;
    std::lock_guard<std::mutex> lock(queryMutex);
    for (int64_t id : kRenderCoreExtensionIds) {
        if (core->queryInterface(id)) {
            return true;
        }
    }
    return false;
}

// The first id that answers wins, in the order of the table. The pointer is cast from void*
// without a check, so whatever answers one of these ids must be a SceneOffsetService.
KUtils::SceneOffsetService* extensionOf(KUtils::KovaCore* core) {
    if (!core) {
        return nullptr;
    }
    for (int64_t id : kRenderCoreExtensionIds) {
        if (void* p = core->queryInterface(id)) {
            return static_cast<KUtils::SceneOffsetService*>(p);
        }
    }
    return nullptr;
}

// The export of the module that defines the production renderer's class, by its decorated
// name; null when any step is missing.
void* rendererExport(const char* decoratedName) {
    Interface* ip = GetCOREInterface();
    Renderer* r = ip ? ip->GetProductionRenderer() : nullptr;
    if (!r || r->ClassID() != KUtils::kProductionRendererClassId) {
        return nullptr;
    }
    // The class directory leads from the class id to the module that registered the renderer, and
    // the export is then looked up by that module's path, not by a fixed file name.
    const KovaHost::ClassEntry* e =
        KovaHost::ClassDirectory::instance().find(RENDERER_CLASS_ID, r->ClassID());
    if (!e || !e->module) {
        return nullptr;
    }
    return KUtils::resolveExport(e->module->path().c_str(), decoratedName);
}

} // namespace

} // namespace TrnRender

// Stores the pointer without taking ownership. While it is null, newRenderInstance yields no new
// instance, the per-frame data refresh is skipped and no transparency warning is shown.
void setGridRenderServices(GridRenderServices* services) {
    TrnRender::g_services = services;
}

GridRenderServices* gridRenderServices() {
    return TrnRender::g_services;
}

void TrnRender::setHostUtilities(HostUtilities* utilities) {
    g_utilities = utilities;
}

TrnRender::HostUtilities* TrnRender::hostUtilities() {
    return g_utilities;
}

// A repeated call keeps the existing helper. Allocation does not throw, so the helper may stay
// null and users of getProgressHelper must test it.
void renderModuleAttach() {
    if (!TrnRender::g_progress) {
        TrnRender::g_progress = new (std::nothrow) TrnRender::RenderProgressHelperKova;
    }
    TrnRender::attachRendGlobal();
}

void renderModuleDetach() {
    TrnRender::detachRendGlobal();
    delete TrnRender::g_progress;
    TrnRender::g_progress = nullptr;
    // Forgets the cached callback so that a later attach looks it up again instead of using a
    // pointer from the previous session.
    TrnRender::resetProgressCallbackCache();
}

namespace TrnRender {

// ---- the render object ----

KUtils::KRenderObject* getRenderObject(RendComponentRenderState* component) {
    if (!component) {
        return nullptr;
    }
    // A failed allocation leaves the field null, so this call returns null and the next one tries
    // again.
    if (!component->renderObject) {
        component->renderObject = new (std::nothrow) VolumeShaderKovaObjectMax(component);
    }
    return static_cast<VolumeShaderKovaObjectMax*>(component->renderObject);
}

void freeRenderObject(RendComponentRenderState* component) {
    if (!component) {
        return;
    }
    // The cast back to the concrete type matters: deletion has to go through the same type that
    // getRenderObject created. Clearing the field afterwards lets a later getRenderObject build a
    // new object.
    delete static_cast<VolumeShaderKovaObjectMax*>(component->renderObject);
    component->renderObject = nullptr;
}

int VolumeShaderKovaObjectMax::init(const ObjectState& objectState, INode* node,
                                    KUtils::KovaCore* core) {
    // A base failure is passed on as 0 before the scene offset setting is touched.
    if (!KRenderObject::init(objectState, node, core)) {
        return 0;
    }
    setDoesSceneOffset(1);
    return 1;
}

bool appendHostShader(RendComponentRenderState& c, IVolumeShader3dsMax* shader,
                      ShaderListGrow grow) {
    // Grows just when the list is full. With count 99 and shaderGrowth 4, n is 100 and the new
    // capacity is 100 + max(8, 25) = 125; an empty list goes to 1 + 8 = 9. The max(1, ...) guards
    // against a zero divisor.
    if (c.shaderCount >= c.shaderCapacity) {
        const int n = c.shaderCount + 1;
        const int capacity = n + std::max(8, n / std::max(1, c.shaderGrowth));
        // A replacement for realloc must keep its contract: preserve the contents, and leave the
        // old block valid when it returns null.
        auto** grown = static_cast<IVolumeShader3dsMax**>((grow ? grow : std::realloc)(
            c.shaders, size_t(capacity) * sizeof(IVolumeShader3dsMax*)));
        if (!grown) {
            return false;
        }
        // The pointer and capacity change only after the growth succeeded, so a failure leaves the
        // list consistent.
        c.shaders = grown;
        c.shaderCapacity = capacity;
    }
    c.shaders[c.shaderCount++] = shader;
    return true;
}

// Chooses between creating and reusing. Modes 4 and up give null. With a core extension present,
// lower modes create a new shader and instance; without one, modes 1 to 3 look for the instance
// already made for this node, and mode 0 gives null. An aborted render gives null before anything
// is allocated.
KUtils::KRenderInstance*
VolumeShaderKovaObjectMax::newRenderInstance(INode* node, KUtils::KovaCore* core, int index) {
    if (getProgressHelper() && getProgressHelper()->isAborted()) {
        return nullptr;
    }
    TorvaneParams* params = component->params;
    const int rendMode = readInt(params, "rendMode");
    const bool geometryModes = rendMode >= 1 && rendMode <= 3;
    if (rendMode >= 4 || !hasExtension(core)) {
        if (!geometryModes) {
            return nullptr;
        }
        // The reuse path reads the list under the same lock the creation path grows it with.
        std::lock_guard<std::mutex> hold(lock);
        for (int i = 0; i < component->shaderCount; ++i) {
            auto* s = static_cast<VolumeShaderKovaMax*>(component->shaders[i]);
            if (s && s->hostState.node == node && s->renderInstance) {
                // A reused instance is bound again to the current core, index and mesh, since
                // these may differ from the call that created it.
                s->core = core;
                s->renderInstance->init(this, node, core, index);
                s->renderInstance->renderId = index;
                s->renderInstance->mesh = static_cast<Mesh*>(component->renderMesh);
                return s->renderInstance;
            }
        }
        return nullptr;
    }

    // Held until the function returns, so the list append, the atmosphere's list and tree, and the
    // warning bits change as one step among threads sharing this render object.
    std::lock_guard<std::mutex> hold(lock);
    // The count before the append, hence the index the new shader will get; shaders[L - 1] below
    // is the one listed before it.
    const int L = component->shaderCount;
    auto* shader = new (std::nothrow) VolumeShaderKovaMax(node, params);
    if (!shader || !shader->renderInstance) {
        delete shader;
        TRNUtils::logMessage("[ERROR] newRenderInstance: not enough memory for the volume\n");
        return nullptr;
    }
    // Set before the data is prepared, and read again by VolumeShaderKovaInstanceMax::frameBegin
    // to find the component.
    shader->hostState.gridComponent = component;
    // Until the append succeeds the shader belongs to this function and is deleted on failure.
    // Afterwards the component's list refers to it, so the later null returns leave it alone;
    // deleting it there would leave a dangling entry.
    if (!appendHostShader(*component, shader)) {
        delete shader;
        TRNUtils::logMessage("[ERROR] newRenderInstance: the shader list cannot grow\n");
        return nullptr;
    }
    shader->core = core;
    shader->renderInstance->init(this, node, core, index);
    shader->renderInstance->renderId = index;
    shader->renderInstance->mesh = static_cast<Mesh*>(component->renderMesh);
    shader->VolumeShader::flags |= TrnVolume::kVolFlagInstanced;

    GridRenderServices* services = gridRenderServices();
    IAtmosphereMax* atmosphere = services ? services->findVolumeGridAtmosphere() : nullptr;
    if (!atmosphere) {
        return nullptr;
    }
    Interface* ip = GetCOREInterface();
    const TimeValue t = ip ? ip->GetTime() : 0;
    const bool active = atmosphere->isActive(t);
    services->prepareRenderData(component, shader, double(t), rendMode < 3,
                                active ? kPrepareAtmosphereActive : kPrepareAtmosphereInactive);
    if (shader->outOfMemory) {
        services->reportRenderInitOutOfMemory();
        return nullptr;
    }
    // Just mode 0 volumes with an active atmosphere and at least one of these flag bits join the
    // atmosphere.
    if (rendMode == 0 && active && (shader->VolumeShader::flags & 0x26C0)) {
        TrnVolume::VolumeShader* v = shader;
        // The box goes into the tree only if the list accepted the volume, so the tree gets no
        // volume from here that the list lacks.
        if (atmosphere->shaderList().append(v)) {
            float box[6];
            shader->getBoundingBox(box);
            atmosphere->volumeTree().addVolume(
                shader, KUtils::StaticBox{{box[0], box[1], box[2]}, {box[3], box[4], box[5]}});
        }
    }
    // The component's first shader synchronises the atmosphere settings. Each later one copies the
    // colour exponent from its predecessor, so the first value carries down the list.
    if (L == 0) {
        services->syncAtmosphereSettings(component);
    } else if (auto* previous = static_cast<VolumeShaderKovaMax*>(component->shaders[L - 1])) {
        shader->params.colorExponent = previous->params.colorExponent;
    }
    // Each of the three warnings has a bit that is set before the message is shown, so a render
    // object reports it once however many instances follow.
    if (!(warnings & kWarnedFireLights) &&
        services->needsFireLights(shader->hostState, component)) {
        warnings |= kWarnedFireLights;
        services->showMutableMessage(
            component,
            "The 'Create Fire Lights' option is not supported for instanced 'KovaVolumeGrid' nodes",
            35, 1);
    }
    if (!(warnings & kWarnedLightCache) &&
        (shader->VolumeShader::flags & TrnVolume::kVolFlagLightCache)) {
        warnings |= kWarnedLightCache;
        services->showMutableMessage(component,
                                     "Using 'Volume Light Cache' on many instanced volumes will "
                                     "consume a large amount of RAM per each instance",
                                     36, 1);
    }
    if (!(warnings & kWarnedBigGrid) && shader->bigGridOptimisation) {
        warnings |= kWarnedBigGrid;
        services->showMutableMessage(
            component,
            "Having 'Optimize Big Volumetric Grids' enabled on large number of instanced "
            "'KovaVolumeGrid' nodes will consume a large amount of RAM per each instance",
            37, 1);
    }
    return shader->renderInstance;
}

// ---- the render instances ----

void TorvaneKovaInstanceMax::renderBegin(TimeValue t, KUtils::KovaCore* core) {
    KRenderInstance::renderBegin(t, core);
    // One store entry per renderer thread. A failure is only recorded in storesFailed, as this
    // method has no result to return.
    storesFailed = !volume->allocateStores(threadDataCountOf(core), -1);
}

void TorvaneKovaInstanceMax::frameBegin(TimeValue t, KUtils::KovaCore* core) {
    flags |= 4;
    KRenderInstance::frameBegin(t, core);
    const int n = threadDataCountOf(core);
    // The stores are kept from frame to frame and allocated again if they are missing or the
    // thread count changed, for example from 8 to 12.
    if (!volume->store(0).lists || volume->store(0).listCount != n) {
        storesFailed = !volume->allocateStores(n, -1);
    }
    // Runs each frame, also when the stores were kept, so that ids from the previous frame do not
    // carry over.
    volume->clearStoreIds();
}

void TorvaneKovaInstanceMax::compileGeometry(KUtils::KovaCore*) {
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    registry = ctx ? ctx->geometry : nullptr;
    // A grid without cells (no frame) has nothing to put into the scene.
    if (!registry || volume->cellCount() <= 0) {
        // The null registry also tells frameEnd that nothing was registered this frame.
        registry = nullptr;
        return;
    }
    volume->renderer = ctx->kova;
    // Two ids are drawn in a fixed order: the first is the one registered, the second becomes the
    // generator's own id. The generator's fields are filled in before it is handed to the
    // registry.
    const uint32_t first = registry->nextId();
    const uint32_t second = registry->nextId();
    volume->generator.generatorId = second;
    volume->generator.coreRecord = coreRecord;
    volume->shadeData = &shadeData;
    registry->registerGenerator(first, &volume->generator);
}

void TorvaneKovaInstanceMax::frameEnd(KUtils::KovaCore* core) {
    KRenderInstance::frameEnd(core);
    // Unregistering needs both a registration from compileGeometry and a driver that wants
    // geometry cleared. The pointer is dropped either way, so the next frame starts unregistered.
    if (registry && driverNeedsClearGeometry(core)) {
        registry->unregisterGenerator(&volume->generator);
    }
    registry = nullptr;
}

void TorvaneKovaInstanceMax::renderEnd(KUtils::KovaCore* core) {
    KRenderInstance::renderEnd(core);
    // Releases what renderBegin or frameBegin allocated; the stores are not usable again until one
    // of them has run.
    volume->freeStores();
}

void TorvaneKovaInstanceMax::fullShade(void* context) {
    auto* ctx = static_cast<KUtils::KovaContext*>(context);
    // If the context, its renderer or the default material is missing, the context is left as it
    // was.
    if (ctx && ctx->renderer && ctx->renderer->defaultMaterial) {
        ctx->renderer->defaultMaterial->shade(*ctx);
    }
}

KUtils::PluginInterface* TorvaneKovaInstanceMax::InstanceShadeData::getInterface(int64_t id) {
    return id == KUtils::kDefaultShadeDataId ? &m_defaults : ShadeData::getInterface(id);
}

void TorvaneKovaInstanceMax::InstanceShadeData::getUVWBases(const KUtils::KovaContext&, int,
                                                            KUtils::Vector out[3], int) {
    out[0] = {1, 0, 0};
    out[1] = {0, 1, 0};
    out[2] = {0, 0, 1};
}

void TorvaneKovaInstanceMax::InstanceShadeData::getNormalBasis(const KUtils::KovaContext& ctx,
                                                               int channel, KUtils::Vector out[3]) {
    // Fills all three vectors first, then replaces the third. The first two stay the plain axes
    // and are not turned to fit the normal.
    getUVWBases(ctx, channel, out, 1);
    out[2] = ctx.backSide ? -ctx.shadingNormal : ctx.shadingNormal;
}

// Maps the hit point into grid space at the context's shutter time, then moves it against the
// normal by the bias. The normal is normalised after the transform, so the bias counts in grid
// units: with bias 0.5 and a grid normal of (0, 0, 2), l is 2 and the point moves by 0.5 along z.
KUtils::Vector TorvaneKovaInstanceMax::InstanceShadeData::getUVW(const KUtils::KovaContext& ctx,
                                                                 int) {
    VolumeShaderKova& v = *owner.volume;
    TrnVolume::GridTM w2g;
    v.worldToGridTMAt(float(ctx.shutterTime), w2g);
    TrnVolume::Vector p = w2g.apply(ctx.hitPoint);
    const float bias = v.params.bias;
    if (std::fabs(bias) > 1e-6f) {
        TrnVolume::Vector n = w2g.applyVector(ctx.shadingNormal);
        const float l = std::sqrt(KUtils::dot(n, n));
        // A normal that collapses to zero length skips the shift, which avoids dividing by zero.
        if (l > 0.0f) {
            p = p - n * (bias / l);
        }
    }
    return p;
}

void VolumeShaderKovaInstanceMax::frameBegin(TimeValue t, KUtils::KovaCore* core) {
    // The base runs first, so the stores are sized and their ids cleared before the data for this
    // frame is prepared.
    TorvaneKovaInstanceMax::frameBegin(t, core);
    GridRenderServices* services = gridRenderServices();
    if (!services || !host) {
        return;
    }
    TorvaneParams* params = services->getGridParamsFromNode(node);
    if (!params) {
        return;
    }
    const int rendMode = readInt(params, "rendMode");
    const bool visible = node && node->Renderable() && !node->IsHidden(0, TRUE);
    // Hidden or non-renderable nodes are still prepared when both light parameters are set,
    // because their lights are to persist.
    const bool persistent = readInt(params, "al_enable") && readInt(params, "persistlights");
    // Modes 1 to 3 are refreshed here at each frame's time; mode 0 grids keep what
    // newRenderInstance prepared.
    if (services->findVolumeGridAtmosphere() && (visible || persistent) && rendMode >= 1 &&
        rendMode <= 3) {
        auto* component = static_cast<RendComponentRenderState*>(host->hostState.gridComponent);
        services->prepareRenderData(component, host, double(t), rendMode <= 2,
                                    kPrepareAtmosphereActive);
        if (host->outOfMemory) {
            services->reportRenderInitOutOfMemory();
            return;
        }
    }
}

LightKovaInstanceMax::~LightKovaInstanceMax() {
    // Once newLightInstance has succeeded, this array is the one the base list points to. The base
    // destructor runs after this body, so the list is emptied to keep it from finding the freed
    // pointer.
    KUtils::vfree(lightArray);
    // The base's list is the same array.
    lights = {};
}

LightKovaInstanceMax* newLightInstance(bool lightMode, INode* node) {
    if (!lightMode || !isKovaRendererCurrent()) {
        return nullptr;
    }
    if (!node || !node->Renderable() || node->IsHidden(0, TRUE)) {
        return nullptr;
    }
    auto* inst = new (std::nothrow) LightKovaInstanceMax;
    if (!inst) {
        return nullptr;
    }
    inst->objToWorld.IdentityMatrix();
    inst->objToCam.IdentityMatrix();
    inst->objToWorldClose.IdentityMatrix();
    inst->objToCamClose.IdentityMatrix();
    inst->box.Init();
    inst->shadeMult = 1.0f;
    inst->shadeMult2 = 0.5f;
    inst->validity = FOREVER;
    if (inst->objectName != "TorvaneFD") {
        inst->objectName = "TorvaneFD";
    }
    inst->visibility = 1;
    using Get = KUtils::RenderGlobalContext* (*)(int);
    // The render global context is reached through an export resolved at run time; if the module
    // or symbol is not found, get stays null and the function fails through the branch below.
    auto get = reinterpret_cast<Get>(
        KUtils::resolveExport("krender2020.dlr", KUtils::kRenderGlobalContext2Symbol));
    KUtils::RenderGlobalContext* context = get ? get(0) : nullptr;
    if (!context || !context->registerInstance(inst, node)) {
        // The array has not been taken over yet and lightArray is still null, so the destructor
        // would not release a partly filled list. It is freed and cleared here before the delete.
        KUtils::vfree(inst->lights.array);
        inst->lights = {};
        delete inst;
        return nullptr;
    }
    // Takes over the filled list. Capacity equals count because the array is treated as exactly
    // full; NumLights and Light answer from these copies.
    inst->lightCount = inst->lights.count;
    inst->lightCapacity = inst->lights.count;
    inst->lightArray = inst->lights.array;
    return inst;
}

// ---- progress ----

RenderProgressHelperKova* getProgressHelper() {
    return g_progress;
}

KUtils::ProgressCallback* kovaProgressCallback() {
    // A cached callback is handed out only while the production renderer is still of the expected
    // class. With another renderer current the answer is null, but the cache is kept for when the
    // user switches back.
    if (g_progressCallback) {
        Interface* ip = GetCOREInterface();
        Renderer* r = ip ? ip->GetProductionRenderer() : nullptr;
        return r && r->ClassID() == KUtils::kProductionRendererClassId ? g_progressCallback
                                                                       : nullptr;
    }
    using Get = KUtils::ProgressCallback* (*)();
    // A failed lookup is not remembered, so the next call searches again.
    if (auto get = reinterpret_cast<Get>(rendererExport(KUtils::kKovaProgressCallbackSymbol))) {
        g_progressCallback = get();
    }
    return g_progressCallback;
}

void resetProgressCallbackCache() {
    g_progressCallback = nullptr;
}

bool RenderProgressHelperKova::isAborted() {
    KUtils::ProgressCallback* cb = kovaProgressCallback();
    // Without a callback the render counts as not aborted.
    return cb && cb->isAborted();
}

void RenderProgressHelperKova::setProgress(unsigned value) {
    if (KUtils::ProgressCallback* cb = kovaProgressCallback()) {
        cb->reportProgress(int32_t(value));
    }
}

void RenderProgressHelperKova::report(const char* text) {
    if (!text) {
        return;
    }
    if (TRNUtils::isGuiThread()) {
        TRNUtils::trnMessageBox(text, 16, nullptr, nullptr, nullptr, 0, nullptr);
        return;
    }
    // Off the GUI thread, text is dropped if no callback is available.
    if (KUtils::ProgressCallback* cb = kovaProgressCallback()) {
        cb->textMessage(text);
    }
}

// ---- render-time questions ----

bool getNodeMoblurInterval(TimeValue t, INode* node, TimeValue* start, TimeValue* end, bool* flag) {
    *flag = false;
    *start = *end = t;
    // The outputs already hold the empty interval [t, t] and a false flag here, so an early return
    // leaves them defined.
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    if (!ctx || !ctx->core || !ctx->renderer) {
        return false;
    }
    KUtils::KovaCore* core = ctx->core;
    if (core->getRenderHost()->channels.findByAlias(113) >= 0) {
        *flag = true;
    }
    const DriverSettings settings = driverSettings();
    const bool on = settings.valid && settings.motionBlur;
    const double T = GetTicksPerFrame();
    double s = 0, e = 0;
    // The node's own interval is tried first, then the frame shutter. Both are absolute frame
    // times: with 160 ticks per frame, s = 10.25 becomes tick 1640. Fractions of a tick are cut
    // towards zero.
    if (driverMoblurInterval(node, core, s, e) || driverFrameShutter(s, e)) {
        *start = TimeValue(std::trunc(s * T));
        *end = TimeValue(std::trunc(e * T));
    } else if (settings.valid) {
        // The fallback is relative to t, with duration and centre in frames. For t = 1600, 160
        // ticks per frame, duration 0.5 and centre 0, the interval runs from 1560 to 1640.
        const double d = settings.motionBlurDuration, c = settings.motionBlurCentre;
        *start = t + TimeValue(std::trunc((c - 0.5 * d) * T));
        *end = t + TimeValue(std::trunc((c + 0.5 * d) * T));
    }
    // The interval is filled in even when motion blur is off, so callers need this result to
    // decide whether to use it.
    return on;
}

void getRenderNodeTM(INode* node, TimeValue t, Matrix3* out) {
    if (!node) {
        out->IdentityMatrix();
        return;
    }
    const Matrix3 tm = node->GetObjectTM(t);
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    // When the extension exists it does the whole adjustment on a row copy of the matrix; the
    // scene offset and the gizmos below are then not applied.
    if (KUtils::SceneOffsetService* ext = extensionOf(ctx ? ctx->core : nullptr)) {
        float rows[4][3];
        for (int i = 0; i < 4; ++i) {
            const Point3 r = tm.GetRow(i);
            rows[i][0] = r.x, rows[i][1] = r.y, rows[i][2] = r.z;
        }
        ext->applyParentTransform(rows, 0.0);
        for (int i = 0; i < 4; ++i) {
            out->SetRow(i, Point3(rows[i][0], rows[i][1], rows[i][2]));
        }
        return;
    }
    Matrix3 m = tm;
    if (ctx && ctx->core) {
        const float* offset = ctx->core->config().sceneOffset;
        // Moves the node into the renderer's offset space: a translation of (100, 0, 0) with an
        // offset of (90, 0, 0) becomes (10, 0, 0). The gizmos are applied afterwards and so
        // receive the shifted matrix.
        m.SetTrans(m.GetTrans() - Point3(offset[0], offset[1], offset[2]));
    }
    if (HostUtilities* u = hostUtilities()) {
        u->applyXFormGizmos(node, t, m);
    }
    *out = m;
}

// c estimates how many volumes the level limit can cover, at least 1. With 1000 levels and a
// diagonal of 50, c is 20: 15 shaders give 0, while 30 shaders give 1000 x 128 / 20 = 6400. Ten
// shaders or fewer, or c of 128 and up, never warn. Without a positive diagonal, c is the level
// limit itself.
int transparencyWarningValue(int maxLevels, int shaderCount, int largestDiagonal) {
    if (shaderCount <= 10) {
        return 0;
    }
    const int c = std::max(1, largestDiagonal > 0 ? maxLevels / largestDiagonal : maxLevels);
    if (c >= 128 || shaderCount <= c) {
        return 0;
    }
    // Multiplied in 64 bits because maxLevels x 128 can exceed an int before the division.
    return int(int64_t(maxLevels) * 128 / c);
}

void warnTransparencyLevels(RendComponentRenderState* component) {
    GridRenderServices* services = gridRenderServices();
    IAtmosphereMax* atmosphere = services ? services->findVolumeGridAtmosphere() : nullptr;
    if (!atmosphere || !component) {
        return;
    }
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    const DriverSettings settings = driverSettings();
    // -1 stands for an unknown limit when there is no render core or no valid driver settings.
    const int M = ctx && ctx->core && settings.valid ? settings.maxTransparencyLevels : -1;
    // Stored before the early returns below, so the atmosphere gets the limit even when no warning
    // follows.
    atmosphere->maxTransparencyLevels = M;
    // The volume tree's step count is read only once the atmosphere has been prepared.
    if (!atmosphere->prepared) {
        return;
    }
    const int v =
        transparencyWarningValue(M, component->shaderCount, atmosphere->volumeTree().maxMarchSteps);
    if (v == 0) {
        return;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "To get better results with Volumetric mode rendering for many instances,\nyou "
                  "may need to increase the Max transparency levels of Kova above %d.",
                  v);
    services->showMutableMessage(component, text, 39, 1);
}

} // namespace TrnRender
