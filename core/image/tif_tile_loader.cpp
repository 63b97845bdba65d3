// The TIFF share of the tile-loader parameters until the TIFF reader lands: the per-file record
// holds only its lock and the owner's context, and tiles answer "format is not supported".
#include "core/critical_section_lock.h"
#include "core/image/tile_loader_params.h"

namespace KUtils {

struct TIFFileData {
    explicit TIFFileData(void* context) : context(context) {}
    CriticalSection lock{kCriticalSectionSpinCount};
    void* context;
    int32_t initialised = 0;
    int32_t currentDirectory = -1;
};

TIFTileLoaderParams::TIFTileLoaderParams(void* context) : fileData(new TIFFileData(context)) {}

TIFTileLoaderParams::~TIFTileLoaderParams() {
    releaseFileData();
}

ErrorCode TIFTileLoaderParams::loadTile(int, int, int, ImgBuffer*) {
    return makeImgErrorCode(IMG_NOT_SUPPORTED);
}

void TIFTileLoaderParams::releaseFileData() {
    delete fileData;
    fileData = nullptr;
}

} // namespace KUtils
