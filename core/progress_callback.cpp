/*
 * Implements the total counter and the text messages of the progress interface. Texts built here
 * are finished first and then go through message to the virtual messageV with the format "%s", so
 * a subclass that overrides messageV alone receives them all. The total is a single atomic, so
 * threads can change it without a lock.
 */
#include "core/progress_callback.h"

#include "core/string_builder.h"

#include <cstdio>

namespace KUtils {

ProgressCallback::~ProgressCallback() = default;

int32_t ProgressCallback::resetTotal() {
    m_total.store(0);
    return 1;
}

int32_t ProgressCallback::setTotal(int32_t n) {
    // The exchange stores the new total and fetches the old one in one step, so no other thread's
    // change is lost between the two. setTotal(0) stores 1.
    return m_total.exchange(n > 1 ? n : 1);
}

int32_t ProgressCallback::getTotal() {
    return m_total.load();
}

void ProgressCallback::addToTotal(int32_t n) {
    // There is no lower bound here, unlike in setTotal: a negative n can take the total below 1.
    m_total.fetch_add(n);
}

void ProgressCallback::message(int a, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    messageV(a, level, format, args);
    va_end(args);
}

ProgressCallback& ProgressCallback::textMessage(const char* text) {
    message(0, kLevelInformation, "%s", text ? text : "");
    return *this;
}

void ProgressCallback::sendFormatted(int level, const char* format, va_list args) {
    char stack[512];
    // The first vsnprintf uses up its argument list, so it runs on a copy and args stays unread
    // for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(stack, sizeof stack, format ? format : "", copy);
    va_end(copy);
    if (n < 0) {
        stack[0] = 0;
    }
    // n leaves out the terminator: 511 characters still fit, 512 go to the heap. The cast keeps
    // the comparison signed, so a failed format with n below 0 also ends here, as an empty text.
    if (n < int(sizeof stack)) {
        message(0, level, "%s", stack);
        return;
    }
    // Longer texts grow on the heap and arrive whole.
    StringBuilder text(int64_t(n) + 1);
    text.reserve(int64_t(n) + 1);
    // format cannot be null here: a null one was measured as "" and gave n = 0.
    std::vsnprintf(const_cast<char*>(text.text()), size_t(n) + 1, format, args);
    message(0, level, "%s", text.text());
}

// A variadic function cannot pass its own "..." on, so each level gets a body that turns it into a
// va_list first.
#define KOVA_PROGRESS_FORMATTED(name, level)                                                       \
    void ProgressCallback::name(const char* format, ...) {                                         \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        sendFormatted(level, format, args);                                                        \
        va_end(args);                                                                              \
    }

KOVA_PROGRESS_FORMATTED(debug, kLevelDebug)
KOVA_PROGRESS_FORMATTED(warning, kLevelWarning)
KOVA_PROGRESS_FORMATTED(error, kLevelError)
KOVA_PROGRESS_FORMATTED(information, kLevelInformation)

#undef KOVA_PROGRESS_FORMATTED

void ProgressCallback::errorChain(const ErrorCode& error) {
    if (!error.info) {
        message(0, 0, "%s", "No error");
        return;
    }
    bool first = true;
    for (const ErrorInfo* r = error.info; r; r = r->next) {
        // Buffer and builder are made anew for each record, so each sink call carries one record's
        // text only.
        char stack[500];
        StringBuilder text(stack, sizeof stack, StringBuilder::kExternal);
        if (!first) {
            text.append("  ");
        }
        if (r->function) {
            text.append("[").append(r->function).append("] ");
        }
        text.appendInt(r->code);
        if (r->text[0]) {
            text.append(": ").append(r->text);
        }
        message(0, 0, "%s", text.text());
        first = false;
    }
}

} // namespace KUtils
