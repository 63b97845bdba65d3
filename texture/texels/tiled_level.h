// Tiled level images: one mip level of a tiled texture file as a grid of tiles that the tile
// cache loads on demand. TiledArray2D keeps the geometry, the tile table and the colour range;
// MipMapTiledArray2D is the cache resource of a level (its load creates and registers the
// tiles, its unload drops them); CTextureTile<T> is one tile, read from the file by the tile
// loader. TiledAccess is the access protocol every file-backed texel read follows.
#pragma once

#include "core/error_code.h"
#include "core/image/tile_loader_params.h"
#include "core/memory.h"
#include "platform/kova/texcache/texture_tile_cache.h"
#include "platform/kova/texcache/tile_allocator.h"
#include "platform/kova/valloc.h"
#include "texture/texels/level_image.h"
#include "texture/texels/texel_converter.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace KUtils {

template <class T>
class TiledArray2D;

// What a level's load needs of the buffer it belongs to; the buffer registers its levels with
// itself (as this interface) as user data.
class TiledLevelOwner {
public:
    virtual MipMapTileLoaderParams* tiledLevelLoader() = 0;
    // Level `level` now has the size the loader gave it.
    virtual void tiledLevelSized(int level, int width, int height) = 0;

protected:
    ~TiledLevelOwner() = default;
};

// Tile sizes and level sizes beyond these never get tiles (the byte counts are 32-bit).
constexpr int32_t kMaxTileSide = 8192;

template <class T>
class CTextureTile final : public Resource {
public:
    CTextureTile(TiledArray2D<T>* owner, int32_t i) : tileIndex(i), level(owner) {
        parent = owner;
        index = i;
    }
    ~CTextureTile() override { freeTexels(); }

    int canUnload() override { return 1; }
    // Reads the tile through the loader (the user data). A tile already loaded answers 0.
    uint32_t load(TextureTileCache* cache, int threadIndex, void* userData) override;
    // Frees the texels; answers a full tile's bytes, also for a tile that never loaded.
    uint32_t unload(TextureTileCache*, int, void*) override {
        freeTexels();
        return fullBytes();
    }

    uint32_t fullBytes() const;

    T* texels = nullptr;
    int32_t tileIndex = 0;
    TiledArray2D<T>* level = nullptr;

private:
    void freeTexels();
};

template <class T>
class TiledArray2D : public ImgBufferEx<T> {
public:
    TiledArray2D(TileAllocator* tileAllocator, const TexelConverter* texelConverter)
        : allocator(tileAllocator), converter(texelConverter) {
        range.set(kEmptyRangeMin, kEmptyRangeMax);
    }
    ~TiledArray2D() override { freeMem(); }

    int canUnload() override { return 1; }
    uint32_t load(TextureTileCache* cache, int threadIndex, void* userData) override = 0;
    uint32_t unload(TextureTileCache* cache, int threadIndex, void* userData) override = 0;

    void setSize(int w, int h) override {
        width = w;
        height = h;
    }
    int allocMem() override { return 1; }
    // Deletes the tiles (and their texels); the geometry stays.
    void freeMem() override {
        if (tiles) {
            for (int32_t i = 0; i < numTiles; ++i) {
                delete tiles[i];
            }
            delete[] tiles;
            tiles = nullptr;
        }
        tileTexels = 0;
        numTiles = 0;
    }

    // The loader writes each texel of a tile at its place in the level. A texel outside the
    // level or in a tile without texels is dropped.
    void setPixel(unsigned x, unsigned y, uint32_t argb) override {
        if (T* t = writableTexel(x, y)) {
            float col[4];
            setColorPacked(*t, argb, col);
            range.widen(col);
        }
    }
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override {
        if (T* t = writableTexel(x, y)) {
            setColor(*t, rgba);
            range.widen(rgba);
        }
    }
    void updateMinMax(const float* rgba) override { range.widen(rgba); }
    void getMinMax(float* minOut, float* maxOut) const override { range.get(minOut, maxOut); }
    int isEmpty() const override { return tiles == nullptr; }
    // Unchecked: the tile must be pinned or known resident. Null while the level has no tiles
    // or the tile has no texels (read as a zero texel).
    T* texelPtr(unsigned x, unsigned y) override {
        if (!tiles) {
            return nullptr;
        }
        CTextureTile<T>* tile =
            tiles[(y / unsigned(tileHeight)) * unsigned(tilesX) + x / unsigned(tileWidth)];
        if (!tile->texels) {
            return nullptr;
        }
        return tile->texels + (x % unsigned(tileWidth)) +
               (y % unsigned(tileHeight)) * unsigned(tileWidth);
    }
    int64_t memUsage() const override { return 0; }

    // The tile holding texel (x, y) and its index within that tile.
    int32_t tileOf(int x, int y) const { return (y / tileHeight) * tilesX + x / tileWidth; }
    int32_t texelInTile(int x, int y) const {
        return (x % tileWidth) + (y % tileHeight) * tileWidth;
    }
    // Bytes a tile set counts: a tile object and a table entry per tile.
    uint32_t tileSetBytes() const {
        return uint32_t(numTiles) * uint32_t(sizeof(CTextureTile<T>) + sizeof(CTextureTile<T>*));
    }

    int32_t width = 0;
    int32_t height = 0;
    int32_t numTiles = 0;
    int32_t levelIndex = 0;
    int32_t tileTexels = 0;
    int32_t tileWidth = 0;
    int32_t tileHeight = 0;
    int32_t tilesX = 0;
    int32_t tilesY = 0;
    CTextureTile<T>** tiles = nullptr;
    texel_detail::AtomicRange range;
    TileAllocator* allocator = nullptr;
    const TexelConverter* converter = nullptr;

private:
    T* writableTexel(unsigned x, unsigned y) {
        if (!tiles || x >= unsigned(width) || y >= unsigned(height)) {
            return nullptr;
        }
        return texelPtr(x, y);
    }
};

template <class T>
class MipMapTiledArray2D final : public TiledArray2D<T> {
public:
    MipMapTiledArray2D(TileAllocator* tileAllocator, const TexelConverter* texelConverter)
        : TiledArray2D<T>(tileAllocator, texelConverter) {}

    uint32_t load(TextureTileCache* cache, int threadIndex, void* userData) override {
        return initTiles(cache, threadIndex, static_cast<TiledLevelOwner*>(userData));
    }
    uint32_t unload(TextureTileCache* cache, int threadIndex, void*) override {
        return releaseTiles(cache, threadIndex);
    }

    // Creates the level's tiles from the owner's loader and registers each with the cache.
    // The level reads loader record min(index, levelCount - 1), so a one-level file's second
    // level repeats level 0. Answers the tile set's bytes; 0 and no tiles for a geometry that
    // cannot be tiled.
    uint32_t initTiles(TextureTileCache* cache, int threadIndex, TiledLevelOwner* owner);
    // Unregisters and deletes the tiles; answers the bytes initTiles counted.
    uint32_t releaseTiles(TextureTileCache* cache, int threadIndex);
};

// ---------------------------------------------------------------------------------------

template <class T>
uint32_t CTextureTile<T>::fullBytes() const {
    return uint32_t(uint64_t(uint32_t(level->tileTexels)) * sizeof(T));
}

template <class T>
void CTextureTile<T>::freeTexels() {
    if (!texels) {
        return;
    }
    if (level->allocator) {
        level->allocator->free(texels, fullBytes());
    } else {
        vfree(texels);
    }
    texels = nullptr;
}

template <class T>
uint32_t CTextureTile<T>::load(TextureTileCache* cache, int, void* userData) {
    AllocTagScope tag(2);
    if (texels) {
        return 0;
    }
    auto* loader = static_cast<MipMapTileLoaderParams*>(userData);
    RenderLog* log = cache ? cache->getLog() : nullptr;
    const int column = level->tilesX > 0 ? tileIndex % level->tilesX : 0;
    const int row = level->tilesX > 0 ? tileIndex / level->tilesX : 0;
    const char* fileName = loader && loader->fileName ? loader->fileName : "<unknown>";
    const uint32_t bytes = fullBytes();
    void* block = nullptr;
    if (bytes > 0) {
        block = level->allocator ? level->allocator->allocate(bytes) : vmalloc(bytes);
    }
    if (!block) {
        // Reads of a tile without texels take zero texels.
        if (log) {
            log->message("Error loading texture tile (%i, %i) from level %i, file \"%s\": %s",
                         column, row, level->levelIndex, fileName, getImgErrorText(IMG_NO_MEMORY));
            log->done(1);
        }
        return 0;
    }
    std::memset(block, 0, bytes);
    texels = static_cast<T*>(block);
    ErrorCode result;
    if (loader) {
        result = loader->loadTile(column, row, level->levelIndex, level);
    } else {
        result = makeImgErrorCode(IMG_INTERNAL_ERROR);
    }
    if (result.getCode() != 0) {
        std::memset(block, 0, bytes);
        if (log) {
            const char* text = result.getText();
            log->message("Error loading texture tile (%i, %i) from level %i, file \"%s\": %s",
                         column, row, level->levelIndex, fileName, text ? text : "NULL");
            log->done(1);
        }
    } else if constexpr (std::is_same_v<T, AColorBmp> || std::is_same_v<T, MonoFPBmp> ||
                         std::is_same_v<T, MonoFPBmpMaya>) {
        // The float-valued types are stored linear; their decoding applies no transfer.
        if (level->converter && level->converter->forward) {
            level->converter->convertRow(texels, level->tileTexels);
        }
    }
    return bytes;
}

template <class T>
uint32_t MipMapTiledArray2D<T>::initTiles(TextureTileCache* cache, int threadIndex,
                                          TiledLevelOwner* owner) {
    AllocTagScope tag(2);
    if (this->tiles) {
        releaseTiles(cache, threadIndex);
    }
    MipMapTileLoaderParams* loader = owner ? owner->tiledLevelLoader() : nullptr;
    if (!loader || !loader->levels || loader->levelCount <= 0) {
        return 0;
    }
    int32_t record = this->index;
    if (record < 0) {
        record = 0;
    }
    if (record >= loader->levelCount) {
        record = loader->levelCount - 1;
    }
    const TileLevel& lv = loader->levels[record];
    this->tileWidth = loader->tileWidth;
    this->tileHeight = loader->tileHeight;
    this->levelIndex = record;
    this->width = lv.width;
    this->height = lv.height;
    this->freeMem();
    if (this->tileWidth < 1 || this->tileWidth > kMaxTileSide || this->tileHeight < 1 ||
        this->tileHeight > kMaxTileSide || this->width < 1 || this->height < 1) {
        return 0;
    }
    const int64_t across = (int64_t(this->width) + this->tileWidth - 1) / this->tileWidth;
    const int64_t down = (int64_t(this->height) + this->tileHeight - 1) / this->tileHeight;
    if (across * down >= (int64_t(1) << 31)) {
        return 0;
    }
    auto** table = new (std::nothrow) CTextureTile<T>*[size_t(across * down)];
    if (!table) {
        return 0;
    }
    this->tileTexels = this->tileWidth * this->tileHeight;
    this->tilesX = int32_t(across);
    this->tilesY = int32_t(down);
    this->numTiles = int32_t(across * down);
    for (int32_t i = 0; i < this->numTiles; ++i) {
        table[i] = new CTextureTile<T>(this, i);
    }
    this->tiles = table;
    if (cache) {
        for (int32_t i = 0; i < this->numTiles; ++i) {
            cache->registerResource(threadIndex, table[i], loader);
        }
    }
    this->range.set(kEmptyRangeMin, kEmptyRangeMax);
    owner->tiledLevelSized(this->index, this->width, this->height);
    return this->tileSetBytes();
}

template <class T>
uint32_t MipMapTiledArray2D<T>::releaseTiles(TextureTileCache* cache, int threadIndex) {
    const uint32_t bytes = this->tileSetBytes();
    if (this->tiles && cache) {
        for (int32_t i = 0; i < this->numTiles; ++i) {
            cache->unregisterResource(threadIndex, this->tiles[i]);
        }
    }
    this->freeMem();
    return bytes;
}

// The access protocol of one file-backed texel read: the calling thread's bracket (pool
// threads only), the level and then each distinct tile touched or acquired once, and
// everything acquired released, in order, at the end. Without a cache, or for a level the
// cache never registered, there is nothing to acquire and the access is not usable.
template <class T>
class TiledAccess {
public:
    static constexpr int kMaxTiles = 16;

    TiledAccess(TextureTileCache* cache, int threadIndex, TiledArray2D<T>* level)
        : m_cache(cache), m_thread(threadIndex), m_level(level) {
        if (!cache || !level || !level->cacheEntry) {
            m_cache = nullptr;
            return;
        }
        if (threadIndex != -1) {
            cache->beginThread(threadIndex);
        }
        if (!cache->touchTile(level)) {
            cache->acquireResource(threadIndex, level);
            m_levelAcquired = true;
        }
        m_usable = level->tiles != nullptr;
    }
    ~TiledAccess() {
        if (!m_cache) {
            return;
        }
        for (int i = 0; i < m_acquiredCount; ++i) {
            m_cache->releaseResource(m_thread, m_acquired[i], 0);
        }
        if (m_levelAcquired) {
            m_cache->releaseResource(m_thread, m_level, 0);
        }
        if (m_thread != -1) {
            m_cache->endThread(m_thread);
        }
    }
    TiledAccess(const TiledAccess&) = delete;
    TiledAccess& operator=(const TiledAccess&) = delete;

    bool usable() const { return m_usable; }

    // Tile number i, resident until the access ends; each tile is touched or acquired once.
    CTextureTile<T>* tile(int32_t i) {
        CTextureTile<T>* t = m_level->tiles[i];
        for (int k = 0; k < m_seenCount; ++k) {
            if (m_seen[k] == t) {
                return t;
            }
        }
        if (!m_cache->touchTile(t)) {
            m_cache->acquireResource(m_thread, t);
            if (m_acquiredCount < kMaxTiles) {
                m_acquired[m_acquiredCount++] = t;
            }
        }
        if (m_seenCount < kMaxTiles) {
            m_seen[m_seenCount++] = t;
        }
        return t;
    }

    // The texel (x, y) of the level, or null for a tile without texels.
    const T* texel(int x, int y) {
        CTextureTile<T>* t = tile(m_level->tileOf(x, y));
        return t->texels ? t->texels + m_level->texelInTile(x, y) : nullptr;
    }

private:
    TextureTileCache* m_cache;
    int m_thread;
    TiledArray2D<T>* m_level;
    bool m_levelAcquired = false;
    bool m_usable = false;
    CTextureTile<T>* m_acquired[kMaxTiles];
    int m_acquiredCount = 0;
    CTextureTile<T>* m_seen[kMaxTiles];
    int m_seenCount = 0;
};

} // namespace KUtils
