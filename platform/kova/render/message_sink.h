// The renderer core's log object as the modules see it: printf-style information,
// error and report lines, a material's log lines, and the request to abort the running render.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace KUtils {

class KovaMessageSink {
public:
    virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void error(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void report(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void abortRender(int code) = 0;
    // A material's line to the render's log, and one with a level and a code; safe from the
    // render threads. The base passes both on as information.
    virtual void message(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        info("%s", text);
    }
    virtual void levelMessage(int level, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        info("level %d code %d: %s", level, code, text);
    }

protected:
    ~KovaMessageSink() = default;
};

} // namespace KUtils
