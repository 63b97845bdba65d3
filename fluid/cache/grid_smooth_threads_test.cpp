// The smoothing's jobs on many threads (run under ThreadSanitizer): each pass writes only its
// own places, so two runs agree cell for cell.
#include "fluid/cache/frame_data.h"
#include "fluid/cache/grid_smooth.h"
#include "fluid/cache/testing/frame_builder.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cacheTesting;

namespace {

std::vector<float> smoothOnce(float noise) {
    TorvaneFrameData f;
    setSize(f, 10, 9, 48);
    setDenseChannel(f, GridChannels::Smoke, [](int x, int y, int z) {
        return float((x * 5 + y * 11 + z * 3) % 13) + (z == 20 ? 8.0f : 0.0f);
    });
    ChannelSlot* s = f.getChannel(GridChannels::Smoke);
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    MTSmooth smooth;
    smooth.run(s, f.gridSize, identity, 0.5f, 0.5f, noise, 3);
    return std::vector<float>(s->data->values.data, s->data->values.data + s->data->cellCount());
}

TEST(GridSmoothThreads, RunsAgreeCellForCell) {
    for (float noise : {0.0f, 0.3f}) {
        EXPECT_EQ(smoothOnce(noise), smoothOnce(noise)) << noise;
    }
}

} // namespace
