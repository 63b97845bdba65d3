// Colour arithmetic and the timer of the precomputation passes.
#pragma once

#include "materials/scanned/kvscan/scan_model.h"

#include <chrono>

namespace KovaScan::passes {

inline Color operator*(const Color& c, float s) {
    return {c.r * s, c.g * s, c.b * s};
}
inline Color operator+(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
inline Color& operator+=(Color& a, const Color& b) {
    a.r += b.r;
    a.g += b.g;
    a.b += b.b;
    return a;
}

// The largest channel.
inline float maxChannel(const Color& c) {
    return c.r > c.g ? (c.r > c.b ? c.r : c.b) : (c.g > c.b ? c.g : c.b);
}

// Each channel below 3 % of the largest one raised to it.
inline Color floorChannels(Color c) {
    const float f = 0.03f * maxChannel(c);
    c.r = c.r < f ? f : c.r;
    c.g = c.g < f ? f : c.g;
    c.b = c.b < f ? f : c.b;
    return c;
}

// The job count of the passes that take the default (-1 unless a test chose one).
int defaultPassJobs();

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace KovaScan::passes
