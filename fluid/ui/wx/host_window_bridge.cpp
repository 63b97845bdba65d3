#include "fluid/ui/wx/host_window_bridge.h"

#include "core/text_encoding.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace TRNGUI {

namespace {

using KovaOS::HWND;

std::string utf8(const std::u16string& text) {
    std::vector<char> buf(text.size() * 3 + 1);
    KUtils::wideToUtf8(text.c_str(), buf.data(), int(buf.size()));
    return buf.data();
}

std::map<HWND, wxWindow*>& table() {
    static std::map<HWND, wxWindow*> bound;
    return bound;
}

// The HWND's procedure's minimum track size; 0 x 0 when it sets none.
wxSize minimumOf(HWND hwnd) {
    KovaOS::MinMaxInfo info{};
    KovaOS::sendMessage(hwnd, KovaOS::WM_GETMINMAXINFO, 0, reinterpret_cast<KovaOS::LPARAM>(&info));
    return {info.ptMinTrackSize.x, info.ptMinTrackSize.y};
}

class BridgeFrame final : public wxFrame {
public:
    BridgeFrame(HWND hwnd, const wxString& title, const wxSize& client)
        : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                  wxDEFAULT_FRAME_STYLE),
          m_hwnd(hwnd) {
        SetClientSize(client);
        const wxSize minimum = minimumOf(hwnd);
        if (minimum.x > 0 || minimum.y > 0) {
            SetMinSize(minimum);
        }
        KovaOS::RECT r{};
        if (KovaOS::getWindowRect(hwnd, &r)) {
            Move(r.left, r.top);
        }
        Bind(wxEVT_MOVE, [this](wxMoveEvent& e) {
            reflect();
            e.Skip();
        });
        Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
            reflect();
            e.Skip();
        });
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
            // The HWND's procedure decides; its default destroys the window, then this frame.
            if (e.CanVeto()) {
                e.Veto();
            }
            KovaOS::sendMessage(m_hwnd, KovaOS::WM_CLOSE, 0, 0);
            HostWindowBridge::sweep();
        });
    }

private:
    // The frame's place and size into the HWND: kovawin sends WM_MOVE and WM_SIZE as they
    // change.
    void reflect() {
        if (!KovaOS::isWindow(m_hwnd) || m_reflecting) {
            return;
        }
        m_reflecting = true;
        // The HWND's client area is the frame's: its window rectangle from the client size
        // with the HWND's own frame metrics.
        const wxPoint p = GetPosition();
        const wxSize c = GetClientSize();
        KovaOS::RECT r{0, 0, c.x, c.y};
        KovaOS::adjustWindowRectEx(
            &r, uint32_t(KovaOS::getWindowLongPtr(m_hwnd, KovaOS::GWL_STYLE)), false,
            uint32_t(KovaOS::getWindowLongPtr(m_hwnd, KovaOS::GWL_EXSTYLE)));
        KovaOS::moveWindow(m_hwnd, p.x, p.y, r.right - r.left, r.bottom - r.top, false);
        m_reflecting = false;
    }

    HWND m_hwnd;
    bool m_reflecting = false;
};

// Sweeps now and then, so a window whose HWND went without the bridge being used again goes.
class SweepTimer final : public wxTimer {
public:
    void Notify() override {
        HostWindowBridge::sweep();
        if (table().empty()) {
            Stop();
        }
    }
};

SweepTimer& sweepTimer() {
    static SweepTimer* timer = new SweepTimer; // lives as long as wx does
    return *timer;
}

} // namespace

wxWindow* HostWindowBridge::find(HWND__* hwnd) {
    sweep();
    auto it = table().find(hwnd);
    return it == table().end() ? nullptr : it->second;
}

wxWindow* HostWindowBridge::bind(HWND__* hwnd) {
    if (wxWindow* w = find(hwnd)) {
        return w;
    }
    if (!hwnd || !KovaOS::isWindow(hwnd)) {
        return nullptr;
    }
    const HWND parent = KovaOS::getParent(hwnd);
    KovaOS::RECT client{};
    KovaOS::getClientRect(hwnd, &client);
    const wxSize size(client.right - client.left, client.bottom - client.top);
    wxWindow* w = nullptr;
    const uint32_t style = uint32_t(KovaOS::getWindowLongPtr(hwnd, KovaOS::GWL_STYLE));
    if (parent && (style & KovaOS::WS_CHILD)) {
        wxWindow* frame = bind(parent);
        if (!frame) {
            return nullptr;
        }
        // The child's rectangle in its parent's client area.
        KovaOS::POINT origin{0, 0}, parentOrigin{0, 0};
        KovaOS::clientToScreen(hwnd, &origin);
        KovaOS::clientToScreen(parent, &parentOrigin);
        w = new wxPanel(frame, wxID_ANY,
                        wxPoint(origin.x - parentOrigin.x, origin.y - parentOrigin.y), size);
    } else {
        w = new BridgeFrame(hwnd, wxString::FromUTF8(utf8(KovaOS::getWindowText(hwnd))), size);
    }
    table()[hwnd] = w;
    if (!sweepTimer().IsRunning()) {
        sweepTimer().Start(100);
    }
    return w;
}

int HostWindowBridge::sweep() {
    std::vector<wxWindow*> gone;
    for (auto it = table().begin(); it != table().end();) {
        if (!KovaOS::isWindow(it->first)) {
            gone.push_back(it->second);
            it = table().erase(it);
        } else {
            ++it;
        }
    }
    if (gone.empty()) {
        return 0;
    }
    const auto inside = [&](wxWindow* w) {
        for (wxWindow* p = w->GetParent(); p; p = p->GetParent()) {
            if (std::find(gone.begin(), gone.end(), p) != gone.end()) {
                return true;
            }
        }
        return false;
    };
    // Panels inside a frame that goes, go with it (their HWND may still be there).
    for (auto it = table().begin(); it != table().end();) {
        it = inside(it->second) ? table().erase(it) : std::next(it);
    }
    int dropped = 0;
    for (wxWindow* w : gone) {
        if (!inside(w)) {
            w->Destroy();
        }
        ++dropped;
    }
    return dropped;
}

size_t HostWindowBridge::count() {
    return table().size();
}

} // namespace TRNGUI
