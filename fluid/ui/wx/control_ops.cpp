// DLLApp::Exec: the control operations of combo boxes, edit boxes, check boxes, report lists and
// grids. List, grid and combo work runs as a closure on the GUI thread; every index a caller
// gives is checked against the control first (nothing happens outside it).
#include "fluid/ui/control_ops.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/paint_wx.h"
#include "fluid/ui/wx/wrappers.h"
#include "fluid/util/ui_scale.h"

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/grid.h>
#include <wx/image.h>
#include <wx/imaglist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace TRNGUI {

// The image column's renderer: the draw hook first, then the row's image unscaled at the
// cell's top-left corner. Our own class (3.2 has none of this name; the namespace keeps a later
// wx class from clashing).
class wxGridCellImageRenderer final : public wxGridCellRenderer {
public:
    void Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rect, int row, int col,
              bool isSelected) override {
        // The base class paints the cell background, so it has to run before the image is drawn
        // over it.
        wxGridCellRenderer::Draw(grid, attr, dc, rect, row, col, isSelected);
        auto* g = dynamic_cast<GridViewWnd*>(&grid);
        if (!g) {
            return;
        }
        // The hook is told before the image is looked up, so rows without an image are reported as
        // well.
        if (g->drawHook) {
            g->drawHook->drawingRow(row);
        }
        if (row < 0 || size_t(row) >= g->rowImages.size()) {
            return;
        }
        GridViewWnd::RowImage& im = g->rowImages[size_t(row)];
        if (im.width <= 0 || im.height <= 0) {
            return;
        }
        // The last argument makes wxImage borrow the bytes instead of freeing them. insertGridRow
        // stores a size only together with enough bytes for it, which this read depends on.
        wxImage image(im.width, im.height, im.rgb.data(), true);
        dc.DrawBitmap(wxBitmap(image), rect.GetTopLeft());
    }
    // A row without an image, or one past the end of rowImages, asks for no space.
    wxSize GetBestSize(wxGrid& grid, wxGridCellAttr&, wxDC&, int row, int) override {
        auto* g = dynamic_cast<GridViewWnd*>(&grid);
        if (g && row >= 0 && size_t(row) < g->rowImages.size()) {
            return {g->rowImages[size_t(row)].width, g->rowImages[size_t(row)].height};
        }
        return {0, 0};
    }
    // The renderer holds no state of its own, so a fresh object is a full copy; the caller takes
    // it over.
    wxGridCellRenderer* Clone() const override { return new wxGridCellImageRenderer; }
};

namespace {

// Null becomes an empty string, so callers may pass on an optional text unchecked.
wxString utf8(const char* text) {
    return text ? wxString::FromUTF8(text) : wxString();
}

// Runs fn on the GUI thread and waits for it.
int64_t onGuiThread(DLLApp* app, const std::function<int64_t()>& fn) {
    struct Closure final : ExecuteCallback {
        const std::function<int64_t()>* fn;
        int64_t* result;
        void execute(GUIHandler*) override { *result = (*fn)(); }
    };
    // The closure points at this frame's result and at the caller's fn, so execCallback must not
    // return before the closure has run. The same holds for the lambdas in DLLApp::Exec, which
    // capture by reference.
    int64_t result = 0;
    Closure c;
    c.fn = &fn;
    c.result = &result;
    app->execCallback(&c, 1);
    return result;
}

// a is an item index and b a payload, except for TextOffset, where a is a height. Indices are
// compared as 64-bit values before they are narrowed, so a huge one cannot wrap round into the
// valid range.
int64_t comboOp(ComboBoxWnd* w, unsigned op, int64_t a, int64_t b) {
    const auto count = int64_t(w->GetCount());
    switch (op) {
    case ComboOp::Clear:
        w->Clear();
        return 0;
    case ComboOp::Append:
        // Returns the new item's index, which the caller can use for SetData.
        return w->Append(utf8(reinterpret_cast<const char*>(b)));
    case ComboOp::SetData:
        if (a >= 0 && a < count) {
            // The number is stored as an untyped client pointer, which wx does not delete. Data
            // turns it back into a number.
            w->SetClientData(unsigned(a), reinterpret_cast<void*>(intptr_t(b)));
        }
        return 0;
    case ComboOp::Select:
        if (a >= 0 && a < count) {
            w->SetSelection(int(a));
        }
        return 0;
    case ComboOp::Selected:
        // -1 when nothing is selected.
        return w->GetSelection();
    case ComboOp::Data:
        return a >= 0 && a < count
                   ? int64_t(reinterpret_cast<intptr_t>(w->GetClientData(unsigned(a))))
                   : 0;
    case ComboOp::Count:
        return count;
    case ComboOp::TextOffset: {
        // GTK has no combo-box information query: the item area is one line of the control's
        // text, whose height GetTextExtent gives.
        int width = 0, height = 0;
        w->GetTextExtent("Ag", &width, &height);
        if (height <= 0) {
            return 0;
        }
        // Centres one text line in an area of height a, then moves up by 2. With text 16 high, a =
        // 26 gives 10 / 2 - 2 = 3 and a = 16 gives -2.
        return (a - height) / 2 - 2;
    }
    default:
        return 0;
    }
}

// 2 is right, 3 is centre and any other value falls back to left.
long listFormat(int align) {
    return align == 2   ? wxLIST_FORMAT_RIGHT
           : align == 3 ? wxLIST_FORMAT_CENTRE
                        : wxLIST_FORMAT_LEFT;
}

// Only an insert at column 0 creates a row; every other combination writes into a row that must
// already exist, which listOp checks beforehand.
void setListItem(ListViewWnd* w, const ListItemDesc& d, bool insert) {
    wxListItem item;
    item.SetId(d.row);
    item.SetColumn(d.column);
    item.SetText(utf8(d.text));
    if (insert && d.column == 0) {
        item.SetData(wxUIntPtr(d.data));
        // InsertItem returns the position the row really got, so the selection is applied there
        // and not at d.row.
        const long at = w->InsertItem(item);
        if (at >= 0) {
            // The last argument is the mask: only the selected bit changes, and other state such
            // as focus is kept.
            w->SetItemState(at, d.selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
        }
        return;
    }
    w->SetItem(item);
    // Inserting a sub-item leaves the row's data alone, so filling column 1 does not overwrite
    // what column 0 stored. A SetItem writes the data whatever its column.
    if (d.column == 0 || !insert) {
        w->SetItemPtrData(d.row, wxUIntPtr(d.data));
    }
    w->SetItemState(d.row, d.selected ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}

// Asks for the image field only; -1 if the lookup fails.
int itemImage(ListViewWnd* w, long row) {
    wxListItem info;
    info.SetId(row);
    info.SetMask(wxLIST_MASK_IMAGE);
    return w->GetItem(info) ? info.GetImage() : -1;
}

// count is taken once on entry, so it is out of date after a row has been added or removed. That
// is why the loop in DeleteItem asks the control again.
int64_t listOp(ListViewWnd* w, unsigned op, int64_t a, int64_t b) {
    const long count = w->GetItemCount();
    const auto validRow = [count](int64_t row) { return row >= 0 && row < count; };
    const auto validColumn = [w](int64_t c) { return c >= 0 && c < w->GetColumnCount(); };
    switch (op) {
    case ListOp::Clear:
        w->DeleteAllItems();
        // The images go with their rows, but the list itself and imagesInUse stay, so later images
        // reuse it.
        if (w->imagesInUse && w->GetImageList(wxIMAGE_LIST_SMALL)) {
            w->GetImageList(wxIMAGE_LIST_SMALL)->RemoveAll();
        }
        return 0;
    case ListOp::InsertColumn: {
        const auto* d = reinterpret_cast<const ListColumnDesc*>(a);
        // A column equal to the current count appends.
        if (d && d->column >= 0 && d->column <= w->GetColumnCount()) {
            w->InsertColumn(d->column, utf8(d->heading), listFormat(d->align), d->width);
        }
        return 0;
    }
    case ListOp::InsertItem:
    case ListOp::SetItem: {
        const auto* d = reinterpret_cast<const ListItemDesc*>(a);
        const bool insert = op == ListOp::InsertItem;
        // A new row may be the one past the end; a sub-item only of an existing row.
        const bool rowOk =
            insert && d && d->column == 0 ? d->row >= 0 && d->row <= count : d && validRow(d->row);
        // rowOk is true only for a non-null d, so d->column is not read through null. The column
        // must exist as well, so columns have to be inserted before the first item.
        if (rowOk && validColumn(d->column)) {
            setListItem(w, *d, insert);
        }
        return 0;
    }
    case ListOp::Count:
        return count;
    case ListOp::GetItem: {
        auto* d = reinterpret_cast<ListItemDesc*>(b);
        if (!d || !validRow(a) || !validColumn(d->column)) {
            return 0;
        }
        // d->text points into lastText and holds only until the next GetItem on this control
        // replaces it. d->column is input; the other fields are filled in, and on a bad row they
        // are left as they were.
        w->lastText = w->GetItemText(long(a), d->column).ToStdString(wxConvUTF8);
        d->row = int(a);
        d->text = w->lastText.c_str();
        d->data = int64_t(w->GetItemData(long(a)));
        d->selected = w->GetItemState(long(a), wxLIST_STATE_SELECTED) ? 1 : 0;
        return 0;
    }
    case ListOp::DeleteItem: {
        if (!validRow(a)) {
            return 0;
        }
        // Read before the deletion, after which the row number belongs to the next item.
        const int image = w->imagesInUse ? itemImage(w, long(a)) : -1;
        w->DeleteItem(long(a));
        wxImageList* images = w->GetImageList(wxIMAGE_LIST_SMALL);
        if (image >= 0 && images) {
            images->Remove(image);
            // Removing an image moves the later ones down by one, so rows that point above it must
            // follow. Deleting the row with image 2 from 0, 1, 2, 3, 4 leaves 0, 1, 3, 4, which
            // becomes 0, 1, 2, 3.
            for (long i = 0; i < w->GetItemCount(); ++i) {
                const int k = itemImage(w, i);
                if (k > image) {
                    w->SetItemImage(i, k - 1);
                }
            }
        }
        return 0;
    }
    case ListOp::NextSelected:
        // The search starts after row a, so -1 covers the whole list and passing the last result
        // finds the next one. -1 means no more.
        return w->GetNextItem(long(a), wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    case ListOp::SetImage: {
        const auto* d = reinterpret_cast<const ListImageDesc*>(b);
        if (!validRow(a) || !d || !d->rgb || d->width <= 0 || d->height <= 0 || d->width > 4096 ||
            d->height > 4096) {
            return 0;
        }
        if (!w->imagesInUse) {
            w->imagesInUse = true;
            // The first image fixes the size for the whole list. AssignImageList hands the list
            // over to the control, which deletes it.
            w->AssignImageList(new wxImageList(d->width, d->height, false, 1), wxIMAGE_LIST_SMALL);
        }
        wxImageList* images = w->GetImageList(wxIMAGE_LIST_SMALL);
        if (!images) {
            return 0;
        }
        // wxImage borrows the caller's pixels here and does not free them. They are converted into
        // the bitmap before this returns, so the caller may reuse the buffer afterwards.
        wxImage image(d->width, d->height, const_cast<unsigned char*>(d->rgb), true);
        const int index = images->Add(wxBitmap(image, -1));
        // If the image cannot be added, the row keeps the one it had.
        if (index >= 0) {
            w->SetItemImage(long(a), index);
        }
        return 0;
    }
    default:
        return 0;
    }
}

// DLLApp::Exec fills this by position, so the order of the fields matters.
struct GridColours {
    int cell = 0, text = 0, highlight = 0, lines = 0;
};

void setUpGrid(GridViewWnd* w, const GridColours& c, int64_t hook) {
    // A table may be created only once per grid, while the rest can be applied again. Its presence
    // is also what gridOp takes as a sign that the set-up has run.
    if (!w->GetTable()) {
        w->CreateGrid(0, 0, wxGrid::wxGridSelectCells);
    }
    w->EnableEditing(false);
    w->EnableDragColSize(false);
    w->EnableDragGridSize(false);
    w->SetRowLabelSize(0);
    // 20 pixels at factor 1, 30 at 1.5.
    w->SetColLabelSize(int(20.0f * TRNUtils::getUiScale().factor()));
    w->SetColLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);
    w->SetDefaultCellAlignment(wxALIGN_LEFT, wxALIGN_TOP);
    w->SetSelectionMode(wxGrid::wxGridSelectRows);
    w->SetDefaultCellBackgroundColour(toWx(c.cell));
    w->SetLabelBackgroundColour(toWx(c.cell));
    w->SetGridLineColour(toWx(c.lines));
    w->SetDefaultCellTextColour(toWx(c.text));
    w->SetLabelTextColour(toWx(c.text));
    w->SetCellHighlightColour(toWx(c.highlight));
    // Width 0 hides the frame around the cursor cell. Read-only cells have their own setting, and
    // insertGridRow makes its cells read-only.
    w->SetCellHighlightPenWidth(0);
    w->SetCellHighlightROPenWidth(0);
    // Only the address is kept, so the hook must stay alive until it is replaced or cleared with
    // SetDrawHook.
    w->drawHook = reinterpret_cast<GridDrawHook*>(hook);
    // wxGrid's labels are bold by default.
    wxFont font = w->GetLabelFont();
    font.SetWeight(wxFONTWEIGHT_NORMAL);
    w->SetLabelFont(font);
}

// Adds the grid row and one entry each in rowTips and rowImages at the same index. The three must
// stay in step, since drawing and later operations use the row number for all of them. A row equal
// to the count appends.
void insertGridRow(GridViewWnd* w, const GridRowDesc& d) {
    const int rows = w->GetNumberRows();
    if (d.row < 0 || d.row > rows) {
        return;
    }
    // Read before the insert, because the decision below needs the cursor's old row.
    const int cursor = w->GetGridCursorRow();
    if (!w->InsertRows(d.row, 1)) {
        return;
    }
    w->SetRowSize(d.row, d.height);
    w->rowTips.insert(w->rowTips.begin() + d.row, std::string());
    GridViewWnd::RowImage image;
    const int64_t bytes = int64_t(d.imageWidth) * d.imageHeight * 3;
    // A 2 x 1 image needs 6 bytes. With fewer, or with a size that is not positive, the row still
    // gets an entry, but an empty one that Draw skips.
    if (d.imageWidth > 0 && d.imageHeight > 0 && bytes <= int64_t(d.rgb.size())) {
        image.rgb.assign(d.rgb.begin(), d.rgb.begin() + bytes);
        image.width = d.imageWidth;
        image.height = d.imageHeight;
    }
    w->rowImages.insert(w->rowImages.begin() + d.row, std::move(image));
    const int columns = w->GetNumberCols();
    if (columns > 0) {
        // The grid takes over the renderer. It is set per cell, so each new row needs its own.
        w->SetCellRenderer(d.row, 0, new wxGridCellImageRenderer);
    }
    if (columns > 1) {
        wxFont font = w->GetCellFont(d.row, 1);
        // The text is a sixth smaller than the cell's font: 12 points become 10, and 10 become 8
        // after rounding.
        font.SetPointSize(int(std::lround(double(font.GetPointSize()) * 0.8333333)));
        w->SetCellFont(d.row, 1, font);
        w->SetCellValue(d.row, 1, utf8(d.text));
    }
    if (w->GetNumberRows() == 1) {
        w->SelectRow(0);
        w->anchorRow = 0;
    } else if (cursor >= 0 && cursor >= d.row) {
        // The cursor's row has moved down by one and the selection follows it: with the cursor on
        // row 1, an insert at 0 selects row 2. SelectRow drops the former selection.
        w->SelectRow(cursor + 1);
        w->anchorRow += 1;
    }
    for (int c = 0; c < std::min(columns, 2); ++c) {
        w->SetReadOnly(d.row, c);
    }
}

// gridOp has checked the row. Both side vectors lose the same index as the grid, so later rows
// keep their own image and tip.
void deleteGridRow(GridViewWnd* w, int row) {
    if (size_t(row) < w->rowImages.size()) {
        w->rowImages.erase(w->rowImages.begin() + row);
    }
    w->DeleteRows(row, 1);
    if (size_t(row) < w->rowTips.size()) {
        w->rowTips.erase(w->rowTips.begin() + row);
    }
}

int64_t gridOp(GridViewWnd* w, unsigned op, int64_t a, int64_t b) {
    if (!w->GetTable()) {
        return 0; // nothing before the set-up
    }
    const int rows = w->GetNumberRows();
    const int columns = w->GetNumberCols();
    const auto validRow = [rows](int64_t r) { return r >= 0 && r < rows; };
    const auto validColumn = [columns](int64_t c) { return c >= 0 && c < columns; };
    switch (op) {
    case GridOp::InsertColumn: {
        const auto* d = reinterpret_cast<const GridColumnDesc*>(a);
        // The label and width are set only once the column really exists.
        if (d && d->column >= 0 && d->column <= columns && w->InsertCols(d->column, 1)) {
            w->SetColLabelValue(d->column, utf8(d->label));
            w->SetColSize(d->column, d->width);
        }
        return 0;
    }
    case GridOp::InsertRow:
        if (const auto* d = reinterpret_cast<const GridRowDesc*>(a)) {
            insertGridRow(w, *d);
        }
        return 0;
    case GridOp::DeleteRow:
        if (validRow(a)) {
            deleteGridRow(w, int(a));
        }
        return 0;
    case GridOp::DeleteAll:
        w->rowImages.clear();
        if (rows > 0) {
            w->DeleteRows(0, rows);
        }
        w->rowTips.clear();
        return 0;
    case GridOp::RowCount:
        return rows;
    case GridOp::FirstSelected: {
        const wxArrayInt selected = w->GetSelectedRows();
        // The order of the selected rows is not relied on, so the smallest is searched for: rows 3
        // and 1 give 1.
        return selected.empty() ? -1 : *std::min_element(selected.begin(), selected.end());
    }
    // Here the row is in b and the text in a, the other way round from the selection operations.
    // The text goes to column 1, so that column must exist.
    case GridOp::SetText:
        if (validRow(b) && validColumn(1)) {
            w->SetCellValue(int(b), 1, utf8(reinterpret_cast<const char*>(a)));
        }
        return 0;
    case GridOp::ColumnWidth:
        if (validColumn(a)) {
            w->SetColSize(int(a), int(b));
        }
        return 0;
    case GridOp::SelectCell:
        if (validRow(a) && validColumn(b)) {
            // The final false replaces the earlier selection instead of adding to it, as it does
            // in the operations below.
            w->SelectBlock(int(a), int(b), int(a), int(b), false);
        }
        return 0;
    case GridOp::SelectRow:
        if (validRow(a)) {
            w->SelectRow(int(a), false);
        }
        return 0;
    case GridOp::SelectColumn:
        if (validColumn(a)) {
            w->SelectCol(int(a), false);
        }
        return 0;
    case GridOp::SelectBlock: {
        const auto* d = reinterpret_cast<const GridBlock*>(a);
        if (d && validRow(d->topRow) && validRow(d->bottomRow) && validColumn(d->leftColumn) &&
            validColumn(d->rightColumn)) {
            w->SelectBlock(d->topRow, d->leftColumn, d->bottomRow, d->rightColumn, false);
        }
        return 0;
    }
    case GridOp::Repaint:
        w->Refresh(true);
        return 0;
    case GridOp::SetRowString:
        // Row in b, text in a, as for SetText. The bound is the number of tips, and a null text
        // stores an empty string.
        if (b >= 0 && size_t(b) < w->rowTips.size()) {
            const char* text = reinterpret_cast<const char*>(a);
            w->rowTips.erase(w->rowTips.begin() + b);
            w->rowTips.insert(w->rowTips.begin() + b, text ? text : "");
        }
        return 0;
    case GridOp::SetDrawHook:
        // A value of 0 removes the hook, and Draw then skips the call.
        w->drawHook = reinterpret_cast<GridDrawHook*>(a);
        return 0;
    default:
        return 0;
    }
}

} // namespace

// obj->kind picks the family of operations and dynamic_cast then confirms the control's real type,
// so a mismatch returns 0 instead of misusing the window. What op, a and b mean depends on that
// kind. Because 0 also comes back for a missing window and an unknown operation, it does not by
// itself report success.
int64_t DLLApp::Exec(GenWnd* obj, unsigned op, int64_t a, int64_t b) {
    wxWindow* window = obj ? static_cast<wxWindow*>(obj->window) : nullptr;
    if (!window) {
        return 0;
    }
    switch (obj->kind) {
    case kKindComboBox:
        if (auto* w = dynamic_cast<ComboBoxWnd*>(window)) {
            return onGuiThread(this, [&] { return comboOp(w, op, a, b); });
        }
        return 0;
    case kKindEditBox:
        // Edit and check box work runs directly on the calling thread, so these calls belong on
        // the GUI thread, to which wx controls are bound.
        if (auto* w = dynamic_cast<EditBoxWnd*>(window); w && op == EditOp::Insert) {
            w->WriteText(utf8(reinterpret_cast<const char*>(a)));
        }
        return 0;
    case kKindCheckBox:
        if (auto* w = dynamic_cast<CheckBoxWnd*>(window)) {
            if (op == CheckOp::Get) {
                return w->GetValue() ? 1 : 0;
            }
            if (op == CheckOp::Set) {
                // Any value other than 0 ticks the box.
                w->SetValue(a != 0);
            }
        }
        return 0;
    case kKindReportView:
        if (auto* w = dynamic_cast<ListViewWnd*>(window)) {
            return onGuiThread(this, [&] { return listOp(w, op, a, b); });
        }
        return 0;
    case kKindGridView:
        if (auto* w = dynamic_cast<GridViewWnd*>(window)) {
            if (op == GridOp::SetUp) {
                // The colours are read on the calling thread, before the closure is handed over.
                // SetUp is handled here and not in gridOp, which refuses everything while there is
                // no table.
                const GridColours c{obj->getSysColor(6), obj->getSysColor(7), obj->getSysColor(1),
                                    obj->getSysColor(3)};
                return onGuiThread(this, [&] {
                    setUpGrid(w, c, a);
                    return int64_t(0);
                });
            }
            return onGuiThread(this, [&] { return gridOp(w, op, a, b); });
        }
        return 0;
    default:
        return 0;
    }
}

} // namespace TRNGUI
