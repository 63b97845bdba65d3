// kova texture mips --pattern checker|gradient|noise WxH OUT_PREFIX [--exr] [--type T]
// [--gamma srgb|G]: fills a buffer the way the car-paint flake map does (factory, setSize,
// texels written in bands of rows on the pool, buildMipmaps), builds every level and writes
// each as a picture of what the lookups see (texels through the texel converter).
#include "tools/kova/texture_mips.h"

#include "core/gamma_converter.h"
#include "core/image/bitmap_type.h"
#include "core/multi_threaded_for.h"
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "tools/kova/command.h"
#include "tools/kova/texture_picture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kovatool {

namespace {

using KUtils::MipMapBmpFloatBuf;

// The pixel types by class name, as (format code, Maya choice) of the buffer factory.
struct TypeChoice {
    const char* name;
    int format;
    int maya;
};
const TypeChoice kTypes[] = {
    {"RGB32Bmp", 0, 0},        {"AColorBmp", 1, 0},       {"RGBE32Bmp", 2, 0},
    {"RGBE32BmpMaya", 2, 1},   {"RGB64Bmp", 3, 0},        {"RGB24Bmp", 4, 0},
    {"RGB24BmpMaya", 4, 1},    {"HalfBmp", 5, 0},         {"MonoFPBmp", 6, 0},
    {"MonoFPBmpMaya", 6, 1},   {"MonoU8Bmp", 7, 0},       {"MonoU8BmpMaya", 7, 1},
    {"MonoHalfBmp", 8, 0},     {"MonoHalfBmpMaya", 8, 1}, {"MonoS8Bmp", 9, 0},
    {"MonoS8BmpMaya", 9, 1},   {"RGB24BmpSigned", 10, 0}, {"RGB24BmpMayaSigned", 10, 1},
    {"RGB32BmpSigned", 11, 0}, {"RGB64BmpSigned", 12, 0},
};

uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

float lattice(int x, int y, int channel) {
    const uint32_t h =
        hash32(uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(channel) * 83492791u);
    return float(h >> 8) * (1.0f / 16777216.0f);
}

// Value noise over cells of 8 texels, smoothly interpolated.
float noise(int x, int y, int channel) {
    const int cx = x >> 3, cy = y >> 3;
    float fx = float(x & 7) / 8.0f, fy = float(y & 7) / 8.0f;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const float a = lattice(cx, cy, channel), b = lattice(cx + 1, cy, channel);
    const float c = lattice(cx, cy + 1, channel), d = lattice(cx + 1, cy + 1, channel);
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

void patternTexel(int kind, int x, int y, int w, int h, float* c) {
    if (kind == 0) {
        const bool odd = ((x >> 3) + (y >> 3)) & 1;
        const float first[4] = {0.9f, 0.75f, 0.2f, 1.0f}, second[4] = {0.1f, 0.2f, 0.6f, 1.0f};
        std::memcpy(c, odd ? second : first, sizeof first);
    } else if (kind == 1) {
        c[0] = w > 1 ? float(x) / float(w - 1) : 0.0f;
        c[1] = h > 1 ? float(y) / float(h - 1) : 0.0f;
        c[2] = 0.5f;
        c[3] = 1.0f;
    } else {
        for (int k = 0; k < 4; ++k) {
            c[k] = noise(x, y, k);
        }
    }
}

// Writes the pattern into level 0 in bands of rows, as the flake map fills its buffer.
class FillJob : public KUtils::MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        const int y0 = int(int64_t(item) * height / parts),
                  y1 = int(int64_t(item + 1) * height / parts);
        float c[4];
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < width; ++x) {
                patternTexel(kind, x, y, width, height, c);
                buffer->setPixel(unsigned(x), unsigned(y), c);
            }
        }
    }
    MipMapBmpFloatBuf* buffer = nullptr;
    int kind = 0, width = 0, height = 0, parts = 1;
};

bool parseSize(const char* text, int* w, int* h) {
    char* end = nullptr;
    errno = 0;
    const long a = std::strtol(text, &end, 10);
    if (end == text || (*end != 'x' && *end != 'X') || errno) {
        return false;
    }
    const char* second = end + 1;
    const long b = std::strtol(second, &end, 10);
    if (end == second || *end || errno) {
        return false;
    }
    // Big enough for any texture, small enough for the level image's texel count.
    if (a < 1 || b < 1 || a > 32768 || b > 32768) {
        return false;
    }
    *w = int(a);
    *h = int(b);
    return true;
}

} // namespace

int textureMips(const TextureMipsOptions& o) {
    int kind = -1;
    const char* patterns[] = {"checker", "gradient", "noise"};
    for (int i = 0; i < 3; ++i) {
        if (o.pattern == patterns[i]) {
            kind = i;
        }
    }
    if (kind < 0) {
        return usageError("texture", ("unknown pattern '" + o.pattern + "'").c_str());
    }
    std::unique_ptr<KUtils::GammaConverter> gamma;
    if (o.gamma == "srgb") {
        gamma = std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kSRGB, 1.0f, 1);
    } else if (!o.gamma.empty()) {
        char* end = nullptr;
        const float g = std::strtof(o.gamma.c_str(), &end);
        if (*end || !std::isfinite(g)) {
            return usageError("texture", "mips expects --gamma srgb or a number");
        }
        gamma = std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kPower, g, 0);
    }
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager(
        KUtils::createThreadManager(), KUtils::deleteThreadManager);
    KUtils::BitmapBufferParams params;
    params.threadManager = manager.get();
    params.gammaConverter = gamma.get();
    std::unique_ptr<MipMapBmpFloatBuf> buffer;
    if (o.type.empty()) {
        buffer.reset(KUtils::createBitmapBuffer(nullptr, params));
    } else {
        const TypeChoice* choice = nullptr;
        for (const TypeChoice& t : kTypes) {
            if (o.type == t.name) {
                choice = &t;
            }
        }
        if (!choice) {
            return usageError("texture", ("unknown pixel type '" + o.type + "'").c_str());
        }
        params.mayaAlpha = choice->maya;
        buffer.reset(KUtils::createBitmapBufferOfType(nullptr, choice->format,
                                                      KUtils::kBitmapMipNone, params));
    }
    buffer->setSize(o.width, o.height);
    FillJob fill;
    fill.buffer = buffer.get();
    fill.kind = kind;
    fill.width = o.width;
    fill.height = o.height;
    fill.parts = KUtils::getNumThreads();
    KUtils::MultiThreadedFor::run(&fill, manager.get(), fill.parts, fill.parts, nullptr, 0);
    buffer->buildMipmaps(1);
    const int levels = buffer->getNumLevels();
    if (levels < 1) {
        std::fprintf(stderr, "kova texture: no levels\n");
        return 1;
    }
    // Building the last level builds every level above it.
    buffer->getLevelTexel(0, 0, levels - 1);
    const int32_t* widths = buffer->getLevelWidths();
    const int32_t* heights = buffer->getLevelHeights();
    for (int l = 0; l < levels; ++l) {
        RgbaPicture picture;
        picture.width = widths[l];
        picture.height = heights[l];
        picture.rgba.resize(size_t(picture.width) * size_t(picture.height) * 4);
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                const KUtils::TexColor c = buffer->getLevelTexel(x, y, l);
                std::memcpy(picture.texel(x, y), c.rgba, sizeof c.rgba);
            }
        }
        const std::string file = o.outPrefix + "-" + std::to_string(l) + (o.exr ? ".exr" : ".png");
        std::string error;
        if (!(o.exr ? writePictureExr(file, picture, error)
                    : writePicturePng(file, picture, error))) {
            std::fprintf(stderr, "kova texture: %s\n", error.c_str());
            return 1;
        }
        const char* kernel = l == 0 ? "base"
                             : widths[l - 1] == 2 * widths[l] && heights[l - 1] == 2 * heights[l]
                                 ? "exact"
                                 : "area";
        std::printf("level %d: %d x %d %s -> %s\n", l, widths[l], heights[l], kernel, file.c_str());
    }
    return 0;
}

int runTextureMips(int argc, char** argv) {
    TextureMipsOptions o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--exr")) {
            o.exr = true;
        } else if (!std::strcmp(a, "--pattern") || !std::strcmp(a, "--type") ||
                   !std::strcmp(a, "--gamma")) {
            if (i + 1 >= argc) {
                return usageError("texture", (std::string(a) + " expects a value").c_str());
            }
            std::string& target = a[2] == 'p' ? o.pattern : a[2] == 't' ? o.type : o.gamma;
            target = argv[++i];
        } else if (a[0] == '-' && a[1] == '-') {
            return usageError("texture", (std::string("unknown option '") + a + "'").c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (o.pattern.empty() || positional.size() != 2) {
        return usageError("texture", "mips expects --pattern P WxH OUT_PREFIX");
    }
    if (!parseSize(positional[0], &o.width, &o.height)) {
        return usageError(
            "texture",
            (std::string("not a size WxH (1 to 32768 each): '") + positional[0] + "'").c_str());
    }
    o.outPrefix = positional[1];
    return textureMips(o);
}

} // namespace kovatool
