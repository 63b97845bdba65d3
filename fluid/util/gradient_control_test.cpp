/*
 * Exercises GradientControl without a window (colours, range, conversions) and as a child of a
 * popup whose window procedure plays the application. The fixture registers both window classes,
 * creates the parent and hands out controls through make(). The tests then send simulated mouse
 * input, paint and read pixels back, or load and save a temporary file. parentProc records the
 * control's notifications in notes() and replies to them, with editAnswer deciding the reply to a
 * key edit. Both outlive a single test, so SetUp puts them back to a known state.
 */
#include "fluid/util/gradient_control.h"

#include "fluid/util/gui_threads.h"
#include "fluid/util/testing/band_testing.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/message_queue.h"

#include <cmath>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace K = KovaOS;
using TRNUtils::GradientControl;

// A ".grd" file written field by field.
std::vector<uint8_t> grd(int32_t magic, int32_t count, const std::vector<float>& keys, float ext,
                         float org, bool withEnd = true) {
    // The count is written as given, not taken from keys, so a test can claim a million keys and
    // supply one. A key is four floats: position, red, green, blue. Extent comes before origin: 4
    // and -1 describe the range -1 to 3.
    std::vector<uint8_t> b;
    auto put = [&](const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    };
    put(&magic, 4);
    put(&count, 4);
    put(keys.data(), keys.size() * 4);
    put(&ext, 4);
    put(&org, 4);
    // The trailing zero word is optional on loading, so a test can leave it out.
    if (withEnd) {
        const int32_t end = 0;
        put(&end, 4);
    }
    return b;
}

std::vector<std::pair<uint32_t, int64_t>>& notes() {
    static std::vector<std::pair<uint32_t, int64_t>> n;
    return n;
}
// Reply to a key edit: 0 cancels it, 1 accepts it.
int64_t editAnswer = 1;

K::LRESULT parentProc(K::HWND h, K::UINT m, K::WPARAM w, K::LPARAM l) {
    if (m == K::WM_NOTIFY) {
        auto* n = reinterpret_cast<TRNUtils::CIWndNotify*>(l);
        // Recorded before a reply overwrites value, so notes() holds what the control sent.
        notes().push_back({n->hdr.code, n->value});
        // The reply goes back inside the notification structure; the return value still comes from
        // defWindowProc.
        if (n->hdr.code == GradientControl::kCodeEditKey) {
            n->value = editAnswer;
        }
        // On arrival value is the address of the colour to fill in, and on return it is the
        // answer. The colour has to be written first, because storing 1 destroys the address.
        if (n->hdr.code == GradientControl::kCodeChooseColour) {
            *reinterpret_cast<K::COLORREF*>(intptr_t(n->value)) = K::rgb(10, 20, 30);
            n->value = 1;
        }
    }
    return K::defWindowProc(h, m, w, l);
}

class GradientControlWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes the test's thread one that may show dialogs, which the message box in the Files
        // test depends on.
        TRNUtils::registerMainThread();
        K::setDiagnosticSink([](const std::string&) {});
        K::WndClass wc;
        wc.lpfnWndProc = parentProc;
        wc.hInstance = module();
        wc.lpszClassName = u"GradientParent";
        K::registerClass(&wc);
        TRNUtils::registerGradientControlClass(module());
        parent = K::createWindowEx(0, u"GradientParent", u"", K::WS_POPUP, 0, 0, 500, 100, nullptr,
                                   nullptr, module(), nullptr);
        // The process id keeps test processes running side by side from sharing a file.
        file = std::filesystem::temp_directory_path() /
               ("kova_grd_" + std::to_string(::getpid()) + ".grd");
        notes().clear();
        editAnswer = 1;
    }
    void TearDown() override {
        K::resetWindows();
        K::setDiagnosticSink(nullptr);
        std::filesystem::remove(file);
    }
    // Style bits such as kKeysMayPass are passed in the window style. With the default width of
    // 100 and the initial range 0 to 1, one pixel is 0.01 of the range.
    GradientControl* make(uint32_t style = 0, int w = 100, int h = 40) {
        const K::HWND c = K::createWindowEx(0, u"trn_color_gradient_control", u"",
                                            K::WS_CHILD | K::WS_VISIBLE | style, 0, 0, w, h, parent,
                                            nullptr, module(), nullptr);
        // The cast relies on the registered class's factory making a GradientControl.
        auto* g = static_cast<GradientControl*>(TRNUtils::CIWnd::fromHandle(c));
        // Drops whatever was sent during creation, so a test sees only the notifications it
        // causes.
        notes().clear();
        return g;
    }
    void write(const std::vector<uint8_t>& b) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    static K::HINSTANCE module() { return reinterpret_cast<K::HINSTANCE>(uintptr_t(0x7900)); }
    // Invalidates, then updates, so the painting is done before the pixels are read.
    static void paint(GradientControl* g) {
        g->redraw(true);
        K::updateWindow(g->hwnd);
    }
    K::HWND parent = nullptr;
    std::filesystem::path file;
};

// Positions outside the keys take the colour of the nearest end: -5 gives black and 7 gives white.
TEST_F(GradientControlWindow, ResetRunsFromBlackToWhite) {
    GradientControl windowless;
    const struct {
        float x;
        float r;
    } cases[] = {{0.0f, 0.0f}, {1.0f, 1.0f}, {-5.0f, 0.0f}, {7.0f, 1.0f}};
    for (const auto& c : cases) {
        float rgb[3];
        windowless.colourAt(c.x, rgb);
        EXPECT_NEAR(rgb[0], c.r, 1e-6) << c.x;
        EXPECT_EQ(rgb[0], rgb[2]) << c.x;
    }
    float lo, hi;
    windowless.getRange(0, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    EXPECT_EQ(windowless.pointCount(), 2);
}

// Runs on a thread that is not registered for dialogs, as converters without a window would.
TEST_F(GradientControlWindow, WindowlessConvertersOnAWorker) {
    float mid[3] = {};
    std::thread([&] {
        GradientControl g;
        g.setKeyCount(3);
        g.setKeyFloat(0, 0.0f, 1, 0, 0);
        g.setKeyFloat(1, 0.5f, 0, 1, 0);
        g.setKeyFloat(2, 1.0f, 0, 0, 1);
        g.setKeyFloat(7, 9.0f, 1, 1, 1); // outside the count: ignored
        // Key changes are followed by rebuild() before a colour is asked for.
        g.rebuild();
        g.colourAt(0.5f, mid);
        float nan[3];
        // A NaN channel has to come out as 0 and not spread into the colour.
        g.setKeyFloat(1, 0.5f, std::nanf(""), 0, 0);
        g.rebuild();
        g.colourAt(0.5f, nan);
        EXPECT_EQ(nan[0], 0.0f);
    }).join();
    EXPECT_NEAR(mid[0], 0.0f, 1e-5);
    EXPECT_NEAR(mid[1], 1.0f, 1e-5);
}

// Channels are clamped and rounded to 8 bits: 0.5 * 255 = 127.5 becomes 128, and -2 becomes 0. In
// the other direction 51 / 255 gives 0.2.
TEST_F(GradientControlWindow, ColorRefConversions) {
    const float rgb[3] = {1.0f, 0.5f, -2.0f};
    EXPECT_EQ(GradientControl::toColorRef(rgb), K::rgb(255, 128, 0));
    float back[3];
    GradientControl::fromColorRef(K::rgb(255, 0, 51), back);
    EXPECT_FLOAT_EQ(back[0], 1.0f);
    EXPECT_FLOAT_EQ(back[2], 0.2f);
}

// A single key has no spread of its own, yet the range must not be empty: for a key at 5 it ends
// 1.005 further on.
TEST_F(GradientControlWindow, FitInViewOfOneKey) {
    GradientControl* g = make();
    g->setKeyCount(1);
    g->setKeyFloat(0, 5.0f, 1, 1, 1);
    g->rebuild();
    g->fitInView();
    float lo, hi;
    g->getRange(0, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 5.0f);
    EXPECT_FLOAT_EQ(hi, 6.005f);
    EXPECT_EQ(notes().back(), (std::pair<uint32_t, int64_t>{6, 0}));
}

TEST_F(GradientControlWindow, DragStopsShortOfAnUnselectedNeighbour) {
    for (bool mayPass : {false, true}) {
        GradientControl* g = make(mayPass ? GradientControl::kKeysMayPass : 0);
        g->setKeyCount(3);
        g->setKeyFloat(0, 0.0f, 0, 0, 0);
        g->setKeyFloat(1, 0.3f, 1, 0, 0);
        g->setKeyFloat(2, 0.6f, 0, 0, 1);
        g->rebuild();
        // Grab the middle key at its mark (x 30, the bottom edge) and drag it to x 90.
        K::user::mouseDown(g->hwnd, K::user::Button::Left, 30, 39);
        ASSERT_EQ(g->current, 1);
        // x 90 means position 0.9, beyond the neighbour at 0.6. Without kKeysMayPass the key stops
        // after 0.99999 of the 0.3 gap, at 0.599997, and keeps its index.
        K::user::mouseMove(g->hwnd, 90, 39, 0);
        K::user::mouseUp(g->hwnd, K::user::Button::Left, 90, 39);
        if (!mayPass) {
            EXPECT_NEAR(g->position.keys[1].v, 0.3f + 0.99999f * 0.3f, 1e-5);
            EXPECT_EQ(g->current, 1);
        } else {
            EXPECT_NEAR(g->position.keys[2].v, 0.9f, 1e-5); // the keys swapped
            EXPECT_NEAR(g->position.keys[1].v, 0.6f, 1e-5);
            // The colour moves with its key, and current follows the dragged key to its new index.
            EXPECT_EQ(g->red.keys[2].v, 1.0f);
            EXPECT_EQ(g->current, 2);
        }
        K::destroyWindow(g->hwnd);
    }
}

// A double click at x 50 of 100 adds a key at 0.5 and asks the parent about it. A reply of 0 must
// leave the original two keys.
TEST_F(GradientControlWindow, CancelledDoubleClickLeavesTheGradient) {
    GradientControl* g = make();
    editAnswer = 0;
    K::user::doubleClick(g->hwnd, K::user::Button::Left, 50, 10);
    EXPECT_EQ(g->pointCount(), 2);
    editAnswer = 1;
    K::user::doubleClick(g->hwnd, K::user::Button::Left, 50, 10);
    ASSERT_EQ(g->pointCount(), 3);
    EXPECT_NEAR(g->position.keys[1].v, 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(g->red.keys[1].v, 128.0f / 255.0f); // rounded to 8 bits
}

TEST_F(GradientControlWindow, Files) {
    GradientControl* g = make();
    // Red at 0 and blue at 2, seen through the range -1 to 3, without the end word. Saving it
    // again must add that word.
    write(grd(40192, 2, {0.0f, 1, 0, 0, 2.0f, 0, 0, 1}, 4.0f, -1.0f, false));
    ASSERT_TRUE(g->loadFile(file.string()));
    EXPECT_EQ(g->pointCount(), 2);
    float lo, hi;
    g->getRange(0, &lo, &hi);
    EXPECT_EQ(lo, -1.0f);
    EXPECT_EQ(hi, 3.0f);
    float rgb[3];
    g->colourAt(2.0f, rgb);
    EXPECT_NEAR(rgb[2], 1.0f, 1e-6);
    // Saved bytes field by field.
    ASSERT_TRUE(g->saveFile(file.string()));
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, grd(40192, 2, {0.0f, 1, 0, 0, 2.0f, 0, 0, 1}, 4.0f, -1.0f, true));
    // Bad magic, hostile counts, truncation: "Invalid file", the gradient unchanged.
    const std::vector<std::vector<uint8_t>> bad = {
        grd(40193, 2, {0, 0, 0, 0, 1, 1, 1, 1}, 1, 0),
        grd(40192, 1000000, {0, 0, 0, 0}, 1, 0),
        grd(40192, -3, {}, 1, 0),
        std::vector<uint8_t>{0x00, 0x9D},
    };
    // The cases are a magic one too high, a count far beyond the data, a negative count, and a
    // file that ends after two bytes of the magic.
    for (const auto& b : bad) {
        write(b);
        // Queued before the load, because the message box is modal and loadFile would otherwise
        // wait for a key.
        K::user::script([] { K::user::pressEnter(); });
        EXPECT_FALSE(g->loadFile(file.string()));
        EXPECT_EQ(K::user::dialogCalls().back().controls.back().text,
                  u"Gradient control: Invalid file");
        EXPECT_EQ(g->pointCount(), 2);
        // Position 2 comes from the good file loaded earlier, so a partly applied load would show
        // here.
        EXPECT_EQ(g->position.keys[1].v, 2.0f);
    }
    // A gradient without keys loads as one, with its view; its colour is black everywhere.
    write(grd(40192, 0, {}, 2.0f, 0.5f, true));
    ASSERT_TRUE(g->loadFile(file.string()));
    EXPECT_EQ(g->pointCount(), 0);
    g->getRange(0, &lo, &hi);
    EXPECT_EQ(lo, 0.5f);
    EXPECT_EQ(hi, 2.5f);
    g->colourAt(1.0f, rgb);
    EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0.0f);
}

TEST_F(GradientControlWindow, PaintingColumnsAndKeys) {
    GradientControl* g = make(0, 64, 20);
    paint(g);
    const K::WindowPixels px = K::windowPixels(g->hwnd);
    ASSERT_EQ(px.width, 64);
    // Column i shows the colour at i / 64. Row 2 is read because the key triangles sit on the
    // bottom edge.
    for (int i = 0; i < 64; i += 7) {
        float rgb[3];
        g->colourAt(float(i) / 64.0f, rgb);
        const uint32_t want = GradientControl::toColorRef(rgb);
        const uint32_t got = px.pixels[size_t(2 * 64 + i)];
        // Compared by channel with a tolerance of 1, which allows for rounding.
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(int((got >> (8 * ch)) & 0xFF), int((want >> (8 * ch)) & 0xFF), 1) << i;
        }
    }
    // Key 1 at x 64 is off the right edge; key 0's triangle at x 0: bottom row from x 0 to 9,
    // its rightmost pixel black, the rest the button shadow.
    EXPECT_EQ(px.pixels[size_t(19 * 64 + 9)], 0u);
    EXPECT_EQ(px.pixels[size_t(19 * 64 + 4)], 0xA0A0A0u);
    // Disabled: the even columns black.
    K::enableWindow(g->hwnd, false);
    paint(g);
    const K::WindowPixels off = K::windowPixels(g->hwnd);
    EXPECT_EQ(off.pixels[size_t(2 * 64 + 40)], 0u);
    EXPECT_NE(off.pixels[size_t(2 * 64 + 41)], 0u);
}

TEST_F(GradientControlWindow, RubberBandIsDrawnWhicheverWayItIsDragged) {
    // The same rectangle dragged from opposite corners. Both starting points are clear of the keys
    // at x 0 and x 100, so the press starts a band and not a key drag.
    const std::pair<int, int> corners[][2] = {{{20, 4}, {70, 24}}, {{70, 24}, {20, 4}}};
    for (const auto& c : corners) {
        GradientControl* g = make(0, 100, 40);
        TRNTesting::dragBand(
            g->hwnd, c[0], c[1], [&] { paint(g); },
            [&](const K::WindowPixels& px) {
                EXPECT_TRUE(
                    TRNTesting::hasDashedBand(px, c[0].first, c[0].second, c[1].first, c[1].second))
                    << c[0].first << "," << c[0].second;
            });
        K::destroyWindow(g->hwnd);
    }
}

// Converting -1e30 or NaN straight to an integer pixel is undefined in C++, so painting and hit
// testing must cope with such keys. Only the key at 0.5, x 32 of 64, can be hit; the others must
// not turn up at x 0.
TEST_F(GradientControlWindow, KeysFarOutsideTheViewPaintOffTheSurface) {
    GradientControl* g = make(0, 64, 20);
    g->setKeyCount(3);
    g->setKeyFloat(0, -1e30f, 0, 0, 0);
    g->setKeyFloat(1, 0.5f, 1, 1, 1);
    g->setKeyFloat(2, std::nanf(""), 1, 0, 0);
    g->setMarkedRange(-1e30f, 1e30f);
    g->rebuild();
    paint(g);
    EXPECT_EQ(g->hitTest({32, 19}), 1);
    EXPECT_EQ(g->hitTest({0, 19}), -1);
}

// With kParentChoosesColour the parent supplies the colour; otherwise the colour dialog opens,
// owned by the control and starting from the colour passed in.
TEST_F(GradientControlWindow, ChooseColourThroughTheParentOrTheDialog) {
    GradientControl* byParent = make(GradientControl::kParentChoosesColour);
    K::COLORREF c = 0;
    EXPECT_EQ(byParent->chooseColour(&c), 1);
    EXPECT_EQ(c, K::rgb(10, 20, 30));
    GradientControl* byDialog = make();
    K::queueColourAnswer(K::rgb(1, 2, 3));
    c = 0x445566;
    EXPECT_EQ(byDialog->chooseColour(&c), 1);
    EXPECT_EQ(c, K::rgb(1, 2, 3));
    EXPECT_EQ(K::colourCalls().back().owner, byDialog->hwnd);
    EXPECT_EQ(K::colourCalls().back().initial, 0x445566u);
    EXPECT_EQ(byDialog->chooseColour(&c), 0); // nothing queued: cancelled
}

} // namespace
