/*
 * Checks what the scene object draws, picks and hands to the retained-mode display by running it
 * against a graphics window that records its calls. A test writes a small scene text through
 * use(), draws it into a top view, and regroups the recorded events into batches whose points,
 * colours and counts are compared with values worked out by hand or from a formula. Hit tests aim
 * at pixels of the same view, so one fixed scale ties world positions to screen positions. The raw
 * events of the latest drawing stay in the fixture for details the batches drop. The display
 * manager switch is shared between tests and is turned back on after each one.
 */
#include "platform/host/viewport.h"
#include "platform/os/win32/window.h"
#include "scene/sceneobject/kova_scene_object.h"
#include "scene/sceneobject/testing/scene_object_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace KovaScene;
using namespace KovaScene::testing;
using Event = GraphicsWindow::Event;

namespace {

// A top view of 200 x 200 pixels over 20 units: the origin at the centre, 10 pixels a unit,
// +y up the picture.
ViewCamera topView(bool retained) {
    ViewCamera c;
    c.name = "top";
    c.perspective = false;
    c.eye = Point3(0, 0, 20);
    c.target = Point3(0, 0, 0);
    c.up = Point3(0, 1, 0);
    // With this width a world point (x, y) falls at pixel (100 + 10x, 100 - 10y): (6, 6) lands on
    // (160, 40) and the height y = 4 on row 60, the places the hit tests aim around.
    c.orthoWidth = 20;
    c.width = 200;
    c.height = 200;
    c.retainedMode = retained;
    std::string error;
    // The fields must be filled before setUp. A fatal assertion cannot be used here, since it
    // returns without a value from a function that has to return a camera.
    EXPECT_TRUE(c.setUp(error)) << error;
    return c;
}

// The lines of a drawing, each batch (the segments after one start-segments call, or one
// polyline) with the colour of its first line.
struct Batch {
    bool polyline = false;
    Color colour;
    std::vector<std::pair<Point3, Point3>> segments; // world space
    std::vector<Point3> points;                      // of a polyline
};

// Walks the events once, with `open` telling whether the last batch may still take segments.
// Colour and transform events leave it as it is, a polyline forms a closed batch of its own, and
// other kinds end the current one. A rectangle light therefore gives two batches: its outline,
// then its seven lines. A start with no segments after it still counts as a batch.
std::vector<Batch> batchesOf(const std::vector<Event>& events) {
    std::vector<Batch> batches;
    bool open = false;
    for (const Event& e : events) {
        if (e.kind == Event::Segments) {
            batches.emplace_back();
            open = true;
        } else if (e.kind == Event::Segment) {
            // A segment with no batch open begins one, so that back() exists and the line is not
            // added to an earlier polyline or finished batch.
            if (!open) {
                batches.emplace_back();
                open = true;
            }
            // Later segments do not change the colour, so a colour switch in the middle of a batch
            // would not show in the result.
            if (batches.back().segments.empty()) {
                batches.back().colour = e.color;
            }
            batches.back().segments.emplace_back(e.points[0], e.points[1]);
        } else if (e.kind == Event::Polyline) {
            Batch b;
            b.polyline = true;
            b.colour = e.color;
            b.points = e.points;
            batches.push_back(b);
            open = false;
        } else if (e.kind != Event::Color && e.kind != Event::Transform) {
            open = false;
        }
    }
    return batches;
}

// Equal to single precision, relative to the size of b.
bool near(const Point3& a, const Point3& b) {
    // The allowance grows with b but has a floor: 1e-5 for points within one unit of the origin,
    // 1e-3 for one 100 units away. A NaN coordinate fails the comparisons and so counts as
    // different.
    const float tolerance = 1e-5f * std::max(1.0f, b.Length());
    return std::fabs(a.x - b.x) < tolerance && std::fabs(a.y - b.y) < tolerance &&
           std::fabs(a.z - b.z) < tolerance;
}

Color colourOf(const Point3& p) {
    return Color(p.x, p.y, p.z);
}

// A macro, so that a failure is reported at the test's own line and more text can be streamed
// after it. It evaluates its first argument several times, so pass expressions without side
// effects.
#define EXPECT_POINT(a, b)                                                                         \
    EXPECT_TRUE(near(a, b)) << "(" << (a).x << ", " << (a).y << ", " << (a).z << ")"

// A point of a glyph's circle of radius r from the circle's formula, at `degrees` in one of the
// planes the glyphs draw: 0 is z = 0 from +x towards +y, 1 is x = 0 from +y towards +z, 2 is
// y = 0 from +x towards +z.
Point3 onCircle(float r, double degrees, int plane) {
    // The angle goes straight from degrees in double precision, not through the drawing's
    // single-precision steps, which keeps the check independent. For r = 2, 90 degrees and plane 1
    // the result is (0, 0, 2), with y zero up to rounding.
    const double a = degrees * 3.14159265358979323846 / 180.0;
    const float c = float(r * std::cos(a)), s = float(r * std::sin(a));
    return plane == 0 ? Point3(c, s, 0) : plane == 1 ? Point3(0, c, s) : Point3(c, 0, s);
}

// Where segment `segment` of a glyph's batch ends.
struct CircleEnd {
    // A zero-based index into the batch's segments; only the segment's second point is compared.
    size_t segment;
    double degrees;
    int plane;
};

// Every segment a chord of the circle of radius r spanning `stepDegrees`, and the listed ends
// where the formula puts them.
void expectCircleSegments(const std::vector<std::pair<Point3, Point3>>& segments, float r,
                          double stepDegrees, std::initializer_list<CircleEnd> ends) {
    // A chord is 2r sin(step / 2); dividing by 360 instead of 180 does the halving. For r = 2 and
    // 18 degrees it is 4 sin 9°, about 0.626.
    const float chord = float(2.0 * r * std::sin(stepDegrees * 3.14159265358979323846 / 360.0));
    for (size_t k = 0; k < segments.size(); ++k) {
        const auto& [from, to] = segments[k];
        EXPECT_NEAR(from.Length(), r, 1e-5f * r) << k;
        EXPECT_NEAR(to.Length(), r, 1e-5f * r) << k;
        EXPECT_NEAR((to - from).Length(), chord, 1e-4f * r) << k;
    }
    // The lengths checked above hold for a circle in any plane and direction, so these named ends
    // pin down the plane, the sense of rotation and the order of the segments.
    for (const CircleEnd& end : ends) {
        // A failure here leaves only this helper; the calling test carries on.
        ASSERT_LT(end.segment, segments.size());
        EXPECT_POINT(segments[end.segment].second, onCircle(r, end.degrees, end.plane))
            << "segment " << end.segment;
    }
}

// The sizes are text so that a test can pass expressions such as 0/0 or 1e30 to the scene reader
// unchanged. They act as half extents: 3 and 4 give an outline 6 wide and 8 high.
std::string rectangleLight(const std::string& name, const std::string& u, const std::string& v,
                           const std::string& transform = kIdentity) {
    return "LightRectangle " + name + " {\n  transform = " + transform + ";\n  u_size = " + u +
           ";\n  v_size = " + v + ";\n}\n";
}

// Three strands over six points: three points draw two segments, the single point draws nothing,
// and the last two draw one. That makes two batches of 2 and 1 segments, neither of which can be
// mistaken for the seven lines of a rectangle light.
const char kHair[] = "GeomMayaHair fur {\n"
                     "  hair_vertices = ListVector(Vector(0, 0, 0), Vector(0, 0, 1), "
                     "Vector(0, 0, 2), Vector(1, 0, 0), Vector(2, 0, 0), Vector(3, 0, 0));\n"
                     "  num_hair_vertices = ListInt(3, 1, 2);\n}\n";

// A square of two triangles centred on (6, 6), at pixel (160, 40). It lies clear of the 3 by 4
// rectangle light, so a hit can be put down to one or the other.
const char kQuad[] = "GeomStaticMesh quad {\n"
                     "  vertices = ListVector(Vector(5, 5, 0), Vector(7, 5, 0), Vector(7, 7, 0), "
                     "Vector(5, 7, 0));\n"
                     "  faces = ListInt(0, 1, 2, 0, 2, 3);\n}\n";

class SceneDisplay : public SceneObjectFiles {
protected:
    void TearDown() override {
        // Some tests switch the display manager off through a free function, so the setting would
        // otherwise carry over into the next test.
        SetDisplayManagerEnabled(true);
        SceneObjectFiles::TearDown();
    }
    // Display into a fresh top view; the batches drawn.
    std::vector<Batch> draw() {
        ViewExp view(topView(true));
        // Clears the record just before Display, so that the events kept are those of this one
        // drawing.
        view.getGW()->clearRecord();
        EXPECT_EQ(object->Display(0, node, &view, 0), 0);
        // Copied out because the view and its window end with this call, while tests go on reading
        // details such as the closed flag and the transforms.
        events = view.getGW()->events();
        return batchesOf(events);
    }
    // Tests a point with crossing on. HitTest gives the point a reach of 4 pixels, so a line
    // counts as hit a little to either side.
    int hit(ViewExp& view, int x, int y, int flags = 0) {
        IPoint2 p(x, y);
        return object->HitTest(0, node, POINT_RGN, TRUE, flags, &p, &view);
    }
    // The raw record of the latest draw(); each call replaces it.
    std::vector<Event> events;
};

} // namespace

TEST_F(SceneDisplay, RectangleLightGlyph) {
    use(rectangleLight("r", "3", "4"));
    const std::vector<Batch> batches = draw();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_TRUE(batches[0].polyline);
    ASSERT_EQ(batches[0].points.size(), 4u);
    EXPECT_POINT(batches[0].points[0], Point3(-3, 4, 0));
    EXPECT_POINT(batches[0].points[1], Point3(3, 4, 0));
    EXPECT_POINT(batches[0].points[2], Point3(3, -4, 0));
    EXPECT_POINT(batches[0].points[3], Point3(-3, -4, 0));
    // A batch does not keep the polyline's closed flag, so it is looked up in the raw events.
    bool closed = false;
    for (const Event& e : events) {
        closed |= e.kind == Event::Polyline && e.closed;
    }
    EXPECT_TRUE(closed);
    // The two diagonals come first, then the shaft and the four barbs. With u = 3 and v = 4 the
    // diagonal length is 5, so the tip is at -0.75 * 5 = -3.75 and the barbs start 0.15 * 5 = 0.75
    // out at a depth of 0.6 * 5 = 3.
    const std::vector<std::pair<Point3, Point3>> expected = {
        {Point3(3, 4, 0), Point3(-3, -4, 0)},          {Point3(3, -4, 0), Point3(-3, 4, 0)},
        {Point3(0, 0, 0), Point3(0, 0, -3.75f)},       {Point3(0.75f, 0, -3), Point3(0, 0, -3.75f)},
        {Point3(-0.75f, 0, -3), Point3(0, 0, -3.75f)}, {Point3(0, 0.75f, -3), Point3(0, 0, -3.75f)},
        {Point3(0, -0.75f, -3), Point3(0, 0, -3.75f)}};
    ASSERT_EQ(batches[1].segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_POINT(batches[1].segments[i].first, expected[i].first);
        EXPECT_POINT(batches[1].segments[i].second, expected[i].second);
    }
    EXPECT_EQ(batches[1].colour, colourOf(GetUIColor(35)));
}

TEST_F(SceneDisplay, SphereAndDomeGlyphs) {
    use("LightSphere s {\n  transform = " + std::string(kIdentity) + ";\n  radius = 2;\n}\n");
    std::vector<Batch> batches = draw();
    ASSERT_EQ(batches.size(), 1u);
    // Twenty steps, each drawing one segment in each of three planes.
    ASSERT_EQ(batches[0].segments.size(), 60u);
    // Repeats the glyph's own rounding, a double product narrowed to float, for step 1.
    const float a = float(double(1.0f) * 0.3141592653589793);
    EXPECT_POINT(batches[0].segments[0].first, Point3(2, 0, 0));
    EXPECT_POINT(batches[0].segments[0].second, Point3(2 * std::cos(a), 2 * std::sin(a), 0));
    // The circles close: the last segment of each plane ends where it started.
    EXPECT_POINT(batches[0].segments[57].second, Point3(2, 0, 0));
    // In the plane x = 0 the cosine runs along y, so this circle starts and ends at (0, 2, 0), not
    // on the x axis.
    EXPECT_POINT(batches[0].segments[58].second, Point3(0, 2, 0));
    EXPECT_POINT(batches[0].segments[59].second, Point3(2, 0, 0));
    // Step j of 20 draws the three planes' segments 3(j - 1) + plane, ending at 18j degrees.
    expectCircleSegments(batches[0].segments, 2, 18,
                         {{0, 18, 0},
                          {12, 90, 0},
                          {28, 180, 1},
                          {31, 198, 1},
                          {44, 270, 2},
                          {50, 306, 2},
                          {57, 360, 0},
                          {58, 360, 1},
                          {59, 360, 2}});

    use("LightDome d {\n  transform = " + std::string(kIdentity) +
        ";\n  dome_targetRadius = 100;\n  dome_emitRadius = 150;\n}\n");
    batches = draw();
    ASSERT_EQ(batches.size(), 3u);
    // The order of drawing: the fixed radius of 20 in the light's own colour, then the emit
    // radius, then the target radius, although the scene text names the target first.
    const float radii[3] = {20, 150, 100};
    const Color colours[3] = {colourOf(GetUIColor(35)), Color(0.325f, 0.52f, 0.325f),
                              Color(0.5f, 0.8f, 0.5f)};
    for (int i = 0; i < 3; ++i) {
        const float r = radii[i];
        // Forty segments for the full circle, then twenty steps of two arc segments each.
        ASSERT_EQ(batches[size_t(i)].segments.size(), 80u) << i;
        EXPECT_EQ(batches[size_t(i)].colour, colours[i]) << i;
        EXPECT_POINT(batches[size_t(i)].segments[0].first, Point3(r, 0, 0));
        // The arcs run over the top: the half circle in x = 0 ends at (0, -r, 0) through z > 0.
        EXPECT_POINT(batches[size_t(i)].segments[40].first, Point3(0, r, 0));
        EXPECT_POINT(batches[size_t(i)].segments[78].second, Point3(0, -r, 0));
        EXPECT_POINT(batches[size_t(i)].segments[79].second, Point3(-r, 0, 0));
        for (size_t k = 40; k < 80; ++k) {
            // The last step's angle is pi rounded to float, slightly above pi, so its sine is a
            // tiny negative number and the arc ends just under z = 0.
            EXPECT_GE(batches[size_t(i)].segments[k].second.z, -1e-3f * r);
        }
        // The circle: segment j - 1 ends at 9j degrees; the arcs: step j of 20 draws segments
        // 40 + 2(j - 1) (plane x = 0) and the one after (plane y = 0), ending at 9j degrees.
        SCOPED_TRACE(i);
        expectCircleSegments(batches[size_t(i)].segments, r, 9,
                             {{0, 9, 0},
                              {9, 90, 0},
                              {19, 180, 0},
                              {39, 360, 0},
                              {40, 9, 1},
                              {41, 9, 2},
                              {58, 90, 1},
                              {59, 90, 2},
                              {78, 180, 1},
                              {79, 180, 2}});
    }
}

TEST_F(SceneDisplay, OtherLightsDrawNoGlyph) {
    use("LightSpot spot {\n  transform = " + std::string(kIdentity) +
        ";\n  coneAngle = 0.6;\n}\n"
        "LightDirect direct {\n  transform = " +
        kIdentity + ";\n}\nLightOmni omni {\n  transform = " + kIdentity + ";\n}\n");
    // These lights match no glyph in drawLight, which then sets only a colour. Colour and
    // transform events open no batch, so the list stays empty.
    EXPECT_TRUE(draw().empty());
}

TEST_F(SceneDisplay, StrandsStopAtACountPastThePoints) {
    struct Case {
        const char* counts;
        int points;
        // Point i is placed at x = i below, so the x values of a drawn segment read back as the
        // indices of its points.
        std::vector<std::pair<int, int>> segments; // point indices
        size_t batches;
    };
    // A count below zero or above the points left ends the drawing, even if good counts follow.
    // With "2, 9" and four points, the first strand takes two and 9 exceeds the two left, so one
    // segment remains. "2, -1, 2" stops at the -1, while the zero in "0, 2" uses up no points and
    // the next strand still draws.
    const Case cases[] = {
        {"3, 1, 2", 6, {{0, 1}, {1, 2}, {4, 5}}, 2},
        {"2, 9", 4, {{0, 1}}, 1},
        {"2, 2", 4, {{0, 1}, {2, 3}}, 2},
        {"0, 2", 2, {{0, 1}}, 1},
        {"2, -1, 2", 6, {{0, 1}}, 1},
        {"-3, 2", 6, {}, 0},
        {"7", 6, {}, 0},
        {"2147483647, 2", 6, {}, 0},
    };
    for (const Case& c : cases) {
        std::string points;
        for (int i = 0; i < c.points; ++i) {
            points += (i ? ", " : "") + std::string("Vector(") + std::to_string(i) + ", 0, 0)";
        }
        // The node is needed as well as the hair: strands are drawn when the walk meets a node
        // that refers to them.
        use("GeomMayaHair fur {\n  hair_vertices = ListVector(" + points +
            ");\n  num_hair_vertices = ListInt(" + c.counts + ");\n}\n" + nodeWith("n", "fur"));
        const std::vector<Batch> batches = draw();
        ASSERT_EQ(batches.size(), c.batches) << c.counts;
        std::vector<std::pair<int, int>> drawn;
        for (const Batch& b : batches) {
            for (const auto& [from, to] : b.segments) {
                drawn.emplace_back(int(from.x), int(to.x));
            }
        }
        EXPECT_EQ(drawn, c.segments) << c.counts;
    }
    // The drawing makes no visibility test: a node set invisible still draws its strands.
    use(kHair + nodeWith("n", "fur", kIdentity, "  visible = 0;\n"));
    EXPECT_EQ(draw().size(), 2u);
}

TEST_F(SceneDisplay, SwitchesChooseLightsAndHair) {
    struct Case {
        int loadMode, addLights, drawLights, drawHair;
        bool light, hair;
    };
    // Lights need load mode 0 and both light switches; hair depends on its own switch alone. Modes
    // 1 and 2 both hide the light and leave the hair.
    const Case cases[] = {
        {0, 1, 1, 1, true, true},  {1, 1, 1, 1, false, true}, {0, 0, 1, 1, false, true},
        {0, 1, 0, 1, false, true}, {0, 1, 1, 0, true, false}, {1, 0, 0, 0, false, false},
        {2, 1, 1, 1, false, true},
    };
    use(rectangleLight("r", "1", "1") + kHair + nodeWith("furry", "fur"));
    for (const Case& c : cases) {
        // The parameters keep their values between rows, so each row sets all four.
        block()->SetValue(pb_loadMode, 0, c.loadMode);
        block()->SetValue(pb_addLights, 0, c.addLights);
        block()->SetValue(pb_drawLights, 0, c.drawLights);
        block()->SetValue(pb_drawHair, 0, c.drawHair);
        // Told apart by shape: the light gives a polyline and a batch of seven segments, the hair
        // batches of two and one.
        bool light = false, hair = false;
        for (const Batch& b : draw()) {
            (b.polyline || b.segments.size() == 7 ? light : hair) = true;
        }
        EXPECT_EQ(light, c.light) << c.loadMode << c.addLights << c.drawLights << c.drawHair;
        EXPECT_EQ(hair, c.hair) << c.loadMode << c.addLights << c.drawLights << c.drawHair;
    }
}

TEST_F(SceneDisplay, ColoursFollowTheNodeState) {
    node->SetWireColor(KovaHost::wireRGB(10, 200, 30));
    const Color wire(10 / 255.0f, 200 / 255.0f, 30 / 255.0f);
    const Color light = colourOf(GetUIColor(35));
    const Color frozen = colourOf(GetUIColor(2));
    const Color selection = colourOf(GetUIColor(0));
    struct Case {
        bool enabled, frozen, selected;
        Color light, hair;
    };
    // Frozen wins over selected, and both win over the object's own colour. Turning the object off
    // gives the frozen colour too, so the last row, off and selected, still expects it.
    const Case cases[] = {
        {true, false, false, light, wire},   {false, false, false, frozen, frozen},
        {true, true, false, frozen, frozen}, {true, false, true, selection, selection},
        {true, true, true, frozen, frozen},  {false, false, true, frozen, frozen},
    };
    use(rectangleLight("r", "1", "1") + kHair + nodeWith("furry", "fur"));
    for (const Case& c : cases) {
        block()->SetValue(pb_enabled, 0, c.enabled ? 1 : 0);
        node->setFrozen(c.frozen);
        node->setSelected(c.selected);
        const std::vector<Batch> batches = draw();
        // Without this an empty drawing would pass, as the loop below would check nothing.
        ASSERT_FALSE(batches.empty());
        for (const Batch& b : batches) {
            const bool isLight = b.polyline || b.segments.size() == 7;
            EXPECT_EQ(b.colour, isLight ? c.light : c.hair)
                << c.enabled << c.frozen << c.selected << (isLight ? " light" : " hair");
        }
    }
}

TEST_F(SceneDisplay, TheWindowTransformIsTmThenFlipThenNode) {
    // A light turned a quarter about z and moved, in a Y-up scene, under a node moved by x 5.
    use(rectangleLight("r", "1", "1",
                       "Transform(Matrix(Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1)), "
                       "Vector(1, 2, 3))"),
        "Vector(0, 1, 0)");
    // The node's move is added to the offset: (1, 2, 3) becomes (6, 2, 3) without the flip, and
    // (1, -3, 2) becomes (6, -3, 2) with it.
    node->setLocalTM(TransMatrix(Point3(5, 0, 0)));
    struct Case {
        int flipAxis;
        Matrix3 expected;
    };
    // Rows: the images of the axes, then the offset; flipped, each row is (x, -z, y).
    const Case cases[] = {
        {1, Matrix3(Point3(0, 0, 1), Point3(-1, 0, 0), Point3(0, -1, 0), Point3(6, -3, 2))},
        {0, Matrix3(Point3(0, 1, 0), Point3(-1, 0, 0), Point3(0, 0, 1), Point3(6, 2, 3))},
    };
    for (const Case& c : cases) {
        block()->SetValue(pb_flipAxis, 0, c.flipAxis);
        // Called for the events it stores; the batches are rebuilt from them below.
        draw();
        std::vector<Matrix3> transforms;
        for (const Event& e : events) {
            if (e.kind == Event::Transform) {
                transforms.push_back(e.tm);
            }
        }
        // One transform is set for each object, and the scene holds just the light.
        ASSERT_EQ(transforms.size(), 1u);
        for (int r = 0; r < 4; ++r) {
            EXPECT_POINT(transforms[0].GetRow(r), c.expected.GetRow(r));
        }
        // The outline's first corner (-1, 1, 0) under that transform.
        const std::vector<Batch> batches = batchesOf(events);
        // Worked through, the corner goes to (5, -3, 1) with the flip and to (5, 1, 3) without it.
        EXPECT_POINT(batches[0].points[0], Point3(-1, 1, 0) * c.expected);
    }
}

TEST_F(SceneDisplay, HostileLightSizesAreDrawnAsGiven) {
    use(rectangleLight("huge", "1e30", "1e30") + rectangleLight("nonnumber", "0/0", "1") +
        rectangleLight("negative", "-5", "-5") + "LightSphere s {\n  transform = " + kIdentity +
        ";\n  radius = -1e30;\n}\n");
    const std::vector<Batch> batches = draw();
    // Two batches for each of the three rectangles and one for the sphere: no size is rejected or
    // clamped before drawing. The square of 1e30 already overflows single precision, so the first
    // arrow's length is infinite.
    EXPECT_EQ(batches.size(), 7u);
    ViewExp view(topView(false));
    // Nothing near the picture's corner; non-finite lines hit nothing.
    EXPECT_EQ(hit(view, 199, 199), 0);
    ViewCamera perspective;
    std::string error;
    ASSERT_TRUE(perspective.setUp(error));
    ViewExp side(perspective);
    // The result is not compared; in the perspective view the test only requires that picking and
    // drawing such lines return.
    hit(side, 320, 240);
    object->Display(0, node, &side, 0);
}

TEST_F(SceneDisplay, HitTestsTheLinesInEveryViewAndTheMeshOutsideRetainedMode) {
    // The path is kept to ask the preview cache how often this scene was loaded.
    const std::string path = use(rectangleLight("r", "3", "4") + kQuad + nodeWith("m", "quad"));
    struct Case {
        // `retained` belongs to the viewport and `manager` to the whole host. The mesh is skipped
        // only when both are true.
        bool retained, manager;
        int x, y;
        int expected;
    };
    // The light's top edge, y = 4, lies on row 60, so row 57 is within the 4 pixel reach and row
    // 54 is outside it.
    const Case cases[] = {
        {true, true, 100, 57, 1},  // 3 pixels above the top edge
        {true, true, 100, 54, 0},  // 6 pixels above it
        {false, true, 100, 57, 1}, // the lines in a legacy view too
        {false, true, 160, 40, 1}, // the mesh's centre outside retained mode
        {true, true, 160, 40, 0},  // the pick pass draws no mesh
        {true, false, 160, 40, 1}, // without a display manager the mesh is tested
        {false, true, 20, 180, 0}, // nothing there
    };
    for (const Case& c : cases) {
        SetDisplayManagerEnabled(c.manager);
        ViewExp view(topView(c.retained));
        EXPECT_EQ(hit(view, c.x, c.y), c.expected)
            << c.retained << c.manager << " " << c.x << "," << c.y;
    }
    SetDisplayManagerEnabled(true);
    // Without a viewport nothing is hit.
    IPoint2 p(100, 57);
    EXPECT_EQ(object->HitTest(0, node, POINT_RGN, TRUE, 0, &p, nullptr), 0);
    // Drawing, building and hit testing share one preview load.
    EXPECT_EQ(previewCache().loadCount(path.c_str()), 1);

    // The same light in a Y-up scene, flipped: it stands in the x-z plane.
    use(rectangleLight("r", "3", "4"), "Vector(0, 1, 0)");
    // The flip sends (x, y, z) to (x, -z, y). Seen from above, the outline shrinks to a line along
    // row 100 and the arrow's tip (0, 0, -3.75) moves to (0, 3.75, 0), near row 62. Row 57 is then
    // out of reach, while the centre is still hit.
    block()->SetValue(pb_flipAxis, 0, 2);
    ViewExp view(topView(true));
    EXPECT_EQ(hit(view, 100, 57), 0);
    EXPECT_EQ(hit(view, 100, 100), 1);
}

TEST_F(SceneDisplay, TheMeshIsHitWhereTheNodePlacesIt) {
    // The quad's centre (6, 6) moved to the origin by the node: the host mesh is tested under
    // the node's transform, so the point over the origin hits and the one over (6, 6) misses.
    use(kQuad + nodeWith("m", "quad"));
    // The quad now spans -1 to 1 in x and y, which is pixels 90 to 110, far from (160, 40).
    node->setLocalTM(TransMatrix(Point3(-6, -6, 0)));
    ViewExp view(topView(false));
    EXPECT_EQ(hit(view, 100, 100), 1);
    EXPECT_EQ(hit(view, 160, 40), 0);
}

TEST_F(SceneDisplay, HitTestingRestoresTheLimitsAndHandsTheMeshTheNodesMaterials) {
    use(rectangleLight("r", "3", "4") + kQuad + nodeWith("m", "quad"));
    node->SetWireColor(KovaHost::wireRGB(255, 0, 0));
    ViewExp view(topView(false));
    GraphicsWindow* gw = view.getGW();
    // A distinct setting made beforehand, so that a change left behind by the hit test would show.
    gw->setRndLimits(GW_WIREFRAME | GW_ZBUFFER);
    gw->clearRecord();
    // The point is on the light and well away from the quad. That matters because a mesh hit
    // returns at once, and the pick pass examined below would then not run.
    EXPECT_EQ(hit(view, 100, 57, HIT_ABORTONHIT), 1);
    EXPECT_EQ(gw->getRndLimits(), GW_WIREFRAME | GW_ZBUFFER);
    // The call is recorded although the mesh was missed, so its arguments can be checked.
    const Mesh::SelectCall& call = object->mesh.lastSelect();
    EXPECT_EQ(call.materials, node->Mtls());
    EXPECT_EQ(call.numMaterials, node->NumMtls());
    EXPECT_EQ(call.abortOnHit, HIT_ABORTONHIT);
    EXPECT_EQ(call.materials->Kd, Color(1, 0, 0));
    // The pick pass drew with the pick bit added, at the region of the point.
    bool picked = false;
    // Each line must carry the earlier limits plus the pick bit; `picked` makes sure that at least
    // one line was drawn.
    for (const Event& e : gw->events()) {
        if (e.kind == Event::Segment || e.kind == Event::Polyline) {
            EXPECT_EQ(e.limits, GW_WIREFRAME | GW_ZBUFFER | GW_PICK);
            picked = true;
        }
    }
    EXPECT_TRUE(picked);
    EXPECT_EQ(gw->hitRegion().pt.x, 100);
    EXPECT_EQ(gw->hitRegion().pt.y, 57);
    EXPECT_EQ(gw->hitRegion().epsilon, 4);
    // Display keeps them too.
    object->Display(0, node, &view, 0);
    EXPECT_EQ(gw->getRndLimits(), GW_WIREFRAME | GW_ZBUFFER);
}

TEST_F(SceneDisplay, WithoutAPreviewNothingIsDrawnOrHit) {
    ViewExp view(topView(true));
    EXPECT_TRUE(draw().empty());
    EXPECT_EQ(hit(view, 100, 57), 0);
    const std::string path = use(rectangleLight("r", "3", "4"));
    // Shows that the same view and pixel do hit while the scene is readable, which gives the
    // misses before and after their meaning.
    EXPECT_EQ(hit(view, 100, 57), 1);
    // The file gone between two redraws.
    std::filesystem::remove(path);
    // The preview loaded for the hit above must not outlive its file.
    EXPECT_TRUE(draw().empty());
    EXPECT_EQ(hit(view, 100, 57), 0);
    // A file broken between two redraws.
    write(std::filesystem::path(path).filename().string(), "LightRectangle r { u_size = ");
    // The text now breaks off before a value and a closing brace. The earlier good content must
    // not be drawn in its place.
    EXPECT_TRUE(draw().empty());
    EXPECT_EQ(hit(view, 100, 57), 0);
}

TEST_F(SceneDisplay, RenderItemsFollowTheHostMesh) {
    DisplayContext context{0};
    NodeContext nodeContext{node};
    RenderItemContainer items;
    // No file: no faces.
    EXPECT_FALSE(object->PrepareDisplay(context));
    // PrepareDisplay clears the handles on entry, before it finds that there are no faces.
    EXPECT_EQ(object->mRenderItemHandles.clears(), 1);
    EXPECT_FALSE(object->UpdatePerNodeItems(context, nodeContext, items));
    EXPECT_EQ(items.GetNumberOfRenderItems(), 0);

    use(kQuad + nodeWith("m", "quad"));
    EXPECT_TRUE(object->PrepareDisplay(context));
    // The count adds up over calls: one from the failed call, then two from this one, which clears
    // on entry and again once the mesh is built.
    EXPECT_EQ(object->mRenderItemHandles.clears(), 3);
    EXPECT_EQ(object->mesh.getNumFaces(), 2);
    // UpdatePerNodeItems does not build the mesh itself; it relies on the faces left by the
    // PrepareDisplay call before it.
    EXPECT_TRUE(object->UpdatePerNodeItems(context, nodeContext, items));
    ASSERT_EQ(items.GetNumberOfRenderItems(), 1);
    // The item refers to the object's own mesh, not to a copy.
    EXPECT_EQ(items.GetRenderItem(0).mesh, &object->mesh);
    EXPECT_EQ(items.GetRenderItem(0).invisibleRemovedFor, std::vector<INode*>{node});
}

TEST_F(SceneDisplay, CreationPlacesTheObjectAtTheSnappedPoint) {
    ViewExp view(topView(true));
    CreateMouseCallBack* callBack = object->GetCreateMouseCallBack();
    Matrix3 mat;
    EXPECT_EQ(callBack->proc(&view, MOUSE_FREEMOVE, 0, 0, IPoint2(50, 50), mat), CREATE_CONTINUE);
    ASSERT_EQ(view.snapPreviews().size(), 1u);
    EXPECT_EQ(view.snapPreviews()[0].x, 50);
    EXPECT_TRUE(mat.GetIdentFlags() & POS_IDENT);
    // Pixel centres meet the plane z = 0 at 10 pixels a unit from (100, 100), +y up.
    EXPECT_EQ(callBack->proc(&view, MOUSE_MOVE, 0, 0, IPoint2(150, 50), mat), CREATE_CONTINUE);
    EXPECT_POINT(mat.GetTrans(), Point3(5.05f, 4.95f, 0));
    EXPECT_FALSE(mat.GetIdentFlags() & POS_IDENT);
    // A move with point number 1 leaves the placement from point 0 alone.
    EXPECT_EQ(callBack->proc(&view, MOUSE_MOVE, 1, 0, IPoint2(0, 0), mat), CREATE_CONTINUE);
    EXPECT_POINT(mat.GetTrans(), Point3(5.05f, 4.95f, 0));
    // Queued before the click, because the click that ends creation takes this answer as the scene
    // path.
    KovaOS::queueOpenFileAnswer(u"/scenes/placed.kvscene");
    EXPECT_EQ(callBack->proc(&view, MOUSE_POINT, 0, 0, IPoint2(120, 80), mat), CREATE_STOP);
    // Pixel (120, 80) has its centre at (120.5, 80.5), giving 20.5 / 10 = 2.05 and 19.5 / 10 =
    // 1.95.
    EXPECT_POINT(mat.GetTrans(), Point3(2.05f, 1.95f, 0));
    EXPECT_EQ(std::u16string(block()->GetStr(pb_scenefilePath)), u"/scenes/placed.kvscene");
}

TEST_F(SceneDisplay, HostileScenesDrawBuildAndHitTestSafely) {
    const std::string nanTransform =
        "Transform(Matrix(Vector(0/0, 0, 0), Vector(0, 1e30, 0), Vector(0, 0, -1e30)), "
        "Vector(1e30, 0/0, -1e30))";
    // Among these are an empty scene, a quad cut off inside its third vertex, face indices far out
    // of range, strand counts at the integer limits, values of the wrong type, instancers that
    // refer to themselves or to a missing name, and bytes that are not scene text.
    const std::string bodies[] = {
        "",
        "GeomStaticMesh quad { vertices = ListVector(Vector(0, 0, 0)); faces = ListInt(",
        std::string(kQuad).substr(0, 90),
        "GeomStaticMesh bad {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0));\n"
        "  faces = ListInt(0, 1, 2147483647, -2147483647, 0, 1, 0, 1);\n}\n" +
            nodeWith("b", "bad") + nodeWith("b2", "bad", nanTransform),
        "GeomStaticMesh empty {\n  vertices = ListVector();\n  faces = ListInt(0, 0, 0);\n}\n" +
            nodeWith("e", "empty"),
        "GeomMayaHair fur {\n  hair_vertices = ListVector(Vector(0, 0, 0));\n"
        "  num_hair_vertices = ListInt(-2147483647, 2147483647, 1, 1);\n}\n" +
            nodeWith("f", "fur", nanTransform),
        "GeomMayaHair fur {\n  hair_vertices = 5;\n  num_hair_vertices = \"x\";\n}\n" +
            nodeWith("f", "fur"),
        rectangleLight("r", "0/0", "1e30", nanTransform) +
            "LightDome d {\n  transform = " + nanTransform +
            ";\n  dome_targetRadius = -1e30;\n  dome_emitRadius = 0/0;\n}\n"
            "LightSphere s {\n  transform = " +
            kIdentity + ";\n  radius = \"big\";\n}\n",
        "Instancer loop {\n  instances = List(0, List(0, " + std::string(kIdentity) +
            ", 0, loop), List(1, " + kIdentity + ", 0, nowhere), List(2, 5, 0, 7));\n}\n",
        "Instancer2 self {\n  instances = List(0, List(0, " + std::string(kIdentity) +
            ", Vector(0, 0, 0), self_node));\n}\n" + nodeWith("self_node", "self"),
        nodeWith("lamp", "r") + rectangleLight("r", "1", "1") + nodeWith("x", "42"),
        std::string("\x01\x02\xff\xfe{{{{;;;\n", 13),
    };
    int index = 0;
    for (const std::string& body : bodies) {
        SCOPED_TRACE("scene " + std::to_string(index++));
        use(body);
        // Built directly, so that the faces are checked for each scene whatever the drawing calls
        // do later.
        object->BuildMesh(0);
        const Mesh& mesh = object->mesh;
        for (const Face& f : mesh.faces) {
            for (DWORD v : f.v) {
                // The corners are unsigned, so a negative index carried over from the scene would
                // appear as a huge value and fail here too.
                EXPECT_LT(v, DWORD(mesh.getNumVerts()));
            }
        }
        // From here on the scenes only have to be drawn, picked and prepared without failing; what
        // is hit or produced is not compared.
        draw();
        // The view outside retained mode also sends the built mesh through its own hit test.
        for (bool retained : {true, false}) {
            ViewExp view(topView(retained));
            for (const IPoint2& p : {IPoint2(100, 100), IPoint2(0, 0), IPoint2(199, 57)}) {
                hit(view, p.x, p.y);
            }
        }
        DisplayContext context{0};
        NodeContext nodeContext{node};
        RenderItemContainer items;
        object->PrepareDisplay(context);
        object->UpdatePerNodeItems(context, nodeContext, items);
    }
}
