// What a parse reports to its caller while it reads: the caller (the renderer core, a tool)
// implements it; the parser only calls it and relies on no result.
#pragma once

#include <cstdint>

namespace KUtils {

class ProgressLog {
public:
    virtual ~ProgressLog() = default;

    // Size of the source that is opened or becomes current again, in KiB.
    virtual void setTotalSize(uint64_t kib) = 0;
    // Bytes read so far from the current source, in KiB: each time the count passes a multiple
    // of 1024 bytes, and when the source becomes current again.
    virtual void setProgress(uint64_t kib) = 0;
    // File name of the source that is opened or becomes current again.
    virtual void setSourceName(const char* name) = 0;
    // Called right after setSourceName.
    virtual void sourceStarted() = 0;
    // The end of a source was reached.
    virtual void sourceEnded() = 0;
    virtual void warning(const char* text) = 0;
    virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

} // namespace KUtils
