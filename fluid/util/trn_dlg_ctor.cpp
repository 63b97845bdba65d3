/*
 * Assembles a dialog template in memory and lays out the message box in that form. setDialog
 * empties the control list, addControl appends to it, and build turns the stored fields into
 * bytes. build writes through TemplateWriter into a memory stream, where padding can be worked out
 * from the position, and then copies the result into a block that the caller owns.
 * buildMessageBoxDialog only fills in a TrnDlgCtor; the caller still has to run build on it.
 */
#include "fluid/util/trn_dlg_ctor.h"

#include "core/text_encoding.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/trn_mem_stream.h"

#include <cstring>
#include <vector>

namespace TRNUtils {

namespace {

// Indexed by TrnDlgCtor::Kind, whose order is not the numeric order of the atoms: kStatic (0)
// gives 0x0082 and kButton (1) gives 0x0080. Reordering one side means reordering the other.
constexpr uint32_t kClassAtoms[5] = {0x0082, 0x0080, 0x0081, 0x0083, 0x0085};

// Writes into a memory stream and remembers whether anything failed.
class TemplateWriter {
public:
    explicit TemplateWriter(TrnMemStream& s) : m_stream(s) {}
    // A failed or short write sets failed for good, so build can write the whole template and
    // check once at the end.
    void bytes(const void* p, int n) {
        int written = 0;
        if (m_stream.Write(p, n, written).isError() || written != n) {
            failed = true;
        }
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    // Splits the value into bytes, low byte first, so the result does not depend on the byte order
    // of the host.
    void u16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    // The test comes after the write, so the terminating zero is written too and an empty text
    // still takes one unit.
    void text(const char16_t* t) {
        do {
            u16(uint16_t(*t));
        } while (*t++);
    }
    // Counts from the start of the stream, which is also the start of the template: at position
    // 70, align(4) writes two zero bytes.
    void align(int to) {
        while (m_stream.Tell() % to) {
            u8(0);
        }
    }
    bool failed = false;

private:
    TrnMemStream& m_stream;
};

} // namespace

void copyWideText(char16_t* dest, int units, const char* text) {
    dest[0] = 0;
    if (!text || units <= 0) {
        return;
    }
    // This call only measures; n leaves out the terminator, hence the extra unit in the buffer.
    // Converting the whole text first lets the cut be made on UTF-16 units.
    const int n = KUtils::utf8ToWide(text, nullptr, 0);
    std::vector<char16_t> all(size_t(n) + 1);
    KUtils::utf8ToWide(text, all.data(), n + 1);
    // One unit is kept back for the terminator: 600 letters into 512 units keep 511. When keep
    // equals n nothing was cut, and the surrogate check below is skipped.
    int keep = n < units - 1 ? n : units - 1;
    // A high surrogate whose partner was cut off goes too.
    if (keep > 0 && keep < n && all[size_t(keep) - 1] >= 0xD800 &&
        all[size_t(keep) - 1] <= 0xDBFF) {
        --keep;
    }
    std::memcpy(dest, all.data(), size_t(keep) * sizeof(char16_t));
    dest[keep] = 0;
}

void TrnDlgCtor::setDialog(const char* t, int x_, int y_, int cx_, int cy_, uint32_t style_,
                           uint32_t exStyle_, uint16_t word_) {
    // Lets one object be laid out again and again without controls from the previous dialog
    // staying behind.
    controls.clear();
    style = style_;
    exStyle = exStyle_;
    x = int16_t(x_), y = int16_t(y_), cx = int16_t(cx_), cy = int16_t(cy_);
    word = word_;
    copyWideText(title, kTextUnits, t);
}

int TrnDlgCtor::addControl(int kind, int id, const char* text, uint32_t style_, int x_, int y_,
                           int cx_, int cy_) {
    CtrlDesc c;
    c.style = style_;
    c.exStyle = 0;
    c.x = int16_t(x_), c.y = int16_t(y_), c.cx = int16_t(cx_), c.cy = int16_t(cy_);
    // An unknown kind is still appended, with the class atom left at 0.
    if (kind >= 0 && kind < 5) {
        c.classAtom = kClassAtoms[kind];
    }
    copyWideText(c.text, kTextUnits, text);
    c.id = uint16_t(id);
    // A growth that fails leaves the array empty, so after -1 the indexes returned earlier no
    // longer refer to anything.
    if (!controls.append(c)) {
        return -1;
    }
    return controls.count - 1;
}

unsigned char* TrnDlgCtor::build(int* bytes) {
    if (bytes) {
        *bytes = 0;
    }
    // The font fields are written below in every case, and this flag is what announces them to a
    // reader of the template. The change stays in the object after build returns.
    style |= kDsSetFont;
    TrnMemStream stream;
    stream.Reset();
    TemplateWriter w(stream);
    w.u16(1);
    w.u16(0xFFFF);
    w.u32(0); // help id
    w.u32(exStyle);
    w.u32(style);
    w.u16(uint16_t(controls.count));
    w.u16(uint16_t(x)), w.u16(uint16_t(y)), w.u16(uint16_t(cx)), w.u16(uint16_t(cy));
    w.u16(0); // menu
    w.u16(0); // window class
    w.text(title);
    w.u16(8);   // point size
    w.u16(400); // weight
    w.u8(0);    // italic
    w.u8(1);    // character set
    w.text(u"MS Shell Dlg");
    for (const CtrlDesc& c : controls) {
        // Items start on 4-byte boundaries. Padding before each item, not after it, leaves the end
        // of the last one to the rounding below.
        w.align(4);
        w.u32(0); // help id
        w.u32(c.exStyle);
        w.u32(c.style);
        w.u16(uint16_t(c.x)), w.u16(uint16_t(c.y)), w.u16(uint16_t(c.cx)), w.u16(uint16_t(c.cy));
        w.u16(c.id);
        // The id is a 32-bit field at offset 20 of the item. Two bytes of id and two of zero
        // padding fill it, which brings the class to offset 24.
        w.align(4);
        // 0xFFFF announces that the class is given as an atom and not as a name.
        w.u16(0xFFFF);
        w.u16(uint16_t(c.classAtom));
        w.align(2);
        w.text(c.text);
        w.align(2);
        w.u16(0); // creation data
    }
    if (w.failed) {
        return nullptr;
    }
    const int size = int(stream.GetSize());
    // Rounds up to a multiple of 4: 70 becomes 72, and 68 stays 68.
    const int rounded = (size + 3) & ~3;
    unsigned char* block = allocByteArray(size_t(rounded));
    if (!block) {
        return nullptr;
    }
    std::memset(block, 0, size_t(rounded));
    int read = 0;
    // Writing left the position at the end, so it has to go back to 0 first. A short read counts
    // as failure, and the block is then freed here because the caller never receives it.
    if (stream.Seek(0).isError() || stream.Read(block, size, read).isError() || read != size) {
        freeByteArray(block);
        return nullptr;
    }
    if (bytes) {
        *bytes = rounded;
    }
    return block;
}

void buildMessageBoxDialog(TrnDlgCtor& d, uint32_t type, const char* message, const char* linkText,
                           const char* linkTarget, bool checkBox, const char* const labels[5]) {
    const uint32_t icon = type & 0x70;
    const char* title = icon == 0x10   ? "Kova Error"
                        : icon == 0x30 ? "Kova Warning"
                        : icon == 0x40 ? "Kova Information"
                                       : "Kova";
    d.setDialog(title, 0, 0, 391, 102, kWsPopup | kWsCaption | kDsCenter | kDsFixedSys, 0, 0);
    const uint32_t push = kWsVisible | kWsTabStop | kBsDefPushButton;
    switch (type & 7) {
    case 0:
        d.addControl(TrnDlgCtor::kButton, 1, "OK", push, 334, 82, 50, 14);
        break;
    case 4:
        d.addControl(TrnDlgCtor::kButton, 6, "Yes", push, 283, 82, 50, 14);
        d.addControl(TrnDlgCtor::kButton, 7, "No", push, 334, 82, 50, 14);
        break;
    case 2:
        d.addControl(TrnDlgCtor::kButton, 3, "Abort", push, 232, 82, 50, 14);
        d.addControl(TrnDlgCtor::kButton, 4, "Retry", push, 283, 82, 50, 14);
        d.addControl(TrnDlgCtor::kButton, 5, "Ignore", push, 334, 82, 50, 14);
        break;
    case 7: {
        int placed = 0;
        // Goes from id 67 down to 63 and places buttons from right to left. Only labels that are
        // present advance placed, so gaps close up: with just the first and last label, id 67
        // lands at 384 - 71 = 313 and id 63 at 242.
        for (int id = 67; id >= 63; --id) {
            const char* label = labels ? labels[id - 63] : nullptr;
            if (label) {
                ++placed;
                d.addControl(TrnDlgCtor::kButton, id, label, push, 384 - 71 * placed, 82, 70, 14);
            }
        }
        break;
    }
    default:
        break; // no buttons: Escape closes the box
    }
    // The target only decides whether the button appears. It is not stored in d, so whoever
    // handles the click must keep it.
    if (linkText && linkTarget && *linkTarget) {
        d.addControl(TrnDlgCtor::kButton, kMessageBoxLinkId, linkText, push, 55, 58, 323, 18);
    }
    if (checkBox) {
        d.addControl(TrnDlgCtor::kButton, kMessageBoxCheckId, "Do not show this message again",
                     kWsVisible | kWsTabStop | kBsAutoCheckBox, 7, 85, 126, 10);
    }
    d.addControl(TrnDlgCtor::kStatic, kMessageBoxIconId, "", kWsVisible | kSsIcon, 7, 7, 20, 20);
    d.addControl(TrnDlgCtor::kStatic, kMessageBoxTextId, message, kWsVisible, 48, 7, 336, 47);
}

} // namespace TRNUtils
