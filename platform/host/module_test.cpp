/*
 * Exercises the module loader against real shared libraries: a fixture module with several classes
 * and small test modules that each misbehave in one way. The loading tests share the process-wide
 * registry, class directory and warning sink, so the test class clears and unloads around each of
 * them. The checks cover what a load registers, why it is refused, when LibShutdown runs and
 * whether unloading returns the memory. The search test at the end uses only the path functions
 * and loads nothing.
 */
#include "platform/host/module.h"

#include "platform/host/host_core.h"
#include "platform/host/testing.h"
#include "platform/os/module_handle.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

using KovaHost::ClassDirectory;
using KovaHost::HostCore;
using KovaHost::ModuleRegistry;

std::string testModule(const char* name) {
    return std::string(KOVA_HOST_TEST_MODULES) + "/hosttest_" + name + ".so";
}

// At file scope because the sink is a plain function pointer and cannot carry state of its own.
std::vector<std::string> warnings;
void collect(const std::string& m) {
    warnings.push_back(m);
}

// Gives each test an empty warning list and, on leaving, an empty registry. Without the unload, a
// module left by one test would make the next load answer the old module or report its classes as
// already registered.
class ModuleLoading : public ::testing::Test {
protected:
    void SetUp() override {
        warnings.clear();
        KovaHost::setWarningSink(collect);
    }
    void TearDown() override {
        // Unloaded before the sink is reset, so warnings raised on the way still go to the list.
        // This also covers tests that stop early at a failed ASSERT.
        ModuleRegistry::instance().unloadAll();
        KovaHost::setWarningSink(nullptr);
    }
};

TEST_F(ModuleLoading, FixtureListsItsClasses) {
    std::string error;
    KovaHost::HostModule* m = ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_EQ(m->stem(), "hostfixture");
    EXPECT_EQ(m->version(), 0x55F03700u);
    EXPECT_EQ(m->description(), u"Host fixture module");
    EXPECT_TRUE(m->hasInitialize()); // it registers its view window
    EXPECT_TRUE(m->hasShutdown());
    EXPECT_FALSE(m->hasCanAutoDefer());
    // Fatal on a mismatch, because the lines below index into the list. No class is skipped here,
    // so the position equals the LibClassDesc index.
    ASSERT_EQ(m->classes().size(), 6u);
    EXPECT_EQ(std::u16string(m->classes()[4].second->ClassName()), u"FixtureMtl");
    EXPECT_EQ(m->classes()[4].second->SuperClassID(), MATERIAL_CLASS_ID);
    EXPECT_EQ(std::u16string(m->classes()[2].second->ClassName()), u"FixtureParticles");
    EXPECT_EQ(std::u16string(m->classes()[3].second->ClassName()), u"FixtureGpuBox");
    EXPECT_EQ(m->classes()[3].second->ClassID(), Class_ID(0x4B564601, 4));
    ClassDesc* box = m->classes()[0].second;
    EXPECT_EQ(std::u16string(box->ClassName()), u"FixtureBox");
    EXPECT_EQ(box->IsPublic(), 1);
    EXPECT_EQ(box->SuperClassID(), GEOMOBJECT_CLASS_ID);
    EXPECT_EQ(box->ClassID(), Class_ID(0x4B564601, 1));
    EXPECT_EQ(std::u16string(box->Category()), u"Fixture");
    ClassDesc* marker = m->classes()[1].second;
    EXPECT_EQ(std::u16string(marker->ClassName()), u"FixtureMarker");
    EXPECT_EQ(marker->IsPublic(), 0);
    EXPECT_EQ(marker->SuperClassID(), HELPER_CLASS_ID);
    EXPECT_EQ(marker->ClassID(), Class_ID(0x4B564601, 2));
    // The directory must hand back the very descriptor the module gave, whether asked by name, by
    // internal name or by class id.
    EXPECT_EQ(ClassDirectory::instance().findByName(u"FixtureBox")->desc, box);
    EXPECT_EQ(ClassDirectory::instance().findByInternalName(u"FixtureMarker")->desc, marker);
    EXPECT_EQ(ClassDirectory::instance().find(GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 1))->desc,
              box);
}

TEST_F(ModuleLoading, HandleIsTheLoadBaseOfAModuleSymbol) {
    std::string error;
    KovaHost::HostModule* m = ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error);
    ASSERT_NE(m, nullptr) << error;
    // RTLD_NOLOAD takes another reference to the library the host has loaded rather than mapping
    // it anew; the dlclose at the end returns it.
    void* dl = dlopen(KOVA_HOST_FIXTURE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(dl, nullptr);
    Dl_info info{};
    ASSERT_TRUE(dladdr(dlsym(dl, "LibClassDesc"), &info));
    // dladdr gives the load base for a different symbol than the one load uses, so the handle must
    // be the same for the whole library.
    EXPECT_EQ(static_cast<void*>(m->handle()), info.dli_fbase);
    EXPECT_EQ(m->classes()[0].second->HInstance(), m->handle());
    dlclose(dl);
}

TEST_F(ModuleLoading, RefusalsNameTheirCause) {
    // The expected text is only a part of the error, because load puts the path in front of it.
    // The cases follow the loader's order: entry points, version, initialisation, then the class
    // count.
    const struct {
        const char* module;
        const char* expected;
    } cases[] = {
        {"no_version", "missing entry point LibVersion"},
        {"no_number", "missing entry point LibNumberClasses"},
        {"no_classdesc", "missing entry point LibClassDesc"},
        {"no_description", "missing entry point LibDescription"},
        {"bad_version", "version 0x55F03701 is not the host's 0x55F03700"},
        {"init_zero", "LibInitialize answered 0"},
        {"negative", "LibNumberClasses answered -1"},
        {"throws", "LibNumberClasses threw: no classes today"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ModuleRegistry::instance().load(testModule(c.module), error), nullptr)
            << c.module;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.module << ": " << error;
    }
    // A refused module is closed and does not enter the list.
    EXPECT_TRUE(ModuleRegistry::instance().modules().empty());
    std::string error;
    EXPECT_EQ(ModuleRegistry::instance().load("/nowhere/none.so", error), nullptr);
    // The reason here is the dynamic loader's own wording, so only the file name is looked for.
    EXPECT_NE(error.find("none.so"), std::string::npos) << error;
}

TEST_F(ModuleLoading, ShutdownRunsOnlyAfterASuccessfulInitialize) {
    // Keep each module mapped so that its counter survives the host's dlclose.
    for (const char* name : {"init_zero", "throws", "ok"}) {
        // The host's dlopen of the same file shares this mapping, so the counter read through keep
        // is the one the host's calls change.
        void* keep = dlopen(testModule(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(keep, nullptr) << dlerror();
        auto* calls = reinterpret_cast<int (*)()>(dlsym(keep, "tmShutdownCalls"));
        std::string error;
        // The result is ignored on purpose: init_zero and throws are refused, and only ok is
        // loaded.
        ModuleRegistry::instance().load(testModule(name), error);
        ModuleRegistry::instance().unloadAll();
        // init_zero fails in LibInitialize and gets no shutdown. throws is initialised and then
        // refused, so load shuts it down once and unloadAll finds nothing. ok gets its single call
        // from unloadAll.
        EXPECT_EQ(calls(), std::string(name) == "init_zero" ? 0 : 1) << name;
        dlclose(keep);
    }
}

TEST_F(ModuleLoading, NullClassDescIsSkippedWithAWarning) {
    std::string error;
    KovaHost::HostModule* m = ModuleRegistry::instance().load(testModule("null_class"), error);
    ASSERT_NE(m, nullptr) << error;
    // The count stays what the module answered, while classes() holds only the two usable
    // descriptors under their original indices 0 and 2.
    EXPECT_EQ(m->numberOfClasses(), 3);
    ASSERT_EQ(m->classes().size(), 2u);
    EXPECT_EQ(m->classes()[0].first, 0);
    EXPECT_EQ(m->classes()[1].first, 2);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("LibClassDesc(1) answered null"), std::string::npos);
}

TEST_F(ModuleLoading, AClassIdAlreadyKnownKeepsTheFirst) {
    std::string error;
    KovaHost::HostModule* fixture = ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error);
    ASSERT_NE(fixture, nullptr) << error;
    KovaHost::HostModule* second = ModuleRegistry::instance().load(testModule("fixture_id"), error);
    ASSERT_NE(second, nullptr) << error;
    // The module loads although its only class is refused; one warning stands for the one clash.
    EXPECT_TRUE(second->classes().empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("already registered"), std::string::npos);
    // The entry still names the fixture as its owner, so the second load did not replace it.
    EXPECT_EQ(ClassDirectory::instance().find(GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 1))->module,
              fixture);
}

TEST_F(ModuleLoading, LoadingTwiceGivesOneModule) {
    std::string error;
    KovaHost::HostModule* a = ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error);
    KovaHost::HostModule* b = ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error);
    // The second call finds the real path in the list and returns before dlopen.
    EXPECT_EQ(a, b);
    EXPECT_EQ(ModuleRegistry::instance().modules().size(), 1u);
}

TEST_F(ModuleLoading, UnloadFreesTheModulesObjectsFirst) {
    // Measured before the load, so that whatever the module and the scene take from the host heap
    // has to be given back by the end.
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    std::string error;
    ASSERT_NE(ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr) << error;
    HostCore& core = HostCore::instance();
    auto* box =
        static_cast<Object*>(core.CreateInstance(GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 1)));
    ASSERT_NE(box, nullptr);
    INode* a = core.CreateObjectNode(box);
    INode* b = core.CreateObjectNode(box);
    a->AttachChild(b);
    // One object shared by two nodes: each node counts as a dependent, and making one the child of
    // the other adds none.
    EXPECT_EQ(box->NumDependents(), 2);
    EXPECT_GT(KovaHost::testing::hostHeapLiveBlocks(), before);
    ModuleRegistry::instance().unloadAll();
    // An equal count means the shared box was freed too, not just the nodes.
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
    EXPECT_TRUE(core.nodes().empty());
}

TEST(ModuleSearch, StemsAndFolders) {
    // Covers both kinds of slash, an absolute path, ".." alone and in a path, and the empty name.
    for (const char* bad : {"../x", "a/b", "a\\b", "/abs", "..", ""}) {
        EXPECT_FALSE(KovaHost::isPlainModuleStem(bad)) << bad;
    }
    EXPECT_TRUE(KovaHost::isPlainModuleStem("hostfixture"));
    const std::string dir =
        std::string(KOVA_HOST_FIXTURE).substr(0, std::string(KOVA_HOST_FIXTURE).find_last_of('/'));
    std::string error;
    // The first folder has no such file, so the search must go on to the second.
    EXPECT_EQ(KovaHost::findModule("hostfixture", {"/nowhere", dir}, error),
              dir + "/hostfixture.so");
    EXPECT_EQ(KovaHost::findModule("missing", {"/nowhere", dir}, error), "");
    // The message lists the folders in the order they were tried, joined by a comma.
    EXPECT_NE(error.find("searched: /nowhere, " + dir), std::string::npos) << error;
}

} // namespace
