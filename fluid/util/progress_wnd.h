// TorvaneProgressWnd: a 400 x 130 tool window with two text lines, a progress bar and a Cancel
// button that is also the progress callback of a long operation. update() shows the elapsed and
// the estimated total time at most every 100 ms of KovaOS::getTickCount and pumps the thread's
// messages (WM_CLOSE and WM_SYSKEYDOWN dropped) until the operation is aborted.
#pragma once

#include "core/progress_callback.h"
#include "fluid/util/ci_wnd.h"

#include <cstdint>

namespace TRNUtils {

class TorvaneProgressWnd : public CIWnd, public KUtils::ProgressCallback {
public:
    explicit TorvaneProgressWnd(HWND owner);
    ~TorvaneProgressWnd() override;

    // ProgressCallback: start, end, set text, set total, set value, the aborted query and
    // setter, the counter reset (answers 0 here), and the display refresh (update).
    void begin() override;
    void end() override;
    void setText(const char* utf8) override;
    int32_t setTotal(int32_t n) override;
    void reportProgress(int32_t value) override;
    bool isAborted() override { return aborted != 0; }
    int32_t pollAbort() override { return aborted; }
    void setAborted(bool a) override { aborted = a ? 1 : 0; }
    int32_t resetTotal() override { return 0; }
    void processMessages() override { update(); }
    bool wantsMessageProcessing() override { return true; }
    KUtils::ProgressCallback* callback() { return this; }
    void update();

    // CIWnd.
    bool usesSurface() override { return false; }
    void onCommand(int id) override;
    KovaOS::LRESULT onCtlColorStatic(HWND control, KovaOS::HDC dc) override;

    HWND owner = nullptr;
    KovaOS::HBRUSH brush = nullptr;
    HWND line1 = nullptr, line2 = nullptr, bar = nullptr;
    int32_t value = 0, total = 0;
    int32_t aborted = 0;
    uint32_t startTime = 0, lastUpdate = 0;

private:
    void stop(); // the owner enabled, the window hidden
    KovaOS::HFONT m_font = nullptr;
    bool m_ownBrush = false;
};

} // namespace TRNUtils
