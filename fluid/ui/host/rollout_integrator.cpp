/*
 * Turns edits made in a diagram into writes of the matching parameter arrays, grouped into undo
 * steps. A notification keeps a pointer to the edited curve or gradient and sends a message to
 * hwnd; that window's procedure must pass it to handleMessage, which opens the hold, writes and
 * accepts. The array names come from the kind and the source channel as they are at the moment of
 * the write, so kind, sourceParamName, params and hwnd have to be set before the first edit.
 * Without matching names or readable stored data, the write is skipped.
 */
#include "fluid/ui/host/rollout_integrator.h"

#include "fluid/render/render_params.h"
#include "platform/host/hold.h"
#include "platform/os/win32/window.h"

namespace TRNGUI {

// The pointer is stored before the send because sendMessage returns only after the procedure has
// run, and handleMessage ignores the message while curve is null. The curve is borrowed, not
// copied.
void DiagramIntegratorMax::curveChanged(IxtRamps::MultiCurve& c, int phase) {
    curve = &c;
    if (hwnd) {
        KovaOS::sendMessage(hwnd, kCurveChangedMessage, KovaOS::WPARAM(phase), 0);
    }
}

void DiagramIntegratorMax::gradientChanged(IxtRamps::Gradient& g, int phase) {
    gradient = &g;
    if (hwnd) {
        KovaOS::sendMessage(hwnd, kGradientChangedMessage, KovaOS::WPARAM(phase), 0);
    }
}

// With both pointers null, a message that still arrives is ignored by handleMessage. kind and
// params stay, but hwnd must be set again before edits are written.
void DiagramIntegratorMax::detach() {
    curve = nullptr;
    gradient = nullptr;
    hwnd = nullptr;
}

namespace {

// Channel codes 1, 2, 3, 10 and their name letters.
int channelSlot(int channel) {
    // The result indexes the four-row tables below, so channel 10 gives row 3. Callers must test
    // for -1 before indexing.
    switch (channel) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 10:
        return 3;
    default:
        return -1;
    }
}

// Rows follow channelSlot's order: 1, 2, 3, 10. Changing one without the other would write edits
// into another channel's arrays.
constexpr CurveParamNames kFireCurves[4] = {
    {"epower_t.epower_t_p", "epower_t.epower_t_v", "epower_t.epower_t_i"},
    {"epower_s.epower_s_p", "epower_s.epower_s_v", "epower_s.epower_s_i"},
    {"epower_v.epower_v_p", "epower_v.epower_v_v", "epower_v.epower_v_i"},
    {"epower_f.epower_f_p", "epower_f.epower_f_v", "epower_f.epower_f_i"},
};
constexpr CurveParamNames kOpacityCurves[4] = {
    {"tpower_t.tpower_t_p", "tpower_t.tpower_t_v", "tpower_t.tpower_t_i"},
    {"tpower_s.tpower_s_p", "tpower_s.tpower_s_v", "tpower_s.tpower_s_i"},
    {"tpower_v.tpower_v_p", "tpower_v.tpower_v_v", "tpower_v.tpower_v_i"},
    {"tpower_f.tpower_f_p", "tpower_f.tpower_f_v", "tpower_f.tpower_f_i"},
};
constexpr GradientParamNames kFireGradients[4] = {
    {"ecolor_t.ecolor_tp", "ecolor_t.ecolor_tc"},
    {"ecolor_s.ecolor_sp", "ecolor_s.ecolor_sc"},
    {"ecolor_v.ecolor_vp", "ecolor_v.ecolor_vc"},
    {"ecolor_f.ecolor_fp", "ecolor_f.ecolor_fc"},
};
constexpr GradientParamNames kSmokeGradients[4] = {
    {"dcolor_t.dcolor_tp", "dcolor_t.dcolor_tc"},
    {"dcolor_s.dcolor_sp", "dcolor_s.dcolor_sc"},
    {"dcolor_v.dcolor_vp", "dcolor_v.dcolor_vc"},
    {"dcolor_f.dcolor_fp", "dcolor_f.dcolor_fc"},
};

} // namespace

const CurveParamNames* rolloutCurveNames(int kind, int channel) {
    const int slot = channelSlot(channel);
    if (slot < 0) {
        return nullptr;
    }
    return kind == 0 ? &kFireCurves[slot] : kind == 2 ? &kOpacityCurves[slot] : nullptr;
}

const GradientParamNames* rolloutGradientNames(int kind, int channel) {
    const int slot = channelSlot(channel);
    if (slot < 0) {
        return nullptr;
    }
    return kind == 0 ? &kFireGradients[slot] : kind == 1 ? &kSmokeGradients[slot] : nullptr;
}

// Missing parameters or an empty name give 0, which has no slot, so the name lookup returns null
// and nothing is written. The channel is read at 0.0, not at the edit's time.
int RenderDiagramIntegratorMax::sourceChannel() const {
    return params && !sourceParamName.empty() ? params->getInt(sourceParamName.c_str(), 0.0, 0) : 0;
}

void RenderDiagramIntegratorMax::writeCurve(const IxtRamps::MultiCurve& c, float time) {
    const CurveParamNames* names = params ? rolloutCurveNames(kind, sourceChannel()) : nullptr;
    IxtRamps::MultiCurve stored;
    if (!names ||
        !readMultiCurve(stored, *params, time, names->positions, names->values, names->kinds)) {
        return;
    }
    const int n = c.pointCount();
    // A new count is set on all three arrays first, so they stay parallel and index i exists in
    // each. Going from 2 to 3 points makes three setCount calls and then nine element writes.
    const bool all = stored.pointCount() != n;
    if (all) {
        params->setCount(names->positions, n);
        params->setCount(names->values, n);
        params->setCount(names->kinds, n);
    }
    // A failed write is the parameter interface's to report; the loop goes on.
    for (int i = 0; i < n; ++i) {
        // Testing all first matters: stored may be shorter than c, and its elements may be read
        // only when the counts agree.
        if (all || stored.x[i] != c.x[i]) {
            params->setFloat(names->positions, time, c.x[i], i);
        }
        if (all || stored.y[i] != c.y[i]) {
            params->setFloat(names->values, time, c.y[i], i);
        }
        if (all || stored.types[i] != c.types[i]) {
            params->setInt(names->kinds, time, int(c.types[i]), i);
        }
    }
}

void RenderDiagramIntegratorMax::writeGradient(const IxtRamps::Gradient& g, float time) {
    const GradientParamNames* names =
        params ? rolloutGradientNames(kind, sourceChannel()) : nullptr;
    IxtRamps::Gradient stored;
    if (!names || !readCurveFromParams(stored, *params, time, names->positions, names->colours)) {
        return;
    }
    const int n = g.keyCount();
    const bool all = stored.keyCount() != n;
    if (all) {
        params->setCount(names->positions, n);
        params->setCount(names->colours, n);
    }
    for (int i = 0; i < n; ++i) {
        if (all || stored.positions.keys[i].v != g.positions.keys[i].v) {
            params->setFloat(names->positions, time, g.positions.keys[i].v, i);
        }
        const float rgb[3] = {g.colours[0].keys[i].v, g.colours[1].keys[i].v,
                              g.colours[2].keys[i].v};
        // A key's colour is one three-part parameter, so a change in one component rewrites all
        // three. Starting from all also keeps the loop from reading stored keys that don't exist.
        bool differs = all;
        for (int k = 0; k < 3; ++k) {
            differs = differs || stored.colours[k].keys[i].v != rgb[k];
        }
        if (differs) {
            params->setPoint3(names->colours, time, rgb, i);
        }
    }
}

void RenderDiagramIntegratorMax::handleMessage(uint32_t msg, float time, uintptr_t wParam) {
    const int phase = int(wParam);
    // The dialog may pass on every message it gets, so both the number and a known object are
    // required before anything is done.
    const bool curveMessage = msg == kCurveChangedMessage && curve;
    const bool gradientMessage = msg == kGradientChangedMessage && gradient;
    if (!curveMessage && !gradientMessage) {
        return;
    }
    // The hold has to be open before the write for the write to be undoable. A drag sends 0, then
    // 1 for each move, then 2; phase 3 passes both this test and the closing one, so a single call
    // begins, writes and accepts.
    if ((phase == 0 || phase == 3) && !theHold.Holding()) {
        theHold.Begin();
    }
    if (curveMessage) {
        writeCurve(*curve, time);
    } else {
        writeGradient(*gradient, time);
    }
    if ((phase == 2 || phase == 3) && theHold.Holding()) {
        theHold.Accept(curveMessage ? u"Curve Parameter Change" : u"Gradient Parameter Change");
    }
}

} // namespace TRNGUI
