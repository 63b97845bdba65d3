// The preset texts of "popup" and "mapper" widgets, every operation on each form of item.
#include "kovaosl/mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the queries must return for one item; a null stringValue expects a null result, not an
// empty text.
struct Item {
    std::string name;
    int intValue;
    float floatValue;
    const char* stringValue;   // null: none
    std::vector<float> values; // values(i, 3, ...)
};

TEST(MapperMetadata, EveryOperationOnEachForm) {
    // An empty items list expects a null result from the parser. In "a|b||c" the skipped part
    // takes no index, so c is item 2 and not 3. "x:2.5" stands in both modes: a mapper splits it
    // at the ':', a popup keeps it whole as the name.
    const struct {
        const char* text;
        int isMapper;
        std::vector<Item> items;
    } cases[] = {
        {"a|b||c",
         0,
         {{"a", 0, 0, nullptr, {0, 0, 0}},
          {"b", 1, 1, nullptr, {1, 1, 1}},
          {"c", 2, 2, nullptr, {2, 2, 2}}}},
        {"Red:1 0 0|Green:0 1 0",
         1,
         {{"Red", 1, 1, "1 0 0", {1, 0, 0}}, {"Green", 0, 0, "0 1 0", {0, 1, 0}}}},
        {"Low:0|High:1", 1, {{"Low", 0, 0, "0", {0, 0, 0}}, {"High", 1, 1, "1", {1, 1, 1}}}},
        {"x:2.5", 1, {{"x", 2, 2.5f, "2.5", {2.5f, 2.5f, 2.5f}}}},
        {"neg:-2.75,4", 1, {{"neg", -2, -2.75f, "-2.75,4", {-2.75f, 4, 4}}}},
        {"noColon", 1, {{"noColon", 0, 0, "noColon", {0, 0, 0}}}},
        {"time:12:30", 1, {{"time", 12, 12, "12:30", {12, 12, 12}}}},
        {"x:2.5", 0, {{"x:2.5", 0, 0, nullptr, {0, 0, 0}}}},
        {"|", 0, {}},
        {"|", 1, {}},
        {"", 1, {}},
    };
    for (const auto& c : cases) {
        // Adds the text and the mode to a failure message, since all cases share the assertions
        // below.
        SCOPED_TRACE(std::string(c.text) + (c.isMapper ? " (mapper)" : " (popup)"));
        kovaosl::MapperValues* values = kovaosl::parseMapperMetadata(c.text, c.isMapper);
        if (c.items.empty()) {
            EXPECT_EQ(values, nullptr);
            continue;
        }
        // ASSERT and not EXPECT: the lines below dereference the pointer and rely on the count, so
        // the test must stop here on a mismatch.
        ASSERT_NE(values, nullptr);
        ASSERT_EQ(values->count(), static_cast<int>(c.items.size()));
        for (size_t i = 0; i < c.items.size(); ++i) {
            const Item& item = c.items[i];
            const int index = static_cast<int>(i);
            EXPECT_STREQ(values->name(index), item.name.c_str());
            EXPECT_EQ(values->intValue(index), item.intValue);
            EXPECT_FLOAT_EQ(values->floatValue(index), item.floatValue);
            if (item.stringValue == nullptr) {
                EXPECT_EQ(values->stringValue(index), nullptr);
            } else {
                EXPECT_STREQ(values->stringValue(index), item.stringValue);
            }
            // No expected value is -99, so an element that values() leaves unwritten shows up in
            // the comparison.
            std::vector<float> got(3, -99.0f);
            values->values(index, 3, got.data());
            EXPECT_EQ(got, item.values);
        }
        // Outside the list: no name, zeros.
        EXPECT_EQ(values->name(values->count()), nullptr);
        EXPECT_EQ(values->intValue(-1), 0);
        // Starts nonzero, so the zero expected below can only come from values() writing it for an
        // index outside the list.
        float outside[2] = {5, 5};
        values->values(values->count(), 2, outside);
        EXPECT_EQ(outside[0], 0.0f);
        values->release();
    }
    EXPECT_EQ(kovaosl::parseMapperMetadata(nullptr, 1), nullptr);
}

// Two numbers are stretched to five places and then cut to one. The blank after the comma is
// skipped as a separator and gives no extra number.
TEST(MapperMetadata, ValuesRepeatsTheLastNumberForLongerRequests) {
    kovaosl::MapperValues* values = kovaosl::parseMapperMetadata("pair:1, 2", 1);
    ASSERT_NE(values, nullptr);
    std::vector<float> got(5, -1.0f);
    values->values(0, 5, got.data());
    EXPECT_EQ(got, (std::vector<float>{1, 2, 2, 2, 2}));
    std::vector<float> one(1, -1.0f);
    values->values(0, 1, one.data());
    EXPECT_EQ(one[0], 1.0f);
    values->release();
}

} // namespace
