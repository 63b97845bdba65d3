// The core library's exception: a printf-formatted message of at most 1024 bytes.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace KUtils {

class ExceptionMsg {
public:
    static constexpr size_t kCapacity = 1024;

    explicit ExceptionMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ExceptionMsg(const ExceptionMsg& other);
    ExceptionMsg& operator=(const ExceptionMsg& other);
    virtual ~ExceptionMsg();

    virtual const char* getMessage() const;

    // Appends text within the capacity; the message stays terminated.
    void append(const char* text);

    static ExceptionMsg formatV(const char* format, va_list args);

private:
    struct Raw {};
    explicit ExceptionMsg(Raw) {}

    char m_text[kCapacity] = {};
};

} // namespace KUtils
