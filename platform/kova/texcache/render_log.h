// The renderer's log as texture code sees it: one printf-style message, and the call that
// follows a reported problem. Header only.
#pragma once

namespace KUtils {

class RenderLog {
public:
    virtual ~RenderLog() = default;
    // One formatted line (no trailing line break needed).
    virtual void message(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // Called after a message that reports a problem, with 1.
    virtual void done(int value) = 0;
};

} // namespace KUtils
