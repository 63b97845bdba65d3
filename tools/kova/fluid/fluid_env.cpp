// kova fluid env: the thread count and UI metrics the volume-grid module would use.
#include "core/thread_count.h"
#include "fluid/util/ui_scale.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cstdio>

namespace kovatool {

int runFluidEnv(const FluidEnvOptions&) {
    const TRNUtils::UiScale& s = TRNUtils::getUiScale();
    std::printf("threads: %d\n", KUtils::getDefaultThreadCount());
    std::printf("ui scale: %g\n", double(s.factor()));
    std::printf("font size: %d (small %d)\n", s.fontSize(0), s.fontSize(1));
    std::printf("margin: %d\n", s.scaledMargin());
    std::printf("extra width: %d\n", s.scaledExtraWidth());
    return 0;
}

} // namespace kovatool
