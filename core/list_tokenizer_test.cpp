/*
 * Checks how a ';'-separated list is split, which short tokens are dropped and when a token is
 * reported as cut. A helper drives one tokenizer from begin() to the null that ends the walk and
 * pairs each token with its flag, so a case can compare a whole list at once.
 */
#include "core/list_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KUtils::ListTokenizer;

struct Token {
    std::string text;
    bool truncated;
    bool operator==(const Token&) const = default;
};

// Both the text and the flag are copied before next() runs, because truncated() speaks only of the
// token last answered.
std::vector<Token> tokens(const std::string& list) {
    ListTokenizer t;
    std::vector<Token> out;
    for (const char* s = t.begin(list.c_str()); s; s = t.next()) {
        out.push_back({s, t.truncated()});
    }
    return out;
}

TEST(ListTokenizer, Entries) {
    // "a" ends at ';' with fewer than two characters: skipped; the last token stands.
    EXPECT_EQ(tokens("a;bc;;def;g"),
              (std::vector<Token>{{"bc", false}, {"def", false}, {"g", false}}));
    EXPECT_EQ(tokens("ab;x;cd"), (std::vector<Token>{{"ab", false}, {"cd", false}}));
    // Nothing follows the last ';', so no empty token is expected.
    EXPECT_EQ(tokens("ab;"), (std::vector<Token>{{"ab", false}}));
    ListTokenizer t;
    EXPECT_EQ(t.begin(""), nullptr);
    EXPECT_EQ(t.begin(nullptr), nullptr);
}

TEST(ListTokenizer, CutTokensAreReported) {
    const std::string longToken(3000, 'x');
    ListTokenizer t;
    ASSERT_NE(t.begin(longToken.c_str()), nullptr);
    EXPECT_EQ(std::string(t.begin(longToken.c_str())).size(), 1023u);
    EXPECT_TRUE(t.truncated());
    // 1,023 characters fit whole.
    EXPECT_EQ(tokens(std::string(1023, 'y') + ";zz"),
              (std::vector<Token>{{std::string(1023, 'y'), false}, {"zz", false}}));
    EXPECT_EQ(tokens(std::string(1024, 'y') + ";zz"),
              (std::vector<Token>{{std::string(1023, 'y'), true}, {"zz", false}}));
    // A list longer than the scan limit: its last scanned token is cut there.
    std::string list;
    // The loop stops at 51,100 characters, since another 100 would pass 51,190.
    while (list.size() + 100 <= ListTokenizer::kScanLimit - 10) {
        list += std::string(99, 'f') + ";";
    }
    const size_t whole = list.size();
    list += std::string(200, 'g');
    std::vector<Token> got = tokens(list);
    ASSERT_FALSE(got.empty());
    // 51,200 - 51,100 leaves 100 of the 200 'g', far below 1,023, so the scan limit makes this cut
    // and not the token buffer.
    EXPECT_EQ(got.back().text, std::string(ListTokenizer::kScanLimit - whole, 'g'));
    EXPECT_TRUE(got.back().truncated);
    EXPECT_FALSE(got.front().truncated);
    // Exactly at the limit nothing is cut.
    list.resize(ListTokenizer::kScanLimit);
    got = tokens(list);
    EXPECT_FALSE(got.back().truncated);
}

} // namespace
