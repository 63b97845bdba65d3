/*
 * Keeps the picture in one interleaved float array and each named channel in a plane of its own,
 * all starting at zero; callers keep x and y inside the picture.
 */
#include "platform/kova/render/frame_buffer.h"

namespace KUtils {

FrameBuffer::FrameBuffer(int width, int height)
    : width_(width), height_(height), rgba_(size_t(width) * size_t(height) * 4, 0.0f) {}

void FrameBuffer::setPixel(int x, int y, const Color& c, float alpha) {
    float* p = &rgba_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = alpha;
}

AColor FrameBuffer::pixel(int x, int y) const {
    const float* p = &rgba_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Adding a new name can move the stored planes, so a reference from an earlier call must not be
// used after it.
std::vector<float>& FrameBuffer::channel(const std::string& name) {
    for (auto& [n, plane] : channels_) {
        if (n == name) {
            return plane;
        }
    }
    channels_.emplace_back(name, std::vector<float>(size_t(width_) * size_t(height_), 0.0f));
    return channels_.back().second;
}

} // namespace KUtils
