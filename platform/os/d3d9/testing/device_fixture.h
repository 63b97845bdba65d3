// What the device tests share: a window with a device on it, assembling a text into a shader,
// a full-target quad, and reading the back buffer back.
#pragma once

#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KovaOS::d3d9Test {

struct DeviceHolder {
    HWND window = nullptr;
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    int width = 0, height = 0;

    // A window of width x height client pixels and a device with a lockable back buffer of
    // that size (and the automatic D32F depth buffer when depth is set).
    DeviceHolder(int width, int height, bool depth = false);
    ~DeviceHolder();
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;

    // Assembles text (failing the test with its error lines when it does not) and sets it.
    IDirect3DPixelShader9* shader(const std::string& text);
    // The back buffer as 0xAARRGGBB words, rows top to bottom.
    std::vector<uint32_t> pixels();
    // Clears, draws the quad over the whole target (texture coordinates (u, v, 0) from (0, 0)
    // at the top left, z 0.5) between BeginScene and EndScene.
    void drawQuad(D3DCOLOR clear = 0);

private:
    std::vector<IDirect3DPixelShader9*> shaders_;
};

// Assembles a text; the code buffer's tokens, or empty with the error text in *errors.
std::vector<uint32_t> assemble(const std::string& text, std::string* errors = nullptr);

struct Vertex {
    float x, y, z, u, v, w;
};

} // namespace KovaOS::d3d9Test
