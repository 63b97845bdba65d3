/*
 * Gives a test a window with a device on it and the steps to shade a full target and read the
 * result back. A test builds a DeviceHolder, sets a program with shader(), calls drawQuad() and
 * compares what pixels() returns. Programs arrive as text, which assemble() turns into the tokens
 * that CreatePixelShader takes.
 */
#include "platform/os/d3d9/testing/device_fixture.h"

#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <cstring>

namespace KovaOS::d3d9Test {

DeviceHolder::DeviceHolder(int w, int h, bool depth) : width(w), height(h) {
    window = createWindowEx(0, u"STATIC", u"", 0, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
    d3d = Direct3DCreate9(D3D_SDK_VERSION);
    D3DPRESENT_PARAMETERS pp;
    pp.BackBufferWidth = UINT(w);
    pp.BackBufferHeight = UINT(h);
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = 1;
    // pixels() locks the back buffer directly, which Direct3D 9 allows only when this flag is set.
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp.EnableAutoDepthStencil = depth;
    pp.AutoDepthStencilFormat = depth ? D3DFMT_D32F_LOCKABLE : D3DFMT_UNKNOWN;
    EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp,
                                &device),
              D3D_OK);
    device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    // Position plus one three-component texture coordinate: six floats, 24 bytes, which must match
    // Vertex, since drawQuad passes sizeof(Vertex) as the stride.
    device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0));
}

DeviceHolder::~DeviceHolder() {
    for (IDirect3DPixelShader9* s : shaders_)
        s->Release();
    if (device)
        device->Release();
    if (d3d)
        d3d->Release();
    if (window)
        destroyWindow(window);
}

IDirect3DPixelShader9* DeviceHolder::shader(const std::string& text) {
    std::string errors;
    const std::vector<uint32_t> code = assemble(text, &errors);
    EXPECT_FALSE(code.empty()) << errors;
    if (code.empty())
        return nullptr;
    IDirect3DPixelShader9* s = nullptr;
    EXPECT_EQ(device->CreatePixelShader(code.data(), &s), D3D_OK);
    // The holder owns this reference and releases it in the destructor, so a caller must not
    // release the pointer it gets.
    shaders_.push_back(s);
    device->SetPixelShader(s);
    return s;
}

std::vector<uint32_t> DeviceHolder::pixels() {
    IDirect3DSurface9* back = nullptr;
    std::vector<uint32_t> out;
    if (device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back) != D3D_OK)
        return out;
    D3DLOCKED_RECT r;
    if (back->LockRect(&r, nullptr, 0) == D3D_OK) {
        out.resize(size_t(width) * size_t(height));
        // Pitch may exceed width * 4, so rows are copied one by one. The result is packed: pixel
        // (x, y) is at y * width + x.
        for (int y = 0; y < height; ++y)
            std::memcpy(&out[size_t(y) * size_t(width)],
                        static_cast<uint8_t*>(r.pBits) + size_t(y) * size_t(r.Pitch),
                        size_t(width) * 4);
        back->UnlockRect();
    }
    back->Release();
    return out;
}

void DeviceHolder::drawQuad(D3DCOLOR clear) {
    // In strip order, corners 0-1-2 and 1-2-3 form two triangles sharing the diagonal from top
    // right to bottom left. v grows downwards while y grows upwards.
    const Vertex quad[4] = {{-1, 1, 0.5f, 0, 0, 0},
                            {1, 1, 0.5f, 1, 0, 0},
                            {-1, -1, 0.5f, 0, 1, 0},
                            {1, -1, 0.5f, 1, 1, 0}};
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    device->Clear(0, nullptr, D3DCLEAR_TARGET, clear, 1.0f, 0);
    EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)), D3D_OK);
    device->EndScene();
}

std::vector<uint32_t> assemble(const std::string& text, std::string* errors) {
    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* err = nullptr;
    std::vector<uint32_t> out;
    if (D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 0, &code, &err) ==
        D3D_OK) {
        // The size is in bytes and a token takes four, so 20 bytes give 5 tokens.
        out.resize(code->GetBufferSize() / 4);
        std::memcpy(out.data(), code->GetBufferPointer(), out.size() * 4);
    }
    // Copied before the buffer is released; with no error buffer, *errors is emptied.
    if (errors)
        *errors = err ? static_cast<const char*>(err->GetBufferPointer()) : "";
    if (code)
        code->Release();
    if (err)
        err->Release();
    return out;
}

} // namespace KovaOS::d3d9Test
