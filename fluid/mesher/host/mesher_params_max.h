// The host side of mesh displacement: MesherParamsMax evaluates the grid object's texture map
// through TextureSampler, the module's own shade context, which answers the host's queries
// from a few stored values (texture coordinates, a grid point, two transforms, a box). The
// ocean map gets OceanTextureSampler, which also carries a filter width from the on-screen
// size of the vertex.
//
// Samplers live on the caller's stack, one per evaluation: nothing is allocated per call and
// the displacement operations may run from many jobs at once (the map must allow that).
#pragma once

#include "fluid/mesher/mesher_params.h"
#include "platform/host/mesh.h"
#include "platform/host/texmap.h"

class TextureSampler : public ShadeContext {
public:
    TextureSampler();
    ~TextureSampler() override;

    // Stores the values; a transform that is given is stored and its flag set, a box is copied.
    void setup(const KUtils::Vector& uvw, const KUtils::Vector& point, int sampleMode,
               const KUtils::ColumnTransform* pointTransform,
               const KUtils::ColumnTransform* objectTransform, const float* box);

    BaseInterface* GetInterface(Interface_ID id) override { return nullptr; }
    Class_ID ClassID() override { return Class_ID(0, 0); }
    BOOL InMtlEditor() override { return FALSE; }
    int Antialias() override { return 0; }
    int ProjType() override { return 1; }
    LightDesc* Light(int n) override { return delegate ? delegate->Light(n) : nullptr; }
    TimeValue CurTime() override { return sampleMode; }
    // The node's render id (its low 16 bits), -1 without a node.
    int NodeID() override;
    INode* Node() override { return node; }
    Object* GetEvalObject() override { return object; }
    Point3 BarycentricCoords() override { return Point3(); }
    int FaceNumber() override { return 0; }
    Point3 Normal() override { return normal; }
    void SetNormal(Point3 p) override { normal = p; }
    Point3 OrigNormal() override { return Normal(); }
    Point3 GNormal() override { return normal; }
    float Curve() override { return 0.0f; }
    Point3 V() override { return viewDirection; }
    void SetView(Point3 p) override { viewDirection = p; }
    Point3 OrigView() override { return V(); }
    Point3 ReflectVector() override { return Point3(0, 0, 1); }
    Point3 RefractVector(float) override { return Point3(0, 0, 1); }
    void SetIOR(float) override {}
    float GetIOR() override { return 1.0f; }
    Point3 CamPos() override { return Point3(); }
    // The point through pointTransform (grid to world) when set.
    Point3 P() override;
    void DP(Point3&, Point3&) override {}
    Point3 DP() override { return Point3(); }
    // The point through objectTransform (grid to object) when set.
    Point3 PObj() override;
    Point3 DPObj() override { return Point3(); }
    Box3 ObjectBox() override { return Box3(Point3(0, 0, 0), Point3(1, 1, 1)); }
    // Per axis (p - min) * 2 / (max - min) - 1, both differences rotated by objectTransform
    // when set.
    Point3 PObjRelBox() override;
    Point3 DPObjRelBox() override { return Point3(); }
    void ScreenUV(Point2& uv, Point2& duv) override { uv = duv = Point2(); }
    IPoint2 ScreenCoord() override { return IPoint2(); }
    Point2 SurfacePtScreen() override { return Point2(); }
    // uvw without a mesh face; else the channel's map vertices of the face weighted by uvw,
    // (0, 0, 0) for a channel the mesh lacks.
    Point3 UVW(int channel = 0) override;
    Point3 DUVW(int = 0) override { return Point3(); }
    void DPdUVW(Point3 dP[3], int = 0) override { dP[0] = dP[1] = dP[2] = Point3(); }
    int BumpBasisVectors(Point3*, int, int = 0) override { return 0; }
    BOOL IsSuperSampleOn() override { return FALSE; }
    BOOL IsTextureSuperSampleOn() override { return FALSE; }
    int GetNSuperSample() override { return 0; }
    float GetSampleSizeScale() override { return 1.0f; }
    Point3 UVWNormal(int = 0) override { return Point3(0, 0, 1); }
    float RayDiam() override { return 0.0f; }
    float RayConeAngle() override { return 0.0f; }
    AColor EvalEnvironMap(Texmap*, Point3) override { return AColor(0, 0, 0, 1); }
    void GetBGColor(Color&, Color&, BOOL = TRUE) override {}
    float CamNearRange() override { return 0.0f; }
    float CamFarRange() override { return 0.0f; }
    Point3 PointTo(const Point3& p, RefFrame ito) override {
        return delegate ? delegate->PointTo(p, ito) : p;
    }
    Point3 PointFrom(const Point3& p, RefFrame ifrom) override {
        return delegate ? delegate->PointFrom(p, ifrom) : p;
    }
    Point3 VectorTo(const Point3& p, RefFrame ito) override {
        return delegate ? delegate->VectorTo(p, ito) : p;
    }
    Point3 VectorFrom(const Point3& p, RefFrame ifrom) override {
        return delegate ? delegate->VectorFrom(p, ifrom) : p;
    }
    FILE* DebugFile() override { return nullptr; }
    AColor EvalGlobalEnvironMap(Point3) override { return AColor(0, 0, 0, 0); }
    BOOL GetCache(Texmap*, AColor&) override { return FALSE; }
    BOOL GetCache(Texmap*, float&) override { return FALSE; }
    BOOL GetCache(Texmap*, Point3&) override { return FALSE; }
    void PutCache(Texmap*, const AColor&) override {}
    void PutCache(Texmap*, const float) override {}
    void PutCache(Texmap*, const Point3&) override {}
    void TossCache(Texmap*) override {}
    INT_PTR Execute(int, ULONG_PTR = 0, ULONG_PTR = 0, ULONG_PTR = 0) override { return 0; }

    KUtils::Vector uvw;
    KUtils::Vector point;
    bool hasPointTransform = false;
    bool hasObjectTransform = false;
    KUtils::ColumnTransform pointTransform;
    KUtils::ColumnTransform objectTransform;
    float box[6] = {0, 0, 0, 1, 1, 1};
    int32_t sampleMode = 0;
    INode* node = nullptr;
    Object* object = nullptr;
    ShadeContext* delegate = nullptr;
    Point3 normal{0, 0, 0};
    Point3 viewDirection{0, 0, 0};
    Mesh* mesh = nullptr;
    int32_t faceIndex = -1;
};

class OceanTextureSampler : public TextureSampler, public KovaHost::OceanFilterWidth {
public:
    Class_ID ClassID() override { return KovaHost::OCEAN_SAMPLER_CLASS_ID; }
    float FilterWidth() const override { return filterWidth; }
    float filterWidth = -1.0f;
};

// The map's colour at the context into out; without a map the context's own coordinates, its
// point in world space.
void evalTexmapAtContext(float out[3], ShadeContext& sc, Texmap* map);
// The map an ocean map takes its coordinates from (its first sub-map), or null for its own
// world coordinates.
Texmap* oceanCoordinateSource(Texmap* ocean);

class MesherParamsMax : public MesherParams {
public:
    // The map's colour at the grid point, as a vector.
    void displacementAtGridPoint(KUtils::Vector& out, const KUtils::Vector& p) override;
    // The map's displacement at a vertex (grid space in and out): zero while displacement is
    // off or faded out (the map is then not evaluated); scalar maps give (d, d, d), colour maps
    // the signed red and horizontal channel and the vertical one along the grid images of the
    // world axes.
    void displacementAtVertex(KUtils::Vector& out, int worldUpAxisIndex,
                              const KUtils::Vector& vertex, float detailSize, int job) override;
    bool prefersBatch() override { return false; }

    // The texture coordinates of a grid point: channels 23 to 25 of the frame when it has
    // them, else the point divided by the resolution.
    KUtils::Vector textureCoordinates(const KUtils::Vector& p) const;

    Texmap* displacementMap = nullptr;
    float footprintScale = 0.0f;
};
