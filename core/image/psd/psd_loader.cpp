#include "core/image/psd/psd_loader.h"

#include "core/debug_print.h"
#include "core/image/image_file.h"
#include "core/image/psd/psd_reader.h"

namespace KUtils {

namespace {

void fillInfo(IMGINFO* info, int width, int height) {
    if (info) {
        info->width = width;
        info->height = height;
        info->bitsPerPixel = 32;
        info->channels = 4;
        info->bytesPerPixel = 4;
    }
}

} // namespace

ErrorCode LoadPSDFile(const char* path, const char* psdLayer, const char* psdAlpha, ImgBuffer* sink,
                      IMGINFO* info) {
    PSDFile psd;
    const int status = readPSD(path, psdTextFromUtf8(psdLayer), psdTextFromUtf8(psdAlpha), psd);
    if (status != kPSDSuccess) {
        return makeImgErrorCode(psdStatusToImgErrorCode(status));
    }
    const PSDPlanes& canvas = psd.canvas;
    const int width = int(canvas.rect.width()), height = int(canvas.rect.height());
    sink->setSize(width, height);
    if (!sink->allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            const float rgba[4] = {canvas.red[i] / 255.0f, canvas.green[i] / 255.0f,
                                   canvas.blue[i] / 255.0f, canvas.alpha[i] / 255.0f};
            sink->setPixelFloat(unsigned(x), unsigned(y), rgba);
        }
    }
    fillInfo(info, width, height);
    if (psd.warnings.empty()) {
        return ErrorCode();
    }
    std::string text = psd.warnings[0];
    if (psd.warnings.size() > 1) {
        text += " (and " + std::to_string(psd.warnings.size() - 1) + " more)";
    }
    debugPrintf("LoadPSDFile: %s: %s\n", path, text.c_str());
    return makeErrorCode("LoadPSDFile", IMG_NO_ERROR, "%s", text.c_str());
}

ErrorCode LoadPSDHeader(const char* path, IMGINFO* info) {
    FILE* file = fopenUtf8WithRetry(path, "rb");
    if (!file) {
        return makeImgErrorCode(IMG_CANNOT_OPEN);
    }
    ImageFileCloser closer{file};
    int width = 0, height = 0;
    const int status = readPSDSize(file, width, height);
    if (status == kPSDSuccess) {
        fillInfo(info, width, height);
    }
    return makeImgErrorCode(psdStatusToImgErrorCode(status));
}

} // namespace KUtils
