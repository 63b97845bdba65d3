// The bodies of MipMapBuffer<T,P> and its leaves, included only by the instantiation files.
#pragma once

#include "core/error_code.h"
#include "core/image/exr/exr_loader.h"
#include "core/image/load_image_file.h"
#include "core/image/tiff/tiff_loader.h"
#include "core/memory.h"
#include "core/thread_count.h"
#include "texture/buffers/image_checks.h"
#include "texture/buffers/level_building.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/buffers/texel_lookup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace KUtils {

// Asks the cache for the lines holding count texels from first on (nothing for count <= 0).
template <class T>
inline void prefetchTexels(const T* first, int count) {
    // Besides skipping empty spans, this keeps end - 1 at the bottom from pointing before first
    // when count is zero.
    if (count <= 0) {
        return;
    }
    const char* p = reinterpret_cast<const char*>(first);
    const char* end = reinterpret_cast<const char*>(first + count);
    // Steps one 64-byte line at a time from an address that need not begin a line. A span of 8
    // bytes starting at offset 60 of a line gets one step here although it reaches into the next
    // line.
    for (; p < end; p += 64) {
        __builtin_prefetch(p);
    }
    // The last byte is asked for separately because the stepping can miss the final line: in the
    // example of 8 bytes from offset 60, it lies at offset 67, one line further on.
    __builtin_prefetch(end - 1);
}

// Adds one decoded texel of an EWA footprint with the Gaussian weight of its q.
[[gnu::always_inline]] inline void ewaAdd(const float* weights, float q, const float* t, float& sum,
                                          float* acc) {
    // Both limits are tested while q is still a float, since converting a value beyond int's range
    // is undefined. A NaN fails the first test and takes entry 0; a q of 2999 or more takes entry
    // 2999, the highest index used here.
    const int index = q > 0.0f ? (q < 2999.0f ? int(q) : 2999) : 0;
    const float weight = weights[index];
    sum += weight;
    for (int k = 0; k < 4; ++k) {
        acc[k] += weight * t[k];
    }
}

// Calls walk with the decode of one texel in force: the converter's own, or, with no transfer
// bound, what convert then does, inlined.
template <class T, class Walk>
inline void walkWithDecode(const TexelConverter& converter, Walk&& walk) {
    // The two lambdas have different types, so walk is instantiated twice and must compile with
    // either decode. The choice is made once here instead of at each texel.
    if (converter.enabled) {
        walk([&converter](float* t, const T& texel) { converter.convert(t, texel); });
    } else {
        walk([](float* t, const T& texel) { texel_detail::decodeUntabled(t, texel); });
    }
}

// The window rule of a successful load: the file's windows when asked for and the file has a
// data window, else both windows the whole image.
inline void setLoadedWindows(TextureWindow& window, const IMGINFO& info, int useDataWindow,
                             int width, int height) {
    // One non-zero dimension is enough to count as a data window, so a window of width 0 and
    // height 5 is still handed to setWindows.
    if (useDataWindow && (info.dataWindowWidth != 0 || info.dataWindowHeight != 0)) {
        const int32_t data[4] = {info.dataWindowX, info.dataWindowY, info.dataWindowWidth,
                                 info.dataWindowHeight};
        const int32_t display[4] = {int32_t(info.displayWindowX), int32_t(info.displayWindowY),
                                    int32_t(info.displayWindowWidth),
                                    int32_t(info.displayWindowHeight)};
        window.setWindows(data, display);
    } else {
        window = TextureWindow{0, 0, width, height, 0, 0, width, height, 0};
    }
}

// Whether a tile loader's header describes levels the tiled level images can address in their
// 32-bit counts: tiles of 1 to kMaxTileSide texels a side and no more texels than four times
// the first level (or 1024 x 1024), and levels of at least one texel, fewer than 2^31 texels,
// whose tile grid matches their size. Each tile of the cache is a buffer of the tile's size, so
// a tile out of all proportion to its image would cost memory for nothing.
inline bool tiledLayoutUsable(const MipMapTileLoaderParams& loader) {
    if (!loader.levels || loader.levelCount <= 0) {
        return false;
    }
    // Held in 64 bits so that the products and round-up sums below cannot overflow on whatever
    // numbers the header gave.
    const int64_t tw = loader.tileWidth, th = loader.tileHeight;
    if (tw < 1 || tw > kMaxTileSide || th < 1 || th > kMaxTileSide) {
        return false;
    }
    // The first level's sides have not been checked yet at this point; the loop below still
    // rejects a size below one texel, whatever this product came to.
    const int64_t firstLevel = int64_t(loader.levels[0].width) * loader.levels[0].height;
    // The fixed allowance of 1048576 texels keeps small images usable. A 100 x 100 image in 256 x
    // 256 tiles needs 65536 texels a tile, more than 4 * 10000, yet it passes because it is under
    // the allowance.
    if (tw * th > std::max<int64_t>(4 * firstLevel, int64_t(1) << 20)) {
        return false;
    }
    for (int i = 0; i < loader.levelCount; ++i) {
        const TileLevel& l = loader.levels[i];
        if (l.width < 1 || l.height < 1 || int64_t(l.width) * l.height >= (int64_t(1) << 31)) {
            return false;
        }
        // Tile counts round up so that a partly filled last tile counts: 1000 texels in tiles of
        // 256 give (1000 + 255) / 256 = 4. Tile indices are later worked out from the level's
        // size, so a grid that disagreed would lead past the tile array.
        if (l.tilesAcross != (l.width + tw - 1) / tw || l.tilesDown != (l.height + th - 1) / th) {
            return false;
        }
    }
    return true;
}

// A function-local static gives each pair of T and P its own record, made on first use. The lock,
// the instance count and the shared thread manager are therefore not shared between different
// texel types, or between in-memory and file-backed buffers.
template <class T, int P>
MipMapBufferStatics& MipMapBuffer<T, P>::statics() {
    static MipMapBufferStatics record;
    return record;
}

template <class T, int P>
ThreadManager* MipMapBuffer<T, P>::getThreadManager() {
    MipMapBufferStatics& s = statics();
    CriticalSectionLock hold(s.lock);
    // Made on first demand under the lock, so two threads asking together get the same manager. It
    // lives until the destructor of the last instance of this T and P; a caller must not keep the
    // pointer longer than that.
    if (!s.sharedThreadManager) {
        s.sharedThreadManager = createThreadManager();
    }
    return s.sharedThreadManager;
}

// Pairs with the decrement in the destructor. Each constructor calls it after the steps that may
// throw, because a constructor that throws never runs the destructor and the count would stay too
// high.
template <class T, int P>
void MipMapBuffer<T, P>::countInstance() {
    MipMapBufferStatics& s = statics();
    CriticalSectionLock hold(s.lock);
    ++s.instanceCount;
}

template <class T, int P>
MipMapBuffer<T, P>::MipMapBuffer(ThreadManager* manager, GammaConverter* gamma) requires(P == 0)
    : threadManager(manager) {
    // The binding may allocate the converter's inverse and table; if it throws, nothing was
    // counted yet and the members unwind by themselves.
    texelConverter.template bindFor<T>(gamma);
    countInstance();
}

template <class T, int P>
MipMapBuffer<T, P>::MipMapBuffer(TextureTileCache* cache, ThreadManager* manager,
                                 std::unique_ptr<MipMapTileLoaderParams> loader,
                                 TileAllocator* allocator, int maxRes,
                                 GammaConverter* gamma) requires(P == 1)
    : maxResolution(maxRes), tileAllocator(allocator), tileCache(cache), threadManager(manager) {
    // While this can still throw, the loader stays in its unique_ptr, which deletes it on the way
    // out. Ownership passes to the raw tileLoader pointer only after the instance has been
    // counted.
    texelConverter.template bindFor<T>(gamma);
    countInstance();
    tileLoader = loader.release();
    // The cache is later given the address of levelOwner and reaches the tables through this back
    // pointer, so the buffer must stay where it was constructed while its levels are registered.
    levelOwner.buffer = this;
}

// Takes the size of a level as reported through the owner interface and brings the width, height
// and texel count tables into line with it.
template <class T, int P>
void MipMapBuffer<T, P>::LevelOwner::tiledLevelSized(int level, int width, int height) {
    // The tables were laid out from the same records; write only what differs, since
    // lookups read the tables meanwhile.
    MipMapBuffer& b = *buffer;
    // A report for a level outside the present tables is dropped. buildMipmaps for this reason
    // sets numLevels and fills the tables before it registers any level.
    if (level < 0 || level >= b.numLevels || !b.levelWidths) {
        return;
    }
    if (b.levelWidths[level] != width || b.levelHeights[level] != height) {
        b.levelWidths[level] = width;
        b.levelHeights[level] = height;
        // Multiplied as unsigned because overflow of a signed product would be undefined; an
        // unsigned one wraps.
        b.levelPixelCounts[level] = int32_t(uint32_t(width) * uint32_t(height));
    }
}

// Teardown runs from the levels to the shared manager to the loader. freeMem comes first because
// it needs the loader to decide whether tiles have to be handed back to the cache.
template <class T, int P>
MipMapBuffer<T, P>::~MipMapBuffer() {
    MipMapBuffer::freeMem();
    MipMapBufferStatics& s = statics();
    {
        CriticalSectionLock hold(s.lock);
        --s.instanceCount;
    }
    {
        // The count is tested again under a second hold of the lock. An instance constructed
        // between the two holds keeps the manager alive, and if two destructors both find zero,
        // the null test lets only the first delete it.
        CriticalSectionLock hold(s.lock);
        if (s.instanceCount == 0 && s.sharedThreadManager) {
            deleteThreadManager(s.sharedThreadManager);
            s.sharedThreadManager = nullptr;
        }
    }
    gaussTable.weights.freeMem();
    // A file-backed buffer that is no leaf still owns its loader.
    delete tileLoader;
    tileLoader = nullptr;
    // The lock and the PluginBase part go with the members and bases.
}

// Frees the levels while the loader still exists, since freeMem skips releasing tiles and
// unregistering when tileLoader is null. The pointer is cleared afterwards, which makes the base
// destructor's own freeMem and delete harmless repeats.
template <class T, int P>
void MipMapBuffer<T, P>::destroyTileLoader() {
    MipMapBuffer::freeMem();
    delete tileLoader;
    tileLoader = nullptr;
}

template <class T, int P>
PluginInterface* MipMapBuffer<T, P>::getInterface(int64_t id) {
    // Only in-memory buffers hand out the pixel checks; a file-backed one passes the id on to
    // PluginBase. The cast is needed because the interface is a base whose address may differ from
    // that of the buffer.
    if (P == 0 && id == BmpFloatBufCheckPixels::kInterfaceId) {
        return static_cast<BmpFloatBufCheckPixels*>(this);
    }
    return PluginBase::getInterface(id);
}

template <class T, int P>
PluginBase* MipMapBuffer<T, P>::getPlugin() const {
    return const_cast<MipMapBuffer*>(this);
}

// Deletes the arrays but not the images they point to, so a caller has to delete those first or
// keep them through another pointer. It leaves numLevels alone, which the callers set themselves.
// The nulls matter because several lookups test these pointers before reading.
template <class T, int P>
void MipMapBuffer<T, P>::freeLevelTables() {
    delete[] levelPixelCounts;
    levelPixelCounts = nullptr;
    delete[] levelImages;
    levelImages = nullptr;
    delete[] levelWidths;
    levelWidths = nullptr;
    delete[] levelHeights;
    levelHeights = nullptr;
    delete[] levelBuilt;
    levelBuilt = nullptr;
}

// Empties the buffer in dependency order: tiles are released, each registered level leaves the
// cache, the images are deleted, then the tables, and last the loader's file data and name.
// Calling it on an empty buffer is allowed, and failed loads use it to get back to that state.
template <class T, int P>
void MipMapBuffer<T, P>::freeMem() {
    if constexpr (P == 1) {
        if (tileLoader) {
            // Emptying uses up the loader as well: after this, load on the same file-backed buffer
            // answers IMG_INTERNAL_ERROR. setSize with a new size has the same effect, since it
            // calls freeMem.
            tileLoaderSpent = true;
            if (levelImages) {
                for (int i = 0; i < numLevels; ++i) {
                    MipMapTiledArray2D<T>* image = levelImages[i];
                    if (!image) {
                        continue;
                    }
                    // A level the cache never registered has no cache entry to drop.
                    TextureTileCache* cache = image->cacheEntry ? tileCache : nullptr;
                    image->releaseTiles(cache, -1);
                    // The entry is removed from the cache only after the tiles have been released,
                    // and before the image is deleted below, so that the cache keeps no pointer to
                    // a dead image.
                    if (cache) {
                        cache->unregisterResource(-1, image);
                    }
                    image->freeMem();
                }
            } else if (level0Image) {
                // There are no tables here, so level 0 cannot have been registered, and its tiles
                // are released without a cache.
                level0Image->releaseTiles(nullptr, -1);
            }
        }
    }
    // levelImages[0] and level0Image are the same object, so the loop deletes level 0 with the
    // others; deleting level0Image as well would free it twice. Levels not built yet are null,
    // which delete accepts.
    if (levelImages) {
        for (int i = 0; i < numLevels; ++i) {
            delete levelImages[i];
        }
    } else {
        // A set-up that failed before the tables were made leaves level 0 alone.
        delete level0Image;
    }
    level0Image = nullptr;
    m_width = 0;
    m_height = 0;
    // Cleared after the loops above, which need it to visit each image.
    numLevels = 0;
    freeLevelTables();
    if constexpr (P == 1) {
        if (tileLoader) {
            // The name points into the array owned by tileLoaderFileName, so the loader's pointer
            // is cleared before that array is freed below.
            tileLoader->fileName = nullptr;
            tileLoader->releaseFileData();
        }
        tileLoaderFileName.reset();
    }
}

// Replaces the tables by ones that describe level 0 alone and deletes the smaller in-memory levels
// made from the earlier image. It reads m_width, m_height and level0Image, so callers set these
// first.
template <class T, int P>
void MipMapBuffer<T, P>::resetLevels() {
    delete[] levelPixelCounts;
    levelPixelCounts = nullptr;
    if (levelImages) {
        // Starts at 1 because level 0 is not replaced: level0Image goes into the new table below.
        for (int i = 1; i < numLevels; ++i) {
            delete levelImages[i];
        }
    }
    delete[] levelImages;
    levelImages = nullptr;
    delete[] levelWidths;
    levelWidths = nullptr;
    delete[] levelHeights;
    levelHeights = nullptr;
    delete[] levelBuilt;
    levelBuilt = nullptr;
    numLevels = 0;

    levelPixelCounts = new int32_t[1];
    levelImages = new LevelImage*[1];
    levelWidths = new int32_t[1];
    levelHeights = new int32_t[1];
    levelBuilt = new std::atomic<int32_t>[1];
    numLevels = 1;
    levelPixelCounts[0] = int32_t(uint32_t(m_width) * uint32_t(m_height));
    // After a file-backed load this is null: the header has given the size, but the images are
    // made later by buildMipmaps. Lookups have to allow for a table entry without an image.
    levelImages[0] = level0Image;
    levelWidths[0] = m_width;
    levelHeights[0] = m_height;
    // An in-memory level 0 counts as built because its texels are in place already. In a
    // file-backed buffer the flag stays 0.
    levelBuilt[0].store(P == 0 ? 1 : 0, std::memory_order_release);
}

template <class T, int P>
void MipMapBuffer<T, P>::setSize(int width, int height) {
    // Asking for the present size keeps the image, its texels and any smaller levels; a different
    // size discards them.
    if (width == m_width && height == m_height) {
        return;
    }
    freeMem();
    if constexpr (P == 0) {
        level0Image = new Array2D<T>();
        m_width = width;
        m_height = height;
        // An allocation that fails leaves level 0 without storage; writes to it do nothing.
        level0Image->setSize(width, height);
        level0Image->allocMem();
        window = TextureWindow{0, 0, width, height, 0, 0, width, height, 0};
        resetLevels();
    } else {
        // A level 0 the cache never registered: it reads as no texels.
        level0Image = new MipMapTiledArray2D<T>(tileAllocator, &texelConverter);
        m_width = width;
        m_height = height;
        level0Image->setSize(width, height);
        level0Image->allocMem();
        window = TextureWindow{0, 0, width, height, 0, 0, width, height, 0};
        // Called after the size and level0Image are set, since the new tables are filled from
        // them.
        resetLevels();
    }
}

template <class T, int P>
void MipMapBuffer<T, P>::getMinMax(float* minOut, float* maxOut) {
    // Two colours in a row: c[0] to c[3] hold the minimum and c[4] to c[7] the maximum. They stay
    // zero if there is neither an image nor a loader.
    float c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // A level 0 image answers for itself. A file-backed buffer that has read its header but not
    // made its levels falls back on the range the loader recorded.
    if (level0Image) {
        level0Image->getMinMax(c, c + 4);
    } else if (tileLoader) {
        for (int k = 0; k < 4; ++k) {
            c[k] = tileLoader->minValues[k];
            c[4 + k] = tileLoader->maxValues[k];
        }
    }
    if (texelConverter.forward) {
        texelConverter.forward->applyArray(c, 2);
    }
    for (int k = 0; k < 4; ++k) {
        minOut[k] = c[k];
        maxOut[k] = c[4 + k];
    }
}

// Writes to level 0 only, and does nothing on a file-backed buffer. Texels have to be written
// before the smaller levels are built from them.
template <class T, int P>
void MipMapBuffer<T, P>::setPixel(unsigned x, unsigned y, const float* rgba) {
    if constexpr (P == 0) {
        if (level0Image) {
            level0Image->setPixelFloat(x, y, rgba);
        }
    }
}

// Decodes the stored texel directly, without the texel converter or unitFactor that lookupNearest
// applies. A file-backed or empty buffer answers a default colour.
template <class T, int P>
TexColor MipMapBuffer<T, P>::getPixel(unsigned x, unsigned y) {
    TexColor c;
    if constexpr (P == 0) {
        if (level0Image && !level0Image->isEmpty()) {
            getColor(c.rgba, *level0Image->texelPtr(x, y));
        }
    }
    return c;
}

// Adds up the level images only; the tables, the Gaussian weights and the loader are not counted.
// The result grows as lookups cause further in-memory levels to be built, because an unbuilt level
// is null and adds nothing.
template <class T, int P>
int64_t MipMapBuffer<T, P>::memUsage() {
    int64_t bytes = 0;
    if (levelImages) {
        for (int i = 0; i < numLevels; ++i) {
            if (levelImages[i]) {
                bytes += levelImages[i]->memUsage();
            }
        }
    }
    return bytes;
}

template <class T, int P>
void MipMapBuffer<T, P>::setInterpolation(int kind) {
    // Kind 3 is settled here by how T stores its texels: integer types become bicubic, the others
    // bilinear. The stored field therefore does not hold 3 after this call.
    if (kind == 3) {
        kind =
            PixelTraits<T>::kEncoding == TexelEncoding::Integer ? kInterpBicubic : kInterpBilinear;
    }
    interpolation = kind;
}

// The weight table depends on gaussAlpha alone, so changing another parameter keeps it. A new
// alpha only marks it stale; the next EWA lookup refills it under the lock.
template <class T, int P>
void MipMapBuffer<T, P>::setFilterParams(const FilterParams& params) {
    const float before = filterParams.gaussAlpha, after = params.gaussAlpha;
    // A NaN on either side counts as equal.
    if (!std::isnan(before) && !std::isnan(after) && before != after) {
        gaussTableReady.store(0, std::memory_order_release);
    }
    filterParams = params;
}

template <class T, int P>
ThreadManager* MipMapBuffer<T, P>::jobManager() {
    // Checks and level building may both fill the field; they store the same manager.
    ThreadManager* manager = threadManager.load(std::memory_order_acquire);
    // A manager given to the constructor is kept; the one shared by this T and P is fetched only
    // when there was none.
    if (!manager) {
        manager = getThreadManager();
        threadManager.store(manager, std::memory_order_release);
    }
    return manager;
}

// Runs the given predicate over level 0 in as many parts as there are threads and returns the
// combined answer. An absent or empty image answers 0, so createReduced then makes no copy for
// types that need the scan.
template <class T, int P>
template <class Predicate>
int MipMapBuffer<T, P>::scanLevel0() {
    if constexpr (P == 0) {
        if (!level0Image || level0Image->isEmpty()) {
            return 0;
        }
        CheckImageMT<T, Predicate> job;
        job.image = level0Image;
        job.parts = getNumThreads();
        job.width = m_width;
        job.height = m_height;
        MultiThreadedFor::run(&job, jobManager(), job.parts, job.parts, nullptr, 0);
        return job.result.load(std::memory_order_relaxed);
    } else {
        return 0;
    }
}

// Answered at compile time for types that store no alpha of their own: they count as opaque even
// without an image. Types with stored alpha are scanned in memory, while a file-backed buffer
// answers 0 without reading a tile.
template <class T, int P>
int MipMapBuffer<T, P>::checkOpacity() {
    if constexpr (PixelTraits<T>::kAlpha != TexelAlpha::Stored) {
        return 1;
    } else if constexpr (P == 0) {
        return scanLevel0<OpaquePredicate>();
    } else {
        return 0;
    }
}

// A one-channel type is monochrome by its nature and needs no scan. A file-backed buffer with more
// channels answers 0, which means not established, since its texels are not read here.
template <class T, int P>
int MipMapBuffer<T, P>::checkIfMonochrome() {
    if constexpr (PixelTraits<T>::kChannels == 1) {
        return 1;
    } else if constexpr (P == 0) {
        return scanLevel0<MonochromePredicate>();
    } else {
        return 0;
    }
}

// Operations whose bodies live with the level building, lookups, loading and checks: until
// then they answer their failure values.
namespace memory_detail {

// One value of the caller's channel type C as a float (the decoders' scale).
template <class C>
inline float channelValue(const void* base, size_t index) {
    C v;
    // Copied byte by byte because the caller's array need not be aligned for C. The index counts
    // channel values, not bytes or texels.
    std::memcpy(&v, static_cast<const char*>(base) + index * sizeof(C), sizeof(C));
    if constexpr (std::is_same_v<C, float>) {
        return v;
    } else {
        return float(v) * fullScaleReciprocal<C>();
    }
}
// The general version would treat a half as an integer code and scale it. This one reads the 16
// bits and widens them to the float they stand for.
template <>
inline float channelValue<half>(const void* base, size_t index) {
    uint16_t bits;
    std::memcpy(&bits, static_cast<const char*>(base) + index * 2, 2);
    return halfToFloat(bits);
}

// The caller's channel type of a pixel type, and its colour values per texel.
template <class T>
struct MemoryChannels {
    using Tr = PixelTraits<T>;
    using Channel =
        std::conditional_t<Tr::kEncoding == TexelEncoding::Half, half, typename Tr::CodeType>;
    // The stride between texels in the caller's colour array. Shared-exponent types take four
    // bytes and one-channel types one value. A float type takes three even if T itself has an
    // alpha, because alpha comes from an array of its own.
    static constexpr int kPerTexel = Tr::kEncoding == TexelEncoding::Rgbe    ? 4
                                     : Tr::kChannels == 1                    ? 1
                                     : Tr::kEncoding == TexelEncoding::Float ? 3
                                                                             : Tr::kChannels;
};

} // namespace memory_detail

// Fills level 0 from the caller's memory. Layout 0 means data is a plain array of T; any other
// value means it points to a ColorAlphaArrays, where layout 1 supplies one alpha for the whole
// image and the rest one alpha for each texel. Texels pass through float colours, and old smaller
// levels are dropped at the end.
template <class T, int P>
ErrorCode MipMapBuffer<T, P>::loadFromMemory(const void* data, int width, int height, int layout) {
    if constexpr (P == 0) {
        using Ch = memory_detail::MemoryChannels<T>;
        using C = typename Ch::Channel;
        // Every input is checked before level 0 is touched.
        const auto* arrays = static_cast<const ColorAlphaArrays*>(data);
        // The order of the tests matters: arrays is read only once data is known to be non-null
        // and the layout says it really points to a ColorAlphaArrays.
        if (!data || width < 1 || height < 1 || (layout != 0 && !arrays->color)) {
            return makeImgErrorCode(IMG_FORMAT_ERROR);
        }
        AllocTagScope tag(1);
        if (!level0Image) {
            level0Image = new Array2D<T>();
        }
        level0Image->setSize(width, height);
        int allocated = 0;
        try {
            allocated = level0Image->allocMem();
        } catch (...) {
            freeMem(); // no table may describe the earlier image over the new size
            throw;
        }
        // Storage can fail by a zero result as well as by an exception. Level 0 has its new size
        // by now while the tables still describe the old image, so both ways out empty the buffer;
        // the earlier image is not restored.
        if (!allocated) {
            freeMem();
            return makeImgErrorCode(IMG_NO_MEMORY);
        }
        const bool oneAlpha = layout == 1;
        const void* alpha = layout != 0 ? arrays->alpha : nullptr;
        // Counted in size_t over the whole image, so offsets into the caller's arrays do not
        // overflow int on large images.
        size_t texel = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x, ++texel) {
                float c[4];
                if (layout == 0) {
                    T t;
                    // The source may be unaligned for T, so each texel is copied out before it is
                    // decoded.
                    std::memcpy(&t, static_cast<const char*>(data) + texel * sizeof(T), sizeof(T));
                    getColor(c, t);
                } else if constexpr (PixelTraits<T>::kEncoding == TexelEncoding::Rgbe) {
                    // The four bytes are in blue, green, red, exponent order. The separate alpha
                    // array plays no part for these types.
                    uint8_t bgre[4];
                    std::memcpy(bgre, static_cast<const uint8_t*>(arrays->color) + texel * 4, 4);
                    decodeBGRE(c, bgre);
                    if constexpr (PixelTraits<T>::kAlpha == TexelAlpha::Luminance) {
                        // A zero exponent byte stands for black in this encoding, so alpha is set
                        // to 0 there without working out a luminance.
                        c[3] = bgre[3] ? luminance(c[0], c[1], c[2]) : 0.0f;
                    }
                } else {
                    // Steps by the caller's stride, not by the three values read. With four
                    // channels, texel 10 starts at value 40, and its fourth value is passed over
                    // because alpha is taken from the other array.
                    const size_t base = texel * size_t(Ch::kPerTexel);
                    c[0] = memory_detail::channelValue<C>(arrays->color, base);
                    if constexpr (Ch::kPerTexel == 1) {
                        c[1] = c[2] = c[0];
                    } else {
                        c[1] = memory_detail::channelValue<C>(arrays->color, base + 1);
                        c[2] = memory_detail::channelValue<C>(arrays->color, base + 2);
                    }
                    // A single alpha is read from index 0 for each texel, otherwise from the
                    // texel's own place. With no alpha array the image is opaque.
                    c[3] =
                        alpha ? memory_detail::channelValue<C>(alpha, oneAlpha ? 0 : texel) : 1.0f;
                }
                level0Image->setPixelFloat(unsigned(x), unsigned(y), c);
            }
        }
        // The size and tables change only after the texels are in, and resetLevels depends on the
        // new size. It also throws away smaller levels made from the earlier image.
        m_width = width;
        m_height = height;
        unitFactor = 1.0f;
        window = TextureWindow{0, 0, width, height, 0, 0, width, height, 0};
        resetLevels();
        // For float-valued types the transfer is written into the stored texels, once a load;
        // running this twice on the same image would apply it twice. Smaller levels are built
        // later and so average the converted values.
        if constexpr (PixelTraits<T>::kFloatValued) {
            if (texelConverter.forward) {
                for (int y = 0; y < m_height; ++y) {
                    texelConverter.convertRow(level0Image->texelPtr(0, unsigned(y)), m_width);
                }
            }
        }
        return ErrorCode();
    } else {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
}

// The in-memory buffer decodes the whole file into level 0 at once. The file-backed one reads only
// the header and records sizes; its images come with buildMipmaps and its texels through the tile
// cache.
template <class T, int P>
ErrorCode MipMapBuffer<T, P>::load(const char* fileName, const char* layerName,
                                   const char* layerMode, void* reserved, int useDataWindow) {
    if constexpr (P == 0) {
        AllocTagScope tag(1);
        IMGINFO info;
        if (!level0Image) {
            level0Image = new Array2D<T>();
        }
        ErrorCode result;
        try {
            result = LoadImageFile(fileName, layerName, layerMode, level0Image, &info);
        } catch (...) {
            // The reader may have resized level 0 under tables that still describe the earlier
            // image: empty the buffer as a failed load does.
            freeMem();
            throw;
        }
        // A failed read leaves an empty buffer with no size and no levels. Whatever image it held
        // before is gone, so a caller cannot fall back on it.
        if (result.getCode(0) != 0) {
            resetLevels();
            freeMem();
            return result;
        }
        m_width = info.width;
        m_height = info.height;
        unitFactor = 1.0f;
        setLoadedWindows(window, info, useDataWindow, m_width, m_height);
        if constexpr (PixelTraits<T>::kFloatValued) {
            if (texelConverter.forward) {
                for (int y = 0; y < m_height; ++y) {
                    texelConverter.convertRow(level0Image->texelPtr(0, unsigned(y)), m_width);
                }
            }
        }
        resetLevels();
        return ErrorCode();
    } else {
        AllocTagScope tag(2);
        // The loader keeps reading from the file data of its first load; a buffer loads once.
        if (tileLoaderSpent || !tileLoader) {
            return makeImgErrorCode(IMG_INTERNAL_ERROR);
        }
        // Set before the attempt, so a load that fails uses up the loader too and a second try on
        // the same buffer is refused.
        tileLoaderSpent = true;
        const char* name = fileName ? fileName : "";
        const size_t length = std::strlen(name) + 1;
        // The loader keeps the pointer for later reads, longer than the caller's string need last,
        // so the buffer holds a copy of its own.
        std::unique_ptr<char[]> copy(new char[length]);
        std::memcpy(copy.get(), name, length);
        tileLoader->fileName = copy.get();
        // Moving the unique_ptr does not move the characters, so the pointer stored in the loader
        // on the line before stays valid.
        tileLoaderFileName = std::move(copy);
        // The leaf class supplies this step: it opens the file named in tileLoader and fills in
        // its level records, tile size and windows. The file name must be in place before the
        // call.
        ErrorCode result = readHeader();
        if (result.getCode(0) != 0) {
            freeMem();
            return result;
        }
        // The header's numbers are used as array sizes and indices from here on, so they are
        // checked before levels[0] is read.
        if (!tiledLayoutUsable(*tileLoader)) {
            freeMem();
            return makeImgErrorCode(IMG_FORMAT_ERROR);
        }
        m_width = tileLoader->levels[0].width;
        m_height = tileLoader->levels[0].height;
        unitFactor = 1.0f;
        setLoadedWindows(window, *tileLoader, useDataWindow, m_width, m_height);
        // Makes tables for level 0 with a null image. Until buildMipmaps replaces them, the size
        // can be asked for but no texel can be read.
        resetLevels();
        return ErrorCode();
    }
}

template <class T, int P>
void MipMapBuffer<T, P>::alphaFromLuminance() {
    if constexpr (P == 0 && PixelTraits<T>::kAlpha == TexelAlpha::Stored) {
        // Acts only if the alpha stored so far is opaque throughout, so that an image with alpha
        // values of its own keeps them. Level 0 alone is rewritten, which is why this belongs
        // before the smaller levels are built.
        if (!level0Image || level0Image->isEmpty() ||
            !static_cast<BmpFloatBufCheckPixels*>(this)->checkOpacity()) {
            return;
        }
        AlphaFromLuminanceMT<T> job;
        job.image = level0Image;
        job.parts = getNumThreads();
        job.width = m_width;
        job.height = m_height;
        MultiThreadedFor::run(&job, jobManager(), job.parts, job.parts, nullptr, 0);
    }
}
// Lays out the level tables, with quite different work in the two kinds of buffer. A file-backed
// one takes sizes from the file, makes an empty tiled image for each level and registers them with
// the cache. An in-memory one computes the sizes and leaves the images to be built on demand.
template <class T, int P>
void MipMapBuffer<T, P>::buildMipmaps(int enable) {
    if constexpr (P == 1) {
        // More than one level means the set-up has been done. The layout is checked again because
        // this may be called on a buffer whose header was never read, or whose load failed. The
        // enable argument is not looked at for file-backed buffers.
        if (numLevels > 1 || !tileLoader || !tiledLayoutUsable(*tileLoader)) {
            return;
        }
        // A level 0 from setSize was never registered: it goes with the old tables.
        if (level0Image) {
            level0Image->releaseTiles(nullptr, -1);
            delete level0Image;
            level0Image = nullptr;
        }
        freeLevelTables();
        numLevels = 0;
        AllocTagScope tag(2);
        const int records = tileLoader->levelCount;
        // A file with a single level gets a second entry of the same size, because lookupTrilinear
        // answers the no-image colour below two levels.
        const int n = records == 1 ? 2 : records;
        levelPixelCounts = new int32_t[size_t(n)];
        levelImages = new LevelImage*[size_t(n)];
        levelWidths = new int32_t[size_t(n)];
        levelHeights = new int32_t[size_t(n)];
        levelBuilt = new std::atomic<int32_t>[size_t(n)];
        for (int i = 0; i < n; ++i) {
            // A level the loader does not describe repeats its last record.
            const TileLevel& record = tileLoader->levels[i < records ? i : records - 1];
            levelWidths[i] = record.width;
            levelHeights[i] = record.height;
            levelPixelCounts[i] = int32_t(uint32_t(record.width) * uint32_t(record.height));
            levelBuilt[i].store(0, std::memory_order_relaxed);
            levelImages[i] = new MipMapTiledArray2D<T>(tileAllocator, &texelConverter);
            levelImages[i]->index = i;
            levelImages[i]->parent = nullptr;
        }
        level0Image = levelImages[0];
        numLevels = n;
        // With -1 no level is held back. Otherwise lookupAtLevelImpl raises the level it was asked
        // for to this one.
        firstUsableLevel = -1;
        if (maxResolution > 0) {
            // Picks the first level whose longer side fits the limit, and the last level if none
            // does. With sides of 4096, 2048 and 1024 and a limit of 2000 the result is 2; with a
            // limit of 500 it is also 2, the last level.
            firstUsableLevel = n - 1;
            for (int i = 0; i < n; ++i) {
                const int side =
                    levelWidths[i] > levelHeights[i] ? levelWidths[i] : levelHeights[i];
                if (side <= maxResolution) {
                    firstUsableLevel = i;
                    break;
                }
            }
        }
        if (tileCache) {
            // Registration comes after numLevels and the tables are complete, since a size report
            // from the cache goes to tiledLevelSized, which drops levels the tables do not yet
            // cover.
            for (int i = 0; i < n; ++i) {
                tileCache->registerResource(0, levelImages[i],
                                            static_cast<TiledLevelOwner*>(&levelOwner));
            }
        }
        initGaussFilterTable(gaussTable, filterParams.gaussAlpha);
        // Published with release order after the table is filled, so a lookup that sees 1 with its
        // acquire load also sees the finished weights.
        gaussTableReady.store(1, std::memory_order_release);
        (void)enable;
    }
    if constexpr (P == 0) {
        if (!level0Image || level0Image->isEmpty() || !enable || numLevels > 1) {
            return;
        }
        // The tables only: level 0 is the one image and stays.
        freeLevelTables();
        numLevels = 0;
        AllocTagScope tag(1);
        int m = m_width > m_height ? m_width : m_height;
        int n = 1;
        // Counts halvings of the longer side, rounding up, until it reaches 1. A side of 640 runs
        // through 320, 160, 80, 40, 20, 10, 5, 3, 2 and 1, which makes 11 levels.
        while (m > 1) {
            m = (m + 1) / 2;
            ++n;
        }
        // A 1 x 1 image would have a single level; it gets a second of the same size, so that
        // trilinear lookups have the two they need.
        if (n == 1) {
            n = 2;
        }
        levelPixelCounts = new int32_t[size_t(n)];
        levelImages = new LevelImage*[size_t(n)];
        levelWidths = new int32_t[size_t(n)];
        levelHeights = new int32_t[size_t(n)];
        levelBuilt = new std::atomic<int32_t>[size_t(n)];
        int w = m_width, h = m_height;
        for (int i = 0; i < n; ++i) {
            // No storage is taken for the smaller levels here. The image stays null and the flag 0
            // until buildMemoryLevels makes the level.
            levelImages[i] = nullptr;
            levelBuilt[i].store(0, std::memory_order_relaxed);
            levelWidths[i] = w;
            levelHeights[i] = h;
            // Rounding up keeps a side from reaching 0 however long the other one is. A 5 x 3
            // image gives 3 x 2, 2 x 1 and 1 x 1.
            w = (w + 1) / 2;
            h = (h + 1) / 2;
            levelPixelCounts[i] = int32_t(uint32_t(levelWidths[i]) * uint32_t(levelHeights[i]));
        }
        levelImages[0] = level0Image;
        levelBuilt[0].store(1, std::memory_order_release);
        numLevels = n;
        initGaussFilterTable(gaussTable, filterParams.gaussAlpha);
        gaussTableReady.store(1, std::memory_order_release);
    }
}

template <class T, int P>
void MipMapBuffer<T, P>::buildLevels(int level) {
    // File-backed levels are read from the file by the cache, so there is nothing to build for
    // them.
    if constexpr (P == 0) {
        buildMemoryLevels(level);
    }
}

// A member template, so that only the in-memory instantiations compile it.
template <class T, int P>
template <int Q>
void MipMapBuffer<T, P>::buildMemoryLevels(int level) {
    // Level 0 is the loaded image and is never built here; levels outside the tables are ignored.
    if (level <= 0 || level >= numLevels) {
        return;
    }
    CriticalSectionLock hold(lock);
    LevelBuildObserver* observer = levelBuildObserver();
    if (observer) {
        observer->lockTaken(this);
    }
    // Tested under the lock, because another thread may have built this level while this one
    // waited for it.
    if (levelBuilt[level].load(std::memory_order_acquire)) {
        return;
    }
    AllocTagScope tag(1);
    ThreadManager* manager = jobManager();
    BuildPlaneMT<T> job;
    job.buffer = this;
    job.parts = getNumThreads();
    job.converter = &texelConverter;
    // Each level is made from the next larger one, so the missing ones are built in rising order:
    // asking for level 3 of a new image builds 1, 2 and then 3.
    for (int i = 1; i <= level; ++i) {
        if (levelBuilt[i].load(std::memory_order_acquire)) {
            continue;
        }
        // The image joins the table only with its storage: a failed allocation leaves no
        // half-made level behind (an exception frees it as well).
        delete levelImages[i];
        levelImages[i] = nullptr;
        auto image = std::make_unique<Array2D<T>>();
        image->setSize(levelWidths[i], levelHeights[i]);
        // Giving up here leaves this level and the later ones with their flags at 0, so a later
        // request tries again. The larger levels already made stay in use.
        if (!image->allocMem()) {
            return;
        }
        levelImages[i] = image.release();
        job.level = i;
        // True when both sides halve without rounding, as from 8 x 4 to 4 x 2. From 5 x 4 to 3 x 2
        // the width does not halve evenly, and the job is told so.
        job.exact =
            levelWidths[i - 1] == 2 * levelWidths[i] && levelHeights[i - 1] == 2 * levelHeights[i];
        job.destination = levelImages[i];
        job.source = levelImages[i - 1];
        MultiThreadedFor::run(&job, manager, job.parts, job.parts, nullptr, 0);
        if (observer) {
            observer->levelBuilt(this, i, job.exact != 0);
        }
        // The flag is set last and with release order. A reader that finds it set without taking
        // the lock can then count on both the table entry and the texels.
        levelBuilt[i].store(1, std::memory_order_release);
    }
}

template <class T, int P>
TexColor MipMapBuffer<T, P>::lookupNearest(TexUV uv, int wrap) {
    TexColor c;
    if constexpr (P == 0) {
        if (!level0Image || level0Image->isEmpty()) {
            return noImageColor();
        }
        double x, y;
        // A coordinate the window rejects gives a default colour, not the no-image marker that an
        // empty buffer returns.
        if (!window.uvToTexel(uv, &x, &y, wrap)) {
            return c;
        }
        // Rounded down and not merely cut off, so -0.5 becomes -1 and not 0. Otherwise texel 0
        // would also collect positions just outside the image.
        int i = int(std::floor(x)), j = int(std::floor(y));
        const int tileU = wrap == kWrapBoth || wrap == kWrapU;
        const int tileV = wrap == kWrapBoth || wrap == kWrapV;
        if (numLevels <= 0) {
            return c;
        }
        texelIndexList(i, 1, levelWidths[0], tileU, &i);
        texelIndexList(j, 1, levelHeights[0], tileV, &j);
        ensureLevel(0);
        texelConverter.convert(c.rgba, *level0Image->texelPtr(unsigned(i), unsigned(j)));
        for (int k = 0; k < 4; ++k) {
            c[k] /= unitFactor;
        }
    } else {
        double x, y;
        if (numLevels <= 0 || !window.uvToTexel(uv, &x, &y, wrap)) {
            return c;
        }
        const int tileU = wrap == kWrapBoth || wrap == kWrapU;
        const int tileV = wrap == kWrapBoth || wrap == kWrapV;
        // The file-backed path reads its one texel through the cache. fetchTexel returns zeros if
        // the level has no image or the cache cannot serve it.
        fetchTexel(c.rgba, int(std::floor(x)), int(std::floor(y)), 0, tileU, tileV);
        for (int k = 0; k < 4; ++k) {
            c[k] /= unitFactor;
        }
    }
    return c;
}
// Level 0 is a request, not a promise: the call goes on to lookupAtLevelImpl, which moves up to
// firstUsableLevel if a resolution limit is set. Unlike lookupNearest it also interpolates between
// texels.
template <class T, int P>
TexColor MipMapBuffer<T, P>::lookupLevel0(TexUV uv, int wrap) {
    return lookupAtLevel(uv, 0, wrap);
}

template <class T, int P>
TexColor MipMapBuffer<T, P>::lookupTrilinear(TexUV uv, TexUV footprint, int wrap) {
    if constexpr (P == 0) {
        if (!level0Image || level0Image->isEmpty()) {
            return noImageColor();
        }
    }
    // Needs buildMipmaps to have run. After a plain load there is one level and the answer is the
    // no-image colour.
    if (numLevels < 2) {
        return noImageColor();
    }
    double u, v;
    if (!window.uvToUnit(uv, &u, &v, wrap)) {
        return {};
    }
    // The whole part of the level picks the sharper of two neighbouring levels and the fraction
    // blends towards the next. A level of 2.25 mixes three quarters of level 2 with one quarter of
    // level 3.
    const float level = trilinearLevel(m_width, m_height, numLevels, footprint);
    const int i = int(std::floor(level));
    const float f = level - float(i);
    const TexColor c0 = lookupAtLevelImpl(u, v, i, wrap);
    // On a whole level the second read would add nothing, and in memory it could cause the next
    // level to be built for no use.
    if (f == 0.0f) {
        return c0;
    }
    const TexColor c1 = lookupAtLevelImpl(u, v, i + 1, wrap);
    TexColor c;
    for (int l = 0; l < 4; ++l) {
        c[l] = c0[l] + f * (c1[l] - c0[l]);
    }
    return c;
}

// Reads K by K texels from (x0, y0) into out, row by row with four floats each, for the
// interpolation kernels. It returns false when there is no level to read, and the caller then
// chooses the colour for that case.
template <class T, int P>
template <int K>
bool MipMapBuffer<T, P>::fetchBlock(int x0, int y0, int tileU, int tileV, int level,
                                    int threadIndex, float* out) {
    if constexpr (P == 0) {
        // Indices are mapped first, because x0 and y0 may lie outside the level: a 4 x 4 block at
        // column 0 starts at -1. From here on cols and rows name stored texels, which need not be
        // neighbours.
        int cols[K], rows[K];
        texelIndexList(x0, K, levelWidths[level], tileU, cols);
        texelIndexList(y0, K, levelHeights[level], tileV, rows);
        // Has to come before levelImages is read, since an in-memory level may get its image only
        // now.
        ensureLevel(level);
        // A level whose storage failed is never read.
        Array2D<T>* image = levelImages[level];
        if (!image || image->isEmpty()) {
            return false;
        }
        T raw[K * K];
        for (int j = 0; j < K; ++j) {
            const T* row = image->texelPtr(0, unsigned(rows[j]));
            for (int i = 0; i < K; ++i) {
                raw[j * K + i] = row[cols[i]];
            }
        }
        // The block is gathered first and converted in a single call, so the decoding runs over
        // one compact array and not over scattered rows.
        texelConverter.convertSpan(raw, out, K * K);
        return true;
    } else {
        if (level < 0 || level >= numLevels || !levelWidths) {
            return false;
        }
        int cols[K], rows[K];
        texelIndexList(x0, K, levelWidths[level], tileU, cols);
        texelIndexList(y0, K, levelHeights[level], tileV, rows);
        return getTiledTexelBlock<K>(cols, rows, level, threadIndex, out);
    }
}

template <class T, int P>
template <int K>
bool MipMapBuffer<T, P>::getTiledTexelBlock(const int* cols, const int* rows, int level,
                                            int threadIndex, float* out) {
    if constexpr (P == 1) {
        if (level < 0 || level >= numLevels || !levelImages || !levelImages[level]) {
            return false;
        }
        MipMapTiledArray2D<T>* image = levelImages[level];
        T raw[K * K];
        {
            // The inner braces end the cache access before the conversion below, so no tile is
            // held while texels are being decoded. That is why they are copied to raw first.
            TiledAccess<T> access(tileCache, threadIndex, image);
            // A level that cannot be accessed counts as a successful read of zeros, so a file that
            // fails to deliver its tiles looks empty instead of showing the no-image marker.
            if (!access.usable()) {
                std::memset(out, 0, sizeof(float) * 4 * K * K);
                return true;
            }
            const int tw = image->tileWidth, th = image->tileHeight;
            // Checks that neither direction jumps. At the right edge of a tiled level 8 texels
            // wide, a 2 x 2 block has columns 7 and 0 and fails this test.
            bool contiguous = true;
            for (int i = 1; i < K; ++i) {
                contiguous = contiguous && cols[i] == cols[0] + i && rows[i] == rows[0] + i;
            }
            // With unbroken indices it is enough to compare the first and last tile. In tiles 64
            // wide, columns 60 to 63 share tile 0, while 62 to 65 lie in tiles 0 and 1 and take
            // the slower path, texel by texel.
            if (contiguous && cols[0] / tw == cols[K - 1] / tw &&
                rows[0] / th == rows[K - 1] / th) {
                // One tile: one touch or pin, rows copied from it.
                CTextureTile<T>* tile = access.tile(image->tileOf(cols[0], rows[0]));
                for (int j = 0; j < K; ++j) {
                    for (int i = 0; i < K; ++i) {
                        raw[j * K + i] =
                            tile->texels ? tile->texels[image->texelInTile(cols[i], rows[j])] : T{};
                    }
                }
            } else {
                for (int j = 0; j < K; ++j) {
                    for (int i = 0; i < K; ++i) {
                        const T* t = access.texel(cols[i], rows[j]);
                        raw[j * K + i] = t ? *t : T{};
                    }
                }
            }
        }
        texelConverter.convertSpan(raw, out, K * K);
        return true;
    } else {
        return false;
    }
}

// The common path of the level lookups: it limits the level, turns unit coordinates into a texel
// position and fraction, settles the edges, then fetches a block of the size the filter needs and
// interpolates. Callers pass u and v already mapped by the window.
template <class T, int P>
TexColor MipMapBuffer<T, P>::lookupAtLevelImpl(double u, double v, int level, int wrap) {
    int l = level < 0 ? 0 : level;
    if (l > numLevels - 1) {
        l = numLevels - 1;
    }
    // Applied after the limit to the last level, so it has the final word. With no levels l is -1
    // by now, which the tests below catch.
    if (l < firstUsableLevel) {
        l = firstUsableLevel;
    }
    if constexpr (P == 0) {
        if (!level0Image || level0Image->isEmpty() || l < 0) {
            return noImageColor();
        }
    } else {
        if (l < 0 || !levelWidths) {
            return {};
        }
    }
    const int tileU = wrap == kWrapBoth || wrap == kWrapU;
    const int tileV = wrap == kWrapBoth || wrap == kWrapV;
    const int w = levelWidths[l], h = levelHeights[l];
    // Texel centres lie at half positions, hence the shift by 0.5. On a level 4 wide, u = 0.25
    // gives 0.5, halfway between texels 0 and 1, and u = 0.125 gives exactly texel 0.
    const double tx = u * w - 0.5, ty = v * h - 0.5;
    // The callers' coordinates lie in [0, 1], so both positions are within the level's range.
    int i = int(std::floor(tx)), j = int(std::floor(ty));
    float fx = float(tx - i), fy = float(ty - j);
    // Without tiling, a position beyond the first or last centre takes the edge texel itself. On a
    // level 4 wide, u = 0.05 gives -0.3, so i is -1; it becomes texel 0 with fraction 0 and no
    // neighbour is mixed in.
    if (!tileU) {
        if (i == -1) {
            i = 0;
            fx = 0.0f;
        } else if (i == w) {
            i = w - 1;
            fx = 0.0f;
        }
        if (i < 0 || i >= w) {
            return {};
        }
    }
    if (!tileV) {
        if (j == -1) {
            j = 0;
            fy = 0.0f;
        } else if (j == h) {
            j = h - 1;
            fy = 0.0f;
        }
        if (j < 0 || j >= h) {
            return {};
        }
    }
    const int kind = getTexFiltering(interpolation);
    const int thread = P == 1 ? cacheThreadIndex() : -1;
    // A level without texels: in memory the no-image marker; file-backed (a load before the
    // level set-up) no colour, as for any read without levels.
    const auto missing = [] { return P == 0 ? noImageColor() : TexColor{}; };
    // Sized for the largest case, 4 x 4 texels of four floats; the 3 x 3 and 2 x 2 filters use the
    // front part of it.
    float block[16 * 4];
    TexColor c;
    if (kind == kInterpBicubic) {
        // The block starts one texel before the position. For i = 5 it covers columns 4 to 7, and
        // fx measures the way from 5 to 6 in its middle.
        if (!fetchBlock<4>(i - 1, j - 1, tileU, tileV, l, thread, block)) {
            return missing();
        }
        cubicInterpolate4x4(c.rgba, fx, fy, block);
    } else if (kind == kInterpQuadratic) {
        float m, n;
        // Centres the 3 x 3 block on the nearest texel. A fraction of 0.7 gives 1.2, so m is 1, s
        // is 0.2 and the columns are i to i + 2; a fraction of 0.3 gives m = 0, s = 0.8 and
        // columns i - 1 to i + 1.
        const float s = std::modf(fx + 0.5f, &m), t = std::modf(fy + 0.5f, &n);
        if (!fetchBlock<3>(i + int(m) - 1, j + int(n) - 1, tileU, tileV, l, thread, block)) {
            return missing();
        }
        quadraticInterpolate3x3(c.rgba, s, t, block);
    } else {
        if (!fetchBlock<2>(i, j, tileU, tileV, l, thread, block)) {
            return missing();
        }
        bilinearInterpolate2x2(c.rgba, fx, fy, block);
    }
    using Tr = PixelTraits<T>;
    if constexpr (Tr::kEncoding == TexelEncoding::Integer) {
        // With no transfer enabled the interpolated values are still on the scale of the integer
        // codes, so they are brought to unit scale here, in four multiplications instead of some
        // for each texel. An enabled converter has already done this, and scaling again would
        // darken the result.
        if (!texelConverter.enabled) {
            const float r = fullScaleReciprocal<typename Tr::CodeType>();
            for (int k = 0; k < 4; ++k) {
                c[k] *= r;
            }
        }
        // Integer types are held to their own range, from 0 or, if signed, from -1 up to 1.
        // Float-valued types skip this block, so values above 1 come through unchanged.
        const float lo = Tr::kSigned ? -1.0f : 0.0f;
        for (int k = 0; k < 4; ++k) {
            c[k] = c[k] < lo ? lo : c[k] > 1.0f ? 1.0f : c[k];
        }
    }
    return c;
}
// Reads one texel by its position on a level, with no window mapping, tiling or interpolation. In
// memory it may build the level first and takes x and y as they are, so the caller must keep them
// inside the level.
template <class T, int P>
TexColor MipMapBuffer<T, P>::getLevelTexel(int x, int y, int level) {
    TexColor c;
    if constexpr (P == 0) {
        if (level < 0 || level >= numLevels || !level0Image || level0Image->isEmpty()) {
            return c;
        }
        ensureLevel(level);
        // A level whose storage could not be had reads as black.
        Array2D<T>* image = levelImages[level];
        if (image && !image->isEmpty()) {
            texelConverter.convert(c.rgba, *image->texelPtr(unsigned(x), unsigned(y)));
        }
    } else {
        fetchTexel(c.rgba, x, y, level, 0, 0);
    }
    return c;
}

template <class T, int P>
float* MipMapBuffer<T, P>::fetchTexel(float* out, int x, int y, int level, int tileU, int tileV) {
    // Cleared before anything else, so each early return below hands back zeros, alpha included,
    // and the caller need not test for failure.
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if constexpr (P == 1) {
        // Before the level set-up, or on a missing level image, there is nothing to read.
        if (level < 0 || level >= numLevels || !levelImages || !levelImages[level] ||
            !levelWidths) {
            return out;
        }
        texelIndexList(x, 1, levelWidths[level], tileU, &x);
        texelIndexList(y, 1, levelHeights[level], tileV, &y);
        MipMapTiledArray2D<T>* image = levelImages[level];
        T raw{};
        {
            TiledAccess<T> access(tileCache, cacheThreadIndex(), image);
            // The indices were fitted to the table's size, but the image's own may differ until
            // tiledLevelSized has corrected the table. Testing against the image keeps the read
            // inside its tiles.
            if (!access.usable() || x < 0 || y < 0 || x >= image->width || y >= image->height) {
                return out;
            }
            if (const T* t = access.texel(x, y)) {
                raw = *t;
            }
        }
        texelConverter.convert(out, raw);
    }
    return out;
}
// Chooses the filter by filterKind. The probe, axis and box filters return from inside the switch
// and work on the buffer through its other lookups; only EWA goes on below, as the one that needs
// the Gaussian table.
template <class T, int P>
TexColor MipMapBuffer<T, P>::filteredLookup(TexUV uv, TexUV dx, TexUV dy, int wrap) {
    if constexpr (P == 0) {
        if (!level0Image || level0Image->isEmpty()) {
            return noImageColor();
        }
    }
    switch (filterKind) {
    case kFilterEWA:
        break;
    case kFilterProbes:
        return anisoMultiProbe(*this, uv, dx, dy, filterParams, wrap);
    case kFilterAxisTrilinear:
        return ellipseAxisFilter(*this, uv, dx, dy, filterParams, wrap);
    default:
        return boxFilter(*this, uv, dx, dy, wrap);
    }
    // No levels (a file-backed buffer before its level set-up): nothing to select from.
    if (numLevels <= 0) {
        return noImageColor();
    }
    double u, v;
    if (!window.uvToUnit(uv, &u, &v, wrap)) {
        return {};
    }
    // The usual case costs one atomic load. If the table is stale the lock is taken and the flag
    // tested again, because another thread may have refilled the table meanwhile, and it is marked
    // ready only once it is complete.
    if (!gaussTableReady.load(std::memory_order_acquire)) {
        CriticalSectionLock hold(lock);
        if (!gaussTableReady.load(std::memory_order_acquire)) {
            initGaussFilterTable(gaussTable, filterParams.gaussAlpha);
            gaussTableReady.store(1, std::memory_order_release);
        }
    }
    // Lives on the stack, so lookups running at the same time share nothing but the buffer and the
    // finished weight table. The parameters are copied in and the level choice fills in the rest.
    EwaLookupState state;
    state.blur = filterParams.blur;
    state.gaussAlpha = filterParams.gaussAlpha;
    state.maxAnisotropy = filterParams.maxAnisotropy;
    state.singleLevel = filterParams.ewaSingleLevel;
    state.buffer = this;
    state.gaussTable = &gaussTable;
    return ewaLookup(float(u), float(v), {dx.u, -dx.v}, {dy.u, -dy.v}, state, texelAccess());
}

// Filters on the level below the chosen one and, unless told to use a single level, on the next as
// well, then blends by the fraction. A level of 3.4 takes 0.6 of level 3 and 0.4 of level 4. Where
// no level or ellipse can be formed, the image's average colour stands in.
template <class T, int P>
TexColor MipMapBuffer<T, P>::ewaLookup(float u, float v, TexUV dx, TexUV dy, EwaLookupState& state,
                                       const EwaTexelAccess& access) {
    if (!ewaSelectLevel(dx, dy, state)) {
        return averageColor(*this);
    }
    const float base = std::floor(state.level);
    // Has to be set before ewaSetupEllipse, which learns the level from the state. The ellipse is
    // measured in texels of that level, so it is set up afresh for the second one.
    state.levelIndex = int(base);
    const TexColor c0 =
        ewaSetupEllipse(u, v, dx, dy, state) ? ewaAccumulate(state, access) : averageColor(*this);
    const float f = state.level - base;
    if (state.singleLevel || f == 0.0f) {
        return c0;
    }
    state.levelIndex = int(base) + 1;
    const TexColor c1 =
        ewaSetupEllipse(u, v, dx, dy, state) ? ewaAccumulate(state, access) : averageColor(*this);
    TexColor c;
    for (int k = 0; k < 4; ++k) {
        c[k] = c0[k] + (c1[k] - c0[k]) * f;
    }
    return c;
}

// Sums the texels inside the ellipse held in the state, each weighted by its distance value q.
// Both halves walk the bounding box row by row in the same way; the file-backed one also has to
// keep the level and the current tile available in the cache while it reads them.
template <class T, int P>
TexColor MipMapBuffer<T, P>::ewaAccumulate(const EwaLookupState& s, const EwaTexelAccess& access) {
    if (s.levelIndex < 0 || s.levelIndex >= numLevels) {
        return noImageColor();
    }
    if constexpr (P == 0) {
        ensureLevel(s.levelIndex);
        Array2D<T>* image = levelImages[s.levelIndex];
        if (!image || image->isEmpty()) {
            return noImageColor();
        }
        const float* weights = s.gaussTable->weights.data();
        const float cutoff = s.radius * s.radius * s.coefF;
        const float du0 = float(s.uFirst) - s.uCentre;
        const int w = s.levelWidth, h = s.levelHeight;
        const int columns = s.uLast - s.uFirst + 1;
        // The footprint's rows lie a level row apart, each beginning with a cache miss: asked
        // for together before the walk, the misses overlap instead of following one another.
        const int firstSpan = std::min(columns, w - s.uFirstWrapped);
        int yw = s.vFirstWrapped;
        for (int y = s.vFirst; y <= s.vLast; ++y) {
            const T* row = image->texelPtr(0, unsigned(yw));
            prefetchTexels(row + s.uFirstWrapped, firstSpan);
            // A footprint that passes the right edge goes on at column 0. On a level 100 wide, 10
            // columns from 95 take 5 texels here and 5 from the start of the row. If it is wider
            // than the level it repeats texels, so no more than one full row is asked for.
            if (firstSpan < columns) {
                prefetchTexels(row, std::min(columns - firstSpan, w));
            }
            yw = yw == h - 1 ? 0 : yw + 1;
        }
        float acc[4] = {0, 0, 0, 0};
        float sum = 0.0f;
        // One walk per decoding, so that the per-texel decode is inlined and the transfer
        // switch is asked once a lookup.
        auto walk = [&](auto decode) {
            int yr = s.vFirstWrapped;
            for (int y = s.vFirst; y <= s.vLast; ++y) {
                const float dv = float(y) - s.vCentre;
                // The ellipse equation A du^2 + B du dv + C dv^2 at the row's first column. It is
                // worked out in full once a row, which also stops rounding errors from carrying
                // over between rows.
                float q = (dv * s.coefC + du0 * s.coefB) * dv + s.coefA * du0 * du0;
                // The step from one column's q to the next, which itself grows by 2A. With A = 1,
                // B = 0 and du from -2, q starts at 4 and d at -3, giving 4, 1, 0, 1 with
                // additions alone.
                float d = dv * s.coefB + s.coefA * (2.0f * du0 + 1.0f);
                const T* row = image->texelPtr(0, unsigned(yr));
                int xw = s.uFirstWrapped;
                for (int i = 0; i < columns; ++i) {
                    // Texels of the bounding box that lie outside the ellipse are neither decoded
                    // nor counted.
                    if (q < cutoff) {
                        float t[4];
                        decode(t, row[xw]);
                        ewaAdd(weights, q, t, sum, acc);
                    }
                    // These steps stand outside the test because q must advance over skipped
                    // texels too; otherwise the later columns would get the wrong distance.
                    q += d;
                    d += 2.0f * s.coefA;
                    xw = xw == w - 1 ? 0 : xw + 1;
                }
                yr = yr == h - 1 ? 0 : yr + 1;
            }
        };
        walkWithDecode<T>(*access.converter, walk);
        TexColor c;
        // The weights do not add up to one, so the sum of the texels counted is divided out.
        const float r = 1.0f / sum;
        for (int k = 0; k < 4; ++k) {
            c[k] = acc[k] * r;
        }
        return c;
    } else {
        // Without a cache, or on a level the cache never registered, nothing can be read.
        TextureTileCache* const tileCache = access.tileCache;
        MipMapTiledArray2D<T>* image = levelImages ? levelImages[s.levelIndex] : nullptr;
        if (!image || !tileCache || !image->cacheEntry) {
            return {};
        }
        const int thread = cacheThreadIndex();
        // Must be matched by endThread at the bottom. No return statement stands between the two,
        // so a new early exit in this stretch would have to release the level and end the thread
        // itself.
        if (thread != -1) {
            tileCache->beginThread(thread);
        }
        bool levelLocked = false;
        // touchTile says whether the level can be read without being held. If not, it is acquired,
        // and levelLocked remembers that it has to be given back.
        if (!tileCache->touchTile(image)) {
            tileCache->acquireResource(thread, image);
            levelLocked = true;
        }
        TexColor c;
        const int w = s.levelWidth, h = s.levelHeight;
        // Tested only once the level is available. The footprint was wrapped for the size in the
        // state, and if the image turns out to have another, its indices would not fit the tile
        // grid; the default colour is returned instead.
        if (image->tiles && w == image->width && h == image->height) {
            const float* weights = s.gaussTable->weights.data();
            const float cutoff = s.radius * s.radius * s.coefF;
            const float du0 = float(s.uFirst) - s.uCentre;
            const int columns = s.uLast - s.uFirst + 1;
            float acc[4] = {0, 0, 0, 0};
            float sum = 0.0f;
            const int tw = image->tileWidth, th = image->tileHeight;
            const int firstTileX = s.uFirstWrapped / tw, firstInTileX = s.uFirstWrapped % tw;
            // As on the in-memory levels, each footprint row's texels are asked for before the
            // walk, in every tile it crosses that is resident already (the others are the
            // walk's to load): a row of tiles is looked up once, as the spans the footprint's
            // columns make in it (up to kSpans of them; a wider footprint's further columns
            // are not asked for). Nothing is touched, so the tiles' stamps stay the walk's.
            if (!tileCache->lockingMode.load(std::memory_order_relaxed)) {
                // This pass looks into tiles without holding them, which is why it is confined to
                // the case outside locking mode.
                constexpr int kSpans = 8;
                const T* spanTexels[kSpans];
                int spanCount[kSpans];
                int spans = 0;
                // No row has this number, so the first pass of the loop fills the spans.
                int tileRow = -1;
                int yw = s.vFirstWrapped;
                for (int y = s.vFirst; y <= s.vLast; ++y) {
                    if (yw / th != tileRow) {
                        tileRow = yw / th;
                        CTextureTile<T>* const* rowTiles = image->tiles + tileRow * image->tilesX;
                        spans = 0;
                        int xw = s.uFirstWrapped;
                        for (int left = std::min(columns, w); left > 0 && spans < kSpans;) {
                            const int inTileX = xw % tw;
                            // A span ends at whichever comes first: the footprint, the tile or the
                            // level. With a level 100 wide, tiles of 64 and 50 columns from 60,
                            // the spans are 4 texels, 36 texels and, after wrapping, 10.
                            const int n = std::min({left, tw - inTileX, w - xw});
                            const CTextureTile<T>* tile = rowTiles[xw / tw];
                            const bool resident = tile->cacheEntry && tile->cacheEntry->resident();
                            spanTexels[spans] =
                                resident && tile->texels ? tile->texels + inTileX : nullptr;
                            spanCount[spans++] = n;
                            left -= n;
                            xw = xw + n == w ? 0 : xw + n;
                        }
                    }
                    // Tiles are stored with the full tile width as row length, even at the level's
                    // right edge, so this offset applies to each span alike.
                    const int rowInTile = (yw % th) * tw;
                    for (int k = 0; k < spans; ++k) {
                        if (spanTexels[k]) {
                            prefetchTexels(spanTexels[k] + rowInTile, spanCount[k]);
                        }
                    }
                    yw = yw == h - 1 ? 0 : yw + 1;
                }
            }
            // One walk per decoding, as for the in-memory levels. The tile of a texel and its
            // place in it, tileOf and texelInTile, follow the walk by steps: a row's share once
            // a row, the column's as it moves, with no division a texel. What the walk reads
            // and keeps is its own (the cache's calls could otherwise change any of it), so it
            // stays in registers; the sums are handed back at the end.
            auto walk = [&](auto decode) {
                const float* const gauss = weights;
                const float cut = cutoff, u0 = du0;
                const int n = columns, width = w, height = h, tileW = tw, tileH = th;
                const int32_t tilesX = image->tilesX;
                CTextureTile<T>* const* const tiles = image->tiles;
                TextureTileCache* const cache = tileCache;
                const int threadIndex = thread;
                const float coefA = s.coefA, coefB = s.coefB, coefC = s.coefC;
                const float vCentre = s.vCentre;
                const int vFirst = s.vFirst, vLast = s.vLast, vFirstWrapped = s.vFirstWrapped;
                const int uFirstWrapped = s.uFirstWrapped;
                const int tileX0 = firstTileX, inTileX0 = firstInTileX;
                float total = 0.0f;
                float sums[4] = {0, 0, 0, 0};
                // The cursor: at most one tile held at a time besides the level.
                CTextureTile<T>* tile = nullptr;
                bool tileLocked = false;
                int32_t cached = -1;
                int yw = vFirstWrapped;
                for (int y = vFirst; y <= vLast; ++y) {
                    const float dv = float(y) - vCentre;
                    float q = (dv * coefC + u0 * coefB) * dv + coefA * u0 * u0;
                    float d = dv * coefB + coefA * (2.0f * u0 + 1.0f);
                    // The row's part of the tile index and of the place in the tile. For row 70
                    // with 64 x 64 tiles, three across, rowTiles is 3 and rowInTile is 6 * 64 =
                    // 384.
                    const int32_t rowTiles = (yw / tileH) * tilesX;
                    const int32_t rowInTile = (yw % tileH) * tileW;
                    int xw = uFirstWrapped;
                    int tileX = tileX0, inTileX = inTileX0;
                    for (int i = 0; i < n; ++i) {
                        if (q < cut) {
                            const int32_t index = rowTiles + tileX;
                            // The cache is asked only when the walk enters another tile;
                            // neighbouring texels of one tile reuse it. The starting value -1
                            // matches no tile, so the first texel inside the ellipse fetches one.
                            if (index != cached) {
                                // The old tile is given back before the next is acquired. Its
                                // pointer is still needed for that, so tile is overwritten
                                // afterwards.
                                if (tileLocked) {
                                    cache->releaseResource(threadIndex, tile, 0);
                                }
                                tile = tiles[index];
                                tileLocked = !cache->touchTile(tile);
                                if (tileLocked) {
                                    cache->acquireResource(threadIndex, tile);
                                }
                                cached = index;
                            }
                            const T raw = tile->texels ? tile->texels[rowInTile + inTileX] : T{};
                            float t[4];
                            decode(t, raw);
                            ewaAdd(gauss, q, t, total, sums);
                        }
                        q += d;
                        d += 2.0f * coefA;
                        // The level's edge is tested before the tile's because the last tile may
                        // be only partly used. With 100 columns in tiles of 64, the walk leaves
                        // the second tile at its column 35, and the tile test alone would run on
                        // into unused texels.
                        if (xw == width - 1) {
                            xw = 0;
                            tileX = 0;
                            inTileX = 0;
                        } else {
                            ++xw;
                            if (++inTileX == tileW) {
                                inTileX = 0;
                                ++tileX;
                            }
                        }
                    }
                    yw = yw == height - 1 ? 0 : yw + 1;
                }
                // The last tile is still held when the rows are done, since the loop gives one
                // back only on moving to another.
                if (tileLocked) {
                    cache->releaseResource(threadIndex, tile, 0);
                }
                sum = total;
                std::memcpy(acc, sums, sizeof sums);
            };
            walkWithDecode<T>(*access.converter, walk);
            const float r = 1.0f / sum;
            for (int k = 0; k < 4; ++k) {
                c[k] = acc[k] * r;
            }
        }
        // Given back after the walk has let go of its last tile: the tile pointers were read from
        // this level, which therefore has to stay available throughout.
        if (levelLocked) {
            tileCache->releaseResource(thread, image, 0);
        }
        if (thread != -1) {
            tileCache->endThread(thread);
        }
        return c;
    }
}
// Maps uv through the window and reads one level. A position the window rejects gives a default
// colour.
template <class T, int P>
TexColor MipMapBuffer<T, P>::lookupAtLevel(TexUV uv, int level, int wrap) {
    double u, v;
    if (!window.uvToUnit(uv, &u, &v, wrap)) {
        return {};
    }
    return lookupAtLevelImpl(u, v, level, wrap);
}

template <class T>
const char* MipMapBmpBuf<T>::getClassName(char* text, int length) const {
    safeSnprintf(text, length, "MipMapBmpBuf<%s>", PixelTraits<T>::kTypeName);
    return text;
}

// Returns a copy in a smaller texel type if the image loses nothing by it, else null. Colour types
// with alpha have to be opaque, and grey as well to come down to one channel. Since the checks
// answer 0 on an empty image, the types that need a scan give null there.
template <class T>
MipMapBmpFloatBuf* MipMapBmpBuf<T>::createReduced(int alphaIsLuminance) {
    const bool maya = alphaIsLuminance != 0;
    if constexpr (std::is_same_v<T, AColorBmp> || std::is_same_v<T, HalfBmp>) {
        using Plain = std::conditional_t<std::is_same_v<T, AColorBmp>, MonoFPBmp, MonoHalfBmp>;
        using Maya =
            std::conditional_t<std::is_same_v<T, AColorBmp>, MonoFPBmpMaya, MonoHalfBmpMaya>;
        if (!this->checkOpacity() || !this->checkIfMonochrome()) {
            return nullptr;
        }
        return maya ? newReducedCopy<Maya>(*this) : newReducedCopy<Plain>(*this);
    } else if constexpr (std::is_same_v<T, RGB32Bmp> || std::is_same_v<T, RGB32BmpSigned>) {
        return createReduced8Bit(maya);
    } else if constexpr (PixelTraits<T>::kChannels == 3) {
        // These types have no alpha to drop, so being grey is the only condition. The
        // alphaIsLuminance argument is not used: createMonoCopy takes that property from T.
        return this->checkIfMonochrome() ? createMonoCopy() : nullptr;
    } else {
        return nullptr;
    }
}

template <class T>
MipMapBmpFloatBuf* MipMapBmpBuf<T>::createMonoCopy() {
    // The one-channel type keeps both the signedness of T and whether its alpha is read as
    // luminance, so lookups on the copy follow the same alpha rule.
    if constexpr (PixelTraits<T>::kChannels == 3) {
        constexpr bool kSigned = PixelTraits<T>::kSigned;
        constexpr bool kMaya = PixelTraits<T>::kAlpha == TexelAlpha::Luminance;
        using Mono =
            std::conditional_t<kSigned, std::conditional_t<kMaya, MonoS8BmpMaya, MonoS8Bmp>,
                               std::conditional_t<kMaya, MonoU8BmpMaya, MonoU8Bmp>>;
        return newReducedCopy<Mono>(*this);
    } else {
        return nullptr;
    }
}

// Alpha must be opaque in either case, since none of the target types keeps it. A grey image then
// goes down to one channel and a coloured one to three. Opacity is tested first, so an image with
// real alpha skips the second scan.
template <class T>
MipMapBmpFloatBuf* MipMapBmpBuf<T>::createReduced8Bit(bool maya) {
    if constexpr (std::is_same_v<T, RGB32Bmp> || std::is_same_v<T, RGB32BmpSigned>) {
        constexpr bool kSigned = std::is_same_v<T, RGB32BmpSigned>;
        using Mono = std::conditional_t<kSigned, MonoS8Bmp, MonoU8Bmp>;
        using MonoMaya = std::conditional_t<kSigned, MonoS8BmpMaya, MonoU8BmpMaya>;
        using Colour = std::conditional_t<kSigned, RGB24BmpSigned, RGB24Bmp>;
        using ColourMaya = std::conditional_t<kSigned, RGB24BmpMayaSigned, RGB24BmpMaya>;
        if (!this->checkOpacity()) {
            return nullptr;
        }
        if (this->checkIfMonochrome()) {
            return maya ? newReducedCopy<MonoMaya>(*this) : newReducedCopy<Mono>(*this);
        }
        return maya ? newReducedCopy<ColourMaya>(*this) : newReducedCopy<Colour>(*this);
    } else {
        return nullptr;
    }
}

// The loader for the format is made from tileLoaderArg and handed to the base, which owns it from
// then on. No file is opened here; that waits for load.
template <class T>
MipMapTIFBuf<T>::MipMapTIFBuf(const BitmapBufferParams& p)
    : MipMapBuffer<T, 1>(p.tileCache, p.threadManager,
                         std::make_unique<TIFTileLoaderParams>(p.tileLoaderArg), p.tileAllocator,
                         p.maxResolution, p.gammaConverter) {}

template <class T>
const char* MipMapTIFBuf<T>::getClassName(char* text, int length) const {
    safeSnprintf(text, length, "MipMapTIFBuf<%s>", PixelTraits<T>::kTypeName);
    return text;
}

// Called by load once the file name is set. What it writes into the loader is checked there by
// tiledLayoutUsable before any of it is used.
template <class T>
ErrorCode MipMapTIFBuf<T>::readHeader() {
    return LoadTIFHeaderEx(this->tileLoader->fileName, this->tileLoader);
}

// Differs from the TIFF leaf only in its loader type and header reader; levels, cache use and
// filtering come from the shared base.
template <class T>
MipMapEXRBuf<T>::MipMapEXRBuf(const BitmapBufferParams& p)
    : MipMapBuffer<T, 1>(p.tileCache, p.threadManager,
                         std::make_unique<EXRTileLoaderParams>(p.tileLoaderArg), p.tileAllocator,
                         p.maxResolution, p.gammaConverter) {}

template <class T>
const char* MipMapEXRBuf<T>::getClassName(char* text, int length) const {
    safeSnprintf(text, length, "MipMapEXRBuf<%s>", PixelTraits<T>::kTypeName);
    return text;
}

// The EXR counterpart of the header step in load. An error code returned from here makes load
// empty the buffer, after which it cannot be loaded again.
template <class T>
ErrorCode MipMapEXRBuf<T>::readHeader() {
    return LoadEXRHeaderEx(this->tileLoader->fileName, this->tileLoader);
}

} // namespace KUtils
