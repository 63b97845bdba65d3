// kova image: what the image library makes of files, and conversion to 8-bit PNG or float
// OpenEXR.
#include "core/base64.h"
#include "core/error_code.h"
#include "core/image/exr/exr_loader.h"
#include "core/image/float_image_buffer.h"
#include "core/image/image_detect.h"
#include "core/image/image_format_table.h"
#include "core/image/load_image_file.h"
#include "core/image/png_buffer.h"
#include "core/image/png_loader.h"
#include "core/text_encoding.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// The id is the index into the table, so the names must stay in the order of the format ids: 0
// gives "BMP", 10 gives "DDS". A negative id, or one from 11 up, gives "unknown".
const char* formatName(int64_t id) {
    static const char* const names[] = {"BMP",           "OpenEXR", "Radiance HDR", "JPEG",
                                        "Softimage PIC", "PNG",     "SGI",          "TGA",
                                        "TIFF",          "PSD",     "DDS"};
    return id >= 0 && id < int64_t(sizeof names / sizeof names[0]) ? names[id] : "unknown";
}

// Judges by the name alone, without opening the file; the first row of the format table whose
// extensions match wins.
const char* extensionFormat(const char* path) {
    for (const ImageFormatRow& row : ImageFormatTable) {
        if (extensionMatches(path, row.extensions)) {
            return formatName(row.formatId);
        }
    }
    return "none";
}

// The tiling and mip levels of an OpenEXR file, as the tile loader sees them.
void printEXRTiling(const char* path) {
    EXRTileLoaderParams params;
    params.fileName = path;
    const ErrorCode e = LoadEXRHeaderEx(path, &params);
    // Failure is judged by code 0 of the result, as in info and convert. Nothing in params is
    // printed then.
    if (e.getCode(0) != 0) {
        std::printf("  tiling: unknown (%s)\n", e.toCharString().ptr());
        return;
    }
    // A file without tiling is no error: the value range below is printed for it as well.
    if (!params.tiled) {
        std::printf("  tiling: none (scan lines, or tiles without mip levels)\n");
    } else {
        std::printf("  tiling: %d x %d tiles, %d levels, level sizes rounded %s\n",
                    params.tileWidth, params.tileHeight, params.levelCount,
                    params.roundUp ? "up" : "down");
        for (int i = 0; i < params.levelCount; ++i) {
            const TileLevel& l = params.levels[i];
            std::printf("    level %d: %d x %d, %d x %d tiles\n", i, l.width, l.height,
                        l.tilesAcross, l.tilesDown);
        }
    }
    std::printf("  value range: min %g %g %g (%g), max %g %g %g (%g)\n", params.minValues[0],
                params.minValues[1], params.minValues[2], params.minValues[3], params.maxValues[0],
                params.maxValues[1], params.maxValues[2], params.maxValues[3]);
}

struct InfoArgs {
    std::vector<std::string> files;
};

// Prints one block for each file and goes on after a failure, so one bad file does not hide the
// rest. The exit code is 1 however many files failed.
int info(const InfoArgs& args) {
    int failures = 0;
    for (const std::string& file : args.files) {
        const char* path = file.c_str();
        // Both are made anew for each file, so no pixels or header fields carry over from the file
        // before.
        FloatImageBuffer sink;
        IMGINFO header;
        // The null names ask for no particular PSD layer or alpha channel. The result is looked at
        // only after the header is printed, so a failed read still shows its record.
        const ErrorCode e = LoadImageFile(path, nullptr, nullptr, &sink, &header);
        std::printf("%s\n", path);
        std::printf("  format: by extension %s, by content %s\n", extensionFormat(path),
                    formatName(getImageFormatId(path)));
        std::printf("  size: %d x %d\n  bits per pixel: %u\n  channels: %u\n"
                    "  bytes per pixel: %d\n  sample format: %u\n",
                    header.width, header.height, header.bitsPerPixel, header.channels,
                    header.bytesPerPixel, header.sampleFormat);
        // The windows are printed when at least one width or height is set; a header that leaves
        // all four at zero skips both lines.
        if (header.dataWindowWidth || header.dataWindowHeight || header.displayWindowWidth ||
            header.displayWindowHeight) {
            std::printf("  data window: %d %d %d %d\n  display window: %u %u %u %u\n",
                        header.dataWindowX, header.dataWindowY, header.dataWindowWidth,
                        header.dataWindowHeight, header.displayWindowX, header.displayWindowY,
                        header.displayWindowWidth, header.displayWindowHeight);
        }
        // Asks for the detected format rather than the extension, so an OpenEXR file under another
        // name still gets its tiling printed.
        if (getImageFormatId(path) == kImageFormatEXR) {
            printEXRTiling(path);
        }
        std::printf("  result: %s\n", e.toCharString().ptr());
        // The message goes to stderr as well as into the listing, so it is still seen when stdout
        // is redirected.
        if (e.getCode(0) != 0) {
            std::fprintf(stderr, "kova image: %s: %s\n", path, e.toCharString().ptr());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

// The image as float RGBA OpenEXR, samples as the loader delivered them. Empty on success,
// else OpenEXR's message.
std::string writeExrFloat(const char* path, const FloatImageBuffer& image) {
    // OpenEXR reports failures by throwing. They are caught here and turned into text, so convert
    // can handle both writers in the same way.
    try {
        Imf::Header header(image.width(), image.height());
        // The samples are interleaved as four floats a pixel, 16 bytes. An image 640 pixels wide
        // therefore has rows of 10240 bytes.
        const size_t xStride = 4 * sizeof(float);
        const size_t yStride = xStride * size_t(image.width());
        Imf::FrameBuffer frame;
        // Slice takes a plain char pointer because reading uses the same type; writePixels only
        // reads from it.
        char* base = const_cast<char*>(reinterpret_cast<const char*>(image.pixels()));
        const char* names[4] = {"R", "G", "B", "A"};
        for (int c = 0; c < 4; ++c) {
            header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
            // Each channel starts one float after the one before, R at byte 0 and A at byte 12,
            // and steps over the other three by xStride. The pixels go out without a copy, so
            // image must stay alive until writePixels returns.
            frame.insert(names[c],
                         Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xStride, yStride));
        }
        // The constructor writes the header, so the channels must all be in it by now. The frame
        // buffer must be set before any pixels are written.
        Imf::OutputFile file(path, header);
        file.setFrameBuffer(frame);
        file.writePixels(image.height());
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

struct ConvertArgs {
    std::string in;
    kovatool::OutputFile out;
    // What of a PSD document is drawn, as a texture would ask for it.
    std::string layer, alpha;
    // These tell an option that was not given from one given an empty name: the first reaches the
    // loader as null, the second as an empty string.
    bool hasLayer = false, hasAlpha = false;
};

// Reads the input into a float buffer, then hands it to the writer that the output's extension
// selects. Returns 1 when reading or writing fails.
int convert(const ConvertArgs& args) {
    const char* files[2] = {args.in.c_str(), args.out.path().c_str()};
    const char* names[2] = {args.hasLayer ? args.layer.c_str() : nullptr,
                            args.hasAlpha ? args.alpha.c_str() : nullptr};
    const bool exr = extensionMatches(files[1], ".EXR");
    // Checked before the input is read, so a wrong output name costs no loading. usageError is
    // relied on not to return: below, whatever is not OpenEXR is written as PNG.
    if (!exr && !extensionMatches(files[1], ".PNG")) {
        kovatool::usageError("the output must be a .png or .exr file");
    }
    FloatImageBuffer sink;
    const ErrorCode e = LoadImageFile(files[0], names[0], names[1], &sink, nullptr);
    if (e.getCode(0) != 0) {
        std::fprintf(stderr, "kova image: %s: %s\n", files[0], e.toCharString().ptr());
        return 1;
    }
    // Reached with code 0 clear but an error still in the result. The pixels are kept and written,
    // and the exit code stays 0.
    if (e.isError()) {
        // Damage that did not stop the read.
        std::fprintf(stderr, "kova image: warning: %s: %s\n", files[0], e.toCharString().ptr());
    }
    if (exr) {
        const std::string failure = writeExrFloat(files[1], sink);
        if (!failure.empty()) {
            std::fprintf(stderr, "kova image: cannot write %s: %s\n", files[1], failure.c_str());
            return 1;
        }
        std::printf("wrote %s (%d x %d, float RGBA)\n", files[1], sink.width(), sink.height());
        return 0;
    }
    const std::string failure = kovatool::writePng8(files[1], sink);
    if (!failure.empty()) {
        std::fprintf(stderr, "kova image: cannot write %s: %s\n", files[1], failure.c_str());
        return 1;
    }
    std::printf("wrote %s (%d x %d, 8-bit RGBA)\n", files[1], sink.width(), sink.height());
    return 0;
}

struct Base64Args {
    std::string file;
    // Empty when -o is absent; base64 then prints the header and writes no picture.
    std::string out;
};

// Takes the text through four steps, each of which can end the command with 1: read the file,
// decode it to bytes, load those as a PNG, and write the pixels if asked.
int base64(const Base64Args& args) {
    const char* path = args.file.c_str();
    std::ifstream in(args.file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kova image: %s: cannot be read: %s\n", path, std::strerror(errno));
        return 1;
    }
    // The extra parentheses keep the line from being parsed as a function declaration. The
    // stream-buffer iterators keep white space, which formatted reading would skip.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal here, so only bad(), a real read error, counts as
    // failure.
    if (in.bad()) {
        std::fprintf(stderr, "kova image: %s: cannot be read\n", path);
        return 1;
    }
    // Drops line ends at the end only: "TQ==\r\n" goes from 6 characters to 4. Line breaks inside
    // the text stay and count towards the length.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // Padded Base64 comes in groups of four characters. The upper limit is needed because the
    // length is passed to the decoder as an int.
    if (text.size() % 4 != 0 || text.size() > size_t(INT32_MAX)) {
        std::fprintf(stderr, "kova image: %s: not Base64 (length %zu is not a multiple of 4)\n",
                     path, text.size());
        return 1;
    }
    std::vector<unsigned char> block(size_t(base64DecodedSize(int64_t(text.size()))));
    // The result is the count of decoded bytes, or negative when they do not fit. With padding it
    // can be less than a group's full 3 bytes ("TQ==" holds one), so bytes, not the block's size,
    // goes to the loader.
    const int bytes =
        decodeBase64(reinterpret_cast<const unsigned char*>(text.data()), int(text.size()),
                     block.data(), int(block.size()), '+', '/', '=');
    if (bytes < 0) {
        std::fprintf(stderr, "kova image: %s: the decoded block is too small\n", path);
        return 1;
    }
    PngBuffer picture;
    IMGINFO info;
    const ErrorCode e = LoadPNGArray(block.data(), bytes, &picture, &info);
    // Stricter than convert: whatever counts as an error ends the command, even one that convert
    // would only warn about.
    if (e.isError()) {
        std::fprintf(stderr, "kova image: %s: %s\n", path, e.toCharString().ptr());
        return 1;
    }
    std::printf("png %d x %d bits %u channels %u bytes-per-pixel %d\n", info.width, info.height,
                info.bitsPerPixel, info.channels, info.bytesPerPixel);
    if (!args.out.empty()) {
        // Widened before multiplying, so that a large picture does not overflow int.
        const size_t count = size_t(picture.width()) * size_t(picture.height());
        std::vector<uint8_t> rgba(count * 4);
        for (size_t i = 0; i < count; ++i) {
            // A pixel is packed with alpha in the top byte, then red, green and blue, while the
            // writer wants the bytes as R, G, B, A. For example 0x80FF4020 becomes FF 40 20 80.
            // Shifting the value, not copying its memory, makes this independent of byte order.
            const uint32_t p = picture.pixels()[i];
            rgba[4 * i] = uint8_t(p >> 16);
            rgba[4 * i + 1] = uint8_t(p >> 8);
            rgba[4 * i + 2] = uint8_t(p);
            rgba[4 * i + 3] = uint8_t(p >> 24);
        }
        const std::string failure = kovatool::writePngBytes(args.out.c_str(), picture.width(),
                                                            picture.height(), 4, rgba.data());
        if (!failure.empty()) {
            std::fprintf(stderr, "kova image: cannot write %s: %s\n", args.out.c_str(),
                         failure.c_str());
            return 1;
        }
        std::printf("wrote %s (%d x %d, 8-bit RGBA)\n", args.out.c_str(), picture.width(),
                    picture.height());
    }
    return 0;
}

const kovatool::Group kGroup{"image",
                             "read images: header, format and errors; convert to PNG or OpenEXR"};

const kovatool::Command<InfoArgs> kInfo{
    "image info", "print what the image library reads of each FILE",
    "Reads each FILE with the image library (by extension, then by content) and\n"
    "prints the formats its name and content show, the header record the loader\n"
    "filled and the result's error chain; exits 1 when any file fails. For OpenEXR\n"
    "files it also prints the tiling, the mip levels and the value range that a\n"
    "tiled texture would be loaded with.\n",
    [](CLI::App& app, InfoArgs& args) {
        // Bound to a vector, so one command line can name several files; required() refuses a line
        // with none.
        app.add_option("FILE", args.files, "an image file")->required();
    },
    info};

const kovatool::Command<ConvertArgs> kConvert{
    "image convert", "convert an image to 8-bit PNG or float OpenEXR",
    "Reads IN as info does and writes what was read as an 8-bit RGBA PNG, or as\n"
    "float RGBA OpenEXR (the samples exactly as delivered) when OUT ends in .exr.\n"
    "For a PSD document --layer and --alpha choose what is drawn, as a texture\n"
    "asks for it: --layer Composite (or no names) the merged image, --layer GROUP\n"
    "a top-level layer group composited from its layers, and --alpha the alpha\n"
    "channel by name (Default keeps the group's own transparency); --alpha\n"
    "KovaSingleLayer draws the one layer that --layer names. Damage that did not\n"
    "stop the read is printed on stderr as a warning.\n",
    [](CLI::App& app, ConvertArgs& args) {
        app.add_option("IN", args.in, "the image to read")->required();
        kovatool::addOutputFile(app, args.out, "OUT", "the file to write, .png or .exr", "OUT");
        // A callback instead of a plain binding, because the flag has to be set together with the
        // name; convert ignores a name whose flag is false.
        app.add_option_function<std::string>(
               "--layer",
               [&args](const std::string& name) {
                   args.layer = name;
                   args.hasLayer = true;
               },
               "the PSD layer or group to draw")
            ->type_name("NAME");
        app.add_option_function<std::string>(
               "--alpha",
               [&args](const std::string& name) {
                   args.alpha = name;
                   args.hasAlpha = true;
               },
               "the PSD alpha channel to draw with")
            ->type_name("NAME");
    },
    convert};

const kovatool::Command<Base64Args> kBase64{
    "image base64", "decode a Base64 PNG picture, as material libraries carry thumbnails",
    "Reads FILE as the Base64 text (alphabet +, /, padding =) of a PNG picture,\n"
    "line ends at its end dropped, decodes it in memory and prints the picture's\n"
    "header as the loader reports it. With -o the pixels are written as an 8-bit\n"
    "RGBA PNG.\n",
    [](CLI::App& app, Base64Args& args) {
        app.add_option("FILE", args.file, "a file of Base64 text")->required();
        app.add_option("-o", args.out, "write the picture as an 8-bit RGBA PNG")
            ->type_name("OUT.png");
    },
    base64};

} // namespace
