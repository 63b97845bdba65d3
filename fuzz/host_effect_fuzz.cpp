// Arbitrary effect texts through the host's HLSLMaterialHandle: line-numbered errors or a valid
// effect, never a crash or unbounded work. Every valid effect draws a quad once on a 16 x 16
// target through the host's virtual device.
#include "platform/host/gpu_preview.h"

#include "platform/os/debug_output.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Compiles the input as an effect and, if that succeeds, opens a small orthographic view, binds a
// quad and draws it once per pass. Context hands out its one device through GetVirtualDevice, so
// the buffers bound here and the effect's own calls through the context meet on the same object.
// The view must enclose Activate, the passes and PassesFinished, with endView last.
struct Context : DrawContext {
    HostVirtualDevice device{*this};
    IVirtualDevice& GetVirtualDevice() override { return device; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        KovaOS::setDebugSink([](const char*, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    HLSLMaterialHandle effect;
    if (!effect.InitializeWithString(std::string(reinterpret_cast<const char*>(data), size))) {
        return 0;
    }
    KovaHost::gpu::ViewCamera3D camera;
    camera.perspective = false;
    camera.eye = Point3(0, -5, 0);
    camera.r = Point3(1, 0, 0);
    camera.u = Point3(0, 0, 1);
    camera.f = Point3(0, 1, 0);
    camera.orthoWidth = 2;
    camera.width = camera.height = 16;
    // Static, so the buffer handed to endView for one input goes to beginView for the next.
    static std::string rgb(16 * 16 * 3, '\0');
    if (!KovaHost::gpu::beginView(camera, reinterpret_cast<const uint8_t*>(rgb.data()), nullptr)) {
        return 0;
    }
    Matrix44 view, projection;
    KovaHost::gpu::cameraMatrices(camera, view, projection);
    Context context;
    context.setCamera(view, projection, 16, 16);
    // Corners in the y = 0 plane, five units in front of the eye; x and z each span 2, the same
    // figure as orthoWidth. Three floats a vertex give the stride of 12.
    const float v[4][3] = {{-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1}};
    const uint16_t ix[6] = {0, 1, 2, 2, 3, 0};
    VertexBufferHandleArray vb(1);
    vb[0].Initialize(12, 4, v);
    IndexBufferHandle ib;
    ib.Initialize(IndexTypeShort, 6, ix);
    context.device.SetVertexStreams(vb);
    context.device.SetIndexBuffer(ib);
    effect.Activate(context);
    for (int p = 0; p < effect.GetPassCount(); ++p) {
        effect.ActivatePass(context, p);
        context.device.Draw(PrimitiveTriangleList, 0, 2);
    }
    effect.PassesFinished(context);
    KovaHost::gpu::endView(reinterpret_cast<uint8_t*>(rgb.data()));
    return 0;
}
