/*
 * Builds dialog templates as bytes in memory. Controls are first gathered as records, and the byte
 * layout is written in one go at the finish, so a record can still be changed through its index
 * until then. The generator on top walks a parameter block's definitions, takes the y of a row
 * from the controls placed so far, and adds the row's controls before its label. The calls go
 * begin, add, finish; finished blocks are tracked until they are released or the constructor dies.
 */
#include "platform/krender/dlg_template.h"

#include "platform/host/host_heap.h"

#include <algorithm>
#include <cstring>

namespace KUtils {

namespace {

// A null text becomes an empty string, so titles and class names may be null. The limit counts
// UTF-16 units: 300 of them come back as 255.
std::u16string cut(const MCHAR* text) {
    std::u16string s = text ? text : u"";
    if (s.size() > DlgTemplateConstructor::kMaxText) {
        s.resize(DlgTemplateConstructor::kMaxText);
    }
    return s;
}

// Appends values low byte first whatever the machine's own byte order, as the template layout
// wants them: 0x50000044 goes out as 44 00 00 50.
class Writer {
public:
    void u16(uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void text(const std::u16string& s) {
        for (char16_t c : s) {
            u16(uint16_t(c));
        }
        u16(0);
    }
    // Pads relative to the start of the buffer, because a control's record must begin on a 4-byte
    // boundary of the template: 30 bytes grow to 32, and 32 stay 32.
    void align4() {
        while (b.size() % 4) {
            b.push_back(0);
        }
    }
    std::vector<uint8_t> b;
};

// The system class of a kind, as an ordinal.
uint16_t ordinalOf(int kind) {
    // AddCtrl admits four kinds, so the default is the static text.
    switch (kind) {
    case kCtrlButton:
        return 0x80;
    case kCtrlEdit:
        return 0x81;
    case kCtrlComboBox:
        return 0x85;
    default:
        return 0x82;
    }
}

} // namespace

DlgTemplateConstructor::~DlgTemplateConstructor() {
    // A released template has already left the list, so this frees just the blocks still held.
    for (void* t : made_) {
        KovaHost::hostHeapFree(t);
    }
}

void DlgTemplateConstructor::BeginDlgTemplate(const MCHAR* title, int x, int y, int width,
                                              int height, DWORD style, DWORD exStyle, WORD) {
    // The list of finished templates is not touched here, so templates made earlier stay valid
    // while a new one is built.
    title_ = cut(title);
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    style_ = style;
    exStyle_ = exStyle;
    controls_.clear();
    open_ = true;
}

int DlgTemplateConstructor::getMaxY() {
    // The -1 stands for no control yet. With one control at y 4 and 11 high the bottom is 15, so
    // the next row starts at 18.
    int bottom = -1;
    for (const CtrlDesc& c : controls_) {
        bottom = std::max(bottom, c.y + c.height);
    }
    return bottom < 0 ? 4 : bottom + 3;
}

int DlgTemplateConstructor::AddCtrl(int kind, const MCHAR* title, DWORD style,
                                    const MCHAR* className, int x, int y, int width, int height,
                                    int extra) {
    const bool known =
        kind == kCtrlStatic || kind == kCtrlButton || kind == kCtrlEdit || kind == kCtrlComboBox;
    // The control limit also keeps the count within the 16-bit field that FinishDlgTemplate
    // writes.
    if (!open_ || !known || width < 0 || height < 0 || controls_.size() >= kMaxControls) {
        return -1;
    }
    CtrlDesc c;
    c.kind = kind;
    c.title = cut(title);
    c.className = cut(className);
    c.style = style;
    c.x = x;
    c.y = y;
    c.width = width;
    c.height = height;
    c.extra = extra;
    controls_.push_back(std::move(c));
    return int(controls_.size()) - 1;
}

CtrlDesc& DlgTemplateConstructor::ControlDesc(int index) {
    // The -1 of a refused AddCtrl ends up here, so a caller can set the id without checking the
    // index first. A reference into the list lasts until the next AddCtrl, which may move the
    // records.
    if (index < 0 || size_t(index) >= controls_.size()) {
        scratch_ = CtrlDesc();
        return scratch_;
    }
    return controls_[size_t(index)];
}

DLGTEMPLATE* DlgTemplateConstructor::FinishDlgTemplate(bool setFont, int margin) {
    if (!open_) {
        return nullptr;
    }
    // Starts at 0, not -1, so a template without controls is as high as its margin. The height
    // given to BeginDlgTemplate plays no part: a lowest bottom of 43 with margin 10 gives 53.
    int bottom = 0;
    for (const CtrlDesc& c : controls_) {
        bottom = std::max(bottom, c.y + c.height);
    }
    Writer w;
    // The style bit and the font fields after the title must agree: a reader decides by this bit
    // whether a point size and a face name follow.
    const DWORD style = setFont ? style_ | 0x40 : style_ & ~DWORD(0x40); // DS_SETFONT
    w.u32(style);
    w.u32(exStyle_);
    w.u16(uint16_t(controls_.size()));
    // The layout stores signed 16-bit coordinates. Clamping turns 40000 into 32767, where a plain
    // cast would wrap to a negative number.
    for (int v : {x_, y_, width_, bottom + std::max(margin, 0)}) {
        w.u16(uint16_t(int16_t(std::clamp(v, -32768, 32767))));
    }
    w.u16(0); // no menu
    w.u16(0); // the dialog class
    w.text(title_);
    if (setFont) {
        w.u16(8);
        w.text(u"MS Shell Dlg");
    }
    for (const CtrlDesc& c : controls_) {
        w.align4();
        w.u32(c.style);
        w.u32(0);
        for (int v : {c.x, c.y, c.width, c.height}) {
            w.u16(uint16_t(int16_t(std::clamp(v, -32768, 32767))));
        }
        w.u16(c.id);
        // The word 0xFFFF tells a reader that a class ordinal follows; otherwise the class name
        // stands here as zero-terminated text.
        if (c.className.empty()) {
            w.u16(0xFFFF);
            w.u16(ordinalOf(c.kind));
        } else {
            w.text(c.className);
        }
        w.text(c.title);
        // Zero counts as a value, so only a negative extra leaves the creation data out.
        if (c.extra >= 0) {
            // Creation data: its size, then the value.
            w.u16(2);
            w.u16(uint16_t(std::min(c.extra, 0xFFFF)));
        } else {
            w.u16(0);
        }
    }
    // The writer's buffer dies with this call, so the bytes move to a block of their own. If the
    // allocation fails the template stays open, and the finish can be tried again.
    void* block = KovaHost::hostHeapAlloc(w.b.size());
    if (!block) {
        return nullptr;
    }
    std::memcpy(block, w.b.data(), w.b.size());
    made_.push_back(block);
    // Refuses further controls until the next begin; the records stay readable through controls().
    open_ = false;
    return static_cast<DLGTEMPLATE*>(block);
}

void DlgTemplateConstructor::ReleaseDlgTemplate(DLGTEMPLATE* t) {
    auto it = std::find(made_.begin(), made_.end(), static_cast<void*>(t));
    if (it != made_.end()) {
        KovaHost::hostHeapFree(*it);
        // Dropping the entry keeps the destructor from freeing the block a second time.
        made_.erase(it);
    }
}

} // namespace KUtils

#include "platform/host/classdesc.h"
#include "platform/os/win32/window.h"

namespace KUtils {

namespace {

// With the 3 units getMaxY adds below a control, parameter rows come out 14 apart.
constexpr int kRowHeight = 11;
constexpr int kGap = 2;

// Falls back to the internal name when there is no string id, no class descriptor, or the loaded
// string is empty. The buffer starts zeroed, so a load that writes nothing reads as empty.
std::u16string labelOf(const ParamBlockDesc2& desc, const ParamDef& def) {
    if (def.local_name && desc.cd) {
        char16_t text[256] = {};
        KovaOS::loadString(reinterpret_cast<KovaOS::HINSTANCE>(desc.cd->HInstance()),
                           UINT(def.local_name), text, 256);
        if (text[0]) {
            return text;
        }
    }
    return def.int_name;
}

} // namespace

DLGTEMPLATE* Pb2TemplateGenerator::GenerateTemplate(MapID mapId, IParamBlock2* block,
                                                    const MCHAR* caption, int width, int flags) {
    return GenerateTemplateEx(mapId, block, caption, width, nullptr, 0, flags);
}

DLGTEMPLATE* Pb2TemplateGenerator::GenerateTemplate(IParamBlock2* block, const MCHAR* caption,
                                                    int width, int flags) {
    return GenerateTemplateEx(0, block, caption, width, nullptr, 0, flags);
}

DLGTEMPLATE* Pb2TemplateGenerator::GenerateTemplateEx(MapID mapId, IParamBlock2* block,
                                                      const MCHAR* caption, int width,
                                                      Pb2ExtraControl** extras, int count, int) {
    ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
    if (!desc) {
        return nullptr;
    }
    const auto named = [&](const ParamDef& d) { return d.ui.present && d.ui.mapId == mapId; };
    // Leaving before the begin keeps the constructor's records of the last template as they were.
    if (std::none_of(desc->paramdefs.begin(), desc->paramdefs.end(), named)) {
        return nullptr;
    }
    DlgTemplateConstructor& t = constructor_;
    t.BeginDlgTemplate(caption, 0, 0, width, 300, 0x50000044, 0, 0);
    const int right = width - 4;
    for (const ParamDef& def : desc->paramdefs) {
        if (!named(def) || def.ui.ctrlIds.empty()) {
            continue;
        }
        // A table takes its row count from the block's current entries, so an empty table gets no
        // row.
        const int rows = isTabType(def.type) ? std::max(block->Count(def.ID), 0) : 1;
        for (int row = 0; row < rows; ++row) {
            // Read once for the whole row: after the first control is added, getMaxY would already
            // give the row below.
            const int y = t.getMaxY();
            int x = right;
            auto add = [&](int kind, const MCHAR* title, DWORD style, const MCHAR* cls, int at,
                           int w, int id, int extra) {
                const int i = t.AddCtrl(kind, title, style, cls, at, y, w, kRowHeight, extra);
                t.ControlDesc(i).id = WORD(id);
            };
            const std::vector<int>& ids = def.ui.ctrlIds;
            switch (def.ui.kind) {
            case TYPE_SPINNER: {
                // One pair per component of a point, else the table entry's pair (or the one).
                size_t first = 0, pairs = ids.size() / 2;
                if (isTabType(def.type)) {
                    // A table row uses the pair of its own index, and rows past the last pair
                    // reuse that one: with four ids, rows 0, 1 and 2 take pairs 0, 1 and 1.
                    first = std::min(size_t(row), pairs ? pairs - 1 : 0);
                    pairs = pairs ? 1 : 0;
                }
                const int pairWidth = 28 + kGap + 8;
                // With width 217 the right edge is 213. One pair of 38 starts at 175, its spinner
                // at 205; three pairs start at 213 - 114 - 4 = 95.
                x = right - int(pairs) * pairWidth - (int(pairs) - 1) * kGap;
                for (size_t p = 0; p < pairs; ++p) {
                    const int at = x + int(p) * (pairWidth + kGap);
                    add(kCtrlEdit, u"", 0x50010000, u"CustEdit", at, 28, ids[(first + p) * 2], -1);
                    add(kCtrlButton, u"", 0x50000000, u"SpinnerControl", at + 28 + kGap, 8,
                        ids[(first + p) * 2 + 1], -1);
                }
                break;
            }
            case TYPE_SINGLECHECKBOX:
                x = right - 8;
                add(kCtrlButton, u"", 0x50010003, u"", x, 8, ids[0], -1);
                break;
            case TYPE_COLORSWATCH:
            case TYPE_COLORSWATCH_FRGBA:
                x = right - 38;
                add(kCtrlButton, u"", 0x50000000, u"ColorSwatch", x, 38, ids[0], -1);
                break;
            case TYPE_EDITBOX:
                x = right - 72;
                add(kCtrlEdit, u"", 0x50010000, u"CustEdit", x, 72, ids[0], -1);
                break;
            case TYPE_INT_COMBOBOX:
                x = right - 72;
                add(kCtrlComboBox, u"", 0x50210003, u"", x, 72, ids[0], int(def.ui.itemIds.size()));
                break;
            case TYPE_TEXMAPBUTTON:
            case TYPE_MTLBUTTON:
            case TYPE_BITMAPBUTTON:
            case TYPE_PICKNODEBUTTON:
                x = right - 72;
                add(kCtrlButton, u"None", 0x50010000, u"CustButton", x, 72, ids[0], -1);
                break;
            case TYPE_FILEOPENBUTTON:
            case TYPE_FILESAVEBUTTON:
                x = right - 108;
                add(kCtrlButton, u"None", 0x50010000, u"CustButton", x, 108, ids[0], -1);
                break;
            default:
                continue; // no control of its own: no row
            }
            const std::u16string label = labelOf(*desc, def);
            // The label comes last because its width depends on where the control begins: 175 - 2
            // - 4 = 169. The lower bound of 0 matters, since AddCtrl refuses a negative width.
            add(kCtrlStatic, label.c_str(), 0x50000000, u"", 4, std::max(x - kGap - 4, 0), 0xFFFF,
                -1);
        }
    }
    // A null array ends the loop at once, whatever the count, and null entries are skipped. At
    // width 217 a control is centred at x 58.
    for (int i = 0; extras && i < count; ++i) {
        Pb2ExtraControl* e = extras[i];
        if (!e) {
            continue;
        }
        const int y = t.getMaxY();
        const int c =
            t.AddCtrl(e->kind(), e->caption(), 0x50010000, u"", (width - 100) / 2, y, 100, 14, -1);
        t.ControlDesc(c).id = WORD(e->controlId());
    }
    return t.FinishDlgTemplate(true, 10);
}

} // namespace KUtils
