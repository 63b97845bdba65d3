// The core members the volume-grid module relies on as they are: StringBuilder::clear,
// PluginBase::addInterface and a Table of counted references.
#include "core/plugin_base.h"
#include "core/string_builder.h"
#include "core/table.h"

#include <gtest/gtest.h>

namespace {

struct Iface : KUtils::PluginInterface {
    explicit Iface(int id) : id(id) {}
    int getInterfaceID() const override { return id; }
    KUtils::PluginBase* getPlugin() const override { return nullptr; }
    int id;
};

// A counted reference: taking and releasing references on a shared count.
struct Counted {
    int refs = 0;
};
struct Ref {
    Counted* p = nullptr;
    Ref() = default;
    explicit Ref(Counted* c) : p(c) { ++p->refs; }
    Ref(const Ref& o) : p(o.p) {
        if (p) {
            ++p->refs;
        }
    }
    Ref& operator=(const Ref& o) {
        if (o.p) {
            ++o.p->refs;
        }
        if (p) {
            --p->refs;
        }
        p = o.p;
        return *this;
    }
    ~Ref() {
        if (p) {
            --p->refs;
        }
    }
};

} // namespace

TEST(FluidCoreShare, StringBuilderClearKeepsTheBuffer) {
    KUtils::StringBuilder empty;
    empty.clear(); // no buffer: nothing to do
    EXPECT_EQ(empty.text(), nullptr);
    char stack[512];
    KUtils::StringBuilder b(stack, sizeof stack, 0);
    b.append("some text");
    b.clear();
    EXPECT_EQ(b.length(), 0);
    EXPECT_STREQ(b.text(), "");
    EXPECT_EQ(b.text(), stack);
    b.append("x");
    EXPECT_STREQ(b.text(), "x");
}

TEST(FluidCoreShare, AddInterfacePutsTheNewestInFront) {
    KUtils::PluginBase plugin;
    Iface first(5), second(5);
    EXPECT_TRUE(plugin.addInterface(&first, 0));
    EXPECT_TRUE(plugin.addInterface(&second, 0));
    EXPECT_EQ(plugin.getInterface(5), &second);
    plugin.removeInterface(&second);
    plugin.removeInterface(&first);
}

TEST(FluidCoreShare, TableOfCountedReferencesBalancesItsCounts) {
    Counted a, b;
    {
        KUtils::Table<Ref> refs;
        refs.setCount(3);
        EXPECT_EQ(refs[2].p, nullptr); // new elements are null references
        refs[0] = Ref(&a);
        refs[1] = Ref(&b);
        EXPECT_EQ(a.refs, 1);
        refs[0] = refs[1]; // takes b, releases a
        EXPECT_EQ(a.refs, 0);
        EXPECT_EQ(b.refs, 2);
        refs.setCount(100); // moved into a new block; the old one released
        EXPECT_EQ(b.refs, 2);
        refs.setCount(1);
        EXPECT_EQ(b.refs, 1);
    }
    EXPECT_EQ(b.refs, 0);
}
