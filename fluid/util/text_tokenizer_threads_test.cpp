/*
 * Runs readFloat in a loop while a second thread formats 1.5 under a comma locale and counts each
 * result other than "1,5".
 */
#include "fluid/util/text_tokenizer.h"

#include "fluid/util/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <string>
#include <thread>

// readFloat never touches the process's locale: a thread formatting numbers meanwhile always
// sees the locale's own decimal comma.
TEST(TextTokenizerThreads, ReadFloatLeavesTheProcessLocaleAlone) {
    fluidTesting::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "no locale with a ',' decimal point";
    // Copied into a string because a later setlocale call may overwrite the text returned here.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread printer([&] {
        char text[32];
        while (!done.load()) {
            std::snprintf(text, sizeof text, "%.1f", 1.5);
            if (std::string(text) != "1,5") {
                wrong.fetch_add(1);
            }
        }
    });
    // Alternates both paths of readFloat: "1,5" goes through the copied token, "1.5" is converted
    // in place.
    for (int i = 0; i < 20000; ++i) {
        TRNUtils::TextTokenizer t(i % 2 ? "1.5" : "1,5");
        float v = 0;
        ASSERT_TRUE(t.readFloat(&v));
        ASSERT_EQ(v, 1.5f);
    }
    done.store(true);
    printer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
}
