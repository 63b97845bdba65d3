// The host's shading SDK: the shade context a material or map is evaluated under (its 72
// virtual operations in the SDK's order, which adapters forward one by one), the output record
// a material's Shade fills, the light descriptor the context hands out per light, and the
// render's global context and parameters.
//
// The base ShadeContext answers neutral values (no node, no lights, normal and view (0, 0, 1),
// IOR 1, no super sampling); HostShadeContext (host_shade_context.h) answers from a hit.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/paramblock.h"
#include "platform/host/ref.h"

#include <cstdio>
#include <vector>

class INode;
class Object;
class Texmap;
class IRenderElement;
class ShadeContext;
class ObjLightDesc;

// Frames of PointTo/From and VectorTo/From.
enum RefFrame { REF_CAMERA = 0, REF_WORLD = 1, REF_OBJECT = 2 };

// Shade modes.
constexpr int SCMODE_NORMAL = 0;
constexpr int SCMODE_SHADOW = 1;

// The result of a material's Shade: flags, colour, transparency, IOR, G-buffer id and the
// render-element values.
class ShadeOutput {
public:
    static constexpr int kMaxElements = 10;
    ULONG flags = 0;
    Color c;
    Color t;
    float ior = 1.0f;
    int gbufId = 0;
    int nElements = 0;
    AColor elementVals[kMaxElements];

    // Black, opaque, IOR 1, no elements; n > 0 keeps room for n elements.
    void Reset(int n = -1);
    // this = this * (1 - k) + other * k, colour, transparency and elements.
    void MixIn(ShadeOutput& other, float k);
    ShadeOutput& operator=(const ShadeOutput& o);
};

// A light as a shade context sees it: where it is and the light it gives a point.
class LightDesc {
public:
    virtual ~LightDesc() = default;
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
    // Frees the descriptor; the host calls it for descriptors a light object made.
    virtual void DeleteThis() { delete this; }
    // The light reaching sc's point: colour, direction to the light (unit), n.l and the diffuse
    // coefficient; false when the point gets none.
    virtual BOOL Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir,
                            float& dot_nl, float& diffuseCoef) {
        return FALSE;
    }
    virtual Point3 LightPosition() { return Point3(); }
    BOOL affectDiffuse = TRUE;
    BOOL affectSpecular = TRUE;
    BOOL ambientOnly = FALSE;
};

// The host's render-wide context: camera and projection, the output's size and centre, the
// time, the lights, the render elements, and Execute for queries by code.
class RenderGlobalContext {
public:
    virtual ~RenderGlobalContext() = default;
    // Answers a query by code; 0 for codes it does not know.
    virtual INT_PTR Execute(int cmd, ULONG_PTR arg1 = 0, ULONG_PTR arg2 = 0, ULONG_PTR arg3 = 0) {
        return 0;
    }
    virtual int NumRenderLights() { return int(lights.size()); }
    virtual ObjLightDesc* GetRenderLight(int i) {
        return i >= 0 && i < int(lights.size()) ? lights[size_t(i)] : nullptr;
    }
    virtual int NRenderElements() { return int(elements.size()); }
    virtual IRenderElement* GetRenderElement(int n) {
        return n >= 0 && n < int(elements.size()) ? elements[size_t(n)] : nullptr;
    }
    // The position of camera-space point p on the output, in pixels.
    virtual Point2 MapToScreen(const Point3& p);

    TimeValue time = 0;
    Matrix3 camToWorld;
    Matrix3 worldToCam;
    int projType = 0;                   // 0 perspective, 1 parallel
    float xscale = 1.0f, yscale = 1.0f; // pixels per unit at distance 1 (parallel: per unit)
    float xc = 0.0f, yc = 0.0f;         // the output's centre, pixels
    // The view's two values: perspective the horizontal field of view (radians), parallel the
    // view's width / 200.
    float fov = 0.0f;
    float orthoZoom = 0.0f;
    int devWidth = 0, devHeight = 0;
    float devAspect = 1.0f;
    float nearRange = 0.0f, farRange = 1e30f;
    std::vector<ObjLightDesc*> lights; // not owned
    std::vector<IRenderElement*> elements;
};

// The render's parameters handed with the pre-render notification.
struct RendParams {
    int rendType = 0; // 0 normal
    int width = 640;
    int height = 480;
    float pixelAspect = 1.0f;
    float frameDuration = 1.0f;
    ULONG flags = 0;
};

class ShadeContext {
public:
    // 0
    virtual ~ShadeContext();
    // 1
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
    // 2
    virtual Class_ID ClassID() { return Class_ID(0, 0); }
    // 3
    virtual BOOL InMtlEditor() { return FALSE; }
    // 4
    virtual int Antialias() { return 0; }
    // 5
    virtual int ProjType() { return 0; }
    // 6: light n of the point, or null.
    virtual LightDesc* Light(int n) { return nullptr; }
    // 7
    virtual TimeValue CurTime() { return 0; }
    // 8
    virtual int NodeID() { return -1; }
    // 9
    virtual INode* Node() { return nullptr; }
    // 10
    virtual Object* GetEvalObject() { return nullptr; }
    // 11
    virtual Point3 BarycentricCoords() { return Point3(); }
    // 12
    virtual int FaceNumber() { return 0; }
    // 13
    virtual Point3 Normal() { return Point3(0, 0, 1); }
    // 14
    virtual void SetNormal(Point3 p) {}
    // 15
    virtual Point3 OrigNormal() { return Normal(); }
    // 16
    virtual Point3 GNormal() { return Normal(); }
    // 17
    virtual float Curve() { return 0.0f; }
    // 18: the view direction (from the eye towards the point).
    virtual Point3 V() { return Point3(0, 0, 1); }
    // 19
    virtual void SetView(Point3 p) {}
    // 20
    virtual Point3 OrigView() { return V(); }
    // 21
    virtual Point3 ReflectVector() { return Point3(0, 0, 1); }
    // 22
    virtual Point3 RefractVector(float ior) { return Point3(0, 0, 1); }
    // 23
    virtual void SetIOR(float ior) {}
    // 24
    virtual float GetIOR() { return 1.0f; }
    // 25
    virtual Point3 CamPos() { return Point3(); }
    // 26: the point, camera space.
    virtual Point3 P() { return Point3(); }
    // 27
    virtual void DP(Point3& dpdx, Point3& dpdy) { dpdx = dpdy = Point3(); }
    // 28
    virtual Point3 DP() { return Point3(); }
    // 29
    virtual Point3 PObj() { return Point3(); }
    // 30
    virtual Point3 DPObj() { return Point3(); }
    // 31
    virtual Box3 ObjectBox() { return Box3(Point3(0, 0, 0), Point3(1, 1, 1)); }
    // 32: the object-space point relative to the object box, -1..1.
    virtual Point3 PObjRelBox() { return Point3(); }
    // 33
    virtual Point3 DPObjRelBox() { return Point3(); }
    // 34
    virtual void ScreenUV(Point2& uv, Point2& duv) { uv = duv = Point2(); }
    // 35
    virtual IPoint2 ScreenCoord() { return IPoint2(); }
    // 36
    virtual Point2 SurfacePtScreen() { return Point2(); }
    // 37: the UVW of map channel channel.
    virtual Point3 UVW(int channel = 0) { return Point3(); }
    // 38: the UVW's change over a pixel.
    virtual Point3 DUVW(int channel = 0) { return Point3(); }
    // 39: dP/du, dP/dv, dP/dw (camera space).
    virtual void DPdUVW(Point3 dP[3], int channel = 0) { dP[0] = dP[1] = dP[2] = Point3(); }
    // 40
    virtual int BumpBasisVectors(Point3 dP[2], int axis, int channel = 0) { return 0; }
    // 41
    virtual BOOL IsSuperSampleOn() { return FALSE; }
    // 42
    virtual BOOL IsTextureSuperSampleOn() { return FALSE; }
    // 43
    virtual int GetNSuperSample() { return 0; }
    // 44
    virtual float GetSampleSizeScale() { return 1.0f; }
    // 45
    virtual Point3 UVWNormal(int channel = 0) { return Point3(0, 0, 1); }
    // 46
    virtual float RayDiam() { return Length(DP()); }
    // 47
    virtual float RayConeAngle() { return 0.0f; }
    // 48
    virtual AColor EvalEnvironMap(Texmap* map, Point3 view) { return AColor(0, 0, 0, 1); }
    // 49
    virtual void GetBGColor(Color& bgcol, Color& transp, BOOL fogBG = TRUE) {}
    // 50
    virtual float CamNearRange() { return 0.0f; }
    // 51
    virtual float CamFarRange() { return 0.0f; }
    // 52..55: camera space to and from frame ito.
    virtual Point3 PointTo(const Point3& p, RefFrame ito) { return p; }
    virtual Point3 PointFrom(const Point3& p, RefFrame ifrom) { return p; }
    virtual Point3 VectorTo(const Point3& p, RefFrame ito) { return p; }
    virtual Point3 VectorFrom(const Point3& p, RefFrame ifrom) { return p; }
    // 56, 57: the same, the vector's length kept.
    virtual Point3 VectorToNoScale(const Point3& p, RefFrame ito);
    virtual Point3 VectorFromNoScale(const Point3& p, RefFrame ifrom);
    // 58
    virtual void SetGBufferID(int gbid) { out.gbufId = gbid; }
    // 59
    virtual FILE* DebugFile() { return nullptr; }
    // 60
    virtual AColor EvalGlobalEnvironMap(Point3 dir) { return AColor(0, 0, 0, 0); }
    // 61..63: a map's cached value at this point; false when none.
    virtual BOOL GetCache(Texmap* map, AColor& c) { return FALSE; }
    virtual BOOL GetCache(Texmap* map, float& f) { return FALSE; }
    virtual BOOL GetCache(Texmap* map, Point3& p) { return FALSE; }
    // 64..66
    virtual void PutCache(Texmap* map, const AColor& c) {}
    virtual void PutCache(Texmap* map, const float f) {}
    virtual void PutCache(Texmap* map, const Point3& p) {}
    // 67
    virtual void TossCache(Texmap* map) {}
    // 68
    virtual INT_PTR Execute(int cmd, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0, ULONG_PTR a3 = 0) {
        return 0;
    }
    // 69, 70: the global context's render elements.
    virtual int NRenderElements() { return globContext ? globContext->NRenderElements() : 0; }
    virtual IRenderElement* GetRenderElement(int n) {
        return globContext ? globContext->GetRenderElement(n) : nullptr;
    }
    // 71: the diffuse light of the point.
    virtual Color DiffuseIllum();

    // The SDK's public members, in its default state.
    int mode = SCMODE_NORMAL;
    int doMaps = TRUE;
    int filterMaps = TRUE;
    int shadow = TRUE;
    int backFace = FALSE;
    int mtlNum = 0;
    Color ambientLight;
    int nLights = 0;
    int rayLevel = 0;
    int xshadeID = 0;
    LightDesc* atmosSkipLight = nullptr;
    RenderGlobalContext* globContext = nullptr;
    ShadeOutput out;
};
