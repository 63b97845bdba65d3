#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;

TEST(TrimWhitespace, BothEndsInPlace) {
    struct Case {
        const char* text;
        const char* trimmed;
        int removed;
    };
    const Case cases[] = {
        {"  a b \t", "a b", 4},
        {"\r\n\v\fx\f", "x", 5},
        {"none", "none", 0},
        {" \t \n", "", 4},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        std::string buffer = c.text;
        EXPECT_EQ(trimWhitespace(buffer.data()), c.removed) << c.text;
        EXPECT_STREQ(buffer.c_str(), c.trimmed) << c.text;
    }
    EXPECT_EQ(trimWhitespace(nullptr), 0);
}

TEST(ResolveDotSegments, EitherSeparatorInSlashOut) {
    struct Case {
        const char* path;
        const char* resolved;
    };
    const Case cases[] = {
        {"a\\b\\..\\c", "a/c"},
        {"a/./b", "a/b"},
        {".\\a\\.\\b", "./a/b"},
        {"./../a", "./../a"},
        {"..\\..\\a", "../../a"},
        {"a\\..\\..\\b", "../b"},
        {"a\\b\\.", "a/b"},
        {"a\\b\\..", "a"},
        {"a\\b\\", "a/b"},
        {"C:\\dir\\sub\\..\\file.png", "C:/dir/file.png"},
        {"\\\\server\\share\\x\\..\\y", "//server/share/y"},
        {"/abs/./x/../y/", "/abs/y"},
        {"/", "/"},
        {".", "."},
        {"a/..", ""},
    };
    for (const Case& c : cases) {
        CharString path(c.path);
        resolveDotSegments(path);
        EXPECT_STREQ(path.c_str(), c.resolved) << c.path;
    }
}

TEST(ResolveDotSegments, UnsharesAndLeavesEmptyAlone) {
    CharString original("a/../b");
    CharString shared(original);
    resolveDotSegments(shared);
    EXPECT_STREQ(shared.c_str(), "b");
    EXPECT_STREQ(original.c_str(), "a/../b");
    CharString empty;
    resolveDotSegments(empty);
    EXPECT_EQ(empty.ptr(), nullptr);
}

TEST(IsAbsolutePath, DriveDoubleSeparatorOrLeadingSlash) {
    struct Case {
        const char* path;
        bool absolute;
    };
    const Case cases[] = {
        {"C:\\x", true},      {"c:", true},        {"\\\\server\\x", true},
        {"//server/x", true}, {"/usr/x", true},    {"/", true},
        {"\\single", false},  {"\\/mixed", false}, {"rel\\x", false},
        {"x", false},         {"", false},         {nullptr, false},
        {"./x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << (c.path ? c.path : "null");
    }
}

TEST(SplitString, EmptyPiecesAreDropped) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/", {}},
        {"scene", {"scene"}},
        {"scene/x", {"scene", "x"}},
        {"//scene//x///y/", {"scene", "x", "y"}},
        {"a;b;;c", {"a;b;;c"}},
    };
    for (const Case& c : cases) {
        KUtils::Table<KUtils::CharString> out;
        out.append(KUtils::CharString("kept"));
        EXPECT_EQ(KUtils::splitString(c.text, '/', out), int(c.pieces.size()))
            << (c.text ? c.text : "(null)");
        ASSERT_EQ(out.count(), int(c.pieces.size()) + 1);
        EXPECT_STREQ(out[0].c_str(), "kept");
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_STREQ(out[int(i) + 1].c_str(), c.pieces[i].c_str());
        }
    }
}
