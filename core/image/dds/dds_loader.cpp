/*
 * Passes readDDS to loadImageFile as the reader for a path and translates its status into an
 * ImgErrorCode; the header variant passes no sink, so readDDS stops once the record is filled.
 */
#include "core/image/dds/dds_loader.h"

#include "core/image/dds/dds_reader.h"
#include "core/image/image_file.h"

namespace KUtils {

ImgErrorCode ddsStatusToImgErrorCode(int status) {
    switch (status) {
    case kDDSSuccess:
        return IMG_NO_ERROR;
    case kDDSReadFailed:
        return IMG_READ_ERROR;
    case kDDSBadData:
        return IMG_FORMAT_ERROR;
    case kDDSUnsupported:
        return IMG_NOT_SUPPORTED;
    // kDDSNoBuffer has no case, so a sink that cannot allocate ends here.
    default:
        return IMG_INTERNAL_ERROR;
    }
}

namespace {

ImgErrorCode readDDSFile(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    return ddsStatusToImgErrorCode(readDDS(file, sink, info));
}

} // namespace

ErrorCode LoadDDSFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readDDSFile>(path, "LoadDDSFile", sink, info);
}

ErrorCode LoadDDSHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readDDSFile>(path, "LoadDDSHeader", nullptr, info);
}

} // namespace KUtils
