// kova gpu: the software Direct3D 9 device. `asm` assembles a ps_3_0 text and reports its
// counts; `draw` runs a pixel program over a quad covering the target or over the unit cube's
// faces (drawn as the classic preview draws them) and writes the picture.
#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/d3d9/shader_info.h"
#include "platform/os/d3d9/testing.h"
#include "platform/os/regular_file.h"
#include "platform/os/win32/window.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KovaOS;

// Turns command-line text into calls on the device and its pixels back into files. Both commands
// get their token stream from `assembleFile`; `runAsm` summarises it, while `runDraw` hands it to
// the device as a shader. `runDraw` works in stages: parse the strings into specs and registers,
// assemble, create the window and device, load textures, set state, draw, copy the back buffer,
// write the files. Bad arguments end in `usageError`, later failures in `fail`, whose 1 becomes
// the exit status. COM-style objects sit in `Held`, but the window is a plain handle that each
// exit has to destroy itself.
const Group kGroup{"gpu", "the software Direct3D 9 device: assemble and draw pixel programs"};

// 16 MiB of shader text, passed to the reader as its limit.
constexpr uint64_t kMaxShaderBytes = 16u << 20;
// 268,435,456 texels. With the widest format here, 16 bytes a texel, that bounds a texture's data
// at 4 GiB. A texture of exactly this many texels still passes.
constexpr uint64_t kMaxTexels = uint64_t(1) << 28;

// Releases an object at the end of a scope.
template <class T>
struct Held {
    // Filled through `&held.p` as an out-parameter. Fill it once: a second store would drop the
    // first reference without releasing it. Null is fine and releases nothing.
    T* p = nullptr;
    ~Held() {
        if (p)
            p->Release();
    }
    Held() = default;
    // A copy would release the same reference twice, so copying is off, and with it moving.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Returns 1 so that a caller can report and leave in one statement. The text goes to stderr, which
// leaves stdout to the result line.
int fail(const std::string& message) {
    std::fprintf(stderr, "kova gpu: %s\n", message.c_str());
    return 1;
}

// Assembles FILE: the code buffer, or the error lines on stderr.
bool assembleFile(const std::string& path, Held<ID3DXBuffer>& code) {
    std::string text, why;
    if (!readRegularFile(path.c_str(), text, why, kMaxShaderBytes)) {
        fail(path + ": " + why);
        return false;
    }
    // Released on both the failing and the successful return; messages that come with a successful
    // assembly are not printed.
    Held<ID3DXBuffer> errors;
    if (D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 0, &code.p,
                           &errors.p) != D3D_OK) {
        // The buffer can be null when the call fails without text. Its lines go out without the
        // `kova gpu:` prefix, to keep the `(LINE): error: TEXT` form that the help promises.
        if (errors.p)
            std::fprintf(stderr, "%s", static_cast<const char*>(errors.p->GetBufferPointer()));
        return false;
    }
    return true;
}

struct AsmArgs {
    std::string file;
};

int runAsm(const AsmArgs& args) {
    Held<ID3DXBuffer> code;
    if (!assembleFile(args.file, code))
        return 1;
    d3d9::ShaderSummary s;
    // The counts come from reading the assembled tokens back, not from the text, so this also
    // checks that the stream is well formed.
    if (!d3d9::describeShader(static_cast<const DWORD*>(code.p->GetBufferPointer()), &s))
        return fail("the assembler's stream does not read back");
    std::printf("shader ps_3_0: %d instructions, %d constants, %d textures\n", s.instructions,
                s.constants, s.textures);
    return 0;
}

const Command<AsmArgs> kAsm{
    "gpu asm", "assemble a ps_3_0 pixel program",
    "Assembles FILE (the ps_3_0 subset of platform/os/d3d9/README.md) and prints\n"
    "\"shader ps_3_0: N instructions, C constants, T textures\"; the error lines\n"
    "\"(LINE): error: TEXT\" go to stderr with exit status 1.\n",
    [](CLI::App& app, AsmArgs& a) {
        app.add_option("FILE", a.file, "the shader text")->required()->type_name("FILE");
    },
    runAsm};

// Splits at a separator.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one step past the last character, so the end of the text closes the final field. Empty
    // fields are kept: "a,,b" gives three parts, "1,2," gives "1", "2" and "", and an empty text
    // gives one empty part.
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == sep) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Parses exactly `count` comma-separated numbers. Since `split` keeps empty fields, "1,2," with a
// count of 2 is refused as three parts. The callers index the result without checking its size
// again, so the exact count is a guarantee they need.
std::vector<double> numbers(const std::string& text, size_t count, const std::string& what) {
    const std::vector<std::string> parts = split(text, ',');
    if (parts.size() != count)
        usageError(what + " takes " + std::to_string(count) + " numbers: '" + text + "'");
    std::vector<double> out;
    for (const std::string& p : parts) {
        double v;
        if (!readNumber(p, v))
            usageError(what + ": '" + p + "' is not a number");
        out.push_back(v);
    }
    return out;
}

int registerIndex(const std::string& name, char kind, int count, const std::string& what) {
    // One kind letter and one to three digits. The length limit keeps the value at 999 or below,
    // so the sum that follows can't overflow.
    if (name.size() < 2 || name[0] != kind || name.size() > 4)
        usageError(what + ": '" + name + "' is not a register " + kind + "0.." + kind +
                   std::to_string(count - 1));
    int v = 0;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            usageError(what + ": '" + name + "' is not a register");
        // "c223" runs through 2, 22 and 223, which is below 224 and passes; "c224" fails the range
        // test. Leading zeros are accepted, so "c007" is register 7.
        v = v * 10 + (name[i] - '0');
    }
    if (v >= count)
        usageError(what + ": register '" + name + "' out of range");
    return v;
}

// One parsed `--texture` value. A 2d texture leaves `d` at 1, so w * h * d is the texel count for
// both kinds.
struct TextureSpec {
    int stage = 0;
    std::string file;
    bool volume = false;
    UINT w = 1, h = 1, d = 1;
    D3DFORMAT format = D3DFMT_UNKNOWN;
    int texelBytes = 0;
};

// Reads the value from both ends: the stage before the first '=', then the last three comma
// fields, and what remains in between is the file name. "0=a,b.raw,2d,64x32,R32F" gives stage 0,
// file "a,b.raw", a 64 by 32 size and 4 bytes a texel. As the first '=' splits, the name may hold
// further ones.
TextureSpec parseTexture(const std::string& text) {
    TextureSpec t;
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        usageError("--texture takes STAGE=FILE,KIND,WxH[xD],FORMAT: '" + text + "'");
    double stage;
    if (!readNumber(text.substr(0, eq), stage) || stage < 0 || stage > 15 ||
        stage != std::floor(stage))
        usageError("--texture: stage '" + text.substr(0, eq) + "' is not 0..15");
    t.stage = int(stage);
    // The file name may hold commas: the last three fields are the kind, size and format.
    const std::vector<std::string> parts = split(text.substr(eq + 1), ',');
    if (parts.size() < 4)
        usageError("--texture takes STAGE=FILE,KIND,WxH[xD],FORMAT: '" + text + "'");
    const size_t n = parts.size();
    // Joins the leading pieces again with the commas that `split` removed. There are at least four
    // parts here, so the loop runs at least once; with five parts it takes 0 and 1.
    for (size_t i = 0; i + 3 < n; ++i)
        t.file += (i ? "," : "") + parts[i];
    const std::string& kind = parts[n - 3];
    if (kind != "2d" && kind != "volume")
        usageError("--texture: KIND is 2d or volume, not '" + kind + "'");
    t.volume = kind == "volume";
    const std::vector<std::string> dims = split(parts[n - 2], 'x');
    if (dims.size() != (t.volume ? 3u : 2u))
        usageError("--texture: size '" + parts[n - 2] + "' is not " + (t.volume ? "WxHxD" : "WxH"));
    // Destinations in the order the sizes are written. Two dimensions fill the first two slots and
    // leave the depth alone.
    UINT* out[3] = {&t.w, &t.h, &t.d};
    for (size_t i = 0; i < dims.size(); ++i) {
        double v;
        // The upper bound keeps the conversion to UINT in range. The device's own limits are
        // lower-level facts that `loadTexture` checks once the caps are known.
        if (!readNumber(dims[i], v) || v < 1 || v > 1e6 || v != std::floor(v))
            usageError("--texture: size '" + parts[n - 2] + "' is not a size");
        *out[i] = UINT(v);
    }
    // The byte width stands beside each format because `loadTexture` derives the expected file
    // length and the row size from it. A new format needs both. Names must match exactly,
    // including case.
    const struct {
        const char* name;
        D3DFORMAT format;
        int bytes;
    } kFormats[] = {{"A8R8G8B8", D3DFMT_A8R8G8B8, 4},
                    {"A16B16G16R16", D3DFMT_A16B16G16R16, 8},
                    {"A32B32G32R32F", D3DFMT_A32B32G32R32F, 16},
                    {"R32F", D3DFMT_R32F, 4}};
    for (const auto& f : kFormats)
        if (parts[n - 1] == f.name) {
            t.format = f.format;
            t.texelBytes = f.bytes;
        }
    // D3DFMT_UNKNOWN is still in place when no name in the table matched.
    if (t.format == D3DFMT_UNKNOWN)
        usageError("--texture: FORMAT is A8R8G8B8, A16B16G16R16, A32B32G32R32F or R32F, not '" +
                   parts[n - 1] + "'");
    return t;
}

DWORD blendNamed(const std::string& name) {
    static const std::pair<const char*, DWORD> kNames[] = {
        {"zero", D3DBLEND_ZERO},           {"one", D3DBLEND_ONE},
        {"srccolor", D3DBLEND_SRCCOLOR},   {"invsrccolor", D3DBLEND_INVSRCCOLOR},
        {"srcalpha", D3DBLEND_SRCALPHA},   {"invsrcalpha", D3DBLEND_INVSRCALPHA},
        {"destalpha", D3DBLEND_DESTALPHA}, {"invdestalpha", D3DBLEND_INVDESTALPHA},
        {"destcolor", D3DBLEND_DESTCOLOR}, {"invdestcolor", D3DBLEND_INVDESTCOLOR}};
    for (const auto& [n, v] : kNames)
        if (name == n)
            return v;
    // No return follows, so this relies on `usageError` not coming back. The parsers above rely on
    // that too, as they go on to use the value they have just checked.
    usageError("--blend: '" + name + "' is not a blend factor");
}

// The options as typed; `runDraw` parses them. An empty string means not given: `camera` falls
// back to a built-in view, `cull` to a choice per shape, `blend` to no blending and `pfm` to no
// second file. Zero `threads` leaves the device's own setting.
struct DrawArgs {
    std::string ps;
    std::string geometry = "quad";
    std::vector<std::string> textures, consts, ints, bools;
    std::string camera, cull, blend, clear = "0,0,0,1", filter = "linear", address = "clamp";
    std::string size;
    int threads = 0;
    OutputFile out;
    std::string pfm;
};

// Position, then a three-part texture coordinate: 24 bytes without gaps. The order and sizes must
// agree with the vertex format that `runDraw` sets, and `sizeof(Vertex)` is the stride it passes.
struct Vertex {
    float x, y, z, u, v, w;
};

// A texture from its file: the size checked against the caps and the file's length before
// anything is allocated, then copied row by row through the answered pitches.
int loadTexture(IDirect3DDevice9* device, const TextureSpec& t, const D3DCAPS9& caps,
                Held<IDirect3DBaseTexture9>& out) {
    // Widened to 64 bits before multiplying. `parseTexture` caps each side at 1e6, so the product
    // is at most 1e18 and can't wrap.
    const uint64_t texels = uint64_t(t.w) * t.h * t.d;
    if (t.volume ? (t.w > caps.MaxVolumeExtent || t.h > caps.MaxVolumeExtent ||
                    t.d > caps.MaxVolumeExtent)
                 : (t.w > caps.MaxTextureWidth || t.h > caps.MaxTextureHeight))
        return fail(t.file + ": " + std::to_string(t.w) + "x" + std::to_string(t.h) +
                    (t.volume ? "x" + std::to_string(t.d) : "") + " is above the device's limits");
    if (texels > kMaxTexels)
        return fail(t.file + ": more than 2^28 texels");
    // Computed after the texel cap, so it is at most 2^32. A 64x32 R32F texture needs 2048 * 4 =
    // 8192 bytes.
    const uint64_t expected = texels * uint64_t(t.texelBytes);
    std::string why;
    if (!isRegularFile(t.file.c_str(), &why))
        return fail(t.file + ": " + why);
    struct stat st;
    if (::stat(t.file.c_str(), &st) != 0)
        return fail(t.file + ": " + std::strerror(errno));
    // The length has to match exactly, since raw texels carry no header that could reveal a wrong
    // size or format.
    if (uint64_t(st.st_size) != expected)
        return fail(t.file + ": " + std::to_string(st.st_size) + " bytes, not the " +
                    std::to_string(expected) + " of its size and format");
    std::string bytes;
    if (!readRegularFile(t.file.c_str(), bytes, why, expected))
        return fail(t.file + ": " + why);
    // The file can shrink between the size query and the read. The copies below index `bytes` up
    // to `expected`, so a short read must stop here.
    if (bytes.size() != expected)
        return fail(t.file + ": changed while read");
    // Rows are packed tightly in the file, while the locked texture may pad them. That is why the
    // copies step by `row` on one side and by the pitch on the other.
    const size_t row = size_t(t.w) * size_t(t.texelBytes);
    if (t.volume) {
        IDirect3DVolumeTexture9* v = nullptr;
        if (FAILED(device->CreateVolumeTexture(t.w, t.h, t.d, 1, 0, t.format, D3DPOOL_MANAGED, &v,
                                               nullptr)))
            return fail(t.file + ": the device refused the volume texture");
        // Handed over before locking, so that the caller's `Held` releases the texture even when
        // the lock fails.
        out.p = v;
        D3DLOCKED_BOX box;
        if (FAILED(v->LockBox(0, &box, nullptr, 0)))
            return fail(t.file + ": the volume texture does not lock");
        // The file holds slice after slice, each of `t.h` rows. With a height of 4, slice 1 row 2
        // is file row 1 * 4 + 2 = 6.
        for (UINT z = 0; z < t.d; ++z)
            for (UINT y = 0; y < t.h; ++y)
                std::memcpy(static_cast<uint8_t*>(box.pBits) + size_t(z) * size_t(box.SlicePitch) +
                                size_t(y) * size_t(box.RowPitch),
                            bytes.data() + (size_t(z) * t.h + y) * row, row);
        v->UnlockBox(0);
    } else {
        IDirect3DTexture9* tex = nullptr;
        if (FAILED(device->CreateTexture(t.w, t.h, 1, 0, t.format, D3DPOOL_MANAGED, &tex, nullptr)))
            return fail(t.file + ": the device refused the texture");
        out.p = tex;
        D3DLOCKED_RECT r;
        if (FAILED(tex->LockRect(0, &r, nullptr, 0)))
            return fail(t.file + ": the texture does not lock");
        for (UINT y = 0; y < t.h; ++y)
            std::memcpy(static_cast<uint8_t*>(r.pBits) + size_t(y) * size_t(r.Pitch),
                        bytes.data() + size_t(y) * row, row);
        tex->UnlockRect(0);
    }
    return 0;
}

// Writes three floats a pixel and returns an empty string on success or the system's error text.
// `rgb` must hold w * h * 3 values, top row first.
std::string writePfm(const std::string& path, int w, int h, const std::vector<float>& rgb) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return std::strerror(errno);
    // "PF" marks three channels, and the negative scale declares little-endian floats. The values
    // go out in the machine's own byte order, so the header fits a little-endian host.
    std::fprintf(f, "PF\n%d %d\n-1.0\n", w, h);
    for (int y = h - 1; y >= 0; --y) // bottom row first
        std::fwrite(rgb.data() + size_t(y) * size_t(w) * 3, sizeof(float), size_t(w) * 3, f);
    return std::fclose(f) == 0 ? "" : std::strerror(errno);
}

// Order matters after the checks: the shader, its constants and the states must be set before the
// draw calls that use them, and the pixels must be copied out before they can be written. From the
// window's creation until it is destroyed, a new early return needs its own `destroyWindow`.
int runDraw(const DrawArgs& a) {
    // Everything the arguments say is checked before the device exists.
    const std::vector<std::string> size = split(a.size, 'x');
    double dw = 0, dh = 0;
    // The range and whole-number tests come before the conversion to int, so "640x480" becomes 640
    // and 480 while "640.5x480" is refused.
    if (size.size() != 2 || !readNumber(size[0], dw) || !readNumber(size[1], dh) || dw < 1 ||
        dh < 1 || dw > 8192 || dh > 8192 || dw != std::floor(dw) || dh != std::floor(dh))
        usageError("--size takes WxH, each 1..8192: '" + a.size + "'");
    const int width = int(dw), height = int(dh);
    if (a.geometry != "quad" && a.geometry != "cube")
        usageError("--geometry is quad or cube, not '" + a.geometry + "'");
    std::vector<TextureSpec> textures;
    for (const std::string& t : a.textures)
        textures.push_back(parseTexture(t));
    // Values stay doubles until they are set on the device; a double holds a 32-bit integer
    // exactly.
    struct Reg {
        int index;
        std::vector<double> v;
    };
    std::vector<Reg> consts, ints, bools;
    // Shared by the three register options: "c3=1,0,0,1" gives index 3 and four values. Duplicates
    // are kept in the order given, so the last one for a register is the one that stays on the
    // device.
    auto parseRegs = [](const std::vector<std::string>& list, char kind, int count, size_t n,
                        const std::string& what, std::vector<Reg>& out) {
        for (const std::string& item : list) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos)
                usageError(what + " takes " + kind + "N=VALUES: '" + item + "'");
            out.push_back({registerIndex(item.substr(0, eq), kind, count, what),
                           numbers(item.substr(eq + 1), n, what)});
        }
    };
    // The counts are the ps_3_0 register limits: c0..c223, i0..i15 and b0..b15. A boolean takes
    // one value, the other kinds four.
    parseRegs(a.consts, 'c', 224, 4, "--const", consts);
    parseRegs(a.ints, 'i', 16, 4, "--int", ints);
    parseRegs(a.bools, 'b', 16, 1, "--bool", bools);
    // Makes the later casts to int exact. The lowest 32-bit value, -2147483648, is refused along
    // with everything beyond the range.
    for (const Reg& r : ints)
        for (double v : r.v)
            if (v != std::floor(v) || std::fabs(v) > 2147483647.0)
                usageError("--int takes integers");
    // Eye, target, up vector and vertical field of view in degrees, the same order as the option's
    // fields.
    std::vector<double> camera = {0.5, 0.5, -2, 0.5, 0.5, 0.5, 0, 1, 0, 60};
    if (!a.camera.empty())
        camera = numbers(a.camera, 10, "--camera");
    // Written as a negated range so that a NaN, which fails both comparisons, is refused as well.
    if (!(camera[9] > 0 && camera[9] < 180))
        usageError("--camera: the field of view is between 0 and 180 degrees");
    // Zero stands for not given. It is free for that because D3DCULL_NONE is 1.
    DWORD cull = 0;
    if (a.cull == "none")
        cull = D3DCULL_NONE;
    else if (a.cull == "cw")
        cull = D3DCULL_CW;
    else if (a.cull == "ccw")
        cull = D3DCULL_CCW;
    else if (!a.cull.empty())
        usageError("--cull is none, cw or ccw, not '" + a.cull + "'");
    DWORD src = 0, dst = 0;
    if (!a.blend.empty()) {
        const std::vector<std::string> p = split(a.blend, ',');
        if (p.size() != 2)
            usageError("--blend takes SRC,DST");
        src = blendNamed(p[0]);
        dst = blendNamed(p[1]);
    }
    // In R,G,B,A order. Values outside 0..1 are accepted here and clamped when the clear colour is
    // packed.
    const std::vector<double> clear = numbers(a.clear, 4, "--clear");
    if (a.filter != "point" && a.filter != "linear")
        usageError("--filter is point or linear, not '" + a.filter + "'");
    if (a.address != "clamp" && a.address != "wrap")
        usageError("--address is clamp or wrap, not '" + a.address + "'");
    // The default 0 passes as well and means that no thread count is set.
    if (a.threads < 0 || a.threads > 64)
        usageError("--threads is 1..64");
    const std::string outPath = a.out.path();

    // Assembled before the window exists, so an error in the text needs no clean-up.
    Held<ID3DXBuffer> code;
    if (!assembleFile(a.ps, code))
        return 1;
    // CreateDevice takes a window. This one has no visible style and is as large as the target.
    HWND window = createWindowEx(0, u"STATIC", u"kova gpu", 0, 0, 0, width, height, nullptr,
                                 nullptr, nullptr, nullptr);
    // Declared before the device: locals are destroyed in reverse order, so the textures and
    // shader go first, then the device, then this.
    Held<IDirect3D9> d3d;
    d3d.p = Direct3DCreate9(D3D_SDK_VERSION);
    D3DCAPS9 caps;
    d3d.p->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps);
    D3DPRESENT_PARAMETERS pp;
    pp.BackBufferWidth = UINT(width);
    pp.BackBufferHeight = UINT(height);
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = 1;
    // Without this flag Direct3D 9 refuses to lock the back buffer, and the picture is read
    // through such a lock.
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    Held<IDirect3DDevice9> dev;
    if (FAILED(d3d.p->CreateDevice(0, D3DDEVTYPE_HAL, window, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                                   &pp, &dev.p))) {
        destroyWindow(window);
        return fail("no device");
    }
    IDirect3DDevice9* device = dev.p;
    if (a.threads > 0)
        d3d9Testing::setThreadCount(device, a.threads);
    // Sized up front because `Held` can be neither copied nor moved, which rules out growing the
    // vector. Slot i belongs to `textures[i]`.
    std::vector<Held<IDirect3DBaseTexture9>> held(textures.size());
    for (size_t i = 0; i < textures.size(); ++i) {
        if (loadTexture(device, textures[i], caps, held[i]) != 0) {
            destroyWindow(window);
            return 1;
        }
        // If two textures name the same stage, the later one stays bound.
        device->SetTexture(DWORD(textures[i].stage), held[i].p);
    }
    Held<IDirect3DPixelShader9> shader;
    if (FAILED(device->CreatePixelShader(static_cast<const DWORD*>(code.p->GetBufferPointer()),
                                         &shader.p))) {
        destroyWindow(window);
        return fail("the device refused the shader");
    }
    device->SetPixelShader(shader.p);
    for (const Reg& r : consts) {
        const float v[4] = {float(r.v[0]), float(r.v[1]), float(r.v[2]), float(r.v[3])};
        device->SetPixelShaderConstantF(UINT(r.index), v, 1);
    }
    for (const Reg& r : ints) {
        const int v[4] = {int(r.v[0]), int(r.v[1]), int(r.v[2]), int(r.v[3])};
        device->SetPixelShaderConstantI(UINT(r.index), v, 1);
    }
    for (const Reg& r : bools) {
        // Any value but zero is true, so "b0=2" sets it.
        const BOOL v = r.v[0] != 0;
        device->SetPixelShaderConstantB(UINT(r.index), &v, 1);
    }
    const DWORD filter = a.filter == "linear" ? D3DTEXF_LINEAR : D3DTEXF_POINT;
    const DWORD address = a.address == "wrap" ? D3DTADDRESS_WRAP : D3DTADDRESS_CLAMP;
    // All sixteen stages get the same filter and addressing, whether a texture is bound there or
    // not. Textures have a single level, so no mip filter is set.
    for (DWORD s = 0; s < 16; ++s) {
        device->SetSamplerState(s, D3DSAMP_MINFILTER, filter);
        device->SetSamplerState(s, D3DSAMP_MAGFILTER, filter);
        for (auto t : {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV, D3DSAMP_ADDRESSW})
            device->SetSamplerState(s, t, address);
    }
    // Depth rejects nothing, so what shows on the cube depends on culling and draw order.
    device->SetRenderState(D3DRS_ZFUNC, D3DCMP_ALWAYS);
    device->SetRenderState(D3DRS_ALPHATESTENABLE, 0);
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, a.blend.empty() ? 0 : 1);
    // `src` and `dst` are still zero when no blend was given, and zero is not a blend factor.
    if (!a.blend.empty()) {
        device->SetRenderState(D3DRS_SRCBLEND, src);
        device->SetRenderState(D3DRS_DESTBLEND, dst);
    }
    // The size flag is needed because a texture coordinate set has two components by default; the
    // third carries the depth into a volume texture.
    device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0));
    // Clamps, scales and rounds half away from zero: 0.5 gives 127.5 and so 128, and 1.5 gives
    // 255.
    auto byte = [](double c) { return DWORD(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
    // D3DCOLOR keeps alpha in the top byte, then red, green and blue, so the last option value
    // moves to the front. The default 0,0,0,1 packs to 0xFF000000.
    const D3DCOLOR clearColour =
        byte(clear[3]) << 24 | byte(clear[0]) << 16 | byte(clear[1]) << 8 | byte(clear[2]);
    device->BeginScene();
    device->Clear(0, nullptr, D3DCLEAR_TARGET, clearColour, 1.0f, 0);
    if (a.geometry == "quad") {
        // No transform is set for this shape, so the corners are given in clip space. They run top
        // left, top right, bottom left, bottom right as the strip needs; v grows downwards while y
        // grows upwards.
        const Vertex quad[4] = {{-1, 1, 0.5f, 0, 0, 0},
                                {1, 1, 0.5f, 1, 0, 0},
                                {-1, -1, 0.5f, 0, 1, 0},
                                {1, -1, 0.5f, 1, 1, 0}};
        device->SetRenderState(D3DRS_CULLMODE, cull ? cull : D3DCULL_NONE);
        device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
    } else {
        D3DXMATRIX world, view, proj;
        D3DXMatrixIdentity(&world);
        const D3DXVECTOR3 eye{float(camera[0]), float(camera[1]), float(camera[2])};
        const D3DXVECTOR3 at{float(camera[3]), float(camera[4]), float(camera[5])};
        const D3DXVECTOR3 up{float(camera[6]), float(camera[7]), float(camera[8])};
        D3DXMatrixLookAtLH(&view, &eye, &at, &up);
        // The matrix call takes radians, so 60 degrees becomes about 1.047. A 640x480 target has
        // an aspect of 1.333.
        D3DXMatrixPerspectiveFovLH(&proj, float(camera[9] * M_PI / 180.0),
                                   float(width) / float(height), 0.01f, 1000.0f);
        device->SetTransform(D3DTS_WORLD, &world);
        device->SetTransform(D3DTS_VIEW, &view);
        device->SetTransform(D3DTS_PROJECTION, &proj);
        // Draws the x, y and z faces in turn, low side before high. As depth does not decide, this
        // order shows when culling is off or blending is on.
        for (int axis = 0; axis < 3; ++axis)
            for (int side = 0; side < 2; ++side) {
                // `b` is the face's base corner, `e1` and `e2` its edges along the next two axes,
                // cyclically. Axis 1, side 1 starts at (0, 1, 0) with edges along z and x.
                float b[3] = {0, 0, 0}, e1[3] = {0, 0, 0}, e2[3] = {0, 0, 0};
                b[axis] = float(side);
                e1[(axis + 1) % 3] = 1;
                e2[(axis + 2) % 3] = 1;
                Vertex q[4];
                for (int k = 0; k < 4; ++k) {
                    float p[3];
                    // Bit 0 of `k` adds the first edge and bit 1 the second, which is strip order.
                    // In that example the corners are (0,1,0), (0,1,1), (1,1,0) and (1,1,1).
                    for (int c = 0; c < 3; ++c)
                        p[c] = b[c] + ((k & 1) ? e1[c] : 0) + ((k & 2) ? e2[c] : 0);
                    q[k] = {p[0], p[1], p[2], p[0], p[1], p[2]};
                }
                // Both sides of an axis list their corners in the same order, so seen from outside
                // they wind in opposite directions and need opposite modes. From the default
                // camera the z = 0 face winds counter-clockwise and is kept, while z = 1 winds the
                // same way and is culled as a back face.
                device->SetRenderState(D3DRS_CULLMODE,
                                       cull ? cull : (side == 0 ? D3DCULL_CW : D3DCULL_CCW));
                device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q, sizeof(Vertex));
            }
    }
    device->EndScene();
    device->Present(nullptr, nullptr, nullptr, nullptr);

    Held<IDirect3DSurface9> back;
    device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back.p);
    D3DLOCKED_RECT r;
    if (FAILED(back.p->LockRect(&r, nullptr, 0))) {
        destroyWindow(window);
        return fail("the back buffer does not lock");
    }
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    std::vector<float> floats(rgb.size());
    // A pixel lies in memory as blue, green, red, alpha, so index 2 - c reads red first. Alpha is
    // dropped, and the pitch is used because locked rows may be padded.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p =
                static_cast<const uint8_t*>(r.pBits) + size_t(y) * size_t(r.Pitch) + size_t(x) * 4;
            const size_t o = (size_t(y) * size_t(width) + size_t(x)) * 3;
            for (int c = 0; c < 3; ++c) {
                rgb[o + size_t(c)] = p[2 - c];
                // These floats are the target's 8-bit values over 255, so they carry no extra
                // precision: a byte of 128 becomes about 0.502.
                floats[o + size_t(c)] = p[2 - c] / 255.0f;
            }
        }
    back.p->UnlockRect();
    const d3d9Testing::DrawStats stats = d3d9Testing::stats(device);
    // The pixels and counters are copies by now, so neither the window nor the lock is needed for
    // writing the files.
    destroyWindow(window);
    const std::string why = writePngBytes(outPath.c_str(), width, height, 3, rgb.data());
    if (!why.empty())
        return fail(outPath + ": " + why);
    // Written after the PNG, so a failure here leaves the finished picture in place.
    if (!a.pfm.empty()) {
        const std::string pfmWhy = writePfm(a.pfm, width, height, floats);
        if (!pfmWhy.empty())
            return fail(a.pfm + ": " + pfmWhy);
    }
    // Printed once the requested files are written, so this line on stdout marks success.
    std::printf("drew %llu triangles, %llu pixels shaded, %llu over budget\n",
                static_cast<unsigned long long>(stats.triangles),
                static_cast<unsigned long long>(stats.pixelsShaded),
                static_cast<unsigned long long>(stats.overBudget));
    return 0;
}

const Command<DrawArgs> kDraw{
    "gpu draw", "draw a pixel program over a quad or the unit cube",
    "Assembles PS and draws it on a WxH A8R8G8B8 target. --geometry quad covers the target\n"
    "with texture coordinates (u, v, 0) from (0, 0) at the top left to (1, 1) at the bottom\n"
    "right; cube draws the unit cube's six faces with texture coordinates equal to their\n"
    "positions (clockwise culling for the low side of each axis, counter-clockwise for the\n"
    "high side, unless --cull says otherwise), seen by --camera (left-handed look-at and\n"
    "perspective: FOV vertical degrees, aspect W/H, near 0.01, far 1000; by default from\n"
    "(0.5, 0.5, -2) at the centre, up +y, 60 degrees).\n"
    "--texture STAGE=FILE,KIND,WxH[xD],FORMAT binds raw little-endian texels (x fastest, then\n"
    "y, then z); KIND 2d or volume; FORMAT A8R8G8B8, A16B16G16R16, A32B32G32R32F or R32F.\n"
    "Prints \"drew T triangles, P pixels shaded, B over budget\".\n",
    [](CLI::App& app, DrawArgs& a) {
        // Just the shader and `--size` are marked required here; the text of the options is
        // checked in `runDraw`, not by the parser.
        app.add_option("--ps", a.ps, "the ps_3_0 text")->required()->type_name("PS");
        app.add_option("--geometry", a.geometry, "quad or cube")->type_name("quad|cube");
        // A vector collects repeated uses, so several stages can be bound in one run. The register
        // options work the same way.
        app.add_option("--texture", a.textures, "a texture for a sampler stage")
            ->type_name("STAGE=FILE,KIND,WxH[xD],FORMAT");
        app.add_option("--const", a.consts, "a float constant")->type_name("cN=a,b,c,d");
        app.add_option("--int", a.ints, "an integer constant")->type_name("iN=a,b,c,d");
        app.add_option("--bool", a.bools, "a boolean constant")->type_name("bN=0|1");
        app.add_option("--camera", a.camera, "the cube's camera")
            ->type_name("EX,EY,EZ,TX,TY,TZ,UX,UY,UZ,FOV");
        app.add_option("--cull", a.cull, "the cull mode of every face")->type_name("none|cw|ccw");
        app.add_option("--blend", a.blend, "blending on with these factors")->type_name("SRC,DST");
        app.add_option("--clear", a.clear, "the target's colour before drawing")
            ->type_name("R,G,B,A");
        app.add_option("--filter", a.filter, "the samplers' filter")->type_name("point|linear");
        app.add_option("--address", a.address, "the samplers' addressing")->type_name("clamp|wrap");
        app.add_option("--size", a.size, "the target")->required()->type_name("WxH");
        app.add_option("--threads", a.threads, "worker threads of the draw")->type_name("N");
        addOutputFile(app, a.out, "OUT", "the picture", "OUT.png");
        app.add_option("--pfm", a.pfm, "also the target as floats")->type_name("OUT.pfm");
    },
    runDraw};

} // namespace

} // namespace kovatool
