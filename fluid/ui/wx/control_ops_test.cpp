// The control operations of GenWnd::Exec on real wx controls (mode 1: the test's thread calls
// in from outside the GUI thread), under the X server with_xvfb.sh starts.
#include "fluid/ui/control_ops.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/gui_thread_testing.h"
#include "fluid/ui/wx/wrappers.h"

#include <wx/combobox.h>
#include <wx/grid.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

using wxtest::g_handler;
using wxtest::onGui;

// Release does nothing because these objects are members of the fixture and are destroyed with it,
// not through the interface.
class Wnd final : public GenWnd {
public:
    explicit Wnd(const char* cls) { setClassName(cls); }
    void Release() override {}
};

// SetUp opens one frame, each test creates the control it needs inside it, and TearDown destroys
// the frame.
class ControlOps : public ::testing::Test {
protected:
    Wnd frame{"Frame"};
    // Members, so they outlive the frame's destruction in TearDown.
    Wnd combo{"ComboBox"}, edit{"EditBox"}, check{"CheckBox"}, list{"ReportView"}, grid{"GridView"};
    void SetUp() override {
        if (!g_handler) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
        ASSERT_EQ(frame.Create(g_handler, nullptr, "Ops", 0x1, 0, -1, 0, 0, 400, 300, -1, -1), 0);
        frame.Show(1);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no window to destroy.
        if (frame.window) {
            frame.DestroyWnd();
            // wx deletes closed top-level windows in idle time, so one idle pass makes the
            // deletion happen before the next test.
            onGui([] { wxTheApp->ProcessIdle(); });
        }
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so tests go on to
    // check kind themselves.
    void make(Wnd& w) {
        ASSERT_EQ(w.Create(g_handler, &frame, "", 0, 0, 5, 10, 10, 300, 200, -1, -1), 0);
    }
    // Exec takes its pointers as 64-bit integers.
    static int64_t ptr(const void* p) { return int64_t(reinterpret_cast<intptr_t>(p)); }
};

TEST_F(ControlOps, ComboBox) {
    make(combo);
    ASSERT_EQ(combo.kind, kKindComboBox);
    EXPECT_EQ(combo.Exec(ComboOp::Append, 0, ptr("one")), 0);
    EXPECT_EQ(combo.Exec(ComboOp::Append, 0, ptr("zwei")), 1);
    EXPECT_EQ(combo.Exec(ComboOp::Append, 0, ptr("drei")), 2);
    EXPECT_EQ(combo.Exec(ComboOp::Count, 0, 0), 3);
    // Appending does not select anything.
    EXPECT_EQ(combo.Exec(ComboOp::Selected, 0, 0), -1);
    combo.Exec(ComboOp::SetData, 1, 4711);
    combo.Exec(ComboOp::SetData, 3, 99); // outside: nothing
    combo.Exec(ComboOp::SetData, -1, 99);
    EXPECT_EQ(combo.Exec(ComboOp::Data, 1, 0), 4711);
    combo.Exec(ComboOp::Select, 2, 0);
    EXPECT_EQ(combo.Exec(ComboOp::Selected, 0, 0), 2);
    // Index 7 of 3 items is ignored, so the selection from before must still be there.
    combo.Exec(ComboOp::Select, 7, 0);
    EXPECT_EQ(combo.Exec(ComboOp::Selected, 0, 0), 2);
    // The text offset: an item area as high as the given height gives -2.
    int h = 0;
    onGui([&] {
        int w = 0;
        // Measures the same "Ag" as the operation itself, so the expected values hold for whatever
        // font the machine has.
        static_cast<wxWindow*>(combo.window)->GetTextExtent("Ag", &w, &h);
    });
    ASSERT_GT(h, 0);
    EXPECT_EQ(combo.Exec(ComboOp::TextOffset, h, 0), -2);
    // 10 spare pixels: 10 / 2 - 2 = 3.
    EXPECT_EQ(combo.Exec(ComboOp::TextOffset, h + 10, 0), 3);
    combo.Exec(ComboOp::Clear, 0, 0);
    EXPECT_EQ(combo.Exec(ComboOp::Count, 0, 0), 0);
    // An unknown operation number returns 0.
    EXPECT_EQ(combo.Exec(99, 0, 0), 0);
}

TEST_F(ControlOps, EditAndCheckBoxes) {
    make(edit);
    ASSERT_EQ(check.Create(g_handler, &frame, "Check", 0, 0, 6, 10, 250, 80, 20, -1, -1), 0);
    edit.setWindowText("ab");
    // Selects just the "b", which the insert then replaces: "ab" becomes "aXY".
    onGui([&] { static_cast<wxTextCtrl*>(edit.window)->SetSelection(1, 2); });
    // Wrapped in onGui because Exec touches edit and check boxes on the calling thread.
    onGui([&] { edit.Exec(EditOp::Insert, ptr("XY"), 0); });
    onGui([&] { edit.Exec(EditOp::Insert, 0, 0); }); // null: nothing inserted
    char text[16] = {};
    edit.getWindowText(text, 16);
    EXPECT_STREQ(text, "aXY");
    onGui([&] {
        EXPECT_EQ(check.Exec(CheckOp::Get, 0, 0), 0);
        // 5 shows that any non-zero value ticks the box, while Get still reports 1.
        check.Exec(CheckOp::Set, 5, 0);
        EXPECT_EQ(check.Exec(CheckOp::Get, 0, 0), 1);
        check.Exec(CheckOp::Set, 0, 0);
        EXPECT_EQ(check.Exec(CheckOp::Get, 0, 0), 0);
    });
}

TEST_F(ControlOps, ReportListItemsAndImages) {
    ASSERT_EQ(list.Create(g_handler, &frame, "", 0x1, 0, 5, 10, 10, 300, 200, -1, -1), 0);
    ASSERT_EQ(list.kind, kKindReportView);
    ListColumnDesc col{0, 0, "Name", 3, 120};
    // The column has to exist first, or every item below would be refused.
    list.Exec(ListOp::InsertColumn, ptr(&col), 0);
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) {
        // Row i carries data 100 + i, and only row 3 starts out selected.
        ListItemDesc item{i, 0, names[i], 100 + i, i == 3};
        list.Exec(ListOp::InsertItem, ptr(&item), 0);
    }
    EXPECT_EQ(list.Exec(ListOp::Count, 0, 0), 5);
    EXPECT_EQ(list.Exec(ListOp::NextSelected, -1, 0), 3);
    // The search begins after the given row, so row 3 does not find itself.
    EXPECT_EQ(list.Exec(ListOp::NextSelected, 3, 0), -1);
    // The column is input, here 0; GetItem fills in the rest. read.text belongs to the control and
    // is compared before the next GetItem replaces it.
    ListItemDesc read{0, 0, nullptr, 0, 0};
    list.Exec(ListOp::GetItem, 1, ptr(&read));
    EXPECT_STREQ(read.text, "b");
    EXPECT_EQ(read.data, 101);
    EXPECT_EQ(read.selected, 0);
    ListItemDesc change{1, 0, "B", 7, 1};
    // One SetItem replaces the text, the data and the selection, and all three are read back.
    list.Exec(ListOp::SetItem, ptr(&change), 0);
    list.Exec(ListOp::GetItem, 1, ptr(&read));
    EXPECT_STREQ(read.text, "B");
    EXPECT_EQ(read.data, 7);
    EXPECT_EQ(read.selected, 1);

    // Images 0..4, one per item; deleting the item with image 2 leaves 0, 1, 2, 3.
    const uint8_t rgb[4 * 4 * 3] = {};
    ListImageDesc image{4, 4, rgb};
    for (int i = 0; i < 5; ++i) {
        // The first call creates the control's image list at 4 x 4; each call adds one image to
        // it.
        list.Exec(ListOp::SetImage, i, ptr(&image));
    }
    list.Exec(ListOp::SetImage, 9, ptr(&image)); // no such item: nothing
    // Reads the indices straight from the control, since no operation of Exec returns them.
    const auto images = [&] {
        std::vector<int> out;
        onGui([&] {
            auto* w = static_cast<wxListCtrl*>(list.window);
            for (long i = 0; i < w->GetItemCount(); ++i) {
                wxListItem info;
                info.SetId(i);
                info.SetMask(wxLIST_MASK_IMAGE);
                w->GetItem(info);
                out.push_back(info.GetImage());
            }
        });
        return out;
    };
    EXPECT_EQ(images(), (std::vector<int>{0, 1, 2, 3, 4}));
    list.Exec(ListOp::DeleteItem, 2, 0);
    EXPECT_EQ(images(), (std::vector<int>{0, 1, 2, 3}));
    int imageCount = 0;
    onGui([&] {
        imageCount = static_cast<wxListCtrl*>(list.window)
                         ->GetImageList(wxIMAGE_LIST_SMALL)
                         ->GetImageCount();
    });
    // The image itself has gone as well, not just the row that used it: 5 - 1 = 4.
    EXPECT_EQ(imageCount, 4);
    list.Exec(ListOp::DeleteItem, 40, 0); // outside: nothing
    list.Exec(ListOp::GetItem, 40, ptr(&read));
    EXPECT_EQ(list.Exec(ListOp::Count, 0, 0), 4);
    list.Exec(ListOp::Clear, 0, 0);
    EXPECT_EQ(list.Exec(ListOp::Count, 0, 0), 0);
    onGui([&] {
        imageCount = static_cast<wxListCtrl*>(list.window)
                         ->GetImageList(wxIMAGE_LIST_SMALL)
                         ->GetImageCount();
    });
    // Clear empties the image list but leaves it attached, which is why it can still be asked for
    // its count.
    EXPECT_EQ(imageCount, 0);
}

// Records the rows in the order they are drawn. Draw appends on the GUI thread, so the test looks
// at rows from there too.
struct HookLog final : GridDrawHook {
    std::vector<int> rows;
    void drawingRow(int row) override { rows.push_back(row); }
};

TEST_F(ControlOps, GridRowsSelectionAndImages) {
    make(grid);
    ASSERT_EQ(grid.kind, kKindGridView);
    EXPECT_EQ(grid.Exec(GridOp::RowCount, 0, 0), 0); // before the set-up: nothing
    GridRowDesc early{0, 20, 0, 0, {}, "x"};
    // Ignored, since the grid has no table yet. The count of 1 after the first real insert
    // confirms that nothing was kept.
    grid.Exec(GridOp::InsertRow, ptr(&early), 0);
    HookLog hook;
    grid.Exec(GridOp::SetUp, ptr(&hook), 0);
    // Column 0 shows the image and column 1 the text, as insertGridRow expects.
    GridColumnDesc c0{0, 40, 0, "Image"}, c1{1, 150, 0, "Name"};
    grid.Exec(GridOp::InsertColumn, ptr(&c0), 0);
    grid.Exec(GridOp::InsertColumn, ptr(&c1), 0);
    auto* w = static_cast<GridViewWnd*>(grid.window);
    onGui([&] {
        EXPECT_EQ(w->GetNumberCols(), 2);
        EXPECT_EQ(w->GetRowLabelSize(), 0);
        EXPECT_FALSE(w->IsEditable());
        EXPECT_EQ(w->GetSelectionMode(), wxGrid::wxGridSelectRows);
        EXPECT_EQ(w->GetColLabelValue(1), "Name");
    });

    // The first row into an empty grid selects row 0.
    GridRowDesc r0{0, 24, 2, 1, {}, "first"};
    const uint8_t px[6] = {255, 0, 0, 0, 255, 0};
    // 2 x 1 pixels at 3 bytes each are exactly the 6 bytes needed for the image to be accepted.
    r0.rgb.appendValues(px, 6);
    grid.Exec(GridOp::InsertRow, ptr(&r0), 0);
    EXPECT_EQ(grid.Exec(GridOp::RowCount, 0, 0), 1);
    EXPECT_EQ(grid.Exec(GridOp::FirstSelected, 0, 0), 0);
    GridRowDesc r1{1, 24, 0, 0, {}, "second"};
    grid.Exec(GridOp::InsertRow, ptr(&r1), 0);
    GridRowDesc r2{2, 24, 0, 0, {}, "third"};
    grid.Exec(GridOp::InsertRow, ptr(&r2), 0);
    onGui([&] {
        // The insert below goes by the cursor's row and not by the selection, so the cursor has to
        // be placed as well.
        w->SetGridCursor(1, 1);
        w->SelectRow(1);
        EXPECT_TRUE(w->IsReadOnly(1, 1));
        EXPECT_EQ(w->GetCellValue(2, 1), "third");
        EXPECT_EQ(w->rowImages.size(), 3u);
        EXPECT_EQ(w->rowImages[0].width, 2);
    });
    // Inserted above the cursor row: the selection moves down with it.
    GridRowDesc above{0, 24, 0, 0, {}, "new"};
    grid.Exec(GridOp::InsertRow, ptr(&above), 0);
    // The cursor was on row 1 and the new row went in at 0, so row 2 is selected. The rows are now
    // "new", "first", "second", "third".
    EXPECT_EQ(grid.Exec(GridOp::FirstSelected, 0, 0), 2);
    onGui([&] {
        EXPECT_EQ(w->rowImages[1].width, 2); // the image moved with its row
        EXPECT_EQ(w->rowTips.size(), 4u);
    });

    // For SetText and SetRowString the row is the last argument; row 3 is "third".
    grid.Exec(GridOp::SetText, ptr("renamed"), 3);
    grid.Exec(GridOp::SetRowString, ptr("tip"), 3);
    grid.Exec(GridOp::SelectRow, 3, 0);
    EXPECT_EQ(grid.Exec(GridOp::FirstSelected, 0, 0), 3);
    onGui([&] {
        EXPECT_EQ(w->GetCellValue(3, 1), "renamed");
        EXPECT_EQ(w->rowTips[3], "tip");
    });
    // Outside the grid every operation does nothing.
    grid.Exec(GridOp::SetText, ptr("no"), 40);
    grid.Exec(GridOp::SetRowString, ptr("no"), 40);
    grid.Exec(GridOp::SelectRow, 40, 0);
    // Row 1 exists but column 9 does not; one bad index is enough to refuse the call.
    grid.Exec(GridOp::SelectCell, 1, 9);
    grid.Exec(GridOp::DeleteRow, -1, 0);
    grid.Exec(GridOp::ColumnWidth, 5, 10);
    // The 12 lies outside a grid of 4 rows and 2 columns, so the whole block is refused and not
    // cut to fit.
    GridBlock bad{0, 12, 0, 1};
    grid.Exec(GridOp::SelectBlock, ptr(&bad), 0);
    // With 4 rows, an insert is accepted at 0 to 4 only.
    GridRowDesc far{9, 24, 0, 0, {}, "far"};
    grid.Exec(GridOp::InsertRow, ptr(&far), 0);
    EXPECT_EQ(grid.Exec(GridOp::RowCount, 0, 0), 4);
    // Row 3 was selected before these calls, so this shows that none of them touched the
    // selection.
    EXPECT_EQ(grid.Exec(GridOp::FirstSelected, 0, 0), 3);

    // Drawing the image cells calls the hook with each row. The X server's expose may come
    // late on a busy machine: refreshed again until drawn, a bounded number of times.
    bool drawn = false;
    // At most 100 rounds with 20 ms between them, so about two seconds of waiting before the test
    // fails.
    for (int attempt = 0; attempt < 100 && !drawn; ++attempt) {
        onGui([&] {
            w->ForceRefresh();
            w->Update();
            wxTheApp->ProcessIdle();
            drawn = !hook.rows.empty();
        });
        if (!drawn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(drawn);

    grid.Exec(GridOp::DeleteRow, 1, 0);
    onGui([&] {
        EXPECT_EQ(w->rowImages.size(), 3u);
        // Row 1 was "first" with the 2-pixel image. "second" has moved up into its place and has
        // none.
        EXPECT_EQ(w->rowImages[1].width, 0);
        EXPECT_EQ(w->rowTips.size(), 3u);
    });
    grid.Exec(GridOp::DeleteAll, 0, 0);
    EXPECT_EQ(grid.Exec(GridOp::RowCount, 0, 0), 0);
    // No rows are left, so there is no selection to report.
    EXPECT_EQ(grid.Exec(GridOp::FirstSelected, 0, 0), -1);
    // hook is a local object and dies before TearDown destroys the grid, so the grid must let go
    // of it here.
    grid.Exec(GridOp::SetDrawHook, 0, 0);
    onGui([&] { EXPECT_EQ(w->drawHook, nullptr); });
}

} // namespace
} // namespace TRNGUI
