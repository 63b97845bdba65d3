// ProgressCallback: the renderer's progress-and-message interface. Long operations report
// progress, poll for an abort and send messages through it; the tool's console callback and the
// module's progress window implement it. Every operation has a default: the abstract ones do
// nothing (or answer 0), the total counter and the formatted messages are implemented here.
//
// The formatted messages (debug, warning, error, information) build their text on the calling
// thread and call the sink messageV(0, level, "%s", text) once.
#pragma once

#include "core/error_code.h"
#include "core/plugin_base.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace KUtils {

class ProgressCallback : public PluginBase {
public:
    static constexpr int kLevelError = 9998;
    static constexpr int kLevelWarning = 19998;
    static constexpr int kLevelInformation = 20000;
    static constexpr int kLevelDebug = 39998;

    ProgressCallback() = default;
    ~ProgressCallback() override;

    // Total 0; answers 1.
    virtual int32_t resetTotal();
    // Total max(n, 1); answers the previous total.
    virtual int32_t setTotal(int32_t n);
    virtual int32_t getTotal();
    virtual void addToTotal(int32_t n);
    // The current value (items done).
    virtual void reportProgress(int32_t items) {}
    virtual int32_t getValue() { return 0; }
    // The task's name (UTF-8).
    virtual void setText(const char* text) {}
    // Whether the work should stop; by default the integer form's answer is not 0, so a
    // callback implementing either form works.
    virtual bool isAborted() { return pollAbort() != 0; }
    // Nonzero stops the work (the thread pool ends a run with that value).
    virtual int32_t pollAbort() { return 0; }
    virtual void setAborted(bool aborted) {}
    // Refreshes the display and pumps messages.
    virtual void processMessages() {}
    // Whether the thread pool should call processMessages while it waits.
    virtual bool wantsMessageProcessing() { return false; }
    // The text at the information level, unformatted.
    virtual ProgressCallback& textMessage(const char* text);
    // The message sink: (0 in every call here, level, printf format, arguments).
    virtual void messageV(int a, int level, const char* format, va_list args) {}
    virtual void begin() {}
    virtual void end() {}
    virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One sink call at level 0 per record, newest first ("No error" for an empty chain):
    // "[function] code: message", later records after two blanks.
    virtual void errorChain(const ErrorCode& error);
    virtual void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void information(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The sink's variadic front.
    void message(int a, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));

protected:
    // Formats into a 512-byte stack buffer (the heap for longer texts) and calls the sink.
    void sendFormatted(int level, const char* format, va_list args);

private:
    std::atomic<int32_t> m_total{0};
};

} // namespace KUtils
