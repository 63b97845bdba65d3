// The caller's record for the buffer factory. The buffers copy the pointers they use and own
// none of the objects behind them.
#pragma once

#include <cstdint>

namespace KUtils {

class TextureTileCache;
class ThreadManager;
class TileAllocator;
class GammaConverter;
class RenderLog;

struct BitmapBufferParams {
    TextureTileCache* tileCache = nullptr;    // file-backed buffers' tile cache
    ThreadManager* threadManager = nullptr;   // every buffer's pool; null: the shared one
    TileAllocator* tileAllocator = nullptr;   // file-backed buffers' tile memory
    void* tileLoaderArg = nullptr;            // handed to the tile loader's constructor
    int32_t mayaAlpha = 0;                    // nonzero: the "Maya" pixel type where one exists
    int32_t maxResolution = 0;                // file-backed: the finest level's larger side
    GammaConverter* gammaConverter = nullptr; // every buffer's colour transfer
    RenderLog* logger = nullptr;              // receives the factory's line when not null
};

} // namespace KUtils
