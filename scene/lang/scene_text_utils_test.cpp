/*
 * Checks the scene text helpers, along with the whitespace set and the pair splitting from core,
 * against tables of inputs and expected results. Rows are compared through text(), which keeps a
 * null string apart from an empty one, and the row's input is usually printed on failure. The
 * environment and the C locale belong to the whole process, so tests that change them must put
 * them back for the tests that follow. Buffer tests place guard characters behind the stated
 * capacity, and stream tests run over memory, a real file and a stream that fails on purpose.
 */
#include "scene/lang/scene_text_utils.h"

#include "core/pstream.h"
#include "core/string_builder.h"
#include "platform/os/file.h"
#include "scene/lang/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// A null CharString becomes the visible marker "<null>", so a table can expect null and "" as
// different results. Building a std::string from the null pointer itself would be undefined.
std::string text(const CharString& s) {
    return s.ptr() ? s.ptr() : "<null>";
}

// Holds the variables the expansion tests refer to. They live in the process environment, so they
// are set before each test and removed after it.
class EnvironmentExpansion : public ::testing::Test {
protected:
    // KOVA_T_UNSET is removed explicitly, because the environment the tests are started from could
    // hold it. The last argument 1 makes setenv overwrite a value that is already there.
    void SetUp() override {
        ::unsetenv("KOVA_T_UNSET");
        ::setenv("KOVA_T_B", "X", 1);
        ::setenv("KOVA_T_A_X", "nested", 1);
        ::setenv("KOVA_T_REF", "[${KOVA_T_B}]", 1);
        ::setenv("KOVA_T_SELF", "a${KOVA_T_SELF}", 1);
        ::setenv("KOVA_T_TWICE", "${KOVA_T_TWICE}${KOVA_T_TWICE}", 1);
    }
    void TearDown() override {
        // Must name the same variables that SetUp sets; one missing here would leak into later
        // tests.
        for (const char* name :
             {"KOVA_T_B", "KOVA_T_A_X", "KOVA_T_REF", "KOVA_T_SELF", "KOVA_T_TWICE"}) {
            ::unsetenv(name);
        }
    }
    static std::string expand(const char* in) {
        CharString s(in);
        expandEnvironmentVariables(s);
        return text(s);
    }
};

} // namespace

TEST_F(EnvironmentExpansion, ReferencesNestAndUnsetOnesVanish) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The nested row shows the order. In "${KOVA_T_A_${KOVA_T_B}}/y" the first "}" closes the
    // inner reference, which becomes X; the text is then "${KOVA_T_A_X}/y" and gives "nested/y".
    // Expanding from the outside would look up a name that contains "${".
    const Case cases[] = {
        {"${KOVA_T_UNSET}x", "x"},
        {"${}", ""},
        {"a${}b", "ab"},
        {"${KOVA_T_B}/${KOVA_T_B}.kvscene", "X/X.kvscene"},
        {"${KOVA_T_A_${KOVA_T_B}}/y", "nested/y"},
        // A value holding a reference is expanded by a later pass.
        {"${KOVA_T_REF}", "[X]"},
        // The first '}' has no "${" before it: nothing is expanded.
        {"a}${KOVA_T_B}", "a}${KOVA_T_B}"},
        {"no references", "no references"},
        {"${KOVA_T_B", "${KOVA_T_B"},
        {"$KOVA_T_B}", "$KOVA_T_B}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand(c.in), c.out) << c.in;
    }
}

TEST_F(EnvironmentExpansion, SelfReferencesStopWithinBounds) {
    // Each pass adds an 'a' and keeps the reference: the pass bound ends it.
    const std::string self = expand("${KOVA_T_SELF}");
    // One 'a' for each of the 64 passes, with the last reference left unexpanded. Changing the
    // pass bound means changing this number.
    EXPECT_EQ(self, std::string(64, 'a') + "${KOVA_T_SELF}");
    // The text doubles with every pass: the length bound ends it.
    const std::string twice = expand("${KOVA_T_TWICE}");
    // The reference is 15 characters long: doubled 16 times it gives 983040, and one more doubling
    // would exceed 1048576.
    EXPECT_LE(twice.size(), size_t(1) << 20);
    // The lower bound proves that the length limit ended the expansion. Replacing just one
    // reference per pass would add 15 characters each time and reach only 975 after 64 passes.
    EXPECT_GT(twice.size(), size_t(1) << 18);
}

TEST_F(EnvironmentExpansion, NullStringStaysNull) {
    CharString s;
    expandEnvironmentVariables(s);
    // Looks at the pointer itself: the call must not turn a null string into an allocated empty
    // one.
    EXPECT_EQ(s.ptr(), nullptr);
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* out;
    };
    // The first and third rows catch rescanning. In "aaa" the inserted "aa" would match again
    // without end, and "aaaa" with "aa" to "a" would shrink to "a" instead of "aa", the result of
    // the two separate matches at 0 and 2.
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"abcabc", "bc", "X", "aXaX"}, {"aaaa", "aa", "a", "aa"},
        {"a-b-c", "-", "", "abc"},    {"abc", "x", "y", "abc"},      {"abc", "abc", "", ""},
        {"abc", "", "y", "abc"}, // empty pattern: unchanged
    };
    for (const Case& c : cases) {
        CharString s(c.text);
        replaceAll(s, c.pattern, c.replacement);
        EXPECT_EQ(text(s), c.out) << c.text << " / " << c.pattern;
    }
}

TEST(ReplaceAll, LeavesOtherOwnersOfTheTextAlone) {
    CharString a("x.y");
    // Pattern and replacement are both one character long, so the result could be written over the
    // old text. If the copy shared its characters with a, such a write would show up in a as well.
    CharString b = a;
    replaceAll(b, ".", "/");
    EXPECT_EQ(text(a), "x.y");
    EXPECT_EQ(text(b), "x/y");
}

TEST(SplitAtFirstOf, SplitsAroundTheFirstMember) {
    struct Case {
        const char* in;
        const char* first;
        const char* second;
    };
    // Just one separator is dropped, and the rest stays whole even if it holds more blanks. Null
    // and empty differ here: a separator at the start gives a null first part, one at the end an
    // empty second part, and no separator at all a null second part.
    const Case cases[] = {
        {"key value more", "key", "value more"},
        {" lead", "<null>", "lead"},
        {"tail\t", "tail", ""},
        {"none", "none", "<null>"},
        {"", "", "<null>"},
    };
    for (const Case& c : cases) {
        const CharStringPair pair = CharStringPair::splitAtFirstOf(c.in, whitespaceSet());
        EXPECT_EQ(text(pair.first), c.first) << '"' << c.in << '"';
        EXPECT_EQ(text(pair.second), c.second) << '"' << c.in << '"';
    }
}

TEST(WhitespaceSet, HoldsExactlyTheSixCControlAndSpaceCharacters) {
    const CharSet& set = whitespaceSet();
    // The exact count together with the six members tested below proves that nothing else is in
    // the set.
    EXPECT_EQ(set.count(), 6u);
    for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) {
        EXPECT_TRUE(set.test(static_cast<unsigned char>(c))) << int(c);
    }
}

namespace {

using KUtilsTesting::CLocaleAfterwards;
using KUtilsTesting::useCommaLocale;

} // namespace

TEST(ToLocaleDecimal, WritesTheLocalesDecimalPoint) {
    char out[16];
    // Runs before the locale is switched and relies on the '.' of the "C" locale, in which a C
    // program starts.
    ASSERT_TRUE(toLocaleDecimal("1,5", out, sizeof out));
    EXPECT_STREQ(out, "1.5");

    // Declared before the switch, because a failed ASSERT leaves the test at once and the object
    // must already exist then.
    CLocaleAfterwards restore;
    ASSERT_TRUE(useCommaLocale()) << "no locale with a ',' decimal point";
    struct Case {
        const char* in;
        const char* out;
    };
    // "1.2.3" becomes "1,2.3" because only the first separator is replaced. "1,5" now stays as it
    // is, though the same input gave "1.5" above.
    const Case cases[] = {{"1.5", "1,5"},     {"1,5", "1,5"}, {".5e3", ",5e3"},
                          {"1.2.3", "1,2.3"}, {"42", "42"},   {"", ""}};
    for (const Case& c : cases) {
        ASSERT_TRUE(toLocaleDecimal(c.in, out, sizeof out)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(ToLocaleDecimal, StaysWithinTheDestination) {
    // A guard byte after the capacity shows any write past it.
    char out[8];
    std::memset(out, '#', sizeof out);
    // Capacity 6 leaves room for five characters and the terminator: "123.4" fills out[0] to
    // out[5], and out[6] must keep its guard.
    EXPECT_FALSE(toLocaleDecimal("123.4567", out, 6));
    EXPECT_STREQ(out, "123.4");
    EXPECT_EQ(out[6], '#');

    std::memset(out, '#', sizeof out);
    // The exact fit: five characters and the terminator take all 6 bytes, so this still counts as
    // success.
    EXPECT_TRUE(toLocaleDecimal("12.34", out, 6));
    EXPECT_STREQ(out, "12.34");

    std::memset(out, '#', sizeof out);
    // With capacity 0 there is no room even for a terminator, so the first byte must stay
    // untouched. Capacity 1 takes the terminator alone and still answers false.
    EXPECT_FALSE(toLocaleDecimal("1.5", out, 0));
    EXPECT_EQ(out[0], '#');
    EXPECT_FALSE(toLocaleDecimal("1.5", out, 1));
    EXPECT_EQ(out[0], '\0');
}

TEST(FormatPaddedInt, FieldsSignsAndDroppedDigits) {
    struct Case {
        int value;
        int width;
        bool zeroPad;
        const char* out;
    };
    // The smallest int is written as a subtraction because 2147483648 does not fit an int. It has
    // no positive counterpart in int, so its digits cannot be had by plain negation. At width 12
    // its 10 digits leave room for one '0' and the '-'.
    const Case cases[] = {
        {7, 4, true, "0007"},
        {-5, 3, false, " -5"},
        {-5, 4, true, "-005"},
        {123456, 4, true, "3456"}, // leading digits dropped
        {-1234, 4, true, "1234"},  // digits fill the field: no sign
        {-123, 4, false, "-123"},
        {0, 3, false, "  0"},
        {-7, 0, false, "-7"},
        {2147483647, 0, true, "2147483647"},
        {-2147483647 - 1, 0, false, "-2147483648"},
        {-2147483647 - 1, 12, true, "-02147483648"},
    };
    for (const Case& c : cases) {
        // The widest row asks for 12 characters, which needs 13 bytes with the terminator.
        char out[16];
        formatPaddedInt(c.value, out, c.width, c.zeroPad);
        EXPECT_STREQ(out, c.out) << c.value << " width " << c.width;
    }
}

TEST(ExpandFramePattern, ReplacesEveryPlaceholder) {
    struct Case {
        const char* pattern;
        int frame;
        const char* out;
    };
    // The row "f%x<fram<frame2" holds three near misses that must be copied through: a '%' with an
    // unknown letter, a "<fram" cut short, and a "<frame2" without its '>'. The two "%4d" in one
    // pattern show that scanning goes on after a replacement.
    const Case cases[] = {
        {"name.%04d.kvmesh", 7, "name.0007.kvmesh"},
        {"name<frame3>.kvmesh", -5, "name -5.kvmesh"},
        {"name<frame04>.kvmesh", -5, "name-005.kvmesh"},
        {"%5u", 123456, "23456"},
        {"%05u", 42, "00042"},
        {"%3u", -1, "295"}, // the frame as unsigned: 4294967295
        {"%u", 42, ""},     // width 0 gives nothing
        {"100%%", 3, "100%%"},
        {"%d_%i_%D_%I", -3, "-3_-3_-3_-3"},
        {"<frame>", 12, "12"},
        {"a%99d", 1, "a           1"}, // width capped at 12
        {"f%x<fram<frame2", 1, "f%x<fram<frame2"},
        {"%", 1, "%"},
        {"%4d-%4d", 1, "   1-   1"},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(expandFramePattern(c.pattern, c.frame)), c.out) << c.pattern;
    }
    // Null in gives null out, unlike the empty pattern in the table, which gives an empty text.
    EXPECT_EQ(expandFramePattern(nullptr, 1).ptr(), nullptr);
}

TEST(Utf8ToWideBuffer, CopiesWhatFitsAndTerminates) {
    struct Case {
        const char* source;
        int capacity;
        std::u16string out;
        int result;
    };
    // The result counts UTF-16 units plus the terminator, not source bytes: the 4 bytes of the
    // first row become 3 units, so it answers 4. With capacity 3 only two units fit and the answer
    // is 3.
    const Case cases[] = {
        {"h\xC3\xA9!", 8, u"h\u00E9!", 4},
        {"h\xC3\xA9!", 3, u"h\u00E9", 3},
        {"\xF0\x9F\x98\x80", 2, u"\xD83D", 2}, // cut inside a pair, as the units come
        {"abc", 1, u"", 1},
        {"", 4, u"", 1},
        {nullptr, 4, u"", 1},
    };
    for (const Case& c : cases) {
        // Must stay longer than the largest capacity in the table, 8, since out[c.capacity] is
        // read as the guard.
        char16_t out[10];
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(utf8ToWideBuffer(out, c.source, c.capacity), c.result);
        EXPECT_EQ(std::u16string(out), c.out);
        EXPECT_EQ(out[c.capacity], u'#') << "nothing past the capacity";
    }
    char16_t untouched[2] = {u'#', u'#'};
    EXPECT_EQ(utf8ToWideBuffer(untouched, "abc", 0), 0);
    EXPECT_EQ(untouched[0], u'#');
}

namespace {

// A stream of `size` bytes 'a' whose reads fail from the second one on.
class FailingStream : public PStream {
public:
    explicit FailingStream(int64_t size) : m_size(size) {}
    ErrorCode Open() override {
        ++m_openCount;
        return ErrorCode();
    }
    ErrorCode Close() override {
        --m_openCount;
        return ErrorCode();
    }
    ErrorCode Flush() override { return ErrorCode(); }
    ErrorCode Write(const void*, int, int& written) override {
        written = 0;
        return ErrorCode();
    }
    ErrorCode WriteBuffer(const char*) override { return ErrorCode(); }
    // Fills whatever size is asked for and ignores m_size, so the bytes kept by the caller show
    // how large its first request was.
    ErrorCode Read(void* buffer, int size, int& read) override {
        read = 0;
        // Counts calls, not bytes: the first succeeds and later ones fail, even after a Seek.
        if (++m_reads > 1) {
            return ErrorCode("FailingStream::Read", 23,
                             "(23) Data error (cyclic redundancy check).");
        }
        std::memset(buffer, 'a', size_t(size));
        read = size;
        m_position += size;
        return ErrorCode();
    }
    ErrorCode Seek(int64_t position) override {
        m_position = position;
        return ErrorCode();
    }
    ErrorCode SeekOff(int64_t offset) override { return Seek(m_position + offset); }
    ErrorCode SeekEnd(int64_t offset) override { return Seek(m_size + offset); }
    int64_t GetSize() override { return m_size; }
    int64_t Tell() override { return m_position; }
    bool IsEof() override { return m_position >= m_size; }
    int GetOpenCount() override { return m_openCount; }

private:
    int64_t m_size;
    int64_t m_position = 0;
    int m_reads = 0;
};

// Reads content from position through a memory stream into a builder that already holds before,
// and returns what the builder then holds. The bytes are copied because SetBuffer takes a writable
// pointer, and the vector is declared before the stream so that it outlives it. EXPECT is used
// since ASSERT works only in functions returning void.
std::string streamText(const std::string& content, int64_t position, const char* before = "") {
    std::vector<char> bytes(content.begin(), content.end());
    PBufStream stream;
    stream.SetBuffer(bytes.data(), int(bytes.size()));
    EXPECT_TRUE(stream.Open().isSuccess());
    EXPECT_TRUE(stream.Seek(position).isSuccess());
    StringBuilder text(16);
    text.append(before);
    const ErrorCode error = readTextStream(stream, text);
    EXPECT_TRUE(error.isSuccess()) << error.toCharString().c_str();
    // Built from pointer and length so that a NUL inside the text survives, as the "a\0b" row
    // needs. The builder's pointer may be null when nothing was appended.
    return std::string(text.text() ? text.text() : "", size_t(text.length()));
}

} // namespace

TEST(ReadTextStream, AppendsFromThePositionToTheEnd) {
    std::string big;
    // The letters repeat every 26 bytes, which does not divide 1024: the second block starts with
    // 'k', not 'a', so a block that is lost, repeated or swapped changes the text.
    for (int i = 0; i < 3000; ++i) {
        big += char('a' + i % 26);
    }
    struct Case {
        std::string content;
        int64_t position;
        const char* before;
        std::string out;
    };
    // The lengths sit around the 1024-byte block: 3000 ends in a partial block, 2048 ends exactly
    // on a boundary, and 1024 read from position 1 leaves one byte less than a block.
    const Case cases[] = {
        {"hello", 0, "pre:", "pre:hello"},
        {"hello", 2, "", "llo"},
        {"hello", 5, "kept", "kept"}, // at the end: nothing read
        {"", 0, "", ""},
        {big, 0, "", big},                                 // several blocks
        {big.substr(0, 2048), 0, "", big.substr(0, 2048)}, // whole blocks only
        {big.substr(0, 1024), 1, "", big.substr(1, 1023)},
        {std::string("a\0b", 3), 0, "", std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(streamText(c.content, c.position, c.before), c.out)
            << c.content.size() << " bytes from " << c.position;
    }
}

TEST(ReadTextStream, ReadsAWholeFile) {
    const std::string path = ::testing::TempDir() + "kova_read_text_stream.kvscene";
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        content += char(' ' + i % 90);
    }
    // Written and closed through stdio before the stream opens the file, so no bytes are still
    // waiting in a buffer.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);

    PFileStream stream;
    ASSERT_TRUE(
        stream.Open(path.c_str(), KovaOS::GENERIC_READ, 1, PFileStream::kModeRead).isSuccess());
    StringBuilder text(1024);
    EXPECT_TRUE(readTextStream(stream, text).isSuccess());
    EXPECT_EQ(std::string(text.text(), size_t(text.length())), content);
    stream.Close();
    std::remove(path.c_str());
}

TEST(ReadTextStream, ClosedStreamsAndReadErrors) {
    PBufStream closed;
    char data[] = "text";
    // The stream has its bytes but is never opened, so the refusal must come from its state and
    // not from missing data. Length 4 leaves out the terminator.
    closed.SetBuffer(data, 4);
    StringBuilder text(16);
    ErrorCode error = readTextStream(closed, text);
    ASSERT_TRUE(error.isError());
    EXPECT_EQ(error.getCode(), -1);
    EXPECT_STREQ(error.getFunction(), "KUtils::readTextStream");
    EXPECT_STREQ(error.getText(), "The input stream is not open");
    EXPECT_EQ(text.length(), 0);

    // The second block fails: the error comes back as the stream gave it, the first block stays.
    FailingStream failing(4000);
    ASSERT_TRUE(failing.Open().isSuccess());
    // The same builder is used again. It is still empty after the refused call, so the final
    // comparison sees only bytes from this stream.
    error = readTextStream(failing, text);
    ASSERT_TRUE(error.isError());
    // A single record means that the reader added none of its own on top of the stream's error.
    EXPECT_EQ(error.count(), 1);
    EXPECT_EQ(error.getCode(), 23);
    EXPECT_STREQ(error.getFunction(), "FailingStream::Read");
    EXPECT_EQ(std::string(text.text(), size_t(text.length())), std::string(1024, 'a'));
}
