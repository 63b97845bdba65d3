/*
 * Tests the retrying open and the error report of the loaders that use it, without real waiting.
 * The fixture swaps in a scripted open call and a clock that records sleeps instead of performing
 * them. Its tests fill the script's static fields first, then call fopenUtf8WithRetry or the
 * loaders and check the calls, sleeps and codes. The delay formula is tested directly, and one
 * test tries a missing file through the real open call.
 */
#include "core/image/image_file.h"

#include "core/image/bmp_loader.h"
#include "core/image/jpeg_loader.h"
#include "core/image/png_loader.h"
#include "core/image/testing/image_testing.h"
#include "core/image/tga_loader.h"
#include "platform/os/clock_testing.h"
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// An open call that fails `failures` times with the given errno and last error, then opens
// a real file.
struct ScriptedOpen {
    static inline int failures = 0;
    static inline int err = 0;
    static inline uint32_t lastError = 0;
    static inline int calls = 0;
    static inline std::string realPath;

    static FILE* open(const char*, const char* mode) {
        ++calls;
        // The count starts at 1, so with failures = 2 the first two calls fail and the third opens
        // realPath.
        if (calls <= failures) {
            KovaOS::setLastError(lastError);
            errno = err;
            return nullptr;
        }
        return std::fopen(realPath.c_str(), mode);
    }
};

// Records every sleep; the tick count moves by a fixed step per call.
class StepClock : public KovaOS::Clock {
public:
    // Steps before returning, so the first reading is 337 rather than 0.
    uint32_t tickCount() override { return m_tick += 337; }
    void sleep(uint32_t ms) override { sleeps.push_back(ms); }
    std::vector<uint32_t> sleeps;

private:
    uint32_t m_tick = 0;
};

class OpenRetry : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedOpen::calls = 0;
        // The file has to exist, since a scripted success opens it with fopen.
        ScriptedOpen::realPath = dir.write("f", {1, 2, 3});
        imageFileTesting::setOpenFunction(ScriptedOpen::open);
    }
    // The open function is shared by the whole process, so leaving it set would reach later tests.
    void TearDown() override { imageFileTesting::setOpenFunction(nullptr); }

    imageTesting::TempDir dir;
    StepClock clock;
    // Declared after clock, so it is destroyed first, while the clock it was given still exists.
    KovaOS::ClockScope scope{clock};
};

} // namespace

TEST(ImageOpenRetryDelay, RunsFrom5000DownTo304Milliseconds) {
    EXPECT_EQ(imageOpenRetryDelayMs(0), 5000u);
    EXPECT_EQ(imageOpenRetryDelayMs(1000), 5000u);
    EXPECT_EQ(imageOpenRetryDelayMs(1), 4995u);
    EXPECT_EQ(imageOpenRetryDelayMs(500), 2650u);
    EXPECT_EQ(imageOpenRetryDelayMs(999), 304u);
    EXPECT_EQ(imageOpenRetryDelayMs(123456), 2856u);
}

TEST_F(OpenRetry, RetriesOnlyAfterEinvalWhileTheNameIsValid) {
    struct Case {
        const char* name;
        int failures;
        int err;
        uint32_t lastError;
        bool opens;
        int calls;
    };
    // Nine failures is the edge: attempt 10 still opens. A count of 100 lies past the limit, so
    // those cases never open.
    const Case cases[] = {
        {"opens at once", 0, 0, 0, true, 1},
        {"EINVAL twice, then opens", 2, EINVAL, 87, true, 3},
        {"EINVAL nine times, the tenth attempt opens", 9, EINVAL, 87, true, 10},
        {"EINVAL every time: ten attempts", 100, EINVAL, 87, false, 10},
        {"EINVAL with an invalid name: one attempt", 100, EINVAL, 123, false, 1},
        {"no such file: one attempt", 100, ENOENT, 2, false, 1},
        {"access denied: one attempt", 100, EACCES, 5, false, 1},
    };
    for (const Case& c : cases) {
        // The script's fields are static and outlive a case, so the counter starts again here.
        ScriptedOpen::calls = 0;
        ScriptedOpen::failures = c.failures;
        ScriptedOpen::err = c.err;
        ScriptedOpen::lastError = c.lastError;
        clock.sleeps.clear();
        FILE* f = fopenUtf8WithRetry("ignored", "rb");
        EXPECT_EQ(f != nullptr, c.opens) << c.name;
        if (f) {
            std::fclose(f);
        } else {
            // No sleep follows the last failure, so both codes are still those the script set.
            EXPECT_EQ(errno, c.err) << c.name;
            EXPECT_EQ(KovaOS::getLastError(), c.lastError) << c.name;
        }
        EXPECT_EQ(ScriptedOpen::calls, c.calls) << c.name;
        // A sleep between attempts, none after the last.
        ASSERT_EQ(int(clock.sleeps.size()), c.calls - 1) << c.name;
        for (uint32_t ms : clock.sleeps) {
            EXPECT_GE(ms, 304u);
            EXPECT_LE(ms, 5000u);
        }
    }
}

TEST_F(OpenRetry, SleepsTheDelayOfTheTickCount) {
    ScriptedOpen::failures = 3;
    ScriptedOpen::err = EINVAL;
    ScriptedOpen::lastError = 32;
    FILE* f = fopenUtf8WithRetry("ignored", "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Ticks 337, 674, 1011.
    EXPECT_EQ(clock.sleeps,
              (std::vector<uint32_t>{imageOpenRetryDelayMs(337), imageOpenRetryDelayMs(674),
                                     imageOpenRetryDelayMs(1011)}));
}

TEST_F(OpenRetry, LoadersReportTheLastAttemptUnderTheirOwnName) {
    // The counter runs on across all eight loads below, so this must be at least 80 for each of
    // them to fail.
    ScriptedOpen::failures = 100;
    ScriptedOpen::err = EINVAL;
    ScriptedOpen::lastError = 87;
    IMGINFO info;
    imageTesting::RecordingSink sink;
    const struct {
        const char* name;
        ErrorCode result;
    } results[] = {
        {"LoadPNGFile", LoadPNGFile("x", &sink, &info)},
        {"LoadPNGHeader", LoadPNGHeader("x", &info)},
        {"LoadJPGFile", LoadJPGFile("x", &sink, &info)},
        {"LoadJPGHeader", LoadJPGHeader("x", &info)},
        {"LoadBMPFile", LoadBMPFile("x", &sink, &info)},
        {"LoadBMPHeader", LoadBMPHeader("x", &info)},
        {"LoadTGAFile", LoadTGAFile("x", &sink, &info)},
        {"LoadTGAHeader", LoadTGAHeader("x", &info)},
    };
    for (const auto& r : results) {
        EXPECT_EQ(r.result.count(), 1) << r.name;
        EXPECT_STREQ(r.result.getFunction(0), r.name);
        EXPECT_EQ(r.result.getCode(0), 1) << r.name;
        EXPECT_STREQ(r.result.getText(0), "Failed to open file: 22 (87)") << r.name;
    }
    EXPECT_EQ(ScriptedOpen::calls, 80);
    // The open fails before a decoder runs, so the sink is never given a size.
    EXPECT_EQ(sink.setSizeCalls, 0);
}

// The real open call runs here, as no replacement is set. Its errno 2 is ENOENT, not EINVAL, so
// the loader gives up after one attempt without sleeping.
TEST(ImageFileFrame, AMissingFileGivesTheSystemCodes) {
    imageTesting::TempDir dir;
    IMGINFO info;
    const ErrorCode e = LoadTGAHeader(dir.path("missing.tga").c_str(), &info);
    EXPECT_STREQ(e.toCharString().ptr(), "[LoadTGAHeader] 1: Failed to open file: 2 (2)");
}
