/*
 * Plays the colour dialog from a queue of prepared answers, with no window. Each HSVDlg_Do call
 * records its title and starting colour, takes the oldest answer, reports its colours to the
 * callback and ends as OK or Cancel. The queue, the recorded calls and the redraw count share one
 * state.
 */
#include "platform/host/hsv_dialog.h"

#include <deque>
#include <mutex>

GammaMgr gammaMgr;

namespace KovaHost {

namespace {

struct Answer {
    std::vector<AColor> colours;
    bool ok = false;
};

struct State {
    std::mutex lock;
    std::deque<Answer> answers;
    std::vector<HsvCall> calls;
    int redraws = 0;
};

State& state() {
    static State s;
    return s;
}

} // namespace

void queueHsvAnswer(const std::vector<AColor>& colours, bool ok) {
    std::lock_guard<std::mutex> hold(state().lock);
    state().answers.push_back({colours, ok});
}

const std::vector<HsvCall>& hsvCalls() {
    return state().calls;
}

void clearHsvCalls() {
    std::lock_guard<std::mutex> hold(state().lock);
    state().calls.clear();
    state().answers.clear();
}

void redrawViewsNow() {
    std::lock_guard<std::mutex> hold(state().lock);
    ++state().redraws;
}

int redrawViewsRequests() {
    std::lock_guard<std::mutex> hold(state().lock);
    return state().redraws;
}

} // namespace KovaHost

int HSVDlg_Do(HWND, AColor* colour, IPoint2*, HSVCallback* callback, const MCHAR* title) {
    KovaHost::Answer answer;
    {
        KovaHost::State& s = KovaHost::state();
        std::lock_guard<std::mutex> hold(s.lock);
        s.calls.push_back(
            {title ? std::u16string(title) : std::u16string(), colour ? *colour : AColor()});
        // With nothing queued the default answer stays: no colours and ok false, so the dialog
        // ends as cancelled.
        if (!s.answers.empty()) {
            answer = s.answers.front();
            s.answers.pop_front();
        }
    }
    // The callback runs without the lock: it may open the dialog again.
    for (size_t i = 0; i < answer.colours.size(); ++i) {
        if (callback) {
            // The flag is true for the last colour only, such as the third of three.
            callback->ColorChanged(answer.colours[i], i + 1 == answer.colours.size());
        }
    }
    if (answer.ok) {
        // An OK without colours keeps the caller's colour.
        if (colour && !answer.colours.empty()) {
            *colour = answer.colours.back();
        }
        if (callback) {
            callback->OnOK();
        }
        return 1;
    }
    if (callback) {
        callback->OnCancel();
    }
    return 0;
}
