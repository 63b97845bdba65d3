/*
 * Writes small library files into a temporary folder, reads them back with readKvmatLibrary and
 * compares the materials or the exact fault message. One test covers valid input, one runs a table
 * of faulty texts with the line each must be reported at, and two cover paths that cannot be read
 * and the limit on the number of materials. An output list that already holds something is passed
 * in several places, to show that it is emptied.
 */
#include "platform/mtlkvmat/kvmat_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace KUtils;

class KvmatFormat : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kova_kvmat_format_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed cleanup cannot disturb the
        // test's result.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

TEST_F(KvmatFormat, ReadsMaterialsInFileOrder) {
    // Mixes what the format allows: comment and blank lines before the header, both kinds of line
    // ending, indents of spaces and tabs, emission before or after diffuse, and a last line with
    // no newline.
    const std::string path = write("lib.kvmat", "# a library\r\n"
                                                "\r\n"
                                                "kvmat 1   # version\r\n"
                                                "material \"red \\\"one\\\"\"\r\n"
                                                "  diffuse 0.8 0.1 0.05\r\n"
                                                "  emission 0 0 0.5\r\n"
                                                "  thumbnail \"thumbs/red.png\"\r\n"
                                                "end\r\n"
                                                "\n"
                                                "material \"back\\\\slash #2\"\n"
                                                "\temission 2 3 4\n"
                                                "\tdiffuse 1 0 1e-1\n"
                                                "\tthumbnail \"/abs/t.png\"\n"
                                                "end\n"
                                                "material \"plain\"\n"
                                                "diffuse 0 0 0\n"
                                                "end");
    KvmatLibrary lib;
    CharString error;
    ASSERT_TRUE(readKvmatLibrary(path.c_str(), lib, error)) << error.c_str();
    ASSERT_EQ(lib.materials.size(), 3u);
    const KvmatMaterial& a = lib.materials[0];
    EXPECT_STREQ(a.name.c_str(), "red \"one\"");
    EXPECT_FLOAT_EQ(a.diffuse.r, 0.8f);
    EXPECT_FLOAT_EQ(a.diffuse.b, 0.05f);
    EXPECT_FLOAT_EQ(a.emission.b, 0.5f);
    // The relative path is joined to the library's own folder; the absolute one of the second
    // material stays as written.
    EXPECT_EQ(std::string(a.thumbnail.c_str()), dir + "/thumbs/red.png");
    const KvmatMaterial& b = lib.materials[1];
    // Inside quotes the '#' is plain text, and the doubled backslash becomes a single one.
    EXPECT_STREQ(b.name.c_str(), "back\\slash #2");
    EXPECT_FLOAT_EQ(b.emission.g, 3.0f);
    EXPECT_FLOAT_EQ(b.diffuse.b, 0.1f);
    EXPECT_STREQ(b.thumbnail.c_str(), "/abs/t.png");
    const KvmatMaterial& c = lib.materials[2];
    // Emission cannot be negative, so a sum of 0 means that all three values are 0.
    EXPECT_FLOAT_EQ(c.emission.r + c.emission.g + c.emission.b, 0.0f);
    EXPECT_TRUE(c.thumbnail.isEmpty());

    // A header alone is a valid library. The list still holds the three materials from before, so
    // finding it empty shows that it was cleared.
    EXPECT_TRUE(readKvmatLibrary(write("empty.kvmat", "kvmat 1\n").c_str(), lib, error));
    EXPECT_TRUE(lib.materials.empty());
}

TEST_F(KvmatFormat, FaultsNameTheFileAndLine) {
    const std::string head = "kvmat 1\n";
    const std::string red = "material \"red\"\ndiffuse 1 0 0\nend\n";
    struct Case {
        std::string text;
        int line;
        std::string message;
    };
    const Case cases[] = {
        {"", 0, "expected \"kvmat 1\" as the first line"},
        {"# only a comment\n", 1, "expected \"kvmat 1\" as the first line"},
        {"kvmat 2\n", 1, "expected \"kvmat 1\" as the first line"},
        {head + "material \"a\"\nend\n", 3, "material \"a\" has no diffuse"},
        {head + "material \"a\"\ndiffuse 1 1 1\n", 2, "material \"a\" has no end"},
        {head + "material \"a\"\ndiffuse 1 1 1\nmaterial \"b\"\n", 4,
         "missing end of material \"a\""},
        {head + red + "material \"red\"\ndiffuse 0 0 0\nend\n", 5,
         "material \"red\" is named twice"},
        {head + "material \"\"\n", 2, "a material name holds 1 to 255 bytes"},
        {head + "material \"" + std::string(256, 'n') + "\"\n", 2,
         "a material name holds 1 to 255 bytes"},
        {head + "material \"a\n", 2, "unterminated quote"},
        {head + "material \"a\\n\"\n", 2, "unknown escape in a quoted text (only \\\" and \\\\)"},
        {head + "material a\n", 2, "expected material \"NAME\""},
        {head + "material \"a\"\ndiffuse 1 nan 1\n", 3,
         "diffuse expects three finite numbers R G B"},
        {head + "material \"a\"\ndiffuse 1 inf 1\n", 3,
         "diffuse expects three finite numbers R G B"},
        {head + "material \"a\"\ndiffuse 1 1e400 1\n", 3,
         "diffuse expects three finite numbers R G B"},
        {head + "material \"a\"\ndiffuse 1 1\n", 3, "diffuse expects three finite numbers R G B"},
        {head + "material \"a\"\ndiffuse 1 1 1x\n", 3,
         "diffuse expects three finite numbers R G B"},
        {head + "material \"a\"\ndiffuse 1.5 0 0\n", 3, "diffuse values lie in 0 to 1"},
        {head + "material \"a\"\ndiffuse -0.1 0 0\n", 3, "diffuse values lie in 0 to 1"},
        {head + "material \"a\"\nemission 0 -1 0\n", 3, "emission values are 0 or more"},
        {head + "material \"a\"\ndiffuse 1 1 1\ndiffuse 1 1 1\n", 4, "diffuse given twice"},
        {head + "material \"a\"\nglossy 1\n", 3, "unknown keyword \"glossy\""},
        {head + "colour 1\n", 2, "unknown keyword \"colour\""},
        {head + "diffuse 1 1 1\n", 2, "diffuse outside a material"},
        {head + "end\n", 2, "end outside a material"},
        {head + "material \"a\"\nthumbnail x.png\n", 3, "expected thumbnail \"PATH\""},
        {head + "material \"a\"\nthumbnail \"\"\n", 3, "expected thumbnail \"PATH\""},
        {head + "material \"a\"x\n", 2, "expected a space after a quoted text"},
        {head + std::string(70000, ' ') + "\n", 2, "a line longer than 65536 bytes"},
        {head + "material \"a\"\ndiffuse 1 1 1\nend extra\n", 4, "end takes nothing after it"},
        {head + std::string("ma\0x\n", 5), 2, "a NUL byte"},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A new file name for each row, so the path expected in the message belongs to that row
        // alone.
        const std::string path = write("case" + std::to_string(index++) + ".kvmat", c.text);
        KvmatLibrary lib;
        // An entry put in beforehand, which the failed read has to remove.
        lib.materials.push_back(KvmatMaterial{});
        CharString error;
        EXPECT_FALSE(readKvmatLibrary(path.c_str(), lib, error)) << c.message;
        EXPECT_TRUE(lib.materials.empty()) << c.message; // all or nothing
        EXPECT_EQ(std::string(error.c_str()),
                  path + ":" + std::to_string(c.line) + ": " + c.message);
    }
}

TEST_F(KvmatFormat, FileLevelFaults) {
    KvmatLibrary lib;
    CharString error;
    EXPECT_FALSE(readKvmatLibrary((dir + "/missing.kvmat").c_str(), lib, error));
    // rfind with position 0 tests whether the message starts with this text. What follows is the
    // file reader's own wording and is left open.
    EXPECT_EQ(std::string(error.c_str()).rfind(dir + "/missing.kvmat:0: ", 0), 0u);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo((dir + "/fifo.kvmat").c_str(), 0600), 0);
    EXPECT_FALSE(readKvmatLibrary((dir + "/fifo.kvmat").c_str(), lib, error)); // never blocks
    EXPECT_EQ(std::string(error.c_str()), dir + "/fifo.kvmat:0: not a regular file");
    EXPECT_FALSE(readKvmatLibrary(dir.c_str(), lib, error));
    EXPECT_EQ(std::string(error.c_str()), dir + ":0: not a regular file");
    // A file above 16 MiB is refused before it is read.
    const std::string big = dir + "/big.kvmat";
    {
        std::ofstream out(big, std::ios::binary);
        out << "kvmat 1\n";
        // The byte written at offset 16777217 makes the size 16777218, two above the limit. The
        // file begins with a valid header, so its content is not what gets it refused.
        out.seekp(std::streamoff(kKvmatMaxFileBytes) + 1);
        out << '\n';
    }
    EXPECT_FALSE(readKvmatLibrary(big.c_str(), lib, error));
    EXPECT_NE(std::string(error.c_str()).find(big + ":0: larger than"), std::string::npos)
        << error.c_str();
    EXPECT_FALSE(readKvmatLibrary(nullptr, lib, error));
}

TEST_F(KvmatFormat, AtMost65536Materials) {
    std::string text = "kvmat 1\n";
    // The loop includes the limit itself, so it writes 65537 materials, one too many.
    for (int i = 0; i <= kKvmatMaxMaterials; ++i) {
        text += "material \"m" + std::to_string(i) + "\"\ndiffuse 0 0 0\nend\n";
    }
    KvmatLibrary lib;
    CharString error;
    EXPECT_FALSE(readKvmatLibrary(write("many.kvmat", text).c_str(), lib, error));
    EXPECT_EQ(std::string(error.c_str()),
              dir + "/many.kvmat:" + std::to_string(2 + 3 * kKvmatMaxMaterials) +
                  ": more than 65536 materials");
}

} // namespace
