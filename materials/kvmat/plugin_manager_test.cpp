/*
 * Drives DefaultPluginManager with real shared libraries and with a descriptor defined here, then
 * compares whole logs, event lists and return values against exact expectations. Library paths
 * come from fixture() or from copies in a ScratchFolder; the manager's messages arrive in a
 * LogRecorder, while attach, detach and unload reports arrive in kvmatTesting::events(). That
 * event list is shared by the whole program, so a test that compares it clears it first. Library
 * handles are also counted program-wide and refused libraries keep theirs, so handle checks are
 * relative to a count taken just before.
 */
#include "materials/kvmat/plugin_manager.h"

#include "core/pstream.h"
#include "materials/kvmat/testing/kvmat_fixtures.h"
#include "platform/os/library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using kvmatTesting::fixture;
using kvmatTesting::Line;
using kvmatTesting::LogRecorder;
using kvmatTesting::ScratchFolder;

// The lines a library load at path logs, with what its descriptors add.
std::vector<Line> libraryLines(const std::string& path, const std::vector<Line>& middle) {
    // The closing "loaded" line belongs to accepted libraries alone, so the expectations for
    // refused ones are written out by hand instead of going through this helper.
    std::vector<Line> lines{{"detail", "Loading plugin \"" + path + "\""}};
    lines.insert(lines.end(), middle.begin(), middle.end());
    lines.push_back({"detail", "Plugin library \"" + path + "\" loaded"});
    return lines;
}
// The lines of one folder and pattern pair: its libraries' lines, then the count.
std::vector<Line> pairLines(const std::string& joined, const std::vector<Line>& libraries,
                            int loaded) {
    // The joined path is expected in its collapsed form in both opening lines. When a search finds
    // nothing, the log stops after these two, without a count or an "end" line, which is why the
    // "nothing matches" case doesn't use this helper.
    std::vector<Line> lines{{"progress", "Loading plugins from \"" + joined + "\""},
                            {"detail", "loadLibrary(" + joined + ")"}};
    lines.insert(lines.end(), libraries.begin(), libraries.end());
    lines.push_back({"progress", std::to_string(loaded) + " plugin(s) loaded successfully"});
    lines.push_back({"end", ""});
    return lines;
}
// Each part must be a vector, so a lone line such as kFinished is wrapped in braces at the calls
// to make a one-element part.
std::vector<Line> concat(std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}
// Both of alpha's descriptors, ids 11 and 12, are accepted when alpha loads first.
const std::vector<Line> kAlpha = {{"detail", "Found plugin \"one\""},
                                  {"detail", "Found plugin \"two\""}};
// Beta's first descriptor repeats id 11 and the name "one", so beside alpha it yields the warning
// with both names and no "Found" line; just "three" is added. These lines therefore hold only
// while alpha is loaded in the same manager.
const std::vector<Line> kBeta = {{"warning", "Duplicate plugin IDs: one and one"},
                                 {"detail", "Found plugin \"three\""}};
const Line kFinished{"progress", "Finished loading plugins."};

TEST(LoadPlugins, FolderAndPatternLists) {
    ScratchFolder tmp;
    const std::string a = tmp.path + "/A";
    const std::string b = tmp.path + "/B";
    tmp.copy(fixture("alpha"), "A/x.so");
    tmp.copy(fixture("beta"), "B/x.so");
    // The filler makes the folder exactly 600 characters whatever the length of the scratch path,
    // as long as that stays under 600. With the 500-character pattern the join is 1,100, so each
    // half is within the 1,023 limit and the join alone breaks it.
    const std::string longFolder = a + "/" + std::string(600 - a.size() - 1, 'f');
    const std::string longPattern = "/" + std::string(499, 'p');
    const std::string longJoin = longFolder + longPattern;
    ASSERT_EQ(longJoin.size(), 1100u);
    // The lines member is the entire expected log in order, so an extra or missing message fails
    // the case too.
    struct Case {
        const char* what;
        std::string folders;
        std::string patterns;
        std::vector<Line> lines;
    };
    // Skipped one-character entries leave no trace in the log: "*;*" yields one pair, from its
    // last entry. In the backslash cases the logged join keeps the backslash while the library
    // found is reported with forward slashes. The " \t/" case shows leading blanks dropped from a
    // folder; since the scratch path itself starts with a slash, the extra one forms the leading
    // pair that must survive. An overlong entry doesn't end the run, as the folder after the 1,030
    // letters is still searched.
    const Case cases[] = {
        {"two folders, one pattern", a + ";" + b, "/x.so",
         concat({pairLines(a + "/x.so", libraryLines(a + "/x.so", kAlpha), 1),
                 pairLines(b + "/x.so", libraryLines(b + "/x.so", kBeta), 1),
                 {kFinished}})},
        {"a one-character entry between separators is skipped", a + ";x;" + b, "/x.so",
         concat({pairLines(a + "/x.so", libraryLines(a + "/x.so", kAlpha), 1),
                 pairLines(b + "/x.so", libraryLines(b + "/x.so", kBeta), 1),
                 {kFinished}})},
        {"a one-character last entry is used", a + "/", "*;*",
         concat({pairLines(a + "/*", libraryLines(a + "/x.so", kAlpha), 1), {kFinished}})},
        {"doubled backslashes collapse", a, "\\\\x.so",
         concat({pairLines(a + "\\x.so", libraryLines(a + "/x.so", kAlpha), 1), {kFinished}})},
        {"doubled slashes collapse", a, "//x.so",
         concat({pairLines(a + "/x.so", libraryLines(a + "/x.so", kAlpha), 1), {kFinished}})},
        {"a leading pair of slashes stays", " \t/" + a, "//x.so",
         concat({pairLines("/" + a + "/x.so", libraryLines("/" + a + "/x.so", kAlpha), 1),
                 {kFinished}})},
        {"a leading pair of backslashes stays", "\\\\" + a.substr(1), "/x.so",
         concat(
             {pairLines("\\\\" + a.substr(1) + "/x.so", libraryLines("/" + a + "/x.so", kAlpha), 1),
              {kFinished}})},
        {"nothing matches",
         a,
         "/none.so",
         {{"progress", "Loading plugins from \"" + a + "/none.so\""},
          {"detail", "loadLibrary(" + a + "/none.so)"},
          kFinished}},
        {"a join beyond 1,023 characters is skipped",
         longFolder,
         longPattern,
         {{"error", "Path too long, skipped: \"" + longJoin.substr(0, 64) + "...\""}, kFinished}},
        {"a folder beyond 1,023 characters is skipped", std::string(1030, 'g') + ";" + a, "/x.so",
         concat({{{"error", "Path too long, skipped: \"" + std::string(64, 'g') + "...\""}},
                 pairLines(a + "/x.so", libraryLines(a + "/x.so", kAlpha), 1),
                 {kFinished}})},
        {"no lists", "", "", {kFinished}},
    };
    // A new manager for each case keeps alpha's ids free; with a shared one, the second load of
    // alpha would log duplicate warnings instead of kAlpha. The call returns true even where
    // entries were skipped or nothing matched.
    for (const Case& c : cases) {
        DefaultPluginManager manager;
        LogRecorder log;
        EXPECT_TRUE(loadPlugins(&manager, c.folders.c_str(), c.patterns.c_str(), 0, &log))
            << c.what;
        EXPECT_EQ(log.lines, c.lines) << c.what;
    }
}

TEST(LoadPlugins, PathsBeyondTheRecordAreSkippedNotCut) {
    ScratchFolder tmp;
    // A folder whose full name fits the join but not a library record.
    std::string folder = tmp.path;
    while (folder.size() < 500) {
        folder += "/" + std::string(40, 'd');
    }
    // The copy helper puts the scratch path in front itself, so that prefix and its slash are cut
    // off here.
    tmp.copy(fixture("alpha"),
             folder.substr(tmp.path.size() + 1) + "/" + std::string(20, 'n') + ".so");
    DefaultPluginManager manager;
    LogRecorder log;
    EXPECT_TRUE(loadPlugins(&manager, folder.c_str(), "/*.so", 0, &log));
    // Just the system library is counted: the file was found but not loaded, and loadPlugins still
    // reported success.
    EXPECT_EQ(manager.libraryCount(), 1);
    const std::string path = folder + "/" + std::string(20, 'n') + ".so";
    EXPECT_TRUE(log.has("error", "Path too long, skipped: \"" + path.substr(0, 64) + "...\""));
    // A pattern whose full path needs more than 511 units.
    LogRecorder log2;
    const std::string pattern = folder + "/" + std::string(30, 'q') + "*.so";
    // Here the pattern itself is too long, 514 + 1 + 30 + 4 = 549 characters, so the call returns
    // null and logs the error without the usual "Loading plugins from" line.
    EXPECT_EQ(manager.loadLibraries(pattern.c_str(), 0, &log2), nullptr);
    EXPECT_EQ(log2.lines, (std::vector<Line>{{"error", "Path too long, skipped: \"" +
                                                           pattern.substr(0, 64) + "...\""}}));
}

TEST(PluginRegistration, DuplicatesNamesAliasesAndRefusedLibraries) {
    ScratchFolder tmp;
    tmp.write("text/x.so", "this is no library\n");
    // Earlier tests in the same process leave events behind, and the list is compared as a whole
    // further down.
    kvmatTesting::events().clear();
    DefaultPluginManager manager;
    LogRecorder log;
    const std::string alpha = fixture("alpha");
    const std::string beta = fixture("beta");
    // The order matters: alpha must be first to own id 11, and the value 7 must come back in the
    // attach events.
    ASSERT_NE(manager.loadPluginLibrary(alpha.c_str(), 7, &log), nullptr);
    ASSERT_NE(manager.loadPluginLibrary(beta.c_str(), 7, &log), nullptr);
    EXPECT_EQ(log.lines, concat({libraryLines(alpha, kAlpha), libraryLines(beta, kBeta)}));
    // The system library counts as well and sits at index 0, which puts alpha at 1 and beta at 2;
    // the unload calls below rely on these positions.
    EXPECT_EQ(manager.libraryCount(), 3);
    PluginDescriptor* one = manager.findDescriptorById(11);
    ASSERT_NE(one, nullptr);
    // The name and both aliases of the comma-separated list "uno,first" must lead to the same
    // descriptor.
    for (const char* name : {"one", "uno", "first"}) {
        EXPECT_EQ(manager.findDescriptorByName(name), one) << name;
    }
    EXPECT_EQ(manager.findDescriptorByName("eins"), nullptr); // the left-out duplicate's alias
    EXPECT_EQ(manager.findDescriptorByName("three"), manager.findDescriptorById(13));
    EXPECT_EQ(manager.findDescriptorByName("two")->getTypeId(), 12u);
    // Beta's "one" is missing here because a duplicate is left out before it is attached.
    EXPECT_EQ(kvmatTesting::events(),
              (std::vector<std::string>{"alpha attach one 7", "alpha attach two 7",
                                        "beta attach three 7"}));
    // Unloading beta leaves alpha's "one" in place.
    EXPECT_TRUE(manager.unloadLibrary(manager.library(2).library, 3));
    EXPECT_EQ(manager.findDescriptorByName("one"), one);
    EXPECT_EQ(manager.findDescriptorByName("three"), nullptr);
    EXPECT_EQ(manager.libraryCount(), 2);
    EXPECT_FALSE(manager.unloadLibrary(manager.library(0).library, 3)); // never the system one

    // The staysLoaded member is the expected growth in open library handles after a refusal. It is
    // 1 in all three cases: the manager doesn't list the library, yet its handle stays open.
    struct Refused {
        std::string path;
        std::vector<Line> lines;
        int staysLoaded;
    };
    const std::string nodesc = fixture("nodesc");
    const std::string nulldesc = fixture("nulldesc");
    const std::string throws = fixture("throws");
    const std::string text = tmp.path + "/text/x.so";
    // The first two fail before any descriptor is seen and share one message. The third passes its
    // descriptor on and then throws, so its "Found" line precedes the error.
    const Refused refused[] = {
        {nodesc,
         {{"detail", "Loading plugin \"" + nodesc + "\""},
          {"error", "Error getting library description \"" + nodesc + "\""}},
         1},
        {nulldesc,
         {{"detail", "Loading plugin \"" + nulldesc + "\""},
          {"error", "Error getting library description \"" + nulldesc + "\""}},
         1},
        {throws,
         {{"detail", "Loading plugin \"" + throws + "\""},
          {"detail", "Found plugin \"thrower\""},
          {"error", "Error loading plugin library \"" + throws + "\""}},
         1},
    };
    for (const Refused& r : refused) {
        LogRecorder refusedLog;
        // Measured anew in each round, because every refused library before it has already raised
        // the count by one.
        const int live = KovaOS::liveLibraryHandles();
        EXPECT_EQ(manager.loadPluginLibrary(r.path.c_str(), 0, &refusedLog), nullptr) << r.path;
        EXPECT_EQ(refusedLog.lines, r.lines) << r.path;
        EXPECT_EQ(manager.libraryCount(), 2) << r.path;
        EXPECT_EQ(KovaOS::liveLibraryHandles(), live + r.staysLoaded) << r.path;
    }
    // What the throwing library had registered is gone again.
    EXPECT_EQ(manager.findDescriptorByName("thrower"), nullptr);
    EXPECT_EQ(manager.findDescriptorById(21), nullptr);
    LogRecorder textLog;
    EXPECT_EQ(manager.loadPluginLibrary(text.c_str(), 0, &textLog), nullptr);
    ASSERT_EQ(textLog.lines.size(), 2u);
    EXPECT_EQ(textLog.lines[1].kind, "error");
    // The text after the error number comes from the system's loader and can vary, so the
    // comparison ends at this prefix.
    const std::string prefix =
        "Error loading plugin library \"" + text + "\": LoadLibrary failed (193): ";
    EXPECT_EQ(textLog.lines[1].text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(manager.loadPluginLibrary(nullptr, 0, &textLog), nullptr);
}

// A descriptor of the test's own, registered directly with the manager.
class RecordingDescriptor : public PluginDescriptor {
public:
    // Points back to its descriptor without owning it; the descriptor must therefore outlive the
    // instance, and destroyInstance deletes it.
    class Instance : public PluginInstance {
    public:
        explicit Instance(RecordingDescriptor* d) : m_d(d) {}
        PluginDescriptor* getDescriptor() override { return m_d; }

    private:
        RecordingDescriptor* m_d;
    };
    RecordingDescriptor(uint64_t id, const char* name) : m_id(id), m_name(name) {}
    uint64_t getTypeId() override { return m_id; }
    const char* getName() override { return m_name; }
    // Two aliases in one comma-separated string, so lookups by "rec" and by "recorder" can both be
    // tested.
    const char* getAliases() override { return "rec,recorder"; }
    void attach(intptr_t data) override { note("attach", data); }
    void detach(intptr_t data) override { note("detach", data); }
    PluginInstance* createInstance(const char* name) override {
        // This one name makes creation fail, which lets a test see newPlugin return null although
        // the type id is known.
        if (name && std::strcmp(name, "refused") == 0) {
            return nullptr;
        }
        return new Instance(this);
    }
    int destroyInstance(PluginInstance* instance) override {
        // The id has to be read before the delete, since the instance is gone afterwards.
        destroyed.push_back(instance->instanceId);
        delete instance;
        // A value unlike the 1 that the fixture libraries return, so a test can tell that
        // deletePlugin hands back the descriptor's own result.
        return 5;
    }
    std::vector<int64_t> destroyed;

private:
    // Builds entries such as "system attach recording 1"; the leading word sets them apart from
    // those of the fixture libraries, which start with the library's name.
    void note(const char* what, intptr_t data) {
        kvmatTesting::events().push_back(std::string("system ") + what + " " + m_name + " " +
                                         std::to_string(long(data)));
    }
    uint64_t m_id;
    const char* m_name;
};

TEST(PluginInstances, IdsAndTheirRules) {
    RecordingDescriptor d(500, "recording"); // outlives the manager, which detaches it
    DefaultPluginManager manager;
    manager.registerDescriptor(&d, 1);
    EXPECT_EQ(manager.findDescriptorByName("recorder"), &d);
    // An id of 0 asks the manager to choose, and it takes the last id plus one: 1 for the first
    // instance, 2 for the second.
    PluginInstance* a = manager.newPlugin(500, "a", 0);
    PluginInstance* b = manager.newPlugin(500, "b", 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->instanceId, 1);
    EXPECT_EQ(b->instanceId, 2);
    manager.deleteAllPlugins();
    EXPECT_EQ(d.destroyed, (std::vector<int64_t>{1, 2}));
    // Deleting all instances also resets the last id, so the next automatic id is 1 again.
    EXPECT_EQ(manager.getLastInstanceId(), 0);
    a = manager.newPluginByName("rec", "a", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->instanceId, 1);
    // An id in use: null, nothing changed.
    EXPECT_EQ(manager.newPlugin(500, "c", 1), nullptr);
    EXPECT_EQ(manager.getLastInstanceId(), 1);
    EXPECT_EQ(manager.instanceCount(), 1);
    // An explicit id above the last one raises it to 10, which is why the following automatic id
    // is 11.
    PluginInstance* ten = manager.newPlugin(500, "ten", 10);
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(ten->instanceId, 10);
    PluginInstance* next = manager.newPlugin(500, "next", 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->instanceId, 11);
    // A lower explicit id does not lower the last id (signed comparison).
    PluginInstance* low = manager.newPlugin(500, "low", -4);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(manager.getLastInstanceId(), 11);
    EXPECT_EQ(manager.newPlugin(999, "unknown", 0), nullptr);
    EXPECT_EQ(manager.newPlugin(500, "refused", 0), nullptr);
    EXPECT_EQ(manager.newPluginByName("nobody", "x", 0), nullptr);
    // setPluginId moves an instance and replaces what held the new id.
    manager.setPluginId(a, 10);
    EXPECT_EQ(manager.getPlugin(10), a);
    EXPECT_EQ(manager.getPlugin(1), nullptr);
    EXPECT_EQ(a->instanceId, 10);
    EXPECT_EQ(manager.deletePlugin(ten), 5); // no longer in the map, still destroyed
    EXPECT_EQ(manager.getPlugin(10), a);
    EXPECT_EQ(manager.deletePlugin(a), 5);
    EXPECT_EQ(manager.getPlugin(10), nullptr);
    struct Count : EnumPluginCallback {
        int call(PluginInstance* i) override {
            ids.push_back(i->instanceId);
            return 1;
        }
        std::vector<int64_t> ids;
    } count;
    // Left are "next" with 11 and "low" with -4. They are visited in signed id order, not in the
    // order of creation.
    EXPECT_EQ(manager.enumPlugins(&count), 2);
    EXPECT_EQ(count.ids, (std::vector<int64_t>{-4, 11}));
    // The manager's destructor doesn't destroy instances, so the two remaining ones are released
    // here while the descriptor still exists.
    manager.deleteAllPlugins();
}

TEST(PluginInstances, SaveAndLoadTheLastId) {
    DefaultPluginManager manager;
    // Eight different bytes make the byte order visible: the lowest, 08, must come first after the
    // four marker bytes.
    manager.setLastInstanceId(0x0102030405060708);
    char block[12] = {};
    PBufStream out;
    out.attach(block, sizeof block);
    ASSERT_TRUE(manager.save(&out));
    const unsigned char expected[12] = {0, 1, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(block, expected, 12), 0);
    // A stream without room for both values: false.
    char small[8] = {};
    // Eight bytes take the four-byte marker and only half of the eight-byte id.
    PBufStream tooSmall;
    tooSmall.attach(small, sizeof small);
    EXPECT_FALSE(manager.save(&tooSmall));

    // The last member is the id expected after the load: the stored one on success, otherwise the
    // 7 set beforehand.
    struct Case {
        std::vector<unsigned char> bytes;
        bool loads;
        int64_t last;
    };
    const Case cases[] = {
        {{0, 1, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}, true, 42},
        {{1, 1, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}, false, 7}, // wrong marker
        {{0, 1, 0, 0, 42, 0, 0, 0, 0, 0, 0}, false, 7},    // 11 bytes
        {{0, 1}, false, 7},
        {{}, false, 7},
    };
    for (const Case& c : cases) {
        // Set before each load, so that a failed load that had already changed the id would show
        // up.
        manager.setLastInstanceId(7);
        std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
        PBufStream in;
        in.attach(bytes.data(), int64_t(bytes.size()));
        EXPECT_EQ(manager.load(&in), c.loads) << c.bytes.size();
        EXPECT_EQ(manager.getLastInstanceId(), c.last) << c.bytes.size();
    }
}

TEST(PluginManager, ExportsByExactFileName) {
    ScratchFolder tmp;
    tmp.copy(fixture("mtlkvmat"), "exact/kova_mtlkvmat.so");
    tmp.copy(fixture("mtlkvmat"), "other/Kova_MtlKvmat.so");
    DefaultPluginManager manager;
    // The order of the folders fixes the indexes: the exact-case copy becomes library 1 and the
    // other one library 2.
    const std::string folders = tmp.path + "/exact;" + tmp.path + "/other";
    LogRecorder log;
    loadPlugins(&manager, folders.c_str(), "/kova_mtlkvmat.so", 0, &log);
    // The search found both files (ASCII case ignored).
    ASSERT_EQ(manager.libraryCount(), 3);
    EXPECT_TRUE(
        log.has("detail", "Plugin library \"" + tmp.path + "/other/Kova_MtlKvmat.so\" loaded"));
    void* exact = manager.getProcAddress("kova_mtlkvmat.so", "getMaterialList");
    EXPECT_NE(exact, nullptr);
    // Asking the module of library 1 directly proves that the address belongs to the exact-case
    // copy and not to its twin, which exports the same function.
    EXPECT_EQ(exact, KovaOS::getProcAddress(manager.library(1).module, "getMaterialList"));
    // Unlike the file search, this lookup respects case and needs the extension: each copy answers
    // to its own spelling, while all capitals or a missing ".so" give null.
    EXPECT_EQ(manager.getProcAddress("KOVA_MTLKVMAT.SO", "getMaterialList"), nullptr);
    EXPECT_NE(manager.getProcAddress("Kova_MtlKvmat.so", "getMaterialList"), nullptr);
    EXPECT_EQ(manager.getProcAddress("kova_mtlkvmat.so", "noSuchExport"), nullptr);
    EXPECT_EQ(manager.getProcAddress("kova_mtlkvmat", "getMaterialList"), nullptr);
    EXPECT_EQ(manager.getProcAddress(nullptr, "getMaterialList"), nullptr);
    EXPECT_EQ(manager.getProcAddress("kova_mtlkvmat.so", nullptr), nullptr);
}

TEST(PluginManager, EnumerationsAndLibraryPaths) {
    RecordingDescriptor d(500, "recording");
    DefaultPluginManager manager;
    const std::string alpha = fixture("alpha");
    ASSERT_NE(manager.loadPluginLibrary(alpha.c_str(), 0, nullptr), nullptr);
    manager.registerDescriptor(&d, 0);
    // Returning 0 ends an enumeration. With stopAfter 1 the first call stores "one", finds 1 < 1
    // false and returns 0, and the manager reports 1, so the descriptor that stopped it is
    // counted.
    struct Names : EnumPluginDescCallback {
        explicit Names(int stopAfter) : stopAfter(stopAfter) {}
        int call(PluginDescriptor* descriptor) override {
            names.push_back(descriptor->getName());
            return int(names.size()) < stopAfter;
        }
        int stopAfter;
        std::vector<std::string> names;
    };
    Names all(100);
    EXPECT_EQ(manager.enumDescriptors(&all), 3);
    EXPECT_EQ(all.names, (std::vector<std::string>{"one", "two", "recording"}));
    Names first(1);
    EXPECT_EQ(manager.enumDescriptors(&first), 1);
    struct Libraries : EnumPluginLibCallback {
        int call(PluginLibDesc* library) override {
            names.push_back(library->getName());
            return 1;
        }
        std::vector<std::string> names;
    } libraries;
    EXPECT_EQ(manager.enumLibraries(&libraries), 2);
    // The system library comes last here although its index is 0.
    EXPECT_EQ(libraries.names, (std::vector<std::string>{"alpha", "SystemLib"}));
    PluginInstance* two = manager.newPluginByName("two", "t", 0);
    ASSERT_NE(two, nullptr);
    char path[512];
    ASSERT_TRUE(manager.getLibraryPath(two, path, sizeof path));
    EXPECT_EQ(std::string(path), alpha);
    // Room for five characters and the terminator: a path that doesn't fit is cut, stays
    // terminated and still counts as success.
    char cut[6];
    ASSERT_TRUE(manager.getLibraryPath(two, cut, sizeof cut));
    EXPECT_EQ(std::string(cut), alpha.substr(0, 5));
    // A descriptor registered directly has no library file, so the call succeeds with an empty
    // path.
    PluginInstance* own = manager.newPlugin(500, "own", 0);
    ASSERT_TRUE(manager.getLibraryPath(own, path, sizeof path));
    EXPECT_EQ(std::string(path), "");
    // This has to precede the unloading below, because the code that destroys the instance "two"
    // lives in alpha.
    manager.deleteAllPlugins();
    // Registering again moves the descriptor to the end; unregistering detaches it.
    kvmatTesting::events().clear();
    EXPECT_TRUE(manager.unregisterDescriptor(&d, 4));
    EXPECT_EQ(manager.findDescriptorById(500), nullptr);
    EXPECT_EQ(manager.findDescriptorByName("rec"), nullptr);
    EXPECT_EQ(kvmatTesting::events(), (std::vector<std::string>{"system detach recording 4"}));
    EXPECT_TRUE(manager.unloadAllLibraries(0));
    EXPECT_EQ(manager.libraryCount(), 1);
    EXPECT_EQ(manager.findDescriptorByName("one"), nullptr);
}

TEST(PluginManager, DestructionOrder) {
    kvmatTesting::events().clear();
    // Declared outside the inner block so that both outlive the manager, whose destructor calls
    // their detach.
    RecordingDescriptor first(500, "first-system");
    RecordingDescriptor second(501, "second-system");
    PluginInstance* kept = nullptr;
    const int live = KovaOS::liveLibraryHandles();
    {
        DefaultPluginManager manager;
        ASSERT_NE(manager.loadPluginLibrary(fixture("alpha").c_str(), 2, nullptr), nullptr);
        ASSERT_NE(manager.loadPluginLibrary(fixture("beta").c_str(), 2, nullptr), nullptr);
        manager.registerDescriptor(&first, 2);
        manager.registerDescriptor(&second, 2);
        kept = manager.newPlugin(500, "kept", 0);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(KovaOS::liveLibraryHandles(), live + 2);
        // Drops the attach events, leaving just what the destructor causes.
        kvmatTesting::events().clear();
    }
    // Libraries go in reverse order of loading, each detaching its descriptors in their own order
    // before it is unloaded. Directly registered descriptors follow at the end, last registered
    // first. Detach receives 0 here, not the 2 given at loading, and beta reports just "three"
    // because its "one" was never attached.
    EXPECT_EQ(kvmatTesting::events(),
              (std::vector<std::string>{"beta detach three 0", "beta unloaded",
                                        "alpha detach one 0", "alpha detach two 0",
                                        "alpha unloaded", "system detach second-system 0",
                                        "system detach first-system 0"}));
    EXPECT_EQ(KovaOS::liveLibraryHandles(), live);
    // The manager left the instance to its owner.
    EXPECT_TRUE(first.destroyed.empty());
    // Still possible after the manager is gone, since the descriptor and not the manager frees the
    // instance.
    first.destroyInstance(kept);
}

TEST(CollapseSeparators, DoubledSeparators) {
    // A run of mixed separators shrinks to its first character, so a slash, backslash, slash
    // sequence becomes one slash. A leading pair collapses as well; the exception for it seen in
    // loadPlugins is not part of this function.
    const char* cases[][2] = {
        {"a//b", "a/b"}, {"a\\\\b", "a\\b"}, {"a/\\/b", "a/b"}, {"//x", "/x"},
        {"abc", "abc"},  {"", ""},           {"a///", "a/"},
    };
    for (auto& c : cases) {
        // The function shortens the text in place and can't change the string's size, so the
        // result is read up to its terminator through c_str().
        std::string text = c[0];
        collapseSeparators(text.data());
        EXPECT_EQ(std::string(text.c_str()), c[1]) << c[0];
    }
    collapseSeparators(nullptr);
}

} // namespace
