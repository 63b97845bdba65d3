// The retained mode's GPU-preview handles: custom render items, textures, vertex and index
// buffers, effects and the virtual device with its depth, blend and rasterizer states. Every
// handle is a thin layer over the software Direct3D 9 device of platform/os/d3d9, one per host
// process, whose back buffer the viewport picture is drawn through (README.md, "GPU items and
// extended views", lists the values and the effect format).
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/mstr.h"
#include "platform/host/ref.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KovaOS {
class IDirect3DDevice9;
class IDirect3DBaseTexture9;
class IDirect3DPixelShader9;
} // namespace KovaOS

class INode;
class ViewExp;
class DrawContext;

// A 4 x 4 matrix of rows; a point is a row vector multiplied from the left.
struct Matrix44 {
    float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    Matrix44 operator*(const Matrix44& b) const;
    // False (and out untouched) for a singular matrix.
    bool Invert(Matrix44& out) const;
};
// A Matrix3's four rows with the column (0, 0, 0, 1).
void WorldMatrixToMatrix44(Matrix44& out, const Matrix3& in);

// Reference counting: Release at 0 calls DeleteThis.
class ARefObject {
public:
    ARefObject();
    ARefObject(const ARefObject&) = delete;
    ARefObject& operator=(const ARefObject&) = delete;
    virtual ~ARefObject();
    virtual long AddRef();
    virtual long Release();
    long RefCount() const { return refs_; }

private:
    long refs_ = 0;
};

// Interface lookup of a handle's implementation: null unless overridden.
class BaseInterfaceServer {
public:
    virtual ~BaseInterfaceServer() = default;
    virtual BaseInterface* QueryInterface(const Interface_ID& id) { return nullptr; }
};

class HitTestContext {};

// What a module draws per view. Slots: destructor, AddRef, Release, QueryInterface, DeleteThis,
// Realize, Display, GetPrimitiveCount, HitTest, one reserved.
class ICustomRenderItem : public ARefObject {
public:
    virtual BaseInterface* QueryInterface(const Interface_ID& id) { return nullptr; }
    virtual void DeleteThis() { delete this; }
    virtual void Realize(DrawContext& context) = 0;
    virtual void Display(DrawContext& context) = 0;
    virtual size_t GetPrimitiveCount() const = 0;
    virtual void HitTest(HitTestContext& hitContext, DrawContext& context) { Display(context); }
    virtual void Reserved1() {}

    long Release() override;
};

// The handle a container holds: a reference on its implementation, dropped when the handle
// goes or another implementation replaces it.
class CustomRenderItemHandle {
public:
    CustomRenderItemHandle();
    CustomRenderItemHandle(const CustomRenderItemHandle& o);
    CustomRenderItemHandle& operator=(const CustomRenderItemHandle& o);
    ~CustomRenderItemHandle();
    bool Initialize();
    void SetVisibilityGroup(int group) { group_ = group; }
    int GetVisibilityGroup() const { return group_; }
    void SetCustomImplementation(ICustomRenderItem* item);
    ICustomRenderItem* GetCustomImplementation() const { return item_; }
    bool IsValid() const { return initialized_; }

private:
    ICustomRenderItem* item_ = nullptr;
    int group_ = 0;
    bool initialized_ = false;
};

// The view a per-view item is made for.
struct ViewContext {
    ViewExp* view = nullptr;
};

// Texture types (the stand-in's values) and target formats.
enum TextureType { TextureType1D = 1, TextureType2D = 2, TextureType3D = 3 };
enum TargetFormat {
    TargetFormatR32F = 15,
    TargetFormatA16B16G16R16 = 23,
    TargetFormatA32B32G32R32F = 25,
};

class TextureHandle {
public:
    TextureHandle();
    ~TextureHandle();
    TextureHandle(const TextureHandle&) = delete;
    TextureHandle& operator=(const TextureHandle&) = delete;
    // A 1D texture is W x 1; height and depth are ignored where the type has no such side. One
    // mip level and the three formats only.
    bool Initialize(int type, int width, int height, int depth, int mipLevels, int format);
    // The level's memory for writing and its pitches (the device's: rows and slices padded), or
    // null. WriteUnMap ends the mapping.
    void* WriteMap(int level, int& rowPitch, int& slicePitch);
    void WriteUnMap();
    bool IsValid() const { return texture_ != nullptr; }
    void Release();

    int type() const { return type_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int depth() const { return depth_; }
    int format() const { return format_; }
    KovaOS::IDirect3DBaseTexture9* texture() const { return texture_; }

private:
    KovaOS::IDirect3DBaseTexture9* texture_ = nullptr;
    int type_ = 0, width_ = 0, height_ = 0, depth_ = 0, format_ = 0;
    bool mapped_ = false;
};

// Positions of three floats at offset 0 of each vertex.
class VertexBufferHandle {
public:
    bool Initialize(int stride, int count, const void* data);
    int GetStride() const { return stride_; }
    int GetNumberOfVertices() const { return count_; }
    const uint8_t* data() const { return bytes_.data(); }
    bool IsValid() const { return stride_ > 0; }

private:
    int stride_ = 0, count_ = 0;
    std::vector<uint8_t> bytes_;
};
using VertexBufferHandleArray = std::vector<VertexBufferHandle>;

enum IndexType { IndexTypeShort = 0 };
class IndexBufferHandle {
public:
    bool Initialize(int type, int count, const void* data);
    int GetNumberOfIndices() const { return int(indices_.size()); }
    const std::vector<uint16_t>& indices() const { return indices_; }
    bool IsValid() const { return valid_; }

private:
    std::vector<uint16_t> indices_;
    bool valid_ = false;
};

enum VertexFieldUsage { VertexFieldUsagePosition = 1 };
struct StreamRequirementElement {
    int streamIndex = 0;
    int usage = VertexFieldUsagePosition;
};
class MaterialRequiredStreams {
public:
    void AddStream(const StreamRequirementElement& e) { streams_.push_back(e); }
    int GetNumberOfStreams() const { return int(streams_.size()); }
    const StreamRequirementElement& GetStreamRequirement(int i) const {
        return streams_[size_t(i)];
    }
    void Clear() { streams_.clear(); }

private:
    std::vector<StreamRequirementElement> streams_;
};

// State values are the stand-in's own (README.md lists them).
enum CompareFunction {
    CompareFunctionNever = 0,
    CompareFunctionLess = 1,
    CompareFunctionEqual = 2,
    CompareFunctionLessEqual = 3,
    CompareFunctionGreater = 4,
    CompareFunctionNotEqual = 5,
    CompareFunctionGreaterEqual = 6,
    CompareFunctionAlways = 7,
};
enum BlendSelector {
    BlendSelectorZero = 0,
    BlendSelectorSourceColor = 1,
    BlendSelectorInvSourceColor = 2,
    BlendSelectorDestinationColor = 3,
    BlendSelectorInvDestinationColor = 4,
    BlendSelectorDestinationAlpha = 5,
    BlendSelectorInvDestinationAlpha = 6,
    BlendSelectorInvSourceAlpha = 8,
    BlendSelectorSourceAlpha = 10,
    BlendSelectorOne = 14,
};
enum BlendOperation { BlendOperationAdd = 0 };
enum CullMode { CullModeNone = 0, CullModeBack = 1, CullModeFront = 2 };

struct DepthStencilState {
    bool depthEnabled = true;
    bool depthWriteEnabled = true;
    int comparison = CompareFunctionLessEqual;
};
struct TargetBlendState {
    bool blendEnabled = false;
    int colorSource = BlendSelectorOne, colorDestination = BlendSelectorZero;
    int colorOperation = BlendOperationAdd;
    int alphaSource = BlendSelectorOne, alphaDestination = BlendSelectorZero;
    int alphaOperation = BlendOperationAdd;
};
struct BlendState {
    bool alphaToCoverage = false;
    TargetBlendState targets[8];
};
struct RasterizerState {
    int cullMode = CullModeBack;
};

enum PrimitiveType { PrimitiveTriangleList = 0 };

class HLSLMaterialHandle;

class IVirtualDevice {
public:
    virtual ~IVirtualDevice() = default;
    virtual void SetStreamRequirement(const MaterialRequiredStreams& streams) = 0;
    virtual void SetVertexStreams(const VertexBufferHandleArray& buffers) = 0;
    virtual void SetIndexBuffer(const IndexBufferHandle& buffer) = 0;
    // start: the first index; count: triangles. False when nothing could be drawn.
    virtual bool Draw(int type, int start, int count) = 0;
    virtual void GetDepthStencilState(DepthStencilState& out) const = 0;
    virtual void SetDepthStencilState(const DepthStencilState& state) = 0;
    virtual void GetBlendState(BlendState& out) const = 0;
    virtual void SetBlendState(const BlendState& state) = 0;
    virtual void GetRasterizerState(RasterizerState& out) const = 0;
    virtual void SetRasterizerState(const RasterizerState& state) = 0;
};

// What an item's Realize and Display are handed: the node, the time, the device and the
// draw's matrices.
class DrawContext {
public:
    virtual ~DrawContext() = default;
    virtual INode* GetCurrentNode() const { return node_; }
    virtual TimeValue GetTime() const { return time_; }
    virtual IVirtualDevice& GetVirtualDevice() = 0;
    virtual const Matrix44& GetWorldMatrix() const { return world_; }
    virtual const Matrix44& GetViewMatrix() const { return view_; }
    virtual const Matrix44& GetProjectionMatrix() const { return projection_; }

    // Host-side.
    void setNode(INode* node, TimeValue t, const Matrix44& world, bool mirrored) {
        node_ = node;
        time_ = t;
        world_ = world;
        mirrored_ = mirrored;
    }
    void setCamera(const Matrix44& view, const Matrix44& projection, int width, int height) {
        view_ = view;
        projection_ = projection;
        width_ = width;
        height_ = height;
    }
    bool mirrored() const { return mirrored_; }
    int width() const { return width_; }
    int height() const { return height_; }
    HLSLMaterialHandle* activeMaterial = nullptr;
    int activePass = -1;

private:
    INode* node_ = nullptr;
    TimeValue time_ = 0;
    Matrix44 world_, view_, projection_;
    bool mirrored_ = false;
    int width_ = 1, height_ = 1;
};

// An effect: parameters, the first technique's passes of one ps_3_0 pixel program each.
class HLSLMaterialHandle {
public:
    HLSLMaterialHandle();
    ~HLSLMaterialHandle();
    HLSLMaterialHandle(const HLSLMaterialHandle&) = delete;
    HLSLMaterialHandle& operator=(const HLSLMaterialHandle&) = delete;

    // False, with "effect: (LINE): error: TEXT" lines on the debugger output, when the text does
    // not parse or a program does not assemble; the handle is then invalid.
    bool InitializeWithString(const MSTR& text);
    bool InitializeWithString(const std::string& utf8);
    bool IsValid() const { return !passes_.empty(); }
    int GetPassCount() const { return int(passes_.size()); }
    // False for a name not declared or of another type.
    bool SetFloatParameter(const MSTR& name, float value);
    bool SetFloatParameter(const MSTR& name, const float* values, int count); // float2-float4
    bool SetBoolParameter(const MSTR& name, bool value);
    bool SetMatrixParameter(const MSTR& name, const Matrix44& value);
    bool SetTextureParameter(const MSTR& name, const TextureHandle& texture);
    void Activate(DrawContext& context);
    bool ActivatePass(DrawContext& context, int pass);
    void PassesFinished(DrawContext& context);
    void Terminate();

    // Host-side: the error lines of the last InitializeWithString.
    const std::vector<std::string>& errors() const { return errors_; }
    struct Param {
        std::string name, type;
        std::string semantic;  // upper case; empty when none
        char regClass = 'c';   // c, b, i or s
        int reg = 0, size = 1; // registers taken
        float values[16] = {};
        const TextureHandle* texture = nullptr;
    };
    // Uploads the constants, semantics filled from context, and binds the pass's program.
    bool bind(DrawContext& context, int pass);

private:
    void clear();
    std::vector<Param> params_;
    std::vector<KovaOS::IDirect3DPixelShader9*> passes_;
    // Each pass's def constants, uploaded at every draw: the device keeps constants other
    // effects set, and those would override the program's own defs.
    struct Def {
        int reg;
        float v[4];
    };
    std::vector<std::vector<Def>> defs_;
    std::vector<std::string> errors_;
    Param* find(const MSTR& name, const char* type);
};

// The virtual device the host hands per view: states and streams, drawn through the device.
class HostVirtualDevice : public IVirtualDevice {
public:
    explicit HostVirtualDevice(DrawContext& context) : context_(context) {}
    void SetStreamRequirement(const MaterialRequiredStreams& streams) override;
    void SetVertexStreams(const VertexBufferHandleArray& buffers) override;
    void SetIndexBuffer(const IndexBufferHandle& buffer) override;
    bool Draw(int type, int start, int count) override;
    void GetDepthStencilState(DepthStencilState& out) const override { out = depth_; }
    void SetDepthStencilState(const DepthStencilState& state) override { depth_ = state; }
    void GetBlendState(BlendState& out) const override { out = blend_; }
    void SetBlendState(const BlendState& state) override { blend_ = state; }
    void GetRasterizerState(RasterizerState& out) const override { out = raster_; }
    void SetRasterizerState(const RasterizerState& state) override { raster_ = state; }

private:
    DrawContext& context_;
    MaterialRequiredStreams streams_;
    const VertexBufferHandle* vertices_ = nullptr;
    const IndexBufferHandle* indices_ = nullptr;
    DepthStencilState depth_;
    BlendState blend_;
    RasterizerState raster_;
};

namespace KovaHost::gpu {

// The host's device, made at the first need on a hidden window.
KovaOS::IDirect3DDevice9* device();
// Releases the device (the handles' textures must be gone first).
void shutdown();
// The threads of a draw.
void setThreads(int threads);
// Where --gpu-record's lines go; null: nowhere.
void setRecord(FILE* out);
FILE* record();

// A view's camera as the device's view and projection matrices (README.md).
struct ViewCamera3D {
    bool perspective = true;
    Point3 eye, r, u, f;
    double k = 1, orthoWidth = 10;
    int width = 1, height = 1;
};
void cameraMatrices(const ViewCamera3D& camera, Matrix44& view, Matrix44& projection);
// The device depth of a camera depth (1 where nothing is).
float deviceDepth(const ViewCamera3D& camera, float cameraDepth);

// Sizes the back buffer to the view and seeds it with rgb (width x height x 3) and the depth
// buffer with camera depths; false when the device cannot be had.
bool beginView(const ViewCamera3D& camera, const uint8_t* rgb, const float* depth);
// Reads the back buffer back into rgb.
void endView(uint8_t* rgb);

} // namespace KovaHost::gpu
