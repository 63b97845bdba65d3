#include "core/image/dds/dds_loader.h"

#include "core/image/dds/dds_reader.h"
#include "core/image/image_file.h"

namespace KUtils {

int ddsStatusToImgErrorCode(int status) {
    switch (status) {
    case kDDSSuccess:
        return IMG_NO_ERROR;
    case kDDSReadFailed:
        return IMG_READ_ERROR;
    case kDDSBadData:
        return IMG_FORMAT_ERROR;
    case kDDSUnsupported:
        return IMG_NOT_SUPPORTED;
    default:
        return IMG_INTERNAL_ERROR;
    }
}

ErrorCode LoadDDSFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return withImageFile(path, "LoadDDSFile", [&](FILE* file) {
        return makeImgErrorCode(ddsStatusToImgErrorCode(readDDS(file, sink, info)));
    });
}

ErrorCode LoadDDSHeader(const char* path, IMGINFO* info) {
    return withImageFile(path, "LoadDDSHeader", [&](FILE* file) {
        return makeImgErrorCode(ddsStatusToImgErrorCode(readDDS(file, nullptr, info)));
    });
}

} // namespace KUtils
