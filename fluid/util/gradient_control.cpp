/*
 * Edits a colour gradient as a row of keys and paints it as a strip with a marker for each key.
 * Four splines share one key index: three hold the colour channels and one the positions. A colour
 * lookup inverts the position spline and evaluates the channels at the parameter it gets. origin
 * and extent give the visible range and tie positions to pixel columns. Edits change the keys,
 * prepare the splines again, redraw and report to the parent through notifyParent. Gradients can
 * also be saved to a small binary file and loaded back.
 */
#include "fluid/util/gradient_control.h"

#include "fluid/util/message_box.h"
#include "platform/os/file.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace TRNUtils {

namespace K = KovaOS;

namespace {

// A pixel column, kept far off the surface for a position beyond int range (NaN too).
int pixelX(double x) {
    // std::clamp hands NaN back and lround has no defined result for it, so NaN is caught first.
    // Other values are held to 1e7 either way, which fits an int.
    return std::isnan(x) ? -(1 << 24) : int(std::lround(std::clamp(x, -1e7, 1e7)));
}

float clamp01(float v) {
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

bool writeAll(FILE* f, const void* p, size_t n) {
    return std::fwrite(p, 1, n, f) == n;
}

} // namespace

GradientControl::GradientControl() {
    red.flags = green.flags = blue.flags = TrnSpline::kMonotone | TrnSpline::kClampedParameter;
    position.flags = TrnSpline::kMonotone | TrnSpline::kClampedInverse;
    // FLT_MAX at either end means there is no marked range; onPaint tests for it.
    marked[0] = marked[1] = FLT_MAX;
    reset();
}

GradientControl::~GradientControl() {
    // Released with free, so a buffer stored here must come from the malloc family.
    std::free(ownedBuffer);
}

// setKeyCount, setKey and setKeyFloat leave this step to their caller, so a batch of key changes
// is prepared once at its end.
void GradientControl::prepareAll() {
    red.prepare();
    green.prepare();
    blue.prepare();
    position.prepare();
}

void GradientControl::setKeyCount(int n) {
    // A negative count is taken as 0. The keys are zeroed below, so old values do not survive a
    // change of count; callers fill them in and then prepare the splines.
    n = std::max(n, 0);
    for (TrnSpline* s : {&red, &green, &blue, &position}) {
        TrnSpline::Key* k = s->setKeyCount(n);
        for (int i = 0; k && i < n; ++i) {
            k[i] = {0, 0, 0, 0};
        }
    }
    clearSelection();
}

void GradientControl::setKey(int index, float pos, K::COLORREF colour) {
    float rgb[3];
    fromColorRef(colour, rgb);
    setKeyFloat(index, pos, rgb[0], rgb[1], rgb[2]);
}

void GradientControl::setKeyFloat(int index, float pos, float r, float g, float b) {
    // position.count stands for all four splines, which are resized, inserted into and removed
    // from together. An index outside it is ignored.
    if (index < 0 || index >= position.count) {
        return;
    }
    position.keys[index].v = pos;
    red.keys[index].v = r;
    green.keys[index].v = g;
    blue.keys[index].v = b;
}

void GradientControl::colourAt(float x, float rgb[3]) const {
    // The channels have no positions of their own: they are read at the parameter where the
    // position spline reaches x. This works only while key i means the same point in all four
    // splines.
    const float t = position.inverse(x);
    // setKeyFloat accepts values outside 0 to 1, so the limit is applied here; NaN becomes 0.
    rgb[0] = clamp01(red.evaluate(t));
    rgb[1] = clamp01(green.evaluate(t));
    rgb[2] = clamp01(blue.evaluate(t));
}

K::COLORREF GradientControl::toColorRef(const float rgb[3]) {
    K::COLORREF c = 0;
    for (int i = 0; i < 3; ++i) {
        // Rounds to the nearest step, so 0.5 becomes floor(128.0) = 128. Red goes into the low
        // byte: {1, 0.5, 0} gives 0x0080FF.
        const float v = std::floor(rgb[i] * 255.0f + 0.5f);
        const int b = std::isnan(v) ? 0 : int(std::clamp(v, 0.0f, 255.0f));
        c |= K::COLORREF(b) << (8 * i);
    }
    return c;
}

void GradientControl::fromColorRef(K::COLORREF c, float rgb[3]) {
    for (int i = 0; i < 3; ++i) {
        rgb[i] = float((c >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
    }
}

void GradientControl::rebuild() {
    prepareAll();
    if (hwnd) {
        redraw(true);
    }
}

void GradientControl::reset() {
    // The count comes before the keys, because setKey ignores an index beyond it. The result runs
    // from black at 0 to white at 1.
    setKeyCount(2);
    origin = 0.0f;
    extent = 1.0f;
    setKey(0, 0.0f, 0x000000);
    setKey(1, 1.0f, 0xFFFFFF);
    // The constructor calls this as well; without a window, current is written directly.
    if (hwnd) {
        setCurrent(-1);
    } else {
        current = -1;
    }
    prepareAll();
    if (hwnd) {
        redraw();
    }
}

int GradientControl::keyX(int index) const {
    const int w = std::max(width, 1);
    // With a width of 200 and a visible range of 0 to 1, a key at 0.25 lands on column 50. Keys
    // outside the range get columns outside the strip.
    return pixelX(double(position.keys[index].v - origin) * w / safeExtent());
}

int GradientControl::hitTest(K::POINT p) {
    for (int i = 0; i < position.count; ++i) {
        const int dx = std::abs(keyX(i) - p.x);
        const int dy = std::abs((height - 1) - p.y);
        // The column and row distances from the marker's foot are added: with markSize 5, a point
        // 3 columns and 2 rows away hits, and one 3 and 3 away does not. Where markers overlap,
        // the lowest index wins.
        if (uint32_t(dx + dy) <= markSize) {
            return i;
        }
    }
    return -1;
}

void GradientControl::pointScreenPosition(K::POINT* out, int index) {
    *out = {keyX(index), height - 2};
}

void GradientControl::getRange(int, float* minimum, float* maximum) {
    *minimum = origin;
    *maximum = origin + extent;
}

void GradientControl::setRange(int, float minimum, float maximum, bool notify, bool keep) {
    // Moves the keys with the range so that each keeps its share of it: going from 0..1 to 2..4, a
    // key at 0.25 moves to 2.5. This has to come before origin and extent are overwritten, since
    // the share is measured in the old range.
    if (keep) {
        const float newExtent = maximum - minimum;
        for (int i = 0; i < position.count; ++i) {
            const float f = (position.keys[i].v - origin) / safeExtent();
            position.keys[i].v = minimum + f * newExtent;
        }
        position.prepare();
    }
    origin = minimum;
    extent = maximum - minimum;
    if (notify && hwnd) {
        // The parent gets 4 when the keys moved along and 0 when only the view changed.
        notifyParent(kRangeChanged, keep ? 4 : 0);
    }
    if (hwnd) {
        showRange();
    }
}

void GradientControl::setMarkedRange(float a, float b) {
    marked[0] = a;
    marked[1] = b;
    if (hwnd) {
        redraw();
    }
}

void GradientControl::fitInView() {
    if (position.count == 0) {
        return;
    }
    float lo = position.keys[0].v, hi = lo;
    for (int i = 1; i < position.count; ++i) {
        lo = std::min(lo, position.keys[i].v);
        hi = std::max(hi, position.keys[i].v);
    }
    // One key, or several at the same position, would give an extent of 0, so the top is raised:
    // keys at 2 give a range of 2 to 3.002.
    if (lo == hi) {
        hi = hi + (hi * 0.001f + 1.0f);
    }
    setRange(0, lo, hi, true, false);
    rebuild();
}

int32_t GradientControl::editKey(int index) {
    return int32_t(notifyParent(kCodeEditKey, index));
}

int32_t GradientControl::chooseColour(K::COLORREF* colour) {
    if (style & kParentChoosesColour) {
        // The address of the colour travels as the argument, so the parent can write its choice
        // through it during the call. Its answer becomes the result.
        return int32_t(
            notifyParent(kCodeChooseColour, int64_t(reinterpret_cast<intptr_t>(colour))));
    }
    K::ChooseColorRecord cc;
    cc.owner = hwnd;
    cc.rgbResult = *colour;
    cc.flags = K::CC_RGBINIT | K::CC_FULLOPEN;
    if (!K::chooseColor(&cc)) {
        // Cancelling leaves the caller's colour as it was.
        return 0;
    }
    *colour = cc.rgbResult;
    return 1;
}

void GradientControl::onNcCreate(K::CreateStruct* cs) {
    addStyle(false, K::WS_BORDER);
    addStyle(true, K::WS_EX_CLIENTEDGE);
    // The low 16 bits of a window style belong to the window class. They become this control's
    // options, and kCtrlPan is later switched on and off in the same field.
    style = cs ? int32_t(cs->style & 0xFFFF) : 0;
}

void GradientControl::deleteSelected() {
    int selected = 0;
    for (int i = 0; i < selection.size(); ++i) {
        selected += selection[i] != 0;
    }
    // Needs a current or selected key, and does nothing when fewer than two keys exist.
    if ((current < 0 && selected == 0) || position.count < 2) {
        return;
    }
    notifyParent(kEditBegins, 0);
    // Runs from the last key down so that a removal does not shift the indices still to be
    // visited: deleting 1 and 3 reports 3, then 1. The selection is cleared only after the loop,
    // because it is still indexed by the old key numbers.
    for (int i = position.count - 1; i >= 0; --i) {
        if (isSelected(i)) {
            for (TrnSpline* s : {&red, &green, &blue, &position}) {
                s->removeKey(i, false);
            }
            notifyParent(kPointDeleted, i);
        }
    }
    clearSelection();
    notifyParent(kEditEnds, 0);
    setCurrent(-1);
    prepareAll();
    redraw(true);
}

int GradientControl::addKeyAt(int x, bool roundColour) {
    // Reverses the mapping of keyX, from pixel column to position.
    const float b = float(x) * extent / float(std::max(width, 1)) + origin;
    float rgb[3];
    // Sampled before the key goes in, so the new key takes the colour the gradient already shows
    // there.
    colourAt(b, rgb);
    if (roundColour) {
        // A trip through the 8-bit form settles each channel on a multiple of 1/255, so the key
        // holds a colour that a COLORREF can express.
        fromColorRef(toColorRef(rgb), rgb);
    }
    const float t = position.inverse(b);
    // The new key goes after the one at or below the parameter: t = 1.4 gives index 2. An index
    // equal to count is allowed and appends.
    const int index = std::clamp(int(std::floor(t)) + 1, 0, position.count);
    setCurrent(index);
    red.insertKey(index, rgb[0], false);
    green.insertKey(index, rgb[1], false);
    blue.insertKey(index, rgb[2], false);
    position.insertKey(index, b, false);
    prepareAll();
    clearSelection();
    notifyParent(kPointAdded, index);
    redraw(true);
    return index;
}

void GradientControl::onCommand(int id) {
    MultiPoint::onCommand(id);
    switch (id) {
    case kDeleteSelected:
        deleteSelected();
        break;
    case kFitInView:
        fitInView();
        break;
    case kClearAll:
        reset();
        // reset sends neither of these two notifications itself.
        notifyParent(kAllReplaced, 0);
        notifyParent(kRangeChanged, 0);
        break;
    case kEditMark:
        if (current >= 0) {
            editKey(current);
            notifyParent(kPointEdited, current);
            rebuild();
        }
        break;
    case kAddMark:
        addKeyAt(menuPoint.x, false);
        break;
    case kSaveToFile:
    case kLoadFromFile: {
        char16_t file[1024] = {};
        K::OpenFileName ofn;
        HWND top = hwnd;
        // Climbs to the outermost window, which owns the open dialog; the save dialog is owned by
        // the control itself.
        while (K::getParent(top)) {
            top = K::getParent(top);
        }
        ofn.owner = id == kLoadFromFile ? top : hwnd;
        // The filter holds pairs of label and pattern, each ended by a null character. The
        // literal's own terminator adds the second null that closes the list.
        ofn.filter = u"Gradient (*.grd)\0*.grd\0";
        ofn.file = file;
        ofn.maxFile = 1024;
        ofn.defExt = u"grd";
        const bool ok = id == kLoadFromFile ? K::getOpenFileName(&ofn) : K::getSaveFileName(&ofn);
        if (ok) {
            std::string path;
            for (char16_t c : std::u16string(file)) {
                path += c < 0x80 ? char(c) : '?';
            }
            if (id == kLoadFromFile) {
                loadFile(path);
            } else {
                saveFile(path);
            }
        }
        break;
    }
    default:
        break;
    }
}

void GradientControl::onLButtonDblClk(int x, int y, uint32_t) {
    const int hit = hitTest({x, y});
    if (hit >= 0) {
        editKey(hit);
        return;
    }
    const int index = addKeyAt(x, true);
    clearSelection();
    if (index < selection.size()) {
        selection[index] = 1;
    }
    // An answer of 0 withdraws the new key: it has just been made the only selected one, so
    // deleteSelected takes it out.
    if (editKey(index) == 0) {
        deleteSelected();
        return;
    }
    red.prepare();
    green.prepare();
    blue.prepare();
    notifyParent(kPointEdited, index);
    redraw();
}

void GradientControl::onMouseMove(int x, int y, uint32_t keys) {
    MultiPoint::onMouseMove(x, y, keys);
    // While a rubber band is being drawn, the base class has done all the work for this move.
    if (interaction & kRubberBand) {
        return;
    }
    const float w = float(std::max(width, 1));
    if ((keys & K::MK_MBUTTON) && K::getCapture() == hwnd) {
        // The view moves against the mouse: with width 200 and extent 1, dragging 50 pixels left
        // raises the range by 0.25. With kCtrlPan the keys move along with the range and so keep
        // their columns. m_panX is updated on every move, so each step covers only the distance
        // since the last one.
        const float d = float(m_panX - x) / w * extent;
        setRange(0, origin + d, origin + extent + d, true, (style & kCtrlPan) != 0);
        m_panX = x;
        rebuild();
        return;
    }
    if (!(interaction & kDragging) || current < 0 || current >= position.count) {
        return;
    }
    // The shift that brings the current key to the mouse, corrected by anchor.x. The same shift is
    // applied to every selected key, so the group keeps its spacing.
    float g = float(x + anchor.x) / w * extent + origin - position.keys[current].v;
    if (!(style & kKeysMayPass)) {
        for (int i = 0; i < position.count; ++i) {
            if (!isSelected(i)) {
                continue;
            }
            // Only a selected key whose neighbour in the direction of travel is not selected can
            // run into something. The shift is then cut to just short of the gap: moving a key at
            // 0.4 by 0.3 towards one at 0.5 leaves 0.099999. Later keys are tested against the
            // shortened shift, so the tightest gap decides.
            const int n = g > 0 ? i + 1 : i - 1;
            if (n < 0 || n >= position.count || isSelected(n)) {
                continue;
            }
            const float gap = position.keys[n].v - position.keys[i].v;
            if ((g > 0 && g >= gap) || (g < 0 && g <= gap)) {
                g = 0.99999f * gap;
            }
        }
    }
    // Holds, for each slot, the index its key had before the move. After sorting, a slot whose
    // entry differs from its own index has received another key, so the loop at the end reports it
    // even if that key was not selected.
    std::vector<int> before(size_t(position.count));
    for (int i = 0; i < position.count; ++i) {
        before[size_t(i)] = i;
        if (isSelected(i)) {
            position.keys[i].v += g;
        }
    }
    if (style & kKeysMayPass) {
        // Exchange sort by position, carrying colours, selection and the current index.
        for (int i = 0; i < position.count; ++i) {
            for (int j = i + 1; j < position.count; ++j) {
                if (position.keys[j].v < position.keys[i].v) {
                    for (TrnSpline* s : {&red, &green, &blue, &position}) {
                        std::swap(s->keys[i].v, s->keys[j].v);
                    }
                    std::swap(selection[i], selection[j]);
                    std::swap(before[size_t(i)], before[size_t(j)]);
                    // current follows its key to the new slot; otherwise the drag would carry on
                    // with a different key.
                    if (current == i) {
                        current = j;
                        (owner ? owner : this)->notifyParent(kCurrentChanged, j);
                    } else if (current == j) {
                        current = i;
                        (owner ? owner : this)->notifyParent(kCurrentChanged, i);
                    }
                }
            }
        }
    }
    prepareAll();
    redraw();
    for (int i = 0; i < position.count; ++i) {
        if (isSelected(i) || before[size_t(i)] != i) {
            notifyParent(kPointMoved, i);
        }
    }
    K::setCursor(K::loadCursor(nullptr, K::IDC_SIZEWE));
}

void GradientControl::onMButtonDown(int x, int, uint32_t keys) {
    m_panX = x;
    if (keys & K::MK_CONTROL) {
        // The mode is fixed when the button goes down and kept in style, so letting go of Ctrl
        // during the drag does not change it.
        style |= kCtrlPan;
        notifyParent(kCtrlChangeBegins, 0);
    }
    K::setCapture(hwnd);
}

void GradientControl::onMButtonUp(int, int, uint32_t) {
    // Without the capture there is no drag to end. The flag is cleared only after kCtrlChangeEnds,
    // which pairs with the notification sent on the press.
    if (K::getCapture() != hwnd) {
        return;
    }
    K::releaseCapture();
    if (style & kCtrlPan) {
        notifyParent(kCtrlChangeEnds, 0);
        style &= ~kCtrlPan;
    }
}

void GradientControl::onMouseWheel(int x, int y, uint32_t keys, int delta) {
    // Besides ignoring points outside the control, this makes width at least 1 for the division
    // below.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    const float factor = delta < 0 ? 1.125f : 0.8888889f;
    // Keeps the position under the mouse in place while the extent changes. Scrolling out at the
    // middle of 0..1 gives -0.0625 to 1.0625, with 0.5 still in the middle. The two factors are
    // 9/8 and 8/9, so a step back undoes a step forward, up to rounding.
    const float newOrigin = (1.0f - factor) * extent * (float(x) / float(width)) + origin;
    const float newMax = newOrigin + extent * factor;
    if (keys & K::MK_CONTROL) {
        notifyParent(kCtrlChangeBegins, 0);
        // With Ctrl the keys are scaled together with the range and stay at their columns; without
        // it only the view zooms.
        setRange(0, newOrigin, newMax, true, true);
        notifyParent(kCtrlChangeEnds, 0);
    } else {
        setRange(0, newOrigin, newMax, true, false);
    }
    rebuild();
}

bool GradientControl::onSetCursor(HWND, int hit, int) {
    if (hit != K::HTCLIENT) {
        return false;
    }
    const K::POINT p = getCursorPos();
    K::setCursor(K::loadCursor(nullptr, hitTest(p) >= 0 ? K::IDC_SIZEWE : K::IDC_ARROW));
    return true;
}

void GradientControl::onKeyDown(int key, uint32_t) {
    constexpr int kVkDelete = 0x2E;
    // Ignored while the control holds the mouse, since removing keys during a drag would shift the
    // indices the drag is using.
    if (key == kVkDelete && K::getCapture() != hwnd) {
        deleteSelected();
    }
}

void GradientControl::onPaint(K::PAINTSTRUCT*) {
    if (!pixels) {
        return;
    }
    const bool enabled = K::isWindowEnabled(hwnd);
    const float invGamma = 1.0f / gamma;
    for (int i = 0; i < width; ++i) {
        uint32_t c = 0;
        // A disabled control paints only the odd columns and leaves the even ones black, which
        // dims the strip.
        if (enabled || (i & 1)) {
            float rgb[3];
            colourAt(float(i) * extent / float(width) + origin, rgb);
            for (float& v : rgb) {
                // Gamma affects the display only, not the keys: with gamma 2.2 a channel of 0.5 is
                // shown as about 0.73.
                v = clamp01(std::pow(v, invGamma));
            }
            c = toColorRef(rgb);
        }
        for (int y = 0; y < height; ++y) {
            pixels[size_t(y) * size_t(width) + size_t(i)] = c;
        }
    }
    const uint32_t cyan = K::rgb(0, 255, 255);
    if (enabled && marked[0] != FLT_MAX && marked[1] != FLT_MAX) {
        const float w = float(width) / safeExtent();
        const int a = pixelX(double(marked[0] - origin) * w);
        const int b = pixelX(double(marked[1] - origin) * w);
        const int band = int(float(height) * 0.15f);
        // The marked ends may come in either order, so they are sorted for the band. It covers the
        // top 15 percent, rounded down: 7 rows of 50.
        const int lo = std::min(a, b), hi = std::max(a, b);
        CIWnd::fillRect(lo, 0, hi - lo, band, cyan);
        CIWnd::fillRect(a, 0, 1, height, cyan);
        CIWnd::fillRect(b, 0, 1, height, cyan);
    }
    if (interaction & kRubberBand) {
        drawDashedRect(anchor.x, anchor.y, currentPoint.x, currentPoint.y);
    }
    const uint32_t shadow = K::getSysColor(K::COLOR_BTNSHADOW);
    const uint32_t magenta = K::rgb(255, 0, 255);
    for (int k = 0; k < position.count; ++k) {
        const int x = keyX(k);
        for (int r = 0; r < int(markSize); ++r) {
            const int y = height - 1 - r;
            if (y < 0) {
                break;
            }
            // The marker is a triangle standing on the bottom row. With markSize 5 it reaches 5
            // columns to each side there and 1 column in its fifth and topmost row.
            const int half = int(markSize) - r;
            for (int px = x - half; px <= x + half; ++px) {
                // Clipped by hand because the pixels are written directly: a column outside the
                // strip would land in a neighbouring row or outside the buffer.
                if (px < 0 || px >= width) {
                    continue;
                }
                uint32_t c = isSelected(k) ? magenta : shadow;
                if (px == x - half) {
                    c = 0xFFFFFF;
                } else if (px == x + half) {
                    c = 0;
                }
                pixels[size_t(y) * size_t(width) + size_t(px)] = c;
            }
        }
    }
}

bool GradientControl::loadFile(const std::string& path) {
    FILE* f = K::openCFile(path.c_str(), "rb");
    // Shared exit for every failure before the file is closed below; f may still be null here.
    auto invalid = [&] {
        if (f) {
            std::fclose(f);
        }
        trnMessageBox("Gradient control: Invalid file", 0x10, nullptr, nullptr, nullptr, -1,
                      nullptr);
        return false;
    };
    if (!f) {
        return invalid();
    }
    std::fseek(f, 0, SEEK_END);
    // Used to bound the key count before memory is taken for it. The file needs 8 bytes of header,
    // 16 per key and 8 for the view, so one of 48 bytes can hold (48 - 16) / 16 = 2 keys.
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    int32_t head[2] = {0, 0};
    if (std::fread(head, 4, 2, f) != 2 || head[0] != kFileMagic) {
        return invalid();
    }
    // The count is bounded by what the file holds (the end value need not be there); a gradient
    // without keys loads as one.
    if (head[1] < 0 || int64_t(head[1]) > (int64_t(size) - 16) / 16) {
        return invalid();
    }
    // Everything is read into local storage first, so a short file leaves the current gradient
    // unchanged.
    std::vector<float> keys(size_t(head[1]) * 4);
    float view[2] = {1.0f, 0.0f};
    if (std::fread(keys.data(), 16, size_t(head[1]), f) != size_t(head[1]) ||
        std::fread(view, 4, 2, f) != 2) {
        return invalid();
    }
    std::fclose(f);
    setKeyCount(head[1]);
    for (int i = 0; i < head[1]; ++i) {
        const float* k = &keys[size_t(i) * 4];
        setKeyFloat(i, k[0], k[1], k[2], k[3]);
    }
    // The file stores the extent before the origin, in the order saveFile writes them.
    extent = view[0];
    origin = view[1];
    setCurrent(-1);
    rebuild();
    notifyParent(kAllReplaced, 0);
    notifyParent(kRangeChanged, 0);
    clearSelection();
    return true;
}

bool GradientControl::saveFile(const std::string& path) {
    FILE* f = K::openCFile(path.c_str(), "wb");
    if (!f) {
        trnMessageBox("Gradient control: Can't write to file", 0x10, nullptr, nullptr, nullptr, -1,
                      nullptr);
        return false;
    }
    // Written in the machine's own byte order: magic and count, then position, red, green and blue
    // for each key, the view and a closing zero. Two keys make 8 + 32 + 8 + 4 = 52 bytes, of which
    // loadFile reads the first 48.
    const int32_t head[2] = {kFileMagic, position.count};
    bool ok = writeAll(f, head, sizeof head);
    for (int i = 0; ok && i < position.count; ++i) {
        const float k[4] = {position.keys[i].v, red.keys[i].v, green.keys[i].v, blue.keys[i].v};
        ok = writeAll(f, k, sizeof k);
    }
    const float view[2] = {extent, origin};
    const int32_t end = 0;
    ok = ok && writeAll(f, view, sizeof view) && writeAll(f, &end, sizeof end);
    // fclose stands first so that it runs even after a failed write. Its result counts, because
    // buffered data may reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        trnMessageBox("Gradient control: Can't write to file", 0x10, nullptr, nullptr, nullptr, -1,
                      nullptr);
    }
    return ok;
}

bool registerGradientControlClass(K::HINSTANCE instance) {
    // A window created under this class name gets its own GradientControl from the lambda, so
    // registration has to come before the first such window.
    return CIWnd::registerClass(
        instance, u"trn_color_gradient_control",
        [] { return static_cast<CIWnd*>(new GradientControl()); },
        reinterpret_cast<K::HBRUSH>(uintptr_t(6)));
}

} // namespace TRNUtils
