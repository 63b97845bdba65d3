/*
 * Evaluates the host's texture maps under a shade context. For UV-mapped maps, EvalColor hands the
 * map itself to its generator as the sampler; the generator picks a coordinate source, applies
 * tiling and offset, and calls back into the map's Sample. The point-function and ocean maps skip
 * the generator and work from the world-space point. Evaluation only reads the maps' settings,
 * while setWaves rebuilds the ocean's wave list and so must not overlap with it.
 */
#include "platform/host/texmap.h"

#include <algorithm>
#include <cmath>

namespace {

// A tiled coordinate: wrapped into [0, 1), mirrored every other tile, or clamped.
float tile(float x, bool wrap, bool mirror) {
    // Mirroring wins when both flags are set. The coordinate is reduced to a period of 2 and its
    // second half folded back: 1.25 gives 0.75, and -0.25 becomes 1.75, then 0.25.
    if (mirror) {
        float m = x - 2.0f * std::floor(x * 0.5f);
        return m > 1.0f ? 2.0f - m : m;
    }
    if (wrap) {
        return x - std::floor(x);
    }
    return std::clamp(x, 0.0f, 1.0f);
}

} // namespace

void StdUVGen::GetUV(ShadeContext& sc, Point3& uv, Point3& duv) {
    Point3 p, d;
    switch (mapping_) {
    case UVWSRC_OBJXYZ:
        p = sc.PObj();
        d = sc.DPObj();
        break;
    case UVWSRC_WORLDXYZ:
        p = sc.PointTo(sc.P(), REF_WORLD);
        d = sc.VectorTo(sc.DP(), REF_WORLD);
        break;
    // Any mapping value other than the two point sources reads the map channel.
    default:
        p = sc.UVW(channel_);
        d = sc.DUVW(channel_);
        break;
    }
    uv = Point3(tile(p.x * uTile + uOffset, tiling & U_WRAP, tiling & U_MIRROR),
                tile(p.y * vTile + vOffset, tiling & V_WRAP, tiling & V_MIRROR), p.z);
    // The footprint is a size, so a negative tiling must not flip its sign. The offset does not
    // affect it, and w passes through unscaled.
    duv = Point3(d.x * std::fabs(uTile), d.y * std::fabs(vTile), d.z);
}

AColor StdUVGen::EvalUVMap(ShadeContext& sc, MapSampler* sampler, BOOL filter) {
    if (!sampler) {
        return AColor(0, 0, 0, 0);
    }
    Point3 uv, duv;
    GetUV(sc, uv, duv);
    // Filtering needs the consent of both the caller and the context. The footprint is passed as
    // two axis-aligned vectors, one along u and one along v.
    if (filter && sc.filterMaps) {
        return sampler->SampleFilter(sc, uv, Point3(duv.x, 0, 0), Point3(0, duv.y, 0));
    }
    return sampler->Sample(sc, uv);
}

float StdUVGen::EvalUVMapMono(ShadeContext& sc, MapSampler* sampler, BOOL filter) {
    if (!sampler) {
        return 0.0f;
    }
    Point3 uv, duv;
    GetUV(sc, uv, duv);
    if (filter && sc.filterMaps) {
        return sampler->SampleMonoFilter(sc, uv, Point3(duv.x, 0, 0), Point3(0, duv.y, 0));
    }
    return sampler->SampleMono(sc, uv);
}

// Carries only scale and offset; wrapping, mirroring and clamping are not linear and cannot be
// expressed in the matrix.
void StdUVGen::GetUVTransform(Matrix3& tm) {
    tm = Matrix3();
    tm.SetRow(0, Point3(uTile, 0, 0));
    tm.SetRow(1, Point3(0, vTile, 0));
    tm.SetRow(2, Point3(0, 0, 1));
    tm.SetTrans(Point3(uOffset, vOffset, 0));
}

RefTargetHandle StdUVGen::Clone(RemapDir& remap) {
    auto* copy = new StdUVGen(*this);
    BaseClone(this, copy, remap);
    return copy;
}

namespace {

// The generator's dialog: it shows one generator at a time.
class StdUVGenDlg : public ParamDlg {
public:
    explicit StdUVGenDlg(StdUVGen* gen) : gen_(gen) {}
    Class_ID ClassID() override { return gen_ ? gen_->ClassID() : Class_ID(0x0000100, 0); }
    void SetThing(ReferenceTarget* m) override {
        // Anything that is not a StdUVGen, null included, leaves the dialog on its current
        // generator.
        if (auto* g = dynamic_cast<StdUVGen*>(m)) {
            gen_ = g;
        }
    }
    ReferenceTarget* GetThing() override { return gen_; }
    void SetTime(TimeValue) override {}
    void ReloadDialog() override {}
    void DeleteThis() override { delete this; }
    void ActivateDlg(BOOL) override {}

private:
    StdUVGen* gen_;
};

} // namespace

ParamDlg* StdUVGen::CreateParamDlg(HWND, IMtlParams*) {
    return new StdUVGenDlg(this);
}

BOOL StdUVGen::SetDlgThing(ParamDlg* dlg) {
    // The cast turns away dialogs of other kinds, and null, before they are rebound.
    auto* own = dynamic_cast<StdUVGenDlg*>(dlg);
    if (!own) {
        return FALSE;
    }
    own->SetThing(this);
    return TRUE;
}

StdUVGen* GetNewDefaultUVGen() {
    return new StdUVGen;
}

float Texmap::EvalMono(ShadeContext& sc) {
    AColor c = EvalColor(sc);
    return (c.r + c.g + c.b) / 3.0f;
}

namespace KovaHost {

UVMappedTexmap::UVMappedTexmap() : uvGen_(GetNewDefaultUVGen()) {}

UVMappedTexmap::~UVMappedTexmap() {
    delete uvGen_;
}

AColor UVMappedTexmap::EvalColor(ShadeContext& sc) {
    // FALSE selects the plain Sample, whatever the context's filterMaps says.
    return uvGen_->EvalUVMap(sc, this, FALSE);
}

float UVMappedTexmap::EvalMono(ShadeContext& sc) {
    return uvGen_->EvalUVMapMono(sc, this, FALSE);
}

AColor CheckerMap::Sample(ShadeContext&, Point3 uv) {
    // Written as a negation so that a NaN size is caught along with zero and negative ones.
    if (!(size > 0.0f)) {
        return AColor(color1);
    }
    // With size 0.5, uv (0.75, 0.25) gives 1 + 0 = 1, which is odd, so color2.
    long long i = (long long)std::floor(uv.x / size) + (long long)std::floor(uv.y / size);
    return AColor((i & 1) ? color2 : color1);
}

AColor PointFunctionMap::EvalColor(ShadeContext& sc) {
    Point3 p = sc.PointTo(sc.P(), REF_WORLD);
    float v = 0.5f + 0.5f * std::sin(frequency * (p.x + p.y + p.z));
    return AColor(v, v, v, 1);
}

bool OceanMap::setWaves(int count, float amplitude, float wavelength, uint32_t seed) {
    // Checked before anything is cleared, so a refused call keeps the previous waves.
    if (count < 1 || count > kMaxOceanWaves || !(wavelength > 0.0f) || !std::isfinite(amplitude)) {
        return false;
    }
    waves_.clear();
    uint32_t s = seed * 2654435761u + 1u;
    // A repeatable generator: the state wraps modulo 2^32, and its upper 24 bits become a float in
    // [0, 1). Each wave draws its angle first and its phase second; changing that order changes
    // the surface a seed gives.
    auto next = [&s]() {
        s = s * 1103515245u + 12345u;
        return float((s >> 8) & 0xFFFFFF) / float(0x1000000);
    };
    for (int i = 0; i < count; ++i) {
        float angle = 6.2831853f * next();
        Wave w;
        w.dx = std::cos(angle);
        w.dy = std::sin(angle);
        // Wavelength 10 and amplitude 2 give wave 1 a wavelength of 5 and an amplitude of 1.
        w.wavelength = wavelength / float(1 + i);
        w.k = 6.2831853f / w.wavelength;
        w.phase = 6.2831853f * next();
        w.amplitude = amplitude / float(1 + i);
        waves_.push_back(w);
    }
    return true;
}

float OceanMap::height(float x, float y, float filterWidth) const {
    float h = 0.0f;
    for (const Wave& w : waves_) {
        // A wave exactly as long as the filter is kept. For waves of 8, 4 and 2.67, a width of 3
        // drops only the last.
        if (filterWidth > 0.0f && w.wavelength < filterWidth) {
            continue;
        }
        h += w.amplitude * std::sin(w.k * (w.dx * x + w.dy * y) + w.phase);
    }
    return h;
}

float OceanMap::EvalMono(ShadeContext& sc) {
    // A negative width turns filtering off in height(). It is replaced only when the context has
    // the sampler's class id and also derives from OceanFilterWidth.
    float width = -1.0f;
    if (sc.ClassID() == OCEAN_SAMPLER_CLASS_ID) {
        if (auto* f = dynamic_cast<OceanFilterWidth*>(&sc)) {
            width = f->FilterWidth();
        }
    }
    Point3 p = sc.PointTo(sc.P(), REF_WORLD);
    return height(p.x, p.y, width);
}

AColor OceanMap::EvalColor(ShadeContext& sc) {
    float h = EvalMono(sc);
    return AColor(h, h, h, 1);
}

} // namespace KovaHost
