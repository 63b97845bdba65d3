/*
 * Exercises the tag-name helpers, the main-thread provider and the collection of names through a
 * small owner with a record list, a lock and a provider. Names enter by addTagName, reach the
 * merged names when they are collected, reported or handed over by an ending thread, and are
 * compared as ordered maps. Set-up belongs to the calling thread, so the tests release it there,
 * either explicitly or by destroying the owner.
 */
#include "core/thread_tag_data.h"

#include "core/memory.h"
#include "core/sequence_st.h"
#include "core/testing/pool_testing.h"
#include "platform/kova/valloc.h"

#include <gtest/gtest.h>

#include <thread>

using namespace KUtils;
using poolTesting::CoreCalls;
using poolTesting::namesOf;
using poolTesting::RecordingTracker;
using Names = std::map<uint64_t, std::string>;

namespace {

// A thread record as an owner keeps it.
struct Record : ThreadTagDataProvider {
    // Provider is instantiated with 2 as its EndedState, so a record with s == 2 is skipped by
    // collection and any other value counts as live.
    int s = 0;
    int refs = 1;
    int state() const { return s; }
    void addRef() { ++refs; }
    // Only counts and never deletes: Owner frees the records, and a test can check that a
    // collection gave back the reference it took.
    void release() { --refs; }
};
using RecordList = SequenceST<Record*, 10>;
using Provider = MemoryTrackedDefaultImpl<Record, 2, RecordList>;

// The member order matters: provider comes last, so it is destroyed first, while the list and the
// lock it points to still exist.
struct Owner {
    explicit Owner(MemoryTracker* tracker) : provider(tracker, &records, &lock) {}
    Record* add(int state) {
        auto* r = new Record;
        r->s = state;
        *records.allocate(1) = r;
        return r;
    }
    ~Owner() {
        // The list keeps its pointers to the deleted records until it is destroyed, so nothing may
        // collect names after this point; the provider's destructor does not walk the list.
        records.forEach([](Record* r) { delete r; });
    }
    RecordList records;
    KovaOS::CriticalSection lock;
    Provider provider;
};

TEST(TagNames, CopyReplacesAndSharesTheText) {
    U64HashMap from, to;
    from[1] = "one";
    from[2] = "two";
    to[2] = "old";
    to[3] = "three";
    copyTagNames(from, to);
    EXPECT_EQ(namesOf(to), (Names{{1, "one"}, {2, "two"}, {3, "three"}}));
    // Equal record pointers show that the copy shares the text instead of duplicating it.
    EXPECT_EQ(to.lookup(1)->record(), from.lookup(1)->record());

    resetTagNames(to);
    EXPECT_EQ(to.count(), 0u);
    EXPECT_EQ(to.capacity(), 16u);
    // The reset dropped the share held by the other map, which leaves this one as the only holder.
    EXPECT_EQ(from.lookup(1)->shareCount(), 1);
}

TEST(TagNames, CopiesLeaveTheDefaultAllocationSettingAsFound) {
    U64HashMap from, to;
    from[1] = "one";
    // Starting from 0 exposes a helper that changes the setting for its own work and does not
    // restore it.
    vallocSetDefaultAllocations(0);
    copyTagNames(from, to);
    resetTagNames(to);
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0);
    vallocSetDefaultAllocations(1);
}

TEST(MainThreadData, SetUpOncePerThreadUntilReleased) {
    CoreCalls calls;
    Owner owner(nullptr);
    Provider& p = owner.provider;
    EXPECT_FALSE(p.isSetUp());
    EXPECT_EQ(p.setupCurrentThread(), 1);
    EXPECT_TRUE(p.isSetUp());
    EXPECT_TRUE(p.isSetUpForCurrentThread());
    EXPECT_EQ(p.setupCurrentThread(), 0);

    int elsewhere = -1;
    bool setUpThere = true;
    std::thread other([&] {
        // Refused because m_setUp is already true, although this thread has no data of its own.
        // The query below it compares the calling thread's data with the provider, so it answers
        // false here.
        elsewhere = p.setupCurrentThread();
        setUpThere = p.isSetUpForCurrentThread();
    });
    other.join();
    EXPECT_EQ(elsewhere, 0);
    EXPECT_FALSE(setUpThere);

    EXPECT_EQ(p.releaseCurrentThread(), 1);
    // The first release cleared the flag and the thread's data, so the second finds nothing to
    // undo and returns 0.
    EXPECT_EQ(p.releaseCurrentThread(), 0);
    EXPECT_FALSE(p.isSetUp());
    EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr);
    EXPECT_EQ(p.setupCurrentThread(), 1);
    EXPECT_EQ(p.releaseCurrentThread(), 1);

    using poolTesting::ThreadCall;
    // Two complete rounds, one for each successful set-up. The refused set-ups and the repeated
    // release return before they reach the core, so they add no entries.
    std::vector<ThreadCall> expected = {
        ThreadCall::Initialize, ThreadCall::SetData, ThreadCall::ClearData, ThreadCall::Terminate,
        ThreadCall::Initialize, ThreadCall::SetData, ThreadCall::ClearData, ThreadCall::Terminate};
    std::vector<ThreadCall> seen;
    for (const auto& c : calls.all()) {
        seen.push_back(c.call);
    }
    EXPECT_EQ(seen, expected);
}

TEST(MainThreadData, InstalledDataCarriesTheCallersTag) {
    Owner owner(nullptr);
    // The provider took its first tag when it was built, before this scope; the 9 read below
    // therefore shows that set-up takes the caller's tag again.
    AllocTagScope tag(9);
    ASSERT_EQ(owner.provider.setupCurrentThread(), 1);
    uint64_t current = 0;
    vallocGetTag(&current);
    EXPECT_EQ(current, 9u);
    vallocPushTag(11, 0, 0);
    // The core was given a pointer to m_currentTag, so a pushed tag appears in the provider
    // without another call.
    EXPECT_EQ(owner.provider.m_currentTag, 11u);
    vallocPopTag(11);
    owner.provider.releaseCurrentThread();
}

TEST(MainThreadData, SetUpRefusesAThreadThatAlreadyHasMemoryData) {
    Owner owner(nullptr);
    ThreadTagDataProvider own;
    // The thread now has foreign memory data, which makes set-up return 0 before it touches the
    // flag or the names.
    own.install();
    EXPECT_EQ(owner.provider.setupCurrentThread(), 0);
    EXPECT_FALSE(owner.provider.isSetUp());
    // The core holds a pointer to own, so it must be removed before own goes out of scope.
    own.remove();
}

TEST(Collection, MergesMainAndLiveRecordsAndEmptiesThem) {
    Owner owner(nullptr);
    Record* live = owner.add(0);
    Record* ended = owner.add(2);
    *owner.records.allocate(1) = nullptr; // a cleared place
    owner.provider.addTagName(1, "main");
    live->addTagName(2, "live");
    ended->addTagName(3, "ended");

    U64HashMap target;
    owner.provider.collectTagNames(target);
    EXPECT_EQ(namesOf(target), (Names{{1, "main"}, {2, "live"}}));
    EXPECT_EQ(owner.provider.m_tagNames.count(), 0u);
    EXPECT_EQ(live->m_tagNames.count(), 0u);
    // The ended record is skipped, so it keeps its name 3, which is also why 3 is absent from the
    // target.
    EXPECT_EQ(ended->m_tagNames.count(), 1u);
    // Collection raises the count to 2 while it copies and lowers it to 1 again.
    EXPECT_EQ(live->refs, 1);

    // Collected names stay merged; a later name joins them and replaces an older one.
    live->addTagName(2, "live again");
    U64HashMap again;
    owner.provider.collectTagNames(again);
    EXPECT_EQ(namesOf(again), (Names{{1, "main"}, {2, "live again"}}));
}

TEST(Collection, EndedThreadsHandTheirNamesToTheMergedNames) {
    Owner owner(nullptr);
    ThreadTagDataProvider thread;
    thread.addTagName(5, "worker");
    endThreadTagData(thread, owner.provider.m_merged);
    ThreadTagDataProvider procedureThread;
    procedureThread.addTagName(6, "procedure");
    // Without merged names to receive it, name 6 is not copied anywhere, so the collection below
    // finds only 5.
    endThreadTagData(procedureThread, nullptr);
    U64HashMap target;
    owner.provider.collectTagNames(target);
    EXPECT_EQ(namesOf(target), (Names{{5, "worker"}}));
}

TEST(Collection, MergedNamesOutliveTheirProvider) {
    MergedTagNames* merged;
    {
        Owner owner(nullptr);
        merged = owner.provider.m_merged;
        merged->addRef(); // as a thread that is still running holds it
    }
    ThreadTagDataProvider late;
    late.addTagName(8, "late");
    endThreadTagData(late, merged);
    EXPECT_EQ(namesOf(merged->m_names), (Names{{8, "late"}}));
    // The count was 1 at creation, 2 after addRef and 1 once the owner was gone; this release
    // takes it to 0 and deletes the names.
    merged->release();
}

TEST(Tracker, LearnsOfTheProviderAndReceivesNames) {
    RecordingTracker tracker;
    {
        Owner owner(&tracker);
        ASSERT_EQ(tracker.providers().size(), 1u);
        // The provider has two bases, and the tracker is registered with the address of this one,
        // hence the cast before comparing.
        EXPECT_EQ(tracker.providers()[0],
                  static_cast<MemoryTrackerTagDataProvider*>(&owner.provider));
        owner.provider.addTagName(1, "before set-up");
        ASSERT_EQ(owner.provider.setupCurrentThread(), 1);
        ASSERT_EQ(tracker.handOvers().size(), 1u);
        EXPECT_EQ(tracker.handOvers()[0], (Names{{1, "before set-up"}}));
        // Set-up starts the main thread's names afresh.
        EXPECT_EQ(owner.provider.m_tagNames.count(), 0u);

        Record* r = owner.add(0);
        r->addTagName(4, "thread");
        owner.provider.reportTagNames();
        ASSERT_EQ(tracker.handOvers().size(), 2u);
        // Name 1 is missing because set-up had already handed it over and emptied both the main
        // and the merged names; only the record's name 4 was collected since.
        EXPECT_EQ(tracker.handOvers()[1], (Names{{4, "thread"}}));
    }
    EXPECT_TRUE(tracker.providers().empty());
    EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr); // destruction released it
}

TEST(Tracker, WithoutOneNothingIsRegisteredOrReported) {
    // The figures are compared with this snapshot, so earlier use of the built-in tracker does not
    // affect the result.
    auto before = vallocTesting::builtinTrackerFigures();
    {
        Owner owner(nullptr);
        owner.provider.addTagName(1, "x");
        EXPECT_EQ(owner.provider.setupCurrentThread(), 1);
        // With a null tracker this returns before merging, so name handling stops here and no
        // hand-over is counted.
        owner.provider.reportTagNames();
        EXPECT_EQ(owner.provider.releaseCurrentThread(), 1);
        EXPECT_EQ(vallocTesting::builtinTrackerFigures().providers, before.providers);
    }
    auto after = vallocTesting::builtinTrackerFigures();
    EXPECT_EQ(after.providers, before.providers);
    EXPECT_EQ(after.tagNameHandOvers, before.tagNameHandOvers);
}

} // namespace
