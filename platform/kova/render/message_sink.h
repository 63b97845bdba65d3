// The renderer core's log object as the modules see it: printf-style information,
// error and report lines, and the request to abort the running render.
#pragma once

namespace KUtils {

class KovaMessageSink {
public:
    virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void error(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void report(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void abortRender(int code) = 0;

protected:
    ~KovaMessageSink() = default;
};

} // namespace KUtils
