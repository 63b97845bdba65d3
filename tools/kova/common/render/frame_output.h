// What the render commands share: the --size reader, the output kind by extension, the writers
// of grey PNG and PFM pictures and of the core's frame buffer, and one channel as a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KUtils {
class FrameBuffer;
}

namespace kovatool {

// "WxH" with each side in 1..16384.
bool parseSize(const std::string& text, int& width, int& height);

enum class OutputKind { kUnknown, kPng, kExr, kPfm };
// By the path's extension (case-insensitive).
OutputKind outputKind(const std::string& path);

// width * height bytes, rows from the top. Empty on success, else why not.
std::string writeGreyPng(const std::string& path, int width, int height,
                         const std::vector<uint8_t>& grey);
// A one-channel PFM ("Pf"): little-endian floats, bottom row first. values rows from the top.
std::string writePfmGrey(const std::string& path, int width, int height,
                         const std::vector<float>& values);

// The frame as kind: PNG (8-bit sRGB-encoded, clamped), EXR (32-bit float RGBA, one more
// channel per channel plane) or PFM (float RGB, bottom row first, little-endian). Empty on
// success, else why not. The frame's colour is coverage times the surfaces' colour over black
// (premultiplied): a PNG holds it un-premultiplied with straight alpha, or, with opaquePng
// (a scene with a background colour, which the frame holds already), opaque RGB as rendered.
std::string writeFrame(const std::string& path, OutputKind kind, const KUtils::FrameBuffer& frame,
                       bool opaquePng = false);

// The channel planes of frame called name as a picture of their own: "NAME.R", "NAME.G" and
// "NAME.B" as its colour, or the one plane "NAME" as grey; alpha 1. False, with the planes the
// frame has in error, when it holds neither.
bool channelPicture(const KUtils::FrameBuffer& frame, const std::string& name,
                    KUtils::FrameBuffer& out, std::string& error);

} // namespace kovatool
