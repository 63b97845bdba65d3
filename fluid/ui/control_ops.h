// The records that GenWnd::Exec's control operations take by pointer (wparam or lparam), and
// the operation numbers by window kind. Texts are UTF-8.
#pragma once

#include "fluid/util/trn_array.h"

#include <cstdint>

namespace TRNGUI {

struct ListColumnDesc {
    int column;
    int unused;
    const char* heading;
    int align; // 2 right, 3 centre, else left
    int width;
};

struct ListItemDesc {
    int row;
    int column;
    const char* text; // op 6: the list's own copy, valid until its next operation
    int64_t data;
    int selected;
};

struct ListImageDesc {
    int width;
    int height;
    const uint8_t* rgb; // width x height x 3, rows top first
};

struct GridColumnDesc {
    int column;
    int width;
    int64_t unused;
    const char* label;
};

struct GridRowDesc {
    int row;
    int height;
    int imageWidth;
    int imageHeight;
    TRNUtils::TrnArray<uint8_t, int> rgb; // imageWidth x imageHeight x 3
    const char* text;
};

struct GridBlock {
    int topRow;
    int bottomRow;
    int leftColumn;
    int rightColumn;
};

// Called with the row index whenever an image cell of a grid is drawn (grid ops 1 and 17).
class GridDrawHook {
public:
    virtual void drawingRow(int row) = 0;

protected:
    ~GridDrawHook() = default;
};

namespace ComboOp {
enum : unsigned { Clear = 1, Append, SetData, Select, Selected, Data, Count, TextOffset };
}
namespace EditOp {
enum : unsigned { Insert = 1 };
}
namespace CheckOp {
enum : unsigned { Get = 1, Set };
}
namespace ListOp {
enum : unsigned {
    Clear = 1,
    InsertColumn,
    InsertItem,
    SetItem,
    Count,
    GetItem,
    DeleteItem,
    NextSelected,
    SetImage
};
}
namespace GridOp {
enum : unsigned {
    SetUp = 1,
    InsertColumn,
    InsertRow,
    DeleteRow,
    DeleteAll,
    RowCount,
    FirstSelected,
    SetText = 9,
    ColumnWidth,
    SelectCell,
    SelectRow,
    SelectColumn,
    SelectBlock,
    Repaint,
    SetRowString,
    SetDrawHook
};
}

} // namespace TRNGUI
