/*
 * Draws triangles with a Direct3D 9 device over an image and depth buffer given by the caller, and
 * reads the result back. beginView sizes the device, uploads colour and depth and opens the scene;
 * HostVirtualDevice::Draw then submits geometry, and endView copies the pixels out. The look comes
 * from effect text, which HLSLMaterialHandle parses, assembles into one pixel shader per pass and
 * binds at draw time. A pass has to be activated in the DrawContext before Draw accepts anything.
 * The pieces share a single lazily created device and an optional record file that receives a text
 * line for many of the steps.
 */
#include "platform/host/gpu_preview.h"

#include "platform/host/testing.h"
#include "platform/host/viewport.h"

#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/d3d9/testing.h"
#include "platform/os/debug_output.h"
#include "platform/os/win32/window_class.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

using namespace KovaOS;

namespace {

// Counts live ARefObject instances and HLSLMaterialHandle instances together. Constructors raise
// it and destructors lower it, so a test can compare it before and after to find a leak.
std::atomic<long> liveItems{0};

// cameraMatrices and deviceDepth both use this near and far pair. They must stay the same in both,
// or uploaded depths and drawn triangles would be compared on different scales.
constexpr double kNear = 0.001;
constexpr double kFar = 1e6;
// 2^20 = 1048576 bytes. The error message in parseEffect spells the number out, so the two change
// together.
constexpr size_t kMaxEffectText = size_t(1) << 20;
std::atomic<int> featureLevel{50};

} // namespace

long KovaHost::testing::gpuLiveObjects() {
    return liveItems.load();
}

int IDisplayManager::GetDeviceFeatureLevel() {
    return featureLevel.load();
}
void SetDeviceFeatureLevel(int level) {
    featureLevel = level;
}

// ----- matrices -----

Matrix44 Matrix44::operator*(const Matrix44& b) const {
    // The product goes into a separate matrix, so an operand may also be the target of the
    // assignment. Sums run in double and are rounded to float once per entry. With row vectors, a
    // * b applies a first and then b.
    Matrix44 out;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k) {
                s += double(m[i][k]) * b.m[k][j];
            }
            out.m[i][j] = float(s);
        }
    }
    return out;
}

// Writes out only on success. A caller may therefore preset it with a fallback, as bind does with
// a default matrix; because the result passes through res, out may be this same matrix.
bool Matrix44::Invert(Matrix44& out) const {
    D3DXMATRIX in, res;
    std::memcpy(in.m, m, sizeof m);
    if (!D3DXMatrixInverse(&res, nullptr, &in)) {
        return false;
    }
    std::memcpy(out.m, res.m, sizeof m);
    return true;
}

// Widens four rows of three to a 4x4 matrix for row vectors: the added column is 0, 0, 0, 1, and
// the translation stays in row 3.
void WorldMatrixToMatrix44(Matrix44& out, const Matrix3& in) {
    for (int r = 0; r < 4; ++r) {
        const Point3 p = in.GetRow(r);
        out.m[r][0] = p.x;
        out.m[r][1] = p.y;
        out.m[r][2] = p.z;
        out.m[r][3] = r == 3 ? 1.0f : 0.0f;
    }
}

// ----- reference counting and items -----

ARefObject::ARefObject() {
    ++liveItems;
}
ARefObject::~ARefObject() {
    --liveItems;
}
long ARefObject::AddRef() {
    return ++refs_;
}
// Just counts down. Destroying the object at zero is left to the override in ICustomRenderItem.
long ARefObject::Release() {
    return --refs_;
}

// The count is kept in a local because DeleteThis may destroy the object; no member is touched
// after it.
long ICustomRenderItem::Release() {
    const long left = ARefObject::Release();
    if (left <= 0) {
        DeleteThis();
    }
    return left;
}

CustomRenderItemHandle::CustomRenderItemHandle() = default;
// A copy shares the item and takes a reference of its own, which the destructor gives back through
// SetCustomImplementation(nullptr).
CustomRenderItemHandle::CustomRenderItemHandle(const CustomRenderItemHandle& o)
    : item_(o.item_), group_(o.group_), initialized_(o.initialized_) {
    if (item_) {
        item_->AddRef();
    }
}
CustomRenderItemHandle& CustomRenderItemHandle::operator=(const CustomRenderItemHandle& o) {
    if (this != &o) {
        SetCustomImplementation(o.item_);
        group_ = o.group_;
        initialized_ = o.initialized_;
    }
    return *this;
}
CustomRenderItemHandle::~CustomRenderItemHandle() {
    SetCustomImplementation(nullptr);
}
bool CustomRenderItemHandle::Initialize() {
    initialized_ = true;
    return true;
}
// Takes one reference on the new item and drops the one held on the old. The member is switched
// before the old item is released, so code run by that release already sees the new state.
void CustomRenderItemHandle::SetCustomImplementation(ICustomRenderItem* item) {
    if (item) {
        item->AddRef(); // before the drop: the same item set again survives
    }
    ICustomRenderItem* old = item_;
    item_ = item;
    if (old) {
        old->Release();
    }
}

// ----- the device -----

namespace KovaHost::gpu {
namespace {

// The one device of the process with the window and Direct3D object it needs. width and height are
// the current back buffer size, and record is a borrowed file that is not closed here.
struct DeviceState {
    std::mutex mutex;
    HWND window = nullptr;
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    int width = 0, height = 0;
    int threads = 1;
    FILE* record = nullptr;
};
DeviceState& state() {
    static DeviceState s;
    return s;
}

// beginView and endView depend on these choices. The back buffer is lockable and has four bytes
// per pixel, in memory order blue, green, red, alpha; the automatic depth buffer is lockable and
// holds plain floats, so depths can be written straight into it.
D3DPRESENT_PARAMETERS presentParams(int w, int h) {
    D3DPRESENT_PARAMETERS pp;
    pp.BackBufferWidth = UINT(w);
    pp.BackBufferHeight = UINT(h);
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = 1;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp.EnableAutoDepthStencil = 1;
    pp.AutoDepthStencilFormat = D3DFMT_D32F_LOCKABLE;
    return pp;
}

bool resize(int w, int h) {
    DeviceState& s = state();
    IDirect3DDevice9* d = device();
    if (!d) {
        return false;
    }
    // Reset is skipped when the size already fits, so repeated views of one size do not rebuild
    // the buffers.
    if (s.width == w && s.height == h) {
        return true;
    }
    D3DPRESENT_PARAMETERS pp = presentParams(w, h);
    if (FAILED(d->Reset(&pp))) {
        return false;
    }
    // Recorded after Reset succeeded, because endView uses these numbers to walk the locked back
    // buffer.
    s.width = w;
    s.height = h;
    return true;
}

} // namespace

// Creates the device on first use and returns the same one afterwards. Returns null when the
// window, the Direct3D object or the device cannot be made; what was made is kept, so the next
// call retries only the missing steps.
IDirect3DDevice9* device() {
    DeviceState& s = state();
    if (s.device) {
        return s.device;
    }
    if (!s.window) {
        // Direct3D needs a window to create a device. This one has no visible style, since the
        // picture is read back from the back buffer and not presented.
        s.window =
            createWindowEx(0, u"STATIC", u"", 0, 0, 0, 16, 16, nullptr, nullptr, nullptr, nullptr);
    }
    if (!s.d3d) {
        s.d3d = Direct3DCreate9(D3D_SDK_VERSION);
    }
    if (!s.window || !s.d3d) {
        return nullptr;
    }
    // The starting size of 16 by 16 is a placeholder; resize brings the buffers to the size of the
    // view.
    D3DPRESENT_PARAMETERS pp = presentParams(16, 16);
    if (FAILED(s.d3d->CreateDevice(0, D3DDEVTYPE_HAL, s.window, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                                   &pp, &s.device))) {
        s.device = nullptr;
        return nullptr;
    }
    s.width = s.height = 16;
    // Applies a thread count that was chosen before the device existed.
    d3d9Testing::setThreadCount(s.device, s.threads);
    return s.device;
}

// Releases in the reverse order of creation: the device before the Direct3D object, and both
// before the window they were made for. The pointers become null, so a second call does nothing
// and a later device() starts afresh. The thread count and the record file stay set.
void shutdown() {
    DeviceState& s = state();
    if (s.device) {
        s.device->Release();
        s.device = nullptr;
    }
    if (s.d3d) {
        s.d3d->Release();
        s.d3d = nullptr;
    }
    if (s.window) {
        destroyWindow(s.window);
        s.window = nullptr;
    }
}

void setThreads(int threads) {
    DeviceState& s = state();
    // Kept within 1 to 8, so 0 becomes 1 and 12 becomes 8. The value is stored even without a
    // device, and device() applies it later.
    s.threads = std::clamp(threads, 1, 8);
    if (s.device) {
        d3d9Testing::setThreadCount(s.device, s.threads);
    }
}

void setRecord(FILE* out) {
    state().record = out;
}
FILE* record() {
    return state().record;
}

// Builds matrices for row vectors. The camera axes form the columns of the view matrix, so a
// point's dot product with each axis gives its camera coordinate, and row 3 moves the eye to the
// origin. Entries not written here keep the value of a default Matrix44.
void cameraMatrices(const ViewCamera3D& c, Matrix44& view, Matrix44& projection) {
    // Camera space (x right, y up, z along the view): the device's left-handed eye space.
    view = Matrix44();
    const Point3 axes[3] = {c.r, c.u, c.f};
    for (int j = 0; j < 3; ++j) {
        view.m[0][j] = axes[j].x;
        view.m[1][j] = axes[j].y;
        view.m[2][j] = axes[j].z;
        view.m[3][j] = -DotProd(c.eye, axes[j]);
    }
    projection = Matrix44();
    const double w = c.width, h = c.height;
    if (c.perspective) {
        // k is a focal length in pixels: clip x is 2 * k / width * x and clip w is z. With a width
        // of 200 and k = 100, a point with x = z lands at 1, the right edge.
        projection.m[0][0] = float(2 * c.k / w);
        projection.m[1][1] = float(2 * c.k / h);
        projection.m[2][2] = float(kFar / (kFar - kNear));
        projection.m[2][3] = 1;
        projection.m[3][2] = float(-kNear * kFar / (kFar - kNear));
        projection.m[3][3] = 0;
    } else {
        projection.m[0][0] = float(2 / c.orthoWidth);
        // The vertical scale is derived from orthoWidth and the aspect ratio, so a pixel covers
        // the same distance both ways. With orthoWidth 10 and a 200 by 100 view the scales are 0.2
        // and 0.4, which gives a visible height of 5.
        projection.m[1][1] = float(2 * w / (c.orthoWidth * h));
        projection.m[2][2] = float(1 / (kFar - kNear));
        projection.m[3][2] = float(-kNear / (kFar - kNear));
    }
}

// Turns a distance along the view axis into the depth value the projection from cameraMatrices
// would produce, so drawn triangles are tested correctly against the uploaded image. In
// perspective, z = 0.001 gives 0, z = 0.002 already gives about 0.5 and z = 1e6 gives 1; without
// perspective the scale is linear. The lower bound on z avoids a division by zero.
float deviceDepth(const ViewCamera3D& c, float z) {
    // An infinite or NaN depth counts as the far plane, so nothing in that pixel hides a triangle.
    if (!std::isfinite(z)) {
        return 1.0f;
    }
    double d = c.perspective ? kFar / (kFar - kNear) * (1 - kNear / std::max(double(z), kNear))
                             : (z - kNear) / (kFar - kNear);
    return float(std::clamp(d, 0.0, 1.0));
}

// rgb holds width * height pixels of three bytes, and depth one float per pixel or is null, in
// which case the depth buffer is filled with 1, the far plane. True means that the scene is open
// and endView should follow.
bool beginView(const ViewCamera3D& c, const uint8_t* rgb, const float* depth) {
    if (!resize(c.width, c.height)) {
        return false;
    }
    IDirect3DDevice9* d = state().device;
    IDirect3DSurface9* back = nullptr;
    if (FAILED(d->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back))) {
        return false;
    }
    D3DLOCKED_RECT lr;
    if (SUCCEEDED(back->LockRect(&lr, nullptr, 0))) {
        for (int y = 0; y < c.height; ++y) {
            // Rows are addressed through Pitch because the device may pad them; the caller's image
            // is tightly packed.
            auto* row = reinterpret_cast<uint8_t*>(lr.pBits) + size_t(y) * size_t(lr.Pitch);
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* p = rgb + (size_t(y) * size_t(c.width) + size_t(x)) * 3;
                // The source is red, green, blue and the target blue, green, red, alpha, so the
                // outer two channels change places. Alpha starts opaque.
                row[x * 4 + 0] = p[2];
                row[x * 4 + 1] = p[1];
                row[x * 4 + 2] = p[0];
                row[x * 4 + 3] = 255;
            }
        }
        back->UnlockRect();
    }
    // GetBackBuffer handed out a reference. Direct3D 9 refuses a Reset while a back buffer
    // reference is held, so a missing release would make the next resize fail.
    back->Release();
    IDirect3DSurface9* z = nullptr;
    if (SUCCEEDED(d->GetDepthStencilSurface(&z))) {
        if (SUCCEEDED(z->LockRect(&lr, nullptr, 0))) {
            for (int y = 0; y < c.height; ++y) {
                auto* row = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(lr.pBits) +
                                                     size_t(y) * size_t(lr.Pitch));
                for (int x = 0; x < c.width; ++x) {
                    row[x] = depth ? deviceDepth(c, depth[size_t(y) * size_t(c.width) + size_t(x)])
                                   : 1.0f;
                }
            }
            z->UnlockRect();
        }
        z->Release();
    }
    return SUCCEEDED(d->BeginScene());
}

// Closes the scene and writes the picture to rgb, which must have room for the size last given to
// beginView, three bytes per pixel. If there is no device or the back buffer cannot be read, rgb
// keeps its contents.
void endView(uint8_t* rgb) {
    DeviceState& s = state();
    IDirect3DDevice9* d = s.device;
    if (!d) {
        return;
    }
    d->EndScene();
    IDirect3DSurface9* back = nullptr;
    if (FAILED(d->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back))) {
        return;
    }
    D3DLOCKED_RECT lr;
    if (SUCCEEDED(back->LockRect(&lr, nullptr, 0))) {
        for (int y = 0; y < s.height; ++y) {
            const auto* row =
                reinterpret_cast<const uint8_t*>(lr.pBits) + size_t(y) * size_t(lr.Pitch);
            for (int x = 0; x < s.width; ++x) {
                uint8_t* p = rgb + (size_t(y) * size_t(s.width) + size_t(x)) * 3;
                // The reverse of the upload in beginView: the red and blue positions swap back and
                // alpha is dropped.
                p[0] = row[x * 4 + 2];
                p[1] = row[x * 4 + 1];
                p[2] = row[x * 4 + 0];
            }
        }
        back->UnlockRect();
    }
    back->Release();
}

} // namespace KovaHost::gpu

// ----- textures -----

namespace {

const char* typeName(int type) {
    return type == TextureType1D ? "1d" : type == TextureType2D ? "2d" : "3d";
}

// The host formats that have a device counterpart. Anything else becomes D3DFMT_UNKNOWN, which
// TextureHandle::Initialize takes as a refusal.
D3DFORMAT deviceFormat(int format) {
    switch (format) {
    case TargetFormatR32F:
        return D3DFMT_R32F;
    case TargetFormatA16B16G16R16:
        return D3DFMT_A16B16G16R16;
    case TargetFormatA32B32G32R32F:
        return D3DFMT_A32B32G32R32F;
    default:
        return D3DFMT_UNKNOWN;
    }
}

} // namespace

TextureHandle::TextureHandle() = default;
TextureHandle::~TextureHandle() {
    Release();
}

// Drops the previous texture first, so a failed call leaves the handle empty. Accepts a single mip
// level, positive sizes and the formats known to deviceFormat.
bool TextureHandle::Initialize(int type, int width, int height, int depth, int mipLevels,
                               int format) {
    Release();
    const D3DFORMAT f = deviceFormat(format);
    if (type == TextureType1D) {
        // Dimensions the type does not have are forced to 1, whatever was passed. A 1D texture is
        // created below as a 2D texture of height 1, and the record shows the adjusted sizes.
        height = depth = 1;
    } else if (type == TextureType2D) {
        depth = 1;
    }
    IDirect3DDevice9* d = KovaHost::gpu::device();
    bool ok = d && f != D3DFMT_UNKNOWN && mipLevels == 1 && width > 0 && height > 0 && depth > 0 &&
              (type == TextureType1D || type == TextureType2D || type == TextureType3D);
    if (ok && type == TextureType3D) {
        IDirect3DVolumeTexture9* v = nullptr;
        ok = SUCCEEDED(d->CreateVolumeTexture(UINT(width), UINT(height), UINT(depth), 1, 0, f,
                                              D3DPOOL_MANAGED, &v, nullptr));
        texture_ = ok ? v : nullptr;
    } else if (ok) {
        IDirect3DTexture9* t = nullptr;
        ok = SUCCEEDED(
            d->CreateTexture(UINT(width), UINT(height), 1, 0, f, D3DPOOL_MANAGED, &t, nullptr));
        texture_ = ok ? t : nullptr;
    }
    // The description is stored only with a live texture. type_ must agree with the object behind
    // texture_, because mapping and unmapping cast by it.
    if (ok) {
        type_ = type;
        width_ = width;
        height_ = height;
        depth_ = depth;
        format_ = format;
    }
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu texture %s %dx%dx%d format %d valid %d\n",
                     type == TextureType1D   ? "1d"
                     : type == TextureType2D ? "2d"
                                             : "3d",
                     width, height, depth, format, ok ? 1 : 0);
    }
    return ok;
}

// Maps level 0 for writing and returns its memory, or null for an empty handle, another level, a
// map already open or a failed lock. The pitches are written on success only. WriteUnMap has to
// follow.
void* TextureHandle::WriteMap(int level, int& rowPitch, int& slicePitch) {
    if (!texture_ || level != 0 || mapped_) {
        return nullptr;
    }
    if (type_ == TextureType3D) {
        D3DLOCKED_BOX box;
        if (FAILED(static_cast<IDirect3DVolumeTexture9*>(texture_)->LockBox(0, &box, nullptr, 0))) {
            return nullptr;
        }
        rowPitch = box.RowPitch;
        slicePitch = box.SlicePitch;
        mapped_ = true;
        return box.pBits;
    }
    D3DLOCKED_RECT lr;
    if (FAILED(static_cast<IDirect3DTexture9*>(texture_)->LockRect(0, &lr, nullptr, 0))) {
        return nullptr;
    }
    rowPitch = lr.Pitch;
    // A flat texture has one slice, so its slice pitch covers the whole image: a row pitch of 64
    // with 8 rows gives 512.
    slicePitch = lr.Pitch * height_;
    mapped_ = true;
    return lr.pBits;
}

void TextureHandle::WriteUnMap() {
    if (!texture_ || !mapped_) {
        return;
    }
    if (type_ == TextureType3D) {
        static_cast<IDirect3DVolumeTexture9*>(texture_)->UnlockBox(0);
    } else {
        static_cast<IDirect3DTexture9*>(texture_)->UnlockRect(0);
    }
    mapped_ = false;
}

void TextureHandle::Release() {
    // Closes an open map first. That step still needs texture_ and type_, which are cleared below.
    WriteUnMap();
    if (texture_) {
        texture_->Release();
        texture_ = nullptr;
    }
    type_ = width_ = height_ = depth_ = format_ = 0;
}

// ----- buffers -----

bool VertexBufferHandle::Initialize(int stride, int count, const void* data) {
    // Emptied before the checks, so a refused call leaves no earlier data behind.
    stride_ = count_ = 0;
    bytes_.clear();
    // A vertex must hold at least three floats, 12 bytes, because Draw reads a position from its
    // start. The total is limited to 2^30 bytes: a stride of 64 with 2^24 vertices just fits, a
    // stride of 68 does not. The product is taken in size_t to keep it from overflowing int.
    if (stride < int(3 * sizeof(float)) || count <= 0 || count > (1 << 24) || !data ||
        size_t(stride) * size_t(count) > (size_t(1) << 30)) {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the caller may free its data after the call.
    bytes_.assign(p, p + size_t(stride) * size_t(count));
    stride_ = stride;
    count_ = count;
    return true;
}

bool IndexBufferHandle::Initialize(int type, int count, const void* data) {
    indices_.clear();
    valid_ = false;
    // Accepts 16-bit indices only. Their values are not compared with a vertex count here, as the
    // vertex buffer is not known yet; Draw checks each one it uses.
    if (type != IndexTypeShort || count <= 0 || count > (1 << 26) || !data) {
        return false;
    }
    const auto* p = static_cast<const uint16_t*>(data);
    indices_.assign(p, p + count);
    valid_ = true;
    return true;
}

// ----- effects -----

namespace {

// One parameter type of the effect language. regClass is the letter its register must start with,
// and registers is how many it takes in a row, which is 4 for float4x4 and 1 for the others.
struct TypeInfo {
    const char* name;
    char regClass;
    int registers;
    int floats; // components a setter fills; 0 for non-float types
};
constexpr TypeInfo kTypes[] = {
    {"float", 'c', 1, 1},     {"float2", 'c', 1, 2},    {"float3", 'c', 1, 3},
    {"float4", 'c', 1, 4},    {"float4x4", 'c', 4, 16}, {"bool", 'b', 1, 0},
    {"int", 'i', 1, 0},       {"texture1D", 's', 1, 0}, {"texture2D", 's', 1, 0},
    {"texture3D", 's', 1, 0},
};
// Values that bind fills in by itself. VIEWPORTPIXELSIZE goes with float2 or float4, the others
// with float4x4. A name added here also needs a branch in bind.
constexpr const char* kSemantics[] = {
    "WORLD",        "VIEW",        "PROJECTION",       "WORLDVIEW", "WORLDVIEWPROJECTION",
    "WORLDINVERSE", "VIEWINVERSE", "VIEWPORTPIXELSIZE"};

int registerLimit(char c) {
    // The register counts of pixel shader model 3: 224 float constants, and 16 each for bool, int
    // and sampler registers.
    return c == 'c' ? 224 : 16;
}

std::string upper(std::string s) {
    for (char& ch : s) {
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

// Comments become spaces, newlines kept, so line numbers hold.
bool stripComments(std::string& t, int& badLine) {
    int line = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') {
            ++line;
        } else if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            while (i < t.size() && t[i] != '\n') {
                t[i++] = ' ';
            }
            // The inner loop stopped at the newline or the end of the text. Stepping back lets the
            // outer loop visit that newline and count it.
            --i;
        } else if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
            const int start = line;
            const size_t end = t.find("*/", i + 2);
            if (end == std::string::npos) {
                badLine = start;
                return false;
            }
            for (size_t k = i; k < end + 2; ++k) {
                if (t[k] == '\n') {
                    ++line;
                } else {
                    t[k] = ' ';
                }
            }
            i = end + 1;
        }
    }
    return true;
}

// Splits the text into words of letters, digits and underscores, and single characters for the
// rest: "register(c0);" gives register, (, c0, ) and ;. It keeps a reference to the text, which
// must outlive it unchanged. parseEffect also moves at and line itself to jump over a program.
struct Lexer {
    const std::string& t;
    size_t at = 0;
    int line = 1;
    struct Token {
        std::string text;
        int line = 0;
    };

    void skipSpace() {
        while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) {
            if (t[at] == '\n') {
                ++line;
            }
            ++at;
        }
    }
    bool next(Token& out) {
        skipSpace();
        if (at >= t.size()) {
            return false;
        }
        out.line = line;
        const char c = t[at];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            const size_t s = at;
            while (at < t.size() &&
                   (std::isalnum(static_cast<unsigned char>(t[at])) || t[at] == '_')) {
                ++at;
            }
            out.text = t.substr(s, at - s);
        } else {
            out.text = std::string(1, c);
            ++at;
        }
        return true;
    }
};

struct EffectParse {
    std::vector<HLSLMaterialHandle::Param> params;
    std::vector<std::pair<std::string, int>> programs; // text, line of its first line
    std::vector<std::string> errors;
    // Returns false, so a caller can record an error and give up in one statement.
    bool fail(int line, const std::string& text) {
        errors.push_back("effect: (" + std::to_string(line) + "): error: " + text);
        return false;
    }
};

// Reads parameter declarations and technique blocks in a single pass and stops at the first error.
// On success out holds the parameters and the pixel programs of the first technique, one per pass
// in order.
bool parseEffect(const std::string& source, EffectParse& out) {
    if (source.size() > kMaxEffectText) {
        return out.fail(1, "the text is longer than 1048576 bytes");
    }
    if (source.find('\0') != std::string::npos) {
        return out.fail(1, "the text holds a NUL byte");
    }
    // Works on a copy without comments. A brace inside a comment can then not end an asm block.
    std::string text = source;
    int bad = 0;
    if (!stripComments(text, bad)) {
        return out.fail(bad, "unterminated comment");
    }
    Lexer lx{text};
    Lexer::Token tk;
    // Consumes the next token and demands that it equals what. It records its own error; the
    // callers below test errors.empty() to avoid adding a second one for the same fault.
    auto expect = [&](const char* what) {
        Lexer::Token e;
        if (!lx.next(e)) {
            return out.fail(lx.line, std::string("'") + what + "' expected at the end of the text");
        }
        if (e.text != what) {
            return out.fail(e.line, std::string("'") + what + "' expected, found '" + e.text + "'");
        }
        return true;
    };
    int techniques = 0;
    while (lx.next(tk)) {
        if (tk.text == "technique") {
            Lexer::Token name;
            if (!lx.next(name) || !expect("{")) {
                return out.errors.empty() ? out.fail(tk.line, "technique name expected") : false;
            }
            ++techniques;
            int passes = 0;
            for (;;) {
                Lexer::Token p;
                if (!lx.next(p)) {
                    return out.fail(tk.line, "unterminated technique");
                }
                if (p.text == "}") {
                    break;
                }
                if (p.text != "pass") {
                    return out.fail(p.line, "'pass' expected, found '" + p.text + "'");
                }
                Lexer::Token pname;
                if (!lx.next(pname) || !expect("{")) {
                    return out.errors.empty() ? out.fail(p.line, "pass name expected") : false;
                }
                bool havePixel = false;
                for (;;) {
                    Lexer::Token e;
                    if (!lx.next(e)) {
                        return out.fail(p.line, "unterminated pass");
                    }
                    if (e.text == "}") {
                        break;
                    }
                    if (e.text == "VertexShader") {
                        return out.fail(e.line, "VertexShader is not supported: the vertex stage "
                                                "is the fixed-function transform");
                    }
                    if (e.text != "PixelShader") {
                        return out.fail(e.line, "unknown pass entry '" + e.text + "'");
                    }
                    if (havePixel) {
                        return out.fail(e.line, "a second PixelShader in the pass");
                    }
                    if (!expect("=") || !expect("asm")) {
                        return false;
                    }
                    // The line is taken before the brace is read, so an unterminated block is
                    // reported near its start.
                    const int asmLine = lx.line;
                    if (!expect("{")) {
                        return false;
                    }
                    // The program has a grammar of its own and is not tokenised here: it runs from
                    // behind the opening brace to the next closing one.
                    const size_t close = text.find('}', lx.at);
                    if (close == std::string::npos) {
                        return out.fail(asmLine, "unterminated asm block");
                    }
                    const std::string program = text.substr(lx.at, close - lx.at);
                    // Later techniques are parsed for errors, but their programs are dropped.
                    if (techniques == 1) {
                        out.programs.push_back({program, lx.line});
                    }
                    for (char ch : program) {
                        // The lexer did not walk through the program, so its newlines are added by
                        // hand. Without this, line numbers after the block would be too low.
                        lx.line += ch == '\n';
                    }
                    lx.at = close + 1;
                    if (!expect(";")) {
                        return false;
                    }
                    havePixel = true;
                }
                if (!havePixel) {
                    return out.fail(p.line, "the pass has no PixelShader");
                }
                ++passes;
            }
            if (passes == 0) {
                return out.fail(tk.line, "the technique has no pass");
            }
            continue;
        }
        // TYPE NAME [: SEMANTIC] : register(REG);
        const TypeInfo* type = nullptr;
        for (const TypeInfo& ti : kTypes) {
            if (tk.text == ti.name) {
                type = &ti;
            }
        }
        if (!type) {
            return out.fail(tk.line, "unknown type '" + tk.text + "'");
        }
        Lexer::Token name;
        // Tokens hold at least one character, so looking at the first is valid. A name may not
        // start with a digit.
        if (!lx.next(name) ||
            !(std::isalpha(static_cast<unsigned char>(name.text[0])) || name.text[0] == '_')) {
            return out.fail(tk.line, "parameter name expected");
        }
        if (!expect(":")) {
            return false;
        }
        Lexer::Token word;
        if (!lx.next(word)) {
            return out.fail(tk.line, "register expected");
        }
        HLSLMaterialHandle::Param param;
        param.name = name.text;
        param.type = type->name;
        param.regClass = type->regClass;
        param.size = type->registers;
        // The word after the colon is either "register" or a semantic, which is stored in upper
        // case so that bind can compare it exactly. After a semantic a second colon and "register"
        // must follow.
        if (word.text != "register") {
            param.semantic = upper(word.text);
            bool known = false;
            for (const char* s : kSemantics) {
                known = known || param.semantic == s;
            }
            if (!known) {
                return out.fail(word.line, "unknown semantic '" + word.text + "'");
            }
            const bool matrix = param.semantic != "VIEWPORTPIXELSIZE";
            if (matrix ? param.type != "float4x4"
                       : (param.type != "float2" && param.type != "float4")) {
                return out.fail(word.line,
                                "semantic '" + word.text + "' does not fit type " + param.type);
            }
            if (!expect(":") || !lx.next(word)) {
                return out.errors.empty() ? out.fail(tk.line, "register expected") : false;
            }
            if (word.text != "register") {
                return out.fail(word.line, "'register' expected, found '" + word.text + "'");
            }
        }
        if (!expect("(")) {
            return false;
        }
        Lexer::Token reg;
        // A register is its class letter, in either case, followed by one to five digits. The
        // length limit keeps std::stoi within range: the largest input is 99999.
        if (!lx.next(reg) || reg.text.size() < 2 ||
            std::tolower(static_cast<unsigned char>(reg.text[0])) != param.regClass ||
            !std::all_of(reg.text.begin() + 1, reg.text.end(),
                         [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }) ||
            reg.text.size() > 6) {
            return out.fail(tk.line, "register " + std::string(1, param.regClass) +
                                         "N expected for " + param.type + " " + param.name);
        }
        param.reg = std::stoi(reg.text.substr(1));
        // The whole span has to fit: a float4x4 at c220 takes c220 to c223 and passes, while at
        // c221 it would need c224 and is refused.
        if (param.reg + param.size > registerLimit(param.regClass)) {
            return out.fail(reg.line, "register " + reg.text + " of " + param.name +
                                          " lies beyond the constant file");
        }
        if (!expect(")") || !expect(";")) {
            return false;
        }
        for (const auto& other : out.params) {
            if (other.name == param.name) {
                return out.fail(tk.line, "duplicate parameter '" + param.name + "'");
            }
            // Two spans overlap when each starts before the other ends. A matrix at c0 takes c0 to
            // c3, so c3 collides with it and c4 is free. Different classes do not collide, so c0
            // and s0 can both be used.
            if (other.regClass == param.regClass && param.reg < other.reg + other.size &&
                other.reg < param.reg + param.size) {
                return out.fail(tk.line, "register " + reg.text + " of " + param.name +
                                             " already taken by " + other.name);
            }
        }
        // Matrices start as the identity, so one that is not set leaves its input unchanged.
        if (param.type == "float4x4") {
            for (int i = 0; i < 4; ++i) {
                param.values[i * 4 + i] = 1;
            }
        }
        out.params.push_back(param);
    }
    if (techniques == 0) {
        return out.fail(lx.line, "no technique");
    }
    return true;
}

// The "def cN, a, b, c, d" lines of a program that assembled.
template <class Def>
std::vector<Def> defsOf(const std::string& program) {
    // Collects the constants a program defines for itself, which bind writes again for its pass.
    // "def c5, 1, 0.5, 0, 1" gives register 5 with those four values.
    std::vector<Def> out;
    size_t at = 0;
    while (at <= program.size()) {
        size_t end = program.find('\n', at);
        end = end == std::string::npos ? program.size() : end;
        std::string line = program.substr(at, end - at);
        at = end + 1;
        // Cuts the line at a comment mark. When neither mark is present both searches give npos,
        // and the whole line is kept.
        line = line.substr(0, std::min(line.find("//"), line.find(';')));
        for (char& ch : line) {
            ch = ch == ',' ? ' ' : char(std::tolower(static_cast<unsigned char>(ch)));
        }
        Def d{};
        char tail = 0;
        // Five conversions mean the register and four numbers. A sixth means that more text
        // follows, and the line is then not taken as a definition.
        if (std::sscanf(line.c_str(), " def c%d %f %f %f %f %c", &d.reg, &d.v[0], &d.v[1], &d.v[2],
                        &d.v[3], &tail) == 5 &&
            d.reg >= 0 && d.reg < 224) {
            out.push_back(d);
        }
    }
    return out;
}

} // namespace

HLSLMaterialHandle::HLSLMaterialHandle() {
    ++liveItems;
}
HLSLMaterialHandle::~HLSLMaterialHandle() {
    clear();
    --liveItems;
}

// The handle owns one reference per shader in passes_ and gives it back here. The parameters and
// definitions go too, so pointers returned by find are invalid afterwards.
void HLSLMaterialHandle::clear() {
    for (IDirect3DPixelShader9* s : passes_) {
        s->Release();
    }
    passes_.clear();
    params_.clear();
    defs_.clear();
}

void HLSLMaterialHandle::Terminate() {
    clear();
}

bool HLSLMaterialHandle::InitializeWithString(const MSTR& text) {
    return InitializeWithString(KovaHost::toUtf8(text));
}

// Replaces the effect as a whole. Shaders collect in a local list and move to the members only
// when every program was accepted; on failure they are released, the handle stays empty, and
// errors_ holds the messages, which also go to the debug output.
bool HLSLMaterialHandle::InitializeWithString(const std::string& source) {
    clear();
    errors_.clear();
    EffectParse parse;
    bool ok = parseEffect(source, parse);
    IDirect3DDevice9* d = ok ? KovaHost::gpu::device() : nullptr;
    if (ok && !d) {
        ok = parse.fail(1, "no device");
    }
    std::vector<IDirect3DPixelShader9*> shaders;
    for (size_t i = 0; ok && i < parse.programs.size(); ++i) {
        const auto& [program, firstLine] = parse.programs[i];
        ID3DXBuffer* code = nullptr;
        ID3DXBuffer* errs = nullptr;
        const HRESULT hr = D3DXAssembleShader(program.c_str(), UINT(program.size()), nullptr,
                                              nullptr, 0, &code, &errs);
        if (FAILED(hr)) {
            // "(N): error: TEXT" lines of the program: renumbered to the effect's lines.
            const std::string all = errs ? static_cast<const char*>(errs->GetBufferPointer()) : "";
            size_t at = 0;
            while (at < all.size()) {
                size_t end = all.find('\n', at);
                end = end == std::string::npos ? all.size() : end;
                const std::string line = all.substr(at, end - at);
                at = end + 1;
                int n = 0;
                const size_t close = line.find(')');
                if (line.size() > 1 && line[0] == '(' && close != std::string::npos) {
                    n = std::atoi(line.c_str() + 1);
                    parse.errors.push_back("effect: (" + std::to_string(firstLine + n - 1) + ")" +
                                           line.substr(close + 1));
                } else if (!line.empty()) {
                    parse.fail(firstLine, line);
                }
            }
            if (parse.errors.empty()) {
                parse.fail(firstLine, "the pixel program does not assemble");
            }
            ok = false;
        } else {
            IDirect3DPixelShader9* s = nullptr;
            if (FAILED(d->CreatePixelShader(static_cast<const DWORD*>(code->GetBufferPointer()),
                                            &s))) {
                ok = parse.fail(firstLine, "the pixel program is refused by the device");
            } else {
                shaders.push_back(s);
                // Added together with the shader, so defs_ and passes_ share the pass index that
                // bind uses.
                defs_.push_back(defsOf<Def>(program));
            }
        }
        // Either buffer may be set whether or not assembly succeeded, so both are released on both
        // paths, after their contents were used.
        if (code) {
            code->Release();
        }
        if (errs) {
            errs->Release();
        }
    }
    if (ok) {
        passes_ = std::move(shaders);
        params_ = std::move(parse.params);
    } else {
        for (IDirect3DPixelShader9* s : shaders) {
            s->Release();
        }
        defs_.clear();
        errors_ = parse.errors;
        for (const std::string& e : errors_) {
            outputDebugString((e + "\n").c_str());
        }
    }
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu effect valid %d passes %d\n", ok ? 1 : 0, GetPassCount());
    }
    return ok;
}

HLSLMaterialHandle::Param* HLSLMaterialHandle::find(const MSTR& name, const char* type) {
    const std::string n = KovaHost::toUtf8(name);
    for (Param& p : params_) {
        if (p.name == n) {
            // parseEffect refuses duplicate names, so the first match is the only one, and a wrong
            // type can end the search at once. A null type accepts whatever is declared.
            return type && p.type != type ? nullptr : &p;
        }
    }
    return nullptr;
}

bool HLSLMaterialHandle::SetFloatParameter(const MSTR& name, float value) {
    Param* p = find(name, "float");
    if (!p) {
        return false;
    }
    p->values[0] = value;
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu param \"%s\" float %.6g\n", p->name.c_str(), double(value));
    }
    return true;
}

bool HLSLMaterialHandle::SetFloatParameter(const MSTR& name, const float* values, int count) {
    if (count < 2 || count > 4 || !values) {
        return false;
    }
    // Builds the type name from the count, so 3 looks for "float3". The declared type has to match
    // exactly: three values for a float4 are refused.
    Param* p = find(name, (std::string("float") + char('0' + count)).c_str());
    if (!p) {
        return false;
    }
    std::copy(values, values + count, p->values);
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu param \"%s\" float", p->name.c_str());
        for (int i = 0; i < count; ++i) {
            std::fprintf(r, " %.6g", double(values[i]));
        }
        std::fputc('\n', r);
    }
    return true;
}

bool HLSLMaterialHandle::SetBoolParameter(const MSTR& name, bool value) {
    Param* p = find(name, "bool");
    if (!p) {
        return false;
    }
    p->values[0] = value ? 1.0f : 0.0f;
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu param \"%s\" bool %d\n", p->name.c_str(), value ? 1 : 0);
    }
    return true;
}

bool HLSLMaterialHandle::SetMatrixParameter(const MSTR& name, const Matrix44& value) {
    Param* p = find(name, "float4x4");
    // A matrix with a semantic cannot be set, because bind overwrites it for each draw.
    if (!p || !p->semantic.empty()) {
        return false;
    }
    std::memcpy(p->values, value.m, sizeof value.m);
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu param \"%s\" matrix", p->name.c_str());
        for (int i = 0; i < 4; ++i) {
            std::fprintf(r, " [%.6g %.6g %.6g %.6g]", double(value.m[i][0]), double(value.m[i][1]),
                         double(value.m[i][2]), double(value.m[i][3]));
        }
        std::fputc('\n', r);
    }
    return true;
}

bool HLSLMaterialHandle::SetTextureParameter(const MSTR& name, const TextureHandle& texture) {
    const char* type = texture.type() == TextureType1D   ? "texture1D"
                       : texture.type() == TextureType2D ? "texture2D"
                       : texture.type() == TextureType3D ? "texture3D"
                                                         : nullptr;
    Param* p = type && texture.IsValid() ? find(name, type) : nullptr;
    if (!p) {
        return false;
    }
    // Stores the address of the handle, not the texture behind it. The handle must stay alive
    // while the parameter refers to it; if it is released in the meantime, bind sees that it is no
    // longer valid and binds no texture.
    p->texture = &texture;
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu param \"%s\" texture %s %dx%dx%d format %d\n", p->name.c_str(),
                     typeName(texture.type()), texture.width(), texture.height(), texture.depth(),
                     texture.format());
    }
    return true;
}

void HLSLMaterialHandle::Activate(DrawContext& context) {
    context.activeMaterial = IsValid() ? this : nullptr;
    // No pass is selected yet, and Draw refuses to work until ActivatePass has chosen one.
    context.activePass = -1;
}

bool HLSLMaterialHandle::ActivatePass(DrawContext& context, int pass) {
    if (!IsValid() || pass < 0 || pass >= GetPassCount()) {
        return false;
    }
    context.activeMaterial = this;
    context.activePass = pass;
    return true;
}

void HLSLMaterialHandle::PassesFinished(DrawContext& context) {
    // Clears the context only if this effect is still the active one, so finishing late does not
    // switch off another effect.
    if (context.activeMaterial == this) {
        context.activeMaterial = nullptr;
        context.activePass = -1;
    }
}

// Loads the constants, textures and shader of one pass into the device. Draw calls it for each
// draw, so parameter and camera changes made in between take effect.
bool HLSLMaterialHandle::bind(DrawContext& context, int pass) {
    IDirect3DDevice9* d = KovaHost::gpu::device();
    if (!d || pass < 0 || pass >= GetPassCount()) {
        return false;
    }
    const Matrix44& w = context.GetWorldMatrix();
    const Matrix44& v = context.GetViewMatrix();
    const Matrix44& pr = context.GetProjectionMatrix();
    for (Param& p : params_) {
        Matrix44 m;
        const std::string& s = p.semantic;
        if (s == "WORLD") {
            m = w;
        } else if (s == "VIEW") {
            m = v;
        } else if (s == "PROJECTION") {
            m = pr;
        } else if (s == "WORLDVIEW") {
            m = w * v;
        } else if (s == "WORLDVIEWPROJECTION") {
            // Row vectors are multiplied from the left, so the world matrix comes first and the
            // projection last.
            m = w * v * pr;
        } else if (s == "WORLDINVERSE") {
            // When the matrix has no inverse, Invert leaves m alone and the parameter gets a
            // default Matrix44.
            w.Invert(m);
        } else if (s == "VIEWINVERSE") {
            v.Invert(m);
        } else if (s == "VIEWPORTPIXELSIZE") {
            p.values[0] = float(context.width());
            p.values[1] = float(context.height());
        }
        if (!s.empty() && s != "VIEWPORTPIXELSIZE") {
            std::memcpy(p.values, m.m, sizeof m.m);
        }
        if (p.regClass == 'c') {
            float regs[16];
            if (p.size == 4) {
                // Columns in the registers, so m4x4 gives the row-vector product.
                for (int j = 0; j < 4; ++j) {
                    for (int i = 0; i < 4; ++i) {
                        // The translation entry in row 3, column 0 is values[12] and lands in
                        // regs[3], the fourth component of the first register.
                        regs[j * 4 + i] = p.values[i * 4 + j];
                    }
                }
            } else {
                std::copy(p.values, p.values + 4, regs);
            }
            d->SetPixelShaderConstantF(UINT(p.reg), regs, UINT(p.size));
        } else if (p.regClass == 'b') {
            const BOOL b = p.values[0] != 0 ? 1 : 0;
            d->SetPixelShaderConstantB(UINT(p.reg), &b, 1);
        } else if (p.regClass == 'i') {
            const int i4[4] = {int(p.values[0]), 0, 0, 0};
            d->SetPixelShaderConstantI(UINT(p.reg), i4, 1);
        } else if (p.regClass == 's') {
            d->SetTexture(DWORD(p.reg),
                          p.texture && p.texture->IsValid() ? p.texture->texture() : nullptr);
            // Textures have one level, so mip filtering is off. Coordinates outside the texture
            // take the colour of its edge.
            d->SetSamplerState(DWORD(p.reg), D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
            d->SetSamplerState(DWORD(p.reg), D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
            d->SetSamplerState(DWORD(p.reg), D3DSAMP_MIPFILTER, D3DTEXF_NONE);
            for (D3DSAMPLERSTATETYPE a : {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV, D3DSAMP_ADDRESSW}) {
                d->SetSamplerState(DWORD(p.reg), a, D3DTADDRESS_CLAMP);
            }
        }
    }
    // Written after the parameters, so in a register used by both the program's own definition
    // wins.
    for (const Def& def : defs_[size_t(pass)]) {
        d->SetPixelShaderConstantF(UINT(def.reg), def.v, 1);
    }
    return SUCCEEDED(d->SetPixelShader(passes_[size_t(pass)]));
}

// ----- the virtual device -----

namespace {

DWORD blendFactor(int v) {
    switch (v) {
    case BlendSelectorZero:
        return D3DBLEND_ZERO;
    case BlendSelectorOne:
        return D3DBLEND_ONE;
    case BlendSelectorSourceColor:
        return D3DBLEND_SRCCOLOR;
    case BlendSelectorInvSourceColor:
        return D3DBLEND_INVSRCCOLOR;
    case BlendSelectorSourceAlpha:
        return D3DBLEND_SRCALPHA;
    case BlendSelectorInvSourceAlpha:
        return D3DBLEND_INVSRCALPHA;
    case BlendSelectorDestinationAlpha:
        return D3DBLEND_DESTALPHA;
    case BlendSelectorInvDestinationAlpha:
        return D3DBLEND_INVDESTALPHA;
    case BlendSelectorDestinationColor:
        return D3DBLEND_DESTCOLOR;
    case BlendSelectorInvDestinationColor:
        return D3DBLEND_INVDESTCOLOR;
    default:
        // Zero marks an unknown selector. The D3DBLEND constants start at 1, so it cannot be
        // mistaken for a valid factor.
        return 0;
    }
}

// The layout has to match the vertex format set in Draw: a position and one texture coordinate set
// of three floats, 24 bytes in total.
struct GpuVertex {
    float x, y, z, u, v, w;
};

} // namespace

void HostVirtualDevice::SetStreamRequirement(const MaterialRequiredStreams& streams) {
    streams_ = streams;
}
void HostVirtualDevice::SetVertexStreams(const VertexBufferHandleArray& buffers) {
    // Keeps a pointer to the first buffer and copies nothing, so the array must stay alive and
    // unchanged until Draw is done. SetIndexBuffer works the same way.
    vertices_ = buffers.empty() ? nullptr : &buffers[0];
}
void HostVirtualDevice::SetIndexBuffer(const IndexBufferHandle& buffer) {
    indices_ = &buffer;
}

// Draws count triangles from the index at start, with the pass that is active in the context. The
// state and index checks come first, so a refusal there returns false without having changed the
// device.
bool HostVirtualDevice::Draw(int type, int start, int count) {
    IDirect3DDevice9* d = KovaHost::gpu::device();
    HLSLMaterialHandle* material = context_.activeMaterial;
    if (!d || type != PrimitiveTriangleList || !material || context_.activePass < 0 || !vertices_ ||
        !vertices_->IsValid() || !indices_ || !indices_->IsValid() || start < 0 || count <= 0) {
        return false;
    }
    const std::vector<uint16_t>& ix = indices_->indices();
    // start counts indices and count counts triangles. With 36 indices and start 30, two triangles
    // end exactly at 36, and a third would run past the end.
    if (size_t(start) + size_t(count) * 3 > ix.size()) {
        return false;
    }
    const TargetBlendState& b = blend_.targets[0];
    const DWORD cs = blendFactor(b.colorSource), cd = blendFactor(b.colorDestination);
    const DWORD as = blendFactor(b.alphaSource), ad = blendFactor(b.alphaDestination);
    // Blend factors and operations are checked only when blending is on. Addition is the one
    // operation accepted, for colour as well as alpha.
    if (depth_.comparison < 0 || depth_.comparison > 7 ||
        (b.blendEnabled && (!cs || !cd || !as || !ad || b.colorOperation != BlendOperationAdd ||
                            b.alphaOperation != BlendOperationAdd)) ||
        raster_.cullMode < 0 || raster_.cullMode > 2) {
        return false;
    }
    std::vector<GpuVertex> verts;
    verts.reserve(size_t(count) * 3);
    const int stride = vertices_->GetStride();
    // The host's front (counter-clockwise seen by the camera) is clockwise on the target, the
    // device's front: every triangle is handed over with two corners swapped, and a mirrored
    // transform (which turns faces inside out) swaps them back.
    const bool flip = !context_.mirrored();
    for (int t = 0; t < count; ++t) {
        for (int c = 0; c < 3; ++c) {
            // With flip set, the corners 0, 1, 2 are read in the order 0, 2, 1; the first one
            // stays in place.
            const int corner = flip && c > 0 ? 3 - c : c;
            const uint16_t i = ix[size_t(start) + size_t(t) * 3 + size_t(corner)];
            if (i >= vertices_->GetNumberOfVertices()) {
                return false;
            }
            float p[3];
            // Copied bytewise, because the stride may be any number of bytes from 12 up and a
            // position need not be aligned for floats.
            std::memcpy(p, vertices_->data() + size_t(i) * size_t(stride), sizeof p);
            // The untransformed position is passed a second time as the texture coordinate, which
            // gives the pixel program the point in object space.
            verts.push_back({p[0], p[1], p[2], p[0], p[1], p[2]});
        }
    }
    if (FILE* r = KovaHost::gpu::record()) {
        std::fprintf(r, "gpu state depth %d %d %d blend %d %d %d %d %d %d %d cull %d\n",
                     depth_.depthEnabled ? 1 : 0, depth_.depthWriteEnabled ? 1 : 0,
                     depth_.comparison, b.blendEnabled ? 1 : 0, b.colorSource, b.colorDestination,
                     b.colorOperation, b.alphaSource, b.alphaDestination, b.alphaOperation,
                     raster_.cullMode);
        std::fprintf(r, "gpu draw triangles %d\n", count);
    }
    D3DMATRIX m;
    std::memcpy(m.m, context_.GetWorldMatrix().m, sizeof m.m);
    d->SetTransform(D3DTS_WORLD, &m);
    std::memcpy(m.m, context_.GetViewMatrix().m, sizeof m.m);
    d->SetTransform(D3DTS_VIEW, &m);
    std::memcpy(m.m, context_.GetProjectionMatrix().m, sizeof m.m);
    d->SetTransform(D3DTS_PROJECTION, &m);
    d->SetRenderState(D3DRS_ZENABLE, depth_.depthEnabled ? D3DZB_TRUE : D3DZB_FALSE);
    d->SetRenderState(D3DRS_ZWRITEENABLE, depth_.depthWriteEnabled ? 1 : 0);
    // The host counts comparisons from 0 to 7 and Direct3D from 1 to 8, hence the added one.
    d->SetRenderState(D3DRS_ZFUNC, DWORD(depth_.comparison + 1));
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, b.blendEnabled ? 1 : 0);
    if (b.blendEnabled) {
        d->SetRenderState(D3DRS_SRCBLEND, cs);
        d->SetRenderState(D3DRS_DESTBLEND, cd);
        d->SetRenderState(D3DRS_BLENDOP, D3DBLENDOP_ADD);
        // Without this switch Direct3D 9 would use the colour factors for alpha too and ignore the
        // two alpha factors set below.
        d->SetRenderState(D3DRS_SEPARATEALPHABLENDENABLE, 1);
        d->SetRenderState(D3DRS_SRCBLENDALPHA, as);
        d->SetRenderState(D3DRS_DESTBLENDALPHA, ad);
        d->SetRenderState(D3DRS_BLENDOPALPHA, D3DBLENDOP_ADD);
    }
    // With the corners swapped, the device's counter-clockwise faces are the host's back faces.
    const DWORD cull = raster_.cullMode == CullModeBack    ? D3DCULL_CCW
                       : raster_.cullMode == CullModeFront ? D3DCULL_CW
                                                           : D3DCULL_NONE;
    d->SetRenderState(D3DRS_CULLMODE, cull);
    d->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0));
    if (!material->bind(context_, context_.activePass)) {
        return false;
    }
    // Hands over the expanded vertices from memory, three per triangle, so the device needs no
    // vertex or index buffer of its own.
    return SUCCEEDED(
        d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, UINT(count), verts.data(), sizeof(GpuVertex)));
}
