/*
 * Checks that the forwarding context passes each operation on unchanged, and that the renderer's
 * own context turns world-space hits into the right camera-space answers. For the first, a
 * recording context gives each operation a recognisable result and logs its slot. A table of small
 * calls then runs once on a recorder directly and once through the wrapper around a second
 * recorder, and the two outcomes must agree. For the second, one camera looking along world +y and
 * a few hits have answers that can be worked out by hand.
 */
#include "platform/host/host_shade_context.h"

#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace KovaHost;

// Results are compared as text so that operations with different return types fit one table. The
// stream prints six significant digits, which is enough for the small round values used here.
std::string text(const Point3& p) {
    std::ostringstream s;
    s << "(" << p.x << "," << p.y << "," << p.z << ")";
    return s.str();
}
std::string text(const AColor& c) {
    std::ostringstream s;
    s << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
    return s.str();
}
// The colour goes through AColor, so its text has a fourth figure, the alpha that conversion
// supplies. It is the same on both sides of a comparison.
std::string text(const Color& c) {
    return text(AColor(c));
}

// Every operation answers a value made of its slot and its arguments, and logs its slot.
class RecordingContext : public ShadeContext {
public:
    // Slots in call order, each followed by a space. One call to slot 13 leaves "13 ", and a
    // repeated call would leave "13 13 ".
    std::string log;
    void hit(int slot) { log += std::to_string(slot) + " "; }
    // The slot goes in x and, negated, in z, and the argument in y: v(22, 1.5) is (22, 1.5, -22).
    // A wrong slot and a lost argument therefore both change the text.
    static Point3 v(int slot, float a = 0) { return Point3(float(slot), a, -float(slot)); }

    // The comma operator runs hit() first and then yields the value on its right, so the call is
    // logged before the answer is returned.
    BaseInterface* GetInterface(Interface_ID) override { return hit(1), &iface; }
    Class_ID ClassID() override { return hit(2), Class_ID(2, 22); }
    BOOL InMtlEditor() override { return hit(3), 3; }
    int Antialias() override { return hit(4), 4; }
    int ProjType() override { return hit(5), 5; }
    // Only index 2 gets a light, so a changed index shows up as a null answer.
    LightDesc* Light(int n) override { return hit(6), n == 2 ? &light : nullptr; }
    TimeValue CurTime() override { return hit(7), 7; }
    int NodeID() override { return hit(8), 8; }
    // The address of a plain int serves as an INode pointer. It may be compared with null but must
    // not be dereferenced; the Object, FILE and IRenderElement pointers below follow the same
    // rule.
    INode* Node() override { return hit(9), reinterpret_cast<INode*>(&node); }
    Object* GetEvalObject() override { return hit(10), reinterpret_cast<Object*>(&object); }
    Point3 BarycentricCoords() override { return hit(11), v(11); }
    int FaceNumber() override { return hit(12), 12; }
    Point3 Normal() override { return hit(13), v(13); }
    // An operation without a result leaves its argument in set, which the test compares
    // afterwards.
    void SetNormal(Point3 p) override { hit(14), set = p; }
    Point3 OrigNormal() override { return hit(15), v(15); }
    Point3 GNormal() override { return hit(16), v(16); }
    float Curve() override { return hit(17), 17.0f; }
    Point3 V() override { return hit(18), v(18); }
    void SetView(Point3 p) override { hit(19), set = p; }
    Point3 OrigView() override { return hit(20), v(20); }
    Point3 ReflectVector() override { return hit(21), v(21); }
    Point3 RefractVector(float ior) override { return hit(22), v(22, ior); }
    void SetIOR(float ior) override { hit(23), set = Point3(ior, 0, 0); }
    float GetIOR() override { return hit(24), 24.0f; }
    Point3 CamPos() override { return hit(25), v(25); }
    Point3 P() override { return hit(26), v(26); }
    // The outputs differ in y, 0 for the first and 1 for the second, so swapped references would
    // be noticed.
    void DP(Point3& a, Point3& b) override { hit(27), a = v(27), b = v(27, 1); }
    Point3 DP() override { return hit(28), v(28); }
    Point3 PObj() override { return hit(29), v(29); }
    Point3 DPObj() override { return hit(30), v(30); }
    Box3 ObjectBox() override { return hit(31), Box3(v(31), v(31, 1)); }
    Point3 PObjRelBox() override { return hit(32), v(32); }
    Point3 DPObjRelBox() override { return hit(33), v(33); }
    void ScreenUV(Point2& uv, Point2& duv) override {
        hit(34), uv = Point2(34, 1), duv = Point2(34, 2);
    }
    IPoint2 ScreenCoord() override { return hit(35), IPoint2(35, 5); }
    Point2 SurfacePtScreen() override { return hit(36), Point2(36, 6); }
    Point3 UVW(int c) override { return hit(37), v(37, float(c)); }
    Point3 DUVW(int c) override { return hit(38), v(38, float(c)); }
    void DPdUVW(Point3 dP[3], int c) override { hit(39), dP[0] = dP[1] = dP[2] = v(39, float(c)); }
    // The axis goes into the points and the channel into the return value, so each argument can be
    // checked separately.
    int BumpBasisVectors(Point3 dP[2], int axis, int c) override {
        return hit(40), dP[0] = dP[1] = v(40, float(axis)), 40 + c;
    }
    BOOL IsSuperSampleOn() override { return hit(41), 41; }
    BOOL IsTextureSuperSampleOn() override { return hit(42), 42; }
    int GetNSuperSample() override { return hit(43), 43; }
    float GetSampleSizeScale() override { return hit(44), 44.0f; }
    Point3 UVWNormal(int c) override { return hit(45), v(45, float(c)); }
    float RayDiam() override { return hit(46), 46.0f; }
    float RayConeAngle() override { return hit(47), 47.0f; }
    AColor EvalEnvironMap(Texmap*, Point3 view) override {
        return hit(48), AColor(48, view.x, 0, 1);
    }
    // The fog flag becomes the green of the background. The table passes FALSE because the default
    // is TRUE, and a wrapper that dropped the argument would otherwise go unnoticed.
    void GetBGColor(Color& c, Color& t, BOOL fog) override {
        hit(49), c = Color(49, float(fog), 0), t = Color(0, 49, 0);
    }
    float CamNearRange() override { return hit(50), 50.0f; }
    float CamFarRange() override { return hit(51), 51.0f; }
    // Both arguments meet in y: the point's x plus the frame's numeric value. Changing either one
    // alone changes the answer.
    Point3 PointTo(const Point3& p, RefFrame f) override { return hit(52), v(52, p.x + float(f)); }
    Point3 PointFrom(const Point3& p, RefFrame f) override {
        return hit(53), v(53, p.x + float(f));
    }
    Point3 VectorTo(const Point3& p, RefFrame f) override { return hit(54), v(54, p.x + float(f)); }
    Point3 VectorFrom(const Point3& p, RefFrame f) override {
        return hit(55), v(55, p.x + float(f));
    }
    Point3 VectorToNoScale(const Point3& p, RefFrame f) override {
        return hit(56), v(56, p.x + float(f));
    }
    Point3 VectorFromNoScale(const Point3& p, RefFrame f) override {
        return hit(57), v(57, p.x + float(f));
    }
    // The slot is stored beside the argument, so SetGBufferID(9) leaves (9, 58, 0).
    void SetGBufferID(int id) override { hit(58), set = Point3(float(id), 58, 0); }
    FILE* DebugFile() override { return hit(59), reinterpret_cast<FILE*>(&node); }
    AColor EvalGlobalEnvironMap(Point3 d) override { return hit(60), AColor(60, d.y, 0, 0); }
    // The three GetCache overloads have slots of their own, so a wrapper that picked the wrong
    // overload would log a different number. The PutCache overloads work the same way.
    BOOL GetCache(Texmap*, AColor& c) override { return hit(61), c = AColor(61, 0, 0, 0), 1; }
    BOOL GetCache(Texmap*, float& f) override { return hit(62), f = 62.0f, 1; }
    BOOL GetCache(Texmap*, Point3& p) override { return hit(63), p = v(63), 1; }
    void PutCache(Texmap*, const AColor& c) override { hit(64), set = Point3(c.r, 64, 0); }
    void PutCache(Texmap*, const float f) override { hit(65), set = Point3(f, 65, 0); }
    void PutCache(Texmap*, const Point3& p) override { hit(66), set = p + Point3(66, 0, 0); }
    void TossCache(Texmap*) override { hit(67), set = Point3(67, 0, 0); }
    INT_PTR Execute(int cmd, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) override {
        return hit(68), INT_PTR(68 + cmd + a + b + c);
    }
    int NRenderElements() override { return hit(69), 69; }
    IRenderElement* GetRenderElement(int n) override {
        return hit(70), n == 1 ? reinterpret_cast<IRenderElement*>(&object) : nullptr;
    }
    Color DiffuseIllum() override { return hit(71), Color(71, 0, 0); }

    struct Iface : BaseInterface {
        Interface_ID GetID() override { return Interface_ID(1, 1); }
    } iface;
    LightDesc light;
    int node = 0, object = 0;
    // The last argument given to an operation without a result. Other operations leave it at its
    // initial value, so it can be compared after every call.
    Point3 set;
};

TEST(ForwardingShadeContext, AnswersLikeTheContextItWrapsForEveryOperation) {
    using Op = std::function<std::string(ShadeContext&)>;
    // Each entry pairs a slot with a call that returns its result as text. Calls without a result
    // return an empty string and are judged by the log and by set alone.
    const std::vector<std::pair<int, Op>> ops = {
        {1,
         [](ShadeContext& s) {
             // Only null or not null is compared for pointers, because the two recorders hold
             // their own objects at different addresses.
             return std::to_string(s.GetInterface(Interface_ID(1, 1)) != nullptr);
         }},
        {2, [](ShadeContext& s) { return std::to_string(s.ClassID().PartB()); }},
        {3, [](ShadeContext& s) { return std::to_string(s.InMtlEditor()); }},
        {4, [](ShadeContext& s) { return std::to_string(s.Antialias()); }},
        {5, [](ShadeContext& s) { return std::to_string(s.ProjType()); }},
        {6, [](ShadeContext& s) { return std::to_string(s.Light(2) != nullptr); }},
        {7, [](ShadeContext& s) { return std::to_string(s.CurTime()); }},
        {8, [](ShadeContext& s) { return std::to_string(s.NodeID()); }},
        {9, [](ShadeContext& s) { return std::to_string(s.Node() != nullptr); }},
        {10, [](ShadeContext& s) { return std::to_string(s.GetEvalObject() != nullptr); }},
        {11, [](ShadeContext& s) { return text(s.BarycentricCoords()); }},
        {12, [](ShadeContext& s) { return std::to_string(s.FaceNumber()); }},
        {13, [](ShadeContext& s) { return text(s.Normal()); }},
        {14,
         [](ShadeContext& s) {
             s.SetNormal(Point3(1, 4, 0));
             return std::string();
         }},
        {15, [](ShadeContext& s) { return text(s.OrigNormal()); }},
        {16, [](ShadeContext& s) { return text(s.GNormal()); }},
        {17, [](ShadeContext& s) { return std::to_string(s.Curve()); }},
        {18, [](ShadeContext& s) { return text(s.V()); }},
        {19,
         [](ShadeContext& s) {
             s.SetView(Point3(1, 9, 0));
             return std::string();
         }},
        {20, [](ShadeContext& s) { return text(s.OrigView()); }},
        {21, [](ShadeContext& s) { return text(s.ReflectVector()); }},
        {22, [](ShadeContext& s) { return text(s.RefractVector(1.5f)); }},
        {23,
         [](ShadeContext& s) {
             s.SetIOR(2.5f);
             return std::string();
         }},
        {24, [](ShadeContext& s) { return std::to_string(s.GetIOR()); }},
        {25, [](ShadeContext& s) { return text(s.CamPos()); }},
        {26, [](ShadeContext& s) { return text(s.P()); }},
        {27,
         [](ShadeContext& s) {
             Point3 a, b;
             s.DP(a, b);
             // Joins both outputs in order, giving "(27,0,-27)(27,1,-27)".
             return text(a) + text(b);
         }},
        {28, [](ShadeContext& s) { return text(s.DP()); }},
        {29, [](ShadeContext& s) { return text(s.PObj()); }},
        {30, [](ShadeContext& s) { return text(s.DPObj()); }},
        {31,
         [](ShadeContext& s) {
             Box3 b = s.ObjectBox();
             return text(b.pmin) + text(b.pmax);
         }},
        {32, [](ShadeContext& s) { return text(s.PObjRelBox()); }},
        {33, [](ShadeContext& s) { return text(s.DPObjRelBox()); }},
        {34,
         [](ShadeContext& s) {
             Point2 a, b;
             s.ScreenUV(a, b);
             // Weights keep the parts apart: 34 + 10 * 1 + 100 * 2 = 244. Swapping uv and duv
             // would give 34 + 20 + 100 = 154.
             return std::to_string(a.x + 10 * a.y + 100 * b.y);
         }},
        {35,
         [](ShadeContext& s) {
             IPoint2 p = s.ScreenCoord();
             return std::to_string(p.x * 10 + p.y);
         }},
        {36,
         [](ShadeContext& s) {
             Point2 p = s.SurfacePtScreen();
             return std::to_string(p.x * 10 + p.y);
         }},
        {37, [](ShadeContext& s) { return text(s.UVW(3)); }},
        {38, [](ShadeContext& s) { return text(s.DUVW(4)); }},
        {39,
         [](ShadeContext& s) {
             Point3 d[3];
             s.DPdUVW(d, 5);
             // Looks at the last of the three vectors, which is filled only if the whole array
             // reaches the inner context.
             return text(d[2]);
         }},
        {40,
         [](ShadeContext& s) {
             Point3 d[2];
             int r = s.BumpBasisVectors(d, 1, 2);
             // Axis 1 and channel 2 give "(40,1,-40)42".
             return text(d[1]) + std::to_string(r);
         }},
        {41, [](ShadeContext& s) { return std::to_string(s.IsSuperSampleOn()); }},
        {42, [](ShadeContext& s) { return std::to_string(s.IsTextureSuperSampleOn()); }},
        {43, [](ShadeContext& s) { return std::to_string(s.GetNSuperSample()); }},
        {44, [](ShadeContext& s) { return std::to_string(s.GetSampleSizeScale()); }},
        {45, [](ShadeContext& s) { return text(s.UVWNormal(6)); }},
        {46, [](ShadeContext& s) { return std::to_string(s.RayDiam()); }},
        {47, [](ShadeContext& s) { return std::to_string(s.RayConeAngle()); }},
        {48, [](ShadeContext& s) { return text(s.EvalEnvironMap(nullptr, Point3(7, 0, 0))); }},
        {49,
         [](ShadeContext& s) {
             Color c, t;
             s.GetBGColor(c, t, FALSE);
             return text(c) + text(t);
         }},
        {50, [](ShadeContext& s) { return std::to_string(s.CamNearRange()); }},
        {51, [](ShadeContext& s) { return std::to_string(s.CamFarRange()); }},
        {52, [](ShadeContext& s) { return text(s.PointTo(Point3(1, 0, 0), REF_WORLD)); }},
        {53, [](ShadeContext& s) { return text(s.PointFrom(Point3(2, 0, 0), REF_OBJECT)); }},
        {54, [](ShadeContext& s) { return text(s.VectorTo(Point3(3, 0, 0), REF_OBJECT)); }},
        {55, [](ShadeContext& s) { return text(s.VectorFrom(Point3(4, 0, 0), REF_WORLD)); }},
        {56, [](ShadeContext& s) { return text(s.VectorToNoScale(Point3(5, 0, 0), REF_WORLD)); }},
        {57,
         [](ShadeContext& s) { return text(s.VectorFromNoScale(Point3(6, 0, 0), REF_OBJECT)); }},
        {58,
         [](ShadeContext& s) {
             s.SetGBufferID(9);
             return std::string();
         }},
        {59, [](ShadeContext& s) { return std::to_string(s.DebugFile() != nullptr); }},
        {60, [](ShadeContext& s) { return text(s.EvalGlobalEnvironMap(Point3(0, 8, 0))); }},
        {61,
         [](ShadeContext& s) {
             AColor c;
             int r = s.GetCache(nullptr, c);
             return text(c) + std::to_string(r);
         }},
        {62,
         [](ShadeContext& s) {
             float f = 0;
             int r = s.GetCache(nullptr, f);
             // Adds the cached value and the success flag: 62 + 1 = 63.
             return std::to_string(f + r);
         }},
        {63,
         [](ShadeContext& s) {
             Point3 p;
             int r = s.GetCache(nullptr, p);
             return text(p) + std::to_string(r);
         }},
        {64,
         [](ShadeContext& s) {
             s.PutCache(nullptr, AColor(3, 0, 0, 0));
             return std::string();
         }},
        {65,
         [](ShadeContext& s) {
             s.PutCache(nullptr, 4.0f);
             return std::string();
         }},
        {66,
         [](ShadeContext& s) {
             // The recorder adds 66 to x, so set becomes (71, 0, 0).
             s.PutCache(nullptr, Point3(5, 0, 0));
             return std::string();
         }},
        {67,
         [](ShadeContext& s) {
             s.TossCache(nullptr);
             return std::string();
         }},
        {68, [](ShadeContext& s) { return std::to_string(s.Execute(1, 2, 3, 4)); }},
        {69, [](ShadeContext& s) { return std::to_string(s.NRenderElements()); }},
        {70, [](ShadeContext& s) { return std::to_string(s.GetRenderElement(1) != nullptr); }},
        {71, [](ShadeContext& s) { return text(s.DiffuseIllum()); }},
    };
    // An operation added to the table or dropped from it must change this count too. ASSERT ends
    // the test here, before an incomplete table can pass.
    ASSERT_EQ(ops.size(), 71u); // every operation but the destructor
    for (const auto& [slot, op] : ops) {
        // A fresh pair for each entry, so that log and set hold the traces of one operation only.
        RecordingContext direct, wrapped;
        // Construction must not call any logged operation on the wrapped context, or the log would
        // hold more than the one slot expected below.
        ForwardingShadeContext forward(wrapped);
        const std::string want = op(direct);
        EXPECT_EQ(op(forward), want) << "slot " << slot;
        // The inner context must be asked exactly once and through the matching slot. An equal
        // result alone would not reveal an extra call.
        EXPECT_EQ(wrapped.log, std::to_string(slot) + " ") << "slot " << slot;
        EXPECT_EQ(text(wrapped.set), text(direct.set)) << "slot " << slot;
    }
}

TEST(ForwardingShadeContext, CopiesThePublicMembersAndTheOutput) {
    ShadeContext inner;
    inner.shadow = FALSE;
    inner.filterMaps = TRUE;
    inner.mtlNum = 3;
    inner.nLights = 2;
    inner.rayLevel = 4;
    // Makes room for three elements before the last of them, index 2, is written.
    inner.out.Reset(3);
    inner.out.elementVals[2] = AColor(1, 2, 3, 4);
    // Built after the values are set, because the members are copied at construction and do not
    // follow the inner context later.
    ForwardingShadeContext f(inner);
    EXPECT_FALSE(f.shadow);
    EXPECT_TRUE(f.filterMaps);
    EXPECT_EQ(f.mtlNum, 3);
    EXPECT_EQ(f.nLights, 2);
    EXPECT_EQ(f.rayLevel, 4);
    EXPECT_EQ(f.out.nElements, 3);
    EXPECT_EQ(f.out.elementVals[2].b, 3.0f);
}

// Compares each component within 1e-5, since transforms and normalising round. The label names the
// failed check, and EXPECT lets the remaining ones run.
void expectNear(const Point3& a, const Point3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

// A camera at (0, -10, 0) looking along +y: its -z is world +y, its x world x, its y world z.
Matrix3 cameraAlongY() {
    // The rows are the images of the camera's x, y and z axes, then its position. Camera point (1,
    // 2, -10) maps to 1 * (1,0,0) + 2 * (0,0,1) - 10 * (0,-1,0) + (0,-10,0) = (1, 0, 2).
    return Matrix3(Point3(1, 0, 0), Point3(0, 0, 1), Point3(0, -1, 0), Point3(0, -10, 0));
}

TEST(HostShadeContext, AnswersTheHitInCameraSpace) {
    HostShadeContext sc;
    sc.setCamera(cameraAlongY());
    // The plane y = 0 facing the camera, hit at (1, 0, 2).
    sc.setHit(Point3(1, 0, 2), Point3(0, -1, 0), Point3(0, -1, 0), Normalize(Point3(1, 10, 2)),
              nullptr, 160);
    // The object is moved by 1 along x, so the world point (1, 0, 2) is (0, 0, 2) in its own
    // space.
    Matrix3 obj = TransMatrix(Point3(1, 0, 0));
    sc.setObject(obj, Box3(Point3(-1, -1, -1), Point3(1, 1, 1)));
    // Seen from the camera the hit lies 1 to the right, 2 up and 10 ahead, and ahead is negative
    // z.
    expectNear(sc.P(), Point3(1, 2, -10), "P");
    expectNear(sc.PointTo(sc.P(), REF_WORLD), Point3(1, 0, 2), "world");
    expectNear(sc.PointTo(sc.P(), REF_OBJECT), Point3(0, 0, 2), "object");
    expectNear(sc.PObj(), Point3(0, 0, 2), "PObj");
    expectNear(sc.PointFrom(Point3(0, 0, 2), REF_OBJECT), sc.P(), "from object");
    // World -y is the camera's +z, the third row of its matrix.
    expectNear(sc.Normal(), Point3(0, 0, 1), "normal faces the camera");
    expectNear(sc.VectorTo(sc.Normal(), REF_WORLD), Point3(0, -1, 0), "world normal");
    // The box is centred on the origin with a half-size of 1, so measuring from its centre in
    // half-sizes leaves the object point unchanged. Measuring from the corner over the full size
    // would give (0.5, 0.5, 1.5).
    expectNear(sc.PObjRelBox(), Point3(0, 0, 2), "relative to the box");
    // The ray runs towards +y and the geometric normal towards -y. Their dot product is negative,
    // which means the front side was hit.
    EXPECT_FALSE(sc.backFace);
    EXPECT_EQ(sc.CurTime(), 160);
    // Reflection about the normal flips the view's component along it.
    const Point3 v = sc.V(), r = sc.ReflectVector();
    // The view is (1, 2, -10) divided by the root of 105, about (0.098, 0.195, -0.976). With the
    // normal along z, only z changes sign.
    expectNear(r, Point3(v.x, v.y, -v.z), "reflect");
    // Straight through at IOR 1.
    expectNear(sc.RefractVector(1.0f), v, "refract");
    // The normals now point the same way as the ray, with a dot product of 1, so the hit is on the
    // back.
    sc.setHit(Point3(1, 0, 2), Point3(0, 1, 0), Point3(0, 1, 0), Point3(0, 1, 0), nullptr, 0);
    EXPECT_TRUE(sc.backFace);
}

TEST(HostShadeContext, MapChannelsAndTheirDerivatives) {
    HostShadeContext sc;
    sc.setCamera(cameraAlongY());
    // The hit comes before its channels because setHit clears them.
    sc.setHit(Point3(), Point3(0, -1, 0), Point3(0, -1, 0), Point3(0, 1, 0), nullptr, 0);
    // Filled completely before the next addChannel, since the channels live in a vector and
    // growing it can move them and leave this reference dangling.
    auto& one = sc.addChannel(1);
    one.uvw = Point3(0.25f, 0.5f, 0);
    one.duvw = Point3(0.01f, 0.02f, 0);
    one.dpduvw[0] = Point3(1, 0, 0);
    one.dpduvw[1] = Point3(0, 0, 1);
    sc.addChannel(3).uvw = Point3(0.75f, 0.125f, 1);
    expectNear(sc.UVW(1), Point3(0.25f, 0.5f, 0), "channel 1");
    expectNear(sc.UVW(3), Point3(0.75f, 0.125f, 1), "channel 3");
    // Channel 2 was not added, so the answer is zero and not the values of a neighbouring channel.
    expectNear(sc.UVW(2), Point3(), "a channel the hit lacks");
    expectNear(sc.DUVW(1), Point3(0.01f, 0.02f, 0), "duvw");
    Point3 d[3];
    sc.DPdUVW(d, 1);
    expectNear(d[0], Point3(1, 0, 0), "dP/du in camera space");
    // World z is the camera's y. These are directions, so the camera's position does not enter.
    expectNear(d[1], Point3(0, 1, 0), "dP/dv in camera space");
    // A map on channel 3 through the generator.
    UVEchoMap echo;
    // Channel 3 holds different values from channel 1, so reading the wrong one would give 0.25
    // and 0.5 in place of 0.75 and 0.125.
    echo.uvGen().SetMapChannel(3);
    AColor c = echo.EvalColor(sc);
    EXPECT_FLOAT_EQ(c.r, 0.75f);
    EXPECT_FLOAT_EQ(c.g, 0.125f);
    // A new hit forgets the channels.
    sc.setHit(Point3(), Point3(0, -1, 0), Point3(0, -1, 0), Point3(0, 1, 0), nullptr, 0);
    // One context serves many hits, so a channel left over from the last one would give the next
    // hit false coordinates.
    expectNear(sc.UVW(1), Point3(), "cleared");
}

} // namespace
