// Texture maps of the host: Texmap (a map evaluated under a shade context), the UV generator
// that maps a context's UVW through tiling, offset, wrap and mirror and calls a MapSampler at the
// result, and the host's stand-in maps. Every stand-in is safe to evaluate from any number of
// threads at once: EvalColor and EvalMono change nothing; Update, which may read files, runs
// before a render on one thread.
#pragma once

#include "platform/host/mtl.h"
#include "platform/host/shade_context.h"

#include <cstdint>
#include <string>
#include <vector>

// Where a UV generator takes its coordinates.
constexpr int UVWSRC_EXPLICIT = 0; // a map channel
constexpr int UVWSRC_OBJXYZ = 2;   // the object-space point
constexpr int UVWSRC_WORLDXYZ = 3; // the world-space point

// Tiling flags.
constexpr int U_WRAP = 1 << 0;
constexpr int V_WRAP = 1 << 1;
constexpr int U_MIRROR = 1 << 2;
constexpr int V_MIRROR = 1 << 3;

// What a UV generator samples at the mapped coordinates (6 operations).
class MapSampler {
public:
    virtual ~MapSampler() = default;
    virtual AColor Sample(ShadeContext& sc, Point3 uv) = 0;
    // The sample filtered over the footprint du, dv; the plain sample by default.
    virtual AColor SampleFilter(ShadeContext& sc, Point3 uv, Point3 du, Point3 dv) {
        return Sample(sc, uv);
    }
    virtual float SampleMono(ShadeContext& sc, Point3 uv) {
        AColor c = Sample(sc, uv);
        return (c.r + c.g + c.b) / 3.0f;
    }
    virtual float SampleMonoFilter(ShadeContext& sc, Point3 uv, Point3 du, Point3 dv) {
        return SampleMono(sc, uv);
    }
    virtual void SetTileNumbers(int iu, int iv) {}
};

class UVGen : public MtlBase {
public:
    SClass_ID SuperClassID() override { return UVGEN_CLASS_ID; }
    virtual AColor EvalUVMap(ShadeContext& sc, MapSampler* sampler, BOOL filter = TRUE) = 0;
    virtual float EvalUVMapMono(ShadeContext& sc, MapSampler* sampler, BOOL filter = TRUE) = 0;
    // The mapped UVW of sc and its change over a pixel.
    virtual void GetUV(ShadeContext& sc, Point3& uv, Point3& duv) = 0;
    virtual void GetUVTransform(Matrix3& tm) = 0;
    virtual int GetCoordMapping(int) = 0;
    virtual void SetCoordMapping(int mapping) = 0;
    virtual int GetMapChannel() = 0;
    virtual void SetMapChannel(int channel) = 0;
    // On: u and v repeat; off: both are clamped to [0, 1] (mirroring off as well).
    virtual void SetWrap(BOOL on) = 0;
    // The real-world map size switch (recorded; the stand-in's maps scale by tiling only).
    virtual void EnableRealWorldScale(BOOL on) = 0;
};

// The standard generator: (u, v) from the source, then u' = u * uTile + uOffset (v alike); with
// wrap the result repeats over [0, 1), with mirror every other tile is reflected, with neither
// it is clamped to [0, 1]. The footprint scales by the tiling.
class StdUVGen : public UVGen {
public:
    Class_ID ClassID() override { return Class_ID(0x0000100, 0); }
    // The host's own maps keep no data of their own in saved scenes: their blocks carry it.
    IOResult Save(ISave*) override { return IO_OK; }
    IOResult Load(ILoad*) override { return IO_OK; }
    void GetClassName(MSTR& s) override { s = u"StdUVGen"; }
    AColor EvalUVMap(ShadeContext& sc, MapSampler* sampler, BOOL filter = TRUE) override;
    float EvalUVMapMono(ShadeContext& sc, MapSampler* sampler, BOOL filter = TRUE) override;
    void GetUV(ShadeContext& sc, Point3& uv, Point3& duv) override;
    void GetUVTransform(Matrix3& tm) override;
    int GetCoordMapping(int) override { return mapping_; }
    void SetCoordMapping(int mapping) override { mapping_ = mapping; }
    int GetMapChannel() override { return channel_; }
    void SetMapChannel(int channel) override { channel_ = channel; }
    void SetWrap(BOOL on) override { tiling = on ? U_WRAP | V_WRAP : 0; }
    void EnableRealWorldScale(BOOL on) override {
        realWorldScale = on != FALSE;
        ++realWorldScaleCalls;
    }
    // A dialog of this generator (no rollout of its own); SetDlgThing binds it to another one.
    ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) override;
    BOOL SetDlgThing(ParamDlg* dlg) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    bool realWorldScale = false;
    int realWorldScaleCalls = 0;

    void SetUScl(float s) { uTile = s; }
    void SetVScl(float s) { vTile = s; }
    void SetUOffs(float o) { uOffset = o; }
    void SetVOffs(float o) { vOffset = o; }
    void SetTextureTiling(int flags) { tiling = flags; }
    int GetTextureTiling() const { return tiling; }

    float uTile = 1.0f, vTile = 1.0f;
    float uOffset = 0.0f, vOffset = 0.0f;
    int tiling = U_WRAP | V_WRAP;

private:
    int mapping_ = UVWSRC_EXPLICIT;
    int channel_ = 1;
};

// A new standard generator (the caller owns it).
StdUVGen* GetNewDefaultUVGen();

class Texmap : public MtlBase {
public:
    SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
    virtual AColor EvalColor(ShadeContext& sc) = 0;
    // The mean of the colour's three channels by default.
    virtual float EvalMono(ShadeContext& sc);
    virtual Point3 EvalNormalPerturb(ShadeContext& sc) { return Point3(); }
    virtual UVGen* GetTheUVGen() { return nullptr; }
    virtual int GetUVWSource() { return UVWSRC_EXPLICIT; }
    virtual int GetMapChannel() { return 1; }
    virtual void GetUVTransform(Matrix3& tm) { tm = Matrix3(); }
};

namespace KovaHost {

// Stand-in maps: class ids of the host's own.
constexpr Class_ID CONSTANT_MAP_CLASS_ID(0x4B564810, 1);
constexpr Class_ID CHECKER_MAP_CLASS_ID(0x4B564810, 2);
constexpr Class_ID UVECHO_MAP_CLASS_ID(0x4B564810, 3);
constexpr Class_ID POINTFUNC_MAP_CLASS_ID(0x4B564810, 4);
constexpr Class_ID OCEAN_MAP_CLASS_ID(0x57e51fcd, 0x337f3717);
constexpr Class_ID BITMAP_MAP_CLASS_ID(0x6769144b, 0x02c1017d);
constexpr int kMaxOceanWaves = 64;

// A map through a StdUVGen: its EvalColor samples sample() at the generator's coordinates.
class UVMappedTexmap : public Texmap, protected MapSampler {
public:
    UVMappedTexmap();
    ~UVMappedTexmap() override;
    // The host's own maps keep no data of their own in saved scenes: their blocks carry it.
    IOResult Save(ISave*) override { return IO_OK; }
    IOResult Load(ILoad*) override { return IO_OK; }
    AColor EvalColor(ShadeContext& sc) override;
    float EvalMono(ShadeContext& sc) override;
    UVGen* GetTheUVGen() override { return uvGen_; }
    StdUVGen& uvGen() { return *uvGen_; }
    int GetMapChannel() override { return uvGen_->GetMapChannel(); }
    void GetUVTransform(Matrix3& tm) override { uvGen_->GetUVTransform(tm); }

protected:
    AColor Sample(ShadeContext& sc, Point3 uv) override = 0;

private:
    StdUVGen* uvGen_;
};

class ConstantMap : public Texmap {
public:
    Class_ID ClassID() override { return CONSTANT_MAP_CLASS_ID; }
    // The host's own maps keep no data of their own in saved scenes: their blocks carry it.
    IOResult Save(ISave*) override { return IO_OK; }
    IOResult Load(ILoad*) override { return IO_OK; }
    void GetClassName(MSTR& s) override { s = u"Constant"; }
    AColor EvalColor(ShadeContext&) override { return AColor(color); }
    Color color{0.5f, 0.5f, 0.5f};
};

// color1 where floor(u / size) + floor(v / size) is even, else color2. size must be > 0.
class CheckerMap : public UVMappedTexmap {
public:
    Class_ID ClassID() override { return CHECKER_MAP_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Checker"; }
    Color color1{0, 0, 0};
    Color color2{1, 1, 1};
    float size = 0.5f;

protected:
    AColor Sample(ShadeContext& sc, Point3 uv) override;
};

// The mapped (u, v, w) as a colour.
class UVEchoMap : public UVMappedTexmap {
public:
    Class_ID ClassID() override { return UVECHO_MAP_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"UVEcho"; }

protected:
    AColor Sample(ShadeContext& sc, Point3 uv) override { return AColor(uv.x, uv.y, uv.z, 1); }
};

// Bands of the world point: 0.5 + 0.5 sin(frequency * (x + y + z)) in every channel.
class PointFunctionMap : public Texmap {
public:
    Class_ID ClassID() override { return POINTFUNC_MAP_CLASS_ID; }
    // The host's own maps keep no data of their own in saved scenes: their blocks carry it.
    IOResult Save(ISave*) override { return IO_OK; }
    IOResult Load(ILoad*) override { return IO_OK; }
    void GetClassName(MSTR& s) override { s = u"PointFunction"; }
    AColor EvalColor(ShadeContext& sc) override;
    float frequency = 1.0f;
};

// The class id of the ocean map's own shade context, and what such a context offers besides:
// a filter width (world units; -1 until set). A context with that class id that also derives
// from OceanFilterWidth is read by the ocean map.
constexpr Class_ID OCEAN_SAMPLER_CLASS_ID(0x67dd67a2, 0x17a24835);
class OceanFilterWidth {
public:
    virtual ~OceanFilterWidth() = default;
    virtual float FilterWidth() const = 0;
};

// A sum of directional sine waves over the world (x, y): wave i has a direction and phase from
// the seed, wavelength wavelength / (1 + i) and amplitude amplitude / (1 + i). EvalMono is the
// height; under an ocean sampler context with a positive filter width the waves shorter than it
// are left out.
class OceanMap : public Texmap {
public:
    Class_ID ClassID() override { return OCEAN_MAP_CLASS_ID; }
    // The host's own maps keep no data of their own in saved scenes: their blocks carry it.
    IOResult Save(ISave*) override { return IO_OK; }
    IOResult Load(ILoad*) override { return IO_OK; }
    void GetClassName(MSTR& s) override { s = u"Ocean"; }
    AColor EvalColor(ShadeContext& sc) override;
    float EvalMono(ShadeContext& sc) override;
    // Sets the parameters; false (nothing changed) for waves outside 1..64 or a wavelength <= 0.
    bool setWaves(int waves, float amplitude, float wavelength, uint32_t seed);
    // The height at (x, y) with the waves shorter than filterWidth left out (<= 0: none).
    float height(float x, float y, float filterWidth) const;
    int waves() const { return int(waves_.size()); }

private:
    struct Wave {
        float dx, dy, k, phase, amplitude, wavelength;
    };
    std::vector<Wave> waves_;
};

} // namespace KovaHost
