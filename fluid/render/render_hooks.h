// The render hook table: the only road from the volume grid object to the render code. The grid
// object owns the table and calls small bridges; each bridge refills the table and calls its
// entry only while the host's current renderer is one of the two Kova renderer classes, so a
// scene rendered by another renderer never reaches render code.
//
// The entries are stored as untyped function pointers and cast back to their signature by the
// bridge of the entry (a function-pointer round trip keeps the value).
#pragma once

#include "core/char_string.h"
#include "platform/host/max_math.h"
#include "platform/host/max_types.h"
#include "platform/krender/kova_shade_context.h"

#include <array>
#include <cstdint>

class INode;
class ShadeContext;
class IVolumeShader3dsMax;
class IAtmosphereMax;
class TorvaneParams;
struct RendComponentRenderState;
namespace TrnVolume {
class VolumeShader;
}
namespace KUtils {
class KRenderObject;
class KovaContext;
} // namespace KUtils
namespace TrnRender {
class RenderProgressHelperKova;
}

namespace TrnRender {

constexpr int kRenderHookCount = 18;
using RenderHookFn = void (*)();
using RenderHookTable = std::array<RenderHookFn, kRenderHookCount>;

// Entry indices; 6, 7 and 12 stay empty.
enum RenderHookEntry : int {
    kHookNewFireLightsDesc = 0,
    kHookNewHostVolumeShader = 1,
    kHookDeleteHostVolumeShader = 2,
    kHookDeleteVolumeShader = 3,
    kHookGetRenderObject = 4,
    kHookFreeRenderObject = 5,
    kHookNodeMoblurInterval = 8,
    kHookRenderNodeTM = 9,
    kHookWarnTransparencyLevels = 10,
    kHookShadeAtmosphere = 11,
    kHookResolveAssetPath = 13,
    kHookShadeContextThreadIndex = 14,
    kHookShadeContextTime = 15,
    kHookMesherCamera = 16,
    kHookProgressHelper = 17,
};

// The signatures of the entries.
using NewFireLightsDescFn = void* (*)(INode* node, IVolumeShader3dsMax* shader);
using NewHostVolumeShaderFn = IVolumeShader3dsMax* (*)(INode* node, TorvaneParams* params);
using DeleteHostVolumeShaderFn = void (*)(IVolumeShader3dsMax* shader);
using DeleteVolumeShaderFn = void (*)(TrnVolume::VolumeShader* shader);
using GetRenderObjectFn = KUtils::KRenderObject* (*)(RendComponentRenderState* component);
using FreeRenderObjectFn = void (*)(RendComponentRenderState* component);
using NodeMoblurIntervalFn = bool (*)(TimeValue t, INode* node, TimeValue* start, TimeValue* end,
                                      bool* channelFlag);
using RenderNodeTMFn = void (*)(INode* node, TimeValue t, Matrix3* out);
using WarnTransparencyLevelsFn = void (*)(RendComponentRenderState* component);
using ShadeAtmosphereFn = bool (*)(IAtmosphereMax* atmosphere, ShadeContext* sc, const Point3* p0,
                                   const Point3* p1, Color* colour, Color* transparency);
using ResolveAssetPathFn = void (*)(KUtils::CharString* path);
using ShadeContextThreadIndexFn = void (*)(ShadeContext* sc, int* index);
using ShadeContextTimeFn = void (*)(ShadeContext* sc, float* time);
using ProgressHelperFn = RenderProgressHelperKova* (*)();

// The Kova renderer's host shade context and what it offers.
using KUtils::kKovaShadeContextClassId;
using KUtils::KovaShadeContextAccess;

// Fills the table with this module's callbacks (the same values every time).
void installRenderHooks(RenderHookTable& table);
// The grid object's table (one per module), refilled by every bridge.
RenderHookTable& renderHookTable();

// Whether the current renderer, when one exists (none is created), has class id (0x73bab286,
// 0x77f8fd0c) or (0x698a4b98, 0x4edd05f5). The bridges below call their entry only then.
bool isKovaRendererCurrent();

// The bridges: null / false / nothing when the renderer check fails or the entry is empty.
void* bridgeNewFireLightsDesc(INode* node, IVolumeShader3dsMax* shader);
IVolumeShader3dsMax* bridgeNewHostVolumeShader(INode* node, TorvaneParams* params);
void bridgeDeleteHostVolumeShader(IVolumeShader3dsMax* shader);
KUtils::KRenderObject* bridgeGetRenderObject(RendComponentRenderState* component);
void bridgeFreeRenderObject(RendComponentRenderState* component);
// False (the caller then uses its own computation) when the check fails or the entry is empty.
bool bridgeNodeMoblurInterval(TimeValue t, INode* node, TimeValue* start, TimeValue* end,
                              bool* channelFlag, bool* result);
bool bridgeRenderNodeTM(INode* node, TimeValue t, Matrix3* out);
void bridgeWarnTransparencyLevels(RendComponentRenderState* component);
RenderProgressHelperKova* bridgeProgressHelper();
// The atmosphere's shade call: it has recognised the Kova shade context, so no renderer check.
bool gatherLightsHook(IAtmosphereMax* atmosphere, ShadeContext* sc, const Point3* p0,
                      const Point3* p1, Color* colour, Color* transparency);

// Entries 13 to 15 (no bridge calls them).
void resolveAssetPath(KUtils::CharString* path);
void getShadeContextThreadIndex(ShadeContext* sc, int* index);
void getShadeContextTime(ShadeContext* sc, float* time);

} // namespace TrnRender
