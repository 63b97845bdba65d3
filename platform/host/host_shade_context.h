// The host renderer's own shade context: it answers the ShadeContext queries from one hit (the
// point, its normals, the ray, the UVW of each map channel with its derivatives, the node and
// its object transform, the lights, the time and the pixel), all kept in world space and turned
// into the context's camera space on the way out. One context per render thread, filled again
// for every hit; it allocates nothing once its channel list has grown.
#pragma once

#include "platform/host/shade_context.h"

#include <vector>

class ShadowQuery;

namespace KovaHost {

constexpr Class_ID HOST_SHADE_CONTEXT_CLASS_ID(0x4B564830, 0x00000001);

class HostShadeContext : public ShadeContext {
public:
    // One map channel of the hit: its UVW, the UVW's change over a pixel, and dP/du, dP/dv,
    // dP/dw in world space.
    struct Channel {
        int channel = 1;
        Point3 uvw, duvw;
        Point3 dpduvw[3];
    };

    HostShadeContext();

    // The camera: camToWorld maps the camera's space (looking down -z) to the world; projType 0
    // perspective, 1 parallel.
    void setCamera(const Matrix3& camToWorld, int projType = 0);
    // A new hit: world point, unit shading and geometric normals, unit ray direction (from the
    // eye towards the point), its node (may be null) at time t. Clears the channels, the
    // derivatives and the face data, and sets backFace from the geometric normal.
    void setHit(const Point3& p, const Point3& n, const Point3& gn, const Point3& view, INode* node,
                TimeValue t);
    // The node's object-to-world transform and its object-space box.
    void setObject(const Matrix3& objToWorld, const Box3& box);
    Channel& addChannel(int channel);
    // The lights the context hands out (not owned; nLights follows).
    void setLights(LightDesc* const* list, int count);

    // 0
    ~HostShadeContext() override;
    // 2
    Class_ID ClassID() override { return HOST_SHADE_CONTEXT_CLASS_ID; }
    // 5
    int ProjType() override { return projType_; }
    // 6
    LightDesc* Light(int n) override { return n >= 0 && n < nLights ? lights_[n] : nullptr; }
    // 7
    TimeValue CurTime() override { return time_; }
    // 8
    int NodeID() override;
    // 9
    INode* Node() override { return node_; }
    // 10
    Object* GetEvalObject() override;
    // 11
    Point3 BarycentricCoords() override { return bary; }
    // 12
    int FaceNumber() override { return face; }
    // 13-16
    Point3 Normal() override { return toCamVector(n_); }
    void SetNormal(Point3 p) override { n_ = fromCamVector(p); }
    Point3 OrigNormal() override { return toCamVector(origN_); }
    Point3 GNormal() override { return toCamVector(gn_); }
    // 18-20
    Point3 V() override { return toCamVector(v_); }
    void SetView(Point3 p) override { v_ = fromCamVector(p); }
    Point3 OrigView() override { return toCamVector(origV_); }
    // 21, 22
    Point3 ReflectVector() override;
    Point3 RefractVector(float ior) override;
    // 23, 24
    void SetIOR(float ior) override { ior_ = ior; }
    float GetIOR() override { return ior_; }
    // 25: the camera sits at the origin of its space.
    Point3 CamPos() override { return Point3(); }
    // 26-28
    Point3 P() override { return p_ * worldToCam_; }
    void DP(Point3& dpdx, Point3& dpdy) override;
    Point3 DP() override;
    // 29, 30
    Point3 PObj() override { return p_ * worldToObj_; }
    Point3 DPObj() override;
    // 31-33
    Box3 ObjectBox() override { return box_; }
    Point3 PObjRelBox() override;
    Point3 DPObjRelBox() override;
    // 34-36
    void ScreenUV(Point2& uv, Point2& duv) override;
    IPoint2 ScreenCoord() override { return screen; }
    Point2 SurfacePtScreen() override { return screenUV; }
    // 37-39: the channel's values, zero for a channel the hit does not carry.
    Point3 UVW(int channel = 0) override;
    Point3 DUVW(int channel = 0) override;
    void DPdUVW(Point3 dP[3], int channel = 0) override;
    // 48, 49
    AColor EvalEnvironMap(Texmap* map, Point3 view) override;
    void GetBGColor(Color& bgcol, Color& transp, BOOL fogBG = TRUE) override;
    // 50, 51
    float CamNearRange() override { return globContext ? globContext->nearRange : 0.0f; }
    float CamFarRange() override { return globContext ? globContext->farRange : 0.0f; }
    // 52-55
    Point3 PointTo(const Point3& p, RefFrame ito) override;
    Point3 PointFrom(const Point3& p, RefFrame ifrom) override;
    Point3 VectorTo(const Point3& p, RefFrame ito) override;
    Point3 VectorFrom(const Point3& p, RefFrame ifrom) override;

    // Hit data read as they are.
    IPoint2 screen;
    Point2 screenUV;
    Point2 dScreenUV;
    int face = 0;
    Point3 bary;
    // World-space change of the point over one pixel in x and y.
    Point3 dpdxWorld, dpdyWorld;
    Color background;
    Color backgroundTransp{1, 1, 1};
    // Answers the lights' shadow questions (null: no shadows).
    ShadowQuery* shadowQuery = nullptr;

    const Point3& worldPoint() const { return p_; }
    const Point3& worldNormal() const { return n_; }
    const Point3& worldView() const { return v_; }
    const Matrix3& camToWorld() const { return camToWorld_; }

private:
    Point3 toCamVector(const Point3& w) const { return VectorTransform(w, worldToCam_); }
    Point3 fromCamVector(const Point3& c) const { return VectorTransform(c, camToWorld_); }
    const Channel* channel(int c) const;

    Matrix3 camToWorld_, worldToCam_;
    Matrix3 objToWorld_, worldToObj_;
    Box3 box_{Point3(0, 0, 0), Point3(1, 1, 1)};
    int projType_ = 0;
    Point3 p_, n_{0, 0, 1}, origN_{0, 0, 1}, gn_{0, 0, 1}, v_{0, 0, -1}, origV_{0, 0, -1};
    float ior_ = 1.0f;
    INode* node_ = nullptr;
    TimeValue time_ = 0;
    std::vector<Channel> channels_;
    size_t used_ = 0;
    LightDesc* const* lights_ = nullptr;
};

// A context that passes every operation to another one (not owned) and copies the other's
// public members at construction. Adapters derive from it and replace what they change.
class ForwardingShadeContext : public ShadeContext {
public:
    explicit ForwardingShadeContext(ShadeContext& inner);
    ShadeContext& inner() { return inner_; }

    BaseInterface* GetInterface(Interface_ID id) override { return inner_.GetInterface(id); }
    Class_ID ClassID() override { return inner_.ClassID(); }
    BOOL InMtlEditor() override { return inner_.InMtlEditor(); }
    int Antialias() override { return inner_.Antialias(); }
    int ProjType() override { return inner_.ProjType(); }
    LightDesc* Light(int n) override { return inner_.Light(n); }
    TimeValue CurTime() override { return inner_.CurTime(); }
    int NodeID() override { return inner_.NodeID(); }
    INode* Node() override { return inner_.Node(); }
    Object* GetEvalObject() override { return inner_.GetEvalObject(); }
    Point3 BarycentricCoords() override { return inner_.BarycentricCoords(); }
    int FaceNumber() override { return inner_.FaceNumber(); }
    Point3 Normal() override { return inner_.Normal(); }
    void SetNormal(Point3 p) override { inner_.SetNormal(p); }
    Point3 OrigNormal() override { return inner_.OrigNormal(); }
    Point3 GNormal() override { return inner_.GNormal(); }
    float Curve() override { return inner_.Curve(); }
    Point3 V() override { return inner_.V(); }
    void SetView(Point3 p) override { inner_.SetView(p); }
    Point3 OrigView() override { return inner_.OrigView(); }
    Point3 ReflectVector() override { return inner_.ReflectVector(); }
    Point3 RefractVector(float ior) override { return inner_.RefractVector(ior); }
    void SetIOR(float ior) override { inner_.SetIOR(ior); }
    float GetIOR() override { return inner_.GetIOR(); }
    Point3 CamPos() override { return inner_.CamPos(); }
    Point3 P() override { return inner_.P(); }
    void DP(Point3& dpdx, Point3& dpdy) override { inner_.DP(dpdx, dpdy); }
    Point3 DP() override { return inner_.DP(); }
    Point3 PObj() override { return inner_.PObj(); }
    Point3 DPObj() override { return inner_.DPObj(); }
    Box3 ObjectBox() override { return inner_.ObjectBox(); }
    Point3 PObjRelBox() override { return inner_.PObjRelBox(); }
    Point3 DPObjRelBox() override { return inner_.DPObjRelBox(); }
    void ScreenUV(Point2& uv, Point2& duv) override { inner_.ScreenUV(uv, duv); }
    IPoint2 ScreenCoord() override { return inner_.ScreenCoord(); }
    Point2 SurfacePtScreen() override { return inner_.SurfacePtScreen(); }
    Point3 UVW(int channel = 0) override { return inner_.UVW(channel); }
    Point3 DUVW(int channel = 0) override { return inner_.DUVW(channel); }
    void DPdUVW(Point3 dP[3], int channel = 0) override { inner_.DPdUVW(dP, channel); }
    int BumpBasisVectors(Point3 dP[2], int axis, int channel = 0) override {
        return inner_.BumpBasisVectors(dP, axis, channel);
    }
    BOOL IsSuperSampleOn() override { return inner_.IsSuperSampleOn(); }
    BOOL IsTextureSuperSampleOn() override { return inner_.IsTextureSuperSampleOn(); }
    int GetNSuperSample() override { return inner_.GetNSuperSample(); }
    float GetSampleSizeScale() override { return inner_.GetSampleSizeScale(); }
    Point3 UVWNormal(int channel = 0) override { return inner_.UVWNormal(channel); }
    float RayDiam() override { return inner_.RayDiam(); }
    float RayConeAngle() override { return inner_.RayConeAngle(); }
    AColor EvalEnvironMap(Texmap* map, Point3 view) override {
        return inner_.EvalEnvironMap(map, view);
    }
    void GetBGColor(Color& bgcol, Color& transp, BOOL fogBG = TRUE) override {
        inner_.GetBGColor(bgcol, transp, fogBG);
    }
    float CamNearRange() override { return inner_.CamNearRange(); }
    float CamFarRange() override { return inner_.CamFarRange(); }
    Point3 PointTo(const Point3& p, RefFrame ito) override { return inner_.PointTo(p, ito); }
    Point3 PointFrom(const Point3& p, RefFrame ifrom) override {
        return inner_.PointFrom(p, ifrom);
    }
    Point3 VectorTo(const Point3& p, RefFrame ito) override { return inner_.VectorTo(p, ito); }
    Point3 VectorFrom(const Point3& p, RefFrame ifrom) override {
        return inner_.VectorFrom(p, ifrom);
    }
    Point3 VectorToNoScale(const Point3& p, RefFrame ito) override {
        return inner_.VectorToNoScale(p, ito);
    }
    Point3 VectorFromNoScale(const Point3& p, RefFrame ifrom) override {
        return inner_.VectorFromNoScale(p, ifrom);
    }
    void SetGBufferID(int gbid) override { inner_.SetGBufferID(gbid); }
    FILE* DebugFile() override { return inner_.DebugFile(); }
    AColor EvalGlobalEnvironMap(Point3 dir) override { return inner_.EvalGlobalEnvironMap(dir); }
    BOOL GetCache(Texmap* map, AColor& c) override { return inner_.GetCache(map, c); }
    BOOL GetCache(Texmap* map, float& f) override { return inner_.GetCache(map, f); }
    BOOL GetCache(Texmap* map, Point3& p) override { return inner_.GetCache(map, p); }
    void PutCache(Texmap* map, const AColor& c) override { inner_.PutCache(map, c); }
    void PutCache(Texmap* map, const float f) override { inner_.PutCache(map, f); }
    void PutCache(Texmap* map, const Point3& p) override { inner_.PutCache(map, p); }
    void TossCache(Texmap* map) override { inner_.TossCache(map); }
    INT_PTR Execute(int cmd, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0, ULONG_PTR a3 = 0) override {
        return inner_.Execute(cmd, a1, a2, a3);
    }
    int NRenderElements() override { return inner_.NRenderElements(); }
    IRenderElement* GetRenderElement(int n) override { return inner_.GetRenderElement(n); }
    Color DiffuseIllum() override { return inner_.DiffuseIllum(); }

private:
    ShadeContext& inner_;
};

} // namespace KovaHost
