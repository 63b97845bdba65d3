// Which renderer the host renders with: the module's own renderer classes and the version read
// from the class name of the one whose name carries it.
#pragma once

class Renderer;

struct RendererInfo {
    bool isChecked = false;
    bool isKovaV2OrNewer = false;

    // Reads the production renderer (the host's when none is given): v2 or newer when it is of
    // class (0x62a85dcc, 0x523c3604) and the eighth character of its class name, read alone as
    // a number, is at least 2. isChecked afterwards.
    static void update(RendererInfo& info, Renderer* production = nullptr);
    static bool kovaV2OrNewer(const RendererInfo& info) { return info.isKovaV2OrNewer; }
};

// False for class (0x698a4b98, 0x4edd05f5); true for (0x73bab286, 0x77f8fd0c) or when info
// (updated first when not yet checked) says v2 or newer.
bool isKovaRendererActive(RendererInfo& info, Renderer* production = nullptr);
