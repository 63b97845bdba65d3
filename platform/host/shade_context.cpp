/*
 * Resets, blends and copies shading results, projects camera points to pixels, and supplies the
 * shade context's length-keeping transforms and diffuse light sum. The last two build on the
 * context's own virtual methods, so a subclass changes them by overriding those.
 */
#include "platform/host/shade_context.h"

#include <algorithm>

void ShadeOutput::Reset(int n) {
    flags = 0;
    c = Color();
    t = Color();
    ior = 1.0f;
    gbufId = 0;
    // A negative n keeps the current count; 25 is cut to 10.
    if (n >= 0) {
        nElements = std::min(n, kMaxElements);
    }
    for (int i = 0; i < nElements; ++i) {
        elementVals[i] = AColor(0, 0, 0, 0);
    }
}

void ShadeOutput::MixIn(ShadeOutput& other, float k) {
    float s = 1.0f - k;
    c = Color(c.r * s + other.c.r * k, c.g * s + other.c.g * k, c.b * s + other.c.b * k);
    t = Color(t.r * s + other.t.r * k, t.g * s + other.t.g * k, t.b * s + other.t.b * k);
    // Elements beyond the shorter list stay unblended.
    int n = std::min(nElements, other.nElements);
    for (int i = 0; i < n; ++i) {
        AColor& a = elementVals[i];
        const AColor& b = other.elementVals[i];
        a = AColor(a.r * s + b.r * k, a.g * s + b.g * k, a.b * s + b.b * k, a.a * s + b.a * k);
    }
}

ShadeOutput& ShadeOutput::operator=(const ShadeOutput& o) {
    flags = o.flags;
    c = o.c;
    t = o.t;
    ior = o.ior;
    gbufId = o.gbufId;
    nElements = std::clamp(o.nElements, 0, kMaxElements);
    for (int i = 0; i < nElements; ++i) {
        elementVals[i] = o.elementVals[i];
    }
    return *this;
}

Point2 RenderGlobalContext::MapToScreen(const Point3& p) {
    if (projType == 1) {
        return Point2(xc + xscale * p.x, yc + yscale * p.y);
    }
    // The camera looks down negative z, so depth is -z. With xc 320 and xscale 500, (1, 0, -5)
    // lands at x = 420. Zero depth becomes tiny to avoid dividing by zero.
    float z = p.z != 0.0f ? -p.z : 1e-20f;
    return Point2(xc + xscale * p.x / z, yc + yscale * p.y / z);
}

ShadeContext::~ShadeContext() = default;

Point3 ShadeContext::VectorToNoScale(const Point3& p, RefFrame ito) {
    Point3 v = VectorTo(p, ito);
    float l = v.Length(), l0 = p.Length();
    // Length 2 stretched to 6 is scaled by 1/3; a zero vector is returned unscaled.
    return l > 0.0f ? v * (l0 / l) : v;
}

Point3 ShadeContext::VectorFromNoScale(const Point3& p, RefFrame ifrom) {
    Point3 v = VectorFrom(p, ifrom);
    float l = v.Length(), l0 = p.Length();
    return l > 0.0f ? v * (l0 / l) : v;
}

Color ShadeContext::DiffuseIllum() {
    Color sum;
    Point3 n = Normal();
    for (int i = 0; i < nLights; ++i) {
        LightDesc* l = Light(i);
        if (!l) {
            continue;
        }
        Color c;
        Point3 dir;
        float nl = 0.0f, kd = 0.0f;
        if (l->Illuminate(*this, n, c, dir, nl, kd) && l->affectDiffuse) {
            // A negative coefficient would subtract light.
            sum += c * std::max(kd, 0.0f);
        }
    }
    return sum;
}
