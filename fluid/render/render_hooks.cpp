/*
 * Carries calls from the volume grid object to the render code through a shared table of
 * type-erased function pointers. A bridge asks entryOf for its entry, which refills the table,
 * checks the current renderer and casts the pointer back; the bridge then calls it or gives its
 * empty answer. The atmosphere's call takes the same road without the renderer check. The last
 * functions are table entries themselves, which leave their output alone when the context they
 * need is absent.
 */
#include "fluid/render/render_hooks.h"

#include "fluid/render/atmos.h"
#include "fluid/render/fire_lights_max.h"
#include "fluid/render/host_utilities.h"
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_objects.h"
#include "platform/host/interface.h"
#include "platform/host/shade_context.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"

namespace TrnRender {

namespace {

// Naming the signature at each use makes the compiler check the function against it before the
// type is lost. The cast back must name the same signature, since calling through another type is
// undefined.
template <class F>
RenderHookFn erase(F f) {
    return reinterpret_cast<RenderHookFn>(f);
}

// The entry as its signature when the renderer check passes and the entry is filled.
template <class F>
F entryOf(int index) {
    // The refill comes before the renderer check, so the table is up to date even when the answer
    // is null.
    RenderHookTable& table = renderHookTable();
    installRenderHooks(table);
    if (!isKovaRendererCurrent()) {
        return nullptr;
    }
    return reinterpret_cast<F>(table[size_t(index)]);
}

} // namespace

RenderHookTable& renderHookTable() {
    // A local static is initialised once, even when threads arrive together, and the braces make
    // its entries null until the first install.
    static RenderHookTable table{};
    return table;
}

static void fillRenderHooks(RenderHookTable& table);

void installRenderHooks(RenderHookTable& table) {
    // Bridges refill the table on every call, also from render threads at once (the atmosphere
    // shades segments through entry 11): an entry is written only when its value changes, so a
    // refill never empties an entry another thread is reading.
    RenderHookTable wanted{};
    // The fill starts by clearing its target, so it works on a local table and the shared one
    // never passes through that empty state.
    fillRenderHooks(wanted);
    // On a repeat call the fixed entries compare equal and are left alone. Entry 16 is the one
    // that can differ, as it follows the host utilities installed at the time.
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] != wanted[i]) {
            table[i] = wanted[i];
        }
    }
}

static void fillRenderHooks(RenderHookTable& table) {
    // Entries not assigned below must read as null, because callers take null to mean there is
    // nothing to call. That includes entry 16 while no host utilities are installed.
    table.fill(nullptr);
    // 16 is the mesher's, through the installed host utilities.
    table[kHookNewFireLightsDesc] = erase<NewFireLightsDescFn>(&newFireLightsDesc);
    table[kHookNewHostVolumeShader] = erase<NewHostVolumeShaderFn>(&newHostVolumeShader);
    table[kHookDeleteHostVolumeShader] = erase<DeleteHostVolumeShaderFn>(&deleteHostVolumeShader);
    table[kHookDeleteVolumeShader] = erase<DeleteVolumeShaderFn>(&deleteVolumeShader);
    table[kHookGetRenderObject] = erase<GetRenderObjectFn>(&getRenderObject);
    table[kHookFreeRenderObject] = erase<FreeRenderObjectFn>(&freeRenderObject);
    table[kHookNodeMoblurInterval] = erase<NodeMoblurIntervalFn>(&getNodeMoblurInterval);
    table[kHookRenderNodeTM] = erase<RenderNodeTMFn>(&getRenderNodeTM);
    table[kHookWarnTransparencyLevels] = erase<WarnTransparencyLevelsFn>(&warnTransparencyLevels);
    table[kHookShadeAtmosphere] = erase<ShadeAtmosphereFn>(&shadeAtmosphereKova);
    table[kHookResolveAssetPath] = erase<ResolveAssetPathFn>(&resolveAssetPath);
    table[kHookShadeContextThreadIndex] =
        erase<ShadeContextThreadIndexFn>(&getShadeContextThreadIndex);
    table[kHookShadeContextTime] = erase<ShadeContextTimeFn>(&getShadeContextTime);
    table[kHookProgressHelper] = erase<ProgressHelperFn>(&getProgressHelper);
    if (HostUtilities* u = hostUtilities()) {
        table[kHookMesherCamera] = u->mesherCameraHook();
    }
}

bool isKovaRendererCurrent() {
    Interface* core = GetCOREInterface();
    // Asking must not make a renderer: a scene without one renders nothing of ours.
    Renderer* r = core ? core->GetCurrentRenderer(false) : nullptr;
    // A missing core interface and a missing renderer both end here, so either one keeps the
    // bridges from calling their entries.
    if (!r) {
        return false;
    }
    const Class_ID id = r->ClassID();
    return id == Class_ID(0x73bab286, 0x77f8fd0c) || id == Class_ID(0x698a4b98, 0x4edd05f5);
}

// Null can mean that the entry was not called or that the entry itself returned null; the caller
// cannot tell which.
void* bridgeNewFireLightsDesc(INode* node, IVolumeShader3dsMax* shader) {
    auto f = entryOf<NewFireLightsDescFn>(kHookNewFireLightsDesc);
    return f ? f(node, shader) : nullptr;
}

IVolumeShader3dsMax* bridgeNewHostVolumeShader(INode* node, TorvaneParams* params) {
    auto f = entryOf<NewHostVolumeShaderFn>(kHookNewHostVolumeShader);
    return f ? f(node, params) : nullptr;
}

void bridgeDeleteHostVolumeShader(IVolumeShader3dsMax* shader) {
    if (auto f = entryOf<DeleteHostVolumeShaderFn>(kHookDeleteHostVolumeShader)) {
        f(shader);
    }
}

KUtils::KRenderObject* bridgeGetRenderObject(RendComponentRenderState* component) {
    auto f = entryOf<GetRenderObjectFn>(kHookGetRenderObject);
    return f ? f(component) : nullptr;
}

void bridgeFreeRenderObject(RendComponentRenderState* component) {
    if (auto f = entryOf<FreeRenderObjectFn>(kHookFreeRenderObject)) {
        f(component);
    }
}

// Two answers are kept apart: the return value says whether the entry ran, and *result holds what
// it said. True with *result false means the render code was asked and answered no. When the
// return is false, *result is not written, so it must not be read.
bool bridgeNodeMoblurInterval(TimeValue t, INode* node, TimeValue* start, TimeValue* end,
                              bool* channelFlag, bool* result) {
    auto f = entryOf<NodeMoblurIntervalFn>(kHookNodeMoblurInterval);
    if (!f) {
        return false;
    }
    *result = f(t, node, start, end, channelFlag);
    return true;
}

// The entry returns nothing, so true means only that it was called. On false, out is as the caller
// left it.
bool bridgeRenderNodeTM(INode* node, TimeValue t, Matrix3* out) {
    auto f = entryOf<RenderNodeTMFn>(kHookRenderNodeTM);
    if (!f) {
        return false;
    }
    f(node, t, out);
    return true;
}

void bridgeWarnTransparencyLevels(RendComponentRenderState* component) {
    if (auto f = entryOf<WarnTransparencyLevelsFn>(kHookWarnTransparencyLevels)) {
        f(component);
    }
}

RenderProgressHelperKova* bridgeProgressHelper() {
    auto f = entryOf<ProgressHelperFn>(kHookProgressHelper);
    return f ? f() : nullptr;
}

// Reads the table directly because entryOf would answer null whenever the renderer check fails.
// False stands both for an empty entry and for the entry's own false.
bool gatherLightsHook(IAtmosphereMax* atmosphere, ShadeContext* sc, const Point3* p0,
                      const Point3* p1, Color* colour, Color* transparency) {
    RenderHookTable& table = renderHookTable();
    installRenderHooks(table);
    auto f = reinterpret_cast<ShadeAtmosphereFn>(table[kHookShadeAtmosphere]);
    return f ? f(atmosphere, sc, p0, p1, colour, transparency) : false;
}

// Needs a render context with a core, so outside one the path stays as it is. Resolving happens on
// a copy, and *path changes only when an asset manager exists and resolvePath has returned.
void resolveAssetPath(KUtils::CharString* path) {
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    if (!path || !ctx || !ctx->core) {
        return;
    }
    KUtils::CharString copy(*path);
    if (KUtils::KovaAssetManager* m = KUtils::getKovaAssetManager(ctx->core)) {
        m->resolvePath(copy);
        *path = copy;
    }
}

namespace {
// The class id is compared first, then the cast confirms that the object really offers the access
// interface. Null is an ordinary answer for other shade contexts, and callers must test for it.
KUtils::KovaContext* kovaContextOf(ShadeContext* sc) {
    if (!sc || sc->ClassID() != kKovaShadeContextClassId) {
        return nullptr;
    }
    auto* access = dynamic_cast<KovaShadeContextAccess*>(sc);
    return access ? access->kovaContext() : nullptr;
}
} // namespace

// Writes *index only when the context, the pointer and the thread data are all there. Nothing
// reports a failure, so the caller should set a default beforehand.
void getShadeContextThreadIndex(ShadeContext* sc, int* index) {
    KUtils::KovaContext* ctx = kovaContextOf(sc);
    if (ctx && index && ctx->getThreadData()) {
        *index = int(ctx->getThreadData()->threadDataIndex());
    }
}

// Follows the same rule as the thread index: *time keeps the caller's value when there is no Kova
// context.
void getShadeContextTime(ShadeContext* sc, float* time) {
    KUtils::KovaContext* ctx = kovaContextOf(sc);
    if (ctx && time) {
        *time = float(ctx->getTime());
    }
}

} // namespace TrnRender
