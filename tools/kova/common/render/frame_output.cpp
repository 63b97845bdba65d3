/*
 * Writes float pictures and grey bytes as PNG, PFM or EXR files, and parses the size and path
 * texts that go with them. outputKind derives a kind from the path, writeFrame branches on it, and
 * the writers report failure as a text, with an empty one for success. channelPicture copies named
 * planes into the colour of a new frame, which can then go through writeFrame like any other.
 * Pixels are indexed row by row from the top, and the PFM writers walk the rows backwards.
 */
#include "tools/kova/common/render/frame_output.h"

#include "platform/kova/render/frame_buffer.h"
#include "tools/kova/common/png_writer.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace kovatool {

// Eleven characters is the longest valid text: five digits, the x and five more. "640x480" splits
// at index 3, while "x480", "640x" and "640x480x2" fail. width and height may already be written
// when the result is false, as with "640x0".
bool parseSize(const std::string& text, int& width, int& height) {
    size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size() || text.size() > 11) {
        return false;
    }
    auto side = [](const std::string& digits, int& out) {
        // At most five digits, checked before the conversion, means std::stoi can neither overflow
        // nor throw. Leading zeros are fine: "00640" gives 640.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); })) {
            return false;
        }
        out = std::stoi(digits);
        return out >= 1 && out <= 16384;
    };
    return side(text.substr(0, x), width) && side(text.substr(x + 1), height);
}

OutputKind outputKind(const std::string& path) {
    // Only the text after the last dot counts, so "a.b.PNG" is a PNG. For "out.d/frame" that text
    // is "d/frame", which is unknown.
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return OutputKind::kUnknown;
    }
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "png") {
        return OutputKind::kPng;
    }
    if (ext == "exr") {
        return OutputKind::kExr;
    }
    if (ext == "pfm") {
        return OutputKind::kPfm;
    }
    return OutputKind::kUnknown;
}

// The picture is written with three channels, so each grey byte is repeated: 7 becomes 7, 7, 7.
std::string writeGreyPng(const std::string& path, int width, int height,
                         const std::vector<uint8_t>& grey) {
    std::vector<uint8_t> rgb(grey.size() * 3);
    for (size_t i = 0; i < grey.size(); ++i) {
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
    }
    return writePngBytes(path.c_str(), width, height, 3, rgb.data());
}

std::string writePfmGrey(const std::string& path, int width, int height,
                         const std::vector<float>& values) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return std::strerror(errno);
    }
    std::fprintf(f, "Pf\n%d %d\n-1.0\n", width, height);
    // PFM stores the bottom row first while values starts at the top, so a height of 3 writes rows
    // 2, 1, 0.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            float v = values[size_t(y) * size_t(width) + size_t(x)];
            unsigned char bytes[4];
            std::memcpy(bytes, &v, 4); // the machine is little-endian, as the scale -1 says
            std::fwrite(bytes, 1, 4, f);
        }
    }
    bool ok = !std::ferror(f);
    // Buffered bytes may fail only when flushed, so the result of fclose counts too. It stands
    // left of && so that the file is closed even after an earlier error.
    ok = std::fclose(f) == 0 && ok;
    return ok ? "" : "the file could not be written";
}

namespace {

uint8_t srgb(float linear) {
    if (!(linear > 0.0f)) {
        return 0;
    }
    float v =
        linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return uint8_t(std::lround(std::min(v, 1.0f) * 255.0f));
}

} // namespace

std::string writeFrame(const std::string& path, OutputKind kind, const KUtils::FrameBuffer& frame,
                       bool opaquePng) {
    const int w = frame.width(), h = frame.height();
    const std::vector<float>& rgba = frame.rgba();
    if (kind == OutputKind::kPng) {
        std::vector<uint8_t> bytes(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
            float a = std::clamp(rgba[4 * i + 3], 0.0f, 1.0f);
            // Comparisons with NaN are false, so clamp passes it through; this keeps it out of the
            // division and the rounding below.
            a = std::isnan(a) ? 0.0f : a;
            // Straight alpha: the colour of what covers the pixel, not darkened by its coverage.
            const float unpremultiply = opaquePng ? 1.0f : (a > 0.0f ? 1.0f / a : 0.0f);
            // The division happens on linear values, before the sRGB curve: a stored 0.25 at alpha
            // 0.5 is encoded as 0.5. Zero alpha has factor 0 and comes out black without a
            // division by zero.
            for (int c = 0; c < 3; ++c) {
                bytes[4 * i + size_t(c)] = srgb(rgba[4 * i + size_t(c)] * unpremultiply);
            }
            // Alpha stays linear, without the curve: 0.5 becomes 127.5 and rounds to 128.
            bytes[4 * i + 3] = opaquePng ? 255 : uint8_t(std::lround(a * 255.0f));
        }
        return writePngBytes(path.c_str(), w, h, 4, bytes.data());
    }
    if (kind == OutputKind::kPfm) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            return std::strerror(errno);
        }
        std::fprintf(f, "PF\n%d %d\n-1.0\n", w, h);
        for (int y = h - 1; y >= 0; --y) {
            for (int x = 0; x < w; ++x) {
                // Takes three floats from each group of four, leaving alpha out. They go out in
                // the machine's byte order, which has to be little-endian to agree with the -1.0
                // in the header.
                std::fwrite(&rgba[(size_t(y) * size_t(w) + size_t(x)) * 4], sizeof(float), 3, f);
            }
        }
        bool ok = !std::ferror(f);
        ok = std::fclose(f) == 0 && ok;
        return ok ? "" : "the file could not be written";
    }
    if (kind == OutputKind::kExr) {
        // OpenEXR reports failures by throwing; the catch below turns them into this function's
        // error text.
        try {
            Imf::Header header(w, h);
            const char* names[4] = {"R", "G", "B", "A"};
            for (const char* n : names) {
                header.channels().insert(n, Imf::Channel(Imf::FLOAT));
            }
            for (const auto& [name, plane] : frame.channels()) {
                header.channels().insert(name.c_str(), Imf::Channel(Imf::FLOAT));
            }
            Imf::OutputFile file(path.c_str(), header);
            Imf::FrameBuffer fb;
            // The four channels are read in place from the interleaved buffer. Each slice starts
            // at its own component and steps four floats per pixel; with w = 4 that is 16 bytes
            // per pixel and 64 per row.
            for (int c = 0; c < 4; ++c) {
                fb.insert(names[c], Imf::Slice(Imf::FLOAT, (char*)(rgba.data() + c),
                                               sizeof(float) * 4, sizeof(float) * 4 * size_t(w)));
            }
            // Extra planes are not interleaved, so they step one float per pixel. Each name must
            // also be in the header, as the loop above arranges.
            for (const auto& [name, plane] : frame.channels()) {
                fb.insert(name.c_str(), Imf::Slice(Imf::FLOAT, (char*)plane.data(), sizeof(float),
                                                   sizeof(float) * size_t(w)));
            }
            file.setFrameBuffer(fb);
            file.writePixels(h);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    return "the format is not known";
}

bool channelPicture(const KUtils::FrameBuffer& frame, const std::string& name,
                    KUtils::FrameBuffer& out, std::string& error) {
    const std::vector<float>* planes[3] = {nullptr, nullptr, nullptr};
    static const char* kSuffix[3] = {".R", ".G", ".B"};
    for (const auto& [plane, values] : frame.channels()) {
        for (int k = 0; k < 3; ++k) {
            if (plane == name + kSuffix[k]) {
                planes[k] = &values;
            }
        }
        if (plane == name) {
            planes[0] = planes[1] = planes[2] = &values;
        }
    }
    // Either one plane has filled all three slots or each suffix was found; "normal.R" and
    // "normal.G" without "normal.B" fail.
    if (!planes[0] || !planes[1] || !planes[2]) {
        error = "the render has no such channel (planes:";
        for (const auto& [plane, values] : frame.channels()) {
            error += " " + plane;
        }
        error += ")";
        return false;
    }
    // planes points into frame, which is still read below, so out must be a different object from
    // frame.
    out = KUtils::FrameBuffer(frame.width(), frame.height());
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const size_t i = size_t(y) * size_t(frame.width()) + size_t(x);
            out.setPixel(x, y, {(*planes[0])[i], (*planes[1])[i], (*planes[2])[i]}, 1.0f);
        }
    }
    return true;
}

} // namespace kovatool
