/*
 * Checks dialog templates at two levels. The first tests run build and compare raw bytes and
 * offsets, which pins down field order, padding and byte order; the later ones look at the stored
 * controls without building, to check text cutting and the message box layouts. built copies the
 * block into a vector and frees it, so those tests own no raw memory. The layout checks address
 * controls by index and therefore depend on the order in which buildMessageBoxDialog adds them.
 */
#include "fluid/util/trn_dlg_ctor.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/gui_threads.h"
#include "platform/os/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TRNUtils::TrnDlgCtor;

namespace {

// Uses EXPECT because an ASSERT, which returns without a value, cannot stand in a function that
// returns one. After a failed build the size is 0, so the vector comes out empty and the caller's
// comparison fails as well.
std::vector<unsigned char> built(TrnDlgCtor& d) {
    int bytes = 0;
    unsigned char* block = d.build(&bytes);
    EXPECT_NE(block, nullptr);
    std::vector<unsigned char> out(block, block + bytes);
    TRNUtils::freeByteArray(block);
    return out;
}

std::u16string text(const char16_t* t) {
    return std::u16string(t);
}

} // namespace

TEST(TrnDlgCtor, TemplateOfAStaticAndAButton) {
    TrnDlgCtor d;
    // The last argument, 7, has no place in the expected bytes, since word is not written. The
    // style gains 0x40 from build and so starts with the byte 0x40.
    d.setDialog("T", 0, 0, 100, 50, 0x80000000u, 0, 7);
    EXPECT_EQ(d.addControl(TrnDlgCtor::kStatic, 10, "Hi", 0x10000000u, 1, 2, 3, 4), 0);
    EXPECT_EQ(d.addControl(TrnDlgCtor::kButton, 1, "OK", 0x10010001u, 5, 6, 7, 8), 1);
    // Written out by hand from the DLGTEMPLATEEX and DLGITEMTEMPLATEEX layout.
    const std::vector<unsigned char> expected = {
        0x01, 0x00, 0xFF, 0xFF,                         // version, signature
        0x00, 0x00, 0x00, 0x00,                         // help id
        0x00, 0x00, 0x00, 0x00,                         // extended style
        0x40, 0x00, 0x00, 0x80,                         // style | DS_SETFONT
        0x02, 0x00,                                     // controls
        0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x32, 0x00, // x, y, cx, cy
        0x00, 0x00, 0x00, 0x00,                         // menu, class
        'T',  0x00, 0x00, 0x00,                         // title
        0x08, 0x00, 0x90, 0x01, 0x00, 0x01,             // 8 pt, weight 400, italic, charset
        'M',  0,    'S',  0,    ' ',  0,    'S',  0,    'h', 0,   'e', 0, 'l',
        0,    'l',  0,    ' ',  0,    'D',  0,    'l',  0,   'g', 0,   0, 0, // typeface
        0x00, 0x00,                                                          // to a multiple of 4
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // help id, extended style
        0x00, 0x00, 0x00, 0x10,                         // style
        0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, // x, y, cx, cy
        0x0A, 0x00, 0x00, 0x00,                         // id as 32 bits
        0xFF, 0xFF, 0x82, 0x00,                         // static
        'H',  0,    'i',  0,    0,    0,    0x00, 0x00, // text, creation data
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // help id, extended style
        0x01, 0x00, 0x01, 0x10,                         // style
        0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, // x, y, cx, cy
        0x01, 0x00, 0x00, 0x00,                         // id
        0xFF, 0xFF, 0x80, 0x00,                         // button
        'O',  0,    'K',  0,    0,    0,    0x00, 0x00, // text, creation data
    };
    // The header part ends at 30 + 4 + 6 + 26 = 66 and is padded to 68. Each control takes 28 + 6
    // + 2 = 36 bytes, so the second starts at 104 and the total of 140 needs no final padding.
    EXPECT_EQ(built(d), expected);
}

TEST(TrnDlgCtor, AlignmentOfOddTextsAndCounts) {
    // With no controls only the final rounding can bring the size to a multiple of 4. Three
    // controls alternate between texts of 3 and 2 letters, so items that need padding and items
    // that don't both occur.
    for (int controls : {0, 1, 3}) {
        TrnDlgCtor d;
        d.setDialog("Odd", 0, 0, 10, 10, 0, 0, 0);
        for (int i = 0; i < controls; ++i) {
            d.addControl(TrnDlgCtor::kEdit, 100 + i, i % 2 ? "ab" : "abc", 0, 0, 0, 1, 1);
        }
        const auto t = built(d);
        ASSERT_EQ(t.size() % 4, 0u);
        // The control count is the 16-bit field after version, signature, help id and the two
        // styles: 2 + 2 + 4 + 4 + 4 = 16. Its low byte is enough for these small counts.
        EXPECT_EQ(t[16], controls);
        // Each control starts on a multiple of 4: its class ordinal sits 24 bytes in.
        size_t at = 30 + 8 + 6 + 26; // header, title "Odd", font, typeface
        // 70 rounds up to 72, where the first control starts if there is one.
        at = (at + 3) & ~size_t(3);
        for (int i = 0; i < controls; ++i) {
            ASSERT_EQ(at % 4, 0u);
            EXPECT_EQ(t[at + 24], 0xFF);
            EXPECT_EQ(t[at + 26], 0x81);
            const size_t textUnits = (i % 2 ? 2 : 3) + 1;
            // 28 bytes up to the text, the text with its terminator, then 2 bytes of creation
            // data. For "abc" that is 28 + 8 + 2 = 38, so the first control ends at 110 and the
            // next starts at 112.
            at += 28 + textUnits * 2 + 2;
            at = (at + 3) & ~size_t(3);
        }
    }
}

TEST(TrnDlgCtor, LongTextsKeepWholeCharacters) {
    TrnDlgCtor d;
    const std::string title(600, 't');
    d.setDialog(title.c_str(), 0, 0, 1, 1, 0, 0, 0);
    // 512 units less the terminator.
    EXPECT_EQ(text(d.title).size(), 511u);
    // 510 units of 'a', then a character of two units: it does not fit whole.
    const std::string edge = std::string(510, 'a') + "\xF0\x9F\x94\xA5";
    // The text comes to 512 units and the plain cut would keep 511, the last of them a high
    // surrogate. That one is dropped as well, leaving 510.
    d.addControl(TrnDlgCtor::kStatic, 1, edge.c_str(), 0, 0, 0, 1, 1);
    EXPECT_EQ(text(d.controls[0].text).size(), 510u);
    // Kind 9 lies outside the atom table, yet the control must still be in the list.
    d.addControl(9, 2, "unknown kind", 0, 0, 0, 1, 1);
    EXPECT_EQ(d.controls[1].classAtom, 0u);
}

namespace {

struct Control {
    int id;
    int x;
    std::u16string text;
};

std::vector<Control> controlsOf(const TrnDlgCtor& d) {
    std::vector<Control> out;
    for (const auto& c : d.controls) {
        // The fixed text array turns into a string up to its first zero, so unused units do not
        // take part in comparisons.
        out.push_back({c.id, c.x, c.text});
    }
    return out;
}

} // namespace

TEST(MessageBoxDialog, Layouts) {
    TrnDlgCtor d;
    const char* none[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // 0x24 combines button set 4 (Yes and No) with icon bits 0x20, which have no title of their
    // own and fall back to the plain "Kova". The same d serves all the calls below, so each one
    // also relies on setDialog clearing the list.
    TRNUtils::buildMessageBoxDialog(d, 0x24, "Overwrite?", nullptr, nullptr, false, none);
    auto c = controlsOf(d);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].id, 6);
    EXPECT_EQ(c[0].x, 283);
    EXPECT_EQ(c[1].id, 7);
    EXPECT_EQ(c[1].x, 334);
    EXPECT_EQ(c[2].id, TRNUtils::kMessageBoxIconId);
    EXPECT_EQ(c[3].text, u"Overwrite?");
    EXPECT_EQ(text(d.title), u"Kova");
    EXPECT_EQ(d.cx, 391);
    EXPECT_EQ(d.cy, 102);
    // DS_SETFONT is absent because only build adds it, and build is not called here.
    EXPECT_EQ(d.style, TRNUtils::kWsPopup | TRNUtils::kWsCaption | TRNUtils::kDsCenter |
                           TRNUtils::kDsFixedSys);

    const char* ends[5] = {"First", nullptr, nullptr, nullptr, "Last"};
    // 0x27 selects the custom labels. The three null labels between the two take no room, so
    // "First" stands directly to the left of "Last", 71 units away.
    TRNUtils::buildMessageBoxDialog(d, 0x27, "m", nullptr, nullptr, true, ends);
    c = controlsOf(d);
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0].id, 67);
    EXPECT_EQ(c[0].x, 313);
    EXPECT_EQ(c[0].text, u"Last");
    EXPECT_EQ(c[1].id, 63);
    EXPECT_EQ(c[1].x, 242);
    EXPECT_EQ(c[2].id, TRNUtils::kMessageBoxCheckId);
    EXPECT_EQ(c[2].text, u"Do not show this message again");

    // These button sets have no case of their own in the switch and end in its default branch.
    for (uint32_t set : {1u, 3u, 5u, 6u}) {
        TRNUtils::buildMessageBoxDialog(d, set, "m", nullptr, nullptr, false, none);
        EXPECT_EQ(controlsOf(d).size(), 2u) << set; // icon and message only
    }
    // An empty target suppresses the link just as a null one does, even though a link text is
    // given.
    TRNUtils::buildMessageBoxDialog(d, 0x30, "m", "Read more", "", false, none);
    EXPECT_EQ(controlsOf(d).size(), 3u); // OK, icon, message: no link without a target
    EXPECT_EQ(text(d.title), u"Kova Warning");
    TRNUtils::buildMessageBoxDialog(d, 0x10, "m", "Read more", "https://example.com", false, none);
    c = controlsOf(d);
    ASSERT_EQ(c.size(), 4u);
    // The link comes after the single OK button and before the icon and the message.
    EXPECT_EQ(c[1].id, TRNUtils::kMessageBoxLinkId);
    EXPECT_EQ(text(d.title), u"Kova Error");
    TRNUtils::buildMessageBoxDialog(d, 0x42, "m", nullptr, nullptr, false, none);
    EXPECT_EQ(controlsOf(d)[0].text, u"Abort");
    EXPECT_EQ(text(d.title), u"Kova Information");
}
