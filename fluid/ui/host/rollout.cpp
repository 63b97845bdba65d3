/*
 * Runs the three diagram rollouts (fire, smoke colour, smoke opacity) with one dialog class that
 * differs by kind. DlgProc finds the render component through the parameter map's owner;
 * WM_INITDIALOG then builds a curve control over the dialog's placeholder item. Data flows from
 * the parameters to the diagram in updateFromParams, while the integrator listens to the control
 * for changes made there. The expanded window's geometry is kept in the component's records, so it
 * outlives the dialog. WM_CLOSE has to save it before WM_DESTROY tears the diagram down and drops
 * the component.
 */
#include "fluid/ui/host/rollout.h"

#include "core/text_encoding.h"
#include "fluid/cache/frame_data.h"
#include "fluid/render/render_params.h"
#include "fluid/ui/host/expanded_window.h"
#include "fluid/ui/host/global_gui_holder.h"
#include "platform/host/hold.h"
#include "platform/host/hsv_dialog.h"
#include "platform/host/interface.h"
#include "platform/os/win32/shell.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <cfloat>
#include <cstdlib>
#include <new>
#include <vector>

namespace TRNGUI {

namespace {

struct KindRow {
    const char* title;
    const char* sourceParam;
    bool curve;
    bool gradient;
    int endMode;
    const char16_t* resetWord;
    const char* helpPath;
};

// The index is the kind. The order must agree with kindOfMap, the switches on m_kind and the array
// that readSourceChannels fills.
constexpr KindRow kKinds[3] = {
    {"Fire Diagram", "earg", true, true, 1, u"emissive", "/display/KOVA4MAX/Fire+Rollout"},
    {"Smoke Color Diagram", "darg", false, true, 2, u"diffuse",
     "/display/KOVA4MAX/Smoke+Color+Rollout"},
    {"Smoke Opacity Diagram", "targ", true, false, 2, u"transparency",
     "/display/KOVA4MAX/Smoke+Opacity+Rollout"},
};

constexpr const char* kDefaultHelpSite = "https://docs.kova-suite.org";

// One unit per UTF-8 byte plus a terminator always suffices, because the conversion never
// lengthens the text in units.
std::u16string wide(const std::string& text) {
    std::vector<char16_t> buf(text.size() + 1);
    KUtils::utf8ToWide(text.c_str(), buf.data(), int(buf.size()));
    return buf.data();
}

KovaOS::HWND os(HWND h) {
    return reinterpret_cast<KovaOS::HWND>(h);
}

} // namespace

// The placeholder item as a toolkit window; the rollout deletes it.
class RenderRolloutDialogProc::Container final : public GenWnd {
public:
    void Release() override {}
};

// Goes from name to index to id in the block's descriptor. Without a map or block nothing happens,
// and a name that ends in a negative id is skipped.
void RendComponentMaxGUI::enableParam(IParamMap2* map, const char* name, bool on) {
    IParamBlock2* block = map ? map->GetParamBlock() : nullptr;
    if (!block) {
        return;
    }
    const std::u16string w = wide(name);
    const ParamID id = block->GetDesc()->IndextoID(block->GetDesc()->NameToIndex(w.c_str()));
    if (id >= 0) {
        map->Enable(id, on ? TRUE : FALSE);
    }
}

// The outputs are written only on success, so a caller's defaults survive a missing frame or
// channel.
bool RendComponentMaxGUI::channelRange(int channel, float& low, float& high) {
    TorvaneFrameData* frame = loadedFrame();
    float range[2];
    if (!frame || !frame->channelRange(channel, range)) {
        return false;
    }
    low = range[0];
    high = range[1];
    return true;
}

std::string rolloutHelpAddress(int kind) {
    std::string site = kDefaultHelpSite;
    if (const char* s = std::getenv("KOVA_FLUID_HELP_SITE")) {
        const std::string v = s;
        if (v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0) {
            site = v;
        }
    }
    // Each help path begins with a slash, so all trailing ones go first; otherwise the joined
    // address would have doubled slashes.
    while (!site.empty() && site.back() == '/') {
        site.pop_back();
    }
    return kind >= 0 && kind < 3 ? site + kKinds[kind].helpPath : site;
}

// Map ids 1, 2 and 3 become kinds 0, 1 and 2; any other id becomes 3, which DlgProc rejects.
int RenderRolloutDialogProc::kindOfMap(int mapId) {
    return mapId >= 1 && mapId <= 3 ? mapId - 1 : 3;
}

// An unknown kind leaves after the limits are set, without a table row being read.
RenderRolloutDialogProc::RenderRolloutDialogProc(int kind) {
    // Entries 0 and 2 are the low and high ends of one axis, left unbounded; 1 and 3 bound the
    // other to -0.1 to 1.1, a small margin around the range 0 to 1.
    settings.viewLimits[0] = settings.keyLimits[0] = -FLT_MAX;
    settings.viewLimits[2] = settings.keyLimits[2] = FLT_MAX;
    settings.viewLimits[1] = settings.keyLimits[1] = -0.1f;
    settings.viewLimits[3] = settings.keyLimits[3] = 1.1f;
    if (kind < 0 || kind > 2) {
        return;
    }
    m_kind = kind;
    const KindRow& row = kKinds[kind];
    integrator.kind = kind;
    integrator.sourceParamName = row.sourceParam;
    settings.endMode = row.endMode;
    hasCurve = row.curve;
    hasGradient = row.gradient;
    // Matches no real source channel, so the first updateFromParams counts as a source change and
    // fits the view.
    lastSourceChannel = INT32_MAX;
}

// Covers a dialog that never got WM_DESTROY; after a normal teardown the container is null and the
// call does nothing.
RenderRolloutDialogProc::~RenderRolloutDialogProc() {
    destroyDiagram();
}

void RenderRolloutDialogProc::DeleteThis() {
    delete this;
}

void RenderRolloutDialogProc::Update(TimeValue t, Interval&, IParamMap2* map) {
    updateFromParams(t, map);
}

// Reads as 0 while the integrator has no parameters.
int RenderRolloutDialogProc::paramInt(const char* name) const {
    int v = 0;
    if (integrator.params) {
        v = integrator.params->getInt(name, 0.0, 0);
    }
    return v;
}

// Refreshes the window handle and the parameters with each message it can serve, so the integrator
// does not work on stale ones. The component is looked up once and kept until destroyDiagram
// clears it. The result is 0 on all paths.
INT_PTR RenderRolloutDialogProc::DlgProc(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg,
                                         WPARAM wParam, LPARAM) {
    integrator.hwnd = reinterpret_cast<HWND__*>(hWnd);
    if (!renderComponent) {
        IParamBlock2* block = map ? map->GetParamBlock() : nullptr;
        ReferenceMaker* owner = block ? block->GetOwner() : nullptr;
        renderComponent =
            owner
                ? static_cast<RendComponentMaxGUI*>(owner->GetInterface(kRendComponentGUIInterface))
                : nullptr;
        if (!renderComponent) {
            return 0;
        }
    }
    integrator.params = renderComponent->renderParams();
    // Without a map the rollout's own kind is assumed, so such a message passes the check below.
    const int kind = map ? kindOfMap(map->GetMapID()) : m_kind;
    if (kind != m_kind || kind == 3) {
        return 0; // a map this rollout was not made for
    }
    switch (msg) {
    case KovaOS::WM_INITDIALOG:
        initDialog(t, map, hWnd);
        break;
    case KovaOS::WM_DESTROY:
        destroyDiagram();
        break;
    case KovaOS::WM_PAINT:
        if (control) {
            control->InvalidateRect(nullptr, 1);
        }
        break;
    // The expanded state can only be read while the control exists, so it is saved here and not in
    // WM_DESTROY.
    case KovaOS::WM_CLOSE:
        saveRecord();
        break;
    case KovaOS::WM_COMMAND:
        command(KovaOS::loWord(wParam), hWnd);
        break;
    default:
        break;
    }
    // Comes after the switch, so on WM_INITDIALOG the integrator sees the message with the diagram
    // already built and filled.
    integrator.handleMessage(msg, float(t), wParam);
    return 0;
}

// Builds the container, then the control, then restores the expanded copy, and loads the data
// last. An existing container means the diagram is already built, so a repeated WM_INITDIALOG
// changes nothing.
void RenderRolloutDialogProc::initDialog(TimeValue t, IParamMap2* map, HWND hWnd) {
    KovaOS::HWND item = KovaOS::getDlgItem(os(hWnd), kDiagramPlaceholderItem);
    if (!item || container) {
        return;
    }
    GUIHandler* h = GlobalGUIHolder::getGlobalGUIHandler();
    container = new (std::nothrow) Container;
    if (!container) {
        return;
    }
    container->kind = kKindNative;
    h->attachNative(container, reinterpret_cast<NativeHandle>(item));
    if (!container->handler) {
        container->handler = h;
    }
    // A saved record wins. Without one only the position is derived from the host's main window
    // and the size stays at its default.
    if (const RolloutRecord* r = renderComponent->records[m_kind].get()) {
        settings.expandedX = r->x;
        settings.expandedY = r->y;
        settings.expandedWidth = r->width;
        settings.expandedHeight = r->height;
    } else if (Interface* core = GetCOREInterface()) {
        KovaOS::RECT main{};
        if (KovaOS::getWindowRect(os(core->GetMainWindow()), &main)) {
            // A quarter across and a third down: a main window from (0, 0) to (1600, 900) puts the
            // expanded window at (400, 300).
            settings.expandedX = main.left + (main.right - main.left) / 4;
            settings.expandedY = main.top + (main.bottom - main.top) / 3;
        }
    }
    KovaOS::RECT client{};
    KovaOS::getClientRect(item, &client);
    control = new (std::nothrow) TorvaneCurveControl;
    if (!control ||
        !control->create(h, settings, kKinds[m_kind].title, container, 0, 0,
                         client.right - client.left, client.bottom - client.top, hasCurve,
                         hasGradient, new (std::nothrow) TorvaneCurveControlExpandAllocator3dsMax,
                         nullptr)) {
        // Handles a null or half-created control alike, and clears the component so that the next
        // message looks it up again.
        destroyDiagram();
        return;
    }
    if (hasGradient && control->gradient) {
        control->gradient->colorSelector = &colorPicker;
    }
    // Opened before the parameters are read, so the load that follows happens with the copy
    // already in place.
    if (const RolloutRecord* r = renderComponent->records[m_kind].get(); r && r->expanded) {
        control->toggleExpand();
    }
    updateFromParams(t, map);
    // lastSourceChannel outlives a destroyed diagram, so a rebuilt one with the same source would
    // not be fitted by updateFromParams.
    control->fitAll();
}

// Frees the control before the container that is its parent. Does nothing without a container, so
// repeated calls are harmless.
void RenderRolloutDialogProc::destroyDiagram() {
    if (!container) {
        return;
    }
    delete control; // closes an open expanded copy and destroys the control's windows
    control = nullptr;
    container->DestroyWnd();
    // Needed because the container's Release is empty and destroying its window frees no memory.
    delete container;
    container = nullptr;
    renderComponent = nullptr;
}

// Creates the record at the first save and reuses it later; if memory runs out the geometry is
// simply not kept.
void RenderRolloutDialogProc::saveRecord() {
    if (m_kind > 2 || !renderComponent) {
        return;
    }
    std::unique_ptr<RolloutRecord>& r = renderComponent->records[m_kind];
    if (!r) {
        r.reset(new (std::nothrow) RolloutRecord);
        if (!r) {
            return;
        }
    }
    // Brings the control's settings up to date with the open window before they are copied below.
    if (control && control->isExpanded() && control->expanded->control()) {
        control->expanded->control()->saveExpandedGeometry();
    }
    // With no control left, the rollout's own settings stand in.
    const DiagramSettings& s = control ? control->settings : settings;
    r->x = s.expandedX;
    r->y = s.expandedY;
    r->width = s.expandedWidth;
    r->height = s.expandedHeight;
    r->expanded = control && control->isExpanded();
}

void RenderRolloutDialogProc::command(int id, HWND hWnd) {
    if (id == kResetButton) {
        // Begin and Accept bracket the reset so that it becomes a single undo step, named for
        // instance "Reset emissive" for the fire rollout.
        theHold.Begin();
        switch (m_kind) {
        case 0:
            renderComponent->resetFireCurves(-1);
            break;
        case 1:
            renderComponent->resetSmokeColorCurves(-1);
            break;
        default:
            renderComponent->resetSmokeOpacityCurves(-1);
            break;
        }
        theHold.Accept((std::u16string(u"Reset ") + kKinds[m_kind].resetWord).c_str());
        if (control) {
            // The old view may not suit the default keys, so it is fitted again.
            control->fitAll();
        }
    } else if (id == kHelpButton) {
        KovaOS::shellExecute(os(hWnd), u"open", wide(rolloutHelpAddress(m_kind)).c_str(), nullptr,
                             nullptr, 10);
    }
}

// Passes the loaded frame's value range for the chosen source channel to the diagram.
void RenderRolloutDialogProc::updateDiagramRange() {
    if (!control || !renderComponent || !integrator.params) {
        return;
    }
    int channels[3] = {0, 0, 0};
    readSourceChannels(*integrator.params, channels);
    const int channel = channels[m_kind];
    // Low above high stands for no range; it remains when the source is 0 or negative, or the
    // channel has no data.
    float low = FLT_MAX, high = -FLT_MAX;
    if (channel > 0 && !renderComponent->channelRange(channel, low, high)) {
        // Restores the marker in case an overriding channelRange wrote to the outputs before it
        // failed.
        low = FLT_MAX;
        high = -FLT_MAX;
    }
    DiagramSettings s = control->getSettings();
    // Settings are applied only on a real change, as this runs at each parameter update. The
    // rollout's copy is changed too, so a rebuilt control starts with the same range.
    if (low != s.dataRangeLow || high != s.dataRangeHigh) {
        s.dataRangeLow = settings.dataRangeLow = low;
        s.dataRangeHigh = settings.dataRangeHigh = high;
        control->applySettings(s);
    }
}

// Enables the fire controls by source and mode. With mode 2 and mod_et at 0, mod_et can be used
// but ettxt stays off; in other modes both are off. Uses control unchecked, so it may only be
// called after the test in updateFromParams.
void RenderRolloutDialogProc::fireState(IParamMap2* map) {
    const int earg = paramInt("earg");
    const int modE = paramInt("mod_e");
    const int modEt = paramInt("mod_et");
    const int mode = paramInt("fire_opacity_mode");
    renderComponent->enableParam(map, "etxt", earg == 4 || modE != 0);
    renderComponent->enableParam(map, "mod_et", mode == 2);
    renderComponent->enableParam(map, "ettxt", modEt != 0 && mode == 2);
    const std::string modeText = mode == 2 ? "Color and Opacity" : "Color and Intensity";
    const KovaOS::HWND dialog = integrator.hwnd;
    if (KovaOS::getDlgItem(dialog, kFireModeTextItem)) {
        KovaOS::setDlgItemText(dialog, kFireModeTextItem, wide("Remap Grid Channel " + modeText));
    }
    for (int id : kFireOpacityItems) {
        // Items that this dialog lacks are skipped.
        if (KovaOS::HWND item = KovaOS::getDlgItem(dialog, id)) {
            KovaOS::showWindow(item, mode == 2 ? KovaOS::SW_SHOW : KovaOS::SW_HIDE);
        }
    }
    control->setTitle(("Fire " + modeText).c_str());
}

void RenderRolloutDialogProc::smokeColorState(IParamMap2* map) {
    renderComponent->enableParam(map, "dtxt", paramInt("darg") == 4 || paramInt("mod_d") != 0);
}

// Source 4 enables ttxt and disables smoketransp; source 0 enables smoketransp and leaves ttxt to
// mod_t.
void RenderRolloutDialogProc::smokeOpacityState(IParamMap2* map, int source) {
    renderComponent->enableParam(map, "ttxt", source == 4 || paramInt("mod_t") != 0);
    renderComponent->enableParam(map, "smoketransp", source == 0);
}

// Sets the enabled states first, then reads the whole diagram into local objects and changes the
// control only once the outcome is known. A failed read thus never leaves half of a new diagram on
// show.
void RenderRolloutDialogProc::updateFromParams(TimeValue t, IParamMap2* map) {
    if (!renderComponent || !control || !container || !integrator.params) {
        return;
    }
    TorvaneParams& params = *integrator.params;
    updateDiagramRange();
    if (Interface* core = GetCOREInterface()) {
        core->GetCurrentRenderer(false);
    }
    const int source = paramInt(integrator.sourceParamName.c_str());
    // Compared before the new value is stored; the result is used at the end to refit the view.
    const bool sourceChanged = source != lastSourceChannel;
    lastSourceChannel = source;
    switch (m_kind) {
    case 0:
        fireState(map);
        break;
    case 1:
        smokeColorState(map);
        break;
    default:
        smokeOpacityState(map, source);
        break;
    }

    const double time = double(t);
    IxtRamps::MultiCurve curve;
    IxtRamps::Gradient gradient;
    bool ok = true;
    if (hasCurve) {
        // A null result means the source has no parameter names for this kind, which is treated
        // like a failed read.
        const CurveParamNames* n = rolloutCurveNames(m_kind, source);
        ok = n && readMultiCurve(curve, params, time, n->positions, n->values, n->kinds);
    }
    if (ok && hasGradient) {
        const GradientParamNames* n = rolloutGradientNames(m_kind, source);
        ok = n && readCurveFromParams(gradient, params, time, n->positions, n->colours);
    }
    if (!ok) {
        // The integrator is detached before the diagram is emptied, so the blank data cannot reach
        // it as an edit.
        control->clearListeners();
        if (hasCurve) {
            control->setCurve(IxtRamps::MultiCurve{}, true, false);
        }
        if (hasGradient) {
            control->setGradient(IxtRamps::Gradient{}, false, false);
        }
        control->Enable(false);
        control->redraw(true, true, false);
        return;
    }
    // False for fire only, so new fire data does not ask for a refit; the source change below
    // still fits all kinds.
    const bool fit = m_kind != 0;
    bool changed = false;
    // Equal data is not set again, so an update that brings nothing new leaves the diagram
    // undisturbed.
    if (hasCurve && control->curve() &&
        !IxtRamps::MultiCurvePoints::equals(*control->curve(), curve)) {
        control->setCurve(curve, fit, false);
        changed = true;
    }
    if (hasGradient && control->gradientData() &&
        !IxtRamps::Gradient::equals(*control->gradientData(), gradient)) {
        control->setGradient(gradient, fit, false);
        changed = true;
    }
    // The listener goes with every successful read: a failed growth of the list (its one
    // failure state) empties it, and a disabled control comes back with the data.
    control->clearListeners();
    control->addListener(&integrator);
    control->Enable(true);
    if (m_kind == 0) {
        // Fire alone follows the host's display gamma; with gamma correction switched off the
        // factor is 1.
        const float gamma = gammaMgr.IsEnabled() ? gammaMgr.GetDisplayGamma() : 1.0f;
        DiagramSettings s = control->getSettings();
        if (gamma != s.displayGamma) {
            s.displayGamma = settings.displayGamma = gamma;
            control->applySettings(s);
        }
    }
    // Runs after the new data is in place, since the fit depends on it.
    if (sourceChanged) {
        control->fitAll();
    }
    if (changed) {
        control->redraw(true, true, false);
    }
}

} // namespace TRNGUI
