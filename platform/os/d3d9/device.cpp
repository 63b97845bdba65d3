// The device, its resources and the rasteriser.
#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/d3d9/shader_vm.h"
#include "platform/os/d3d9/testing.h"

#include "platform/os/debug_output.h"
#include "platform/os/win32/gdi.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace KovaOS {

namespace {

using namespace d3d9;

// Implements a part of Direct3D 9 in software: Direct3DCreate9 gives an object that creates
// devices, and a device creates textures and shaders and draws into its own back buffer. A draw
// transforms vertices to clip space, clips and snaps them to fixed point, then splits the target
// into bands of rows that threads fill by running the pixel shader. Drawing needs a vertex format,
// a bound pixel shader and an open scene first. Bound textures and shaders are plain pointers in a
// core shared with the resources, which clear themselves from it on destruction. The testing
// functions read and steer a device's state from outside the interface.
std::atomic<size_t> gLiveObjects{0};
// Guards both gCaps and gFailCreateDevice.
std::mutex gCapsMutex;
bool gFailCreateDevice = false;

D3DCAPS9 capsDefaults() {
    D3DCAPS9 c;
    c.MaxTextureWidth = 8192;
    c.MaxTextureHeight = 8192;
    c.MaxVolumeExtent = 2048;
    c.MaxSimultaneousTextures = 8;
    c.PixelShaderVersion = D3DPS_VERSION(3, 0);
    return c;
}
D3DCAPS9 gCaps = capsDefaults();

// Returns a copy made under the lock. Each device keeps such a copy, so a later setCaps affects
// new devices and leaves existing ones as they were.
D3DCAPS9 currentCaps() {
    std::lock_guard<std::mutex> lock(gCapsMutex);
    return gCaps;
}

// Limit on width * height * depth of one resource: 268,435,456 texels, which at 16 bytes each is 4
// GiB before padding.
constexpr uint64_t kMaxTexels = uint64_t(1) << 28;
constexpr size_t kMaxRecordedCalls = 1 << 16;

// Reference counting for the COM-style objects. An object starts with one reference that belongs
// to its creator, and deletes itself when the last one is released, so these objects must live on
// the heap.
template <class Interface>
class Counted : public Interface {
public:
    Counted() { ++gLiveObjects; }
    ~Counted() override { --gLiveObjects; }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The result of the decrement is kept in a local because refs_ is gone after the delete.
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    // Lets Reset see whether someone besides the device holds a surface.
    ULONG refs() const { return refs_; }

private:
    std::atomic<ULONG> refs_{1};
};

// Zero marks an unsupported format; checkResource relies on that to refuse it.
int bytesPerTexel(D3DFORMAT f) {
    switch (f) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_R32F:
    case D3DFMT_D32F_LOCKABLE:
        return 4;
    case D3DFMT_A16B16G16R16:
        return 8;
    case D3DFMT_A32B32G32R32F:
        return 16;
    default:
        return 0;
    }
}

// Texel memory with padded rows (a multiple of 64 bytes plus 16) and slices (one row more).
struct Storage {
    D3DFORMAT format = D3DFMT_UNKNOWN;
    int width = 0, height = 0, depth = 1;
    size_t rowPitch = 0, slicePitch = 0;
    std::unique_ptr<uint8_t[]> bytes;
    // One lock at a time: the lock methods refuse a second one until the matching unlock.
    bool locked = false;

    // Memory starts zeroed, and a failed allocation returns false instead of throwing. For a 10 x
    // 4 image with 4-byte texels the row is 40 bytes, rounded up to 64 plus 16 = 80, and the slice
    // is 80 * 5 = 400. Code that steps through texels must therefore use the pitches and not the
    // width.
    bool allocate(D3DFORMAT f, int w, int h, int d) {
        format = f;
        width = w, height = h, depth = d;
        rowPitch = (size_t(w) * bytesPerTexel(f) + 63) / 64 * 64 + 16;
        slicePitch = rowPitch * (size_t(h) + 1);
        bytes.reset(new (std::nothrow) uint8_t[slicePitch * size_t(d)]());
        return bytes != nullptr;
    }
    // The view borrows the memory, so it must not outlive this Storage.
    TextureView view(bool volume) const {
        TextureView v;
        v.bits = bytes.get();
        v.format = format;
        v.width = width, v.height = height, v.depth = depth;
        v.rowPitch = rowPitch, v.slicePitch = slicePitch;
        v.volume = volume;
        return v;
    }
};

// What a device's resources share with it: the count of default-pool resources alive, and the
// bindings that a resource clears when it goes away first.
struct DeviceCore {
    std::mutex mutex;
    int defaultPoolAlive = 0;
    // Holds no references. The pointers are stored as the interface types IDirect3DBaseTexture9
    // and IDirect3DPixelShader9 turned into void, and must be cast back to exactly those types.
    const void* textures[kSamplers] = {};
    const void* shader = nullptr;

    // Compares addresses, so the caller must pass the pointer in the same interface type that was
    // bound. The loop does not stop at the first match because one texture may sit in several
    // stages.
    void forget(const void* object) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& t : textures)
            if (t == object)
                t = nullptr;
        if (shader == object)
            shader = nullptr;
    }
};

class Surface final : public Counted<IDirect3DSurface9> {
public:
    // Storage is allocated separately by createBuffers. Surfaces are not counted in DeviceCore;
    // Reset looks at their reference counts instead.
    Surface(bool lockable) : lockable_(lockable) {}
    HRESULT GetDesc(D3DSURFACE_DESC* desc) override {
        if (!desc)
            return D3DERR_INVALIDCALL;
        *desc = {storage.format, D3DPOOL_DEFAULT, UINT(storage.width), UINT(storage.height)};
        return D3D_OK;
    }
    HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
        if (!locked || !lockable_ || storage.locked)
            return D3DERR_INVALIDCALL;
        size_t offset = 0;
        if (rect) {
            // Empty, inverted and out-of-range rectangles are refused before the lock is taken, so
            // a failed call leaves the surface unlocked.
            if (rect->left < 0 || rect->top < 0 || rect->left >= rect->right ||
                rect->top >= rect->bottom || rect->right > storage.width ||
                rect->bottom > storage.height)
                return D3DERR_INVALIDCALL;
            // Points pBits at the rectangle's top left texel while the pitch stays that of the
            // full row. With a pitch of 80 and 4-byte texels, left 2 and top 3 give 3 * 80 + 2 * 4
            // = 248.
            offset = size_t(rect->top) * storage.rowPitch +
                     size_t(rect->left) * bytesPerTexel(storage.format);
        }
        storage.locked = true;
        locked->Pitch = int32_t(storage.rowPitch);
        locked->pBits = storage.bytes.get() + offset;
        return D3D_OK;
    }
    HRESULT UnlockRect() override {
        if (!storage.locked)
            return D3DERR_INVALIDCALL;
        storage.locked = false;
        return D3D_OK;
    }

    Storage storage;

private:
    bool lockable_;
};

class Texture2D final : public Counted<IDirect3DTexture9> {
public:
    Texture2D(std::shared_ptr<DeviceCore> core, D3DPOOL pool)
        : core_(std::move(core)), pool_(pool) {
        // Counted on construction and uncounted in the destructor, so a texture whose allocation
        // fails afterwards is balanced by its Release.
        if (pool_ == D3DPOOL_DEFAULT) {
            std::lock_guard<std::mutex> lock(core_->mutex);
            ++core_->defaultPoolAlive;
        }
    }
    ~Texture2D() override {
        // forget takes the core's mutex itself, and the mutex is not recursive, so it has to run
        // before the lock below. The cast gives the same pointer type that SetTexture stored.
        core_->forget(static_cast<IDirect3DBaseTexture9*>(this));
        if (pool_ == D3DPOOL_DEFAULT) {
            std::lock_guard<std::mutex> lock(core_->mutex);
            --core_->defaultPoolAlive;
        }
    }
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_TEXTURE; }
    DWORD GetLevelCount() override { return 1; }
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override {
        if (level != 0 || !desc)
            return D3DERR_INVALIDCALL;
        *desc = {storage.format, pool_, UINT(storage.width), UINT(storage.height)};
        return D3D_OK;
    }
    HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
        // Level 0 is the sole level, as checkResource insists on one.
        if (level != 0 || !locked || storage.locked)
            return D3DERR_INVALIDCALL;
        size_t offset = 0;
        if (rect) {
            if (rect->left < 0 || rect->top < 0 || rect->left >= rect->right ||
                rect->top >= rect->bottom || rect->right > storage.width ||
                rect->bottom > storage.height)
                return D3DERR_INVALIDCALL;
            offset = size_t(rect->top) * storage.rowPitch +
                     size_t(rect->left) * bytesPerTexel(storage.format);
        }
        storage.locked = true;
        locked->Pitch = int32_t(storage.rowPitch);
        locked->pBits = storage.bytes.get() + offset;
        return D3D_OK;
    }
    HRESULT UnlockRect(UINT level) override {
        if (level != 0 || !storage.locked)
            return D3DERR_INVALIDCALL;
        storage.locked = false;
        return D3D_OK;
    }

    Storage storage;

private:
    std::shared_ptr<DeviceCore> core_;
    D3DPOOL pool_;
};

class Volume final : public Counted<IDirect3DVolumeTexture9> {
public:
    Volume(std::shared_ptr<DeviceCore> core, D3DPOOL pool) : core_(std::move(core)), pool_(pool) {
        // Same accounting as Texture2D: default-pool volumes also block Reset while they live.
        if (pool_ == D3DPOOL_DEFAULT) {
            std::lock_guard<std::mutex> lock(core_->mutex);
            ++core_->defaultPoolAlive;
        }
    }
    ~Volume() override {
        core_->forget(static_cast<IDirect3DBaseTexture9*>(this));
        if (pool_ == D3DPOOL_DEFAULT) {
            std::lock_guard<std::mutex> lock(core_->mutex);
            --core_->defaultPoolAlive;
        }
    }
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_VOLUMETEXTURE; }
    DWORD GetLevelCount() override { return 1; }
    HRESULT LockBox(UINT level, D3DLOCKED_BOX* locked, const D3DBOX* box, DWORD) override {
        if (level != 0 || !locked || storage.locked)
            return D3DERR_INVALIDCALL;
        size_t offset = 0;
        if (box) {
            // The box fields are unsigned, so there is no test for negatives; each lower bound is
            // covered by being less than its upper bound.
            if (box->Left >= box->Right || box->Top >= box->Bottom || box->Front >= box->Back ||
                box->Right > UINT(storage.width) || box->Bottom > UINT(storage.height) ||
                box->Back > UINT(storage.depth))
                return D3DERR_INVALIDCALL;
            // Whole slices first, then rows, then texels. The pitches returned stay those of the
            // full volume, so the caller steps over texels outside the box.
            offset = size_t(box->Front) * storage.slicePitch + size_t(box->Top) * storage.rowPitch +
                     size_t(box->Left) * bytesPerTexel(storage.format);
        }
        storage.locked = true;
        locked->RowPitch = int32_t(storage.rowPitch);
        locked->SlicePitch = int32_t(storage.slicePitch);
        locked->pBits = storage.bytes.get() + offset;
        return D3D_OK;
    }
    HRESULT UnlockBox(UINT level) override {
        if (level != 0 || !storage.locked)
            return D3DERR_INVALIDCALL;
        storage.locked = false;
        return D3D_OK;
    }

    Storage storage;

private:
    std::shared_ptr<DeviceCore> core_;
    D3DPOOL pool_;
};

class PixelShader final : public Counted<IDirect3DPixelShader9> {
public:
    explicit PixelShader(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
    ~PixelShader() override { core_->forget(static_cast<IDirect3DPixelShader9*>(this)); }
    // With null data this reports the size in bytes, so a caller can ask first and then pass a
    // large enough buffer. A buffer that is too small fails and leaves *size as it was.
    HRESULT GetFunction(void* data, UINT* size) override {
        if (!size)
            return D3DERR_INVALIDCALL;
        const UINT bytes = UINT(tokens.size() * 4);
        if (data) {
            if (*size < bytes)
                return D3DERR_INVALIDCALL;
            std::memcpy(data, tokens.data(), bytes);
        }
        *size = bytes;
        return D3D_OK;
    }

    // Filled by decodeProgram in CreatePixelShader before the shader is handed out; draws then
    // read it from several threads at once without a lock.
    Program program;
    std::vector<uint32_t> tokens;

private:
    std::shared_ptr<DeviceCore> core_;
};

// A vertex after the transform: clip-space position and the two texture-coordinate sets.
struct ClipVertex {
    double p[4];
    float t[2][4];
};

// A triangle ready to fill: snapped screen positions (1/256 pixel), depth, 1/w and the
// attributes divided by w.
struct SetupTriangle {
    int64_t x[3], y[3];
    float z[3], invW[3];
    // Indexed by vertex, coordinate set and component.
    float t[3][2][4];
    // Set from the original winding, before setupTriangle reorders the vertices.
    bool front;
    // Inclusive pixel bounds, already clamped to the target.
    int minX, maxX, minY, maxY;
};

constexpr int kSubpixel = 256;
constexpr double kGuardBand = 1024.0; // |x|, |y| <= 1024 w: snapped products stay in 64 bits

// Interpolates positions and texture coordinates in clip space, before the divide by w, where both
// vary linearly along an edge.
ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, double s) {
    ClipVertex r;
    for (int k = 0; k < 4; ++k)
        r.p[k] = a.p[k] + (b.p[k] - a.p[k]) * s;
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 4; ++k)
            r.t[j][k] = float(a.t[j][k] + (b.t[j][k] - a.t[j][k]) * s);
    return r;
}

// Sutherland-Hodgman against the planes d(v) >= 0: near z >= 0, w > 0 and the guard band.
std::vector<ClipVertex> clipPolygon(std::vector<ClipVertex> poly) {
    using Plane = double (*)(const ClipVertex&);
    // The second plane keeps w at 1e-9 or more, so the later division by w cannot hit zero. The
    // last four limit how far off screen a vertex may lie.
    static const Plane kPlanes[] = {
        [](const ClipVertex& v) { return v.p[2]; },
        [](const ClipVertex& v) { return v.p[3] - 1e-9; },
        [](const ClipVertex& v) { return kGuardBand * v.p[3] - v.p[0]; },
        [](const ClipVertex& v) { return kGuardBand * v.p[3] + v.p[0]; },
        [](const ClipVertex& v) { return kGuardBand * v.p[3] - v.p[1]; },
        [](const ClipVertex& v) { return kGuardBand * v.p[3] + v.p[1]; },
    };
    for (Plane plane : kPlanes) {
        // Each plane clips the result of the one before it. A convex polygon can gain a corner at
        // each plane, which is why this works on a list and not on three vertices.
        std::vector<ClipVertex> next;
        const size_t n = poly.size();
        for (size_t i = 0; i < n; ++i) {
            const ClipVertex& a = poly[i];
            const ClipVertex& b = poly[(i + 1) % n];
            const double da = plane(a), db = plane(b);
            // A vertex exactly on the plane counts as inside.
            if (da >= 0)
                next.push_back(a);
            // The edge crosses the plane, so the distances differ and the division is sound. With
            // da = 3 and db = -1 the new vertex lies 3 / 4 of the way from a to b.
            if ((da >= 0) != (db >= 0))
                next.push_back(lerp(a, b, da / (da - db)));
        }
        poly.swap(next);
        // Fewer than three corners enclose no area, so the remaining planes are skipped.
        if (poly.size() < 3)
            return {};
    }
    return poly;
}

// The defaults, source times one plus target times zero, amount to a plain overwrite. srcAlpha and
// dstAlpha take effect only while separate is set.
struct BlendState {
    bool enable = false;
    DWORD src = D3DBLEND_ONE, dst = D3DBLEND_ZERO;
    bool separate = false;
    DWORD srcAlpha = D3DBLEND_ONE, dstAlpha = D3DBLEND_ZERO;
};

// s is the shader colour and d the target colour, both in red, green, blue, alpha order; c picks
// the channel. For c = 3 the colour factors yield the alpha value.
float blendFactor(DWORD f, const float s[4], const float d[4], int c) {
    switch (f) {
    case D3DBLEND_ZERO:
        return 0.0f;
    case D3DBLEND_ONE:
        return 1.0f;
    case D3DBLEND_SRCCOLOR:
        return s[c];
    case D3DBLEND_INVSRCCOLOR:
        return 1.0f - s[c];
    case D3DBLEND_SRCALPHA:
        return s[3];
    case D3DBLEND_INVSRCALPHA:
        return 1.0f - s[3];
    case D3DBLEND_DESTALPHA:
        return d[3];
    case D3DBLEND_INVDESTALPHA:
        return 1.0f - d[3];
    case D3DBLEND_DESTCOLOR:
        return d[c];
    case D3DBLEND_INVDESTCOLOR:
        return 1.0f - d[c];
    default:
        return 0.0f;
    }
}

// z is the incoming depth and stored the one in the buffer. The default branch serves
// D3DCMP_ALWAYS, as SetRenderState refuses values outside the range.
bool depthPasses(DWORD func, float z, float stored) {
    switch (func) {
    case D3DCMP_NEVER:
        return false;
    case D3DCMP_LESS:
        return z < stored;
    case D3DCMP_EQUAL:
        return z == stored;
    case D3DCMP_LESSEQUAL:
        return z <= stored;
    case D3DCMP_GREATER:
        return z > stored;
    case D3DCMP_NOTEQUAL:
        return z != stored;
    case D3DCMP_GREATEREQUAL:
        return z >= stored;
    default:
        return true;
    }
}

inline uint8_t toByte(float v) {
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; // NaN to 0
    // Rounds to the nearest step, halves upward: 0.5 * 255 = 127.5 becomes 128.
    return uint8_t(std::lround(v * 255.0f));
}

class Device final : public Counted<IDirect3DDevice9> {
public:
    // Leaves the device without buffers: createBuffers must succeed before the device is given
    // out, since the other methods use backBuffer_ without a null test.
    Device(HWND window, const D3DCAPS9& caps) : window_(window), caps_(caps) {
        core_ = std::make_shared<DeviceCore>();
        // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that
        // into one thread.
        threads_ = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        resetStates();
    }
    // Drops the device's own references. Textures and shaders may outlive the device, because each
    // holds a share of the core.
    ~Device() override {
        if (backBuffer_)
            backBuffer_->Release();
        if (autoDepth_)
            autoDepth_->Release();
    }

    // Serves both CreateDevice and Reset. New surfaces are allocated before the old ones are
    // released, so a failure leaves the existing buffers in place. The sizes and format finally
    // chosen are written back into p.
    HRESULT createBuffers(D3DPRESENT_PARAMETERS* p) {
        if (!p ||
            (p->BackBufferFormat != D3DFMT_A8R8G8B8 && p->BackBufferFormat != D3DFMT_UNKNOWN) ||
            p->BackBufferCount > 1 ||
            (p->EnableAutoDepthStencil && p->AutoDepthStencilFormat != D3DFMT_D32F_LOCKABLE))
            return D3DERR_INVALIDCALL;
        if (p->hDeviceWindow)
            window_ = p->hDeviceWindow;
        UINT w = p->BackBufferWidth, h = p->BackBufferHeight;
        // A zero width or height is taken from the window's client area, each on its own, with at
        // least 1 so that an empty window still gets a buffer.
        if (w == 0 || h == 0) {
            RECT r{0, 0, 0, 0};
            getClientRect(window_, &r);
            w = w ? w : UINT(std::max(1, r.right - r.left));
            h = h ? h : UINT(std::max(1, r.bottom - r.top));
        }
        if (w > caps_.MaxTextureWidth || h > caps_.MaxTextureHeight)
            return D3DERR_INVALIDCALL;
        p->BackBufferWidth = w;
        p->BackBufferHeight = h;
        if (p->BackBufferFormat == D3DFMT_UNKNOWN)
            p->BackBufferFormat = D3DFMT_A8R8G8B8;
        auto* back = new Surface((p->Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0);
        if (!back->storage.allocate(D3DFMT_A8R8G8B8, int(w), int(h), 1)) {
            back->Release();
            return E_OUTOFMEMORY;
        }
        Surface* depth = nullptr;
        if (p->EnableAutoDepthStencil) {
            depth = new Surface(true);
            if (!depth->storage.allocate(D3DFMT_D32F_LOCKABLE, int(w), int(h), 1)) {
                depth->Release();
                back->Release();
                return E_OUTOFMEMORY;
            }
            // 1.0 is the far plane, so with the default less-or-equal test the first geometry in
            // range passes.
            fillDepth(depth->storage, 1.0f);
        }
        if (backBuffer_)
            backBuffer_->Release();
        if (autoDepth_)
            autoDepth_->Release();
        backBuffer_ = back;
        autoDepth_ = depth;
        // Two separate switches: depthOn_ says that the depth surface is attached, zEnable_ is the
        // render state. fillBand needs both.
        depthOn_ = depth != nullptr;
        zEnable_ = depth != nullptr;
        return D3D_OK;
    }

    // IDirect3DDevice9
    HRESULT TestCooperativeLevel() override {
        record("TestCooperativeLevel");
        // A lost device first reports D3DERR_DEVICELOST; once allowReset has been called it
        // reports D3DERR_DEVICENOTRESET, and from then on Reset may succeed.
        if (lost_)
            return resetAllowed_ ? D3DERR_DEVICENOTRESET : D3DERR_DEVICELOST;
        return D3D_OK;
    }
    HRESULT GetDeviceCaps(D3DCAPS9* caps) override {
        if (!caps)
            return D3DERR_INVALIDCALL;
        *caps = caps_;
        return D3D_OK;
    }
    HRESULT Reset(D3DPRESENT_PARAMETERS* p) override {
        record("Reset", p ? p->BackBufferWidth : 0, p ? p->BackBufferHeight : 0);
        // The checks run from cheap to costly, and nothing but the call record changes until
        // createBuffers. A device that is not lost may also be reset, for instance to a new size.
        if (lost_ && !resetAllowed_)
            return D3DERR_DEVICELOST;
        {
            // Default-pool textures and volumes must be released before a reset; managed ones may
            // stay.
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (core_->defaultPoolAlive > 0)
                return D3DERR_INVALIDCALL;
        }
        // The device itself holds one reference, so a count above 1 means that a surface from
        // GetBackBuffer or GetDepthStencilSurface was not released.
        if ((backBuffer_ && backBuffer_->refs() > 1) || (autoDepth_ && autoDepth_->refs() > 1))
            return D3DERR_INVALIDCALL; // a surface is still held
        const HRESULT hr = createBuffers(p);
        if (FAILED(hr))
            return hr;
        // The lost state ends here, after the new buffers exist; a failed reset keeps the device
        // lost. resetStates must follow createBuffers because it reads autoDepth_.
        lost_ = resetAllowed_ = false;
        inScene_ = false;
        resetStates();
        return D3D_OK;
    }
    HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                    const void* dirtyRegion) override {
        record("Present");
        if (lost_)
            return D3DERR_DEVICELOST;
        // Whole-buffer presents are supported, partial ones are refused.
        if (sourceRect || destRect || dirtyRegion)
            return D3DERR_INVALIDCALL;
        const HWND target = overrideWindow ? overrideWindow : window_;
        RECT r{0, 0, 0, 0};
        if (!getClientRect(target, &r))
            return D3DERR_INVALIDCALL;
        const int cw = r.right - r.left, ch = r.bottom - r.top;
        // An empty client area has nothing to show and counts as success.
        if (cw <= 0 || ch <= 0)
            return D3D_OK;
        const Storage& s = backBuffer_->storage;
        std::vector<uint32_t> pixels(size_t(cw) * size_t(ch));
        for (int y = 0; y < ch; ++y) {
            // Scales by picking the nearest lower source row: with a buffer height of 480 and a
            // window height of 240, row 100 reads row 200. The product is formed in 64 bits before
            // the divide.
            const uint8_t* row = s.bytes.get() + size_t(int64_t(y) * s.height / ch) * s.rowPitch;
            for (int x = 0; x < cw; ++x) {
                // Columns are scaled the same way. The buffer holds blue, green, red, alpha; the
                // value built below has red in the low byte and drops alpha.
                const uint8_t* p = row + size_t(int64_t(x) * s.width / cw) * 4;
                pixels[size_t(y) * size_t(cw) + size_t(x)] =
                    uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;
            }
        }
        BITMAPINFO info;
        info.bmiHeader.biWidth = cw;
        // A negative height tells GDI that the first row is the top one, matching the order in
        // which pixels was filled.
        info.bmiHeader.biHeight = -ch;
        HDC windowDc = getDC(target);
        HDC memDc = createCompatibleDC(windowDc);
        HBITMAP bitmap = createDIBSectionOver(&info, pixels.data());
        HGDIOBJ old = selectObject(memDc, bitmap);
        const bool ok = bitBlt(windowDc, 0, 0, cw, ch, memDc, 0, 0, SRCCOPY);
        // GDI will not delete a bitmap that is still selected into a device context, so the old
        // object goes back first. The clean-up runs whether or not the copy worked.
        selectObject(memDc, old);
        deleteObject(bitmap);
        deleteDC(memDc);
        releaseDC(target, windowDc);
        return ok ? D3D_OK : D3DERR_INVALIDCALL;
    }
    HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE,
                          IDirect3DSurface9** surface) override {
        if (!surface || swapChain != 0 || index != 0)
            return D3DERR_INVALIDCALL;
        // The caller owns this reference and must release it, or a later Reset is refused.
        backBuffer_->AddRef();
        *surface = backBuffer_;
        return D3D_OK;
    }
    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                          D3DPOOL pool, IDirect3DTexture9** texture, HANDLE* shared) override {
        // Recorded ahead of the checks, so failed calls appear in the list too.
        record("CreateTexture", width, height, levels, usage, format, pool);
        if (!texture)
            return D3DERR_INVALIDCALL;
        *texture = nullptr;
        if (const HRESULT hr = checkResource(width, height, 1, levels, usage, format, pool, shared);
            FAILED(hr))
            return hr;
        if (width > caps_.MaxTextureWidth || height > caps_.MaxTextureHeight)
            return D3DERR_INVALIDCALL;
        auto* t = new (std::nothrow) Texture2D(core_, pool);
        if (!t)
            return E_OUTOFMEMORY;
        // On failure, Release drops the only reference, and the destructor takes the texture off
        // the default-pool count again.
        if (!t->storage.allocate(format, int(width), int(height), 1)) {
            t->Release();
            return E_OUTOFMEMORY;
        }
        *texture = t;
        return D3D_OK;
    }
    HRESULT CreateVolumeTexture(UINT width, UINT height, UINT depth, UINT levels, DWORD usage,
                                D3DFORMAT format, D3DPOOL pool, IDirect3DVolumeTexture9** texture,
                                HANDLE* shared) override {
        record("CreateVolumeTexture", width, height, depth, levels, usage, format, pool);
        if (!texture)
            return D3DERR_INVALIDCALL;
        *texture = nullptr;
        if (const HRESULT hr =
                checkResource(width, height, depth, levels, usage, format, pool, shared);
            FAILED(hr))
            return hr;
        // A single limit applies to all three axes.
        const UINT e = caps_.MaxVolumeExtent;
        if (width > e || height > e || depth > e)
            return D3DERR_INVALIDCALL;
        auto* t = new (std::nothrow) Volume(core_, pool);
        if (!t)
            return E_OUTOFMEMORY;
        if (!t->storage.allocate(format, int(width), int(height), int(depth))) {
            t->Release();
            return E_OUTOFMEMORY;
        }
        *texture = t;
        return D3D_OK;
    }
    HRESULT SetDepthStencilSurface(IDirect3DSurface9* surface) override {
        record("SetDepthStencilSurface", surface ? 1 : 0);
        // The device's own depth surface is the one non-null value accepted. Null merely switches
        // depth off: the surface and its contents stay, and setting it again resumes with the same
        // depths.
        if (surface && surface != autoDepth_)
            return D3DERR_INVALIDCALL;
        depthOn_ = surface != nullptr;
        return D3D_OK;
    }
    HRESULT GetDepthStencilSurface(IDirect3DSurface9** surface) override {
        if (!surface)
            return D3DERR_INVALIDCALL;
        *surface = nullptr;
        if (!depthOn_ || !autoDepth_)
            return D3DERR_NOTAVAILABLE;
        autoDepth_->AddRef();
        *surface = autoDepth_;
        return D3D_OK;
    }
    HRESULT BeginScene() override {
        record("BeginScene");
        // Scenes do not nest, and DrawPrimitiveUP is refused outside one.
        if (inScene_)
            return D3DERR_INVALIDCALL;
        inScene_ = true;
        return D3D_OK;
    }
    HRESULT EndScene() override {
        record("EndScene");
        if (!inScene_)
            return D3DERR_INVALIDCALL;
        inScene_ = false;
        return D3D_OK;
    }
    HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR colour, float z,
                  DWORD stencil) override {
        record("Clear", count, flags, colour, stencil);
        // Stencil clearing is refused because there is no stencil buffer, and a depth clear needs
        // the depth surface attached.
        if ((count > 0 && !rects) || (flags & ~(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER)) ||
            ((flags & D3DCLEAR_ZBUFFER) && !depthOn_))
            return D3DERR_INVALIDCALL;
        Storage& back = backBuffer_->storage;
        const D3DRECT whole{0, 0, back.width, back.height};
        // A count of zero still runs once, with the whole target as the rectangle.
        for (DWORD i = 0; i < std::max<DWORD>(count, 1); ++i) {
            D3DRECT r = count ? rects[i] : whole;
            // After clamping, a rectangle that is off the target or inverted has no rows or
            // columns, so the loops below do nothing for it.
            r.x1 = std::clamp(r.x1, 0, back.width), r.x2 = std::clamp(r.x2, 0, back.width);
            r.y1 = std::clamp(r.y1, 0, back.height), r.y2 = std::clamp(r.y2, 0, back.height);
            for (int y = r.y1; y < r.y2; ++y)
                for (int x = r.x1; x < r.x2; ++x) {
                    // The colour is copied as one 32-bit value; on a little-endian machine that
                    // gives the blue, green, red, alpha byte order that Present and fillBand use.
                    if (flags & D3DCLEAR_TARGET)
                        std::memcpy(back.bytes.get() + size_t(y) * back.rowPitch + size_t(x) * 4,
                                    &colour, 4);
                    // The depth buffer is made with the same width and height as the back buffer,
                    // so the clamped rectangle fits it too.
                    if (flags & D3DCLEAR_ZBUFFER)
                        std::memcpy(autoDepth_->storage.bytes.get() +
                                        size_t(y) * autoDepth_->storage.rowPitch + size_t(x) * 4,
                                    &z, 4);
                }
        }
        return D3D_OK;
    }
    HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* m) override {
        record("SetTransform", state);
        if (!m)
            return D3DERR_INVALIDCALL;
        // The matrices are kept apart and multiplied into each vertex at draw time, in the order
        // world, view, projection.
        switch (state) {
        case D3DTS_WORLD:
            world_ = *m;
            return D3D_OK;
        case D3DTS_VIEW:
            view_ = *m;
            return D3D_OK;
        case D3DTS_PROJECTION:
            projection_ = *m;
            return D3D_OK;
        default:
            return D3DERR_INVALIDCALL;
        }
    }
    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD v) override {
        record("SetRenderState", state, v);
        auto isBlend = [](DWORD b) { return b >= D3DBLEND_ZERO && b <= D3DBLEND_INVDESTCOLOR; };
        switch (state) {
        case D3DRS_ZENABLE:
            if (v > 1)
                return D3DERR_INVALIDCALL;
            zEnable_ = v != 0;
            return D3D_OK;
        case D3DRS_ZWRITEENABLE:
            zWrite_ = v != 0;
            return D3D_OK;
        // The range check here is what lets depthPasses treat its default as always.
        case D3DRS_ZFUNC:
            if (v < D3DCMP_NEVER || v > D3DCMP_ALWAYS)
                return D3DERR_INVALIDCALL;
            zFunc_ = v;
            return D3D_OK;
        case D3DRS_ALPHABLENDENABLE:
            blend_.enable = v != 0;
            return D3D_OK;
        case D3DRS_SEPARATEALPHABLENDENABLE:
            blend_.separate = v != 0;
            return D3D_OK;
        case D3DRS_SRCBLEND:
        case D3DRS_DESTBLEND:
        case D3DRS_SRCBLENDALPHA:
        case D3DRS_DESTBLENDALPHA:
            // The conditional chain selects the field to assign. The alpha factors are stored even
            // while separate blending is off and take effect once it is switched on.
            if (!isBlend(v))
                return D3DERR_INVALIDCALL;
            (state == D3DRS_SRCBLEND        ? blend_.src
             : state == D3DRS_DESTBLEND     ? blend_.dst
             : state == D3DRS_SRCBLENDALPHA ? blend_.srcAlpha
                                            : blend_.dstAlpha) = v;
            return D3D_OK;
        // Nothing is stored, because fillBand adds the two products and has no other operation.
        case D3DRS_BLENDOP:
        case D3DRS_BLENDOPALPHA:
            return v == D3DBLENDOP_ADD ? D3D_OK : D3DERR_INVALIDCALL;
        // Switching the test off is accepted as it changes nothing; switching it on is refused.
        case D3DRS_ALPHATESTENABLE:
            return v == 0 ? D3D_OK : D3DERR_INVALIDCALL;
        case D3DRS_CULLMODE:
            if (v < D3DCULL_NONE || v > D3DCULL_CCW)
                return D3DERR_INVALIDCALL;
            cull_ = v;
            return D3D_OK;
        default:
            if (state >= D3DRS_WRAP0 && state <= D3DRS_WRAP7) {
                wrap_[state - D3DRS_WRAP0] = v;
                return D3D_OK;
            }
            return D3DERR_INVALIDCALL;
        }
    }
    HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) override {
        record("SetTexture", stage, texture ? 1 : 0);
        if (stage >= DWORD(kSamplers))
            return D3DERR_INVALIDCALL;
        std::lock_guard<std::mutex> lock(core_->mutex);
        // No reference is added, so a binding does not keep the texture alive; the texture's
        // destructor clears it through forget. Null unbinds the stage.
        core_->textures[stage] = texture;
        return D3D_OK;
    }
    HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD v) override {
        record("SetSamplerState", sampler, type, v);
        if (sampler >= DWORD(kSamplers))
            return D3DERR_INVALIDCALL;
        switch (type) {
        case D3DSAMP_ADDRESSU:
        case D3DSAMP_ADDRESSV:
        case D3DSAMP_ADDRESSW:
            if (v != D3DTADDRESS_WRAP && v != D3DTADDRESS_CLAMP)
                return D3DERR_INVALIDCALL;
            // The U, V and W states are consecutive, so the difference gives axis 0, 1 or 2.
            samplers_[sampler].wrap[type - D3DSAMP_ADDRESSU] = v == D3DTADDRESS_WRAP;
            return D3D_OK;
        case D3DSAMP_MAGFILTER:
        case D3DSAMP_MINFILTER:
            if (v != D3DTEXF_POINT && v != D3DTEXF_LINEAR)
                return D3DERR_INVALIDCALL;
            (type == D3DSAMP_MAGFILTER ? magLinear_ : minLinear_)[sampler] = v == D3DTEXF_LINEAR;
            // The sampler's linear flag follows the magnification filter, whichever of the two was
            // just set.
            samplers_[sampler].linear = magLinear_[sampler];
            return D3D_OK;
        case D3DSAMP_MIPFILTER:
            // Checked but not stored: textures have one level, so there is nothing to filter
            // between.
            return v <= D3DTEXF_LINEAR ? D3D_OK : D3DERR_INVALIDCALL;
        default:
            return D3DERR_INVALIDCALL;
        }
    }
    HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices,
                            UINT stride) override {
        record("DrawPrimitiveUP", type, count, stride);
        // The length of the vertex array is not known here. The caller must supply 3 * count
        // vertices for a list and count + 2 for a strip.
        if (!inScene_ || !vertices || (type != D3DPT_TRIANGLELIST && type != D3DPT_TRIANGLESTRIP))
            return D3DERR_INVALIDCALL;
        const PixelShader* shader = currentShader();
        if (!shader)
            return D3DERR_INVALIDCALL;
        // fvfSize_ is 0 until SetFVF succeeds. A stride larger than the format is fine and skips
        // the extra bytes; a smaller one would make vertices overlap.
        if (stride < fvfSize_ || fvfSize_ == 0 || count > (1u << 24))
            return D3DERR_INVALIDCALL;
        // On a lost device a valid draw reports success and does nothing; the loss is reported by
        // Present and TestCooperativeLevel.
        if (lost_ || count == 0)
            return D3D_OK;
        // The vertex and triangle lists can run out of memory, and the exception must not leave
        // through the interface.
        try {
            draw(*shader, type, count, static_cast<const uint8_t*>(vertices), stride);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return D3D_OK;
    }
    HRESULT SetFVF(DWORD fvf) override {
        record("SetFVF", fvf);
        const DWORD sets = (fvf & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT;
        // Collects the bits that are allowed: position, set count and a two-bit size code for each
        // declared set. Other bits, such as a normal or a diffuse colour, would shift the vertex
        // layout, so the format is refused before any state changes.
        DWORD known = D3DFVF_XYZ | D3DFVF_TEXCOUNT_MASK;
        for (DWORD i = 0; i < sets; ++i)
            known |= 3u << (16 + 2 * i);
        if ((fvf & D3DFVF_POSITION_MASK) != D3DFVF_XYZ || sets > 2 || (fvf & ~known))
            return D3DERR_INVALIDCALL;
        fvf_ = fvf;
        // Position takes three floats. Two sets with size codes 0 and 1 hold 2 and 3 floats, so
        // the vertex is 12 + 8 + 12 = 32 bytes.
        fvfSize_ = 12;
        for (DWORD i = 0; i < 2; ++i) {
            if (i < sets) {
                static const int kSizes[4] = {2, 3, 4, 1};
                texSize_[i] = kSizes[(fvf >> (16 + 2 * i)) & 3];
                fvfSize_ += 4 * UINT(texSize_[i]);
            } else {
                // A size of 0 makes transform read nothing for this set and keep its default
                // coordinates.
                texSize_[i] = 0;
            }
        }
        return D3D_OK;
    }
    HRESULT CreatePixelShader(const DWORD* function, IDirect3DPixelShader9** shader) override {
        record("CreatePixelShader");
        if (!shader)
            return D3DERR_INVALIDCALL;
        *shader = nullptr;
        auto* s = new (std::nothrow) PixelShader(core_);
        if (!s)
            return E_OUTOFMEMORY;
        // A program that does not decode never reaches the caller: *shader is still null and the
        // object is released.
        if (!decodeProgram(function, s->program, &s->tokens)) {
            s->Release();
            return D3DERR_INVALIDCALL;
        }
        *shader = s;
        return D3D_OK;
    }
    HRESULT SetPixelShader(IDirect3DPixelShader9* shader) override {
        record("SetPixelShader", shader ? 1 : 0);
        // As with SetTexture, no reference is taken; the shader's destructor clears the binding.
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->shader = shader;
        return D3D_OK;
    }
    HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT count) override {
        record("SetPixelShaderConstantF", start, count);
        // Testing start first keeps kConsts - start from wrapping around, and comparing count with
        // the rest avoids a sum that could overflow.
        if (!data || start > UINT(kConsts) || count > UINT(kConsts) - start)
            return D3DERR_INVALIDCALL;
        for (UINT i = 0; i < count; ++i) {
            std::memcpy(constF_[start + i], data + 4 * i, 16);
            // Marks the register as set by the application; draw then prefers it over the value
            // defined in the shader.
            setF_[start + i] = true;
        }
        return D3D_OK;
    }
    HRESULT SetPixelShaderConstantI(UINT start, const int* data, UINT count) override {
        record("SetPixelShaderConstantI", start, count);
        if (!data || start > UINT(kInts) || count > UINT(kInts) - start)
            return D3DERR_INVALIDCALL;
        for (UINT i = 0; i < count; ++i) {
            for (int k = 0; k < 4; ++k)
                constI_[start + i][k] = data[4 * i + k];
            setI_[start + i] = true;
        }
        return D3D_OK;
    }
    HRESULT SetPixelShaderConstantB(UINT start, const BOOL* data, UINT count) override {
        record("SetPixelShaderConstantB", start, count);
        if (!data || start > UINT(kBools) || count > UINT(kBools) - start)
            return D3DERR_INVALIDCALL;
        for (UINT i = 0; i < count; ++i) {
            // A BOOL is an integer, and each nonzero value counts as true.
            constB_[start + i] = data[i] != 0;
            setB_[start + i] = true;
        }
        return D3D_OK;
    }

    // The test hooks' view.
    std::deque<std::string> calls;
    // loseDevice sets lost_ and clears resetAllowed_; allowReset sets resetAllowed_ on a lost
    // device; a successful Reset clears both.
    bool lost_ = false;
    bool resetAllowed_ = false;
    // Running totals over the device's life. They are updated on the drawing thread, outside the
    // worker code, so they need no atomics.
    uint64_t overBudget = 0;
    uint64_t triangles = 0;
    uint64_t pixelsShaded = 0;
    int threads_ = 1;

private:
    // Writes a call as text, for example SetFVF(258) or BeginScene(). Arguments are converted to
    // unsigned 64-bit integers, so callers pass 1 or 0 in place of a pointer.
    template <class... Args>
    void record(const char* name, Args... args) {
        std::string text = name;
        text += '(';
        // An empty braced list has no type to loop over, so calls without arguments must skip this
        // block at compile time.
        if constexpr (sizeof...(args) > 0) {
            bool first = true;
            for (uint64_t a : {uint64_t(args)...}) {
                if (!first)
                    text += ", ";
                first = false;
                text += std::to_string(a);
            }
        }
        text += ')';
        // Drops the oldest entry once 65,536 are held, so a long run keeps its latest calls within
        // bounded memory.
        if (calls.size() >= kMaxRecordedCalls)
            calls.pop_front();
        calls.push_back(std::move(text));
    }

    HRESULT checkResource(UINT w, UINT h, UINT d, UINT levels, DWORD usage, D3DFORMAT format,
                          D3DPOOL pool, HANDLE* shared) const {
        // The depth format is named on its own because it has a valid texel size and would
        // otherwise pass.
        if (levels != 1 || usage != 0 || shared || w == 0 || h == 0 || d == 0 ||
            (pool != D3DPOOL_MANAGED && pool != D3DPOOL_DEFAULT) || bytesPerTexel(format) == 0 ||
            format == D3DFMT_D32F_LOCKABLE)
            return D3DERR_INVALIDCALL;
        if (uint64_t(w) * h * d > kMaxTexels)
            return E_OUTOFMEMORY;
        return D3D_OK;
    }

    static void fillDepth(Storage& s, float z) {
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                std::memcpy(s.bytes.get() + size_t(y) * s.rowPitch + size_t(x) * 4, &z, 4);
    }

    // Sets render, sampler and transform state to their starting values. Called from the
    // constructor too, where there is no depth buffer yet and zEnable_ becomes false;
    // createBuffers sets it afterwards.
    void resetStates() {
        zWrite_ = true;
        zFunc_ = D3DCMP_LESSEQUAL;
        zEnable_ = autoDepth_ != nullptr;
        blend_ = BlendState{};
        cull_ = D3DCULL_CCW;
        for (auto& w : wrap_)
            w = 0;
        for (int i = 0; i < kSamplers; ++i) {
            samplers_[i] = SamplerSetup{};
            magLinear_[i] = minLinear_[i] = false;
        }
        D3DXMatrixIdentity(static_cast<D3DXMATRIX*>(&world_));
        view_ = projection_ = world_;
    }

    // The stored pointer must first go back to IDirect3DPixelShader9, the type it was stored from,
    // before the dynamic_cast. The result is null when nothing is bound or the shader is not one
    // of ours. The lock covers the lookup alone, so the shader must stay alive until the draw
    // returns.
    const PixelShader* currentShader() {
        std::lock_guard<std::mutex> lock(core_->mutex);
        return dynamic_cast<const PixelShader*>(
            static_cast<const IDirect3DPixelShader9*>(core_->shader));
    }

    // Reads one vertex laid out by SetFVF. memcpy is used because the caller's data and stride
    // need not be aligned for floats.
    void transform(const uint8_t* v, ClipVertex& out) const {
        float pos[3];
        std::memcpy(pos, v, 12);
        double p[4] = {pos[0], pos[1], pos[2], 1.0};
        for (const D3DMATRIX* m : {&world_, &view_, &projection_}) {
            // Each output component needs all four old ones, so the product is built apart and
            // copied back.
            double r[4];
            for (int j = 0; j < 4; ++j)
                r[j] =
                    p[0] * m->m[0][j] + p[1] * m->m[1][j] + p[2] * m->m[2][j] + p[3] * m->m[3][j];
            std::memcpy(p, r, sizeof r);
        }
        std::memcpy(out.p, p, sizeof p);
        size_t offset = 12;
        for (int s = 0; s < 2; ++s) {
            float* t = out.t[s];
            // Components that the format leaves out keep these defaults, so a two-float set
            // arrives as (u, v, 0, 1).
            t[0] = t[1] = t[2] = 0.0f;
            t[3] = 1.0f;
            for (int k = 0; k < texSize_[s]; ++k, offset += 4)
                std::memcpy(&t[k], v + offset, 4);
        }
    }

    void setupTriangle(const ClipVertex& a, const ClipVertex& b, const ClipVertex& c, int width,
                       int height, std::vector<SetupTriangle>& out) {
        // A NaN or infinity would spoil the clipping arithmetic and has no pixel position, so the
        // whole triangle is dropped.
        for (const ClipVertex* v : {&a, &b, &c})
            for (double x : v->p)
                if (!std::isfinite(x))
                    return;
        const std::vector<ClipVertex> poly = clipPolygon({a, b, c});
        // Splits the clipped polygon into a fan around corner 0: five corners give (0,1,2),
        // (0,2,3) and (0,3,4). An empty polygon gives no triangles.
        for (size_t i = 1; i + 1 < poly.size(); ++i) {
            const ClipVertex* vs[3] = {&poly[0], &poly[i], &poly[i + 1]};
            SetupTriangle t;
            for (int k = 0; k < 3; ++k) {
                const double w = vs[k]->p[3];
                // Maps -1..1 to the target with y pointing down. At width 640, x / w = 0 lands at
                // 320 and 1 at 640, while y / w = 1 lands on row 0.
                const double sx = (vs[k]->p[0] / w * 0.5 + 0.5) * width;
                const double sy = (0.5 - vs[k]->p[1] / w * 0.5) * height;
                // Snapping makes the inside tests exact integer arithmetic, and equal positions in
                // neighbouring triangles snap to equal values. A position of 320.25 becomes
                // 81,984.
                t.x[k] = std::llround(sx * kSubpixel);
                t.y[k] = std::llround(sy * kSubpixel);
                t.z[k] = float(vs[k]->p[2] / w);
                t.invW[k] = float(1.0 / w);
                // Texture coordinates are divided by w because the quotient, unlike the coordinate
                // itself, varies linearly across the screen. fillBand undoes the division per
                // pixel.
                for (int s = 0; s < 2; ++s)
                    for (int j = 0; j < 4; ++j)
                        t.t[k][s][j] = float(vs[k]->t[s][j] / w);
            }
            // Twice the signed area. The corners (0,0), (256,0), (0,256) give 65,536, positive for
            // a clockwise triangle.
            const int64_t area =
                (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.y[1] - t.y[0]) * (t.x[2] - t.x[0]);
            // Triangles that collapse to a line after snapping cover nothing and would cause a
            // division by zero in fillBand.
            if (area == 0)
                continue;
            t.front = area > 0; // clockwise on the target, y down
            if ((cull_ == D3DCULL_CW && area > 0) || (cull_ == D3DCULL_CCW && area < 0))
                continue;
            // fillBand expects a positive area, so the other winding swaps vertices 1 and 2 with
            // everything that belongs to them. A field added per vertex must be swapped here too.
            if (area < 0) {
                std::swap(t.x[1], t.x[2]);
                std::swap(t.y[1], t.y[2]);
                std::swap(t.z[1], t.z[2]);
                std::swap(t.invW[1], t.invW[2]);
                std::swap(t.t[1], t.t[2]);
            }
            const int64_t minX = std::min({t.x[0], t.x[1], t.x[2]});
            const int64_t maxX = std::max({t.x[0], t.x[1], t.x[2]});
            const int64_t minY = std::min({t.y[0], t.y[1], t.y[2]});
            const int64_t maxY = std::max({t.y[0], t.y[1], t.y[2]});
            // Pixels whose centre may be inside: centre x * 256 + 128 in [min, max].
            auto first = [](int64_t lo) { return int(std::floor((double(lo) - 128) / kSubpixel)); };
            // The box may be a pixel too large, and the exact edge test sorts that out. For x from
            // 256 to 1024, first gives 0 and 3, so columns 0 to 4 are tried although the centre of
            // column 0, at 128, lies outside.
            t.minX = std::max(0, first(minX));
            t.maxX = std::min(width - 1, first(maxX) + 1);
            t.minY = std::max(0, first(minY));
            t.maxY = std::min(height - 1, first(maxY) + 1);
            // Triangles wholly off the target are dropped here and do not enter the count.
            if (t.minX > t.maxX || t.minY > t.maxY)
                continue;
            ++triangles;
            out.push_back(t);
        }
    }

    // Each band counts in its own record, so the threads share no counter for this; draw adds them
    // up after the join.
    struct BandStats {
        uint64_t shaded = 0, overBudget = 0;
    };
    // Pixels of one draw over the budget after which the whole draw stops, as a driver resets
    // a device that a program holds too long: the per-pixel budget alone let a hostile program
    // hold a large target for hours.
    static constexpr uint64_t kDrawOverBudgetLimit = 64;
    // Shared by the bands of one draw: the counter collects pixels over the budget from all of
    // them, and the flag tells them to give up.
    struct DrawStop {
        std::atomic<uint64_t> overBudget{0};
        std::atomic<bool> stopped{false};
    };

    // Fills rows y0 up to but not including y1. Bands do not overlap, so colour and depth writes
    // need no lock. Within a band the triangles are taken in submission order, which keeps
    // blending and depth results the same for each thread count, unless the draw is stopped early.
    void fillBand(const std::vector<SetupTriangle>& tris, const Program& program,
                  const ShaderState& state, int y0, int y1, BandStats& stats,
                  DrawStop& stop) const {
        Storage& back = backBuffer_->storage;
        // Null means neither depth test nor depth write.
        Storage* depth = (depthOn_ && zEnable_ && autoDepth_) ? &autoDepth_->storage : nullptr;
        PixelInputs in;
        // Inputs that the program does not map to a texture coordinate are skipped below and keep
        // these zeros.
        std::memset(&in, 0, sizeof in);
        for (const SetupTriangle& t : tris) {
            const int ya = std::max(y0, t.minY), yb = std::min(y1 - 1, t.maxY);
            if (ya > yb)
                continue;
            int64_t ex[3], ey[3];
            bool topLeft[3];
            for (int e = 0; e < 3; ++e) {
                const int a = (e + 1) % 3, b = (e + 2) % 3; // edge opposite vertex e
                ex[e] = t.x[b] - t.x[a];
                ey[e] = t.y[b] - t.y[a];
                // With clockwise triangles and y down, a top edge runs right and a left edge runs
                // up. Pixel centres exactly on such an edge belong to the triangle.
                topLeft[e] = (ey[e] == 0 && ex[e] > 0) || ey[e] < 0;
            }
            // The value of edge 0 at vertex 0, which equals twice the area. Dividing an edge value
            // by it gives that vertex's weight: 1 at the vertex, 0 on the opposite edge.
            const int64_t area = ex[0] * (t.y[0] - t.y[1]) - ey[0] * (t.x[0] - t.x[1]);
            const double invArea = 1.0 / double(area);
            for (int py = ya; py <= yb; ++py) {
                // Pixels are sampled at their centres: row 2 is at 2 * 256 + 128 = 640.
                const int64_t cy = int64_t(py) * kSubpixel + kSubpixel / 2;
                for (int px = t.minX; px <= t.maxX; ++px) {
                    const int64_t cx = int64_t(px) * kSubpixel + kSubpixel / 2;
                    int64_t E[3];
                    bool inside = true;
                    // Stops at the first failing edge, so E is complete only for an inside pixel.
                    // The tie rule gives a centre on an edge shared by two triangles to exactly
                    // one of them, leaving no gap and no double blending.
                    for (int e = 0; e < 3 && inside; ++e) {
                        const int a = (e + 1) % 3;
                        E[e] = ex[e] * (cy - t.y[a]) - ey[e] * (cx - t.x[a]);
                        inside = E[e] > 0 || (E[e] == 0 && topLeft[e]);
                    }
                    if (!inside)
                        continue;
                    const double l0 = double(E[0]) * invArea, l1 = double(E[1]) * invArea;
                    // Taken as the remainder so that the weights add up to one.
                    const double l2 = 1.0 - l0 - l1;
                    // z is already divided by w and so is linear on the screen; it needs no
                    // correction, unlike the texture coordinates.
                    const float z = float(l0 * t.z[0] + l1 * t.z[1] + l2 * t.z[2]);
                    float* zp = nullptr;
                    // The test runs before the shader, so hidden pixels cost no shader time. The
                    // new depth is written at the very end, because a killed or discarded pixel
                    // must leave it unchanged.
                    if (depth) {
                        zp = reinterpret_cast<float*>(
                            depth->bytes.get() + size_t(py) * depth->rowPitch + size_t(px) * 4);
                        if (!depthPasses(zFunc_, z, *zp))
                            continue;
                    }
                    // q is 1/w at this pixel, and dividing by it restores perspective. Halfway
                    // between a vertex with w 1 and coordinate 0 and one with w 4 and coordinate
                    // 1, q is 0.625 and the stored term 0.125, giving 0.2 instead of 0.5.
                    const double q = l0 * t.invW[0] + l1 * t.invW[1] + l2 * t.invW[2];
                    const double iq = 1.0 / q;
                    float tex[2][4];
                    for (int s = 0; s < 2; ++s)
                        for (int j = 0; j < 4; ++j)
                            tex[s][j] = float(
                                (l0 * t.t[0][s][j] + l1 * t.t[1][s][j] + l2 * t.t[2][s][j]) * iq);
                    for (int r = 0; r < kInputs; ++r) {
                        const int set = program.texcoordOf[r];
                        if (set < 0)
                            continue;
                        // A vertex carries at most two sets; a shader that reads a higher one gets
                        // (0, 0, 0, 1).
                        if (set < 2) {
                            std::memcpy(in.v[r], tex[set], 16);
                        } else {
                            in.v[r][0] = in.v[r][1] = in.v[r][2] = 0.0f;
                            in.v[r][3] = 1.0f;
                        }
                    }
                    // The shader receives the whole pixel index, not the centre that was used for
                    // the edge tests.
                    in.pos[0] = float(px);
                    in.pos[1] = float(py);
                    in.pos[2] = 0.0f;
                    in.pos[3] = 1.0f;
                    in.face[0] = in.face[1] = in.face[2] = in.face[3] = t.front ? 1.0f : -1.0f;
                    // Looked at for each covered pixel, so a stop in one band soon ends the
                    // others. Relaxed order is enough because the flag guards no other data.
                    // Pixels already written stay on the target.
                    if (stop.stopped.load(std::memory_order_relaxed)) {
                        return;
                    }
                    float colour[4];
                    uint64_t executed = 0;
                    ++stats.shaded;
                    const PixelResult res = runPixel(program, state, in, colour, executed);
                    if (res == PixelResult::OverBudget) {
                        ++stats.overBudget;
                        // fetch_add returns the old count, hence the + 1: the 64th pixel over the
                        // budget in this draw raises the flag.
                        if (stop.overBudget.fetch_add(1) + 1 >= kDrawOverBudgetLimit) {
                            stop.stopped.store(true, std::memory_order_relaxed);
                        }
                        continue;
                    }
                    if (res == PixelResult::Killed)
                        continue;
                    uint8_t* p = back.bytes.get() + size_t(py) * back.rowPitch + size_t(px) * 4;
                    // p is stored as blue, green, red, alpha, so d is read in reverse to match the
                    // shader's channel order.
                    if (blend_.enable) {
                        float s[4],
                            d[4] = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
                        // The source is limited to 0..1 before the factors are taken; otherwise an
                        // alpha above 1 would make an inverse factor negative.
                        for (int c = 0; c < 4; ++c)
                            s[c] = std::clamp(colour[c], 0.0f, 1.0f);
                        for (int c = 0; c < 4; ++c) {
                            // The alpha channel has its own factors only in separate mode. Factors
                            // are computed from s and d, never from colour, so overwriting colour
                            // channel by channel is harmless.
                            const bool alpha = c == 3 && blend_.separate;
                            const DWORD fs = alpha ? blend_.srcAlpha : blend_.src;
                            const DWORD fd = alpha ? blend_.dstAlpha : blend_.dst;
                            colour[c] =
                                s[c] * blendFactor(fs, s, d, c) + d[c] * blendFactor(fd, s, d, c);
                        }
                    }
                    p[0] = toByte(colour[2]);
                    p[1] = toByte(colour[1]);
                    p[2] = toByte(colour[0]);
                    p[3] = toByte(colour[3]);
                    // Reached by pixels that passed the test and were not killed. With the depth
                    // test off zp is null, so depth is not written either.
                    if (zp && zWrite_)
                        *zp = z;
                }
            }
        }
    }

    // Sets up the triangles on the calling thread, gathers constants and textures into one
    // read-only state, then fills the bands in parallel and waits for them.
    void draw(const PixelShader& shader, D3DPRIMITIVETYPE type, UINT count, const uint8_t* v,
              UINT stride) {
        const Storage& back = backBuffer_->storage;
        const int width = back.width, height = back.height;
        std::vector<SetupTriangle> tris;
        for (UINT i = 0; i < count; ++i) {
            size_t idx[3];
            if (type == D3DPT_TRIANGLELIST) {
                idx[0] = size_t(i) * 3, idx[1] = idx[0] + 1, idx[2] = idx[0] + 2;
            } else if (i % 2 == 0) {
                // Swapping the first two indices on odd triangles keeps the strip's winding
                // constant: triangle 0 is (0,1,2), triangle 1 is (2,1,3), triangle 2 is (2,3,4).
                idx[0] = i, idx[1] = size_t(i) + 1, idx[2] = size_t(i) + 2;
            } else { // odd strip triangles keep the winding of the first
                idx[0] = size_t(i) + 1, idx[1] = i, idx[2] = size_t(i) + 2;
            }
            ClipVertex cv[3];
            for (int k = 0; k < 3; ++k)
                transform(v + idx[k] * stride, cv[k]);
            setupTriangle(cv[0], cv[1], cv[2], width, height, tris);
        }
        if (tris.empty())
            return;

        ShaderState state;
        const Program& program = shader.program;
        // A constant set through the device wins over the shader's own definition; the definition
        // fills registers that were not set.
        for (int r = 0; r < kConsts; ++r)
            std::memcpy(state.f[r], setF_[r] ? constF_[r] : program.defF[r], 16);
        for (int r = 0; r < kInts; ++r)
            std::memcpy(state.i[r], setI_[r] ? constI_[r] : program.defI[r], 16);
        for (int r = 0; r < kBools; ++r)
            state.b[r] = setB_[r] ? constB_[r] : program.defB[r];
        // state.textures points into this array, so it must stay in scope until the workers are
        // joined.
        TextureView views[kSamplers];
        {
            // Held just while the bindings are copied, as the workers read the views without it.
            // Textures bound here must therefore stay alive until the draw returns.
            std::lock_guard<std::mutex> lock(core_->mutex);
            for (int s = 0; s < kSamplers; ++s) {
                state.textures[s] = nullptr;
                state.samplers[s] = samplers_[s];
                // Casts back to the type SetTexture stored; GetType then tells which class it is,
                // and with it whether the third coordinate counts.
                auto* base =
                    static_cast<IDirect3DBaseTexture9*>(const_cast<void*>(core_->textures[s]));
                if (!base)
                    continue;
                if (base->GetType() == D3DRTYPE_TEXTURE)
                    views[s] = static_cast<Texture2D*>(base)->storage.view(false);
                else
                    views[s] = static_cast<Volume*>(base)->storage.view(true);
                state.textures[s] = &views[s];
            }
        }

        const int bands = std::clamp(threads_, 1, std::max(1, height));
        // Rounds up so that the bands cover the full height: 10 rows in 4 bands give 3, 3, 3 and
        // 1. For 5 rows in 4 bands the last band starts past the end, and fillBand skips each
        // triangle there.
        const int rows = (height + bands - 1) / bands;
        // Sized before the threads start, because each one holds a reference to its element.
        std::vector<BandStats> stats(static_cast<size_t>(bands));
        std::vector<std::thread> workers;
        DrawStop stop;
        auto band = [&](int b) {
            fillBand(tris, program, state, b * rows, std::min(height, (b + 1) * rows),
                     stats[size_t(b)], stop);
        };
        for (int b = 1; b < bands; ++b) {
            try {
                workers.emplace_back(band, b);
            } catch (const std::system_error&) {
                band(b); // no thread to be had: the band here, the same bytes
            }
        }
        // The calling thread fills band 0 itself, so a single band starts no thread.
        fillBand(tris, program, state, 0, std::min(height, rows), stats[0], stop);
        // After the joins the band records can be read without a lock, and the locals that the
        // workers refer to may go out of scope.
        for (std::thread& w : workers)
            w.join();
        uint64_t over = 0;
        for (const BandStats& s : stats) {
            pixelsShaded += s.shaded;
            over += s.overBudget;
        }
        if (over) {
            overBudget += over;
            char text[160];
            std::snprintf(text, sizeof text,
                          "d3d9: %llu pixels over the budget of %llu instructions discarded\n",
                          static_cast<unsigned long long>(over),
                          static_cast<unsigned long long>(kInstructionBudget));
            outputDebugString(text);
        }
        if (stop.stopped.load()) {
            char text[160];
            // Reports the limit that ended the draw; the exact number of pixels is in the message
            // above.
            std::snprintf(text, sizeof text,
                          "d3d9: the draw stopped after %llu pixels over the budget\n",
                          static_cast<unsigned long long>(kDrawOverBudgetLimit));
            outputDebugString(text);
        }
    }

    HWND window_;
    // Fixed at creation; the size checks use this copy and not the global one.
    D3DCAPS9 caps_;
    std::shared_ptr<DeviceCore> core_;
    // The device holds one reference to each surface; autoDepth_ is null when no automatic depth
    // buffer was asked for.
    Surface* backBuffer_ = nullptr;
    Surface* autoDepth_ = nullptr;
    bool depthOn_ = false;
    bool inScene_ = false;
    bool zEnable_ = false, zWrite_ = true;
    DWORD zFunc_ = D3DCMP_LESSEQUAL;
    BlendState blend_;
    DWORD cull_ = D3DCULL_CCW;
    DWORD wrap_[8] = {};
    SamplerSetup samplers_[kSamplers];
    bool magLinear_[kSamplers] = {}, minLinear_[kSamplers] = {};
    D3DMATRIX world_{}, view_{}, projection_{};
    DWORD fvf_ = 0;
    // Bytes per vertex for the current format, 0 while none is set.
    UINT fvfSize_ = 0;
    // Floats per texture-coordinate set, 0 for a set the format does not have.
    int texSize_[2] = {0, 0};
    float constF_[kConsts][4] = {};
    // Tells a register set to zero by the application from one that was not set at all.
    bool setF_[kConsts] = {};
    int32_t constI_[kInts][4] = {};
    bool setI_[kInts] = {};
    bool constB_[kBools] = {};
    bool setB_[kBools] = {};
};

class Direct3D final : public Counted<IDirect3D9> {
public:
    HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) override {
        if (adapter != 0 || type != D3DDEVTYPE_HAL || !caps)
            return D3DERR_INVALIDCALL;
        *caps = currentCaps();
        return D3D_OK;
    }
    HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD,
                         D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) override {
        if (!device)
            return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (adapter != 0 || type != D3DDEVTYPE_HAL || !params)
            return D3DERR_INVALIDCALL;
        // The window in the parameters comes before the focus window, and one of them must be
        // given.
        const HWND window = params->hDeviceWindow ? params->hDeviceWindow : focus;
        if (!window)
            return D3DERR_INVALIDCALL;
        {
            // The lock ends with this block because currentCaps below takes the same mutex, which
            // is not recursive.
            std::lock_guard<std::mutex> lock(gCapsMutex);
            if (gFailCreateDevice)
                return D3DERR_NOTAVAILABLE;
        }
        auto* d = new (std::nothrow) Device(window, currentCaps());
        if (!d)
            return E_OUTOFMEMORY;
        // createBuffers can fail after the device exists; Release destroys it, and *device stays
        // null.
        if (const HRESULT hr = d->createBuffers(params); FAILED(hr)) {
            d->Release();
            return hr;
        }
        *device = d;
        return D3D_OK;
    }
};

// Gives null for a null pointer or a foreign implementation, and the testing functions then do
// nothing or return empty values.
Device* deviceOf(IDirect3DDevice9* device) {
    return dynamic_cast<Device*>(device);
}

} // namespace

// Lets code outside Counted take part in the live count. Just the sign matters: a positive delta
// adds one, zero or a negative one takes one away.
void d3d9::countObject(int delta) {
    if (delta > 0)
        ++gLiveObjects;
    else
        --gLiveObjects;
}

// The caller owns the single reference. The result is null for a different SDK version and also
// when memory runs out.
IDirect3D9* Direct3DCreate9(UINT sdkVersion) {
    if (sdkVersion != D3D_SDK_VERSION)
        return nullptr;
    return new (std::nothrow) Direct3D;
}

namespace d3d9Testing {

D3DCAPS9 defaultCaps() {
    return capsDefaults();
}

void setCaps(const D3DCAPS9& caps) {
    std::lock_guard<std::mutex> lock(gCapsMutex);
    gCaps = caps;
}

void resetCaps() {
    setCaps(capsDefaults());
}

void failCreateDevice(bool fail) {
    std::lock_guard<std::mutex> lock(gCapsMutex);
    gFailCreateDevice = fail;
}

// Returns a copy, which stays valid after the device records more calls or is released.
std::vector<std::string> calls(IDirect3DDevice9* device) {
    Device* d = deviceOf(device);
    return d ? std::vector<std::string>(d->calls.begin(), d->calls.end())
             : std::vector<std::string>{};
}

void clearCalls(IDirect3DDevice9* device) {
    if (Device* d = deviceOf(device))
        d->calls.clear();
}

// Clearing resetAllowed_ makes Reset fail until allowReset is called, so a test can step through
// lost, resettable and restored.
void loseDevice(IDirect3DDevice9* device) {
    if (Device* d = deviceOf(device)) {
        d->lost_ = true;
        d->resetAllowed_ = false;
    }
}

void allowReset(IDirect3DDevice9* device) {
    // Has no effect on a device that is not lost, so the order has to be loseDevice, then
    // allowReset, then Reset.
    if (Device* d = deviceOf(device); d && d->lost_)
        d->resetAllowed_ = true;
}

uint64_t budgetExceeded(IDirect3DDevice9* device) {
    Device* d = deviceOf(device);
    return d ? d->overBudget : 0;
}

DrawStats stats(IDirect3DDevice9* device) {
    Device* d = deviceOf(device);
    return d ? DrawStats{d->triangles, d->pixelsShaded, d->overBudget} : DrawStats{};
}

void setThreadCount(IDirect3DDevice9* device, int threads) {
    // Permits more threads than the constructor's limit of 8; draw lowers the number again to the
    // target's height.
    if (Device* d = deviceOf(device))
        d->threads_ = std::clamp(threads, 1, 64);
}

// Counts the objects based on Counted together with those reported through countObject, over all
// devices; a test can compare it before and after to find leaks.
size_t liveObjects() {
    return gLiveObjects.load();
}

} // namespace d3d9Testing

} // namespace KovaOS
