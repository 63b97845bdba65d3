/*
 * Answers each DDS call with error 5 through one shared helper, leaving path, sink and info
 * unread.
 */
#include "core/image/unsupported_loaders.h"

#include "core/error_code.h"

namespace KUtils {

namespace {
ErrorCode unsupported() {
    return makeImgErrorCode(5);
}
} // namespace

ErrorCode LoadDDSFile(const char*, ImgBuffer*, IMGINFO*) {
    return unsupported();
}
ErrorCode LoadDDSHeader(const char*, IMGINFO*) {
    return unsupported();
}

} // namespace KUtils
