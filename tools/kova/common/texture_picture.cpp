/*
 * Writes a float RGBA picture to disk, as a PNG through writePngFloatRgba or as an OpenEXR file
 * through the Imf library. Both writers hand over the picture's own texel buffer, so rgba must
 * hold width * height * 4 floats. Failures come back as false with a message that names the path.
 */
#include "tools/kova/common/texture_picture.h"

#include "tools/kova/common/png_writer.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>

#include <cmath>
#include <cstdio>
#include <exception>

namespace kovatool {

bool writePicturePng(const std::string& path, const RgbaPicture& picture, std::string& error) {
    if (!writePngFloatRgba(path.c_str(), picture.width, picture.height, picture.rgba.data())
             .empty()) {
        error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

bool writePictureExr(const std::string& path, const RgbaPicture& picture, std::string& error) {
    try {
        Imf::Header header(picture.width, picture.height);
        Imf::FrameBuffer frame;
        const char* names[4] = {"R", "G", "B", "A"};
        // Steps in bytes: a texel takes 16, so a picture 100 wide has rows 1600 apart.
        const size_t xStride = 4 * sizeof(float), yStride = xStride * size_t(picture.width);
        // Imf::Slice takes a non-const pointer even for output, where the pixels are just read.
        char* base = const_cast<char*>(reinterpret_cast<const char*>(picture.rgba.data()));
        for (int c = 0; c < 4; ++c) {
            header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
            frame.insert(names[c],
                         Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xStride, yStride));
        }
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        file.writePixels(picture.height);
    } catch (const std::exception& e) {
        error = "cannot write '" + path + "': " + e.what();
        return false;
    }
    return true;
}

} // namespace kovatool
