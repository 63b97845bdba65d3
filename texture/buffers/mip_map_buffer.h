// MipMapBuffer<T,P>: a texture buffer of pixel type T holding a base image and the chain of
// its reduced levels. P = 0 keeps every level in memory (Array2D level images); P = 1 reads
// the levels of a tiled TIFF or OpenEXR file tile by tile through a tile cache. The leaves are
// MipMapBmpBuf<T> (in memory, every pixel type), MipMapTIFBuf<T> (18 types: not RGBE) and
// MipMapEXRBuf<T> (the six float and half types).
//
// A buffer is set up by one thread (construct, size or load, write texels, settings, level
// layout); afterwards any number of threads look it up at once. Set-up operations take no
// lock. All buffers of one instantiation that were given no thread manager share one, made on
// first need and deleted with the last of them.
#pragma once

#include "core/critical_section_lock.h"
#include "core/gamma_converter.h"
#include "core/image/tile_loader_params.h"
#include "core/table.h"
#include "core/thread_manager.h"
#include "platform/kova/texcache/texture_tile_cache.h"
#include "platform/kova/texcache/tile_allocator.h"
#include "texture/buffers/bitmap_buffer_params.h"
#include "texture/buffers/bmp_float_buf.h"
#include "texture/buffers/filtered_lookup.h"
#include "texture/buffers/gauss_filter_table.h"
#include "texture/texels/level_image.h"
#include "texture/texels/texel_converter.h"
#include "texture/texels/tiled_level.h"

#include <atomic>
#include <memory>
#include <type_traits>

namespace KUtils {

// What all buffers of one instantiation share, guarded by lock.
struct MipMapBufferStatics {
    CriticalSection lock;
    ThreadManager* sharedThreadManager = nullptr;
    int32_t instanceCount = 0;
};

template <class T>
constexpr bool kHasTiffBuffer = PixelTraits<T>::kEncoding != TexelEncoding::Rgbe;
template <class T>
constexpr bool kHasExrBuffer = PixelTraits<T>::kEncoding == TexelEncoding::Float ||
                               PixelTraits<T>::kEncoding == TexelEncoding::Half;

template <class T, int P>
class MipMapBuffer : public MipMapBmpFloatBuf, public BmpFloatBufCheckPixels {
public:
    static_assert(P == 0 || kHasTiffBuffer<T>, "no file-backed buffer for this pixel type");
    // The level image class: in memory a whole Array2D; file-backed the tiled levels.
    using LevelImage = std::conditional_t<P == 0, Array2D<T>, MipMapTiledArray2D<T>>;

    // In memory: threadManager and gamma may be null.
    MipMapBuffer(ThreadManager* threadManager, GammaConverter* gamma) requires(P == 0);
    // File-backed: the buffer owns the tile loader from here on (the leaf deletes it).
    MipMapBuffer(TextureTileCache* tileCache, ThreadManager* threadManager,
                 std::unique_ptr<MipMapTileLoaderParams> loader, TileAllocator* tileAllocator,
                 int maxResolution, GammaConverter* gamma) requires(P == 1);
    ~MipMapBuffer() override;

    // PluginBase / PluginInterface
    PluginInterface* getInterface(int64_t id) override;
    PluginBase* getPlugin() const override;

    // BmpFloatBuf
    void freeMem() override;
    ErrorCode loadFromMemory(const void* data, int width, int height, int layout) override;
    ErrorCode load(const char* fileName, const char* layerName, const char* layerMode,
                   void* reserved, int useDataWindow) override;
    int isTiled() const override { return P; }
    void alphaFromLuminance() override;
    void buildMipmaps(int enable) override;
    TexColor lookupNearest(TexUV uv, int wrap) override;
    TexColor lookupLevel0(TexUV uv, int wrap) override;
    TexColor lookupTrilinear(TexUV uv, TexUV footprint, int wrap) override;
    void setSize(int width, int height) override;
    int getWidth() const override { return m_width; }
    int getHeight() const override { return m_height; }
    int queryInt() const override { return 0; }
    float getUnitFactor() const override { return unitFactor; }
    void getMinMax(float* minOut, float* maxOut) override;
    void setPixel(unsigned x, unsigned y, const float* rgba) override;
    TexColor getPixel(unsigned x, unsigned y) override;
    int64_t memUsage() override;
    const char* getClassName(char* text, int length) const override {
        return MipMapBmpFloatBuf::getClassName(text, length);
    }

    // MipMapBmpFloatBuf
    int getNumLevels() const override { return numLevels; }
    const int32_t* getLevelPixelCounts() const override { return levelPixelCounts; }
    const int32_t* getLevelWidths() const override { return levelWidths; }
    const int32_t* getLevelHeights() const override { return levelHeights; }
    TexColor getLevelTexel(int x, int y, int level) override;
    void setInterpolation(int kind) override;
    TexColor filteredLookup(TexUV uv, TexUV du, TexUV dv, int wrap) override;
    TexColor lookupAtLevel(TexUV uv, int level, int wrap) override;
    void setFilterKind(int kind) override { filterKind = kind; }
    void setFilterParams(const FilterParams& params) override;

    // MipMapBuffer
    virtual ErrorCode readHeader() = 0;

    // The elliptical Gaussian filter: the level choice, one or two accumulations and their
    // blend, for the normalised point (u, v) and derivatives with v negated.
    TexColor ewaLookup(float u, float v, TexUV dx, TexUV dy, EwaLookupState& state,
                       const EwaTexelAccess& access);
    // The Gaussian-weighted mean of level state.levelIndex over the set-up ellipse; storage
    // coordinates wrap on both axes whatever the wrap mode. Without an access record the
    // buffer's own converter, tile cache and thread manager.
    TexColor ewaAccumulate(const EwaLookupState& state, const EwaTexelAccess& access);
    TexColor ewaAccumulate(const EwaLookupState& state) {
        return ewaAccumulate(state, texelAccess());
    }
    EwaTexelAccess texelAccess() {
        EwaTexelAccess a;
        a.buffer = this;
        a.converter = &texelConverter;
        if constexpr (P == 1) {
            a.tileCache = tileCache;
            a.threadManager = threadManager.load(std::memory_order_relaxed);
        }
        return a;
    }

    // The kernel of the interpolated lookups at one level, for normalised coordinates from
    // TextureWindow::uvToUnit; the level is clamped into the buffer's range.
    TexColor lookupAtLevelImpl(double u, double v, int level, int wrap);
    // A K x K block of decoded texels from column x0 and row y0 (wrapped or clamped per axis),
    // row by row, building the level first; false when the level has no texels.
    template <int K>
    bool fetchBlock(int x0, int y0, int tileU, int tileV, int level, int threadIndex, float* out);
    bool getTexelBlock2x2(int x0, int y0, int tileU, int tileV, int level, int thread, float* out) {
        return fetchBlock<2>(x0, y0, tileU, tileV, level, thread, out);
    }
    bool getTexelBlock3x3(int x0, int y0, int tileU, int tileV, int level, int thread, float* out) {
        return fetchBlock<3>(x0, y0, tileU, tileV, level, thread, out);
    }
    bool getTexelBlock4x4(int x0, int y0, int tileU, int tileV, int level, int thread, float* out) {
        return fetchBlock<4>(x0, y0, tileU, tileV, level, thread, out);
    }
    // File-backed: the K x K texels of the given columns and rows of a level, decoded after the
    // tiles are released. A block within one tile pins at most that tile; otherwise each
    // distinct tile is touched or pinned once. Without a cache, or for a level the cache never
    // registered, the block is (0, 0, 0, 0) colours and the cache is not called. False only for
    // a level outside the tables.
    template <int K>
    bool getTiledTexelBlock(const int* cols, const int* rows, int level, int threadIndex,
                            float* out);
    bool getTiledTexelBlock2x2(const int* cols, const int* rows, int level, int thread,
                               float* out) {
        return getTiledTexelBlock<2>(cols, rows, level, thread, out);
    }
    bool getTiledTexelBlock3x3(const int* cols, const int* rows, int level, int thread,
                               float* out) {
        return getTiledTexelBlock<3>(cols, rows, level, thread, out);
    }
    bool getTiledTexelBlock4x4(const int* cols, const int* rows, int level, int thread,
                               float* out) {
        return getTiledTexelBlock<4>(cols, rows, level, thread, out);
    }
    // File-backed: texel (x, y) of a level (wrapped or clamped per axis), decoded; (0, 0, 0, 0)
    // before the level set-up, on a missing level or without a cache.
    float* fetchTexel(float* out, int x, int y, int level, int tileU, int tileV);
    // The calling thread's index for the tile cache: the buffer's manager's, -1 without one.
    int cacheThreadIndex() {
        ThreadManager* m = threadManager.load(std::memory_order_relaxed);
        return m ? m->getThreadIndex() : -1;
    }

    // BmpFloatBufCheckPixels
    int checkOpacity() override;
    int checkIfMonochrome() override;

    // Replaces the level tables by level 0 alone (built in memory, not built file-backed).
    void resetLevels();
    // In memory: builds the missing levels 1 to level, each from the one above it, under the
    // buffer lock (callers test the level's built flag first: ensureLevel).
    // File-backed buffers read their levels and build none.
    void buildLevels(int level);
    // In memory: the level's texels are complete on return (unless its storage failed).
    void ensureLevel(int level) {
        if (P == 0 && !levelBuilt[level].load(std::memory_order_acquire)) {
            buildLevels(level);
        }
    }
    // The instantiation's shared thread manager, made on first call.
    static ThreadManager* getThreadManager();
    // The instantiation's shared record (a function-local static: the 38 records meet no
    // static-initialisation-order problem).
    static MipMapBufferStatics& statics();

    // The buffer's state. Lookups read it from many threads once set-up is done.
    LevelImage* level0Image = nullptr; // owned; also levelImages[0]
    int32_t m_width = 0;
    int32_t m_height = 0;
    float unitFactor = 1.0f;
    int32_t numLevels = 0;
    int32_t* levelPixelCounts = nullptr;
    int32_t* levelWidths = nullptr;
    int32_t* levelHeights = nullptr;
    LevelImage** levelImages = nullptr; // owned with the images
    // Written with release after a level is complete, read with acquire.
    std::atomic<int32_t>* levelBuilt = nullptr;
    // Guards lazy level building and the Gaussian table.
    CriticalSection lock{0};
    int32_t interpolation = kInterpBilinear;
    int32_t maxResolution = 0;
    int32_t firstUsableLevel = -1;
    int32_t filterKind = kFilterBox;
    FilterParams filterParams;
    GaussFilterTable gaussTable;
    std::atomic<int32_t> gaussTableReady{0};
    TextureWindow window;
    MipMapTileLoaderParams* tileLoader = nullptr; // owned by the file-backed leaves
    TileAllocator* tileAllocator = nullptr;
    TextureTileCache* tileCache = nullptr;
    // Not owned; filled with the shared manager by the first parallel job when null.
    std::atomic<ThreadManager*> threadManager{nullptr};
    TexelConverter texelConverter;

    // The buffer's manager, the instantiation's shared one when it has none.
    ThreadManager* jobManager();

    // File-backed: what the levels read of the buffer; their registration's user data.
    struct LevelOwner final : TiledLevelOwner {
        MipMapBuffer* buffer = nullptr;
        MipMapTileLoaderParams* tiledLevelLoader() override { return buffer->tileLoader; }
        void tiledLevelSized(int level, int width, int height) override;
    };
    LevelOwner levelOwner;
    // File-backed: the loader's file name, owned here.
    std::unique_ptr<char[]> tileLoaderFileName;
    // File-backed: set by the first load and by freeMem. The loader then holds (or has
    // released) one file's data, so a further load is refused.
    bool tileLoaderSpent = false;

protected:
    // The file-backed leaves' share of their destruction: the file-backed freeMem while the
    // tile loader still exists, then the loader.
    void destroyTileLoader();

private:
    template <class Predicate>
    int scanLevel0();
    template <int Q = P>
    void buildMemoryLevels(int level);
    void countInstance();
    void freeLevelTables();
};

template <class T>
class MipMapBmpBuf final : public MipMapBuffer<T, 0> {
public:
    MipMapBmpBuf(ThreadManager* threadManager, GammaConverter* gamma)
        : MipMapBuffer<T, 0>(threadManager, gamma) {}
    const char* getClassName(char* text, int length) const override;
    ErrorCode readHeader() override { return ErrorCode(); }
    MipMapBmpFloatBuf* createReduced(int alphaIsLuminance) override;

private:
    // A 24-bit buffer's mono copy (of the same signedness and alpha rule); the caller has
    // checked that its channels are equal.
    MipMapBmpFloatBuf* createMonoCopy();
    // A 32-bit 8-bit-per-channel buffer's copy without alpha: mono when its channels are equal,
    // else 24-bit; none when it is not opaque.
    MipMapBmpFloatBuf* createReduced8Bit(bool maya);
};

template <class T>
class MipMapTIFBuf final : public MipMapBuffer<T, 1> {
public:
    explicit MipMapTIFBuf(const BitmapBufferParams& params);
    ~MipMapTIFBuf() override { this->destroyTileLoader(); }
    const char* getClassName(char* text, int length) const override;
    ErrorCode readHeader() override;
};

template <class T>
class MipMapEXRBuf final : public MipMapBuffer<T, 1> {
public:
    static_assert(kHasExrBuffer<T>, "no OpenEXR buffer for this pixel type");
    explicit MipMapEXRBuf(const BitmapBufferParams& params);
    ~MipMapEXRBuf() override { this->destroyTileLoader(); }
    const char* getClassName(char* text, int length) const override;
    ErrorCode readHeader() override;
};

// The instantiations live in the library's instantiation files.
// clang-format off
#define KOVA_TEXTURE_BLOCK_FETCHES(T, P, EXTERN)                                                   \
    EXTERN template bool MipMapBuffer<T, P>::fetchBlock<2>(int, int, int, int, int, int, float*);  \
    EXTERN template bool MipMapBuffer<T, P>::fetchBlock<3>(int, int, int, int, int, int, float*);  \
    EXTERN template bool MipMapBuffer<T, P>::fetchBlock<4>(int, int, int, int, int, int, float*);  \
    EXTERN template bool MipMapBuffer<T, P>::getTiledTexelBlock<2>(const int*, const int*, int,    \
                                                                   int, float*);                   \
    EXTERN template bool MipMapBuffer<T, P>::getTiledTexelBlock<3>(const int*, const int*, int,    \
                                                                   int, float*);                   \
    EXTERN template bool MipMapBuffer<T, P>::getTiledTexelBlock<4>(const int*, const int*, int,    \
                                                                   int, float*);
#define KOVA_TEXTURE_MEMORY_BUFFER(T, EXTERN)                                                      \
    EXTERN template class MipMapBuffer<T, 0>;                                                      \
    EXTERN template class MipMapBmpBuf<T>;                                                         \
    KOVA_TEXTURE_BLOCK_FETCHES(T, 0, EXTERN)
#define KOVA_TEXTURE_TIFF_BUFFER(T, EXTERN)                                                        \
    EXTERN template class MipMapBuffer<T, 1>;                                                      \
    EXTERN template class MipMapTIFBuf<T>;                                                         \
    KOVA_TEXTURE_BLOCK_FETCHES(T, 1, EXTERN)
#define KOVA_TEXTURE_EXR_BUFFER(T, EXTERN) EXTERN template class MipMapEXRBuf<T>;

#define KOVA_TEXTURE_FOR_MEMORY_TYPES(X, A)                                                        \
    X(RGB32Bmp, A)                                                                                 \
    X(RGB32BmpSigned, A)                                                                           \
    X(RGB24Bmp, A)                                                                                 \
    X(RGB24BmpMaya, A)                                                                             \
    X(RGB24BmpSigned, A)                                                                           \
    X(RGB24BmpMayaSigned, A)                                                                       \
    X(RGB64Bmp, A)                                                                                 \
    X(RGB64BmpSigned, A)                                                                           \
    X(AColorBmp, A)                                                                                \
    X(HalfBmp, A) X(RGBE32Bmp<0>, A) X(RGBE32Bmp<1>, A) X(MonoFPBmp, A) X(MonoFPBmpMaya, A)        \
        X(MonoHalfBmp, A) X(MonoHalfBmpMaya, A) X(MonoU8Bmp, A) X(MonoU8BmpMaya, A)                \
            X(MonoS8Bmp, A) X(MonoS8BmpMaya, A)
#define KOVA_TEXTURE_FOR_TIFF_TYPES(X, A)                                                          \
    X(RGB32Bmp, A)                                                                                 \
    X(RGB32BmpSigned, A)                                                                           \
    X(RGB24Bmp, A)                                                                                 \
    X(RGB24BmpMaya, A)                                                                             \
    X(RGB24BmpSigned, A)                                                                           \
    X(RGB24BmpMayaSigned, A)                                                                       \
    X(RGB64Bmp, A)                                                                                 \
    X(RGB64BmpSigned, A)                                                                           \
    X(AColorBmp, A)                                                                                \
    X(HalfBmp, A) X(MonoFPBmp, A) X(MonoFPBmpMaya, A) X(MonoHalfBmp, A) X(MonoHalfBmpMaya, A)      \
        X(MonoU8Bmp, A) X(MonoU8BmpMaya, A) X(MonoS8Bmp, A) X(MonoS8BmpMaya, A)
#define KOVA_TEXTURE_FOR_EXR_TYPES(X, A)                                                           \
    X(AColorBmp, A)                                                                                \
    X(HalfBmp, A) X(MonoFPBmp, A) X(MonoFPBmpMaya, A) X(MonoHalfBmp, A) X(MonoHalfBmpMaya, A)

#define KOVA_TEXTURE_EXTERN extern
KOVA_TEXTURE_FOR_MEMORY_TYPES(KOVA_TEXTURE_MEMORY_BUFFER, KOVA_TEXTURE_EXTERN)
KOVA_TEXTURE_FOR_TIFF_TYPES(KOVA_TEXTURE_TIFF_BUFFER, KOVA_TEXTURE_EXTERN)
KOVA_TEXTURE_FOR_EXR_TYPES(KOVA_TEXTURE_EXR_BUFFER, KOVA_TEXTURE_EXTERN)
// clang-format on

} // namespace KUtils
