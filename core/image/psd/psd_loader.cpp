/*
 * Loads a Photoshop document into an image buffer, or only its size into an info record. The
 * reader does the parsing and drawing; this code converts the names, sizes the sink, copies the
 * finished canvas as floats and translates statuses into error codes. The sink is sized from
 * inside the read, through a callback, and freed again if the read then fails.
 */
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
    // The sink takes the document size before the reader allocates anything of that size, so
    // its limit applies first.
    bool allocated = false;
    int sizedWidth = -1, sizedHeight = -1;
    // Runs right after the header is checked. Returning false makes the read stop with
    // kPSDNoMemory.
    psd.acceptSize = [&](uint32_t width, uint32_t height) {
        sizedWidth = int(width);
        sizedHeight = int(height);
        sink->setSize(sizedWidth, sizedHeight);
        allocated = sink->allocMem() != 0;
        return allocated;
    };
    const int status = readPSD(path, psdTextFromUtf8(psdLayer), psdTextFromUtf8(psdAlpha), psd);
    if (status != kPSDSuccess) {
        // Memory is freed only if the callback obtained it; a file that could not be opened never
        // gets that far.
        if (allocated) {
            sink->freeMem();
        }
        return makeImgErrorCode(psdStatusToImgErrorCode(status));
    }
    const PSDPlanes& canvas = psd.canvas;
    const int width = int(canvas.rect.width()), height = int(canvas.rect.height());
    // The canvas decides the final size; the sink is allocated anew only when it differs from the
    // header's.
    if (width != sizedWidth || height != sizedHeight) {
        sink->setSize(width, height);
        if (!sink->allocMem()) {
            return makeImgErrorCode(IMG_NO_MEMORY);
        }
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
    // Code 0 with a text: the image is usable, but the first warning travels with it.
    return makeErrorCode("LoadPSDFile", IMG_NO_ERROR, "%s", text.c_str());
}

ErrorCode LoadPSDHeader(const char* path, IMGINFO* info) {
    FILE* file = fopenUtf8WithRetry(path, "rb");
    if (!file) {
        return makeImgErrorCode(IMG_CANNOT_OPEN);
    }
    // Closes the file on every way out from here on.
    ImageFileCloser closer{file};
    int width = 0, height = 0;
    const int status = readPSDSize(file, width, height);
    if (status == kPSDSuccess) {
        fillInfo(info, width, height);
    }
    return makeImgErrorCode(psdStatusToImgErrorCode(status));
}

} // namespace KUtils
