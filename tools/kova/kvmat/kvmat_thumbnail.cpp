// kova kvmat thumbnail: a material's preview picture as the outside reader hands it out, Base64
// text of PNG bytes, decoded as the material's file dialog decodes it.
#include "core/base64.h"
#include "core/image/png_buffer.h"
#include "core/image/png_loader.h"
#include "materials/kvmat/mtlkvmat_binding.h"
#include "platform/kova/valloc.h"
#include "platform/krender/krender.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/kvmat/kvmat_text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// Control enters through kCommand, whose construction puts it in the tool's command list; its
// lambda binds the command line to an Args, and run works from that. run takes the picture through
// three stages, Base64 text, PNG bytes and a pixel buffer, and stops at the first that fails. A
// failure goes through fail, which prints to stderr and gives the exit status 1. A file is written
// only when -o gave a path.
struct Args {
    std::string file;
    std::string name;
    std::string out;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "kova kvmat: %s\n", message.c_str());
    return 1;
}

int run(const Args& args) {
    MtlKvmatBinding binding;
    binding.open();
    // The result of open() is not looked at, so the function pointer is the test: when it is null
    // there is nothing to call.
    if (!binding.getEncodedThumbnail) {
        return fail("kova_mtlkvmat.so was not found in \"" +
                    kovatool::cEscaped(getKovaPluginsPath().c_str()) + "\"");
    }
    // Only messages use the escaped name; the lookup below gets args.name as typed.
    const std::string quotedName = "\"" + kovatool::cEscaped(args.name.c_str()) + "\"";
    int32_t length = 0;
    char* text = binding.getEncodedThumbnail(args.file.c_str(), args.name.c_str(), &length);
    if (!text) {
        return fail("no thumbnail for " + quotedName);
    }
    // The library's length counts the terminator; the text received bounds it as well.
    const size_t n = strnlen(text, length > 1 ? size_t(length - 1) : 0);
    std::vector<unsigned char> block(static_cast<size_t>(base64DecodedSize(int64_t(n))));
    // A text too long for int is not decoded: the -1 sends it to the same failure as malformed
    // Base64.
    const int bytes = n <= size_t(INT32_MAX)
                          ? decodeBase64(reinterpret_cast<const unsigned char*>(text), int(n),
                                         block.data(), int(block.size()), '+', '/', '=')
                          : -1;
    // Freed before bytes is checked, so the failing return releases the text too; nothing reads it
    // afterwards.
    vfree(text);
    if (bytes < 0) {
        return fail("the thumbnail of " + quotedName + " is no Base64 text");
    }
    PngBuffer picture;
    IMGINFO info;
    const ErrorCode e = LoadPNGArray(block.data(), bytes, &picture, &info);
    if (e.isError()) {
        return fail("the thumbnail of " + quotedName + ": " + e.toCharString().c_str());
    }
    // Printed before the file is written, so a failed -o still leaves this line on stdout.
    std::printf("thumbnail %s png %d x %d\n", quotedName.c_str(), picture.width(),
                picture.height());
    if (!args.out.empty()) {
        // Widened before multiplying: 50000 x 50000 pixels make 2500000000, past a 32-bit int.
        const size_t count = size_t(picture.width()) * size_t(picture.height());
        std::vector<uint8_t> rgba(count * 4);
        for (size_t i = 0; i < count; ++i) {
            // A pixel is one word with alpha in the top byte, then red, green and blue: 0x80FF4020
            // becomes the bytes FF 40 20 80.
            const uint32_t p = picture.pixels()[i];
            rgba[4 * i] = uint8_t(p >> 16);
            rgba[4 * i + 1] = uint8_t(p >> 8);
            rgba[4 * i + 2] = uint8_t(p);
            rgba[4 * i + 3] = uint8_t(p >> 24);
        }
        const std::string failure = kovatool::writePngBytes(args.out.c_str(), picture.width(),
                                                            picture.height(), 4, rgba.data());
        if (!failure.empty()) {
            return fail("cannot write " + args.out + ": " + failure);
        }
        std::printf("wrote %s (%d x %d, 8-bit RGBA)\n", args.out.c_str(), picture.width(),
                    picture.height());
    }
    return 0;
}

const kovatool::Command<Args> kCommand{
    "kvmat thumbnail", "decode a material's thumbnail from a material library",
    "Loads kova_mtlkvmat.so from the renderer's plug-ins path (KOVA_PLUGINS_PATH, else the\n"
    "build's plugins folder), asks it for the thumbnail of material NAME of FILE (Base64 text\n"
    "of PNG bytes), decodes it and prints thumbnail \"NAME\" png W x H; with -o it writes the\n"
    "picture as an 8-bit RGBA PNG.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the material library")->required();
        app.add_option("NAME", args.name, "the material's name")->required();
        app.add_option("-o", args.out, "the PNG to write")->type_name("OUT.png");
    },
    run};

} // namespace
