// Results of fallible operations: an ErrorCode is empty on success, else a chain of
// reference-counted ErrorInfo records, newest first. Callers put their own record in front of
// the one they received, so the printed form reads from the outermost operation inwards.
// Reference counts are plain integers: an ErrorCode and its copies stay on one thread.
#pragma once

#include "core/char_string.h"

#include <cstdarg>
#include <cstdint>

namespace KUtils {

struct ErrorInfo {
    static constexpr int kTextSize = 512;

    const char* function; // the reporting function; a constant string, not owned; may be null
    char text[kTextSize];
    int32_t code;
    ErrorInfo* next;              // the next older record; this record holds one reference
    void (*release)(void* block); // frees the record (the C runtime's free)
    int32_t refCount;
};

struct ErrorCode {
    ErrorCode() noexcept = default;
    // One record with the printf-formatted text (cut to 510 characters; a null format gives an
    // empty text). Empty when the record cannot be allocated.
    ErrorCode(const char* function, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    ErrorCode(const ErrorCode& other) noexcept;
    ErrorCode(ErrorCode&& other) noexcept;
    ErrorCode& operator=(const ErrorCode& other) noexcept;
    ErrorCode& operator=(ErrorCode&& other) noexcept;
    ~ErrorCode();

    // Puts a new record in front of the ones held (left as it was when allocation fails).
    void addError(const char* function, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void addErrorV(const char* function, int code, const char* format, va_list args);
    // Puts copies of all of other's records, in other's order, in front of this chain. Stops at
    // the first copy that cannot be allocated, keeping the copies made so far.
    void prependErrors(const ErrorCode& other);

    // The code of the n-th record from the newest (0 = newest); 0 when there is none.
    int getCode(int n = 0) const noexcept;
    // The function name and text of the n-th record; null when there is none.
    const char* getFunction(int n = 0) const noexcept;
    const char* getText(int n = 0) const noexcept;
    int count() const noexcept;

    bool isError() const noexcept { return info != nullptr; }
    bool isSuccess() const noexcept { return info == nullptr; }

    // "No error", else each record as "[function] code: text" (name and text only when
    // present), newest first, joined by " | ".
    CharString toCharString() const;
    // The same text into a fixed buffer of size bytes, always terminated: "No error" cut to
    // size - 1; else record by record while 2 bytes remain, a piece that does not fit dropped
    // with everything after it (" | " is cut to the space left). Nothing for size < 1.
    void format(char* buffer, int size) const;

    ErrorInfo* info = nullptr;
};

// One record with the text formatted once (a '%' in the result stays as it is), cut to 510
// characters.
ErrorCode makeErrorCode(const char* function, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same record form, for callers that name it this way.
ErrorCode makeError(const char* function, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Stores in out the chain of cause (which is left empty) with one new record in front of it;
// when that record cannot be allocated, out holds the cause's chain alone. Answers out.
ErrorCode& makeErrorWithCause(ErrorCode& out, ErrorCode& cause, const char* function, int code,
                              const char* format, ...) __attribute__((format(printf, 5, 6)));

// Replaces result's records by one record allocated with malloc and released with free: the
// function pointer as given, the code, the text formatted to at most 511 characters (empty for a
// null format). Result is left empty when malloc fails. Answers result.
ErrorCode& makeErrorInfo(ErrorCode& result, const char* function, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Codes of the image loaders.
enum ImgErrorCode {
    IMG_NO_ERROR = 0,
    IMG_CANNOT_OPEN = 1,
    IMG_READ_ERROR = 2,
    IMG_FORMAT_ERROR = 3,
    IMG_NO_MEMORY = 4,
    IMG_NOT_SUPPORTED = 5,
    IMG_INTERNAL_ERROR = 6,
    IMG_WRITE_ERROR = 7,
};

// "no error" .. "error writing file"; "unknown error" for any other code.
const char* getImgErrorText(unsigned code);
// Empty for 0, else one record without function name holding the code and its text.
ErrorCode makeImgErrorCode(int code);

// "(code) " followed by the system's English message for a Windows error code (its trailing
// line break kept); "(code) " alone when there is no message; empty for 0.
CharString getSystemErrorText(unsigned long code);

// printf-style formatting that always leaves the buffer terminated. Answers the length, or -1
// when formatting failed or the text did not fit whole; 0 without touching anything when
// size <= 0.
int safeSnprintf(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace KUtils
