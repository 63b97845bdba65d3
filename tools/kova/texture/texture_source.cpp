/*
 * Turns a SourceSpec into a buffer ready for lookups, and holds the option and loop helpers the
 * texture commands share. makeSourceBuffer checks the spec, creates the thread manager, gamma
 * converter and, for a tiled file, the tile cache, then has the factory make a buffer that points
 * at them. Level 0 is then loaded from the file or filled by FillJob, which computes texels with
 * patternTexel, and buildMipmaps comes last. Lookups afterwards go through forEachItem, which
 * reuses the same thread manager.
 */
#include "tools/kova/texture/texture_source.h"

#include "core/image/bitmap_type.h"
#include "core/multi_threaded_for.h"
#include "core/thread_count.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "tools/kova/command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovatool {

using KUtils::MipMapBmpFloatBuf;

namespace {

// The pixel types by class name, as (format code, Maya choice) of the buffer factory.
struct TypeChoice {
    const char* name;
    int format;
    int maya;
};
// makeSourceBuffer searches this table for --type: RGB24BmpMaya, for instance, selects format 4
// with mayaAlpha 1. Names must stay unique, as the search keeps the last match.
const TypeChoice kTypes[] = {
    {"RGB32Bmp", 0, 0},        {"AColorBmp", 1, 0},       {"RGBE32Bmp", 2, 0},
    {"RGBE32BmpMaya", 2, 1},   {"RGB64Bmp", 3, 0},        {"RGB24Bmp", 4, 0},
    {"RGB24BmpMaya", 4, 1},    {"HalfBmp", 5, 0},         {"MonoFPBmp", 6, 0},
    {"MonoFPBmpMaya", 6, 1},   {"MonoU8Bmp", 7, 0},       {"MonoU8BmpMaya", 7, 1},
    {"MonoHalfBmp", 8, 0},     {"MonoHalfBmpMaya", 8, 1}, {"MonoS8Bmp", 9, 0},
    {"MonoS8BmpMaya", 9, 1},   {"RGB24BmpSigned", 10, 0}, {"RGB24BmpMayaSigned", 10, 1},
    {"RGB32BmpSigned", 11, 0}, {"RGB64BmpSigned", 12, 0},
};

// Each step can be undone (a shift-xor, or a multiplication by an odd number modulo 2^32), so
// different inputs never collide here. Zero maps to zero.
uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A repeatable pseudo-random value for a lattice corner, independent of thread and call order. The
// unsigned casts make overflow wrap.
float lattice(int x, int y, int channel) {
    const uint32_t h =
        hash32(uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(channel) * 83492791u);
    // The top 24 bits fit a float exactly, so the result lies in [0, 1) and its largest value is
    // 16777215 / 16777216.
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

// kind is the index into the patterns array of makeSourceBuffer, so both must keep the same order.
// In the checker, texel (8, 0) has cell sum 1 and takes the second colour, (8, 8) has sum 2 and
// takes the first. Noise fills alpha too, while the other two patterns are opaque.
void patternTexel(int kind, int x, int y, int w, int h, float* c) {
    if (kind == 0) {
        const bool odd = ((x >> 3) + (y >> 3)) & 1;
        const float first[4] = {0.9f, 0.75f, 0.2f, 1.0f}, second[4] = {0.1f, 0.2f, 0.6f, 1.0f};
        std::memcpy(c, odd ? second : first, sizeof first);
    } else if (kind == 1) {
        // Dividing by w - 1 makes the last texel exactly 1; a side of one texel would divide 0 by
        // 0, so it gets 0.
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
        // Consecutive bands share their boundary, so each row is written exactly once: height 10
        // in 4 parts splits at 0, 2, 5, 7 and 10. With more parts than rows some bands are empty.
        // The 64-bit product keeps item * height from overflowing.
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
    // parts must equal the item count given to run, or rows at the end stay unwritten.
    int kind = 0, width = 0, height = 0, parts = 1;
};

// One item of a parallel loop of the texture commands.
class ItemJob : public KUtils::MultiThreadedFor {
public:
    explicit ItemJob(const std::function<void(int)>& body) : m_body(body) {}
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        m_body(int(item));
    }

private:
    // A reference, not a copy: the function must outlive the job, as it does in forEachItem.
    const std::function<void(int)>& m_body;
};

} // namespace

// Runs in ascending order on the calling thread when there is nothing to share out or no manager;
// otherwise items may overlap in time, so body must write only data of its own item. The thread
// count is capped at count: 4 items on 6 threads use 4.
void forEachItem(SourceBuffer& source, int count, int threads,
                 const std::function<void(int)>& body) {
    if (threads <= 1 || count <= 1 || !source.manager) {
        for (int i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    ItemJob job(body);
    KUtils::MultiThreadedFor::run(&job, source.manager.get(), count,
                                  threads < count ? threads : count, nullptr, 0);
}

void addThreadsOption(CLI::App& app, int& threads) {
    app.add_option("--threads", threads, "threads that share the lookups (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
}

// Accepts exactly two decimal numbers around an x or X: "64x32" passes, "64x32px" fails on the
// trailing text. w and h are written only on success. errno is cleared first because strtol sets
// it on overflow but never resets it.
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

// kind stays -1 for a file and is 0 to 2 for a pattern; the choice of file or generated texture
// below rests on it.
int makeSourceBuffer(const SourceSpec& o, SourceBuffer& out) {
    int kind = -1;
    int width = 0, height = 0;
    if (!o.pattern.empty()) {
        const char* patterns[] = {"checker", "gradient", "noise"};
        for (int i = 0; i < 3; ++i) {
            if (o.pattern == patterns[i]) {
                kind = i;
            }
        }
        if (kind < 0) {
            usageError("unknown pattern '" + o.pattern + "'");
        }
        if (!parseSize(o.source.c_str(), &width, &height)) {
            usageError("not a size WxH (1 to 32768 each): '" + o.source + "'");
        }
    }
    if (o.gamma == "srgb") {
        out.gamma =
            std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kSRGB, 1.0f, 1);
    } else if (!o.gamma.empty()) {
        char* end = nullptr;
        const float g = std::strtof(o.gamma.c_str(), &end);
        // The text is not empty here, so input without a number leaves end at its first character
        // and is refused as well.
        if (*end || !std::isfinite(g)) {
            usageError("expects --gamma srgb or a number");
        }
        out.gamma = std::make_unique<KUtils::GammaConverter>(KUtils::GammaConverter::kPower, g, 0);
    }
    const TypeChoice* choice = nullptr;
    if (!o.type.empty()) {
        for (const TypeChoice& t : kTypes) {
            if (o.type == t.name) {
                choice = &t;
            }
        }
        if (!choice) {
            usageError("unknown pixel type '" + o.type + "'");
        }
    }
    out.manager.reset(KUtils::createThreadManager());
    KUtils::BitmapBufferParams params;
    params.threadManager = out.manager.get();
    params.gammaConverter = out.gamma.get();
    const char* file = kind < 0 ? o.source.c_str() : nullptr;
    // A forced type is created without a mip kind and without a tile cache, so out.tiles stays
    // null and collect and printCache do nothing.
    if (choice) {
        params.mayaAlpha = choice->maya;
        out.buffer.reset(
            KUtils::createBitmapBufferOfType(file, choice->format, KUtils::kBitmapMipNone, params));
    } else if (file) {
        // Tiled, mip-mapped files are read tile by tile through a cache of their own.
        int mipKind = KUtils::kBitmapMipNone;
        const int format = KUtils::getBitmapTypeForFile(file, &mipKind);
        if (mipKind == KUtils::kBitmapMipTiff || mipKind == KUtils::kBitmapMipEXR) {
            // The cache must exist before the buffer is created, since params passes its address.
            // It sits on the heap, so the address holds even if the SourceBuffer is moved.
            out.tiles = std::make_unique<ToolTileCache>(o.cacheKb);
            params.tileCache = &out.tiles->cache;
        }
        out.buffer.reset(KUtils::createBitmapBufferOfType(file, format, mipKind, params));
    } else {
        out.buffer.reset(KUtils::createBitmapBuffer(nullptr, params));
    }
    if (file) {
        const KUtils::ErrorCode e =
            out.buffer->load(file, nullptr, nullptr, nullptr, o.dataWindow ? 1 : 0);
        if (e.isError()) {
            std::fprintf(stderr, "kova texture: %s: %s\n", file, e.toCharString().c_str());
            return 1;
        }
    } else {
        out.buffer->setSize(width, height);
        FillJob fill;
        fill.buffer = out.buffer.get();
        fill.kind = kind;
        fill.width = width;
        fill.height = height;
        fill.parts = KUtils::getNumThreads();
        KUtils::MultiThreadedFor::run(&fill, out.manager.get(), fill.parts, fill.parts, nullptr, 0);
    }
    out.buffer->buildMipmaps(1);
    return 0;
}

void addSourceOptions(CLI::App& app, SourceSpec& source) {
    app.add_option("SOURCE", source.source,
                   "an image file, or with --pattern the size WxH of the generated texture")
        ->required();
    app.add_option("--pattern", source.pattern, "generate checker, gradient or noise")
        ->type_name("P");
    app.add_option("--type", source.type, "the buffer's pixel type")->type_name("T");
    app.add_option("--gamma", source.gamma, "an sRGB-to-linear or power-G colour transfer")
        ->type_name("srgb|G");
    app.add_flag("--data-window", source.dataWindow, "load a file with its data window");
    // The upper limit of 2^40 kilobytes becomes 2^50 bytes in ToolTileCache, well within 64 bits.
    app.add_option("--cache-kb", source.cacheKb, "the tile cache's budget for a tiled file")
        ->check(CLI::Range(int64_t(0), int64_t(1) << 40));
}

} // namespace kovatool
