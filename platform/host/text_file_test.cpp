/*
 * Tests the text reader and writer on real files, and paths, resource strings and random numbers
 * against fixed expectations. The file tests share a fixture that makes a temporary folder before
 * each test and removes it afterwards. Input files are written as raw bytes by a plain stream, and
 * the writer's output is compared byte for byte, so reader and writer are checked independently of
 * each other.
 */
#include "platform/host/text_file.h"

#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The process id in the folder name keeps test processes running at the same time out of each
// other's files.
class TextFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kovahost_text_" + std::to_string(getpid()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    MSTR file(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed when the statement ends, so the bytes are in place before
        // the path is returned. An existing file of that name is replaced.
        std::ofstream(root / name, std::ios::binary) << bytes;
        return MSTR(KovaHost::utf8ToUtf16((root / name).string()));
    }
    fs::path root;
};

// Asks AtEOF before each line, so a final LF adds no empty line: "a\nbc\n" gives two lines, while
// "\n\nz\n" gives three.
std::vector<std::u16string> readAll(HostSDK::Util::TextFile::Reader& r) {
    std::vector<std::u16string> lines;
    // Bounded: every call consumes at least one byte or reaches the end.
    for (int guard = 0; !r.AtEOF() && guard < 100000; ++guard) {
        lines.push_back(r.ReadLine().str());
    }
    return lines;
}

TEST_F(TextFiles, ReaderLinesEndsMarksAndLimits) {
    // One unit over the limit, and below it a line exactly at the limit.
    const std::string longLine(32768, 'x');
    const std::string longest(32767, 'y');
    // The explicit length 5 in the last row keeps the NUL, at which a plain literal would end. Its
    // 0xFF and its unfinished 0xC3 each become one U+FFFD.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"lf", "a\nbc\n", {u"a", u"bc"}},
        {"crlf", "a\r\nbc\r\n", {u"a", u"bc"}},
        {"mixed and a lone CR kept", "a\r\nb\rc\n", {u"a", u"b\rc"}},
        {"no final end", "a\nlast", {u"a", u"last"}},
        {"mark", "\xEF\xBB\xBFmarked\n", {u"marked"}},
        {"a mark only at the start", "a\n\xEF\xBB\xBF\n", {u"a", u"\uFEFF"}},
        {"empty lines count", "\n\nz\n", {u"", u"", u"z"}},
        {"empty file", "", {}},
        {"over-long line skipped whole", "a\n" + longLine + "\nb\n", {u"a", u"", u"b"}},
        {"the longest line kept", longest + "\n", {std::u16string(32767, u'y')}},
        {"UTF-8", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\n", {u"grüß €"}},
        {"invalid UTF-8 and a NUL",
         std::string("\xFF\xC3\n\0z", 5),
         {u"\uFFFD\uFFFD", std::u16string(u"\0z", 2)}},
    };
    for (const auto& c : cases) {
        HostSDK::Util::TextFile::Reader r;
        ASSERT_TRUE(r.Open(file("case.txt", c.bytes))) << c.name;
        EXPECT_EQ(readAll(r), c.lines) << c.name;
        EXPECT_EQ(r.ReadLine().str(), u"") << c.name << ": past the end";
        r.Close();
        // A closed reader reports the end, so loops over AtEOF stop.
        EXPECT_TRUE(r.AtEOF());
    }
}

TEST_F(TextFiles, ReaderOpensRegularFilesOnly) {
    const std::string pipe = (root / "pipe").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    HostSDK::Util::TextFile::Reader r;
    // Answered at once: a FIFO without a writer would block an ordinary open.
    EXPECT_FALSE(r.Open(MSTR(KovaHost::utf8ToUtf16(pipe))));
    EXPECT_FALSE(r.Open(MSTR(KovaHost::utf8ToUtf16(root.string()))));
    // A device that never runs out of bytes has to be refused at the open.
    EXPECT_FALSE(r.Open(MSTR(u"/dev/zero")));
    EXPECT_FALSE(r.Open(MSTR(KovaHost::utf8ToUtf16((root / "missing").string()))));
    // Failed opens leave the reader in its closed state, where reading is still allowed and gives
    // nothing.
    EXPECT_TRUE(r.AtEOF());
    EXPECT_EQ(r.ReadLine().str(), u"");
    HostSDK::Util::TextFile::Writer w;
    // The pipe has no reader, so a blocking open for writing would hang here.
    EXPECT_FALSE(w.Open(MSTR(KovaHost::utf8ToUtf16(pipe))));
    EXPECT_FALSE(w.Open(MSTR(KovaHost::utf8ToUtf16(root.string()))));
    EXPECT_EQ(w.Printf(u"%s\n", u"nothing open"), -1);
}

TEST_F(TextFiles, WriterReplacesTheFileAndFormats) {
    const MSTR path = file("out.txt", "old content that is longer\n");
    HostSDK::Util::TextFile::Writer w;
    ASSERT_TRUE(w.Open(path));
    // 18 units though the file gets 20 bytes, as "ü" and "ß" take two each.
    EXPECT_EQ(w.Printf(u"%s\n", u"/shaders/grüß.osl"), 18);
    // The 26 units are 3 for "42|", 6 for " 3.14|", 5 for "ab  |", 3 for "ff|", 2 for "%|" and 7
    // for the last word and its LF.
    EXPECT_EQ(w.Printf(u"%d|%5.2f|%-4s|%x|%%|%s\n", 42, 3.14159, u"ab", 255u, "narrow"), 26);
    // This call and the next must leave nothing in the file; the byte comparison below would show
    // any partial output.
    EXPECT_EQ(w.Printf(u"%d\n"), -1) << "a conversion without its argument";
    EXPECT_EQ(w.Printf(u"%d\n", u"text"), -1) << "an argument of another kind";
    MSTR m(u"mstr");
    EXPECT_EQ(w.Printf(u"%s", m), 4);
    // Closing flushes the buffered text, which has to happen before the file is read back.
    w.Close();
    std::ifstream in(KovaHost::utf16ToUtf8(path.str()), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, "/shaders/gr\xC3\xBC\xC3\x9F.osl\n42| 3.14|ab  |ff|%|narrow\nmstr");

    HostSDK::Util::TextFile::Reader r;
    ASSERT_TRUE(r.Open(path));
    EXPECT_EQ(r.ReadLine().str(), u"/shaders/grüß.osl");
}

TEST(Paths, AppendAndRemoveLeaf) {
    // removed is what remains after the leaf is dropped from appended, not from start. In the
    // fourth row the empty leaf leaves "/cfg", and removal then gives "/".
    const struct {
        const char16_t* start;
        const char16_t* leaf;
        const char16_t* appended;
        const char16_t* removed;
    } cases[] = {
        {u"/cfg/host", u"kovaOSL.mru", u"/cfg/host/kovaOSL.mru", u"/cfg/host"},
        {u"/cfg/host/", u"kovaOSL.mru", u"/cfg/host/kovaOSL.mru", u"/cfg/host"},
        {u"/cfg/host/", u"/kovaOSL.mru", u"/cfg/host/kovaOSL.mru", u"/cfg/host"},
        {u"/cfg", u"", u"/cfg", u"/"},
        {u"", u"leaf", u"leaf", u""},
        {u"/", u"a", u"/a", u"/"},
    };
    for (const auto& c : cases) {
        HostSDK::Util::Path p(c.start);
        // Append changes p itself, so RemoveLeaf below works on the joined path.
        EXPECT_EQ(p.Append(MSTR(c.leaf)).GetString().str(), c.appended)
            << KovaHost::utf16ToUtf8(c.start);
        EXPECT_EQ(p.RemoveLeaf().GetString().str(), c.removed) << KovaHost::utf16ToUtf8(c.start);
    }
}

TEST(ResourceStrings, AsMSTRWholeWhateverTheirLength) {
    auto* module = reinterpret_cast<HINSTANCE>(0x7e570000);
    // Longer than the first two buffer sizes tried, 256 and 1024, so the growing loop has to run.
    const std::u16string longText(3000, u'k');
    KovaOS::registerStrings(module, {{432, u"Materials"}, {7, longText}});
    EXPECT_EQ(HostSDK::GetResourceStringAsMSTR(module, 432).str(), u"Materials");
    EXPECT_EQ(HostSDK::GetResourceStringAsMSTR(module, 7).str(), longText);
    // An unknown id and a null module both give an empty string.
    EXPECT_EQ(HostSDK::GetResourceStringAsMSTR(module, 433).str(), u"");
    EXPECT_EQ(HostSDK::GetResourceStringAsMSTR(nullptr, 432).str(), u"");
    // Takes the strings out again so that they do not outlive this test.
    KovaOS::unregisterResources(module);
}

TEST(HostRandom, SequencesAreFixedBySeed) {
    Random r;
    std::vector<int> unseeded;
    for (int i = 0; i < 4; ++i) {
        unseeded.push_back(r.rand());
    }
    // The reference values: x = x * 214013 + 2531011 (mod 2^32), answer (x >> 16) & 0x7FFF.
    EXPECT_EQ(unseeded, (std::vector<int>{41, 18467, 6334, 26500}));
    // Seeding with 1 restarts the unseeded sequence: 1 * 214013 + 2531011 = 2745024, and shifted
    // right by 16 that is 41.
    r.srand(1);
    EXPECT_EQ(r.rand(), 41);
    // The first step gives 7 * 214013 + 2531011 = 4029102, which shifted right by 16 is 61.
    r.srand(7);
    std::vector<int> seven;
    for (int i = 0; i < 3; ++i) {
        seven.push_back(r.rand());
    }
    EXPECT_EQ(seven, (std::vector<int>{61, 17422, 15215}));
    for (int i = 0; i < 1000; ++i) {
        const int v = r.rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, Random::s_rand_max);
    }
}

} // namespace
