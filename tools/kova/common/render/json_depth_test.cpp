#include "tools/kova/common/render/json_depth.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

struct Seen {
    int depth;
    json::parse_event_t event;
    std::string key;
    bool operator==(const Seen&) const = default;
};

// The library's own callback parser is the oracle: the same document, the same events at the
// same depths.
TEST(JsonChecked, SameDocumentAndEventsAsTheCallbackParser) {
    const std::string texts[] = {
        R"({"a": [1, 2.5, "x", null, true, {"b": []}], "c": {"d": {"e": -3}}})",
        R"([[[]], {}, [{"k": [0]}]])",
        R"("plain")",
        R"({"keys": [{"frame": 0, "t": [1, 2]}, {"frame": 1, "t": [3, 4]}]})",
    };
    for (const std::string& text : texts) {
        std::vector<Seen> expected, seen;
        const json reference = json::parse(text, [&](int depth, json::parse_event_t e, json& v) {
            expected.push_back(
                {depth, e, e == json::parse_event_t::key ? v.get<std::string>() : ""});
            return true;
        });
        const json parsed = kovatool::parseJsonChecked<json>(
            text, [&](int depth, json::parse_event_t e, const std::string* key) {
                seen.push_back({depth, e, key ? *key : ""});
            });
        EXPECT_EQ(parsed, reference) << text;
        EXPECT_EQ(parsed.dump(), reference.dump()) << text; // key order kept
        EXPECT_TRUE(seen == expected) << text;
    }
}

TEST(JsonChecked, RefusalsAndSyntaxErrorsThrow) {
    auto limit = [](int depth, json::parse_event_t, const std::string*) {
        if (depth > 2) {
            throw std::runtime_error("deep");
        }
    };
    EXPECT_NO_THROW(kovatool::parseJsonChecked<json>("[[[]]]", limit));
    EXPECT_THROW(kovatool::parseJsonChecked<json>("[[[[]]]]", limit), std::runtime_error);
    EXPECT_THROW(kovatool::parseJsonChecked<json>("[[[1]]]", limit), std::runtime_error);
    EXPECT_THROW(kovatool::parseJsonChecked<json>(R"({"a": )", limit), json::parse_error);
}

// A long list of objects: the callback parser's end of object rescans the list each time.
TEST(JsonChecked, LongListsCostLinearWork) {
    std::string text = "[";
    for (int i = 0; i < 200000; ++i) {
        text += i ? ",{\"f\":1}" : "{\"f\":1}";
    }
    text += "]";
    long events = 0;
    const json parsed = kovatool::parseJsonChecked<json>(
        text, [&](int, json::parse_event_t, const std::string*) { ++events; });
    EXPECT_EQ(parsed.size(), 200000u);
    EXPECT_EQ(events, 2 + 200000L * 4);
}

// The library's destructor allocates for a non-empty container and cannot throw: a document
// built, refused or torn down while memory runs out must never reach it with one.
TEST(JsonChecked, MemoryRunningOutNeverEndsTheProgram) {
    // Objects that grow past their first storage, nested lists, a repeated key holding a list.
    std::string text = R"({"a": [[1, 2], {"x": [3]}], "b": {"c": [4, 5, 6], "d": {}})";
    for (int i = 0; i < 20; ++i) {
        text += ",\"k" + std::to_string(i) + "\": [" + std::to_string(i) + ", {\"v\": [0]}]";
    }
    text += R"(, "a": [7, [8]]})";
    const json reference = json::parse(text);
    auto none = [](int, json::parse_event_t, const std::string*) {};
    int failed = 0;
    for (int successes = 0; successes < 2000; ++successes) {
        KUtils::vallocTesting::failAfter(successes);
        try {
            json parsed = kovatool::parseJsonChecked<json>(text, none);
            KUtils::vallocTesting::reset();
            EXPECT_EQ(parsed, reference) << successes;
            kovatool::dismantleJson(parsed);
        } catch (const KUtils::ExceptionMsg&) {
            ++failed;
        }
        KUtils::vallocTesting::reset();
    }
    EXPECT_GT(failed, 50);
}

// Torn down with every allocation failing: the document ends empty and its destruction
// allocates nothing.
TEST(JsonChecked, DismantlingAllocatesNothing) {
    std::string deep;
    for (int i = 0; i < 150; ++i) {
        deep += "[";
    }
    deep += "1";
    for (int i = 0; i < 150; ++i) {
        deep += "],{}";
    }
    const std::string texts[] = {R"({"a": [1, [2, {"b": "c"}]], "d": {"e": {}}})", "[" + deep + "]",
                                 "3"};
    for (const std::string& text : texts) {
        json doc = json::parse(text);
        KUtils::vallocTesting::failNext(1 << 30);
        kovatool::dismantleJson(doc);
        EXPECT_TRUE(!doc.is_structured() || doc.empty()) << text;
        doc = json();
        KUtils::vallocTesting::reset();
    }
}

} // namespace
