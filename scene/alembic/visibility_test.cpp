/*
 * Builds an archive with hidden, deferring, plain and animated objects and runs one table of cases
 * over it, first without and then with a memo, since both must give the same answers. The memo
 * pass then looks into the memo itself and alters an entry to show that it is read back.
 */
#include "scene/alembic/visibility.h"

#include "platform/alembic/testing.h"

#include <gtest/gtest.h>

using namespace KUtils;
using namespace Alembic::AbcTesting;

TEST(InheritedVisibility, DeferredValuesTakeTheParents) {
    ArchiveBuilder b;
    auto& hiddenParent = b.top().addChild("hidden");
    hiddenParent.setVisibility({0});
    hiddenParent.addChild("deferred").setVisibility({-1});
    hiddenParent.addChild("shown").setVisibility({1});
    b.top().addChild("plain").addChild("leaf");
    auto& animated = b.top().addChild("animated");
    animated.setVisibility({1, 0});
    const IArchive archive = b.archive();
    const IObject top = archive.getTop();
    const IObject deferred = top.getChild("hidden").getChild("deferred");
    const IObject shown = top.getChild("hidden").getChild("shown");
    const IObject leaf = top.getChild("plain").getChild("leaf");
    struct Case {
        const char* what;
        IObject object;
        ISampleSelector sel;
        int32_t visible;
    };
    const Case cases[] = {
        {"-1 under a hidden parent", deferred, {}, 0},
        {"own 1 under a hidden parent", shown, {}, 1},
        {"nothing anywhere", leaf, {}, 1},
        {"animated, sample 1", top.getChild("animated"), ISampleSelector(index_t(1)), 0},
    };
    for (bool useMemo : {false, true}) {
        // Each pass has its own memo, shared by its cases. The animated object is asked for at one
        // sample only, as the entries carry no time.
        StringHashMap<int32_t> memo(10, 0.8f, 0.25f);
        for (const Case& c : cases) {
            EXPECT_EQ(getInheritedVisibility(c.object, c.sel, &memo, useMemo), c.visible)
                << c.what << (useMemo ? " (memo)" : "");
        }
        if (useMemo) {
            // The walk stored the deferred object and its parent.
            ASSERT_NE(memo.lookup("/hidden/deferred"), nullptr);
            EXPECT_EQ(*memo.lookup("/hidden"), 0);
            // A stored answer is reused as it is.
            *memo.lookup("/hidden/deferred") = 1;
            // The archive alone would give 0, so the 1 can only come from the memo.
            EXPECT_EQ(getInheritedVisibility(deferred, {}, &memo, true), 1);
        }
    }
}
