/*
 * Tests the heap walk, the damaged switch and the debug sink through their public calls.
 */
#include "platform/os/heap.h"

#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <string>

TEST(HeapWalk, VisitsEntriesThenEnds) {
    KovaOS::HeapEntry entry{};
    int visited = 0;
    int status;
    while ((status = KovaOS::heapWalk(&entry)) == KovaOS::HEAP_OK) {
        ++visited;
        EXPECT_TRUE(entry.useFlag == KovaOS::HEAP_USEDENTRY ||
                    entry.useFlag == KovaOS::HEAP_FREEENTRY);
        EXPECT_GT(entry.size, 0u);
        // Ends the test if the walk runs past the snapshot's three slots, rather than looping on.
        ASSERT_LE(visited, 3);
    }
    EXPECT_EQ(status, KovaOS::HEAP_END);
    EXPECT_EQ(KovaOS::heapWalk(nullptr), KovaOS::HEAP_BADPTR);
}

TEST(HeapCheck, DamagedSwitch) {
    EXPECT_EQ(KovaOS::heapCheck(), KovaOS::HEAP_OK);
    KovaOS::setHeapReportedDamaged(true);
    EXPECT_NE(KovaOS::heapCheck(), KovaOS::HEAP_OK);
    // The switch is process-wide, so later tests need it off again.
    KovaOS::setHeapReportedDamaged(false);
    EXPECT_EQ(KovaOS::heapCheck(), KovaOS::HEAP_OK);
}

TEST(DebugOutput, SinkReceivesTextsAsGiven) {
    std::string seen;
    KovaOS::setDebugSink(
        [](const char* text, void* user) { *static_cast<std::string*>(user) += text; }, &seen);
    KovaOS::outputDebugString("one\n");
    KovaOS::outputDebugString(nullptr);
    KovaOS::outputDebugString("two");
    // Detaches the sink before seen, whose address it was given, goes out of scope.
    KovaOS::setDebugSink(nullptr, nullptr);
    EXPECT_EQ(seen, "one\ntwo");
}
