/*
 * Checks the mesher's small host helpers: reading a float from a node's user property text,
 * reporting an error once across threads, clearing pointers with and without deletion, and moving
 * a free slot in the hopscotch map. The tests share no state. The map test lays out the buckets by
 * hand and calls the single step directly, so the wrap past the last slot can be traced.
 */
#include "fluid/mesher/host/host_utils.h"

#include "platform/host/inode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Widens char by char, so it suits ASCII text; a multi-byte character would come out as several
// wrong units.
std::u16string u16(const char* s) {
    std::u16string out;
    while (*s) {
        out.push_back(char16_t(*s++));
    }
    return out;
}

TEST(UserPropFloat, Table) {
    // A comma reads as the decimal point, the name may be part of a longer key (width finds
    // widthX), and non-empty text without a final line end gains one even when the key is absent.
    // A key whose text is no number still answers true but leaves out at -7.
    struct Case {
        const char* text;
        const char* name;
        bool answer;
        float value;       // out after the call (starts at -7)
        const char* after; // the stored text afterwards
    } cases[] = {
        {"w = 1,5", "w", true, 1.5f, "w = 1,5\r\n"},
        {"widthX=2\r\n", "width", true, 2.0f, "widthX=2\r\n"},
        {"a=1\nmy_k=3.25\n", "k", true, 3.25f, "a=1\nmy_k=3.25\n"},
        {"k 4\n", "k", false, -7.0f, "k 4\n"},
        {"other=1", "k", false, -7.0f, "other=1\r\n"},
        {"", "k", false, -7.0f, ""},
        {"k = abc\n", "k", true, -7.0f, "k = abc\n"},
        {"k=-2e1", "k", true, -20.0f, "k=-2e1\r\n"},
    };
    for (const Case& c : cases) {
        INode node;
        node.SetUserPropBuffer(MSTR(u16(c.text)));
        float out = -7.0f;
        EXPECT_EQ(getUserPropFloat(&node, c.name, out), c.answer) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
        MSTR stored;
        node.GetUserPropBuffer(stored);
        EXPECT_EQ(stored.str(), u16(c.after)) << c.text;
    }
}

class CountingReporter : public RenderProgressReporter {
public:
    std::atomic<int> reports{0}, progress{0};
    bool isAborted() override { return progress.load() > 0; }
    int setProgress(int v) override {
        progress += v;
        return 0;
    }
    void report(const char*) override { ++reports; }
};

TEST(ReportOnce, SixteenThreadsReportOnce) {
    CountingReporter reporter;
    std::atomic<int64_t> flag{0};
    std::atomic<int> sawOne{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            // One thread does the reporting and gets something other than 1; the fifteen that find
            // the flag taken get 1.
            if (reportOnce(flag, "Out of memory", &reporter) == 1) {
                ++sawOne;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(reporter.reports.load(), 1);
    EXPECT_EQ(reporter.progress.load(), 1);
    EXPECT_EQ(sawOne.load(), 15);
    EXPECT_TRUE(isRenderAborted(&reporter));
    EXPECT_FALSE(isRenderAborted(nullptr));
}

TEST(SlotHelpers, DeleteAndReset) {
    struct Counted {
        explicit Counted(int& n) : deaths(n) {}
        virtual ~Counted() { ++deaths; }
        int& deaths;
    };
    int deaths = 0;
    Counted* slot = new Counted(deaths);
    deleteAndNull(slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(deaths, 1);
    // The slot is already null, so this call must leave deaths at 1.
    deleteAndNull(slot);
    Counted keep(deaths);
    Counted* borrowed = &keep;
    // keep lives on the stack: resetPointer may clear the pointer but must not delete.
    resetPointer(borrowed);
    EXPECT_EQ(borrowed, nullptr);
    EXPECT_EQ(deaths, 1);
}

TEST(HopscotchMap, MoveFreeSlotCloserWrapsAroundTheEnd) {
    const int64_t n = 8;
    HopscotchMap::Bucket* b = HopscotchMap::allocBuckets(n);
    ASSERT_NE(b, nullptr);
    for (int64_t i = 0; i < n; ++i) {
        EXPECT_EQ(b[i].key, nullptr);
    }
    // Home 6, cursor 3: the free slot is (6 + 3) mod 8 = 1; the window of 3 before it runs over
    // slots 6, 7, 0. Slot 6's entry lives at home 5 (too far: 1 + 8 - 5 = 4), slot 7's at 7
    // (1 + 8 - 7 = 2 < 3): it moves into slot 1 and the cursor steps back by 2.
    const char* k6 = "six";
    const char* k7 = "seven";
    b[6] = {k6, 5, 60, 6};
    // The stored number is 31, and 31 mod 8 gives home 7.
    b[7] = {k7, 7 + 8 * 3, 70, 7};
    HopscotchMap map;
    map.cursor = 3;
    ASSERT_TRUE(map.moveFreeSlotCloser(6, b, 3, n));
    EXPECT_EQ(b[1].key, k7);
    EXPECT_EQ(b[1].value, 70);
    EXPECT_EQ(b[1].extra, 7);
    EXPECT_EQ(b[7].key, nullptr);
    EXPECT_EQ(map.cursor, 3 + 1 - 3);
    // Nothing in the window may move: no change.
    HopscotchMap none;
    none.cursor = 1;
    // The free slot is 1 and the window holds slot 0 alone; its entry has home 0 and would end up
    // 1 away, which is not less than 1.
    b[0] = {k6, 0, 1, 1};
    EXPECT_FALSE(none.moveFreeSlotCloser(0, b, 1, n));
    EXPECT_EQ(none.cursor, 1);
    HopscotchMap::freeBuckets(b);
    EXPECT_EQ(HopscotchMap::allocBuckets(0), nullptr);
}

} // namespace
