/*
 * Reads the picture size and output format from command-line text and writes grey pictures to
 * disk. The parsers report failure through their result, and the writers return an empty string or
 * a reason, so a command can check its options first and print a writer's text as it is. Both
 * writers take rows from the top; the PFM one reverses them on the way out.
 */
#include "tools/kova/render/render_output.h"

#include "tools/kova/common/png_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovatool {

// Eleven characters hold the longest valid text, 16384x16384. On failure width or height may
// already be overwritten: 0x5 stores width 0 before it fails.
bool parseSize(const std::string& text, int& width, int& height) {
    size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size() || text.size() > 11) {
        return false;
    }
    auto side = [](const std::string& digits, int& out) {
        // The five-digit limit keeps std::stoi within int, and the digit test rejects signs and
        // spaces.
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
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            float v = values[size_t(y) * size_t(width) + size_t(x)];
            unsigned char bytes[4];
            std::memcpy(bytes, &v, 4); // the machine is little-endian, as the scale -1 says
            std::fwrite(bytes, 1, 4, f);
        }
    }
    // The stream's error flag stays set, so one test covers all the writes; fclose stands left of
    // the && so the file is closed even after an error.
    bool ok = !std::ferror(f);
    ok = std::fclose(f) == 0 && ok;
    return ok ? "" : "the file could not be written";
}

} // namespace kovatool
