/*
 * Checks which buffer class the factory builds and what it logs. The first test hands
 * createBitmapBufferOfType the format, kind and Maya choice directly and compares the result with
 * a table, so it needs no files. The second goes through createBitmapBuffer with a missing file, a
 * tiled TIFF, a null name and a PNG, so there the choice comes from the content. Both read the
 * class back as the text of getClassName, and a capturing logger holds the factory's lines for an
 * exact comparison.
 */
#include "texture/buffers/bitmap_buffer_factory.h"

#include "core/thread_manager.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/buffers/testing/texture_files.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Stores formatted lines and done values apart, so a test can ask for exactly one line and no done
// call.
class CapturingLog : public RenderLog {
public:
    void message(const char* format, ...) override {
        // vsnprintf cuts a longer line to 511 characters and still terminates it. The lines
        // expected here stay near 100 characters, so the comparisons see them whole.
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        lines.push_back(line);
    }
    void done(int value) override { dones.push_back(value); }

    std::vector<std::string> lines;
    std::vector<int> dones;
};

std::string classOf(MipMapBmpFloatBuf* buffer) {
    // The answer may point into this local array, so it has to be copied into the returned string
    // before the array goes away. The longest name here, MipMapBmpBuf<RGB24BmpMayaSigned>, has 32
    // characters and fits.
    char name[64] = {};
    return buffer->getClassName(name, int(sizeof name));
}

} // namespace

// Every format code x kind x Maya choice, checked against the class the format's column names.
TEST(BitmapBufferFactory, ClassTable) {
    // Per format: in memory plain, Maya; TIFF plain, Maya; EXR plain, Maya (type-name texts).
    const struct {
        int format;
        const char* printed;
        // Indexed by column + maya, where column is 0 in memory, 2 for TIFF and 4 for EXR. Format
        // 4 as a TIFF with the Maya choice reads entry 3, RGB24BmpMaya.
        const char* classes[6];
    } rows[] = {
        {0, "RGB32", {"RBG32Bmp", "RBG32Bmp", "RBG32Bmp", "RBG32Bmp", "AColorBmp", "AColorBmp"}},
        {1,
         "AColor",
         {"AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp"}},
        {2,
         "RGBE32",
         {"RGBE32Bmp", "RGBE32BmpMaya", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp"}},
        {3, "RGB64", {"RGB64Bmp", "RGB64Bmp", "RGB64Bmp", "RGB64Bmp", "AColorBmp", "AColorBmp"}},
        {4,
         "RGB24",
         {"RGB24Bmp", "RGB24BmpMaya", "RGB24Bmp", "RGB24BmpMaya", "AColorBmp", "AColorBmp"}},
        {5, "Half", {"HalfBmp", "HalfBmp", "HalfBmp", "HalfBmp", "HalfBmp", "HalfBmp"}},
        {6,
         "MonoFP",
         {"MonoFPBmp", "MonoFPBmpMaya", "MonoFPBmp", "MonoFPBmpMaya", "MonoFPBmp",
          "MonoFPBmpMaya"}},
        {7,
         "MonoU8",
         {"MonoU8Bmp", "MonoU8BmpMaya", "MonoU8Bmp", "MonoU8BmpMaya", "AColorBmp", "AColorBmp"}},
        {8,
         "MonoHalf",
         {"MonoHalfBmp", "MonoHalfBmpMaya", "MonoHalfBmp", "MonoHalfBmpMaya", "MonoHalfBmp",
          "MonoHalfBmpMaya"}},
        {9,
         "MonoS8",
         {"MonoS8Bmp", "MonoS8BmpMaya", "MonoS8Bmp", "MonoS8BmpMaya", "AColorBmp", "AColorBmp"}},
        {10,
         "RGB24_Signed",
         {"RGB24BmpSigned", "RGB24BmpMayaSigned", "RGB24BmpSigned", "RGB24BmpMayaSigned",
          "AColorBmp", "AColorBmp"}},
        {11,
         "RGB32_Signed",
         {"RBG32BmpSigned", "RBG32BmpSigned", "RBG32BmpSigned", "RBG32BmpSigned", "AColorBmp",
          "AColorBmp"}},
        {12,
         "RGB64_Signed",
         {"RGB64BmpSigned", "RGB64BmpSigned", "RGB64BmpSigned", "RGB64BmpSigned", "AColorBmp",
          "AColorBmp"}},
        {13,
         "Unknown",
         {"AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp"}},
        {-1,
         "Unknown",
         {"AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp", "AColorBmp"}},
    };
    // The columns do not follow the kind codes: EXR is kind 1 but uses column 4, TIFF is kind 2
    // but uses column 2. Kind 7 stands for an unlisted code and must behave as kind 0.
    const struct {
        int kind;
        const char* leaf;
        const char* printed;
        int column;
    } kinds[] = {{0, "MipMapBmpBuf", "None", 0},
                 {1, "MipMapEXRBuf", "EXR", 4},
                 {2, "MipMapTIFBuf", "Tiff", 2},
                 {7, "MipMapBmpBuf", "None", 0}};
    for (const auto& r : rows) {
        for (const auto& k : kinds) {
            for (int maya = 0; maya < 2; ++maya) {
                // A fresh log for each combination keeps the count of one line exact.
                CapturingLog log;
                BitmapBufferParams params;
                params.mayaAlpha = maya;
                params.logger = &log;
                std::unique_ptr<MipMapBmpFloatBuf> buffer(
                    createBitmapBufferOfType("f.img", r.format, k.kind, params));
                const std::string expected =
                    std::string(k.leaf) + "<" + r.classes[k.column + maya] + ">";
                EXPECT_EQ(classOf(buffer.get()), expected)
                    << "format " << r.format << " kind " << k.kind << " maya " << maya;
                // A fatal check, because the next one reads lines[0].
                ASSERT_EQ(log.lines.size(), 1u);
                EXPECT_EQ(log.lines[0], "Create bitmap buffer for f.img: " + expected +
                                            " for mipmap=" + k.printed +
                                            " pixelformat=" + r.printed);
                // isTiled returns an int compared with a bool, so a tiled buffer must answer
                // exactly 1, not just a nonzero value.
                EXPECT_EQ(buffer->isTiled(), k.kind == 1 || k.kind == 2);
                EXPECT_TRUE(log.dones.empty());
            }
        }
    }
}

TEST(BitmapBufferFactory, TheContentDecidesNotTheName) {
    texture_testing::TempFolder folder;
    ThreadManager* manager = createThreadManager();
    BitmapBufferParams params;
    params.threadManager = manager;

    // The flake map's call: no such file, a record holding only a thread manager.
    const std::string missing = folder.file("test.bmp");
    {
        std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(missing.c_str(), params));
        EXPECT_EQ(classOf(buffer.get()), "MipMapBmpBuf<RBG32Bmp>");
        // threadManager is not part of the interface, so the concrete type is needed to see it.
        // The type is spelled RGB32Bmp while its class text reads RBG32Bmp; the expected strings
        // depend on that spelling.
        auto* typed = dynamic_cast<MipMapBmpBuf<RGB32Bmp>*>(buffer.get());
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->threadManager.load(), manager);
    }
    // The same name holding a tiled, mip-mapped TIFF.
    ASSERT_TRUE(texture_testing::writeTiledTiff(missing, 40, 24, 16));
    {
        // The name still ends in .bmp, so a choice made from the extension would give the
        // in-memory class here.
        std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(missing.c_str(), params));
        EXPECT_EQ(classOf(buffer.get()), "MipMapTIFBuf<RBG32Bmp>");
        EXPECT_EQ(buffer->isTiled(), 1);
    }
    // The buffers hold only a pointer to the manager; the inner blocks end their lives before it
    // is deleted.
    deleteThreadManager(manager);

    CapturingLog log;
    BitmapBufferParams logged;
    logged.logger = &log;
    {
        std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(nullptr, logged));
        EXPECT_EQ(classOf(buffer.get()), "MipMapBmpBuf<RBG32Bmp>");
    }
    const std::string png = folder.file("a.png");
    ASSERT_TRUE(texture_testing::writeRgbaPng(png, 3, 2));
    {
        // The line carries the name as given.
        const auto here = std::filesystem::current_path();
        // The working directory belongs to the whole process, so it is switched just for the call
        // that must find the relative name, and restored before the checks.
        std::filesystem::current_path(folder.path());
        std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer("a.png", logged));
        std::filesystem::current_path(here);
    }
    // Only the null name and the PNG were created with this logger; the two earlier buffers used a
    // record without one.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(
        log.lines[0],
        "Create bitmap buffer for : MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32");
    EXPECT_EQ(log.lines[1], "Create bitmap buffer for a.png: MipMapBmpBuf<RBG32Bmp> for "
                            "mipmap=None pixelformat=RGB32");
}
