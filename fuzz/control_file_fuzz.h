// Shared by the diagram and gradient file harnesses: the bytes as a file, a quiet host (no
// message box waits for an answer), and one paint of the control on a surface of its own.
#pragma once

#include "fluid/util/ci_wnd.h"
#include "fluid/util/host_answers.h"
#include "platform/os/win32/window.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace fuzzing {

class QuietHost : public TRNUtils::MessageHost {
public:
    KovaOS::HWND mainWindow() override { return nullptr; }
    bool isQuiet() override { return true; }
    const TRNUtils::HostColors* colorManager() override { return nullptr; }
};

inline std::string writeInput(const char* stem, const uint8_t* data, size_t size) {
    static const std::string path =
        std::string("/tmp/kova_") + stem + "_fuzz_" + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

inline void setUp() {
    static QuietHost host;
    TRNUtils::setMessageHost(&host);
    KovaOS::setDiagnosticSink([](const std::string&) {});
}

// Paints a windowless control once onto a small surface.
inline void paintOnce(TRNUtils::CIWnd& control) {
    if (control.resizeSurface(48, 24)) {
        control.onPaint(nullptr);
    }
}

} // namespace fuzzing
