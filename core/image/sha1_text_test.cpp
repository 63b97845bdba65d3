/*
 * Runs extractSHA1Text over a table of texts and checks both its answer and the buffer it leaves,
 * so a call that finds nothing must also leave the buffer as it was.
 */
#include "core/image/sha1_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using KUtils::extractSHA1Text;

TEST(ExtractSHA1Text, TakesUpTo40CharactersAfterTheLastKey) {
    const std::string hex40 = "0123456789abcdef0123456789ABCDEF01234567";
    struct Case {
        const char* name;
        const char* text;
        bool found;
        std::string out;
    };
    // The five digits beyond the 40 must be dropped.
    const std::string long45 = "SHA-1=" + hex40 + "89abc";
    const std::string twice = "SHA-1=1111 and later SHA-1=" + hex40;
    const std::string embedded = "maketx: SHA-1=" + hex40 + " ConstantColor=[0.5]";
    const Case cases[] = {
        {"null", nullptr, false, "untouched"},
        {"no key", "made by hand", false, "untouched"},
        {"a near miss", "SHA1=abc SHA-1 =abc", false, "untouched"},
        {"45 digits keep the first 40", long45.c_str(), true, hex40},
        {"the last key wins", twice.c_str(), true, hex40},
        {"text after the digits is cut at 40", embedded.c_str(), true, hex40},
        {"a short value", "SHA-1=abc", true, "abc"},
        {"the key at the end", "SHA-1=", true, ""},
    };
    for (const Case& c : cases) {
        // 41 bytes hold 40 characters and the NUL. The marker copied in before each call shows
        // whether a failed call wrote anything.
        char out[41];
        std::strcpy(out, "untouched");
        EXPECT_EQ(extractSHA1Text(c.text, out), c.found) << c.name;
        EXPECT_EQ(std::string(out), c.out) << c.name;
    }
}
