// What a hit tells shading about its surface and object, asked by interface id: the shade data
// (object ids, mapping channels' UVW and its derivatives), the shade instance (object <-> world
// at the ray's time, velocity) and the UVW generator. Operations in slot order, after
// PluginBase's or PluginInterface's. The core's meshes answer all of them (core_mesh.h).
#pragma once

#include "core/plugin_base.h"
#include "core/trace_types.h"

#include <cstdint>

namespace KUtils {

class KovaContext;

constexpr int64_t kDefaultShadeDataId = 0xFFFF0002;
constexpr int64_t kDefaultShadeInstanceId = 0xFFFF0001;
constexpr int64_t kObjectShadeInstanceId = 2006012001; // 0x77915061
constexpr int64_t kMappedSurfaceId = 0x77780010;
constexpr int64_t kReferencedSurfaceId = 0x77A1300C;
constexpr int64_t kUVWGenId = 2014021801;
constexpr int kMaxUVWChannels = 16;

// The three basis vectors of a mapping channel (dP/du, dP/dv, dP/dw) and its UVW point.
struct UVWBlock {
    Vector basis[3];
    Vector point;
};

class DefaultKovaShadeData : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kDefaultShadeDataId); }
    const char* getExtensionName() const override { return "EXT_DEFAULT_SHADE_DATA"; }
    // 5: the object id of the hit (the node's id).
    virtual int getObjectId(const KovaContext& ctx) = 0;
    // 6: the render id.
    virtual int getRenderId(const KovaContext& ctx) = 0;
    // 7: the light-select index, -1 for none.
    virtual int getLightSelectIndex(const KovaContext& ctx) { return -1; }
};

class MappedSurface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kMappedSurfaceId); }
    const char* getExtensionName() const override { return "EXT_MAPPED_SURFACE"; }
    // 5: the channel's basis and UVW point; false (zeros) for a channel the surface lacks.
    virtual bool getUVWBlock(const KovaContext& ctx, int channel, UVWBlock& out, int extra) = 0;
    // 6
    virtual Vector getUVW(const KovaContext& ctx, int channel) = 0;
    // 7
    virtual void mappedNotify(const KovaContext& ctx) {}
    // 8, 9: -1 unless a surface says otherwise; 10: a zero vector.
    virtual int mappedQuery0(const KovaContext& ctx) { return -1; }
    virtual int mappedQuery1(const KovaContext& ctx) { return -1; }
    virtual Vector mappedVector(const KovaContext& ctx) { return Vector(); }
};

// The shade data of a hit: a PluginBase whose getInterface answers kDefaultShadeDataId with its
// DefaultKovaShadeData part (then its attached interfaces).
class ShadeData : public PluginBase {
public:
    // 5: the UVW point of a channel (zero when the surface has none).
    virtual Vector getUVW(const KovaContext& ctx, int channel) { return Vector(); }
    // 6: dUVW/dx and dUVW/dy from the context's position differentials.
    virtual void getUVWDerivs(const KovaContext& ctx, int channel, Vector out[2], int extra) {
        out[0] = out[1] = Vector();
    }
    // 7: dP/du, dP/dv and dP/dw.
    virtual void getUVWBases(const KovaContext& ctx, int channel, Vector out[3], int extra) {
        out[0] = out[1] = out[2] = Vector();
    }
    // 8: the bump normal of a channel.
    virtual Vector getBumpNormal(const KovaContext& ctx, int channel) { return Vector(); }
    // 9: the face's material id.
    virtual int getMaterialId(const KovaContext& ctx) { return 0; }
};

class ShadeInstance : public PluginBase {};

class DefaultKovaShadeInstance : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kDefaultShadeInstanceId); }
    const char* getExtensionName() const override { return "EXT_DEFAULT_SHADE_INSTANCE"; }
};

// Object <-> world at the ray's time.
class ObjectShadeInstance : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kObjectShadeInstanceId); }
    const char* getExtensionName() const override { return "EXT_OBJECT_SHADE_INSTANCE"; }
    // 5..8
    virtual void worldToObjectDir(Vector& out, const KovaContext& ctx, const Vector& in) = 0;
    virtual void worldToObjectPoint(Vector& out, const KovaContext& ctx, const Vector& in) = 0;
    virtual void objectToWorldDir(Vector& out, const KovaContext& ctx, const Vector& in) = 0;
    virtual void objectToWorldPoint(Vector& out, const KovaContext& ctx, const Vector& in) = 0;
    // 9: the hit point's world velocity, in units per shutter interval.
    virtual void getVelocity(Vector& out, const KovaContext& ctx) = 0;
    // 10: a world normal in object space (unit).
    virtual void normalToObject(Vector& out, const KovaContext& ctx, const Vector& in) = 0;
    // 11: the object's origin in world space.
    virtual void objectOrigin(Vector& out, const KovaContext& ctx) = 0;
};

// The surface a hit stands for, where it differs from the hit point (a volume's isosurface
// pulled back along its normal).
class ReferencedSurface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kReferencedSurfaceId); }
    const char* getExtensionName() const override { return "EXT_REFERENCED_SURFACE"; }
    // 5: the point on the surface that stands for the context's hit.
    virtual Vector getSurfacePoint(const KovaContext& ctx) = 0;
};

// UVW and its screen derivatives of a point, for texture lookups.
class UVWGenInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kUVWGenId); }
    const char* getExtensionName() const override { return "EXT_UVWGEN"; }
    // 5
    virtual bool getUVW(const KovaContext& ctx, Vector& out) = 0;
    // 6: the UVW, then (du/dx, du/dy, 0) and (dv/dx, dv/dy, 0).
    virtual bool getUVWDerivatives(const KovaContext& ctx, Vector out[3], int extra) = 0;
    // 7: the inverse of the channel's normalised basis (identity and false without shade data).
    virtual bool getUVWTransform(const KovaContext& ctx, TraceTransform& out, int extra) = 0;
    // 8
    virtual bool uvwGenFlag() { return false; }
};

} // namespace KUtils
