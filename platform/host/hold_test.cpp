/*
 * Drives the global hold through an accepted and a cancelled step and counts live probes to see
 * which ones were deleted. The hold outlives the test, so it is reset at both ends.
 */
#include "platform/host/hold.h"

#include <gtest/gtest.h>

namespace {

int alive = 0;

struct Probe : RestoreObj {
    Probe() { ++alive; }
    ~Probe() override { --alive; }
    void Restore(int) override {}
    void Redo() override {}
};

TEST(Hold, RecordsPairsKeepsAcceptedAndDeletesTheRest) {
    theHold.reset();
    theHold.Put(new Probe); // not holding: deleted at once
    EXPECT_EQ(alive, 0);
    theHold.Begin();
    EXPECT_TRUE(theHold.Holding());
    theHold.Put(new Probe);
    theHold.Suspend();
    EXPECT_FALSE(theHold.Holding());
    theHold.Put(new Probe);
    theHold.Resume();
    theHold.Accept(u"Change");
    // The probe put before the pause is left; the one put while suspended was deleted inside Put.
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(theHold.keptCount(), 1);
    theHold.Begin();
    theHold.Put(new Probe);
    theHold.Cancel();
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(theHold.record(),
              (std::vector<std::string>{"begin", "accept Change", "begin", "cancel"}));
    EXPECT_FALSE(theHold.RestoreOrRedoing());
    theHold.SetRestoreOrRedoing(true);
    EXPECT_TRUE(theHold.RestoreOrRedoing());
    theHold.reset();
    EXPECT_EQ(alive, 0);
}

} // namespace
