/*
 * Exercises the mipmapped buffers of several pixel types, from the freshly built state through
 * sizing, settings and interface lookup to converter binding and level texels. Buffers are usually
 * built with a null thread manager and null converter, and the file-backed ones never load a file.
 * The lifetime tests install a counting tracker or make allocations fail, then compare counts from
 * before and after. Those hooks are global, so a test that sets one must also put it back.
 */
#include "texture/buffers/mip_map_buffer.h"

#include "core/exception_msg.h"
#include "core/image/bitmap_type.h"
#include "core/thread_manager.h"
#include "platform/kova/valloc_testing.h"
#include "texture/buffers/bitmap_buffer_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

using namespace KUtils;

namespace {

// Counts the thread managers alive: every manager registers with the global tracker.
class CountingTracker : public MemoryTracker {
public:
    void addTagDataProvider(MemoryTrackerTagDataProvider* p) override {
        live.insert(p);
        ++made;
    }
    void removeTagDataProvider(MemoryTrackerTagDataProvider* p) override {
        EXPECT_EQ(live.erase(p), 1u) << "removed twice";
        ++deleted;
    }
    void setTagNames(const U64HashMap&) override {}

    std::set<MemoryTrackerTagDataProvider*> live;
    int made = 0;
    int deleted = 0;
};

// Installs the tracker for one scope. The destructor body runs before the member is destroyed, so
// the global pointer leaves this tracker while it still exists. Declare it ahead of the buffers it
// watches: locals die in reverse order, and their managers must deregister with the tracker that
// saw them register.
class TrackerScope {
public:
    TrackerScope() { vallocTesting::setGlobalMemoryTracker(&tracker); }
    ~TrackerScope() { vallocTesting::setGlobalMemoryTracker(vallocTesting::builtinTracker()); }
    CountingTracker tracker;
};

template <class T>
using Bmp = MipMapBmpBuf<T>;

std::string nameOf(const MipMapBmpFloatBuf& b, int length = 64) {
    char text[64];
    std::memset(text, 'x', sizeof text);
    text[63] = 0;
    return b.getClassName(text, length);
}

BitmapBufferParams noParams() {
    return BitmapBufferParams();
}

// A buffer that is no leaf: it only completes the interface.
class BareBuffer : public MipMapBuffer<RGB32Bmp, 0> {
public:
    BareBuffer() : MipMapBuffer(nullptr, nullptr) {}
    ErrorCode readHeader() override { return ErrorCode(); }
};

} // namespace

// Until it is given a size a buffer has no image and no levels, yet its filter settings already
// hold defaults and its Gauss table is marked not ready.
TEST(MipMapBuffer, ConstructedState) {
    Bmp<RGB32Bmp> b(nullptr, nullptr);
    EXPECT_EQ(b.level0Image, nullptr);
    EXPECT_EQ(b.getWidth(), 0);
    EXPECT_EQ(b.width(), 0);
    EXPECT_EQ(b.getNumLevels(), 0);
    EXPECT_EQ(b.getLevelPixelCounts(), nullptr);
    EXPECT_EQ(b.getUnitFactor(), 1.0f);
    EXPECT_EQ(b.queryInt(), 0);
    EXPECT_EQ(b.firstUsableLevel, -1);
    EXPECT_EQ(b.filterParams.blur, 1.0f);
    EXPECT_EQ(b.filterParams.gaussAlpha, 2.0f);
    EXPECT_EQ(b.filterParams.maxAnisotropy, 16.0f);
    EXPECT_EQ(b.filterParams.ewaSingleLevel, 0);
    EXPECT_EQ(b.gaussTable.weights.granularity(), 100);
    EXPECT_EQ(b.gaussTable.radius, 1.0f);
    EXPECT_EQ(b.gaussTableReady.load(), 0);
    EXPECT_EQ(b.window.useWindows, 0);
    EXPECT_EQ(b.tileLoader, nullptr);
    EXPECT_EQ(b.readHeader().isSuccess(), true);
    EXPECT_EQ(b.isTiled(), 0);
    float lo[4], hi[4];
    b.getMinMax(lo, hi); // no image: zeros twice
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(lo[k], 0.0f);
        EXPECT_EQ(hi[k], 0.0f);
    }
}

TEST(MipMapBuffer, Sizing) {
    Bmp<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(0, 0); // nothing changes
    EXPECT_EQ(b.level0Image, nullptr);
    EXPECT_EQ(b.getNumLevels(), 0);
    EXPECT_EQ(b.memUsage(), 0);
    EXPECT_EQ(b.getPixel(0, 0)[3], 0.0f);

    // One nonzero side is enough to create the image object and one level, though 8 x 0 holds no
    // texels; 0 x 0 left the pointer null.
    b.setSize(8, 0);
    ASSERT_NE(b.level0Image, nullptr);
    EXPECT_TRUE(b.level0Image->isEmpty());
    EXPECT_EQ(b.getNumLevels(), 1);
    EXPECT_EQ(b.getLevelPixelCounts()[0], 0);
    EXPECT_EQ(b.memUsage(), 0);

    b.setSize(4, 4);
    EXPECT_EQ(b.getNumLevels(), 1);
    EXPECT_EQ(b.getLevelPixelCounts()[0], 16);
    EXPECT_EQ(b.getLevelWidths()[0], 4);
    EXPECT_EQ(b.getLevelHeights()[0], 4);
    EXPECT_EQ(b.levelBuilt[0].load(), 1);
    EXPECT_EQ(b.levelImages[0], b.level0Image);
    EXPECT_EQ(b.memUsage(), 64);
    const TextureWindow& w = b.window;
    EXPECT_EQ(std::make_tuple(w.displayX, w.displayY, w.displayWidth, w.displayHeight),
              std::make_tuple(0, 0, 4, 4));
    EXPECT_EQ(std::make_tuple(w.dataX, w.dataY, w.dataWidth, w.dataHeight),
              std::make_tuple(0, 0, 4, 4));
    EXPECT_EQ(w.useWindows, 0);
    float lo[4], hi[4];
    // A newly sized image has an inverted range, low end 1e18 and high end -1e18, so the first
    // texel written replaces both ends. Without an image the answer is zeros instead.
    b.getMinMax(lo, hi);
    EXPECT_EQ(lo[0], 1e18f);
    EXPECT_EQ(hi[3], -1e18f);

    const float c[4] = {0.5f, 0.25f, 1, 1};
    b.setPixel(1, 2, c);
    // Codes round to nearest: 0.5 * 255 = 127.5 is stored as 128 and 0.25 * 255 = 63.75 as 64, so
    // the read gives 128/255, not 0.5.
    const TexColor got = b.getPixel(1, 2);
    EXPECT_FLOAT_EQ(got[0], 128.0f / 255);
    EXPECT_FLOAT_EQ(got[1], 64.0f / 255);
    auto* image = b.level0Image;
    b.setSize(4, 4); // the same size keeps the image and its texels
    EXPECT_EQ(b.level0Image, image);
    EXPECT_FLOAT_EQ(b.getPixel(1, 2)[0], 128.0f / 255);
    b.getMinMax(lo, hi);
    // The range keeps the float handed to setPixel, 0.5, not the stored 128/255 (about 0.502).
    EXPECT_EQ(lo[0], 0.5f);

    // No storage for 2^32 texels; writes then change nothing.
    b.setSize(65536, 65536);
    // When storage cannot be had the image object stays but is empty, so a non-null pointer does
    // not prove that there are texels.
    ASSERT_NE(b.level0Image, nullptr);
    EXPECT_TRUE(b.level0Image->isEmpty());
    b.setPixel(3, 3, c);
    EXPECT_EQ(b.getPixel(3, 3)[0], 0.0f);
    EXPECT_EQ(b.memUsage(), 0);

    b.freeMem();
    EXPECT_EQ(b.level0Image, nullptr);
    EXPECT_EQ(b.getWidth(), 0);
    EXPECT_EQ(b.getNumLevels(), 0);
    EXPECT_EQ(b.levelImages, nullptr);
}

TEST(MipMapBuffer, MinMaxGoesThroughTheTransfer) {
    // A power of 2 squares the colours: the lowest red 0.25 becomes 0.0625, the highest green 0.5
    // becomes 0.25, and the highest blue 3 becomes 9, not clamped to 1.
    GammaConverter power(GammaConverter::kPower, 2.0f, 0);
    Bmp<AColorBmp> b(nullptr, &power);
    b.setSize(2, 1);
    const float c0[4] = {0.5f, 0.25f, 2, 0.5f}, c1[4] = {0.25f, 0.5f, 3, 0.75f};
    b.setPixel(0, 0, c0);
    b.setPixel(1, 0, c1);
    float lo[4], hi[4];
    b.getMinMax(lo, hi);
    EXPECT_EQ(lo[0], 0.0625f);
    EXPECT_EQ(hi[1], 0.25f);
    EXPECT_EQ(hi[2], 9.0f);
    EXPECT_EQ(lo[3], 0.5f); // alpha untouched
}

TEST(MipMapBuffer, Settings) {
    // The parameter three is what the field must hold after asking for 3: 1 for the integer pixel
    // types, 0 for half, RGBE and float. The other values tried, even -5, are stored as given.
    const auto check = [](MipMapBmpFloatBuf& b, int32_t& field, int three) {
        b.setInterpolation(3);
        EXPECT_EQ(field, three);
        b.setInterpolation(-5);
        EXPECT_EQ(field, -5);
        b.setInterpolation(2);
        EXPECT_EQ(field, 2);
    };
    Bmp<RGB32Bmp> rgb(nullptr, nullptr);
    check(rgb, rgb.interpolation, 1);
    Bmp<MonoS8BmpMaya> s8(nullptr, nullptr);
    check(s8, s8.interpolation, 1);
    Bmp<RGB64BmpSigned> s16(nullptr, nullptr);
    check(s16, s16.interpolation, 1);
    Bmp<HalfBmp> half(nullptr, nullptr);
    check(half, half.interpolation, 0);
    Bmp<RGBE32Bmp<1>> rgbe(nullptr, nullptr);
    check(rgbe, rgbe.interpolation, 0);
    Bmp<MonoFPBmp> fp(nullptr, nullptr);
    check(fp, fp.interpolation, 0);

    rgb.setFilterKind(7);
    EXPECT_EQ(rgb.filterKind, 7);
    const float nan = std::nanf("");
    const struct {
        float before, after;
        // Tells whether gaussTableReady survives the new alpha. Going from 2 to 3 clears it. The
        // NaN rows rule out a plain !=, which is true for NaN and would clear the flag too; 0 and
        // -0 compare equal, so they keep it.
        bool keeps;
    } alphas[] = {{2, 2, true}, {2, 3, false}, {2, nan, true}, {nan, 3, true}, {0, -0.0f, true}};
    for (const auto& a : alphas) {
        rgb.filterParams.gaussAlpha = a.before;
        rgb.gaussTableReady.store(1);
        rgb.setFilterParams({0.5f, a.after, 4.0f, 1});
        EXPECT_EQ(rgb.gaussTableReady.load(), a.keeps ? 1 : 0) << a.before << " " << a.after;
        EXPECT_EQ(rgb.filterParams.blur, 0.5f);
        EXPECT_EQ(rgb.filterParams.maxAnisotropy, 4.0f);
        EXPECT_EQ(rgb.filterParams.ewaSingleLevel, 1);
    }
}

TEST(MipMapBuffer, ClassNamesAndInterfaces) {
    Bmp<RGB32Bmp> b(nullptr, nullptr);
    EXPECT_EQ(nameOf(b), "MipMapBmpBuf<RBG32Bmp>");
    // The length counts the terminator, so 10 leaves room for the nine characters of MipMapBmp.
    EXPECT_EQ(nameOf(b, 10), "MipMapBmp");
    char text[8] = "keep";
    // The base class returns its name without writing to the caller's array, so a caller must use
    // the returned pointer, not the array it passed.
    BareBuffer bare;
    EXPECT_STREQ(bare.getClassName(text, 8), "MipMapBmpFloatBuf");
    EXPECT_STREQ(text, "keep");

    PluginInterface* check = b.getInterface(0x784866ee);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->getPlugin(), static_cast<PluginBase*>(&b));
    EXPECT_EQ(check->getInterfaceID(), 0x784866ee);
    EXPECT_STREQ(check->getExtensionName(), "EXT_BMPFLOATBUF_CHECK_PIXELS");
    EXPECT_EQ(b.getInterface(0x1234), nullptr);

    std::unique_ptr<MipMapBmpFloatBuf> tiff(
        createBitmapBufferOfType(nullptr, kBitmapRGB32, kBitmapMipTiff, noParams()));
    EXPECT_EQ(tiff->isTiled(), 1);
    // Unlike the in-memory buffer, the TIFF one does not answer for this id until addInterface
    // registers its check part. The registered pointer is part of the buffer itself, not a
    // separate object.
    EXPECT_EQ(tiff->getInterface(0x784866ee), nullptr);
    auto* typed = dynamic_cast<MipMapTIFBuf<RGB32Bmp>*>(tiff.get());
    ASSERT_NE(typed, nullptr);
    tiff->addInterface(typed, 0);
    EXPECT_EQ(tiff->getInterface(0x784866ee), static_cast<PluginInterface*>(typed));
    tiff->removeInterface(typed);
    EXPECT_NE(typed->tileLoader, nullptr);
    EXPECT_NE(dynamic_cast<TIFTileLoaderParams*>(typed->tileLoader), nullptr);
    EXPECT_EQ(tiff->getPixel(0, 0)[0], 0.0f);
    EXPECT_TRUE(tiff->loadFromMemory(nullptr, 1, 1, 0).isError());

    std::unique_ptr<MipMapBmpFloatBuf> exr(
        createBitmapBufferOfType(nullptr, kBitmapHalf, kBitmapMipEXR, noParams()));
    EXPECT_EQ(nameOf(*exr), "MipMapEXRBuf<HalfBmp>");
    EXPECT_NE(dynamic_cast<EXRTileLoaderParams*>(
                  dynamic_cast<MipMapEXRBuf<HalfBmp>*>(exr.get())->tileLoader),
              nullptr);
}

TEST(MipMapBuffer, FixedPixelChecks) {
    // None of these buffers gets an image or a file, so the answers come from the type alone: no
    // alpha means opaque, a single channel means grey as well, and the tiled types with alpha
    // report 0 for both.
    const struct {
        std::unique_ptr<BmpFloatBufCheckPixels> buffer;
        int opaque, grey;
    } cases[] = {
        {std::make_unique<Bmp<RGB24BmpMaya>>(nullptr, nullptr), 1, 0},
        {std::make_unique<Bmp<RGBE32Bmp<0>>>(nullptr, nullptr), 1, 0},
        {std::make_unique<Bmp<MonoHalfBmpMaya>>(nullptr, nullptr), 1, 1},
        {std::make_unique<MipMapTIFBuf<RGB24BmpSigned>>(noParams()), 1, 0},
        {std::make_unique<MipMapTIFBuf<MonoU8Bmp>>(noParams()), 1, 1},
        {std::make_unique<MipMapTIFBuf<RGB64Bmp>>(noParams()), 0, 0},
        {std::make_unique<MipMapEXRBuf<AColorBmp>>(noParams()), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.buffer->checkOpacity(), c.opaque);
        EXPECT_EQ(c.buffer->checkIfMonochrome(), c.grey);
    }
    // Deleting through the check part destroys the whole buffer (ASan sees no leak).
    BmpFloatBufCheckPixels* part = new Bmp<RGB32Bmp>(nullptr, nullptr);
    delete part;
}

TEST(MipMapBuffer, ConverterBinding) {
    // Binding depends on the pixel type: RGB64Bmp gets a table with one entry per 16-bit code
    // (2^16 = 65536), RGB32BmpSigned gets the inverse converter and no table, and the tiled
    // MonoFPBmp keeps the pointer but stays disabled.
    GammaConverter g(GammaConverter::kSRGB, 1.0f, 1);
    Bmp<RGB64Bmp> rgb64(nullptr, &g);
    ASSERT_NE(rgb64.texelConverter.lookupTable, nullptr);
    EXPECT_EQ(rgb64.texelConverter.lookupTable->count, 65536);
    EXPECT_EQ(rgb64.texelConverter.enabled, 1);
    Bmp<RGB32BmpSigned> s32(nullptr, &g);
    EXPECT_EQ(s32.texelConverter.inverse, g.getInverse());
    EXPECT_EQ(s32.texelConverter.lookupTable, nullptr);
    EXPECT_EQ(s32.texelConverter.enabled, 1);
    MipMapTIFBuf<MonoFPBmp> fp([&] {
        BitmapBufferParams p;
        p.gammaConverter = &g;
        return p;
    }());
    EXPECT_EQ(fp.texelConverter.forward, &g);
    EXPECT_EQ(fp.texelConverter.enabled, 0);
    Bmp<RGB32Bmp> none(nullptr, nullptr);
    EXPECT_EQ(none.texelConverter.forward, nullptr);
    EXPECT_EQ(none.texelConverter.enabled, 0);
}

// The shared manager is made by the first request for it, not by building a buffer, and is deleted
// with the last buffer of its instantiation. The counts hold only while no other buffer of these
// instantiations is alive outside the inner block.
TEST(MipMapBuffer, SharedThreadManagerPerInstantiation) {
    TrackerScope scope;
    auto& t = scope.tracker;
    {
        auto a = std::make_unique<Bmp<RGB32Bmp>>(nullptr, nullptr);
        auto b = std::make_unique<Bmp<RGB32Bmp>>(nullptr, nullptr);
        ThreadManager* shared = Bmp<RGB32Bmp>::getThreadManager();
        EXPECT_EQ(Bmp<RGB32Bmp>::getThreadManager(), shared);
        EXPECT_EQ(t.made, 1);
        // Other instantiations never share it.
        auto rgb24 = std::make_unique<Bmp<RGB24Bmp>>(nullptr, nullptr);
        EXPECT_NE(Bmp<RGB24Bmp>::getThreadManager(), shared);
        auto halfMemory = std::make_unique<Bmp<HalfBmp>>(nullptr, nullptr);
        auto halfFile = std::make_unique<MipMapTIFBuf<HalfBmp>>(noParams());
        using HalfMemory = MipMapBuffer<HalfBmp, 0>;
        using HalfFile = MipMapBuffer<HalfBmp, 1>;
        EXPECT_NE(HalfMemory::getThreadManager(), HalfFile::getThreadManager());
        // One each for RGB32Bmp, RGB24Bmp, HalfBmp in memory and HalfBmp from file.
        EXPECT_EQ(t.made, 4);
        a.reset();
        EXPECT_EQ(t.deleted, 0);
        b.reset(); // the last RGB32Bmp buffer: its manager goes, HalfBmp keeps its own
        EXPECT_EQ(t.deleted, 1);
        EXPECT_EQ(t.live.size(), 3u);
        // Building a buffer after the deletion makes no manager: the total stays at 4 until the
        // next request raises it to 5.
        auto c = std::make_unique<Bmp<RGB32Bmp>>(nullptr, nullptr);
        EXPECT_EQ(t.made, 4);
        Bmp<RGB32Bmp>::getThreadManager();
        EXPECT_EQ(t.made, 5);
    }
    EXPECT_TRUE(t.live.empty());
    EXPECT_EQ(t.made, t.deleted);

    // A buffer given a manager never makes the shared one.
    ThreadManager* own = createThreadManager();
    // Read after createThreadManager, whose own registration raises the total too.
    const int before = t.made;
    {
        // The buffer borrows this manager and does not delete it, so the buffer must be gone
        // before deleteThreadManager runs.
        Bmp<MonoU8Bmp> b(own, nullptr);
        EXPECT_EQ(b.threadManager.load(), own);
    }
    EXPECT_EQ(t.made, before);
    deleteThreadManager(own);
}

TEST(MipMapBuffer, AFailedConstructionUndoesItself) {
    using Rgb64 = MipMapBuffer<RGB64Bmp, 0>;
    GammaConverter g(GammaConverter::kPower, 2.2f, 0);
    // The count must come back after each failure; otherwise a buffer that never came to life
    // would keep the shared manager from going with the last real one.
    const int countBefore = (Rgb64::statics().instanceCount);
    const auto live = vallocTesting::figures().liveBlocks;
    for (int n = 1; n <= 3; ++n) {
        // A new converter each round gives every try the same start, whatever an earlier try left
        // in the one it used.
        GammaConverter fresh(GammaConverter::kPower, 2.2f, 0);
        vallocTesting::failNext(n);
        EXPECT_THROW((Bmp<RGB64Bmp>(nullptr, &fresh)), ExceptionMsg) << n;
        vallocTesting::reset();
        EXPECT_EQ((Rgb64::statics().instanceCount), countBefore);
    }
    EXPECT_EQ(vallocTesting::figures().liveBlocks, live);
    Bmp<RGB64Bmp> works(nullptr, &g);
    EXPECT_EQ((Rgb64::statics().instanceCount), countBefore + 1);
}

TEST(MipMapBuffer, LevelTexelsThroughTheConverter) {
    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    Bmp<RGB32Bmp> b(nullptr, &srgb);
    EXPECT_EQ(b.getLevelTexel(0, 0, 0)[3], 0.0f); // no image
    b.setSize(2, 2);
    // The code splits into alpha 0x80, red 0xFF, green 0x80 and blue 0. getLevelTexel turns green
    // 128/255 into linear light, about 0.216, and leaves alpha alone, while getPixel returns the
    // plain 128/255.
    b.level0Image->setPixel(1, 1, 0x80FF8000u);
    const TexColor c = b.getLevelTexel(1, 1, 0);
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[1], std::pow((128.0f / 255 + 0.055f) / 1.055f, 2.4f));
    EXPECT_EQ(c[2], 0.0f);
    EXPECT_FLOAT_EQ(c[3], 128.0f / 255);
    const TexColor raw = b.getPixel(1, 1);
    EXPECT_FLOAT_EQ(raw[1], 128.0f / 255);
    for (int level : {-1, 1, 2}) {
        EXPECT_EQ(b.getLevelTexel(0, 0, level)[3], 0.0f) << level;
    }
    // This has to come first: in the loop above, level 1 did not exist yet and read as 0.
    b.buildMipmaps(1);
    EXPECT_GT(b.getLevelTexel(0, 0, 1)[0], 0.0f); // built on demand
    EXPECT_EQ(b.levelBuilt[1].load(), 1);
}
