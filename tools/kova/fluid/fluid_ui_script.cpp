#include "tools/kova/fluid/fluid_ui_script.h"

#include "tools/kova/command.h"

#include <wx/defs.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kovatool::fluidui {

TRNGUI::GUIHandler* g_handler = nullptr;

void onGui(const std::function<void()>& f) {
    struct Call final : TRNGUI::ExecuteCallback {
        const std::function<void()>& f;
        explicit Call(const std::function<void()>& f) : f(f) {}
        void execute(TRNGUI::GUIHandler*) override { f(); }
    } call(f);
    g_handler->execCallback(&call, 1);
}

void settle(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    onGui([] {});
}

std::vector<std::string> readScript(const std::string& path) {
    std::vector<std::string> lines;
    if (path.empty()) {
        return lines;
    }
    std::ifstream in(path);
    if (!in) {
        usageError("cannot read the script " + path);
    }
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l[0] != '#') {
            lines.push_back(l);
        }
    }
    return lines;
}

int number(std::istringstream& in, const std::string& line) {
    std::string word;
    if (!(in >> word)) {
        usageError("script line '" + line + "' is missing a number");
    }
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 0);
    if (*end || v < -100000 || v > 100000000) {
        usageError("script line '" + line + "': '" + word + "' is not a number");
    }
    return int(v);
}

int keyCode(const std::string& name) {
    static const std::pair<const char*, int> keys[] = {
        {"enter", WXK_RETURN},      {"return", WXK_RETURN},
        {"tab", WXK_TAB},           {"backspace", WXK_BACK},
        {"escape", WXK_ESCAPE},     {"left", WXK_LEFT},
        {"right", WXK_RIGHT},       {"up", WXK_UP},
        {"down", WXK_DOWN},         {"pageup", WXK_PAGEUP},
        {"pagedown", WXK_PAGEDOWN}, {"delete", WXK_DELETE},
    };
    for (const auto& k : keys) {
        if (name == k.first) {
            return k.second;
        }
    }
    if (name.size() == 1) {
        return name[0];
    }
    usageError("key '" + name + "' is not a key name");
}

} // namespace kovatool::fluidui
