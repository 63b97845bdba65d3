// Counts the heap allocations of the window operations (every operator new reaches the
// allocator's figures): synchronous calls make none, the asynchronous invalidate makes its
// closure and, with a rectangle, the rectangle's copy, and frees both.
#include "fluid/ui/dll_app_void.h"
#include "fluid/ui/gen_wnd.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

namespace TRNGUI {
namespace {

using KUtils::vallocTesting::figures;

TEST(GenWndAllocations, SynchronousCallsAllocateNothing) {
    DLLAppVoid handler;
    GenWnd w;
    ASSERT_EQ(w.Create(&handler, nullptr, "", 0, 0, 1, 0, 0, 10, 10, -1, -1), 0);
    const auto before = figures();
    {
        int width = 0, height = 0;
        Point p;
        char text[16];
        for (int i = 0; i < 1000; ++i) {
            w.Move(i, i, 0);
            w.GetClientSize(width, height);
            w.ClientToScreen(p);
            w.getWindowText(text, sizeof text);
            w.SetBackgroundColor(i);
            w.Redraw(nullptr);
            w.Exec(1, i, i);
        }
    }
    EXPECT_EQ(figures().totalAllocations - before.totalAllocations, 0);
}

TEST(GenWndAllocations, InvalidateOwnsItsClosureAndRectangleCopy) {
    DLLAppVoid handler;
    GenWnd w;
    ASSERT_EQ(w.Create(&handler, nullptr, "", 0, 0, 1, 0, 0, 10, 10, -1, -1), 0);
    struct Counts {
        int64_t allocations, live;
    };
    auto measure = [&](Rect* rect) {
        const auto before = figures();
        w.InvalidateRect(rect, 1);
        const auto after = figures();
        return Counts{after.totalAllocations - before.totalAllocations,
                      after.liveBlocks - before.liveBlocks};
    };
    Rect r{1, 2, 3, 4};
    const Counts withRect = measure(&r);
    EXPECT_EQ(withRect.allocations, 2);
    EXPECT_EQ(withRect.live, 0); // both freed after the run
    const Counts whole = measure(nullptr);
    EXPECT_EQ(whole.allocations, 1);
    EXPECT_EQ(whole.live, 0);
}

} // namespace
} // namespace TRNGUI
