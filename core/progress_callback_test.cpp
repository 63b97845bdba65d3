/*
 * Tests the default behaviour of ProgressCallback through two small subclasses. Recording
 * overrides the sink messageV and keeps what arrives, so the tests can compare levels, formats and
 * finished texts, while PollsAbort answers only the integer abort query. Each test builds its own
 * objects, so no recorded calls carry over.
 */
#include "core/progress_callback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using KUtils::ProgressCallback;

namespace {

// Records every sink call as (level, format, formatted text).
class Recording : public ProgressCallback {
public:
    struct Call {
        int a;
        int level;
        std::string format;
        std::string text;
    };
    void messageV(int a, int level, const char* format, va_list args) override {
        va_list copy;
        va_copy(copy, args);
        // With a null buffer of size 0 vsnprintf only counts. That pass uses the copy, so args is
        // still unread for the one that writes.
        const int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(size_t(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        // Drops the place kept for the terminator; otherwise text would be one character longer
        // than the expected string.
        text.resize(size_t(n));
        calls.push_back({a, level, format, text});
    }
    std::vector<Call> calls;
};

// Implements only the integer form of the abort query.
class PollsAbort : public ProgressCallback {
public:
    int32_t pollAbort() override { return 3; }
};

} // namespace

TEST(ProgressCallback, TotalCounter) {
    Recording p;
    EXPECT_EQ(p.getTotal(), 0);
    // Answers the old total 0 but stores 1, the least setTotal keeps; the later setTotal(50) hands
    // that 1 back.
    EXPECT_EQ(p.setTotal(0), 0);
    EXPECT_EQ(p.getTotal(), 1);
    EXPECT_EQ(p.setTotal(50), 1);
    p.addToTotal(5);
    EXPECT_EQ(p.getTotal(), 55);
    EXPECT_EQ(p.resetTotal(), 1);
    EXPECT_EQ(p.getTotal(), 0);
}

TEST(ProgressCallback, FormattedMessagesArriveAtTheirLevels) {
    Recording p;
    p.debug("d%d", 1);
    p.warning("w%d", 2);
    p.error("e%d", 3);
    p.information("i%d", 4);
    // The percent sign must arrive untouched, which it would not if the text itself were used as
    // the format.
    p.textMessage("100% plain");
    struct Expected {
        int level;
        const char* text;
    };
    const Expected expected[] = {
        {39998, "d1"}, {19998, "w2"}, {9998, "e3"}, {20000, "i4"}, {20000, "100% plain"}};
    ASSERT_EQ(p.calls.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(p.calls[i].a, 0);
        EXPECT_EQ(p.calls[i].level, expected[i].level);
        EXPECT_EQ(p.calls[i].format, "%s");
        EXPECT_EQ(p.calls[i].text, expected[i].text);
    }
    // With the "!" this makes 601 characters, more than the 512-byte stack buffer holds, so the
    // message takes the heap path.
    const std::string longText(600, 'L');
    p.information("%s!", longText.c_str());
    EXPECT_EQ(p.calls.back().text, longText + "!");
}

TEST(ProgressCallback, ErrorChains) {
    Recording p;
    p.errorChain(KUtils::ErrorCode());
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].text, "No error");
    EXPECT_EQ(p.calls[0].level, 0);
    p.calls.clear();
    KUtils::ErrorCode chain(nullptr, 2, nullptr);
    // addError puts its record in front, so A is reported first and the bare code 2 follows,
    // indented by two blanks.
    chain.addError("A", 3, "m");
    p.errorChain(chain);
    ASSERT_EQ(p.calls.size(), 2u);
    EXPECT_EQ(p.calls[0].text, "[A] 3: m");
    EXPECT_EQ(p.calls[1].text, "  2");
    EXPECT_EQ(p.calls[1].format, "%s");
}

TEST(ProgressCallback, EitherAbortFormWorks) {
    PollsAbort polls;
    // pollAbort's 3 reaches isAborted through the base class default, which accepts any value but
    // 0.
    EXPECT_TRUE(polls.isAborted());
    Recording plain;
    EXPECT_FALSE(plain.isAborted());
    EXPECT_EQ(plain.pollAbort(), 0);
}
