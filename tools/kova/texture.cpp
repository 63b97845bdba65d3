// kova texture: the texture library's subcommands, one row each in the table below; a row's
// function lives in its own file (tools/kova/texture_NAME.cpp).
#include "tools/kova/command.h"

#include <cstring>
#include <string>

namespace kovatool {

// These are defined in other files, so they are declared in kovatool itself and not in the unnamed
// namespace below. Declared there, they would name separate functions with internal linkage and
// the link would fail.
int runTextureCodec(int argc, char** argv);
int runTextureInfo(int argc, char** argv);
int runTextureMips(int argc, char** argv);
int runTextureLookup(int argc, char** argv);

namespace {

// The table's rows hold bare pointers to string literals and functions, so a row owns nothing and
// the table needs no run-time construction.
struct TextureCommand {
    const char* name;
    int (*run)(int argc, char** argv); // argv[0] is the subcommand's name
    const char* usage;                 // its synopsis line, then indented lines
};

// Both the dispatch in runTexture and the help text walk this table, so a new subcommand needs a
// declaration above and a row here. Each usage string has to end in a newline, since textureUsage
// puts nothing between rows.
const TextureCommand kTextureCommands[] = {
    {"codec", runTextureCodec,
     "kova texture codec TYPE R G B A [--gamma srgb|G]\n"
     "kova texture codec TYPE --packed 0xAARRGGBB [--gamma srgb|G]\n"
     "    Writes a colour (or a packed word) into a 1 x 1 level image of the pixel type\n"
     "    TYPE (a class name such as RGB32Bmp, RGBE32BmpMaya) and prints the stored bytes,\n"
     "    the image's colour range and the texel read back by getColor and through the\n"
     "    texel converter (convert, convertSpan). --gamma binds an sRGB-to-linear or a\n"
     "    power-G colour transfer to the converter.\n"},
    {"info", runTextureInfo,
     "kova texture info FILE...\n"
     "    Prints the texture buffer the buffer factory makes for each file: its class, the\n"
     "    kind of mip-mapped file and the pixel format, as the factory's log line.\n"},
    {"mips", runTextureMips,
     "kova texture mips --pattern checker|gradient|noise WxH OUT_PREFIX [--exr] [--type T]\n"
     "                  [--gamma srgb|G]\n"
     "    Fills an in-memory buffer with the pattern, builds its levels and writes level L\n"
     "    as OUT_PREFIX-L.png (8-bit RGBA) or, with --exr, OUT_PREFIX-L.exr (float RGBA),\n"
     "    texels as the lookups see them; one line per level: size, kernel (base, exact or\n"
     "    area) and file. --type: the buffer's pixel type (default RGB32Bmp); --gamma: an\n"
     "    sRGB-to-linear or power-G colour transfer.\n"},
    {"lookup", runTextureLookup,
     "kova texture lookup --pattern checker|gradient|noise WxH [U V [FU FV]] [--points FILE]\n"
     "                    [--level L] [--wrap M] [--interp K] [--type T] [--gamma srgb|G]\n"
     "    Builds the texture as mips does and prints, for each point, the level used and\n"
     "    R G B A: U V through lookupAtLevel at level L (default 0), U V FU FV through\n"
     "    lookupTrilinear with the footprint. --points: one point a line (# starts a\n"
     "    comment); --wrap: 0 clamp, 1 tile (default), 2 tile u, 3 tile v; --interp: 0\n"
     "    bilinear (default), 1 bicubic, 2 quadratic.\n"},
};

std::string textureUsage() {
    std::string text = "usage: kova texture COMMAND [ARGS...]\n\nThe texture library's pixel "
                       "types and buffers.\n\ncommands:\n";
    for (const TextureCommand& c : kTextureCommands) {
        text += "  ";
        // The two spaces added above indent just the synopsis line; the later lines of a row carry
        // their own indentation inside the literal.
        text += c.usage;
    }
    return text;
}

// Kept as a namespace-scope constant because the registration at the end of the file takes its
// c_str(): the characters must outlive that call. It also has to stand above the registration, as
// objects in one file are initialised in order of definition.
const std::string kTextureUsage = textureUsage();

int runTexture(int argc, char** argv) {
    if (argc < 2) {
        return usageError("texture", "expects a command");
    }
    for (const TextureCommand& c : kTextureCommands) {
        if (!std::strcmp(c.name, argv[1])) {
            // Drops the group's own name so that the subcommand sees itself as argv[0]: "texture
            // info a.png" arrives with argc 3 and is passed on as argc 2, "info" and "a.png".
            return c.run(argc - 1, argv + 1);
        }
    }
    const std::string message = std::string("unknown command '") + argv[1] + "'";
    return usageError("texture", message.c_str());
}

} // namespace
} // namespace kovatool

KOVA_COMMAND("texture", "texture pixel types and buffers (codec, info, mips, lookup)",
             kovatool::kTextureUsage.c_str(), kovatool::runTexture);
