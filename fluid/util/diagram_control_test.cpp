#include "fluid/util/diagram_control.h"

#include "fluid/util/gui_threads.h"
#include "fluid/util/testing/band_testing.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/message_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace K = KovaOS;
using TRNUtils::CDiagramControl;
using Notes = std::vector<std::pair<uint32_t, int64_t>>;

// A ".dgm" file written field by field.
struct Dgm {
    std::vector<uint8_t> b;
    template <class T>
    Dgm& put(T v) {
        const auto* c = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), c, c + sizeof v);
        return *this;
    }
    Dgm& entry(float x, float y, int32_t flags) { return put(x).put(y).put(flags); }
    // extents, origins, style, the four settings
    Dgm& tail(float ex, float ey, float ox, float oy, uint16_t style) {
        return put(ex).put(ey).put(ox).put(oy).put(style).put(1.0f).put(2.0f).put(3.0f).put(4.0f);
    }
    Dgm& spline(const std::vector<float>& values, int32_t flags) {
        put(int32_t(values.size())).put(flags);
        for (float v : values) {
            put(0.0f).put(0.0f).put(0.0f).put(v); // constant pieces: a = b = c = 0
        }
        return *this;
    }
};

Notes& notes() {
    static Notes n;
    return n;
}

K::LRESULT parentProc(K::HWND h, K::UINT m, K::WPARAM w, K::LPARAM l) {
    if (m == K::WM_NOTIFY) {
        auto* n = reinterpret_cast<TRNUtils::CIWndNotify*>(l);
        notes().push_back({n->hdr.code, n->value});
    }
    return K::defWindowProc(h, m, w, l);
}

// The cubic Hermite piece from p0 to p1 with tangents m0, m1 at t.
float hermite(float p0, float p1, float m0, float m1, float t) {
    const float t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * p0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * p1 +
           (t3 - t2) * m1;
}

class DiagramControlWindow : public ::testing::Test {
protected:
    void SetUp() override {
        TRNUtils::registerMainThread();
        K::setDiagnosticSink([](const std::string&) {});
        K::WndClass wc;
        wc.lpfnWndProc = parentProc;
        wc.hInstance = module();
        wc.lpszClassName = u"DiagramParent";
        K::registerClass(&wc);
        ASSERT_TRUE(TRNUtils::registerControlClasses(module()));
        parent = K::createWindowEx(0, u"DiagramParent", u"", K::WS_POPUP, 0, 0, 500, 300, nullptr,
                                   nullptr, module(), nullptr);
        file = std::filesystem::temp_directory_path() /
               ("kova_dgm_" + std::to_string(::getpid()) + ".dgm");
        notes().clear();
    }
    void TearDown() override {
        K::resetWindows();
        K::setDiagnosticSink(nullptr);
        std::filesystem::remove(file);
    }
    CDiagramControl* make(uint32_t style = 0, int w = 200, int h = 100) {
        const K::HWND c =
            K::createWindowEx(0, u"DiagramControl", u"", K::WS_CHILD | K::WS_VISIBLE | style, 0, 0,
                              w, h, parent, nullptr, module(), nullptr);
        auto* d = static_cast<CDiagramControl*>(TRNUtils::CIWnd::fromHandle(c));
        notes().clear();
        return d;
    }
    static void setPoints(CDiagramControl& d, const std::vector<CDiagramControl::ValuePoint>& p) {
        d.setPointCount(int(p.size()));
        for (size_t i = 0; i < p.size(); ++i) {
            d.setPoint(int(i), p[i].x, p[i].y, false);
        }
        d.syncPoints(0);
    }
    void write(const std::vector<uint8_t>& b) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    std::vector<uint8_t> read() {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static K::HINSTANCE module() { return reinterpret_cast<K::HINSTANCE>(uintptr_t(0x7A00)); }
    static void paint(CDiagramControl* d) {
        d->redraw(true);
        K::updateWindow(d->hwnd);
    }
    K::HWND parent = nullptr;
    std::filesystem::path file;
};

TEST_F(DiagramControlWindow, ClearAllMarksInBezierModeLeavesOneFittedKey) {
    CDiagramControl* d = make();
    K::sendMessage(d->hwnd, K::WM_COMMAND, CDiagramControl::kClearAll, 0);
    ASSERT_EQ(d->pointCount(), 3);
    const float want[3][2] = {{1.0f, 0.5f}, {2.0f, 0.5f}, {3.0f, 0.5f}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(d->values[i].x, want[i][0]) << i;
        EXPECT_FLOAT_EQ(d->values[i].y, want[i][1]) << i;
    }
    float lo, hi;
    d->getRange(0, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 1.0f);
    EXPECT_FLOAT_EQ(hi, 3.0f);
    d->getRange(1, &lo, &hi); // a zero-height box grows by 0.1 and a thousandth
    EXPECT_NEAR(lo, 0.3995f, 1e-5);
    EXPECT_NEAR(hi, 0.6005f, 1e-5);
    float x, y;
    d->pointNormalized(1, &x, &y);
    EXPECT_FLOAT_EQ(x, 0.5f);
    EXPECT_NEAR(y, 0.5f, 1e-5);
    ASSERT_GE(notes().size(), 2u);
    EXPECT_EQ(Notes(notes().end() - 2, notes().end()), (Notes{{7, 0}, {6, 0}}));
    // Spline mode: two points.
    CDiagramControl* s = make(CDiagramControl::kSplineMode);
    K::sendMessage(s->hwnd, K::WM_COMMAND, CDiagramControl::kClearAll, 0);
    ASSERT_EQ(s->pointCount(), 2);
    EXPECT_EQ(s->xSpline.count, 2);
}

TEST_F(DiagramControlWindow, FitInView) {
    const struct {
        int32_t style;
        std::vector<float> xs;
        float lo, hi;
    } cases[] = {
        {0, {5.0f, 5.0f, 5.0f}, 4.895f, 5.105f},
        {CDiagramControl::kLogX, {2.0f, 4.0f, 8.0f}, 4.0f / 3.0f, 12.0f},
        {0, {-5.0f, -5.0f}, -5.105f, -4.895f}, // negative: still grown, never a zero extent
        {0, {1.0f, 3.0f}, 1.0f, 3.0f},
    };
    for (const auto& c : cases) {
        CDiagramControl d;
        d.setStyle(c.style | CDiagramControl::kSplineMode);
        std::vector<CDiagramControl::ValuePoint> p;
        for (float x : c.xs) {
            p.push_back({x, 1.0f});
        }
        setPoints(d, p);
        d.fitInView();
        float lo, hi;
        d.getRange(0, &lo, &hi);
        EXPECT_NEAR(lo, c.lo, 1e-4) << c.xs[0];
        EXPECT_NEAR(hi, c.hi, 1e-4) << c.xs[0];
    }
    // An empty control keeps its view.
    CDiagramControl empty;
    empty.setRange(0, 2.0f, 7.0f, false, false);
    empty.fitInView();
    float lo, hi;
    empty.getRange(0, &lo, &hi);
    EXPECT_EQ(lo, 2.0f);
    EXPECT_EQ(hi, 7.0f);
}

TEST_F(DiagramControlWindow, RangesRepairNaNAndInfinity) {
    CDiagramControl d;
    d.setRange(1, 0.0f, INFINITY, false, false);
    float lo, hi;
    d.getRange(1, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    d.view[0] = std::nanf("");
    d.getRange(0, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    d.setStyle(CDiagramControl::kLogY);
    d.setRange(1, 10.0f, 1000.0f, false, false);
    d.getRange(1, &lo, &hi);
    EXPECT_NEAR(lo, 10.0f, 1e-4);
    EXPECT_NEAR(hi, 1000.0f, 1e-2);
    EXPECT_FLOAT_EQ(d.view[3], 2.0f); // log10 units
}

TEST_F(DiagramControlWindow, Labels) {
    EXPECT_EQ(CDiagramControl::labelText(750), "0.8K  ");
    EXPECT_EQ(CDiagramControl::labelText(2500000), "2.5M  ");
    EXPECT_EQ(CDiagramControl::labelText(499), "499  ");
    EXPECT_EQ(CDiagramControl::labelText(0.25), "0.25  ");
}

TEST_F(DiagramControlWindow, EvaluateAgainstTheSplineAndBezierFormulas) {
    // Spline mode: x keys 0, 0.5, 1 (a straight x spline) and y keys 0, 1, 0.5. The first piece
    // of y runs from 0 to 1 with tangents 1 (the end difference) and 0.25 (Catmull-Rom).
    const float yMid = hermite(0.0f, 1.0f, 1.0f, 0.25f, 0.5f); // at n = 0.25
    const struct {
        int32_t style;
        float x0, x1, y0, y1; // view ranges in values
        std::vector<CDiagramControl::ValuePoint> points;
        float at, want;
    } cases[] = {
        {CDiagramControl::kSplineMode, 0, 2, 0, 4, {{0, 0}, {1, 4}, {2, 2}}, 0.5f, yMid * 4},
        {CDiagramControl::kSplineMode | CDiagramControl::kLogX,
         1,
         100,
         0,
         4,
         {{1, 0}, {10, 4}, {100, 2}},
         std::sqrt(10.0f),
         yMid * 4},
        {CDiagramControl::kSplineMode | CDiagramControl::kLogY,
         0,
         2,
         1,
         10,
         {{0, 1}, {1, 10}, {2, std::sqrt(10.0f)}},
         0.5f,
         std::pow(10.0f, yMid)},
        // Bezier mode: one segment with x controls 0, 1/3, 2/3, 1 (x = t) and y controls
        // 0, 1, 1, 1: y(0.5) = 3 t (1 - t)^2 + 3 t^2 (1 - t) + t^3 = 0.875.
        {0,
         0,
         1,
         0,
         2,
         {{-1.0f / 3, -2}, {0, 0}, {1.0f / 3, 2}, {2.0f / 3, 2}, {1, 2}, {4.0f / 3, 2}},
         0.5f,
         0.875f * 2},
        {CDiagramControl::kLogY,
         0,
         1,
         1,
         10,
         {{-1.0f / 3, 0.1f}, {0, 1}, {1.0f / 3, 10}, {2.0f / 3, 10}, {1, 10}, {4.0f / 3, 10}},
         0.5f,
         std::pow(10.0f, 0.875f)},
    };
    for (const auto& c : cases) {
        CDiagramControl d;
        d.setStyle(c.style);
        d.setRange(0, c.x0, c.x1, false, false);
        d.setRange(1, c.y0, c.y1, false, false);
        setPoints(d, c.points);
        EXPECT_NEAR(d.evaluate(c.at), c.want, 2e-3 * std::fabs(c.want)) << c.style;
    }
}

TEST_F(DiagramControlWindow, WindowlessConverterOnAWorker) {
    float got = 0, nx = 0, ny = 0;
    int count = 0;
    std::thread([&] {
        CDiagramControl d;
        d.setStyle(CDiagramControl::kSplineMode);
        d.setRange(0, 0.0f, 10.0f, true, false);
        d.setRange(1, 0.0f, 1.0f, true, false);
        // Out of order: sorted by x.
        setPoints(d, {{10.0f, 1.0f}, {0.0f, 0.0f}});
        d.setPoint(5, 1, 1, true); // outside the count: ignored
        got = d.evaluate(5.0f);
        d.pointNormalized(0, &nx, &ny);
        count = d.pointCount();
        EXPECT_FALSE(d.setPointCount(-1));
        d.setMarkedRange(1, 2);
        d.fitInView();
    }).join();
    EXPECT_NEAR(got, 0.5f, 1e-4);
    EXPECT_EQ(nx, 0.0f);
    EXPECT_EQ(ny, 0.0f);
    EXPECT_EQ(count, 2);
}

TEST_F(DiagramControlWindow, DeletingInBezierMode) {
    const struct {
        int keys;
        int left;
    } cases[] = {{2, 3}, {1, 3}, {3, 6}};
    for (const auto& c : cases) {
        CDiagramControl d;
        d.setRange(0, 0.0f, 10.0f, false, false);
        std::vector<CDiagramControl::ValuePoint> p;
        for (int k = 0; k < c.keys; ++k) {
            const float x = float(3 * k + 1);
            p.insert(p.end(), {{x - 0.5f, 0.5f}, {x, 0.5f}, {x + 0.5f, 0.5f}});
        }
        setPoints(d, p);
        d.current = 1;
        d.clearSelection();
        d.selection[1] = 1;
        d.deleteSelected();
        EXPECT_EQ(d.pointCount(), c.left) << c.keys;
        EXPECT_EQ(d.bezier.points.count, c.left) << c.keys;
        if (c.left < 3 * c.keys) {
            EXPECT_FLOAT_EQ(d.values[1].x, 4.0f) << c.keys; // the next key moved down
        }
    }
}

TEST_F(DiagramControlWindow, DraggedSplinePointStopsAtItsNeighbour) {
    const struct {
        int32_t style;
        float x; // of the dragged point afterwards
        int index;
    } cases[] = {
        {0, 2.0f, 1},
        {CDiagramControl::kUnclampedDrag, 2.4f, 2}, // passes and is sorted after its neighbour
        {CDiagramControl::kFreeOrder, 2.4f, 1},     // passes, not sorted
    };
    for (const auto& c : cases) {
        CDiagramControl* d = make(CDiagramControl::kSplineMode | c.style);
        d->setRange(0, -1.0f, 3.0f, false, false);
        d->setRange(1, 0.0f, 1.0f, false, false);
        setPoints(*d, {{0, 0.5f}, {1, 0.5f}, {2, 0.5f}});
        notes().clear();
        K::user::mouseDown(d->hwnd, K::user::Button::Left, 100, 49);
        K::user::mouseMove(d->hwnd, 102, 49); // inside the 3-pixel threshold
        EXPECT_FLOAT_EQ(d->values[1].x, 1.0f) << c.style;
        K::user::mouseMove(d->hwnd, 170, 49);
        K::user::mouseUp(d->hwnd, K::user::Button::Left, 170, 49);
        EXPECT_NEAR(d->values[c.index].x, c.x, 1e-5) << c.style;
        EXPECT_EQ(d->current, c.index) << c.style;
        EXPECT_EQ(notes().front(), (std::pair<uint32_t, int64_t>{11, 1})) << c.style;
        EXPECT_EQ(notes().back(), (std::pair<uint32_t, int64_t>{2, c.index})) << c.style;
    }
}

TEST_F(DiagramControlWindow, TypedCoordinates) {
    CDiagramControl* d = make(CDiagramControl::kSplineMode);
    d->setRange(0, -1.0f, 3.0f, false, false);
    d->setRange(1, 0.0f, 1.0f, false, false);
    setPoints(*d, {{0, 0.5f}, {1, 0.5f}, {2, 0.5f}});
    const struct {
        const char16_t* typed;
        float x, y;
        bool invalid;
    } cases[] = {{u"x=1.5 y=0.25", 1.5f, 0.25f, false},
                 {u"1.5 0.25", 1.5f, 0.25f, true},
                 {u"x=9", 1.5f, 0.25f, true}};
    for (const auto& c : cases) {
        const size_t boxes = K::user::dialogCalls().size();
        K::user::script([t = std::u16string(c.typed)] { K::user::type(K::getFocus(), t); });
        K::user::script([] { K::user::click(K::getDlgItem(K::getParent(K::getFocus()), 1)); });
        K::user::script([] { K::user::pressEnter(); }); // the message box, if one comes
        d->current = 1;
        d->editCoordinates();
        EXPECT_FLOAT_EQ(d->values[1].x, c.x) << c.invalid;
        EXPECT_FLOAT_EQ(d->values[1].y, c.y) << c.invalid;
        EXPECT_EQ(K::user::dialogCalls().size(), boxes + (c.invalid ? 1 : 0));
        if (c.invalid) {
            EXPECT_EQ(K::user::dialogCalls().back().controls.back().text, u"Invalid input");
        }
        while (K::user::scriptLength()) {
            K::MSG m;
            if (K::getMessage(&m, nullptr, 0, 0)) {
                K::dispatchMessage(&m);
            }
        }
    }
}

TEST_F(DiagramControlWindow, PaintedCurveFollowsTheSpline) {
    CDiagramControl* d = make(CDiagramControl::kSplineMode, 160, 100);
    d->setRange(0, 0.0f, 2.0f, false, false);
    d->setRange(1, -0.25f, 1.25f, false, false);
    setPoints(*d, {{0, 0}, {1, 1}, {2, 0.5f}});
    paint(d);
    const K::WindowPixels px = K::windowPixels(d->hwnd);
    ASSERT_EQ(px.width, 160);
    ASSERT_EQ(px.height, 100);
    for (int col = 5; col < 160; col += 10) {
        // x spline 0, 0.5, 1: straight, so the parameter is 2n; y keys 0, 1, 0.5 normalised to
        // the view, tangents 1, 0.25, -0.5 in key units before the view mapping.
        const float t = 2.0f * float(col) / 160.0f;
        const float y = t < 1 ? hermite(0, 1, 1, 0.25f, t) : hermite(1, 0.5f, 0.25f, -0.5f, t - 1);
        const float n = (y + 0.25f) / 1.5f;
        const int row = 100 - 1 - int(n * 100.0f);
        int best = -1, bestScore = -1000;
        for (int r = 0; r < 100; ++r) {
            const uint32_t p = px.pixels[size_t(r * 160 + col)];
            const int score = int((p >> 16) & 0xFF) - (int(p & 0xFF) + int((p >> 8) & 0xFF)) / 2;
            if (score > bestScore) {
                bestScore = score;
                best = r;
            }
        }
        EXPECT_NEAR(best, row, 1) << col;
        EXPECT_GT(bestScore, 60) << col;
    }
    // Disabled: the background grey.
    K::enableWindow(d->hwnd, false);
    paint(d);
    const K::WindowPixels off = K::windowPixels(d->hwnd);
    int grey = 0;
    for (uint32_t p : off.pixels) {
        grey += (p & 0xFFFFFF) == K::rgb(80, 80, 80);
    }
    EXPECT_GT(grey, 160 * 100 / 2);
}

TEST_F(DiagramControlWindow, RubberBandIsDrawnWhicheverWayItIsDragged) {
    // Points along the top keep the curve and the marks clear of the band; presses stay off the
    // margins, where a press drags the view's extent instead.
    const std::pair<int, int> corners[][2] = {
        {{40, 30}, {120, 75}}, // down and to the right
        {{120, 75}, {40, 30}}, // up and to the left: the corners arrive reversed
        {{120, 30}, {40, 75}},
    };
    for (const auto& c : corners) {
        CDiagramControl* d = make(CDiagramControl::kSplineMode, 160, 100);
        d->setRange(0, 0.0f, 2.0f, false, false);
        d->setRange(1, 0.0f, 1.0f, false, false);
        setPoints(*d, {{0, 0.95f}, {2, 0.95f}});
        TRNTesting::dragBand(
            d->hwnd, c[0], c[1], [&] { paint(d); },
            [&](const K::WindowPixels& px) {
                EXPECT_TRUE(
                    TRNTesting::hasDashedBand(px, c[0].first, c[0].second, c[1].first, c[1].second))
                    << c[0].first << "," << c[0].second;
            });
        paint(d); // released: the band is gone
        EXPECT_FALSE(TRNTesting::hasDashedBand(K::windowPixels(d->hwnd), c[0].first, c[0].second,
                                               c[1].first, c[1].second));
        K::destroyWindow(d->hwnd);
    }
}

TEST_F(DiagramControlWindow, GridLinesDarkenByTheirWeight) {
    // x over [0, 10) on 100 pixels: the step is 0.1, so every pixel column is a step. Column 50
    // (u = 5) crosses a 50-step: K = 10 x 5 = 50 with J = 1 pixel: it darkens by 25. Column 10
    // (u = 1) crosses a 10-step: K = 10, darkening 5. Column 5 (u = 0.5): K = 5, darkening 2.
    CDiagramControl* d = make(0, 100, 100);
    d->setRange(0, 0.0f, 10.0f, false, false);
    d->setRange(1, 1000.0f, 1001.0f, false, false); // no y line near the rows read
    paint(d);
    const K::WindowPixels px = K::windowPixels(d->hwnd);
    const struct { int col, dark; } cases[] = {{50, 25}, {10, 5}, {5, 2}, {3, 0}};
    const int row = 20; // clear of the y labels and the x labels at the bottom
    for (const auto& c : cases) {
        const uint32_t p = px.pixels[size_t(row * 100 + c.col)];
        EXPECT_EQ(int(p & 0xFF), 255 - c.dark) << c.col;
    }
}

TEST_F(DiagramControlWindow, ExtremeViewsPaintWithoutOverflow) {
    // Views a file or a wild zoom can leave: far out, turned, tiny, huge on a logarithmic axis.
    const struct {
        int32_t style;
        float view[4];
    } cases[] = {
        {0, {1e30f, 0, 1, 1}},
        {0, {0, 0, -5, 1}},
        {0, {0, 0, 1e-30f, 1e-30f}},
        {CDiagramControl::kLogX | CDiagramControl::kLogY, {0, 0, 300, 1e-6f}},
        {CDiagramControl::kSplineMode | CDiagramControl::kLimitY, {0, 5, 1, 1}},
    };
    for (const auto& c : cases) {
        CDiagramControl* d = make(c.style, 64, 32);
        setPoints(*d, {{0, 0}, {1, 1}, {2, 0.5f}});
        std::copy(std::begin(c.view), std::end(c.view), d->view);
        d->syncPoints(1);
        paint(d);
        EXPECT_EQ(K::windowPixels(d->hwnd).width, 64) << c.style;
    }
}

TEST_F(DiagramControlWindow, Files) {
    // A Bezier-mode file: one key at (0.5, 0.5) with handles, view x [2, 6], y [0, 1].
    Dgm bez;
    bez.put(int32_t(56320)).put(int32_t(3));
    bez.entry(0.25f, 0.5f, 0).entry(0.5f, 0.5f, 1).entry(0.75f, 0.5f, 0);
    bez.tail(4.0f, 1.0f, 2.0f, 0.0f, 0).put(int32_t(0));
    write(bez.b);
    CDiagramControl* d = make();
    ASSERT_TRUE(d->loadFile(file.string()));
    ASSERT_EQ(d->pointCount(), 3);
    EXPECT_FLOAT_EQ(d->values[1].x, 4.0f);
    EXPECT_FLOAT_EQ(d->settings[3], 4.0f);
    EXPECT_EQ(Notes(notes().end() - 2, notes().end()), (Notes{{7, 1}, {6, 0}}));
    // Saved bytes as written.
    ASSERT_TRUE(d->saveFile(file.string()));
    EXPECT_EQ(read(), bez.b);

    // Into a spline-mode control: the key becomes the one point, the handles dropped.
    write(bez.b);
    CDiagramControl* s = make(CDiagramControl::kSplineMode);
    ASSERT_TRUE(s->loadFile(file.string()));
    EXPECT_TRUE(s->splineMode());
    ASSERT_EQ(s->pointCount(), 1);
    EXPECT_FLOAT_EQ(s->values[0].x, 4.0f);

    // A spline-mode file: the points block and chunk 1 with its size.
    Dgm spl;
    spl.put(int32_t(56320)).put(int32_t(2));
    spl.entry(0.0f, 0.0f, 0).entry(1.0f, 1.0f, 0);
    spl.tail(10.0f, 2.0f, 0.0f, 0.0f, 0x200).put(int32_t(1)).put(int32_t(2 * (8 + 32)));
    spl.spline({0.0f, 1.0f}, 2).spline({0.0f, 1.0f}, 0).put(int32_t(0));
    write(spl.b);
    CDiagramControl* t = make(CDiagramControl::kSplineMode);
    ASSERT_TRUE(t->loadFile(file.string()));
    ASSERT_EQ(t->pointCount(), 2);
    EXPECT_FLOAT_EQ(t->values[1].x, 10.0f);
    EXPECT_FLOAT_EQ(t->values[1].y, 2.0f);
    EXPECT_TRUE(t->style & CDiagramControl::kLimitY); // the chunk sets it
    // Saved, then loaded into a Bezier-mode control: the same model back.
    ASSERT_TRUE(t->saveFile(file.string()));
    const std::vector<uint8_t> saved = read();
    ASSERT_EQ(saved.size(), spl.b.size());
    EXPECT_EQ(std::memcmp(saved.data(), spl.b.data(), 8 + 24 + 16), 0); // head, points, view
    CDiagramControl* u = make();
    ASSERT_TRUE(u->loadFile(file.string()));
    EXPECT_TRUE(u->splineMode());
    ASSERT_EQ(u->pointCount(), 2);
    EXPECT_FLOAT_EQ(u->values[1].x, 10.0f);
    EXPECT_NEAR(u->evaluate(5.0f), t->evaluate(5.0f), 1e-6);

    // Bad files: "Invalid file", the control unchanged.
    Dgm magic = bez;
    magic.b[0] = 0x01;
    Dgm hostile;
    hostile.put(int32_t(56320)).put(int32_t(100000000)).tail(1, 1, 0, 0, 0);
    Dgm negative;
    negative.put(int32_t(56320)).put(int32_t(-1)).tail(1, 1, 0, 0, 0);
    const std::vector<std::vector<uint8_t>> bad = {
        magic.b, hostile.b, negative.b, std::vector<uint8_t>(bez.b.begin(), bez.b.begin() + 40)};
    for (const auto& b : bad) {
        write(b);
        K::user::script([] { K::user::pressEnter(); });
        EXPECT_FALSE(d->loadFile(file.string()));
        EXPECT_EQ(K::user::dialogCalls().back().controls.back().text,
                  u"Diagram control: Invalid file");
        EXPECT_EQ(d->pointCount(), 3);
        EXPECT_FLOAT_EQ(d->values[1].x, 4.0f);
    }
    // A chunk claiming more than the file holds, a chunk with unequal spline counts and an
    // unknown chunk id end the reading with what was read.
    const std::vector<uint8_t> fixed(spl.b.begin(), spl.b.begin() + 66); // up to the chunks
    Dgm unequal{fixed}, unknown{fixed};
    unequal.put(int32_t(1)).put(int32_t(40 + 24)).spline({0.0f, 1.0f}, 2).spline({0.0f}, 0);
    unequal.put(int32_t(0));
    unknown.put(int32_t(7)).put(int32_t(4)).put(int32_t(0)).put(int32_t(0));
    const std::vector<std::vector<uint8_t>> partial = {
        std::vector<uint8_t>(spl.b.begin(), spl.b.end() - 20),
        std::vector<uint8_t>(spl.b.begin(), spl.b.begin() + 70),
        unequal.b,
        unknown.b,
    };
    for (const auto& b : partial) {
        write(b);
        CDiagramControl* p = make(CDiagramControl::kSplineMode);
        EXPECT_TRUE(p->loadFile(file.string()));
        EXPECT_EQ(p->pointCount(), 2); // from the points block
    }
}

} // namespace
