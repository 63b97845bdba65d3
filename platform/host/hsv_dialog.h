// The host's colour dialog and display gamma as a module sees them. The dialog is answered from
// a script queue (nothing is shown): each call records its title and starting colour, reports
// the queued colours to the callback, then OK or Cancel; an empty queue cancels at once.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/max_types.h"
#include "platform/host/paramblock.h"

#include <string>
#include <vector>

// Told of the user's choices while the dialog is open.
class HSVCallback {
public:
    virtual ~HSVCallback() = default;
    virtual void ColorChanged(AColor col, BOOL buttonUp) = 0;
    virtual void OnOK() {}
    virtual void OnCancel() {}
};

// Opens the dialog over owner with colour (in: the start; out: the answer when OK); position
// may be null. 1 on OK, 0 on Cancel.
int HSVDlg_Do(HWND owner, AColor* colour, IPoint2* position, HSVCallback* callback,
              const MCHAR* title);

// The display gamma the host applies to colour swatches.
class GammaMgr {
public:
    float GetDisplayGamma() const { return dispGamma; }
    BOOL IsEnabled() const { return enable; }
    float dispGamma = 2.2f;
    BOOL enable = FALSE;
};
extern GammaMgr gammaMgr;

namespace KovaHost {

// The next dialog's answer: the colours the user previews in turn, then OK or Cancel.
void queueHsvAnswer(const std::vector<AColor>& colours, bool ok);
struct HsvCall {
    std::u16string title;
    AColor initial;
};
const std::vector<HsvCall>& hsvCalls();
void clearHsvCalls();

// Requests to redraw the viewports at the current time (none are drawn here); counted.
void redrawViewsNow();
int redrawViewsRequests();

} // namespace KovaHost
