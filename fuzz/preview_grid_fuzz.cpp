// Arbitrary bytes read as the preview tool's grid file, then gathered and drawn once with the
// initial settings and with velocity lines and streamlines. Bad grids are refused before any
// channel is allocated; nothing may crash or read past a channel.
#include "fluid/util/preview/preview_cache.h"
#include "platform/os/win32/window.h"
#include "tools/kova/fluid/fluid_preview_grid.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class NullDrawer : public TRNUtils::ViewportDrawDelegator {
public:
    void begin(const TRNUtils::PreviewSettings&, const float*, int64_t, int64_t, bool) override {}
    void drawPoints(const TRNUtils::PointEntry*, int32_t) override {}
    void drawLines(const TRNUtils::LineEntry*, int32_t) override {}
    void end() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TorvaneFrameData frame;
    std::string error;
    if (!kovatool::readPreviewGrid(std::string(reinterpret_cast<const char*>(data), size), frame,
                                   error)) {
        return 0;
    }
    NullDrawer drawer;
    TRNUtils::PreviewSettings lines;
    lines.showVelocity = lines.showStreamlines = lines.showFuel = lines.showViscosity = 1;
    for (const TRNUtils::PreviewSettings& s : {TRNUtils::PreviewSettings(), lines}) {
        TRNUtils::PreviewDataReaderFrame reader(&frame);
        TRNUtils::PreviewVoxelCache* cache = nullptr;
        TRNUtils::updateAndDrawPreview(s, reader, &cache, drawer);
        TRNUtils::destroyPreviewCache(&cache);
    }
    return 0;
}
