/*
 * Checks the texts of one known second, 1588064731, under a zone chosen through TZ, because the
 * results depend on the process's zone. tzset follows each setting of TZ, as localtime_r need not
 * read the variable itself. The month test passes broken-down fields and needs no zone.
 */
#include "core/date_text.h"

#include "core/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>

using namespace KUtils;

namespace {

struct UtcZone {
    // The member is initialised before the body runs, so tzset sees the new value.
    UtcZone() : tz("TZ", "UTC0") { tzset(); }
    ~UtcZone() { tzset(); }
    envTesting::ScopedEnv tz;
};

} // namespace

TEST(DateText, DateAndTimeOfASecond) {
    UtcZone utc;
    char date[100];
    char time[100];
    EXPECT_EQ(formatDate(date, sizeof date, 1588064731), 11);
    EXPECT_STREQ(date, "2020/Apr/28");
    EXPECT_EQ(formatTime(time, sizeof time, 1588064731), 8);
    EXPECT_STREQ(time, "09:05:31");
}

TEST(DateText, TheZoneIsTheProcesss) {
    // POSIX offsets are what is added to local time to reach UTC, so -2 lies east and 09:05:31
    // becomes 11:05:31.
    envTesting::ScopedEnv tz("TZ", "XYZ-2"); // two hours east of UTC
    tzset();
    char time[100];
    formatTime(time, sizeof time, 1588064731);
    EXPECT_STREQ(time, "11:05:31");
    tzset();
}

TEST(DateText, SmallBuffersAreCutAndTerminated) {
    UtcZone utc;
    char text[8] = "xxxxxxx";
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(formatDate(text, 1, 1588064731), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(formatDate(text, 5, 1588064731), 4);
    EXPECT_STREQ(text, "2020");
    EXPECT_EQ(formatTime(text, 0, 1588064731), 0);
    EXPECT_STREQ(text, "2020"); // untouched
}

TEST(DateText, ARefusedConversionGivesAnEmptyText) {
    UtcZone utc;
    char text[100] = "old";
    // This many seconds lead to a year far beyond what the int tm_year can hold.
    EXPECT_EQ(formatDate(text, sizeof text, INT64_MAX), 0);
    EXPECT_STREQ(text, "");
    std::strcpy(text, "old");
    EXPECT_EQ(formatTime(text, sizeof text, INT64_MAX), 0);
    EXPECT_STREQ(text, "");
}

TEST(DateText, MonthsOutsideTheYearAreClamped) {
    struct Case {
        int month;
        const char* text;
    };
    const Case cases[] = {{-1, "2020/Jan/5"},
                          {0, "2020/Jan/5"},
                          {11, "2020/Dec/5"},
                          {12, "2020/Dec/5"},
                          {5, "2020/Jun/5"}};
    for (const Case& c : cases) {
        std::tm fields{};
        // tm_year counts from 1900, so 120 means 2020.
        fields.tm_year = 120;
        fields.tm_mon = c.month;
        fields.tm_mday = 5;
        char text[100];
        formatDateFields(text, sizeof text, fields);
        EXPECT_STREQ(text, c.text) << c.month;
    }
}
