// The render's picture: RGBA float planes and one float plane per render channel, rows from the
// top.
#pragma once

#include "core/trace_types.h"

#include <string>
#include <vector>

namespace KUtils {

class FrameBuffer {
public:
    FrameBuffer(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    // The four planes interleaved: r, g, b, a per pixel.
    const std::vector<float>& rgba() const { return rgba_; }
    void setPixel(int x, int y, const Color& c, float alpha);
    AColor pixel(int x, int y) const;
    // A channel plane, made on first use.
    std::vector<float>& channel(const std::string& name);
    const std::vector<std::pair<std::string, std::vector<float>>>& channels() const {
        return channels_;
    }

private:
    int width_, height_;
    std::vector<float> rgba_;
    std::vector<std::pair<std::string, std::vector<float>>> channels_;
};

} // namespace KUtils
