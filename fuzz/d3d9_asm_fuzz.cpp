// Arbitrary text through the Direct3D 9 stand-in's ps_3_0 assembler: error lines or a program,
// never a crash or unbounded work. Every program that assembles runs on a 4 x 4 target with a
// 2 x 2 x 2 texture bound to every sampler, under the instruction budget.
#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/win32/window.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace KovaOS;

namespace {

// Aborts instead of returning a failure, so libFuzzer stops and keeps the input; unlike assert, it
// also works in builds with NDEBUG.
void check(bool ok) {
    if (!ok)
        std::abort();
}

// Built once, on the first input, and reused for the whole run: neither the device nor the volume
// is released, and each input changes only the pixel shader.
struct Target {
    IDirect3DDevice9* device = nullptr;
    IDirect3DVolumeTexture9* volume = nullptr;

    Target() {
        HWND window =
            createWindowEx(0, u"STATIC", u"", 0, 0, 0, 4, 4, nullptr, nullptr, nullptr, nullptr);
        IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
        D3DPRESENT_PARAMETERS pp;
        pp.BackBufferWidth = 4;
        pp.BackBufferHeight = 4;
        pp.BackBufferFormat = D3DFMT_A8R8G8B8;
        pp.Windowed = 1;
        pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        check(d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, 0, &pp, &device) == D3D_OK);
        d3d->Release();
        check(device->CreateVolumeTexture(2, 2, 2, 1, 0, D3DFMT_A16B16G16R16, D3DPOOL_MANAGED,
                                          &volume, nullptr) == D3D_OK);
        D3DLOCKED_BOX box;
        check(volume->LockBox(0, &box, nullptr, 0) == D3D_OK);
        // Fills both depth slices, hence twice the slice pitch. Each 16-bit channel becomes
        // 0x7F7F, 32639 of 65535, so samples read about 0.498.
        std::memset(box.pBits, 0x7F, size_t(box.SlicePitch) * 2);
        volume->UnlockBox(0);
        // ps_3_0 can name s0 to s15, so whichever sampler a program declares has a texture behind
        // it.
        for (DWORD s = 0; s < 16; ++s) {
            device->SetTexture(s, volume);
            device->SetSamplerState(s, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
        }
        device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        // Must match Vertex field for field: 12 bytes of position, 12 of t0 and 16 of t1 make the
        // 40-byte stride given to the draw.
        device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX2 | D3DFVF_TEXCOORDSIZE3(0) |
                       D3DFVF_TEXCOORDSIZE4(1));
    }
};

struct Vertex {
    float x, y, z, t0[3], t1[4];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    const HRESULT hr = D3DXAssembleShader(reinterpret_cast<const char*>(data), UINT(size), nullptr,
                                          nullptr, 0, &code, &errors);
    if (hr != D3D_OK) {
        // A refusal has one permitted shape: this code, no program and an error buffer.
        check(hr == D3DXERR_INVALIDDATA && code == nullptr && errors != nullptr);
        const char* text = static_cast<const char*>(errors->GetBufferPointer());
        // The buffer size includes the terminator, so a NUL inside the message would fail here
        // too.
        check(std::strlen(text) + 1 == errors->GetBufferSize());
        errors->Release();
        return 0;
    }
    check(errors == nullptr);
    IDirect3DPixelShader9* shader = nullptr;
    check(target.device->CreatePixelShader(static_cast<const DWORD*>(code->GetBufferPointer()),
                                           &shader) == D3D_OK);
    code->Release();
    target.device->SetPixelShader(shader);
    // In strip order the corners span -1 to 1 on both axes, covering the target; t1 goes negative
    // and above 1 to exercise texture addressing.
    const Vertex quad[4] = {{-1, 1, 0.5f, {0, 0, 0}, {1, 2, 3, 4}},
                            {1, 1, 0.5f, {1, 0, 0}, {-1, 0, 1, 2}},
                            {-1, -1, 0.5f, {0, 1, 0.5f}, {0, 0, 0, 0}},
                            {1, -1, 0.5f, {1, 1, 1}, {5, -5, 0.25f, 1}}};
    target.device->BeginScene();
    check(target.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)) == D3D_OK);
    target.device->EndScene();
    // Drops only the harness's reference; the device holds its own until the next input sets
    // another shader.
    shader->Release();
    return 0;
}
