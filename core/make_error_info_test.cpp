/*
 * Checks the record that makeErrorInfo leaves in an ErrorCode: its fields, its release function,
 * and the text for a null format and for an overlong message.
 */
#include "core/error_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using KUtils::ErrorCode;

TEST(MakeErrorInfo, OneMallocRecord) {
    static const char kFunction[] = "TRNUtils::TrnMemStream::Open";
    // Starts with an error in place, so the count of 1 below shows that the old one is replaced
    // and not chained.
    ErrorCode result("old", 1, "replaced");
    ErrorCode& same = KUtils::makeErrorInfo(result, kFunction, -1, "Stream %s", "already opened");
    EXPECT_EQ(&same, &result);
    ASSERT_EQ(result.count(), 1);
    EXPECT_EQ(result.info->function, kFunction); // the pointer itself
    EXPECT_STREQ(result.getText(), "Stream already opened");
    EXPECT_EQ(result.getCode(), -1);
    EXPECT_EQ(result.info->release, &std::free);
    EXPECT_EQ(result.info->refCount, 1);
    EXPECT_EQ(result.info->next, nullptr);
}

TEST(MakeErrorInfo, NullFormatAndLongTexts) {
    ErrorCode result;
    KUtils::makeErrorInfo(result, nullptr, 3, nullptr);
    ASSERT_TRUE(result.isError());
    EXPECT_STREQ(result.getText(), "");
    EXPECT_EQ(result.getFunction(), nullptr);
    const std::string longText(800, 'm');
    KUtils::makeErrorInfo(result, "f", 4, "%s", longText.c_str());
    // 511 characters and the terminating null fill the text.
    EXPECT_EQ(std::string(result.getText()), longText.substr(0, 511));
}
