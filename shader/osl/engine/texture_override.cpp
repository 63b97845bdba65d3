/*
 * Lets a texture be evaluated at coordinates chosen by a shader by swapping the context's shade
 * data for the length of one call. evaluateTextureAt builds the override on the stack, the texture
 * asks its usual questions through the context, and the destructor puts the old state back. Points
 * come from the override, while bases and other answers come from the surface that was there
 * before. Bump bases go through readBumpBasis, which replaces an invalid set by zeros and reports
 * it to the log set with setCoreLog.
 */
#include "shader/osl/engine/texture_override.h"

#include "platform/kova/render/thread_data.h"
#include "platform/os/debug_output.h"

#include <cmath>
#include <cstdio>

namespace KovaOSL {

using namespace KUtils;

namespace {

// Plain globals shared by all threads without a lock, so they must not be changed while another
// thread may be in readBumpBasis.
CoreLog gLog = nullptr;
void* gLogUser = nullptr;

// The stamp source of contexts without thread data: the same odd sequence per thread.
uint32_t nextOddSerial(KovaContext& context) {
    if (context.threadData)
        return context.threadData->nextCallerRaySerial();
    // One counter per thread, raised before use: the first stamp is 2 x 1 + 1 = 3, the next 5.
    thread_local uint32_t counter = 0;
    return 2 * (++counter) + 1;
}

Vector add(const Vector& a, const Vector& b) {
    return Vector(a.x + b.x, a.y + b.y, a.z + b.z);
}
Vector scale(const Vector& a, float s) {
    return Vector(a.x * s, a.y * s, a.z * s);
}

} // namespace

void setCoreLog(CoreLog log, void* user) {
    gLog = log;
    gLogUser = user;
}

TextureCoordinatesOverrideRAII::TextureCoordinatesOverrideRAII(KovaContext& ctx, float u_, float v_,
                                                               float w_)
    : context(ctx), previousShadeData(ctx.shadeData), previousSurface(nullptr),
      savedStamp(ctx.raySerial), u(u_), v(v_), w(w_) {
    // When overrides nest, the previous shade data is the outer override, which answers this id
    // with itself, so requests for bases travel outwards through the chain to the real surface.
    if (previousShadeData)
        previousSurface =
            dynamic_cast<MappedSurface*>(previousShadeData->getInterface(kMappedSurfaceId));
    context.shadeData = static_cast<ShadeDataBase*>(this);
    context.raySerial = nextOddSerial(context);
}

TextureCoordinatesOverrideRAII::~TextureCoordinatesOverrideRAII() {
    // Each override puts back what it found, so nested ones must end in the reverse order of their
    // start.
    context.raySerial = savedStamp;
    context.shadeData = previousShadeData;
}

PluginBase* TextureCoordinatesOverrideRAII::getPlugin() const {
    return const_cast<ShadeDataBase*>(static_cast<const ShadeDataBase*>(this));
}

bool TextureCoordinatesOverrideRAII::getUVWBlock(const KovaContext& ctx, int channel, UVWBlock& out,
                                                 int extra) {
    bool ok = true;
    if (previousSurface) {
        ok = previousSurface->getUVWBlock(ctx, channel, out, extra);
    } else {
        // Zero bases turn the derivatives computed from this block into zero as well.
        out.basis[0] = out.basis[1] = out.basis[2] = Vector();
    }
    // Written last, over the point the previous surface filled in, and also when that surface
    // answered false.
    out.point = Vector(u, v, w);
    return ok;
}

Vector TextureCoordinatesOverrideRAII::getUVW(const KovaContext&, int) {
    return Vector(u, v, w);
}

int TextureCoordinatesOverrideRAII::mappedQuery0(const KovaContext& ctx) {
    return previousSurface ? previousSurface->mappedQuery0(ctx) : -1;
}

int TextureCoordinatesOverrideRAII::mappedQuery1(const KovaContext& ctx) {
    return previousSurface ? previousSurface->mappedQuery1(ctx) : -1;
}

Vector TextureCoordinatesOverrideRAII::mappedVector(const KovaContext& ctx) {
    return previousSurface ? previousSurface->mappedVector(ctx) : Vector();
}

PluginInterface* TextureCoordinatesOverrideRAII::getInterface(int64_t id) {
    if (id == kMappedSurfaceId)
        return static_cast<MappedSurface*>(this);
    return previousShadeData ? previousShadeData->getInterface(id) : nullptr;
}

void TextureCoordinatesOverrideRAII::getUVWDerivs(const KovaContext& ctx, int channel,
                                                  Vector out[2], int extra) {
    UVWBlock b;
    getUVWBlock(ctx, channel, b, extra);
    const Vector& dx = ctx.dPdx;
    const Vector& dy = ctx.dPdy;
    // Each derivative is the position change weighted over the three bases: with a first basis of
    // (2, 0, 0) and dPdx of (0.5, 0, 0), out[0] is (1, 0, 0).
    out[0] = add(add(scale(b.basis[0], dx.x), scale(b.basis[1], dx.y)), scale(b.basis[2], dx.z));
    out[1] = add(add(scale(b.basis[0], dy.x), scale(b.basis[1], dy.y)), scale(b.basis[2], dy.z));
}

void TextureCoordinatesOverrideRAII::getUVWBases(const KovaContext& ctx, int channel, Vector out[3],
                                                 int extra) {
    readBumpBasis(ctx, *this, channel, out, extra);
}

// The normal is the third basis, turned round on the back side. It is zero when the bases were
// found invalid.
Vector TextureCoordinatesOverrideRAII::getBumpNormal(const KovaContext& ctx, int channel) {
    Vector bases[3];
    readBumpBasis(ctx, *this, channel, bases, 0);
    return ctx.backSide ? scale(bases[2], -1.0f) : bases[2];
}

AColor evaluateTextureAt(AColor& out, KovaContext& context, TextureInterface* texture, float s,
                         float t, float w) {
    if (!texture) {
        out = AColor();
        out.a = 1.0f;
        return out;
    }
    TextureCoordinatesOverrideRAII scope(context, s, t, w);
    // If getTexColor throws, out keeps its old value while the scope still restores the context.
    out = texture->getTexColor(&context);
    return out;
}

void readBumpBasis(const KovaContext& context, MappedSurface& surface, int channel, Vector out[3],
                   int extra) {
    UVWBlock b;
    surface.getUVWBlock(context, channel, b, extra);
    for (int i = 0; i < 3; ++i)
        out[i] = b.basis[i];
    // Refers to out[0] itself, so the message has to be formatted before the bases are zeroed at
    // the end.
    const Vector& f = out[0];
    if (std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z))
        return;
    char text[160];
    std::snprintf(text, sizeof text, "Invalid bump basis (XYZ %g, %g, %g).\n", double(f.x),
                  double(f.y), double(f.z));
    if (gLog)
        gLog(4, 10000, text, gLogUser);
    else
        KovaOS::outputDebugString(text);
    out[0] = out[1] = out[2] = Vector();
}

} // namespace KovaOSL
