/*
 * Checks when the parser reads a file again and what it leaves behind. The caching tests use a
 * parser whose parseText only records its arguments, so opening, reading and repeat detection run
 * for real while the parse result is chosen by the test. Another test goes through the plug-in
 * object and the real grammar, to show that several files and affixes end up in one program.
 */
#include "scene/lang/stateful_parser_plugin.h"

#include "scene/lang/testing/scene_files.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;
using KUtils::sceneTesting::TempFolder;

namespace {

// Records the texts handed to the parse instead of parsing them.
class RecordingParser final : public StatefulParserImplNew {
public:
    // Called by readAndParse after the text has been stored, so one entry here stands for one file
    // that was really read.
    int parseText(const CharString* text, ProgressLog*, ObjectCallback*, const char* affix,
                  int affixAfterName) override {
        texts.push_back(text->c_str());
        affixes.push_back(std::string(affix ? affix : "<null>") + "/" +
                          std::to_string(affixAfterName));
        // The pointer itself is kept, not a copy, so that a test can look later whether the
        // parser's text is still there.
        held.push_back(text);
        return result;
    }
    // What the next parse answers; 0 plays a failed parse.
    int result = 1;
    std::vector<std::string> texts;
    std::vector<std::string> affixes;
    std::vector<const CharString*> held;
};

TEST(StatefulParserPlugin, AnswersTheSceneParserInterface) {
    auto* plugin = new StatefulParserPlugin();
    // The decimal form of the 0x7857F455 checked below.
    PluginInterface* found = plugin->getInterface(2019030101);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getInterfaceID(), 0x7857F455);
    EXPECT_STREQ(found->getExtensionName(), "EXT_SCENE_PARSER");
    // The interface and the PluginBase are different parts of one object, so the cast is needed to
    // compare the same part.
    EXPECT_EQ(found->getPlugin(), static_cast<PluginBase*>(plugin));
    auto* sceneParser = static_cast<SceneParserPluginInterface*>(found);
    EXPECT_NE(sceneParser->getParser(), nullptr);
    EXPECT_EQ(sceneParser->getParser(), plugin->getParser());
    EXPECT_EQ(sceneParser->isAvailable(), 1);
    found->release(); // nothing happens: the interface is part of the object
    // An id that is not the scene parser's is passed on to PluginBase, which answers null for this
    // one.
    EXPECT_EQ(plugin->getInterface(12345), nullptr);
    // The interface's destructor takes the whole object with it.
    delete found;
}

TEST(StatefulParserImplNew, RepeatedRequestsForTheSameFileAndAffixAreNotRead) {
    TempFolder folder;
    const std::string a = folder.write("a.kvscene", "A"), b = folder.write("b.kvscene", "B");
    RecordingParser parser;
    EXPECT_EQ(parser.parseFile(a.c_str(), nullptr, nullptr), 1);
    // With the file gone, a second opening would fail and answer 0, so the 1 below can only come
    // from the remembered result.
    folder.remove("a.kvscene");
    EXPECT_EQ(parser.parseFile(a.c_str(), nullptr, nullptr), 1); // not opened again
    EXPECT_EQ(parser.texts.size(), 1u);

    // Another file is read and merged; the earlier text stays alive for its sources.
    EXPECT_EQ(parser.parseFile(b.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(parser.texts, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(parser.keptTextCount(), 2);
    // Read through the pointer recorded during the first parse, after a second text was appended.
    EXPECT_STREQ(parser.held[0]->c_str(), "A");
    EXPECT_STREQ(parser.fileName().c_str(), b.c_str());

    parser.reset();
    EXPECT_EQ(parser.lastResult(), 0);
    EXPECT_EQ(parser.keptTextCount(), 0);
    // The file is the one parsed last, yet it is read again because reset forgot it. The
    // recorder's own list is not cleared, hence 3 texts: A, B, B.
    EXPECT_EQ(parser.parseFile(b.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(parser.texts.size(), 3u);
}

TEST(StatefulParserImplNew, TheAffixAndItsFlagDecideWhetherToReadAgain) {
    TempFolder folder;
    const std::string a = folder.write("a.kvscene", "A");
    struct Step {
        const char* affix; // null: parseFile
        int after;
        bool reads;
    };
    // Each step is judged against the one before it. B with flag 0 and then 1 reads again, since
    // the flag moves the affix; null followed by an empty affix does not, since both leave names
    // as written.
    const Step steps[] = {
        {"A", 0, true},     {"A", 0, false},     {"B", 0, true}, {"B", 1, true}, {"B", 1, false},
        {nullptr, 0, true}, {nullptr, 0, false}, {"", 0, false}, {"A", 1, true},
    };
    RecordingParser parser;
    size_t reads = 0;
    for (const Step& s : steps) {
        int result = s.affix ? parser.parseFileWithAffix(a.c_str(), nullptr, s.affix, s.after)
                             : parser.parseFile(a.c_str(), nullptr, nullptr);
        EXPECT_EQ(result, 1);
        if (s.reads) {
            ++reads;
        }
        EXPECT_EQ(parser.texts.size(), reads) << (s.affix ? s.affix : "null") << " " << s.after;
    }
    // Only steps that read are recorded, so the indices count reads: A/0, B/0, B/1, <null>/0, A/1.
    // Entry 3 is the parseFile step, whose missing affix arrives as null.
    EXPECT_EQ(parser.affixes[1], "B/0");
    EXPECT_EQ(parser.affixes[3], "<null>/0");
}

TEST(StatefulParserImplNew, FailuresAreTriedAgain) {
    TempFolder folder;
    const std::string missing = folder.file("later.kvscene");
    RecordingParser parser;
    // The second round shows that a failed open is not taken for a repeat: it answers 0 and sets
    // the error again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(parser.parseFile(missing.c_str(), nullptr, nullptr), 0);
        SourceLocation error = parser.getLastError();
        EXPECT_STREQ(error.fileName.c_str(), missing.c_str());
        EXPECT_EQ(std::string(error.message.c_str()).rfind("Cannot open file \"", 0), 0u)
            << error.message.c_str();
    }
    // A file that cannot be opened never gets as far as parseText.
    EXPECT_TRUE(parser.texts.empty());

    folder.write("later.kvscene", "X");
    parser.result = 0; // a failed parse
    EXPECT_EQ(parser.parseFile(missing.c_str(), nullptr, nullptr), 0);
    parser.result = 1;
    EXPECT_EQ(parser.parseFile(missing.c_str(), nullptr, nullptr), 1);
    // The same unchanged file was read twice, because the first parse answered 0 and only a result
    // of 1 is remembered.
    EXPECT_EQ(parser.texts.size(), 2u);
    EXPECT_EQ(parser.lastResult(), 1);
}

class Names final : public EnumObjCallback {
public:
    int onObject(Object* object) override {
        names.push_back(object->getName());
        // With 1 the enumeration goes on to the next object; the tests below expect lists of
        // several names.
        return 1;
    }
    std::vector<std::string> names;
};

std::vector<std::string> objectNames(Parser& parser) {
    Names c;
    parser.enumerateObjects(&c, 0);
    return c.names;
}

TEST(StatefulParserImplNew, ParsesTheFilesItReadsIntoOneProgram) {
    TempFolder folder;
    const std::string a = folder.write("a.kvscene", "Node box { size = 2; }\n");
    // The radius refers to a box that comes later in the same text. The boxes of the first file
    // carry affixes by then, so the plain name belongs to this one alone.
    const std::string b = folder.write("b.kvscene", "Node ball { radius = box.size; } "
                                                    "Node box { size = 3; }\n");
    const std::string bad = folder.write("bad.kvscene", "Node broken { size = ; }\n");
    auto* plugin = new StatefulParserPlugin();
    Parser* parser = plugin->getParser();

    // One file goes into the program three times; the affix keeps the names apart. Flag 0 puts it
    // in front (A_box), flag 1 behind (box_B).
    ASSERT_EQ(parser->parseFileWithAffix(a.c_str(), nullptr, "A_", 0), 1);
    ASSERT_EQ(parser->parseFileWithAffix(a.c_str(), nullptr, "B_", 0), 1);
    ASSERT_EQ(parser->parseFileWithAffix(a.c_str(), nullptr, "_B", 1), 1);
    EXPECT_EQ(objectNames(*parser), (std::vector<std::string>{"A_box", "B_box", "box_B"}));

    // Another file is parsed and merged; its values are read from its kept text.
    ASSERT_EQ(parser->parseFile(b.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(objectNames(*parser),
              (std::vector<std::string>{"A_box", "B_box", "box_B", "ball", "box"}));
    Value radius;
    ASSERT_EQ(parser->findObject("ball")->evaluateProperty("radius", radius, 0.0), 1);
    // The size of the second file's box, not the 2 of the first file's.
    EXPECT_EQ(radius.getNumber(), 3.0);

    // A failed parse keeps its error and is tried again on the next request.
    EXPECT_EQ(parser->parseFile(bad.c_str(), nullptr, nullptr), 0);
    SourceLocation error = parser->getLastError();
    EXPECT_GT(error.line, 0); // the grammar's error, with its place
    EXPECT_STREQ(error.message.c_str(), "Token \";\" not recognized as valid token");
    // Same path, new content: it is noticed only because the last parse failed. After a success
    // the request would be skipped without looking at the file.
    folder.write("bad.kvscene", "Node mended { size = 1; }\n");
    EXPECT_EQ(parser->parseFile(bad.c_str(), nullptr, nullptr), 1);
    EXPECT_NE(parser->findObject("mended"), nullptr);

    parser->reset();
    EXPECT_EQ(parser->getObjectCount(), 0);
    ASSERT_EQ(parser->parseFile(a.c_str(), nullptr, nullptr), 1);
    // The plain name alone shows that reset dropped both the earlier objects and the remembered
    // affix.
    EXPECT_EQ(objectNames(*parser), (std::vector<std::string>{"box"}));
    delete plugin;
}

} // namespace
