/*
 * Tests how a plug-in finds, detaches and releases its interfaces. The test interfaces write their
 * names to a shared log when released, and a plug-in with an embedded interface records what is
 * handed back to it. Most objects live on the stack, so the order of their declarations decides
 * which of them outlive the plug-in.
 */
#include "core/plugin_base.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Set only while a ReleaseLog exists; release() skips logging when it is null.
std::vector<std::string>* gReleased = nullptr;

// An interface that logs its release; it may name a carrying plug-in.
class TestInterface : public PluginInterface {
public:
    TestInterface(int id, std::string name, PluginBase* plugin = nullptr)
        : m_id(id), m_name(std::move(name)), m_plugin(plugin) {}
    int getInterfaceID() const override { return m_id; }
    PluginBase* getPlugin() const override { return m_plugin; }
    void release() override {
        if (gReleased) {
            gReleased->push_back(m_name);
        }
        // The base version runs after logging, so the carrying plug-in is still told.
        PluginInterface::release();
    }

private:
    int m_id;
    std::string m_name;
    PluginBase* m_plugin;
};

// A plug-in that answers one id with an embedded interface and records handed-back ones.
class EmbeddingPlugin : public PluginBase {
public:
    static constexpr int kOwnId = 2019030101;
    class Embedded : public PluginInterface {
    public:
        explicit Embedded(EmbeddingPlugin* owner) : m_owner(owner) {}
        int getInterfaceID() const override { return kOwnId; }
        PluginBase* getPlugin() const override { return m_owner; }
        const char* getExtensionName() const override { return "EXT_SCENE_PARSER"; }

    private:
        EmbeddingPlugin* m_owner;
    };

    PluginInterface* getInterface(int64_t id) override {
        // Its own id is answered before the list is searched, so an attached interface with the
        // same id would not be found.
        return id == kOwnId ? &m_embedded : PluginBase::getInterface(id);
    }
    void releaseInterface(PluginInterface* iface) override { handedBack.push_back(iface); }

    // The embedded object only stores the pointer to its plug-in, which is still under
    // construction at this point.
    Embedded m_embedded{this};
    std::vector<PluginInterface*> handedBack;
};

// Points the shared log at its own names for its lifetime. Two at once would not nest, as the end
// of either clears the pointer.
struct ReleaseLog {
    std::vector<std::string> names;
    ReleaseLog() { gReleased = &names; }
    ~ReleaseLog() { gReleased = nullptr; }
};

} // namespace

TEST(PluginBase, LookupByIdNewestFirst) {
    PluginBase plugin;
    EXPECT_EQ(plugin.getInterface(5), nullptr);
    TestInterface first(5, "first"), second(5, "second"), other(6, "other");
    EXPECT_TRUE(plugin.addInterface(&first, 0));
    EXPECT_TRUE(plugin.addInterface(&other, 0));
    EXPECT_TRUE(plugin.addInterface(&second, 0));
    // The null entry becomes the head of the list, so the lookups below must step over it, and the
    // destructor must skip it despite its owned flag.
    EXPECT_TRUE(plugin.addInterface(nullptr, 1)); // skipped by lookups
    EXPECT_EQ(plugin.getInterface(5), &second);
    EXPECT_EQ(plugin.getInterface(6), &other);
    EXPECT_EQ(plugin.getInterface(7), nullptr);
    // Cut to 32 bits this id would be 5 and would wrongly find an interface.
    EXPECT_EQ(plugin.getInterface(5 + (int64_t(1) << 32)), nullptr); // compared as 64-bit

    EXPECT_TRUE(plugin.removeInterface(&second));
    EXPECT_EQ(plugin.getInterface(5), &first);
    TestInterface stranger(5, "stranger");
    // The same id is not enough for removal; the pointer has to match.
    EXPECT_FALSE(plugin.removeInterface(&stranger));
    EXPECT_FALSE(plugin.removeInterface(&second));
    EXPECT_EQ(plugin.getInterface(5), &first);
    EXPECT_EQ(first.getExtensionName(), nullptr);
}

TEST(PluginBase, RemovalIsByPointerAndTakesOneEntry) {
    PluginBase plugin;
    TestInterface twice(1, "twice"), between(2, "between");
    // With flag 0 the destructor does not touch the interfaces, which matters because they are
    // declared after the plug-in and destroyed before it.
    plugin.addInterface(&twice, 0);
    plugin.addInterface(&between, 0);
    plugin.addInterface(&twice, 0);
    EXPECT_TRUE(plugin.removeInterface(&twice));
    EXPECT_EQ(plugin.getInterface(1), &twice); // the older entry is still there
    EXPECT_TRUE(plugin.removeInterface(&twice));
    EXPECT_EQ(plugin.getInterface(1), nullptr);
    EXPECT_EQ(plugin.getInterface(2), &between);
}

TEST(PluginBase, DestructionReleasesOwnedInterfacesOldestFirst) {
    ReleaseLog log;
    // Declared outside the inner block, since the plug-in's destructor calls release on the owned
    // ones.
    TestInterface a(1, "A"), b(2, "B"), c(3, "C");
    TestInterface notOwned(4, "flag 0"), flagTwo(5, "flag 2"), removed(6, "removed");
    log.names.reserve(16); // the log's own growth is not the plug-in's
    const int64_t before = vallocTesting::figures().liveBlocks;
    {
        PluginBase plugin;
        plugin.addInterface(&a, 1);
        plugin.addInterface(&notOwned, 0);
        plugin.addInterface(&b, 1);
        // A flag that is neither 0 nor kOwned does not count as owned.
        plugin.addInterface(&flagTwo, 2);
        plugin.addInterface(&removed, 1);
        plugin.addInterface(&c, 1);
        plugin.removeInterface(&removed); // its holder takes over
        EXPECT_TRUE(log.names.empty());
    }
    EXPECT_EQ(log.names, (std::vector<std::string>{"A", "B", "C"}));
    // An unchanged count shows that the list nodes were freed, including the one that
    // removeInterface deleted.
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST(PluginBase, ReleaseHandsTheInterfaceBackToItsPlugin) {
    EmbeddingPlugin plugin;
    PluginInterface* own = plugin.getInterface(EmbeddingPlugin::kOwnId);
    ASSERT_EQ(own, &plugin.m_embedded);
    EXPECT_STREQ(own->getExtensionName(), "EXT_SCENE_PARSER");

    TestInterface attached(9, "attached", &plugin);
    plugin.addInterface(&attached, 0);
    EXPECT_EQ(plugin.getInterface(9), &attached); // other ids fall through to the list

    own->release();
    attached.release();
    // Both paths end in the plug-in: the embedded interface through its owner, the attached one
    // through the pointer it was given. Flag 0 plays no part, as these releases are called
    // directly.
    EXPECT_EQ(plugin.handedBack, (std::vector<PluginInterface*>{own, &attached}));

    TestInterface loose(10, "loose"); // no plug-in: release does nothing
    loose.release();
    EXPECT_EQ(plugin.handedBack.size(), 2u);
}
