// Lists decoded ahead on pool threads against the same scenes decoded at evaluation: values,
// results, error records and warnings agree, on random and on damaged payloads; the cap on
// bytes held ahead holds; lists are decoded while their parse goes on; parsers that go away,
// parse again or lose objects while threads run.
#include "core/thread_manager.h"
#include "scene/lang/object_callback.h"
#include "scene/lang/parser.h"
#include "scene/lang/parser_impl.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/testing/scene_files.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using KUtils::payloadTesting::headerField;
using KUtils::payloadTesting::hexText;
using KUtils::payloadTesting::zipPayload;
using KUtils::sceneTesting::RecordingLog;

namespace {

constexpr int kThreads = 3;

ThreadManager& pool() {
    static ThreadManager* const manager = createThreadManager();
    return *manager;
}

template <class T>
std::string bytesOf(const PtrArray<T>& list) {
    return std::string(reinterpret_cast<const char*>(list.data()),
                       size_t(list.count()) * sizeof(T));
}

// What one evaluation gives: result, value kind and bytes, error record.
std::string outcome(Property& property) {
    Value value;
    const int result = property.evaluate(value, 0.0, 0);
    std::string text = std::string(property.getName()) + " " + std::to_string(result) + " " +
                       getValueTypeName(int(value.getType())) + " ";
    switch (value.getType()) {
    case ValueType::LISTVECTOR:
        text += hexText(bytesOf(value.getListVector()));
        break;
    case ValueType::LISTINT:
        text += hexText(bytesOf(value.getListInt()));
        break;
    case ValueType::LISTFLOAT:
        text += hexText(bytesOf(value.getListFloat()));
        break;
    case ValueType::LISTCOLOR:
        text += hexText(bytesOf(value.getListColor()));
        break;
    case ValueType::NUMBER:
        text += std::to_string(value.getNumber());
        break;
    default:
        break;
    }
    if (result != 1) {
        const SourceLocation error = property.getLastError();
        text += " | " + std::string(error.fileName.c_str()) + ":" + std::to_string(error.line) +
                ": " + error.message.c_str();
    }
    return text;
}

// Every property of every object, in enumeration order, evaluated twice.
class EvaluateAll : public EnumObjCallback, public EnumPropCallback {
public:
    int onObject(Object* object) override {
        lines.push_back(std::string("object ") + object->getName());
        object->enumerateProperties(this);
        return 1;
    }
    int onProperty(Property* property) override {
        lines.push_back(outcome(*property));
        lines.push_back(outcome(*property));
        return 1;
    }
    std::vector<std::string> lines;
};

std::vector<std::string> evaluateAll(Parser& parser) {
    EvaluateAll all;
    parser.enumerateObjects(&all, 0);
    return all.lines;
}

struct Parsed {
    std::deque<CharString> texts; // a text source is read where it stands: it outlives parser
    ParserPtr parser = createParser();
    RecordingLog log;
    int result = 0;
    std::string error;
};

// scene parsed by a parser with pool threads (cap > 0) or without; with wait, evaluation
// starts once the threads have decoded what they may.
void parse(Parsed& p, const std::string& scene, uint64_t cap, bool wait) {
    if (cap > 0) {
        setPayloadThreads(*p.parser, &pool(), kThreads, cap);
    }
    p.texts.emplace_back(scene.c_str());
    p.result = p.parser->parseText(&p.texts.back(), &p.log, nullptr, nullptr, 0);
    p.error = p.parser->getLastError().message.c_str();
    if (wait) {
        static_cast<ParserImpl&>(*p.parser).payloadPrefetch().waitIdle();
    }
}

PayloadPrefetchStats statsOf(Parsed& p) {
    return static_cast<ParserImpl&>(*p.parser).payloadPrefetch().stats();
}

std::string randomBytes(std::mt19937& random, size_t count) {
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = char(random() % 7 == 0 ? random() : random() % 4); // compressible, not trivially
    }
    return bytes;
}

const char* const kListKinds[][2] = {
    {"ListIntHex", "4"}, {"ListFloatHex", "4"}, {"ListVectorHex", "12"}, {"ListColorHex", "12"}};

// A payload of random elements: plain, ZIPB or ZIPC.
std::string randomPayload(std::mt19937& random, int elementSize) {
    const std::string bytes = randomBytes(random, size_t(elementSize) * (random() % 200));
    switch (random() % 3) {
    case 0:
        return hexText(bytes);
    case 1:
        return zipPayload("ZIPB", bytes);
    default:
        return zipPayload("ZIPC", bytes);
    }
}

std::string randomScene(uint32_t seed, int objects) {
    std::mt19937 random(seed);
    std::string scene;
    for (int o = 0; o < objects; ++o) {
        scene += "Mesh m" + std::to_string(o) + " {\n";
        const int properties = 1 + int(random() % 6);
        for (int p = 0; p < properties; ++p) {
            const auto& kind = kListKinds[random() % 4];
            scene += "  p" + std::to_string(p) + " = " + kind[0] + "(\"" +
                     randomPayload(random, std::stoi(kind[1])) + "\");\n";
        }
        scene += "  n = " + std::to_string(o) + " * 2;\n}\n";
    }
    return scene;
}

// True when the scene parsed.
bool expectSameAsWithoutThreads(const std::string& scene, uint64_t cap, bool wait,
                                const std::string& label) {
    Parsed plain, ahead;
    parse(plain, scene, 0, false);
    parse(ahead, scene, cap, wait);
    EXPECT_EQ(ahead.result, plain.result) << label;
    EXPECT_EQ(ahead.error, plain.error) << label;
    EXPECT_EQ(ahead.log.calls, plain.log.calls) << label;
    EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser)) << label;
    const PayloadPrefetchStats stats = statsOf(ahead);
    EXPECT_LE(stats.peakBytes, cap) << label;
    EXPECT_EQ(statsOf(plain).decodedAhead, 0) << label;
    return plain.result == 1;
}

TEST(PayloadPrefetch, RandomScenesEvaluateAsWithoutThreads) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const std::string scene = randomScene(seed, 40);
        const std::string label = "seed " + std::to_string(seed);
        // Waiting first: every list an evaluation takes was decoded ahead.
        {
            Parsed plain, ahead;
            parse(plain, scene, 0, false);
            parse(ahead, scene, PayloadPrefetch::kDefaultCap, true);
            ASSERT_EQ(plain.result, 1) << plain.error;
            ASSERT_EQ(ahead.result, 1) << label;
            EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser)) << label;
            const PayloadPrefetchStats stats = statsOf(ahead);
            EXPECT_GT(stats.decodedAhead, 0) << label;
            EXPECT_EQ(stats.takenAhead, stats.decodedAhead) << label;
        }
        // Evaluating while the threads run, and with a cap of a few lists.
        EXPECT_TRUE(expectSameAsWithoutThreads(scene, PayloadPrefetch::kDefaultCap, false, label));
        EXPECT_TRUE(expectSameAsWithoutThreads(scene, 3000, true, label + ", small cap"));
        EXPECT_TRUE(expectSameAsWithoutThreads(scene, 3000, false, label + ", small cap, no wait"));
    }
}

TEST(PayloadPrefetch, SmallCapHoldsAndListsAboveItDecodeWhenEvaluated) {
    std::mt19937 random(7);
    const std::string big = randomBytes(random, 4000), small = randomBytes(random, 400);
    std::string scene = "Mesh m {\n  big = ListIntHex(\"" + zipPayload("ZIPB", big) +
                        "\");\n  bigPlain = ListIntHex(\"" + hexText(big) + "\");\n";
    for (int i = 0; i < 20; ++i) {
        scene +=
            "  s" + std::to_string(i) + " = ListIntHex(\"" + zipPayload("ZIPC", small) + "\");\n";
    }
    scene += "}\n";
    Parsed plain, ahead;
    parse(plain, scene, 0, false);
    parse(ahead, scene, 1000, true);
    ASSERT_EQ(ahead.result, 1) << ahead.error;
    // The two large lists are left; of the small ones two fit before evaluation starts.
    EXPECT_EQ(statsOf(ahead).decodedAhead, 2);
    EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser));
    const PayloadPrefetchStats stats = statsOf(ahead);
    EXPECT_LE(stats.peakBytes, 1000u);
    EXPECT_LE(stats.decodedAhead, 20);
}

TEST(PayloadPrefetch, ListsAboveACapLoweredSinceTheirParseAreLeftAndTheRestGoOn) {
    std::mt19937 random(9);
    const std::string big = randomBytes(random, 4000), small = randomBytes(random, 400);
    std::string scene = "Mesh m {\n  big0 = ListIntHex(\"" + zipPayload("ZIPB", big) +
                        "\");\n  big1 = ListIntHex(\"" + zipPayload("ZIPC", big) + "\");\n";
    for (int i = 0; i < 6; ++i) {
        scene +=
            "  s" + std::to_string(i) + " = ListIntHex(\"" + zipPayload("ZIPC", small) + "\");\n";
    }
    scene += "}\n";
    const std::string next = "Mesh n {\n  s = ListIntHex(\"" + hexText(small) + "\");\n}\n";
    Parsed plain, ahead;
    parse(plain, scene, 0, false);
    parse(plain, next, 0, false);
    // big0 fits the cap; big1 waits for room.
    parse(ahead, scene, 4500, true);
    ASSERT_EQ(ahead.result, 1) << ahead.error;
    EXPECT_EQ(statsOf(ahead).decodedAhead, 1);
    // big0 taken back, the next parse under a cap below big1: big1 is left, the small lists
    // after it go on until the cap holds two of them.
    Value value;
    ASSERT_EQ(ahead.parser->findObject("m")->evaluateProperty("big0", value, 0.0), 1);
    parse(ahead, next, 1000, true);
    ASSERT_EQ(ahead.result, 1) << ahead.error;
    EXPECT_EQ(statsOf(ahead).decodedAhead, 3);
    EXPECT_LE(statsOf(ahead).peakBytes, 4500u);
    EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser));
}

TEST(PayloadPrefetch, DamagedPayloadsGiveTheSameValuesErrorsAndWarnings) {
    std::mt19937 random(11);
    const std::string bytes = randomBytes(random, 240);
    const std::string zipb = zipPayload("ZIPB", bytes), zipc = zipPayload("ZIPC", bytes);
    std::string flipped = zipc;
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    const std::string stream = payloadTesting::zlibCompress(bytes);
    const std::string cut = stream.substr(0, stream.size() - 7);
    const struct {
        const char* name;
        std::string payload;
        bool parses = true;
    } cases[] = {
        {"truncated text", zipb.substr(0, zipb.size() - 9), false},
        {"truncated stream", "ZIPC" + headerField(uint32_t(bytes.size())) +
                                 headerField(uint32_t(cut.size())) +
                                 payloadTesting::base64Text(cut)},
        {"truncated header", zipc.substr(0, 14)},
        {"bit-flipped stream", flipped},
        {"announced size one short", zipPayload("ZIPC", bytes, int64_t(bytes.size()) - 1)},
        {"announced size one long", zipPayload("ZIPC", bytes, int64_t(bytes.size()) + 1)},
        {"announced size doubled", zipPayload("ZIPB", bytes, int64_t(bytes.size()) * 2)},
        {"announced size zero", zipPayload("ZIPB", bytes, 0)},
        {"huge announced size", zipPayload("ZIPC", bytes, 0xFFFFFFF0)},
        {"compressed length too long", zipPayload("ZIPC", bytes, -1, 100000), false},
        {"odd plain text", hexText(bytes).substr(1)},
        {"not hexadecimal", std::string(64, 'z')},
        {"text after the stream", zipc + "A", false},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const std::string scene = "Mesh m {\n  good = ListFloatHex(\"" + zipb +
                                  "\");\n  bad = ListIntHex(\"" + c.payload +
                                  "\");\n  sum = ListIntHex(\"" + c.payload +
                                  "\") + ListIntHex(\"" + hexText(bytes) + "\");\n}\n";
        EXPECT_EQ(expectSameAsWithoutThreads(scene, PayloadPrefetch::kDefaultCap, true, c.name),
                  c.parses)
            << c.name;
        EXPECT_EQ(expectSameAsWithoutThreads(scene, PayloadPrefetch::kDefaultCap, false, c.name),
                  c.parses)
            << c.name;
    }
}

// Many lists, so that threads are still decoding when the parser is used again or goes.
std::string busyScene(uint32_t seed) {
    return randomScene(seed, 150);
}

TEST(PayloadPrefetchThreads, ParsersThatGoAwayOrChangeWhileThreadsRun) {
    const std::string first = busyScene(21), second = busyScene(22);
    for (int round = 0; round < 3; ++round) {
        // Destroyed at once, and after a failed parse.
        {
            Parsed ahead;
            parse(ahead, first, PayloadPrefetch::kDefaultCap, false);
            ASSERT_EQ(ahead.result, 1);
        }
        {
            Parsed ahead;
            parse(ahead, first, PayloadPrefetch::kDefaultCap, false);
            parse(ahead, first + "Mesh broken { a = ListIntHex(\"00\"; }",
                  PayloadPrefetch::kDefaultCap, false);
            ASSERT_EQ(ahead.result, 0);
        }
        // A second parse merging into the first, objects removed and the parser reset, each while
        // threads decode: the same steps without threads give the same values.
        Parsed plain, ahead;
        for (Parsed* p : {&plain, &ahead}) {
            const uint64_t cap = p == &ahead ? PayloadPrefetch::kDefaultCap : 0;
            parse(*p, first, cap, false);
            parse(*p, second, cap, false);
            ASSERT_EQ(p->result, 1) << p->error;
            for (int o = 0; o < 150; o += 3) {
                ASSERT_EQ(p->parser->removeObject(("m" + std::to_string(o)).c_str()), 1);
            }
        }
        EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser));
        ahead.parser->reset();
        parse(ahead, first, PayloadPrefetch::kDefaultCap, false);
        plain.parser->reset();
        parse(plain, first, 0, false);
        EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser));
    }
}

TEST(PayloadPrefetchThreads, IncludedSourcesKeepTheirListsWhileThreadsRun) {
    sceneTesting::TempFolder folder;
    const std::string included = folder.write("part.scene", busyScene(31));
    const std::string scene = "#include \"" + included + "\"\n" + randomScene(32, 5);
    EXPECT_TRUE(expectSameAsWithoutThreads(scene, PayloadPrefetch::kDefaultCap, false, "include"));
    EXPECT_TRUE(
        expectSameAsWithoutThreads(scene, PayloadPrefetch::kDefaultCap, true, "include, waited"));
}

// The parse's own callback sees lists decoded ahead before the parse has ended, and its
// evaluations then give what a parser without threads gives.
class WaitForListsAhead : public ObjectCallback {
public:
    explicit WaitForListsAhead(PayloadPrefetch* prefetch) : m_prefetch(prefetch) {}
    int onObject(const CharString*, CharString*, Object* object) override {
        if (m_prefetch && lines.empty()) {
            // Bounded so that a parse that decodes nothing ahead fails instead of hanging.
            for (int i = 0; i < 60000 && m_prefetch->stats().decodedAhead == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sawDecodedAhead = m_prefetch->stats().decodedAhead > 0;
        }
        lines.push_back(std::string("object ") + object->getName());
        for (int p = 0; p < 6; ++p) {
            if (Property* property = object->findProperty(("p" + std::to_string(p)).c_str())) {
                lines.push_back(outcome(*property));
            }
        }
        return 1;
    }
    bool sawDecodedAhead = false;
    std::vector<std::string> lines;

private:
    PayloadPrefetch* m_prefetch;
};

TEST(PayloadPrefetchThreads, ListsAreDecodedWhileTheParseGoesOn) {
    const std::string scene = busyScene(51);
    Parsed plain, ahead;
    WaitForListsAhead plainCallback(nullptr);
    plain.texts.emplace_back(scene.c_str());
    ASSERT_EQ(plain.parser->parseText(&plain.texts.back(), nullptr, &plainCallback, nullptr, 0), 1);

    setPayloadThreads(*ahead.parser, &pool(), kThreads);
    PayloadPrefetch& prefetch = static_cast<ParserImpl&>(*ahead.parser).payloadPrefetch();
    WaitForListsAhead aheadCallback(&prefetch);
    ahead.texts.emplace_back(scene.c_str());
    ASSERT_EQ(ahead.parser->parseText(&ahead.texts.back(), nullptr, &aheadCallback, nullptr, 0), 1);
    EXPECT_TRUE(aheadCallback.sawDecodedAhead);
    EXPECT_EQ(aheadCallback.lines, plainCallback.lines);
    EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser));
}

TEST(PayloadPrefetch, NoPoolOrNoThreadsDecodesAtEvaluation) {
    const std::string scene = randomScene(41, 10);
    for (ThreadManager* manager : {static_cast<ThreadManager*>(nullptr), &pool()}) {
        Parsed p;
        setPayloadThreads(*p.parser, manager, manager ? 0 : kThreads);
        p.texts.emplace_back(scene.c_str());
        ASSERT_EQ(p.parser->parseText(&p.texts.back(), nullptr, nullptr, nullptr, 0), 1);
        static_cast<ParserImpl&>(*p.parser).payloadPrefetch().waitIdle();
        evaluateAll(*p.parser);
        EXPECT_EQ(statsOf(p).decodedAhead, 0);
    }
}

// A callback of the parse that evaluates a list and then sets the property anew, so that the
// list node goes before the parse has handed it to the threads.
class EvaluateThenReplace : public ObjectCallback {
public:
    int onObject(const CharString*, CharString*, Object* object) override {
        for (int p = 0; p < 6; ++p) {
            Property* property = object->findProperty(("p" + std::to_string(p)).c_str());
            if (!property) {
                continue;
            }
            lines.push_back(outcome(*property));
            Value value;
            property->evaluate(value, 0.0, 0);
            property->setValue(value);
        }
        return 1;
    }
    std::vector<std::string> lines;
};

TEST(PayloadPrefetchThreads, ListsEvaluatedAndReplacedDuringTheirParse) {
    // Scenes of a few lists, fewer than are handed to the threads at once, and of many.
    for (const int objects : {3, 150}) {
        const std::string scene = randomScene(61, objects);
        const std::string label = std::to_string(objects) + " objects";
        Parsed plain, ahead;
        EvaluateThenReplace plainCallback, aheadCallback;
        plain.texts.emplace_back(scene.c_str());
        ASSERT_EQ(plain.parser->parseText(&plain.texts.back(), nullptr, &plainCallback, nullptr, 0),
                  1);
        setPayloadThreads(*ahead.parser, &pool(), kThreads);
        ahead.texts.emplace_back(scene.c_str());
        ASSERT_EQ(ahead.parser->parseText(&ahead.texts.back(), nullptr, &aheadCallback, nullptr, 0),
                  1);
        EXPECT_EQ(aheadCallback.lines, plainCallback.lines) << label;
        EXPECT_EQ(evaluateAll(*ahead.parser), evaluateAll(*plain.parser)) << label;
    }
}

// One object with lists of 1 to sizes ints.
std::string objectOfIntLists(int lists, int sizes) {
    std::string scene = "Mesh m {\n";
    for (int i = 0; i < lists; ++i) {
        scene += "  p" + std::to_string(i) + " = ListIntHex(\"" +
                 hexText(std::string(4 * size_t(1 + i % sizes), char(i))) + "\");\n";
    }
    return scene + "}\n";
}

// With room for every list, a parse's lists are all decoded ahead once the threads are idle,
// whether they came to the threads during the parse or were left at its end.
TEST(PayloadPrefetch, EveryListOfAParseIsDecodedAhead) {
    for (const int lists : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 200}) {
        Parsed ahead;
        parse(ahead, objectOfIntLists(lists, 5), PayloadPrefetch::kDefaultCap, true);
        ASSERT_EQ(ahead.result, 1) << ahead.error;
        EXPECT_EQ(statsOf(ahead).decodedAhead, lists) << lists << " lists";
    }
}

// Threads start one another. A parse of 31 lists hands them all over at its end, where two
// runs want two threads: the caller starts one and that one the other. With many lists several
// run at once, and every later parse of the same parser starts them again.
TEST(PayloadPrefetchThreads, ThreadsStartEachOtherInEveryParse) {
    for (const int lists : {31, 3000}) {
        const std::string scene = objectOfIntLists(lists, 7);
        Parsed ahead;
        for (int round = 1; round <= 3; ++round) {
            parse(ahead, scene, PayloadPrefetch::kDefaultCap, true);
            ASSERT_EQ(ahead.result, 1) << ahead.error;
            const PayloadPrefetchStats stats = statsOf(ahead);
            EXPECT_EQ(stats.decodedAhead, lists * round) << lists << " lists, parse " << round;
            if (lists == 31) {
                EXPECT_EQ(stats.peakThreads, 2);
            } else {
                EXPECT_GE(stats.peakThreads, 2);
                EXPECT_LE(stats.peakThreads, kThreads);
            }
        }
    }
}

} // namespace
