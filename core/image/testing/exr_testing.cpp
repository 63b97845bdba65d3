/*
 * Writes small OpenEXR files whose samples come from a formula, so a test can compute what a
 * loader should return without a reference image. writeExr completes the header first, then fills
 * a LevelPlanes for the whole image, or for each level of a tiled one, and hands its frame buffer
 * to the library. exrSample supplies the values written, and exrStored adds the rounding of a HALF
 * channel.
 */
#include "core/image/testing/exr_testing.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include <cstdint>

namespace KUtils::imageTesting {

namespace {

// Planes of one level, one a channel, and a frame buffer over them addressed by the level's
// data window.
struct LevelPlanes {
    // frame holds raw addresses into these vectors, so they must keep their size and outlive the
    // write.
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<Imath::half>> halves;
    Imf::FrameBuffer frame;

    LevelPlanes(const ExrSpec& spec, const Imath::Box2i& window, int level) {
        const int w = window.max.x - window.min.x + 1;
        const int h = window.max.y - window.min.y + 1;
        const size_t n = size_t(w) * size_t(h);
        floats.resize(spec.channels.size());
        halves.resize(spec.channels.size());
        for (size_t c = 0; c < spec.channels.size(); ++c) {
            const bool half = spec.channels[c].type == Imf::HALF;
            half ? halves[c].resize(n) : floats[c].resize(n);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const float v = exrSample(int(c), x, y, level);
                    const size_t i = size_t(y) * size_t(w) + size_t(x);
                    half ? void(halves[c][i] = Imath::half(v)) : void(floats[c][i] = v);
                }
            }
            const size_t size = half ? sizeof(Imath::half) : sizeof(float);
            const uintptr_t first =
                half ? uintptr_t(halves[c].data()) : uintptr_t(floats[c].data());
            // OpenEXR adds x and y strides for absolute coordinates, so the base is moved back
            // until the window's corner lands on the first sample. With floats, w = 4 and a corner
            // at (2, 1), base is first - 8 - 16, and 2 * 4 + 1 * 16 leads back to first. Unsigned
            // wrap-around makes negative corners work too.
            const uintptr_t base = first - uintptr_t(intptr_t(window.min.x)) * size -
                                   uintptr_t(intptr_t(window.min.y)) * size * size_t(w);
            frame.insert(spec.channels[c].name,
                         Imf::Slice(half ? Imf::HALF : Imf::FLOAT, reinterpret_cast<char*>(base),
                                    size, size * size_t(w)));
        }
    }
};

} // namespace

float exrSample(int channel, int x, int y, int level) {
    return float(channel + 1) * 0.25f + float(x) / 64.0f + float(y) / 1024.0f + float(level) * 2.0f;
}

float exrStored(Imf::PixelType type, int channel, int x, int y, int level) {
    const float v = exrSample(channel, x, y, level);
    // HALF carries 11 significant bits: channel 0 at (0, 1) of level 1 is 2.2509765625, which
    // becomes 2.25.
    return type == Imf::HALF ? float(Imath::half(v)) : v;
}

void writeExr(const std::string& path, const ExrSpec& spec) {
    const Imath::Box2i data(Imath::V2i(spec.x0, spec.y0),
                            Imath::V2i(spec.x0 + spec.width - 1, spec.y0 + spec.height - 1));
    const Imath::Box2i display(Imath::V2i(0, 0),
                               Imath::V2i(spec.displayMaxX < 0 ? data.max.x : spec.displayMaxX,
                                          spec.displayMaxY < 0 ? data.max.y : spec.displayMaxY));
    Imf::Header header(display, data);
    for (const ExrChannel& c : spec.channels) {
        header.channels().insert(c.name, Imf::Channel(c.type));
    }
    // Has to run before the file is opened, because opening writes the header.
    if (spec.attributes) {
        spec.attributes(header);
    }
    if (!spec.tiled) {
        Imf::OutputFile file(path.c_str(), header);
        LevelPlanes planes(spec, data, 0);
        file.setFrameBuffer(planes.frame);
        file.writePixels(spec.height);
        return;
    }
    header.setTileDescription(Imf::TileDescription(
        unsigned(spec.tileWidth), unsigned(spec.tileHeight), spec.levelMode, spec.rounding));
    Imf::TiledOutputFile file(path.c_str(), header);
    // Every (x, y) level pair of a rip-map; the levels of a mip-map are the pairs (l, l).
    const bool rip = spec.levelMode == Imf::RIPMAP_LEVELS;
    for (int ly = 0; ly < file.numYLevels(); ++ly) {
        // For a mip-map this loop runs once, with lx equal to ly.
        for (int lx = rip ? 0 : ly; lx < (rip ? file.numXLevels() : ly + 1); ++lx) {
            // The larger level number picks the sample values, so (2, 1) and (1, 2) of a rip-map
            // both use level 2.
            LevelPlanes planes(spec, file.dataWindowForLevel(lx, ly), lx > ly ? lx : ly);
            file.setFrameBuffer(planes.frame);
            file.writeTiles(0, file.numXTiles(lx) - 1, 0, file.numYTiles(ly) - 1, lx, ly);
        }
    }
}

} // namespace KUtils::imageTesting
