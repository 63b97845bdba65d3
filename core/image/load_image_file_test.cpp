/*
 * Runs LoadImageFile on files whose names and contents agree, disagree or are damaged, and checks
 * which loader delivered the image and which error came back. A counting replacement for the open
 * function shows how many steps ran, since the extension loader, the detection and the content
 * loader each open the file. The info record starts out filled with 77, which makes visible what
 * the call clears.
 */
#include "core/image/load_image_file.h"

#include "core/image/image_file.h"
#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Every field of the record, in order.
std::vector<int64_t> fields(const IMGINFO& i) {
    // int64_t holds every int32_t and uint32_t value unchanged, so signed and unsigned fields can
    // share one list.
    return {i.width,
            i.height,
            i.bitsPerPixel,
            i.channels,
            i.bytesPerPixel,
            i.dataWindowX,
            i.dataWindowY,
            i.dataWindowWidth,
            i.dataWindowHeight,
            i.displayWindowX,
            i.displayWindowY,
            i.displayWindowWidth,
            i.displayWindowHeight,
            i.reserved,
            i.sampleFormat};
}

// A record whose every field holds 77, to see what the loader clears.
IMGINFO filledInfo() {
    IMGINFO i;
    i.width = i.height = i.bytesPerPixel = i.dataWindowX = i.dataWindowY = 77;
    i.dataWindowWidth = i.dataWindowHeight = i.reserved = 77;
    i.bitsPerPixel = i.channels = i.displayWindowX = i.displayWindowY = 77;
    i.displayWindowWidth = i.displayWindowHeight = i.sampleFormat = 77;
    return i;
}

// Stands in for the function that opens image files. The hook takes a plain function, so the
// counter has to be static; it is shared by all tests and must be reset before each measured call.
struct CountingOpen {
    static inline int opens = 0;
    static FILE* open(const char* name, const char* mode) {
        ++opens;
        return std::fopen(name, mode);
    }
};

// Holds one PNG and one JPEG that differ in width (4 and 8) and in channels (2 and 3), so the
// reported values tell which loader produced the result.
class LoadImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        CountingOpen::opens = 0;
        imageFileTesting::setOpenFunction(CountingOpen::open);
        PngSpec spec;
        spec.width = 4;
        spec.height = 2;
        spec.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
        // 4 x 2 pixels with two one-byte samples each, grey and alpha, make 16 bytes.
        spec.samples.assign(16, 0x40);
        png = encodePng(spec);
        std::vector<uint8_t> samples(8 * 8 * 3, 0x80);
        jpeg = encodeJpeg(8, 8, 3, samples);
    }
    void TearDown() override { imageFileTesting::setOpenFunction(nullptr); }

    struct Result {
        ErrorCode error;
        IMGINFO info;
        RecordingSink sink;
        int opens;
    };
    Result load(const std::string& name, const std::vector<uint8_t>& bytes) {
        Result r;
        const std::string path = dir.write(name, bytes);
        // Reset directly before the call, so the count belongs to this load alone.
        CountingOpen::opens = 0;
        r.info = filledInfo();
        r.error = LoadImageFile(path.c_str(), nullptr, nullptr, &r.sink, &r.info);
        r.opens = CountingOpen::opens;
        return r;
    }

    TempDir dir;
    std::vector<uint8_t> png;
    std::vector<uint8_t> jpeg;
};

} // namespace

TEST_F(LoadImageFileTest, ChoosesByExtensionThenByContent) {
    struct Case {
        const char* name;
        const char* file;
        bool isJpeg;
        int opens; // extension loader, detection, content loader
        int width;
    };
    // The check that the file exists does not pass through the counter. A matching name therefore
    // costs 1 open, a name without a row costs 2 (detection, loader), and a misleading name costs
    // 3 (failed loader, detection, right loader).
    const Case cases[] = {
        {"PNG named .png", "a.png", false, 1, 4},
        {"JPEG named .Jpe", "a.Jpe", true, 1, 8},
        {"JPEG named .png: the PNG loader fails, the JPEG loader runs", "b.png", true, 3, 8},
        {"PNG named .dat: no row matches", "a.dat", false, 2, 4},
        {"PNG named .exr: the EXR reader fails, the content is PNG", "a.exr", false, -1, 4},
    };
    for (const Case& c : cases) {
        Result r = load(c.file, c.isJpeg ? jpeg : png);
        ASSERT_TRUE(r.error.isSuccess()) << c.name << ": " << r.error.toCharString().ptr();
        // A negative number marks the EXR case, whose opens are not compared.
        if (c.opens >= 0) {
            EXPECT_EQ(r.opens, c.opens) << c.name;
        }
        EXPECT_EQ(r.sink.width, c.width) << c.name;
        EXPECT_TRUE(r.sink.allWrittenOnce()) << c.name;
        // For b.png and a.exr this also shows that the second loader's values are the ones left in
        // the record after the first loader failed.
        EXPECT_EQ(r.info.width, c.width) << c.name;
        EXPECT_EQ(r.info.channels, c.isJpeg ? 3u : 2u) << c.name;
        // Cleared before loading: no loader of these formats writes the other fields.
        EXPECT_EQ(r.info.dataWindowX, 0) << c.name;
        EXPECT_EQ(r.info.reserved, 0) << c.name;
    }
}

TEST_F(LoadImageFileTest, ANameThatIsOnlyTheExtensionMatchesNoRow) {
    const std::string path = dir.write(".png", png);
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working directory is changed so that the path handed over can be the bare name, with no
    // directory before the dot. It belongs to the whole process, so it is put back right after the
    // call, ahead of the checks.
    std::filesystem::current_path(dir.path(""));
    RecordingSink sink;
    CountingOpen::opens = 0;
    const ErrorCode e = LoadImageFile(".png", nullptr, nullptr, &sink, nullptr);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(e.isSuccess());
    EXPECT_EQ(CountingOpen::opens, 2); // detection, then the PNG loader
    EXPECT_EQ(sink.width, 4);
}

TEST_F(LoadImageFileTest, ReportsTheRightFailure) {
    std::vector<uint8_t> damagedPng = png;
    // A PNG ends with a 12-byte IEND chunk, and the four bytes before it are the checksum of the
    // preceding chunk. Position size - 16 is the first byte of that checksum, so the damage shows
    // when the chunk is verified and not when the type is detected.
    damagedPng[damagedPng.size() - 16] ^= 0xFF; // the signature stays intact
    std::vector<uint8_t> dds = {'D', 'D', 'S', ' ', 124, 0, 0, 0};
    // The four magic bytes and the 124-byte header they announce make 128 bytes.
    dds.resize(128, 0);
    const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    struct Case {
        const char* name;
        const char* file;
        std::vector<uint8_t> bytes;
        const char* printed;
        int opens;
    };
    // For d.png the two opens are the PNG loader and the detection; running the loader again would
    // make it 3. For d.dat they are the detection and then the loader. The text file named .txt
    // stops after the detection, with 1.
    const Case cases[] = {
        // The PNG loader's own error, without a second run after detection finds PNG again.
        {"damaged PNG named .png", "d.png", damagedPng, "2: error reading file", 2},
        {"damaged PNG named .dat", "d.dat", damagedPng, "2: error reading file", 2},
        // Detection's error alone: the extension loader's is dropped.
        {"text named .bmp", "t.bmp", text, "3", 2},
        {"text named .txt", "t.txt", text, "3", 1},
        {"DDS content under another name is not found", "s.dat", dds, "3", 1},
        {"empty file", "e.png", {}, "[detectImageTypeInternal] 2: Failed to read the header!", 2},
    };
    for (const Case& c : cases) {
        Result r = load(c.file, c.bytes);
        // Comparing the whole printed text also shows that no second error was added to the
        // expected one.
        EXPECT_STREQ(r.error.toCharString().ptr(), c.printed) << c.name;
        EXPECT_EQ(r.opens, c.opens) << c.name;
    }
}

TEST_F(LoadImageFileTest, AMissingFileIsReportedBeforeAnyLoaderRuns) {
    IMGINFO info = filledInfo();
    RecordingSink sink;
    const ErrorCode e =
        LoadImageFile(dir.path("missing.png").c_str(), "layer", "alpha", &sink, &info);
    EXPECT_STREQ(e.toCharString().ptr(), "[LoadImageFile] 1: Failed to open file: no such file");
    EXPECT_EQ(CountingOpen::opens, 0);
    EXPECT_EQ(sink.setSizeCalls, 0);
    // The record is cleared before the existence check, so a missing file leaves all 15 fields 0.
    // That includes reserved, which is 1 in a default record.
    EXPECT_EQ(fields(info), std::vector<int64_t>(15, 0));

    // A null info is allowed.
    const std::string path = dir.write("n.png", png);
    RecordingSink other;
    EXPECT_TRUE(LoadImageFile(path.c_str(), nullptr, nullptr, &other, nullptr).isSuccess());
}
