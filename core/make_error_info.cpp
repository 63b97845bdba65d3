/*
 * Builds a single error record in a malloc block from a printf-style format and hands it to the
 * caller's ErrorCode, replacing what that held.
 */
#include "core/error_code.h"

#include <cstdio>
#include <cstdlib>

namespace KUtils {

ErrorCode& makeErrorInfo(ErrorCode& result, const char* function, int code, const char* format,
                         ...) {
    result = ErrorCode();
    auto* record = static_cast<ErrorInfo*>(std::malloc(sizeof(ErrorInfo)));
    if (!record) {
        return result;
    }
    // Only the pointer is stored, so the name must outlive the record.
    record->function = function;
    record->text[0] = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(record->text, sizeof record->text, format, args);
        va_end(args);
    }
    record->code = code;
    record->next = nullptr;
    // Matches the malloc above.
    record->release = std::free;
    record->refCount = 1;
    result.info = record;
    return result;
}

} // namespace KUtils
