/*
 * Checks which sink receives which text: the captured log file, the captured standard output and
 * the list of debugger lines. The fixture fixes the time zone and the clock so that the date
 * prefix is a known string. The tests change process-wide log settings through the setters, and
 * each creates a LogCapture before it does so.
 */
#include "fluid/util/log_message.h"

#include "core/testing/scoped_env.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

using TRNUtils::logMessage;

namespace {

// 2020-04-28 09:05:31 UTC.
constexpr int64_t kSample = 1588064731;

class LogMessage : public ::testing::Test {
protected:
    // ScopedEnv has put the zone into the environment by the time the body runs; tzset then makes
    // the C library read it, so local time equals the UTC time of kSample.
    LogMessage() : m_tz("TZ", "UTC0"), m_clockScope(m_clock) {
        tzset();
        m_clock.setWallTime(kSample);
    }
    ~LogMessage() override { tzset(); }

    envTesting::ScopedEnv m_tz;
    // Declared before the scope that refers to it, so the clock is destroyed after the scope.
    KovaOS::FakeClock m_clock;
    KovaOS::ClockScope m_clockScope;
};

} // namespace

// The null path switches off the capture's file, which leaves the debugger as the one sink for the
// '#' line.
TEST_F(LogMessage, StartStateShowsOnlyDebugLines) {
    fluidTesting::LogCapture log;
    TRNUtils::setLogFile(nullptr);
    ::testing::internal::CaptureStdout();
    logMessage("[ERROR] x %d", 1);
    logMessage("#BuildSegments: gmaxt:%g trg:%d\n", 0.5, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(log.debugLines().size(), 1u);
    EXPECT_EQ(log.debugLines()[0], "#BuildSegments: gmaxt:0.5 trg:3\n");
}

// The line has 2001 characters; the 1024-byte debug buffer keeps 1023 of them and the terminator.
TEST_F(LogMessage, LongDebugLinesAreCut) {
    fluidTesting::LogCapture log;
    const std::string body(2000, 'x');
    logMessage("#%s", body.c_str());
    const std::string line = "#" + body;
    ASSERT_EQ(log.debugLines().size(), 1u);
    EXPECT_EQ(log.debugLines()[0].size(), 1023u);
    // The file gets the whole line.
    EXPECT_EQ(log.text(), line);
}

// The first message is sent with the echo off, so at the end the file holds two prefixed lines
// while standard output received one.
TEST_F(LogMessage, DatePrefixGoesToTheFileAndWithEchoToStdout) {
    fluidTesting::LogCapture log;
    TRNUtils::setLogDatePrefix(true);
    logMessage("[INFO] a\n");
    EXPECT_EQ(log.text(), "[2020/Apr/28|09:05:31] [INFO] a\n");
    TRNUtils::setLogEcho(true);
    ::testing::internal::CaptureStdout();
    logMessage("[INFO] a\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[2020/Apr/28|09:05:31] [INFO] a\n");
    EXPECT_EQ(log.text(), "[2020/Apr/28|09:05:31] [INFO] a\n[2020/Apr/28|09:05:31] [INFO] a\n");
    // The prefix never reaches the debugger.
    logMessage("#d\n");
    ASSERT_EQ(log.debugLines().size(), 1u);
    EXPECT_EQ(log.debugLines()[0], "#d\n");
}

// With the echo on, a sink is active, so it is the null test and not the early return for missing
// sinks that ends the call.
TEST_F(LogMessage, NullFormatDoesNothing) {
    fluidTesting::LogCapture log;
    TRNUtils::setLogEcho(true);
    ::testing::internal::CaptureStdout();
    logMessage(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(log.debugLines().empty());
}

// A failed open must not end the call early: the echo still gets its line.
TEST_F(LogMessage, UnopenableFileIsSkipped) {
    fluidTesting::LogCapture log;
    TRNUtils::setLogFile("/nonexistent-folder/log.txt");
    TRNUtils::setLogEcho(true);
    ::testing::internal::CaptureStdout();
    logMessage("[INFO] %s\n", "still echoed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO] still echoed\n");
}

// The path of 605 bytes is cut to 511, which leaves a name of 506 characters, beyond the 255 that
// common file systems accept. The line x is lost, and logging works again once a usable path is
// set.
TEST_F(LogMessage, PathKeepsAtMost511Bytes) {
    fluidTesting::LogCapture log;
    const std::string longPath = "/tmp/" + std::string(600, 'p');
    TRNUtils::setLogFile(longPath.c_str()); // names a file that cannot be made: skipped
    logMessage("[INFO] x\n");
    TRNUtils::setLogFile(log.path().c_str());
    logMessage("[INFO] y\n");
    EXPECT_EQ(log.text(), "[INFO] y\n");
}

// Lines go where the sinks of the moment say, as the file and the echo are turned on and off.
TEST_F(LogMessage, SinksTurnedOnAndOff) {
    fluidTesting::LogCapture log;
    struct Step {
        bool file;
        bool echo;
        const char* line;
    };
    // Covers the four combinations of file and echo, then returns to none, so a flag left on after
    // "d" would show up at "e". The file should end up holding "b" and "d".
    const Step steps[] = {{false, false, "a\n"},
                          {true, false, "b\n"},
                          {false, true, "c\n"},
                          {true, true, "d\n"},
                          {false, false, "e\n"}};
    const std::string path = log.path();
    std::string inFile, echoed;
    for (const Step& s : steps) {
        TRNUtils::setLogFile(s.file ? path.c_str() : nullptr);
        TRNUtils::setLogEcho(s.echo);
        ::testing::internal::CaptureStdout();
        logMessage("%s", s.line);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), s.echo ? s.line : "") << s.line;
        inFile += s.file ? s.line : "";
    }
    TRNUtils::setLogEcho(false);
    // The file was off in the last step; it is set again before the capture is read.
    TRNUtils::setLogFile(path.c_str());
    EXPECT_EQ(log.text(), inFile);
}
