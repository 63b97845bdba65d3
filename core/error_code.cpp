/*
 * Keeps errors as a linked chain of reference-counted records, newest first, where no record means
 * no error. An ErrorCode holds one reference to its first record and each record holds one to the
 * next, so copies share a chain and a new error simply goes in front. Readers walk from the front,
 * with index 0 the latest error. If memory for a record runs out, that error is dropped instead of
 * failing the caller.
 */
#include "core/error_code.h"

#include "core/string_builder.h"
#include "platform/os/file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace KUtils {

namespace {

// Formatted texts are cut to 510 characters: the formatter gets one byte less than the record.
constexpr int kFormatSize = ErrorInfo::kTextSize - 1;

// The function name is kept as a pointer, not copied, so it must outlive the record, as a string
// literal does. The count starts at 1 for the caller.
ErrorInfo* newRecord(const char* function, int code) {
    auto* record = static_cast<ErrorInfo*>(std::malloc(sizeof(ErrorInfo)));
    if (!record) {
        return nullptr;
    }
    record->function = function;
    record->text[0] = 0;
    record->code = code;
    record->next = nullptr;
    // Must match the malloc above, since releaseChain frees the record through this pointer.
    record->release = std::free;
    record->refCount = 1;
    return record;
}

ErrorInfo* newFormattedRecord(const char* function, int code, const char* format, va_list args) {
    ErrorInfo* record = newRecord(function, code);
    if (record && format) {
        std::vsnprintf(record->text, kFormatSize, format, args);
    }
    return record;
}

// Gives up one reference to the first record and goes on only while records die. If A is r2 -> r1
// and B also holds r1, releasing A frees r2, lowers r1 from 2 to 1 and stops, leaving B's chain
// whole.
void releaseChain(ErrorInfo* record) noexcept {
    while (record) {
        if (record->refCount-- != 1) {
            return;
        }
        // Read before the release, after which the record is gone.
        ErrorInfo* next = record->next;
        record->next = nullptr;
        record->release(record);
        record = next;
    }
}

// A negative index or one past the end gives null, which the getters turn into 0 or a null
// pointer.
const ErrorInfo* nth(const ErrorInfo* record, int n) noexcept {
    if (n < 0) {
        return nullptr;
    }
    while (record && n-- > 0) {
        record = record->next;
    }
    return record;
}

} // namespace

ErrorCode::ErrorCode(const char* function, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    info = newFormattedRecord(function, code, format, args);
    va_end(args);
}

ErrorCode::ErrorCode(const ErrorCode& other) noexcept : info(other.info) {
    if (info) {
        ++info->refCount;
    }
}

ErrorCode::ErrorCode(ErrorCode&& other) noexcept : info(other.info) {
    other.info = nullptr;
}

ErrorCode& ErrorCode::operator=(const ErrorCode& other) noexcept {
    // The new reference is taken before the old one is dropped. In a self-assignment the other
    // order could free the very records being assigned.
    ErrorInfo* taken = other.info;
    if (taken) {
        ++taken->refCount;
    }
    releaseChain(info);
    info = taken;
    return *this;
}

ErrorCode& ErrorCode::operator=(ErrorCode&& other) noexcept {
    // Without this check a self-move would release the chain and leave the object empty.
    if (this != &other) {
        releaseChain(info);
        info = other.info;
        other.info = nullptr;
    }
    return *this;
}

ErrorCode::~ErrorCode() {
    releaseChain(info);
}

void ErrorCode::addError(const char* function, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    addErrorV(function, code, format, args);
    va_end(args);
}

void ErrorCode::addErrorV(const char* function, int code, const char* format, va_list args) {
    ErrorInfo* record = newFormattedRecord(function, code, format, args);
    if (!record) {
        return;
    }
    record->next = info; // the new record takes over this ErrorCode's reference
    info = record;
}

// Puts copies of other's records in front, in their order: r2, r1 before q gives r2, r1, q. Copies
// are needed because linking other's last record to this chain would change it for everyone
// sharing it. info changes only after the loop, so other may be this object.
void ErrorCode::prependErrors(const ErrorCode& other) {
    ErrorInfo* first = nullptr;
    ErrorInfo* last = nullptr;
    for (const ErrorInfo* source = other.info; source; source = source->next) {
        ErrorInfo* copy = newRecord(source->function, source->code);
        if (!copy) {
            // The records copied so far are still put in front; the rest are left out.
            break;
        }
        std::strncpy(copy->text, source->text, ErrorInfo::kTextSize - 1);
        copy->text[ErrorInfo::kTextSize - 1] = 0;
        if (last) {
            last->next = copy;
        } else {
            first = copy;
        }
        last = copy;
    }
    if (last) {
        last->next = info;
        info = first;
    }
}

int ErrorCode::getCode(int n) const noexcept {
    const ErrorInfo* record = nth(info, n);
    return record ? record->code : 0;
}

const char* ErrorCode::getFunction(int n) const noexcept {
    const ErrorInfo* record = nth(info, n);
    return record ? record->function : nullptr;
}

const char* ErrorCode::getText(int n) const noexcept {
    const ErrorInfo* record = nth(info, n);
    return record ? record->text : nullptr;
}

int ErrorCode::count() const noexcept {
    int n = 0;
    for (const ErrorInfo* record = info; record; record = record->next) {
        ++n;
    }
    return n;
}

// Joins the records newest first, for example "[load] 3: no header | 2". The brackets are left out
// without a function name, and the colon without a text.
CharString ErrorCode::toCharString() const {
    if (!info) {
        return CharString("No error");
    }
    StringBuilder text(128, 1.7f);
    for (const ErrorInfo* record = info; record; record = record->next) {
        if (record != info) {
            text.append(" | ");
        }
        if (record->function) {
            text.append("[").append(record->function).append("] ");
        }
        text.appendInt(record->code);
        if (record->text[0]) {
            text.append(": ").append(record->text);
        }
    }
    return text.toCharString();
}

void ErrorCode::format(char* buffer, int size) const {
    if (!buffer || size < 1) {
        return;
    }
    if (!info) {
        safeSnprintf(buffer, size, "%s", "No error"); // cut to size - 1
        return;
    }
    buffer[0] = 0;
    int length = 0;
    // Another record needs at least 2 bytes, one character and the terminator.
    for (const ErrorInfo* record = info; record && size - length >= 2; record = record->next) {
        if (record != info) {
            safeSnprintf(buffer + length, size - length, " | ");
            // Measured because a cut separator answers -1: with 3 bytes left, " | " becomes " |"
            // and adds 2.
            length += int(std::strlen(buffer + length));
        }
        if (record->function) {
            const int n = safeSnprintf(buffer + length, size - length, "[%s] ", record->function);
            if (n < 0) {
                // A piece that doesn't fit is removed whole by ending the text where it began, and
                // the later records are skipped.
                buffer[length] = 0;
                return;
            }
            length += n;
        }
        const int n =
            record->text[0]
                ? safeSnprintf(buffer + length, size - length, "%d: %s", record->code, record->text)
                : safeSnprintf(buffer + length, size - length, "%d", record->code);
        if (n < 0) {
            buffer[length] = 0;
            return;
        }
        length += n;
    }
}

namespace {

ErrorCode makeFormatted(const char* function, int code, const char* format, va_list args) {
    char text[ErrorInfo::kTextSize] = {};
    if (format) {
        std::vsnprintf(text, kFormatSize, format, args);
    }
    // The finished text goes in as an argument, so a percent sign in it is not read as a
    // directive.
    return ErrorCode(function, code, "%s", text);
}

} // namespace

ErrorCode makeErrorCode(const char* function, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ErrorCode result = makeFormatted(function, code, format, args);
    va_end(args);
    return result;
}

ErrorCode makeError(const char* function, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ErrorCode result = makeFormatted(function, code, format, args);
    va_end(args);
    return result;
}

ErrorCode& makeErrorWithCause(ErrorCode& out, ErrorCode& cause, const char* function, int code,
                              const char* format, ...) {
    // Moved to a local first, so out and cause may be the same object. The new error then goes in
    // front of the cause, and a separate cause is left empty.
    ErrorCode chain = std::move(cause);
    va_list args;
    va_start(args, format);
    chain.addErrorV(function, code, format, args);
    va_end(args);
    out = std::move(chain);
    return out;
}

const char* getImgErrorText(unsigned code) {
    static const char* const kTexts[] = {
        "no error",
        "cannot open file",
        "error reading file",
        "error in file format",
        "cannot allocate memory",
        "format is not supported",
        "internal error",
        "error writing file",
    };
    // The unsigned comparison also covers negative codes: -1 arrives as 4294967295 and gives
    // "unknown error".
    return code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : "unknown error";
}

ErrorCode makeImgErrorCode(int code) {
    if (code == 0) {
        return ErrorCode();
    }
    return ErrorCode(nullptr, code, "%s", getImgErrorText(unsigned(code)));
}

CharString getSystemErrorText(unsigned long code) {
    if (code == 0) {
        return CharString();
    }
    char stack[128];
    StringBuilder text(stack, sizeof stack, 0);
    text.appendf("(%lu) ", code);
    // unsigned long may have 64 bits. Narrowing 4294967298 would fetch the message of code 2, so
    // larger codes show only their number.
    if (code <= 0xFFFFFFFFul) {
        text.append(KovaOS::getSystemMessage(uint32_t(code)));
    }
    return text.toCharString();
}

// Answers the characters written, or -1 when the text was cut or could not be formatted. With size
// 5, "abcd" gives 4, while "abcde" leaves "abcd" in the buffer and gives -1, so callers must not
// add the result to a length unchecked.
int safeSnprintf(char* buffer, int size, const char* format, ...) {
    if (!buffer || size <= 0) {
        return 0;
    }
    buffer[size - 1] = 0;
    if (!format) {
        buffer[0] = 0;
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size_t(size), format, args);
    va_end(args);
    buffer[size - 1] = 0;
    if (n < 0 || n >= size) {
        return -1;
    }
    return n;
}

} // namespace KUtils
