/*
 * Formats and extends an exception message held in a fixed array inside the object, so each copy
 * carries its own text. The array starts zero-filled, which makes a null format give an empty
 * message.
 */
#include "core/exception_msg.h"

#include <cstdio>
#include <cstring>

namespace KUtils {

ExceptionMsg::ExceptionMsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (format) {
        std::vsnprintf(m_text, kCapacity, format, args);
    }
    va_end(args);
    m_text[kCapacity - 1] = 0;
}

ExceptionMsg ExceptionMsg::formatV(const char* format, va_list args) {
    // The Raw tag selects the constructor that formats nothing, since a va_list cannot be passed
    // on through "...".
    ExceptionMsg e{Raw{}};
    if (format) {
        std::vsnprintf(e.m_text, kCapacity, format, args);
    }
    e.m_text[kCapacity - 1] = 0;
    return e;
}

ExceptionMsg::ExceptionMsg(const ExceptionMsg& other) {
    std::memcpy(m_text, other.m_text, kCapacity);
}

ExceptionMsg& ExceptionMsg::operator=(const ExceptionMsg& other) {
    if (this != &other) {
        std::memcpy(m_text, other.m_text, kCapacity);
    }
    return *this;
}

ExceptionMsg::~ExceptionMsg() = default;

const char* ExceptionMsg::getMessage() const {
    return m_text;
}

void ExceptionMsg::append(const char* text) {
    if (!text) {
        return;
    }
    size_t used = std::strlen(m_text);
    // One byte stays reserved for the terminator: with 1020 characters used, 3 more fit.
    size_t room = kCapacity - 1 - used;
    size_t n = std::strlen(text);
    if (n > room) {
        n = room;
    }
    std::memcpy(m_text + used, text, n);
    m_text[used + n] = 0;
}

} // namespace KUtils
