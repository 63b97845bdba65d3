// A software Direct3D 9 device: the interfaces, records and constants the previews call, under
// Direct3D 9's names. The device rasterises with the fixed-function transform and runs
// shader-model-3 pixel programs (d3dx9.h assembles them); Present copies the back buffer into a
// window's client pixels through the window layer. Numeric values are Windows' where callers
// might compare them; the HRESULTs are exactly Windows'. README.md states the rules.
#pragma once

#include "platform/os/win32/window_class.h"

#include <cstdint>

namespace KovaOS {

using HRESULT = int32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using D3DCOLOR = uint32_t; // 0xAARRGGBB
using HANDLE = void*;

constexpr HRESULT D3D_OK = 0;
constexpr HRESULT D3DERR_DEVICELOST = HRESULT(0x88760868u);
constexpr HRESULT D3DERR_DEVICENOTRESET = HRESULT(0x88760869u);
constexpr HRESULT D3DERR_INVALIDCALL = HRESULT(0x8876086Cu);
constexpr HRESULT D3DERR_NOTAVAILABLE = HRESULT(0x8876086Au);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT D3DXERR_INVALIDDATA = HRESULT(0x88760B59u);

// Tests the sign alone: error codes have the top bit set, so 0x8876086C becomes -2005530516 as an
// int32_t.
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
// Positive codes count as success too, so this accepts more than a comparison with D3D_OK.
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}

constexpr UINT D3D_SDK_VERSION = 32;
constexpr UINT D3DADAPTER_DEFAULT = 0;

enum D3DDEVTYPE : uint32_t { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 };

constexpr DWORD D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
constexpr DWORD D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
constexpr DWORD D3DCREATE_MIXED_VERTEXPROCESSING = 0x80;

enum D3DFORMAT : uint32_t {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_A16B16G16R16 = 36,
    D3DFMT_D32F_LOCKABLE = 82,
    D3DFMT_R32F = 114,
    D3DFMT_A32B32G32R32F = 116,
};

enum D3DPOOL : uint32_t { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2 };

enum D3DSWAPEFFECT : uint32_t {
    D3DSWAPEFFECT_DISCARD = 1,
    D3DSWAPEFFECT_FLIP = 2,
    D3DSWAPEFFECT_COPY = 3
};
enum D3DMULTISAMPLE_TYPE : uint32_t { D3DMULTISAMPLE_NONE = 0 };
constexpr DWORD D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1;
enum D3DBACKBUFFER_TYPE : uint32_t { D3DBACKBUFFER_TYPE_MONO = 0 };

// Default construction gives zeros throughout, which is not a usable request as it stands: the
// caller must at least choose a swap effect, and set Windowed for output in a window.
struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth = 0;
    UINT BackBufferHeight = 0; // 0 x 0: the window's client size
    D3DFORMAT BackBufferFormat = D3DFMT_UNKNOWN;
    UINT BackBufferCount = 0;
    D3DMULTISAMPLE_TYPE MultiSampleType = D3DMULTISAMPLE_NONE;
    DWORD MultiSampleQuality = 0;
    // 0 is none of the enumerators, which run from 1 to 3.
    D3DSWAPEFFECT SwapEffect = D3DSWAPEFFECT(0);
    HWND hDeviceWindow = nullptr; // null: the focus window
    BOOL Windowed = 0;
    BOOL EnableAutoDepthStencil = 0;
    D3DFORMAT AutoDepthStencilFormat = D3DFMT_UNKNOWN;
    DWORD Flags = 0;
    UINT FullScreen_RefreshRateInHz = 0;
    UINT PresentationInterval = 0;
};

struct D3DCAPS9 {
    D3DDEVTYPE DeviceType = D3DDEVTYPE_HAL;
    UINT AdapterOrdinal = 0;
    DWORD MaxTextureWidth = 0;
    DWORD MaxTextureHeight = 0;
    DWORD MaxVolumeExtent = 0;
    DWORD MaxSimultaneousTextures = 0;
    DWORD PixelShaderVersion = 0; // 0xFFFF0000 | major << 8 | minor
};
// Major sits above minor, so versions compare as plain integers: (3, 0) gives 0xFFFF0300, which is
// greater than 0xFFFF0200 for (2, 0). minor must stay below 256 or it spills into major.
constexpr DWORD D3DPS_VERSION(DWORD major, DWORD minor) {
    return 0xFFFF0000u | major << 8 | minor;
}

// Indexed m[row][column]. With row vectors, a translation sits in m[3][0] to m[3][2].
struct D3DMATRIX {
    float m[4][4];
};
// Two corners, not a corner and a size.
struct D3DRECT {
    int32_t x1, y1, x2, y2;
};
// Texel (x, y) is at pBits + y * Pitch + x * texel size. Step rows by Pitch, not by the width: a
// row may be longer than its texels, 40 bytes for 10 texels of D3DFMT_A8R8G8B8.
struct D3DLOCKED_RECT {
    int32_t Pitch; // bytes from one row to the next
    void* pBits;
};
// The order matters for brace initialisation: the four sides of the rectangle come first, then the
// depth range.
struct D3DBOX {
    UINT Left, Top, Right, Bottom, Front, Back;
};
// Texel (x, y, z) is at pBits + z * SlicePitch + y * RowPitch + x * texel size.
struct D3DLOCKED_BOX {
    int32_t RowPitch;
    int32_t SlicePitch;
    void* pBits;
};
struct D3DSURFACE_DESC {
    D3DFORMAT Format;
    D3DPOOL Pool;
    UINT Width, Height;
};

// A vertex passes through world, then view, then projection. The values are sparse, so they do not
// serve as indices of a three-entry table.
enum D3DTRANSFORMSTATETYPE : uint32_t {
    D3DTS_VIEW = 2,
    D3DTS_PROJECTION = 3,
    D3DTS_WORLD = 256,
};

// Values have gaps and reach 209, so a table indexed directly by state needs 210 entries. The WRAP
// states are consecutive: D3DRS_WRAP0 + 3 is D3DRS_WRAP3, 131.
enum D3DRENDERSTATETYPE : uint32_t {
    D3DRS_ZENABLE = 7,
    D3DRS_ZWRITEENABLE = 14,
    D3DRS_ALPHATESTENABLE = 15,
    D3DRS_SRCBLEND = 19,
    D3DRS_DESTBLEND = 20,
    D3DRS_CULLMODE = 22,
    D3DRS_ZFUNC = 23,
    D3DRS_ALPHABLENDENABLE = 27,
    D3DRS_WRAP0 = 128,
    D3DRS_WRAP1 = 129,
    D3DRS_WRAP2 = 130,
    D3DRS_WRAP3 = 131,
    D3DRS_WRAP4 = 132,
    D3DRS_WRAP5 = 133,
    D3DRS_WRAP6 = 134,
    D3DRS_WRAP7 = 135,
    D3DRS_BLENDOP = 171,
    // While this is off, alpha is blended with the colour's factors and operation, and the three
    // ALPHA states below have no effect.
    D3DRS_SEPARATEALPHABLENDENABLE = 206,
    D3DRS_SRCBLENDALPHA = 207,
    D3DRS_DESTBLENDALPHA = 208,
    D3DRS_BLENDOPALPHA = 209,
};

enum D3DZBUFFERTYPE : uint32_t { D3DZB_FALSE = 0, D3DZB_TRUE = 1 };

// The new value stands on the left: LESS passes when the new depth is below the stored one. Value
// minus 1 is a bit set of less (1), equal (2) and greater (4): LESSEQUAL is 4, minus 1 is 3, so
// less or equal.
enum D3DCMPFUNC : uint32_t {
    D3DCMP_NEVER = 1,
    D3DCMP_LESS = 2,
    D3DCMP_EQUAL = 3,
    D3DCMP_LESSEQUAL = 4,
    D3DCMP_GREATER = 5,
    D3DCMP_NOTEQUAL = 6,
    D3DCMP_GREATEREQUAL = 7,
    D3DCMP_ALWAYS = 8,
};

// Factors for source and destination, whose products D3DBLENDOP_ADD sums. With SRCALPHA and
// INVSRCALPHA, a source alpha of 0.25 gives 0.25 * source + 0.75 * destination.
enum D3DBLEND : uint32_t {
    D3DBLEND_ZERO = 1,
    D3DBLEND_ONE = 2,
    D3DBLEND_SRCCOLOR = 3,
    D3DBLEND_INVSRCCOLOR = 4,
    D3DBLEND_SRCALPHA = 5,
    D3DBLEND_INVSRCALPHA = 6,
    D3DBLEND_DESTALPHA = 7,
    D3DBLEND_INVDESTALPHA = 8,
    D3DBLEND_DESTCOLOR = 9,
    D3DBLEND_INVDESTCOLOR = 10,
};
enum D3DBLENDOP : uint32_t { D3DBLENDOP_ADD = 1 };

// Seen on the target with y down: clockwise triangles are front faces.
enum D3DCULL : uint32_t { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 };

// 4 is not used here, so a table indexed directly by type needs 8 entries, not 6.
enum D3DSAMPLERSTATETYPE : uint32_t {
    D3DSAMP_ADDRESSU = 1,
    D3DSAMP_ADDRESSV = 2,
    D3DSAMP_ADDRESSW = 3,
    D3DSAMP_MAGFILTER = 5,
    D3DSAMP_MINFILTER = 6,
    D3DSAMP_MIPFILTER = 7,
};
// NONE is meant for D3DSAMP_MIPFILTER, where it turns mipmapping off.
enum D3DTEXTUREFILTERTYPE : uint32_t {
    D3DTEXF_NONE = 0,
    D3DTEXF_POINT = 1,
    D3DTEXF_LINEAR = 2,
};
// For a coordinate of 1.25, WRAP samples at 0.25 while CLAMP stays at the edge texel.
enum D3DTEXTUREADDRESS : uint32_t { D3DTADDRESS_WRAP = 1, D3DTADDRESS_CLAMP = 3 };

// Bits to be combined with |; Clear uses its colour, z and stencil arguments only for the buffers
// named.
constexpr DWORD D3DCLEAR_TARGET = 0x1;
constexpr DWORD D3DCLEAR_ZBUFFER = 0x2;
constexpr DWORD D3DCLEAR_STENCIL = 0x4;

constexpr DWORD D3DFVF_XYZ = 0x002;
// Compare the masked bits as a whole with D3DFVF_XYZ; testing the single bit would also accept
// other position types that contain it.
constexpr DWORD D3DFVF_POSITION_MASK = 0x400E;
constexpr DWORD D3DFVF_TEXCOUNT_MASK = 0xF00;
// Brings the count of texture coordinate sets down to an integer: (D3DFVF_TEX2 & 0xF00) >> 8 is 2.
constexpr DWORD D3DFVF_TEXCOUNT_SHIFT = 8;
constexpr DWORD D3DFVF_TEX0 = 0x000;
constexpr DWORD D3DFVF_TEX1 = 0x100;
constexpr DWORD D3DFVF_TEX2 = 0x200;
// Two-bit codes for the floats in a coordinate set, not the number itself. Two floats is code 0,
// so a set without a size flag has two.
constexpr DWORD D3DFVF_TEXTUREFORMAT2 = 0;
constexpr DWORD D3DFVF_TEXTUREFORMAT1 = 3;
constexpr DWORD D3DFVF_TEXTUREFORMAT3 = 1;
constexpr DWORD D3DFVF_TEXTUREFORMAT4 = 2;
// Set i keeps its code in bits 16 + 2i and 17 + 2i: for i = 1 this is 3 << 18, 0xC0000. i must be
// at most 7, since 8 would shift by the full 32 bits.
constexpr DWORD D3DFVF_TEXCOORDSIZE1(DWORD i) {
    return D3DFVF_TEXTUREFORMAT1 << (i * 2 + 16);
}
// The index is ignored because code 0 is the same in any position; it is taken so that the four
// helpers are called alike.
constexpr DWORD D3DFVF_TEXCOORDSIZE2(DWORD) {
    return D3DFVF_TEXTUREFORMAT2;
}
constexpr DWORD D3DFVF_TEXCOORDSIZE3(DWORD i) {
    return D3DFVF_TEXTUREFORMAT3 << (i * 2 + 16);
}
// D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE4(0) is 0x20102: 3 position floats and 4
// coordinate floats, a vertex of 28 bytes.
constexpr DWORD D3DFVF_TEXCOORDSIZE4(DWORD i) {
    return D3DFVF_TEXTUREFORMAT4 << (i * 2 + 16);
}

// n triangles take 3n vertices as a list but n + 2 as a strip, so two triangles need 6 or 4. In a
// strip the winding order alternates, and culling allows for that.
enum D3DPRIMITIVETYPE : uint32_t { D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLESTRIP = 5 };

enum D3DRESOURCETYPE : uint32_t {
    D3DRTYPE_SURFACE = 1,
    D3DRTYPE_TEXTURE = 3,
    D3DRTYPE_VOLUMETEXTURE = 4,
};

// The reference-counted base of every object: Release at 0 destroys it.
class IUnknown {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected, so deleting through an interface pointer does not compile and Release remains the
    // way to let go.
    virtual ~IUnknown() = default;
};

class IDirect3DSurface9 : public IUnknown {
public:
    virtual HRESULT GetDesc(D3DSURFACE_DESC* desc) = 0;
    // rect null: the whole surface; else the pointer is offset to its top-left texel.
    virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect() = 0;
};

// What SetTexture takes.
class IDirect3DBaseTexture9 : public IUnknown {
public:
    // Tells which derived interface a base pointer really is, so that code given only the base can
    // cast to the right one.
    virtual D3DRESOURCETYPE GetType() = 0;
    virtual DWORD GetLevelCount() = 0;
};

class IDirect3DTexture9 : public IDirect3DBaseTexture9 {
public:
    virtual HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) = 0;
    // Each level halves the size of the one before, down to 1: level 3 of a 256-texel side has 32.
    // The pointer is valid only until UnlockRect for the same level.
    virtual HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect(UINT level) = 0;
};

class IDirect3DVolumeTexture9 : public IDirect3DBaseTexture9 {
public:
    virtual HRESULT LockBox(UINT level, D3DLOCKED_BOX* locked, const D3DBOX* box, DWORD flags) = 0;
    virtual HRESULT UnlockBox(UINT level) = 0;
};

class IDirect3DPixelShader9 : public IUnknown {
public:
    // The token stream: with data null, *size receives its byte count.
    virtual HRESULT GetFunction(void* data, UINT* size) = 0;
};

class IDirect3DDevice9 : public IUnknown {
public:
    // D3DERR_DEVICELOST means that the device cannot be restored yet, D3DERR_DEVICENOTRESET that
    // Reset may now be called.
    virtual HRESULT TestCooperativeLevel() = 0;
    virtual HRESULT GetDeviceCaps(D3DCAPS9* caps) = 0;
    virtual HRESULT Reset(D3DPRESENT_PARAMETERS* params) = 0;
    // Rectangles and the dirty region must be null: the whole back buffer goes to the whole
    // client area, scaled by nearest pixels.
    virtual HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                            const void* dirtyRegion) = 0;
    // By COM's rule the surface comes with a reference that the caller must Release.
    virtual HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                  IDirect3DSurface9** surface) = 0;
    virtual HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                  D3DFORMAT format, D3DPOOL pool, IDirect3DTexture9** texture,
                                  HANDLE* sharedHandle) = 0;
    virtual HRESULT CreateVolumeTexture(UINT width, UINT height, UINT depth, UINT levels,
                                        DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DVolumeTexture9** texture,
                                        HANDLE* sharedHandle) = 0;
    virtual HRESULT SetDepthStencilSurface(IDirect3DSurface9* surface) = 0;
    virtual HRESULT GetDepthStencilSurface(IDirect3DSurface9** surface) = 0;
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    virtual HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR colour, float z,
                          DWORD stencil) = 0;
    virtual HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix) = 0;
    virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) = 0;
    virtual HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) = 0;
    virtual HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) = 0;
    // Reads straight from the caller's memory, with stride bytes from one vertex to the next; the
    // layout must match the current FVF. primitiveCount counts triangles, not vertices.
    virtual HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitiveCount,
                                    const void* vertices, UINT stride) = 0;
    virtual HRESULT SetFVF(DWORD fvf) = 0;
    virtual HRESULT CreatePixelShader(const DWORD* function, IDirect3DPixelShader9** shader) = 0;
    virtual HRESULT SetPixelShader(IDirect3DPixelShader9* shader) = 0;
    // start and count are in registers of four floats: count 2 reads 8 floats.
    virtual HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT count) = 0;
    // Also four values to a register, so count 1 reads 4 ints.
    virtual HRESULT SetPixelShaderConstantI(UINT start, const int* data, UINT count) = 0;
    // Here a register is a single BOOL, so count 4 reads 4 values.
    virtual HRESULT SetPixelShaderConstantB(UINT start, const BOOL* data, UINT count) = 0;
};

class IDirect3D9 : public IUnknown {
public:
    virtual HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) = 0;
    virtual HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD flags,
                                 D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) = 0;
};

// Null for any version but D3D_SDK_VERSION.
IDirect3D9* Direct3DCreate9(UINT sdkVersion);

} // namespace KovaOS
