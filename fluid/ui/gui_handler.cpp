/*
 * Gives the handler's non-pure slots their base behaviour. Most do nothing or return a fixed
 * answer; the others keep sizeMode in the object or write to the record returned by
 * TRNUtils::getUiScale(), which is shared beyond this handler.
 */
#include "fluid/ui/gui_handler.h"

#include "fluid/util/ui_scale.h"

namespace TRNGUI {

int GUIHandler::setStayOnTop(GenWnd*, int) {
    return 0;
}

int GUIHandler::setSysColorOverride(int, int) {
    return -1;
}

void GUIHandler::processEvents_All(int) {}

void GUIHandler::processPendingEvents() {}

void GUIHandler::processPendingEventsAgain() {}

void GUIHandler::setFileDialogDelegate(FileDialogDelegate*) {}

void GUIHandler::unnamedSlot83() {}

void GUIHandler::setIconFromPixels(GenWnd*, const uint8_t*, int, int) {}

int GUIHandler::getSizeMode() {
    return sizeMode ? sizeMode : 1;
}

void GUIHandler::setSizeMode(const int* mode) {
    if (mode) {
        sizeMode = *mode;
    }
}

void GUIHandler::setUiScale(float scale) {
    // NaN fails the comparison and becomes 1 as well.
    TRNUtils::getUiScale().scaleFactor = scale >= 1.0f ? scale : 1.0f;
}

void GUIHandler::setUiFontSize(int size) {
    TRNUtils::getUiScale().fontSizeOverride = size;
}

// Asks the implementation through the virtual getDefaultFont. If that returns anything but 0,
// defaultFontSize keeps its earlier value and the caller gets the code.
int GUIHandler::takeUiFontSizeFromSystem() {
    FontDesc font;
    const int result = getDefaultFont(&font);
    if (result == 0) {
        TRNUtils::getUiScale().defaultFontSize = font.pointSize;
    }
    return result;
}

bool GUIHandler::isGuiThread() {
    return false;
}

void GUIHandler::unnamedSlot92() {}

} // namespace TRNGUI
