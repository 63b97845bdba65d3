#include "core/hash_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Expected values from core/testdata/hash_values.py, which follows the published steps.
TEST(HashValues, AgainstTheScript) {
    struct Case {
        uint32_t state;
        bool fixed;
        const char* text;
        uint32_t result;
    };
    const Case cases[] = {{0, true, "", 0x378F075Du},      {0, true, "abcd", 0xB4B5464Eu},
                          {0, true, "abcde", 0x9F8EFA38u}, {12345, true, "abcde", 0x9F8EFA38u},
                          {0, false, "", 0x227BB9AEu},     {1, false, "abc", 0xBFD19266u}};
    for (const Case& c : cases) {
        uint32_t state = c.state;
        EXPECT_EQ(KUtils::hashValues(&state, c.text, std::strlen(c.text), c.fixed), c.result)
            << c.text;
        EXPECT_EQ(state, c.result);
    }
}

// Worked through step by step from the published constants, one case per path: the first one
// is h = 0x4FA7218A, m = 0 + 0x3453AC46, h ^ m = 0x7BF48DCC, mixed to 0xF5D709D2, finished to
// 0x4921AE31; a zero word mixes the same m, so it gives the same result. The unfixed cases
// advance the state twice first (0xFFFFFFFF -> 0xBE39E1CC -> 0x11397C15).
TEST(HashValues, WorkedCases) {
    struct Case {
        std::vector<unsigned char> data;
        bool fixed;
        uint32_t state;
        uint32_t result;
    };
    const Case cases[] = {
        {{0x00}, true, 0, 0x4921AE31u},
        {{0x00, 0x00, 0x00, 0x00}, true, 0, 0x4921AE31u},
        {{0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89}, true, 0, 0xD71FAC08u},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, false, 0xFFFFFFFFu, 0x78AF1B6Eu},
        {{0xFF, 0xFE, 0xFD}, false, 7, 0xABAF8FE9u},
    };
    for (const Case& c : cases) {
        uint32_t state = c.state;
        EXPECT_EQ(KUtils::hashValues(&state, c.data.data(), c.data.size(), c.fixed), c.result)
            << c.data.size() << " bytes";
        EXPECT_EQ(state, c.result);
    }
}

} // namespace
