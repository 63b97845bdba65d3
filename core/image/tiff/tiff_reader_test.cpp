#include "core/image/tiff/tiff_reader_internal.h"

#include "core/image/image_file.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"
#include "core/image/tiff/tiff_loader.h"
#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// An open call that fails `failures` times with the given errno, then opens a real file.
struct ScriptedOpen {
    static inline int failures = 0;
    static inline int err = 0;
    static inline int calls = 0;
    static inline std::string realPath;

    static TIFF* open(const char*, const char* mode) {
        ++calls;
        if (calls <= failures) {
            errno = err;
            return nullptr;
        }
        return TIFFOpen(realPath.c_str(), mode);
    }
};

// Records every sleep; the tick count moves by a fixed step per call.
class StepClock : public KovaOS::Clock {
public:
    uint32_t tickCount() override { return m_tick += 337; }
    void sleep(uint32_t ms) override { sleeps.push_back(ms); }
    void reset() {
        m_tick = 0;
        sleeps.clear();
    }
    std::vector<uint32_t> sleeps;

private:
    uint32_t m_tick = 0;
};

class TiffOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedOpen::calls = 0;
        ScriptedOpen::realPath = dir.path("real.tif");
        TiffDirectory d;
        d.samples = {1, 2, 3};
        writeTiff(ScriptedOpen::realPath, {d});
        KovaOS::setClock(&clock);
    }
    void TearDown() override {
        tiffTesting::setOpenFunction(nullptr);
        KovaOS::setClock(nullptr);
    }
    TempDir dir;
    StepClock clock;
};

} // namespace

TEST_F(TiffOpen, RetriesOnlyAfterEinvalAndAtMostTenTimes) {
    const struct {
        const char* name;
        int failures;
        int err;
        bool opens;
        int calls;
    } cases[] = {
        {"opens at once", 0, 0, true, 1},
        {"three EINVAL failures", 3, EINVAL, true, 4},
        {"nine EINVAL failures", 9, EINVAL, true, 10},
        {"ten EINVAL failures", 10, EINVAL, false, 10},
        {"no such file", 5, ENOENT, false, 1},
        {"access denied", 5, EACCES, false, 1},
    };
    tiffTesting::setOpenFunction(ScriptedOpen::open);
    for (const auto& c : cases) {
        ScriptedOpen::calls = 0;
        ScriptedOpen::failures = c.failures;
        ScriptedOpen::err = c.err;
        clock.reset();
        TIFF* tif = TIFFOpenUtf8("any.tif", "r");
        EXPECT_EQ(tif != nullptr, c.opens) << c.name;
        EXPECT_EQ(ScriptedOpen::calls, c.calls) << c.name;
        ASSERT_EQ(int(clock.sleeps.size()), c.calls - 1) << c.name;
        for (size_t i = 0; i < clock.sleeps.size(); ++i) {
            // The delay of the image-file open rule, from the tick count before each sleep.
            EXPECT_EQ(clock.sleeps[i], imageOpenRetryDelayMs(uint32_t(337 * (i + 1)))) << c.name;
        }
        if (!c.opens) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
        if (tif) {
            TIFFClose(tif);
        }
    }
}

TEST_F(TiffOpen, ADamagedFileFailsAtOnceAndSilently) {
    // libtiff leaves EINVAL behind when it cannot parse a file; that is no reason to wait.
    const std::string damaged = dir.write("damaged.tif", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});
    // The loader silences libtiff before its open (this test may run in a process of its own).
    ::testing::internal::CaptureStderr();
    RecordingSink sink;
    const ErrorCode e = LoadTIFFile(damaged.c_str(), &sink, nullptr);
    EXPECT_EQ(e.getCode(), 1);
    TIFF* tif = TIFFOpenUtf8(damaged.c_str(), "r");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tif, nullptr);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(printed, "");

    // The handlers stay silenced.
    EXPECT_EQ(TIFFSetErrorHandler(nullptr), nullptr);
    EXPECT_EQ(TIFFSetWarningHandler(nullptr), nullptr);

    // A real file through the same road, and a name that does not exist.
    TIFF* real = TIFFOpenUtf8(ScriptedOpen::realPath.c_str(), "r");
    ASSERT_NE(real, nullptr);
    TIFFClose(real);
    EXPECT_EQ(TIFFOpenUtf8(dir.path("missing.tif").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(TiffReader, LogLuminanceFilesDecodeToRgb) {
    // Written through libtiff's SGILog encoder from XYZ floats. Equal X, Y and Z are white for
    // the conversion, so grey stays grey; a coloured sample follows the XYZ-to-RGB matrix.
    TempDir dir;
    TiffDirectory logl;
    logl.width = 3;
    logl.samplesPerPixel = 1;
    logl.bitsPerSample = 16;
    logl.photometric = PHOTOMETRIC_LOGL;
    logl.compression = COMPRESSION_SGILOG;
    logl.logFloatInput = true;
    logl.samples = bytesOfFloat({0.25f, 1.0f, 40.0f});

    TiffDirectory logluv = logl;
    logluv.width = 2;
    logluv.samplesPerPixel = 3;
    logluv.photometric = PHOTOMETRIC_LOGLUV;
    logluv.samples = bytesOfFloat({2, 2, 2, 0.3f, 0.4f, 0.5f});

    const std::string path = dir.path("log.tif");
    writeTiff(path, {logl});
    RecordingSink l;
    ASSERT_TRUE(LoadTIFFile(path.c_str(), &l, nullptr).isSuccess());
    const float grey[] = {0.25f, 1.0f, 40.0f};
    for (unsigned x = 0; x < 3; ++x) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(l.floatAt(x, 0)[size_t(c)], grey[x], grey[x] * 0.005f) << x;
        }
        EXPECT_EQ(l.floatAt(x, 0)[3], 1.0f);
    }

    writeTiff(path, {logluv});
    RecordingSink luv;
    ASSERT_TRUE(LoadTIFFile(path.c_str(), &luv, nullptr).isSuccess());
    // LogLuv keeps chroma in 8-bit u and v: a percent or two.
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(luv.floatAt(0, 0)[size_t(c)], 2.0f, 0.04f);
    }
    const float x = 0.3f, y = 0.4f, z = 0.5f;
    const float want[] = {2.5656195f * x - 1.1669891f * y - 0.39851087f * z,
                          -1.0220947f * x + 1.9782606f * y + 0.04382098f * z,
                          0.07469799f * x - 0.2518506f * y + 1.1767995f * z};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(luv.floatAt(1, 0)[size_t(c)], want[c], 0.02f) << c;
    }
}

TEST(TiffReader, ExpandTileRowsSpreadsPackedRowsToThePitch) {
    // Three rows of two 2-byte pixels, packed, spread to a pitch of four pixels.
    std::vector<uint8_t> buffer(3 * 4 * 2, 0xEE);
    for (int i = 0; i < 12; ++i) {
        buffer[size_t(i)] = uint8_t(i + 1);
    }
    expandTileRows(buffer.data(), 2, 4, 2, 3);
    for (int r = 0; r < 3; ++r) {
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(buffer[size_t(r * 8 + b)], r * 4 + b + 1) << r << "," << b;
        }
    }
    // A single row, or a tile already at its pitch, stays as it is.
    std::vector<uint8_t> one = {1, 2, 3, 4};
    expandTileRows(one.data(), 1, 8, 4, 1);
    EXPECT_EQ(one, (std::vector<uint8_t>{1, 2, 3, 4}));
}
