/*
 * Answers what maps and materials ask about one surface hit at a time. The camera, object and
 * lights are set separately from the hit; setHit starts a new hit and clears its derivatives and
 * channels, so those are filled in after it. Queries work in camera space by default and pass
 * through world space to reach object space. The forwarding context at the end starts as a copy of
 * another context's public fields.
 */
#include "platform/host/host_shade_context.h"

#include "platform/host/inode.h"
#include "platform/host/object.h"
#include "platform/host/texmap.h"

#include <cmath>

namespace KovaHost {

HostShadeContext::HostShadeContext() = default;
HostShadeContext::~HostShadeContext() = default;

void HostShadeContext::setCamera(const Matrix3& camToWorld, int projType) {
    camToWorld_ = camToWorld;
    // Both directions are kept so that queries need no inversion; they must be changed together.
    worldToCam_ = Inverse(camToWorld);
    projType_ = projType;
}

void HostShadeContext::setHit(const Point3& p, const Point3& n, const Point3& gn,
                              const Point3& view, INode* node, TimeValue t) {
    p_ = p;
    n_ = origN_ = n;
    gn_ = gn;
    v_ = origV_ = view;
    node_ = node;
    time_ = t;
    // The view direction runs towards the surface, so a geometric normal pointing the same way
    // faces away from the viewer. View (0,0,-1) with normal (0,0,1) gives -1, a front face.
    backFace = DotProd(gn, view) > 0.0f;
    // Retires the channels of the last hit but keeps their storage for addChannel.
    used_ = 0;
    dpdxWorld = dpdyWorld = Point3();
    face = 0;
    bary = Point3();
    ior_ = 1.0f;
}

void HostShadeContext::setObject(const Matrix3& objToWorld, const Box3& box) {
    objToWorld_ = objToWorld;
    worldToObj_ = Inverse(objToWorld);
    box_ = box;
}

HostShadeContext::Channel& HostShadeContext::addChannel(int c) {
    if (used_ == channels_.size()) {
        channels_.emplace_back();
    }
    Channel& ch = channels_[used_++];
    // A reused slot still holds values of an earlier hit, so it is reset first.
    ch = Channel();
    ch.channel = c;
    return ch;
}

void HostShadeContext::setLights(LightDesc* const* list, int count) {
    // Only the pointer is stored, so the caller's list must last as long as the context uses it.
    lights_ = list;
    nLights = list ? count : 0;
}

const HostShadeContext::Channel* HostShadeContext::channel(int c) const {
    // Entries past used_ belong to earlier hits and are not looked at. If a number was added
    // twice, the first entry wins.
    for (size_t i = 0; i < used_; ++i) {
        if (channels_[i].channel == c) {
            return &channels_[i];
        }
    }
    return nullptr;
}

int HostShadeContext::NodeID() {
    return node_ ? int(node_->GetHandle()) : -1;
}

Object* HostShadeContext::GetEvalObject() {
    return node_ ? node_->EvalWorldState(time_).obj : nullptr;
}

Point3 HostShadeContext::ReflectVector() {
    const Point3 v = V(), n = Normal();
    // With v = (0.6,-0.8,0) and n = (0,1,0) the dot product is -0.8 and the result (0.6,0.8,0).
    return Normalize(v - n * (2.0f * DotProd(v, n)));
}

Point3 HostShadeContext::RefractVector(float ior) {
    // Entering from outside flips the ratio; total internal reflection answers the reflection.
    Point3 v = V(), n = Normal();
    float cosi = -DotProd(v, n);
    float eta = ior > 0.0f ? 1.0f / ior : 1.0f;
    // The ray leaves from inside: the normal is turned against it so that the formula below holds
    // for both directions.
    if (cosi < 0.0f) {
        n = -n;
        cosi = -cosi;
        eta = ior;
    }
    // The squared cosine of the refracted angle. From inside with ior 1.5 and cosi 0.5 it is 1 -
    // 2.25 * 0.75 = -0.6875, so no refracted ray exists.
    const float k = 1.0f - eta * eta * (1.0f - cosi * cosi);
    if (k < 0.0f) {
        // ReflectVector uses the unturned normal, which gives the same result because the sign of
        // n cancels out.
        return ReflectVector();
    }
    return Normalize(v * eta + n * (eta * cosi - std::sqrt(k)));
}

void HostShadeContext::DP(Point3& dpdx, Point3& dpdy) {
    dpdx = toCamVector(dpdxWorld);
    dpdy = toCamVector(dpdyWorld);
}

Point3 HostShadeContext::DP() {
    const Point3 x = toCamVector(dpdxWorld), y = toCamVector(dpdyWorld);
    // Absolute values are added per axis so that opposite steps do not cancel: x steps of 0.1 and
    // -0.3 give 0.4.
    return Point3(std::fabs(x.x) + std::fabs(y.x), std::fabs(x.y) + std::fabs(y.y),
                  std::fabs(x.z) + std::fabs(y.z));
}

Point3 HostShadeContext::DPObj() {
    const Point3 x = VectorTransform(dpdxWorld, worldToObj_);
    const Point3 y = VectorTransform(dpdyWorld, worldToObj_);
    return Point3(std::fabs(x.x) + std::fabs(y.x), std::fabs(x.y) + std::fabs(y.y),
                  std::fabs(x.z) + std::fabs(y.z));
}

Point3 HostShadeContext::PObjRelBox() {
    const Point3 q = PObj(), lo = box_.pmin, w = box_.pmax - box_.pmin;
    auto rel = [](float v, float l, float d) {
        // Maps the box to -1..1 on each axis. With low edge 10 and width 4, 13 becomes 3 * 2 / 4 -
        // 1 = 0.5. An axis without extent gives 0 instead of a division by zero.
        return d != 0.0f ? (v - l) * 2.0f / d - 1.0f : 0.0f;
    };
    return Point3(rel(q.x, lo.x, w.x), rel(q.y, lo.y, w.y), rel(q.z, lo.z, w.z));
}

Point3 HostShadeContext::DPObjRelBox() {
    const Point3 d = DPObj(), w = box_.pmax - box_.pmin;
    // The same scale as in PObjRelBox without the offset, since a difference has no position.
    auto rel = [](float v, float s) { return s != 0.0f ? v * 2.0f / s : 0.0f; };
    return Point3(rel(d.x, w.x), rel(d.y, w.y), rel(d.z, w.z));
}

void HostShadeContext::ScreenUV(Point2& uv, Point2& duv) {
    uv = screenUV;
    duv = dScreenUV;
}

Point3 HostShadeContext::UVW(int c) {
    const Channel* ch = channel(c);
    // A channel the hit does not have reads as zero.
    return ch ? ch->uvw : Point3();
}

Point3 HostShadeContext::DUVW(int c) {
    const Channel* ch = channel(c);
    return ch ? ch->duvw : Point3();
}

void HostShadeContext::DPdUVW(Point3 dP[3], int c) {
    const Channel* ch = channel(c);
    for (int i = 0; i < 3; ++i) {
        dP[i] = ch ? toCamVector(ch->dpduvw[i]) : Point3();
    }
}

AColor HostShadeContext::EvalEnvironMap(Texmap* map, Point3 view) {
    if (!map) {
        return AColor(0, 0, 0, 1);
    }
    // The map sees the view direction it is asked about, the rest of the hit as it is.
    const Point3 keep = v_;
    // The map reads the direction from this context, so it is swapped in for the call and put back
    // afterwards for later queries.
    v_ = fromCamVector(view);
    AColor c = map->EvalColor(*this);
    v_ = keep;
    return c;
}

void HostShadeContext::GetBGColor(Color& bgcol, Color& transp, BOOL) {
    bgcol = background;
    transp = backgroundTransp;
}

Point3 HostShadeContext::PointTo(const Point3& p, RefFrame ito) {
    switch (ito) {
    case REF_WORLD:
        return p * camToWorld_;
    case REF_OBJECT:
        // Applied from left to right: camera to world, then world to object. PointFrom runs the
        // opposite way.
        return (p * camToWorld_) * worldToObj_;
    default:
        return p;
    }
}

Point3 HostShadeContext::PointFrom(const Point3& p, RefFrame ifrom) {
    switch (ifrom) {
    case REF_WORLD:
        return p * worldToCam_;
    case REF_OBJECT:
        return (p * objToWorld_) * worldToCam_;
    default:
        return p;
    }
}

// Like PointTo, but VectorTransform leaves out the translation, which has no meaning for a
// direction.
Point3 HostShadeContext::VectorTo(const Point3& p, RefFrame ito) {
    switch (ito) {
    case REF_WORLD:
        return VectorTransform(p, camToWorld_);
    case REF_OBJECT:
        return VectorTransform(VectorTransform(p, camToWorld_), worldToObj_);
    default:
        return p;
    }
}

Point3 HostShadeContext::VectorFrom(const Point3& p, RefFrame ifrom) {
    switch (ifrom) {
    case REF_WORLD:
        return VectorTransform(p, worldToCam_);
    case REF_OBJECT:
        return VectorTransform(VectorTransform(p, objToWorld_), worldToCam_);
    default:
        return p;
    }
}

ForwardingShadeContext::ForwardingShadeContext(ShadeContext& inner) : inner_(inner) {
    // The fields are copied once, so later changes to them in inner do not show here, and changes
    // made here do not reach inner.
    mode = inner.mode;
    doMaps = inner.doMaps;
    filterMaps = inner.filterMaps;
    shadow = inner.shadow;
    backFace = inner.backFace;
    mtlNum = inner.mtlNum;
    ambientLight = inner.ambientLight;
    nLights = inner.nLights;
    rayLevel = inner.rayLevel;
    xshadeID = inner.xshadeID;
    atmosSkipLight = inner.atmosSkipLight;
    globContext = inner.globContext;
    out = inner.out;
}

} // namespace KovaHost
