/*
 * Checks the TrnString class through its public calls: growth, cutting, searching, replacing,
 * formatting, wide text and reading from files. Expected texts are compared through text(), which
 * goes by the stored length. The memory tests switch the vt allocator hooks on just before a call
 * and reset them afterwards, because that state is shared by the whole process. The file tests
 * write their bytes into a TempDir, which deletes them at the end of the test.
 */
#include "fluid/util/trn_string.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using TRNUtils::TrnString;
namespace vt = KUtils::vallocTesting;

namespace {

// Copies by length() rather than up to a terminator, so a NUL inside the text still counts.
// LoadFile relies on this for its "a\0b" case.
std::string text(const TrnString& s) {
    return std::string(s.c_str(), size_t(s.length()));
}

// A temporary folder for the file tests, removed with its files.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/trn_string_XXXXXX";
        // mkdtemp overwrites the six X characters in place, so name has to be a writable array and
        // not a pointer to a literal.
        m_path = mkdtemp(name);
    }
    ~TempDir() {
        for (const std::string& f : m_files) {
            std::remove(f.c_str());
        }
        // rmdir removes only an empty folder, so the files have to be gone first.
        rmdir(m_path.c_str());
    }
    std::string write(const char* name, const std::string& bytes) {
        const std::string path = m_path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        m_files.push_back(path);
        return path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Puts n in front of bytes as four bytes, lowest first: 1000000 (0xF4240) becomes 40 42 0F 00. n
// is free to disagree with the real size, which is how the damaged files are made.
std::string prefixed(int32_t n, const std::string& bytes) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The unsigned conversion gives negative counts defined bytes: -1 becomes four 0xFF.
        s[size_t(i)] = char(uint32_t(n) >> (8 * i));
    }
    return s + bytes;
}

} // namespace

// The rule is n + (n + 17) / 8 in whole numbers: 10 gives 10 + 27 / 8 = 13 and 100 gives 100 + 117
// / 8 = 114.
TEST(TrnString, GrowthRule) {
    struct Case {
        int request;
        int capacity;
    };
    for (const Case& c : {Case{0, 2}, Case{10, 13}, Case{100, 114}, Case{1000, 1127}}) {
        TrnString s;
        s.reserve(c.request);
        EXPECT_EQ(s.capacity(), c.request == 0 ? 2 : c.capacity) << c.request;
    }
    // One character at a time passes exactly those capacities.
    TrnString s;
    // Starts with the capacity of an empty string, then records each change. By the rule the list
    // begins 2, 4, 6, 8, 11.
    std::vector<int> seen = {s.capacity()};
    for (int i = 0; i < 1000; ++i) {
        s.appendChar('x');
        if (s.capacity() != seen.back()) {
            seen.push_back(s.capacity());
        }
    }
    EXPECT_EQ(seen.front(), 2);
    EXPECT_EQ(seen[1], 4);
    for (size_t i = 1; i < seen.size(); ++i) {
        // Each growth is the rule applied to the first length that did not fit.
        const int n = seen[i - 1];
        EXPECT_EQ(seen[i], n + (n + 17) / 8);
    }
}

TEST(TrnString, FailedGrowthThrowsAndKeepsTheText) {
    vt::reset();
    TrnString s("abc");
    // Noted before the failure is armed, to show that the failed reserve changes neither text nor
    // capacity.
    const int capacity = s.capacity();
    vt::failNext(1);
    EXPECT_THROW(s.reserve(100), KUtils::ExceptionMsg);
    EXPECT_EQ(text(s), "abc");
    EXPECT_EQ(s.capacity(), capacity);
    // Disarmed first, so that the next throw can come only from the requested size: 2147483646
    // plus its growth does not fit in 32 bits.
    vt::reset();
    EXPECT_THROW(s.reserve(INT32_MAX - 1), KUtils::ExceptionMsg); // past the header's range
    EXPECT_EQ(text(s), "abc");
}

TEST(TrnString, EdgeCases) {
    TrnString d;
    EXPECT_EQ(d.length(), 0);
    EXPECT_EQ(d.capacity(), 2);
    EXPECT_STREQ(d.c_str(), "");
    // The cast picks the const char* constructor; a bare nullptr would also match the one for
    // char16_t text.
    EXPECT_EQ(text(TrnString(static_cast<const char*>(nullptr))), "");
    TrnString a("x");
    a.assign(nullptr);
    EXPECT_EQ(text(a), "");
    // An empty string equals nullptr, a filled one does not.
    EXPECT_TRUE(a == nullptr);
    EXPECT_FALSE(TrnString("y") == nullptr);
    EXPECT_EQ(d.lastChar(), 0);
    d.chop();
    EXPECT_EQ(text(d), "");

    const TrnString abc("abcdef");
    struct Cut {
        TrnString result;
        const char* expected;
    };
    // Out-of-range arguments are clamped, not refused. A negative start becomes 0 and leaves the
    // count alone, so substr(-2, 3) is "abc" and not "a". In substr(1, INT32_MAX) start plus count
    // would overflow an int, so the end cannot be found by plain addition.
    const Cut cuts[] = {
        {abc.left(0), ""},          {abc.right(-1), ""},        {abc.mid(6), ""},
        {abc.substr(9, 1), ""},     {abc.right(16), "abcdef"},  {abc.mid(-4), "abcdef"},
        {abc.left(2), "ab"},        {abc.right(2), "ef"},       {abc.mid(2), "cdef"},
        {abc.substr(-2, 3), "abc"}, {abc.substr(4, 100), "ef"}, {abc.substr(1, INT32_MAX), "bcdef"},
    };
    for (const Cut& c : cuts) {
        EXPECT_EQ(text(c.result), c.expected);
    }

    TrnString t("abcdef");
    // truncate can only shorten: 10 and 6 leave the six characters, and a negative length empties
    // the string.
    t.truncate(10);
    EXPECT_EQ(text(t), "abcdef");
    t.truncate(6);
    EXPECT_EQ(text(t), "abcdef");
    t.truncate(-5);
    EXPECT_EQ(text(t), "");

    const TrnString s3("abc");
    // An empty needle is found at the start position itself, up to and including the end (3), but
    // not past it.
    EXPECT_EQ(s3.find("", 2), 2);
    EXPECT_EQ(s3.find("", 3), 3);
    EXPECT_EQ(s3.find("", 4), -1);
    EXPECT_EQ(s3.find("c", 3), -1);
    EXPECT_EQ(s3.find("c", -7), 2);
    EXPECT_EQ(s3.find("bc"), 1);
    EXPECT_EQ(s3.find("abcd"), -1);
    EXPECT_EQ(s3.findChar('a', -3), 0);
    EXPECT_EQ(s3.findChar('a', 100), -1);
    // The terminator is not part of the text, so searching for it finds nothing.
    EXPECT_EQ(s3.findChar('\0', 0), -1);
    EXPECT_EQ(s3.findLastChar('b'), 1);
    EXPECT_EQ(s3.lastChar(), 'c');

    TrnString blanks("   ");
    blanks.trimRight();
    EXPECT_EQ(text(blanks), "");
    TrnString blanks2("   ");
    blanks2.trimLeft();
    EXPECT_EQ(text(blanks2), "");
    // The byte 0x80 is trimmed from the end like a blank, while the blank between the letters
    // stays.
    TrnString padded(" \t a b \x80");
    padded.trimLeft();
    padded.trimRight();
    EXPECT_EQ(text(padded), "a b");

    // Only ASCII letters change. C3 84 is a capital letter in UTF-8 and must come through byte for
    // byte.
    TrnString lower("ABC-Z9\xC3\x84");
    lower.toLower();
    EXPECT_EQ(text(lower), "abc-z9\xC3\x84");

    TrnString f;
    f.format("%d", 7);
    EXPECT_EQ(text(f), "7");
    EXPECT_EQ(f.length(), 1);
    // Formatting a shorter text, even an empty one, keeps the block already held.
    const int capacity = f.capacity();
    f.format("%s", "");
    EXPECT_EQ(text(f), "");
    EXPECT_EQ(f.capacity(), capacity);
    const std::string big(10000, 'q');
    f.format("<%s>", big.c_str());
    EXPECT_EQ(text(f), "<" + big + ">");
    EXPECT_EQ(text(TrnString::formatted("%s-%d", "n", 3)), "n-3");
    // An argument in the string's own text survives a growth.
    TrnString self("abc");
    self.format("%s%s%s%s%s", self.c_str(), self.c_str(), self.c_str(), self.c_str(), self.c_str());
    EXPECT_EQ(text(self), "abcabcabcabcabc");
}

// Matches are taken from left to right without overlap: in "aaa" the search goes on after the
// first "aa", which leaves "ba" and a count of 1. Inserted text is not searched again, or "-" to
// "--" would not end. An empty "to" deletes the match, while a null one changes nothing.
TEST(TrnString, Replace) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
        int count;
    };
    const Case cases[] = {
        {"aaa", "aa", "b", "ba", 1},     {"aaaa", "aa", "bb", "bbbb", 2},
        {"aaaa", "aa", "b", "bb", 2},    {"a-b-c", "-", "--", "a--b--c", 2},
        {"a--b", "--", "", "ab", 1},     {"abc", "", "x", "abc", 0},
        {"abc", "x", "yy", "abc", 0},    {"abc", nullptr, "x", "abc", 0},
        {"abc", "b", nullptr, "abc", 0}, {"xyxy", "xy", "ab", "abab", 2},
    };
    for (const Case& c : cases) {
        TrnString s(c.text);
        EXPECT_EQ(s.replace(c.from, c.to), c.count) << c.text;
        EXPECT_EQ(text(s), c.result) << c.text;
    }
    // Equal lengths overwrite in place; no match keeps the block.
    TrnString same("abab");
    // The tests below compare addresses, not texts: a new block would show even if the text were
    // right.
    const char* block = same.c_str();
    same.replace("ab", "cd");
    EXPECT_EQ(same.c_str(), block);
    same.replace("zz", "long replacement");
    EXPECT_EQ(same.c_str(), block);
}

TEST(TrnString, AppendsCopiesAndOperators) {
    TrnString s("ab");
    s.append("cd");
    s.append("");
    s.appendChar('e');
    s.appendString(TrnString("f"));
    EXPECT_EQ(text(s), "abcdef");
    // The source lies in the block being extended, so its characters must still be readable if
    // growth replaces that block.
    s.append(s.c_str()); // its own text
    EXPECT_EQ(text(s), "abcdefabcdef");
    // Here source and destination overlap in one block, with the source six characters in.
    s.assign(s.c_str() + 6);
    EXPECT_EQ(text(s), "abcdef");
    EXPECT_EQ(text(TrnString("x") + TrnString("y")), "xy");
    EXPECT_EQ(text("x" + TrnString("y")), "xy");
    EXPECT_EQ(text(TrnString("x") + "y"), "xy");
    TrnString copy(s);
    // A copy is sized by the growth rule from its length, 6 + 23 / 8 = 8, whatever the capacity of
    // its source.
    EXPECT_EQ(copy.capacity(), 6 + (6 + 17) / 8);
    TrnString moved(std::move(copy));
    EXPECT_EQ(text(moved), "abcdef");
    EXPECT_STREQ(copy.c_str(), ""); // a moved-from string is empty and usable
    copy.append("again");
    EXPECT_EQ(text(copy), "again");
    // Moves the text out once more, so the wide text and the length update are tried on an emptied
    // string.
    TrnString movedFrom(std::move(copy));
    EXPECT_EQ(copy.wstr()[0], u'\0');
    copy.updateLength(-1);
    EXPECT_EQ(copy.length(), 0);
    // A null entry still takes its place in the list, as an empty string.
    TRNUtils::TrnArray<TrnString> list = TRNUtils::makeStringList("a", "b", nullptr, "d", "e");
    ASSERT_EQ(list.count, 5);
    EXPECT_EQ(text(list[2]), "");
    EXPECT_EQ(text(list[4]), "e");
    // Growing from 5 to 55 elements makes the array relocate strings that own memory; index 54 is
    // the last one.
    for (int i = 0; i < 50; ++i) {
        list.append(TrnString::formatted("item %d", i));
    }
    EXPECT_EQ(text(list[54]), "item 49");
    // No expectation follows: dropping 53 strings and then destroying the other two just has to
    // run through.
    list.setSize(2);
}

TEST(TrnString, WideRoundTrip) {
    const char* utf8 = "a\xF0\x9F\x94\xA5z\xFF!"; // a 4-byte character and an invalid byte
    TrnString s(utf8);
    const char16_t* w = s.wstr();
    // U+1F525 less 0x10000 is 0xF525; its upper ten bits 0x3D give D83D and its lower ten bits
    // 0x125 give DD25.
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0xD83D); // the fire emoji's surrogate pair
    EXPECT_EQ(w[2], 0xDD25);
    TrnString back;
    // The invalid byte 0xFF has to survive the way there and back, so the wide form must keep it
    // recognisable.
    back.assignWide(w);
    EXPECT_EQ(text(back), utf8);
    back.appendWide(u"\u00e9");
    EXPECT_EQ(text(back), std::string(utf8) + "\xC3\xA9");
    EXPECT_EQ(text(TrnString(u"wide")), "wide");
    s.assign("changed");
    // The wide text must follow the narrow one after a change, so wstr() is called again and the
    // old pointer w is not reused.
    EXPECT_EQ(s.wstr()[0], u'c');
    back.assignWide(nullptr);
    EXPECT_EQ(text(back), "");
}

TEST(TrnString, ReadFromFile) {
    TempDir dir;
    struct Case {
        std::string bytes;
        const char* before;
        bool ok;
        std::string result;
    };
    // A negative or incomplete count leaves the old text alone. A count larger than the file also
    // answers false, but the string then holds the bytes that were there, such as "xy" for a count
    // of INT32_MAX.
    const Case cases[] = {
        {prefixed(3, "abc"), "old", true, "abc"},
        {prefixed(0, ""), "old", true, ""},
        {prefixed(-1, "abc"), "old", false, "old"},
        {prefixed(1000000, "0123456789"), "old", false, "0123456789"},
        {prefixed(INT32_MAX, "xy"), "old", false, "xy"},
        {std::string("\x03\x00", 2), "old", false, "old"},
    };
    vt::reset();
    for (const Case& c : cases) {
        const std::string path = dir.write("prefixed.bin", c.bytes);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        TrnString s(c.before);
        vt::failAbove(4096); // no block bigger than the file justifies
        const bool ok = s.readFromFile(f);
        // Lifted straight after the call, so the limit covers readFromFile and nothing else.
        vt::reset();
        EXPECT_EQ(ok, c.ok) << c.result;
        EXPECT_EQ(text(s), c.result);
        std::fclose(f);
    }
    vt::reset();
}

TEST(TrnString, LoadFile) {
    TempDir dir;
    TrnString s("old");
    // The explicit length 3 keeps the bytes after the NUL, which a plain literal conversion would
    // cut off.
    EXPECT_TRUE(s.loadFile(dir.write("nul.bin", std::string("a\0b", 3)).c_str()));
    EXPECT_EQ(s.length(), 3);
    EXPECT_EQ(text(s), std::string("a\0b", 3));
    EXPECT_TRUE(s.loadFile(dir.write("empty.bin", "").c_str()));
    EXPECT_EQ(text(s), "");
    s.assign("kept");
    // On Linux a folder can be opened for reading and fails only at the read, so this takes
    // another path than the missing file. Both must keep the old text.
    EXPECT_FALSE(s.loadFile(dir.path().c_str()));
    EXPECT_FALSE(s.loadFile((dir.path() + "/missing").c_str()));
    EXPECT_EQ(text(s), "kept");
}
