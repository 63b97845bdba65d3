// Radio groups, the colour swatch, edit styles, text extents and system metrics, menu styles,
// module resources and image lists.
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/image_list.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/menu.h"
#include "platform/os/win32/testing/dialog_recorder.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KovaOS;
using KovaOS::testing::notices;

// An arbitrary non-null handle, used as the key under which the tests register resources and load
// them again. It must not be null, because loadIcon takes a null instance as a request for the
// system icons.
HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5400);
}

// Each test gets a fresh modeless dialog holding one control of every kind it needs. Its
// resources, notices and diagnostics live outside the fixture object, so TearDown has to undo them
// or they would leak into the next test.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        using K = ControlKind;
        // WS_GROUP on 1099 and 1101 starts a new group at each, giving {1099, 1100} and {1101,
        // 1102, 1103}. The radio test depends on this split, so a control inserted here can change
        // which checks a click clears.
        const uint32_t autoRadio = BS_AUTORADIOBUTTON;
        registerDialog(module(),
                       {500,
                        200,
                        100,
                        false,
                        u"Controls",
                        {{1099, K::Radio, 0, 0, 40, 10, u"A", false, u"", autoRadio | WS_GROUP},
                         {1100, K::Radio, 0, 10, 40, 10, u"B", false, u"", autoRadio},
                         {1101, K::Radio, 0, 20, 40, 10, u"C", false, u"", autoRadio | WS_GROUP},
                         {1102, K::Radio, 0, 30, 40, 10, u"D", false, u"", autoRadio},
                         {1103, K::Radio, 0, 40, 40, 10, u"Plain", false, u"", BS_RADIOBUTTON},
                         {1110, K::ColorSwatch, 50, 0, 20, 10, u""},
                         {1120, K::Edit, 50, 20, 60, 12, u"fixed", false, u"", ES_READONLY},
                         {1121, K::Edit, 50, 40, 60, 12, u"", false, u"", ES_AUTOHSCROLL},
                         {1130, K::ListBox, 50, 60, 60, 30, u""}}});
        dialog = createDialogParam(module(), 500, nullptr, KovaOS::testing::recordingDialogProc, 0);
        ASSERT_NE(dialog, nullptr);
        // Whatever was recorded while the dialog was being created is dropped, so the counts in a
        // test start from zero. The sink is set only after that, so diagnostics of the creation
        // are not collected either.
        KovaOS::testing::clearNotices();
        setDiagnosticSink([](const std::string& m) { diagnostics().push_back(m); });
    }
    void TearDown() override {
        resetWindows();
        unregisterResources(module());
        KovaOS::testing::clearNotices();
        setDiagnosticSink(nullptr);
        diagnostics().clear();
    }
    // Static, so the sink's lambda can reach it without capturing the fixture. It therefore
    // outlives a test and has to be emptied in TearDown.
    static std::vector<std::string>& diagnostics() {
        static std::vector<std::string> d;
        return d;
    }
    // Position i holds the state of control 1099 + i, so {1, 0, 1, 0, 0} reads as A and C checked.
    std::vector<UINT> checks() {
        std::vector<UINT> out;
        for (int id = 1099; id <= 1103; ++id) {
            out.push_back(isDlgButtonChecked(dialog, id));
        }
        return out;
    }
    HWND dialog = nullptr;
};

TEST_F(Controls, RadioGroupsClearOnlyTheirOwn) {
    // The first two ids bound the range to clear and the third is the one to check. The later call
    // with 1099 moves the check from B to A and leaves C, outside its range, as it was.
    EXPECT_TRUE(checkRadioButton(dialog, 1099, 1100, 1100));
    EXPECT_TRUE(checkRadioButton(dialog, 1101, 1102, 1101));
    EXPECT_EQ(checks(), (std::vector<UINT>{0, 1, 1, 0, 0}));
    EXPECT_TRUE(checkRadioButton(dialog, 1099, 1100, 1099));
    EXPECT_EQ(checks(), (std::vector<UINT>{1, 0, 1, 0, 0}));

    // The check has moved when BN_CLICKED arrives.
    std::vector<UINT> whenTold;
    // Sampling inside the hook catches the state during delivery; reading the checks only after
    // the click could not tell whether the check moved before or after the notice.
    KovaOS::testing::onNotice() = [&](HWND, const KovaOS::testing::Notice&) {
        whenTold = checks();
    };
    user::clickRadio(getDlgItem(dialog, 1102));
    EXPECT_EQ(whenTold, (std::vector<UINT>{1, 0, 0, 1, 0}));
    EXPECT_EQ(checks(), (std::vector<UINT>{1, 0, 0, 1, 0}));
    // Exactly one notice: the three checkRadioButton calls above produced none, only the simulated
    // click did.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].id, 1102);
    EXPECT_EQ(notices()[0].code, BN_CLICKED);
    // A plain radio button only reports the click; the owner checks it.
    user::clickRadio(getDlgItem(dialog, 1103));
    EXPECT_EQ(checks(), (std::vector<UINT>{1, 0, 0, 1, 0}));
    EXPECT_EQ(notices().size(), 2u);
    EXPECT_TRUE(checkDlgButton(dialog, 1103, BST_CHECKED));
    EXPECT_EQ(isDlgButtonChecked(dialog, 1103), BST_CHECKED);
    // No control has id 4242: setting answers false, and reading answers 0, the same as an
    // unchecked button.
    EXPECT_FALSE(checkDlgButton(dialog, 4242, BST_CHECKED));
    EXPECT_EQ(isDlgButtonChecked(dialog, 4242), 0u);
    // A disabled button takes no click.
    enableWindow(getDlgItem(dialog, 1100), false);
    user::clickRadio(getDlgItem(dialog, 1100));
    EXPECT_EQ(isDlgButtonChecked(dialog, 1100), 0u);
}

TEST_F(Controls, SwatchKeepsItsColourAndReportsPicks) {
    const HWND swatch = getDlgItem(dialog, 1110);
    EXPECT_EQ(controlKind(swatch), ControlKind::ColorSwatch);
    setSwatchColor(swatch, 1.0f, 0.5f, 0.25f);
    float rgb[3] = {};
    ASSERT_TRUE(getSwatchColor(swatch, rgb));
    // Exact comparison is intended. A swatch that stored 8 bits per channel would fail on 0.5,
    // which falls between 127/255 and 128/255.
    EXPECT_EQ(std::vector<float>(rgb, rgb + 3), (std::vector<float>{1.0f, 0.5f, 0.25f}));
    EXPECT_TRUE(notices().empty()); // setting is no pick
    // -1 is no value the test picks, so a hook that never ran cannot satisfy the check below.
    float seenRed = -1;
    KovaOS::testing::onNotice() = [&](HWND, const KovaOS::testing::Notice& n) {
        float now[3] = {};
        // The notice carries the control's handle in lParam, and the swatch already holds the new
        // colour when its owner is told.
        getSwatchColor(reinterpret_cast<HWND>(n.lParam), now);
        seenRed = now[0];
    };
    user::pickColor(swatch, 0.1f, 0.2f, 0.3f);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].code, CC_COLOR_CHANGE);
    EXPECT_EQ(notices()[0].id, 1110);
    EXPECT_FLOAT_EQ(seenRed, 0.1f);
    // 1120 is an edit control, so the colour query is refused.
    EXPECT_FALSE(getSwatchColor(getDlgItem(dialog, 1120), rgb));
}

TEST_F(Controls, ReadOnlyEditsRefuseTypingNotText) {
    const HWND fixed = getDlgItem(dialog, 1120);
    // ES_READONLY stops the simulated user only: the text stays, no notice is sent, and WM_SETTEXT
    // from the program still works.
    user::type(fixed, u"typed");
    EXPECT_EQ(getWindowText(fixed), u"fixed");
    EXPECT_TRUE(notices().empty());
    sendMessage(fixed, WM_SETTEXT, 0, LPARAM(u"3"));
    EXPECT_EQ(getWindowText(fixed), u"3");
    // A wParam of 0 lifts the read-only state. Typing then replaces the whole content, which is
    // why the result is "typed" and not "3typed".
    sendMessage(fixed, EM_SETREADONLY, 0, 0);
    user::type(fixed, u"typed");
    EXPECT_EQ(getWindowText(fixed), u"typed");

    const HWND edit = getDlgItem(dialog, 1121);
    sendMessage(edit, WM_SETTEXT, 0, LPARAM(u"abcdef"));
    // The text has 6 units. Reversed ends are swapped (4, 2 gives 2 to 4), an end of -1 or beyond
    // the text becomes 6, and a start of -1 leaves an empty selection at the end.
    const struct {
        intptr_t a, b;
        uint32_t start, end;
    } cases[] = {{1, 3, 1, 3}, {4, 2, 2, 4}, {0, -1, 0, 6}, {2, 99, 2, 6}, {-1, 0, 6, 6}};
    for (const auto& c : cases) {
        sendMessage(edit, EM_SETSEL, WPARAM(c.a), LPARAM(c.b));
        // No case expects 77, so an output that EM_GETSEL failed to write shows up as a mismatch.
        uint32_t start = 77, end = 77;
        const LRESULT packed = sendMessage(edit, EM_GETSEL, WPARAM(&start), LPARAM(&end));
        EXPECT_EQ(start, c.start) << c.a << "," << c.b;
        EXPECT_EQ(end, c.end) << c.a << "," << c.b;
        // The return value packs the start in the low word and the end in the high word: 2 and 4
        // give 0x40002.
        EXPECT_EQ(packed, LRESULT(c.start | c.end << 16));
    }
}

TEST_F(Controls, TextExtentsAndMetrics) {
    const HDC dc = getDC(nullptr);
    // The 6 x 11 face: "a" 6, a tab to the next stop, "b" 6.
    const int stop20[] = {20};
    const int stops[] = {10, 30};
    // Without stops a tab goes to the next multiple of 8 characters, 8 * 6 = 48. With stops 10 and
    // 30, "a" ends at 6, so two tabs go to 10 and then 30, while "abc" ends at 18 and its single
    // tab skips 10 and lands on 30. The final "b" adds 6 each time.
    const struct {
        const char16_t* text;
        int count;
        const int* stops;
        int width;
    } cases[] = {{u"a\tb", 0, nullptr, 48 + 6},    {u"a\tb", 1, stop20, 20 + 6},
                 {u"a\t\tb", 2, stops, 30 + 6},    {u"abc\tb", 2, stops, 30 + 6},
                 {u"abcdef\tb", 2, stops, 48 + 6}, // past the last stop: every 48
                 {u"abc", 0, nullptr, 18}};
    for (const auto& c : cases) {
        // A length of -1 measures up to the terminator. The width comes back in the low word and
        // the height in the high word.
        const uint32_t e = getTabbedTextExtent(dc, c.text, -1, c.count, c.stops);
        // The label takes exactly four units, so a case's text needs at least three characters
        // plus its terminator.
        EXPECT_EQ(int(e & 0xFFFF), c.width) << std::string(c.text, c.text + 4);
        EXPECT_EQ(int(e >> 16), 11);
    }
    EXPECT_EQ(getTabbedTextExtent(dc, u"a", -1, 2, nullptr), 0u); // stops promised, none given
    SIZE s{};
    ASSERT_TRUE(getTextExtentPoint32W(dc, u"abc", 3, &s));
    EXPECT_EQ(s.cx, 18);

    // A list box's font and items measure as a caller of the list box's text width does: the
    // longest of "a" and "abc" is 3 characters, and the scroll bar is 17.
    const HWND list = getDlgItem(dialog, 1130);
    const HFONT font = createFont(-11, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, u"Arial");
    sendMessage(list, WM_SETFONT, WPARAM(font), 0);
    sendMessage(list, LB_ADDSTRING, 0, LPARAM(u"a"));
    sendMessage(list, LB_ADDSTRING, 0, LPARAM(u"abc"));
    // The control's font must be selected before measuring, and the previous object is kept so
    // that it can be put back.
    const HGDIOBJ old = selectObject(dc, HGDIOBJ(sendMessage(list, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (int i = 0; i < sendMessage(list, LB_GETCOUNT, 0, 0); ++i) {
        // LB_GETTEXTLEN leaves out the terminator but LB_GETTEXT writes one, hence the extra unit
        // here and the size() - 1 in the measurement.
        std::u16string t(size_t(sendMessage(list, LB_GETTEXTLEN, WPARAM(i), 0)) + 1, 0);
        sendMessage(list, LB_GETTEXT, WPARAM(i), LPARAM(t.data()));
        SIZE e{};
        getTextExtentPoint32W(dc, t.c_str(), int(t.size() - 1), &e);
        widest = std::max(widest, int(e.cx));
    }
    // The font has to leave the device context before deleteObject below, since GDI objects must
    // not be deleted while selected.
    selectObject(dc, old);
    EXPECT_EQ(widest, 3 * 6);
    EXPECT_EQ(getSystemMetrics(SM_CXVSCROLL), 17);
    const struct {
        int index, value;
    } metrics[] = {{SM_CXSCREEN, 1920},
                   {SM_CYSCREEN, 1080},
                   {SM_CXVSCROLL, 17},
                   {SM_CYHSCROLL, 17},
                   {SM_CXBORDER, 1},
                   {SM_CYCAPTION, 23},
                   {30, 0}};
    for (const auto& m : metrics) {
        EXPECT_EQ(getSystemMetrics(m.index), m.value) << m.index;
    }
    releaseDC(nullptr, dc);
    deleteObject(font);
}

TEST_F(Controls, MenuStylesAndAlignmentAreRecorded) {
    const HMENU menu = createPopupMenu();
    appendMenu(menu, MF_STRING, 7, u"Seven");
    MENUINFO info;
    // The mask names the fields that count, so a style without MIM_STYLE would not be taken from
    // the record.
    info.fMask = MIM_STYLE;
    info.dwStyle = MNS_NOCHECK;
    ASSERT_TRUE(setMenuInfo(menu, &info));
    MENUINFO back;
    back.fMask = MIM_STYLE;
    ASSERT_TRUE(getMenuInfo(menu, &back));
    EXPECT_EQ(back.dwStyle, MNS_NOCHECK);
    MENUINFO small;
    // The default cbSize was accepted above; a size of 4 cannot hold the structure and is refused.
    small.cbSize = 4;
    EXPECT_FALSE(setMenuInfo(menu, &small));
    // The answer has to be queued before the menu is tracked, because trackPopupMenu returns the
    // choice directly under TPM_RETURNCMD.
    user::queueMenuAnswer(7);
    EXPECT_EQ(trackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTALIGN, 300, 40, 0, dialog, nullptr), 7);
    ASSERT_EQ(user::menuCalls().size(), 1u);
    EXPECT_EQ(user::menuCalls()[0].style, MNS_NOCHECK);
    EXPECT_EQ(user::menuCalls()[0].flags, TPM_RETURNCMD | TPM_RIGHTALIGN);
    destroyMenu(menu);
}

TEST_F(Controls, ModuleResourcesLoadAsTheyWereRegistered) {
    registerMenu(
        module(), 102,
        {{0, u"&File", false, 0, {{40001, u"&Open"}}},
         {0,
          u"&Edit",
          false,
          0,
          {{40006, u"&Undo\tCtrl+Z"}, {0, u"", true}, {40008, u"Cu&t", false, MF_GRAYED}}}});
    registerBitmap(module(), 109, 2, 1, {0x0000FF, 0x00FF00});
    registerIcon(module(), 5, 1, 1, {0xFFFFFF});
    // A 2 x 2 bitmap needs 4 pixels and gets 3, so registration refuses it and the later load of
    // 110 finds nothing.
    registerBitmap(module(), 110, 2, 2, {1, 2, 3}); // the pixels do not fill it

    const HMENU bar = loadMenu(module(), 102);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(getMenuItemCount(bar), 2);
    const HMENU edit = getSubMenu(bar, 1);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(getMenuItemCount(edit), 3);
    // Positions count from 0, so a bar of two menus has no submenu 2.
    EXPECT_EQ(getSubMenu(bar, 2), nullptr);
    // The answer is the item's previous state. 40008 was registered grayed and becomes enabled;
    // 40006 on the next line was enabled, so it answers 0 and becomes grayed.
    EXPECT_EQ(enableMenuItem(edit, 40008, MF_BYCOMMAND), int(MF_GRAYED));
    EXPECT_EQ(enableMenuItem(edit, 40006, MF_GRAYED), 0);
    EXPECT_EQ(enableMenuItem(edit, 1, MF_BYPOSITION | MF_GRAYED), 0); // the separator
    EXPECT_EQ(enableMenuItem(edit, 99999, MF_GRAYED), -1);
    user::queueMenuAnswer(40006);
    EXPECT_EQ(trackPopupMenu(edit, TPM_RETURNCMD, 0, 0, 0, dialog, nullptr), 0); // grayed now
    EXPECT_TRUE(destroyMenu(bar));
    // The submenu's handle was never destroyed by itself; -1 shows that destroying the bar
    // invalidated it too.
    EXPECT_EQ(getMenuItemCount(edit), -1); // gone with its bar

    const HBITMAP bitmap = loadBitmap(module(), 109);
    BitmapRecord b;
    ASSERT_TRUE(bitmapOf(bitmap, &b));
    EXPECT_EQ(b.width, 2);
    EXPECT_EQ(b.pixels, (std::vector<uint32_t>{0x0000FF, 0x00FF00}));
    EXPECT_TRUE(deleteObject(bitmap));
    const HBITMAP image = HBITMAP(loadImage(module(), 109, IMAGE_BITMAP, 0, 0, 0));
    EXPECT_TRUE(bitmapOf(image, &b));
    deleteObject(image);
    EXPECT_NE(loadIcon(module(), 5), nullptr);

    // Unknown ids answer null with one message each.
    diagnostics().clear();
    // The same missing menu is asked for twice on purpose: five failing loads yield four messages,
    // because a repeat of the same id is reported once.
    EXPECT_EQ(loadMenu(module(), 1), nullptr);
    EXPECT_EQ(loadMenu(module(), 1), nullptr);
    EXPECT_EQ(loadBitmap(module(), 110), nullptr);
    EXPECT_EQ(loadIcon(module(), 6), nullptr);
    // Ids belong to their module: 109 exists, but not under this handle.
    EXPECT_EQ(loadBitmap(reinterpret_cast<HINSTANCE>(0x9999), 109), nullptr);
    EXPECT_EQ(diagnostics().size(), 4u); // the refusal of 110 at registration was cleared
    EXPECT_EQ(loadImage(module(), 109, 7, 0, 0, 0), nullptr);
    EXPECT_NE(loadIcon(nullptr, IDI_HAND), nullptr);
}

TEST_F(Controls, ImageListsTakeBitmapsOfTheirSize) {
    const HIMAGELIST list = imageListCreate(128, 128, ILC_COLOR32, 1, 1);
    ASSERT_NE(list, nullptr);
    std::vector<uint8_t> pixels(128 * 128 * 4, 0);
    // 32-bit source pixels are stored blue, green, red, then a fourth byte, so bytes 0 and 2 are
    // blue and red. The list gives them back as 0x10 | 0x30 << 16 = 0x300010.
    pixels[0] = 0x30; // blue
    pixels[2] = 0x10; // red
    const HBITMAP big = createBitmap(128, 128, 1, 32, pixels.data());
    const HBITMAP small = createBitmap(64, 64, 1, 32, nullptr);
    const HBITMAP two = createBitmap(256, 128, 1, 32, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(imageListAdd(list, big, nullptr), 0);
    EXPECT_EQ(imageListAdd(list, small, nullptr), -1);
    // 256 / 128 = 2 images are cut from the one bitmap. The answer is the index of the first, 1,
    // and the refused 64 x 64 bitmap took no index, so the count is 3.
    EXPECT_EQ(imageListAdd(list, two, nullptr), 1); // two images side by side
    EXPECT_EQ(imageListGetImageCount(list), 3);
    BitmapRecord first;
    ASSERT_TRUE(imageListImage(list, 0, &first));
    EXPECT_EQ(first.pixels[0], 0x300010u); // kept as the layer's pixels, red low
    EXPECT_EQ(imageListAdd(list, nullptr, nullptr), -1);
    for (HBITMAP b : {big, small, two}) {
        deleteObject(b);
    }
    BitmapRecord still;
    EXPECT_TRUE(imageListImage(list, 0, &still)); // a copy outlives the bitmap
    EXPECT_TRUE(imageListDestroy(list));
    // A destroyed list is no longer known: a second destroy fails and its count reads 0.
    EXPECT_FALSE(imageListDestroy(list));
    EXPECT_EQ(imageListGetImageCount(list), 0);
    EXPECT_EQ(imageListCreate(0, 128, ILC_COLOR32, 1, 1), nullptr);
    EXPECT_EQ(createBitmap(4, 4, 1, 8, nullptr), nullptr);
    // 24-bit rows are padded to an even byte count.
    const uint8_t rows[] = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE};
    // One 24-bit pixel takes 3 bytes, so each row is 4 bytes with 0xEE as filler. If the padding
    // were ignored, 0xEE would turn up as the blue of the second row.
    const HBITMAP padded = createBitmap(1, 2, 1, 24, rows);
    BitmapRecord p;
    ASSERT_TRUE(bitmapOf(padded, &p));
    EXPECT_EQ(p.pixels, (std::vector<uint32_t>{0x010203, 0x040506}));
    deleteObject(padded);
}

} // namespace
