/*
 * Checks the asset importer by parsing short scene texts, walking their objects with an importer
 * and comparing the issues, records and detail lines it leaves. The import helper puts the nodes
 * body and wheel ahead of each text, so that plug-in lists and references have something to name,
 * and asset wraps properties in one KovaSceneAsset called Car. RunCountsAndDiscards goes through
 * runAssetImporter instead, and the debug-print test takes its expected value from the environment
 * and skips itself without it.
 */
#include "scene/preview/asset_importer.h"

#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Assets;
using KUtils::Kvscene::Preview::KvsceneDesc;
using previewTesting::RecordingLog;
using previewTesting::ScratchFolder;

namespace {

// Compared as text with ErrorCode::getFunction, which is expected to give namespaces, class and
// method without a parameter list.
const char kDefinitions[] =
    "KUtils::Kvscene::Assets::EnumKvsceneAssetImporter::parseAssetDefinitionProperty";
const char kAsset[] = "KUtils::Kvscene::Assets::EnumKvsceneAssetImporter::parseKovaSceneAsset";
const char kTarget[] =
    "KUtils::Kvscene::Assets::EnumKvsceneAssetImporter::storeTargetParamProperty";

// The member order matters at destruction, which runs backwards: the importer goes before the log
// and description it points to, and the description, whose records hold the parser's objects, goes
// before the parser.
struct Imported {
    ScratchFolder folder;
    ParserPtr parser;
    KvsceneDesc desc;
    RecordingLog log;
    std::unique_ptr<EnumKvsceneAssetImporter> importer;

    AssetRecord* record(const char* name) {
        AssetRecord** r = desc.assetRecords.lookup(name);
        return r ? *r : nullptr;
    }
};

// The importer keeps the addresses of desc and log, so the struct lives on the heap and only its
// pointer is handed on. Calling enumerateObjects directly, not runAssetImporter, keeps the
// importer and its issues for the tests to read.
std::unique_ptr<Imported> import(const std::string& text) {
    auto w = std::make_unique<Imported>();
    w->parser = previewTesting::parseScene(w->folder, "assets.kvscene",
                                           "Node body { transform = 1; }\nNode wheel {}\n" + text);
    w->importer = std::make_unique<EnumKvsceneAssetImporter>(&w->desc, w->parser.get(), &w->log);
    w->parser->enumerateObjects(w->importer.get(), 0);
    return w;
}

// The two plug-ins let a per-plug-in type show as two records, Car/body and Car/wheel; body
// follows the fixed properties inside the same object.
std::string asset(const std::string& body) {
    return "KovaSceneAsset car { asset_name = \"Car\"; asset_plugins = List(body, wheel); " + body +
           " }\n";
}

const char kDescription[] = "param asset_param_definition defined in car plugin object";

} // namespace

// Without an asset_type the definitions are parsed once for the whole object, so each case expects
// a single issue although car lists two plug-ins.
TEST(AssetImporter, DefinitionIssues) {
    struct Case {
        const char* definition;
        int code;
        std::string text;
        const char* function;
    };
    const std::string d = kDescription;
    const Case cases[] = {
        {"", 1, "Plugin object car has no asset_param_definition parameter", kDefinitions},
        {"asset_param_definition = 3;", 101,
         "Incorrect/invalid syntax : " + d + " - level 0 - LIST expected, found NUMBER",
         kDefinitions},
        {"asset_param_definition = List(\"a\");", 101,
         "Incorrect/invalid syntax : " + d + " - level 1, index 0 - LIST expected, found STRING",
         kDefinitions},
        {"asset_param_definition = List(List(4, ListString(\"x=1\")));", 101,
         "Incorrect/invalid syntax : " + d +
             " - level 1, index 0, element 0 - STRING expected, found NUMBER",
         kDefinitions},
        {"asset_param_definition = List(List());", 101,
         "Incorrect/invalid syntax : " + d +
             " - level 1, index 0, element 0 - STRING expected, found UNKNOWN",
         kDefinitions},
        {"asset_param_definition = List(List(\"k\"));", 101,
         "Incorrect/invalid syntax : " + d + " - key 'k'- LISTSTRING expected, found UNKNOWN",
         kDefinitions},
        {"asset_param_definition = List(List(\"k\", 2));", 101,
         "Incorrect/invalid syntax : " + d + " - key 'k'- LISTSTRING expected, found NUMBER",
         kDefinitions},
        {"asset_param_definition = List(List(\" \", ListString(\"x=1\")));", 2,
         "Asset definition key empty : " + d + " - level 1, index 0, element 0", kDefinitions},
        {"asset_param_definition = List(List(\"k\", ListString()));", 4,
         "Empty asset parameter definition element : " + d + " - key 'k'", kDefinitions},
        {"asset_param_definition = List(List(\"k\", ListString(\"plugin_name=nobody\", "
         "\"parameter_name=p\")));",
         5, "Missing source object : ref nobody", kTarget},
        {"asset_param_definition = List(List(\"k\", ListString(\"plugin_name=body\", "
         "\"parameter_name=missing\")));",
         6, "Missing object property : ref body::missing", kTarget},
    };
    for (const Case& c : cases) {
        auto w = import(asset(c.definition));
        // Has to be an ASSERT: the lines below index the first issue, which an empty list does not
        // have.
        ASSERT_EQ(w->importer->issues.count(), 1) << c.definition;
        const ErrorCode& issue = w->importer->issues[0];
        EXPECT_EQ(issue.getCode(), c.code) << c.definition;
        EXPECT_EQ(std::string(issue.getText()), c.text) << c.definition;
        EXPECT_STREQ(issue.getFunction(), c.function) << c.definition;
    }
    auto duplicate = import(asset("asset_param_definition = List(List(\"a\", ListString(\"x\")), "
                                  "List(\"a\", ListString(\"y\")));"));
    ASSERT_EQ(duplicate->importer->issues.count(), 1);
    EXPECT_EQ(std::string(duplicate->importer->issues[0].getText()),
              "Asset definition key duplicate found : " + d + " - key 'a'");
    // The duplicate with a valid element 1 still gets its definition, after the first's.
    auto perPlugin =
        import(asset("asset_type = 1; asset_param_definition = List("
                     "List(\"a\", ListString(\"x\")), List(\"a\", ListString(\"y\")));"));
    // Type 1 parses the definitions for each of its two plug-ins: the duplicate once each.
    ASSERT_EQ(perPlugin->importer->issues.count(), 2);
    for (const ErrorCode& issue : perPlugin->importer->issues) {
        EXPECT_EQ(issue.getCode(), 3);
    }
    AssetRecord* body = perPlugin->record("Car/body");
    ASSERT_NE(body, nullptr);
    // Definitions are kept by position, not by key, so both entries called "a" exist side by side;
    // looking up "x" and "y" tells which one came first.
    ASSERT_EQ(body->definitions.count(), 2);
    EXPECT_NE(body->definitions[0]->lookup("x"), nullptr);
    EXPECT_NE(body->definitions[1]->lookup("y"), nullptr);
    // A key is seen before its element 1 is examined: a failing first entry still makes the
    // second a duplicate.
    auto failedFirst = import(asset("asset_param_definition = List(List(\"a\", 3), "
                                    "List(\"a\", ListString(\"y\")));"));
    // Issue 0 is the NUMBER found where a LISTSTRING belongs, issue 1 the duplicate key.
    ASSERT_EQ(failedFirst->importer->issues.count(), 2);
    EXPECT_EQ(failedFirst->importer->issues[1].getCode(), 3);
}

// An asset_name of another kind reads as empty text without a detail line, so numbered ends in the
// same code 102 as nameless, where the property is absent.
TEST(AssetImporter, MissingNameAndTypes) {
    auto w = import("KovaSceneAsset nameless { asset_plugins = List(body); }\n"
                    "KovaSceneAsset numbered { asset_name = 5; }\n");
    ASSERT_EQ(w->importer->issues.count(), 2);
    EXPECT_EQ(w->importer->issues[0].getCode(), 102);
    EXPECT_STREQ(w->importer->issues[0].getFunction(), kAsset);
    EXPECT_STREQ(w->importer->issues[0].getText(), "Missing asset name on object nameless");
    EXPECT_STREQ(w->importer->issues[1].getText(), "Missing asset name on object numbered");
    EXPECT_EQ(w->log.details.size(), 2u) << "nameless: no asset_name; numbered: no asset_plugins";

    struct Case {
        const char* type;
        int recorded; // -1: no record
    };
    // Fractions are cut, not rounded (1.7 gives 1), and negative values become 0. Values that are
    // too large are not pulled back into range: 9 and 1e18 leave no record, and neither do 1/0 and
    // 5.9.
    const Case cases[] = {{"1.7", 1},  {"-3", 0}, {"9", -1}, {"1e18", -1},
                          {"1/0", -1}, {"0", 0},  {"2", 2},  {"5.9", -1}};
    for (const Case& c : cases) {
        auto t = import(
            asset(std::string("asset_type = ") + c.type + "; asset_param_definition = List();"));
        // Type 0 makes one record under the asset's own name, while types 1 and 2 name theirs
        // asset/plug-in. A case without a record therefore checks both names.
        AssetRecord* r = t->record(c.recorded == 0 ? "Car" : "Car/body");
        if (c.recorded < 0) {
            EXPECT_EQ(t->record("Car"), nullptr) << c.type;
            EXPECT_EQ(t->record("Car/body"), nullptr) << c.type;
        } else {
            ASSERT_NE(r, nullptr) << c.type;
            EXPECT_EQ(r->type, c.recorded) << c.type;
        }
    }
}

// A definition's parent limits it to the plug-in of that name. Here "a" has none and goes to both
// records, "b" names other and goes to neither, and "c" goes to body alone: two definitions for
// body, one for wheel.
TEST(AssetImporter, RecordsPerPluginAndDefinitions) {
    auto w = import(asset("asset_type = 1; asset_param_definition = List("
                          "List(\"a\", ListString(\"x=1=2\", \"flag\", \"=1\", \"\", \"x=3\")), "
                          "List(\"b\", ListString(\"parent=other\")), "
                          "List(\"c\", ListString(\"parent=body\", \"plugin_name=body\", "
                          "\"parameter_name=transform\")));"));
    AssetRecord* body = w->record("Car/body");
    AssetRecord* wheel = w->record("Car/wheel");
    ASSERT_NE(body, nullptr);
    ASSERT_NE(wheel, nullptr);
    ASSERT_EQ(body->plugins.count(), 1);
    EXPECT_STREQ(body->plugins[0]->getName(), "body");
    ASSERT_EQ(body->definitions.count(), 2) << "parent=other is dropped";
    AssetDefinition* a = body->definitions[0];
    EXPECT_STREQ(a->lookup("assetDefinitionKey")->c_str(), "a");
    // The string is split at its first '=', and the later "x=3" does not replace the value already
    // stored.
    EXPECT_STREQ(a->lookup("x")->c_str(), "1=2");
    ASSERT_NE(a->lookup("flag"), nullptr);
    // A string without '=' still makes an entry, but its value has no text, so ptr() is null; test
    // for the entry and for its text separately.
    EXPECT_EQ(a->lookup("flag")->ptr(), nullptr);
    EXPECT_EQ(a->count(), 3u) << "'=1' and '' have no name";
    // Only "c" names both a plug-in and a parameter, which are joined with a dot to form the key.
    EXPECT_EQ(body->parameters.count(), 1u);
    EXPECT_NE(body->parameters.lookup("body.transform"), nullptr);
    EXPECT_EQ(wheel->definitions.count(), 1) << "both parents differ from wheel";
    EXPECT_EQ(w->importer->issues.count(), 0);
}

// A Node is recorded under its object name as type 3, and a MtlSingleBRDF under the first string
// of its scene_name as type 4. A second asset with a taken name leaves the first record untouched.
TEST(AssetImporter, PluginAssetsAndDuplicateNames) {
    auto w = import("MtlSingleBRDF paint { scene_name = ListString(\"Paint\", \"scene/x\"); }\n" +
                    asset("asset_param_definition = List();") +
                    "KovaSceneAsset again { asset_name = \"Car\"; "
                    "asset_param_definition = List(List(\"k\", ListString())); }\n");
    ASSERT_NE(w->record("Paint"), nullptr);
    EXPECT_EQ(w->record("Paint")->type, 4);
    ASSERT_NE(w->record("body"), nullptr);
    EXPECT_EQ(w->record("body")->type, 3);
    ASSERT_NE(w->record("Car"), nullptr);
    EXPECT_EQ(w->record("Car")->plugins.count(), 2) << "the first Car stays";
    ASSERT_EQ(w->importer->issues.count(), 1) << "the second's definitions are still parsed";
    EXPECT_EQ(w->importer->issues[0].getCode(), 4);
}

TEST(AssetImporter, SummaryLevelsInOrder) {
    auto w = import(asset("asset_param_definition = List(\"a\", List(\"k\", ListString("
                          "\"plugin_name=nobody\", \"parameter_name=p\")));"));
    // The bad entry "a" does not stop the list: the entry after it is still parsed and adds its
    // own issue.
    ASSERT_EQ(w->importer->issues.count(), 2);
    RecordingLog log;
    reportAssetIssues(w->importer->issues, &log);
    // One heading plus one line for each issue, numbered from 0 in the order found. Code 101 is
    // above 100 and prints as Error, code 5 as Warning.
    ASSERT_EQ(log.summaries.size(), 3u);
    EXPECT_EQ(log.summaries[0], "Asset importer error summary (2 issues) :");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log.summaries[1].rfind("   0 (Error) : Incorrect/invalid syntax : ", 0), 0u);
    EXPECT_EQ(log.summaries[2], "   1 (Warning) : Missing source object : ref nobody");
    RecordingLog quiet;
    reportAssetIssues(IssueList(), &quiet);
    EXPECT_TRUE(quiet.summaries.empty());
}

TEST(AssetImporter, RunCountsAndDiscards) {
    ScratchFolder folder;
    ParserPtr parser = previewTesting::parseScene(
        folder, "a.kvscene", "Node body {}\nKovaSceneAsset x { asset_plugins = List(body); }\n");
    KvsceneDesc desc;
    // The one issue is the missing asset_name of x, which gets no record; the record counted next
    // is the one for body. The null log must be accepted.
    EXPECT_EQ(runAssetImporter(&desc, parser.get(), nullptr), 1);
    EXPECT_EQ(desc.assetRecords.count(), 1u);
    desc.clear();
    EXPECT_EQ(desc.assetRecords.count(), 0u);
}

// Run in processes of their own with KVSCENE_ASSET_IMPORT_DEBUG_PRINT set (see CMakeLists.txt).
TEST(AssetImporterDebugPrint, FollowsTheVariable) {
    // The variable is read once per process, so one process can check only one value.
    const char* value = std::getenv("KVSCENE_ASSET_IMPORT_DEBUG_PRINT");
    const char* expected = std::getenv("KOVA_TEST_EXPECT_DEBUG_PRINT");
    if (!expected) {
        GTEST_SKIP() << "run by the debug-print entries";
    }
    EXPECT_EQ(assetImportDebugPrint(), std::atoi(expected)) << (value ? value : "(unset)");
    IssueList issues;
    issues.append(makeErrorCode(kTarget, 5, "Missing source object : ref %s", "x"));
    ::testing::internal::CaptureStdout();
    // With a null log, stdout is the only place the summary can go, so the captured text shows the
    // effect of the variable alone.
    reportAssetIssues(issues, nullptr);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (std::atoi(expected) != 0) {
        EXPECT_EQ(printed, "Asset importer error summary (1 issues) :\n"
                           "   0 (Warning) : Missing source object : ref x\n");
    } else {
        EXPECT_EQ(printed, "");
    }
}
