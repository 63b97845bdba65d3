// The diagram control in a real window (mode 1) under the X server with_xvfb.sh starts: a drag
// made of real X input, and the painted control read back from the window.
#include "fluid/ui/curve_control.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/gui_thread_testing.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

using wxtest::g_handler;
using wxtest::onGui;

// Sleeps first so real X input has time to arrive, then makes one trip through the GUI thread with
// an empty closure before the test goes on.
void settle(int ms = 80) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    onGui([] {});
}

// Keeps the phases in the order they were reported. The lock is needed because the control reports
// from the GUI thread while the test body reads the list from its own.
struct Phases final : DiagramIntegrator {
    std::mutex lock;
    std::vector<int> seen;
    void curveChanged(IxtRamps::MultiCurve&, int phase) override {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(phase);
    }
};

// The frame is a member of the fixture and not a heap object, so Release leaves it alone.
class FrameWnd final : public GenWnd {
public:
    FrameWnd() { setClassName("Frame"); }
    void Release() override {}
};

// A frame whose client area is a 460 x 260 control showing [0, 1] x [0, 1] in its
// 460 x 235 editor.
class DiagramWindow : public ::testing::Test {
protected:
    FrameWnd frame;
    TorvaneCurveControl* control = nullptr;
    Phases phases;

    void SetUp() override {
        // Skipping here leaves control null, which is what TearDown tests before it touches the
        // GUI.
        if (!g_handler) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
        IxtRamps::MultiCurve curve;
        // The key at index 1 is the one the tests drag; the keys at 0.1 and 0.9 stay as neighbours
        // on either side of it.
        curve.insertPoint(0, IxtRamps::Linear, 0.1f, 0.2f);
        curve.insertPoint(1, IxtRamps::Spline, 0.5f, 0.5f);
        curve.insertPoint(2, IxtRamps::Linear, 0.9f, 0.4f);
        onGui([&] {
            frame.Create(g_handler, nullptr, "Diagram", 0x1 | 0x4 | 0x200, 0, -1, 60, 60, -1, -1,
                         -1, -1);
            frame.SetClientSize(460, 260);
            control = new TorvaneCurveControl;
            DiagramSettings s;
            s.endMode = 1;
            control->create(g_handler, s, "Fire Diagram", &frame, 0, 0, 460, 260, true, false,
                            nullptr, nullptr);
            control->setCurve(curve, false, false);
            control->addListener(&phases);
            // The first pair is the centre and the second the extent, so 0.5 plus and minus half
            // of 1.0 shows 0 to 1 on both axes.
            control->view = {0.5f, 0.5f, 1.0f, 1.0f};
            frame.Show(1);
        });
        // A longer wait than the default, because the new window has to be mapped and painted
        // before pointer input can reach it.
        settle(400);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no control was made.
        if (!control) {
            return;
        }
        onGui([&] {
            // The control lives inside the frame's window, so it is deleted while that parent
            // still exists.
            delete control;
            frame.DestroyWnd();
        });
        settle(50);
    }
    wxWindow* editorWindow() { return static_cast<wxWindow*>(control->editor->window); }
    // The input simulator works in screen coordinates while the tests think in editor pixels, so
    // points pass through here.
    wxPoint screen(int x, int y) {
        wxPoint p(x, y);
        onGui([&] { p = editorWindow()->ClientToScreen(p); });
        return p;
    }
    // The editor's pixels as the window shows them, 0xRRGGBB.
    std::vector<int> grab(int& w, int& h) {
        std::vector<int> out;
        onGui([&] {
            wxWindow* win = editorWindow();
            win->GetClientSize(&w, &h);
            wxClientDC dc(win);
            wxBitmap bmp(w, h);
            wxMemoryDC mem(bmp);
            mem.Blit(0, 0, w, h, &dc, 0, 0);
            // The bitmap is taken out of the memory DC before it is converted, so that the drawing
            // is complete and the bitmap is no longer in use by the DC.
            mem.SelectObject(wxNullBitmap);
            const wxImage image = bmp.ConvertToImage();
            const unsigned char* d = image.GetData();
            for (int i = 0; i < w * h; ++i) {
                // wxImage holds three bytes per pixel, row by row, so the bytes FA 0B 76 become
                // 0xFA0B76 and pixel (x, y) lands at index y * w + x.
                out.push_back((d[3 * i] << 16) | (d[3 * i + 1] << 8) | d[3 * i + 2]);
            }
        });
        return out;
    }
};

TEST_F(DiagramWindow, ARealDragMovesTheKeyUnderTheReleasePoint) {
    int w = 0, h = 0;
    onGui([&] { editorWindow()->GetClientSize(&w, &h); });
    // The 460 x 260 control has a one-pixel border: its 458 x 258 client less the 25-pixel
    // bottom row.
    ASSERT_EQ(w, 458);
    ASSERT_EQ(h, 233);
    const Point key = control->editor->pixelOf(0.5f, 0.5f);
    const wxPoint from = screen(key.x, key.y);
    // Press, moves and release are separate closures with a pause between them, so the GUI thread
    // returns to its loop and handles the real events one stage at a time.
    onGui([&] {
        wxUIActionSimulator sim;
        sim.MouseMove(from);
        sim.MouseDown();
    });
    settle();
    const int toX = 300, toY = 60;
    // Integer steps of a quarter of the way; at step 4 the division is exact, so the last move
    // ends on (300, 60) itself.
    for (int step = 1; step <= 4; ++step) {
        const wxPoint p =
            screen(key.x + (toX - key.x) * step / 4, key.y + (toY - key.y) * step / 4);
        onGui([&] {
            wxUIActionSimulator sim;
            sim.MouseMove(p);
        });
        settle();
    }
    onGui([&] {
        wxUIActionSimulator sim;
        sim.MouseUp();
    });
    settle(200);
    float vx = 0, vy = 0, x = 0, y = 0;
    onGui([&] {
        // The expected value comes from the release pixel through the editor's own mapping, so the
        // comparison does not depend on the border or row sizes.
        control->editor->valueAt(float(toX), float(toY), vx, vy);
        x = control->editor->curve.x[1];
        y = control->editor->curve.y[1];
    });
    EXPECT_FLOAT_EQ(x, vx);
    EXPECT_FLOAT_EQ(y, vy);
    std::vector<int> seen;
    {
        std::lock_guard<std::mutex> hold(phases.lock);
        seen = phases.seen;
    }
    // At least a start (0), one move (1) and an end (2); the loop below checks that nothing but
    // moves lies between the ends.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 2);
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i], 1);
    }

    // The window shows the moved key selected, on the active background.
    settle(100);
    const std::vector<int> pixels = grab(w, h);
    // With w at 458 this is index 60 * 458 + 300 = 27780, the pixel where the button was released.
    EXPECT_EQ(pixels[size_t(toY) * size_t(w) + toX], 0xFA0B76);
    int background = 0;
    for (int p : pixels) {
        background += p == 0x606060;
    }
    // The editor has 458 * 233 = 106714 pixels, so more than 26678 must be plain background; the
    // rest is left for the curve and other drawing.
    EXPECT_GT(background, w * h / 4);
}

TEST_F(DiagramWindow, TheRealPointerStaysInTheEditorWhileAKeyIsDragged) {
    const Point key = control->editor->pixelOf(0.5f, 0.5f);
    const wxPoint from = screen(key.x, key.y);
    const wxPoint origin = screen(0, 0);
    int w = 0, h = 0;
    onGui([&] { editorWindow()->GetClientSize(&w, &h); });
    onGui([&] {
        wxUIActionSimulator sim;
        sim.MouseMove(from);
        sim.MouseDown();
    });
    settle();
    // Far right of and above the editor, in two moves (as a hand pulls away).
    for (const wxPoint to :
         {wxPoint(origin.x + w + 200, from.y), wxPoint(from.x, origin.y - 150)}) {
        onGui([&] {
            wxUIActionSimulator sim;
            sim.MouseMove(to);
        });
        settle(150);
        wxPoint at;
        onGui([&] { at = wxGetMousePosition(); });
        // The upper bounds are exclusive, matching DLLApp::FilterEvent, which puts a pointer that
        // left back on the last pixel inside the rectangle.
        EXPECT_GE(at.x, origin.x);
        EXPECT_LT(at.x, origin.x + w);
        EXPECT_GE(at.y, origin.y);
        EXPECT_LT(at.y, origin.y + h);
    }
    onGui([&] {
        wxUIActionSimulator sim;
        sim.MouseUp();
    });
    settle();
    // Released: free again.
    const wxPoint away(origin.x + w + 100, origin.y - 50);
    // The same kind of move outside as during the drag, but now the pointer has to stay exactly
    // where it was put.
    onGui([&] {
        wxUIActionSimulator sim;
        sim.MouseMove(away);
    });
    settle(150);
    wxPoint at;
    onGui([&] { at = wxGetMousePosition(); });
    EXPECT_EQ(at, away);
}

TEST_F(DiagramWindow, ADisabledControlShowsInactive) {
    onGui([&] {
        control->Enable(false);
        control->editor->Redraw(nullptr);
    });
    settle(200);
    int w = 0, h = 0;
    const std::vector<int> pixels = grab(w, h);
    int dark = 0, text = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int p = pixels[size_t(y) * size_t(w) + x];
            dark += p == 0x404040;
            // The "Inactive" text: light grey pixels in the middle band.
            const int g = p & 0xFF;
            // For h = 233 the band is rows 59 to 173. The limit of 0x70 keeps the 0x404040
            // background out of the count, and equal red and blue pick out grey.
            text += y > h / 4 && y < 3 * h / 4 && g > 0x70 && ((p >> 16) & 0xFF) == g;
        }
    }
    EXPECT_GT(dark, w * h / 2);
    EXPECT_GT(text, 50);
    float width = 0;
    onGui([&] { width = control->view.width; });
    // SetUp gave the view a width of 1, so a width of 2 shows that disabling replaced it.
    EXPECT_FLOAT_EQ(width, 2.0f);
}

} // namespace
} // namespace TRNGUI
