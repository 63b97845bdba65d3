/*
 * Checks formatting, cutting at the capacity, copying and appending for the exception message.
 */
#include "core/exception_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using KUtils::ExceptionMsg;

TEST(ExceptionMsg, FormatsPrintfStyle) {
    ExceptionMsg e("%s %d %u", "value", -3, 7u);
    EXPECT_STREQ(e.getMessage(), "value -3 7");
}

TEST(ExceptionMsg, LongResultIsCutAndTerminated) {
    const std::string longText(2000, 'q');
    ExceptionMsg e("%s", longText.c_str());
    // The capacity of 1024 bytes includes the terminator.
    EXPECT_EQ(std::strlen(e.getMessage()), 1023u);
    EXPECT_EQ(std::string(e.getMessage()), longText.substr(0, 1023));
}

TEST(ExceptionMsg, CopiesCarryTheWholeText) {
    ExceptionMsg original("first %d", 1);
    ExceptionMsg copy(original);
    EXPECT_STREQ(copy.getMessage(), "first 1");
    // Different addresses show that each object has its own buffer, so a caught copy does not
    // depend on the original.
    EXPECT_NE(copy.getMessage(), original.getMessage());
    try {
        throw copy;
    } catch (const ExceptionMsg caught) { // caught by value, as callers do
        EXPECT_STREQ(caught.getMessage(), "first 1");
    }
}

TEST(ExceptionMsg, AppendStaysWithinCapacity) {
    const std::string nearlyFull(1020, 'a');
    ExceptionMsg e("%s", nearlyFull.c_str());
    // Only 1023 - 1020 = 3 characters fit, so "defg" loses its last three and "bcd" is kept.
    e.append("bcdefg");
    EXPECT_EQ(std::string(e.getMessage()), nearlyFull + "bcd");
}
