/*
 * Tries the loader whose extension matches the path, then, after an error or without a match, the
 * loader of the row that content detection finds. Both attempts go through loadWithRow and share
 * one sink and one info record, which is cleared once at the start.
 */
#include "core/image/load_image_file.h"

#include "core/error_code.h"
#include "core/image/image_detect.h"
#include "core/image/image_format_table.h"
#include "core/image/psd/psd_loader.h"
#include "core/text_encoding.h"

namespace KUtils {

namespace {

ErrorCode loadWithRow(int row, const char* path, const char* psdLayer, const char* psdAlpha,
                      ImgBuffer* sink, IMGINFO* info) {
    const ImageFormatRow& format = ImageFormatTable[row];
    // PSD is handled apart because the table's fileLoader signature has no place for the layer and
    // alpha names.
    if (format.formatId == kImageFormatPSD) {
        return LoadPSDFile(path, psdLayer, psdAlpha, sink, info);
    }
    return format.fileLoader(path, sink, info);
}

} // namespace

ErrorCode LoadImageFile(const char* path, const char* psdLayer, const char* psdAlpha,
                        ImgBuffer* sink, IMGINFO* info) {
    if (info) {
        info->setAllZero();
    }
    if (!fileExistsUtf8(path)) {
        return makeErrorCode("LoadImageFile", IMG_CANNOT_OPEN, "Failed to open file: no such file");
    }
    // Detected rows below 0 return early, so -1 can never equal one.
    int triedRow = -1;
    ErrorCode first;
    for (int row = 0; row < kImageFormatCount; ++row) {
        if (extensionMatches(path, ImageFormatTable[row].extensions)) {
            first = loadWithRow(row, path, psdLayer, psdAlpha, sink, info);
            if (first.getCode(0) == 0) {
                return first;
            }
            triedRow = row;
            // Later rows with the same extension are not tried.
            break;
        }
    }
    ErrorCode detection;
    const int row = detectImageTypeInternal(&detection, path);
    if (row < 0) {
        return detection;
    }
    if (row == triedRow) {
        return first; // the same loader does not run twice
    }
    return loadWithRow(row, path, psdLayer, psdAlpha, sink, info);
}

} // namespace KUtils
