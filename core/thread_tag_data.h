// Per-thread memory data handed to the renderer core, and the bookkeeping of the allocation-tag
// names that threads collect. One ThreadTagDataProvider per pool thread (part of its record),
// one for the thread that created the pool; names move from the thread maps into the merged
// names when threads end or names are collected, and from there to the core's tracker.
//
// Lock order: the owner's lock (the pool's manager lock), a thread record's tag lock, the
// main-thread tag lock, the merged-names lock.
#pragma once

#include "core/char_string.h"
#include "core/u64_hash_map.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc.h"
#include "platform/os/critical_section.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

// Copies every name of from into to under the same tag id (a name stored there before is
// replaced; the text is shared).
void copyTagNames(const U64HashMap& from, U64HashMap& to);
// Releases every name and makes the map empty again with its construction sizes.
void resetTagNames(U64HashMap& names);

// The memory data of one thread. The core receives a pointer to this record with a pointer to
// its current tag; it must stay valid and unmoved while it is installed.
class ThreadTagDataProvider {
public:
    ThreadTagDataProvider();
    ~ThreadTagDataProvider();
    ThreadTagDataProvider(const ThreadTagDataProvider&) = delete;
    ThreadTagDataProvider& operator=(const ThreadTagDataProvider&) = delete;

    // Work assignment, on the assigning thread: the worker carries the assigner's tag.
    void takeTagOfCallingThread() { vallocGetTag(&m_currentTag); }
    // On the thread itself, around every job or procedure.
    void install();
    void remove();
    // On the thread itself, at its start.
    void startThread();

    // What the core does when it learns a tag's name on this thread.
    void addTagName(uint64_t tag, const char* name);

    KovaOS::CriticalSection m_tagLock{2000};
    U64HashMap m_tagNames{10, 0.8f, 0.25f};
    uint64_t m_currentTag = 0;
    uint64_t m_reserved = 0;
};

// The merged names of threads that ended. Shared by reference count between the pool and its
// threads: a thread that ends after its pool was destroyed still hands its names to a live map.
class MergedTagNames {
public:
    static MergedTagNames* create();
    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release();

    KovaOS::CriticalSection m_lock;
    U64HashMap m_names{10, 0.8f, 0.25f};

private:
    MergedTagNames() = default;
    ~MergedTagNames();
    std::atomic<int32_t> m_refs{1};
};

// On a pool thread at its end, under its tag lock: the memory data is removed, the names go to
// merged (when given: the thread's last work was a job), then the core lets go of the thread.
void endThreadTagData(ThreadTagDataProvider& thread, MergedTagNames* merged);

// The thread that created the pool, with the merged names of the threads that ended.
class MainThreadTagDataProvider : public ThreadTagDataProvider {
public:
    MainThreadTagDataProvider() : m_merged(MergedTagNames::create()) {}
    ~MainThreadTagDataProvider() { m_merged->release(); }

    MergedTagNames* m_merged;
};

// What the core's tracker may ask of a provider of per-thread tag data.
class MemoryTrackerTagDataProvider {
public:
    virtual ~MemoryTrackerTagDataProvider();
    // 1 when the main-thread memory data was installed now, 0 when it already was or the
    // calling thread already has memory data.
    virtual int setupCurrentThread() = 0;
    // 1 when it removed the main-thread memory data from the calling thread, else 0.
    virtual int releaseCurrentThread() = 0;
    virtual bool isSetUp() = 0;
    virtual bool isSetUpForCurrentThread() = 0;
    // Merges every collected name and copies the merged names into target.
    virtual void collectTagNames(U64HashMap& target) = 0;
};

// The tag-data provider of an owner that keeps a list of thread records under its own lock.
// Record: derives from ThreadTagDataProvider, has state() and addRef()/release(); records in
// state EndedState are skipped. RecordList: the owner's SequenceST of Record pointers (null
// places are skipped).
template <class Record, int EndedState, class RecordList>
class MemoryTrackedDefaultImpl : public MemoryTrackerTagDataProvider,
                                 public MainThreadTagDataProvider {
public:
    // The list and the lock are the owner's and need not be built yet.
    MemoryTrackedDefaultImpl(MemoryTracker* tracker, RecordList* records,
                             KovaOS::CriticalSection* ownerLock)
        : m_records(records), m_ownerLock(ownerLock), m_tracker(tracker) {
        takeTagOfCallingThread();
        if (m_tracker) {
            m_tracker->addTagDataProvider(this);
        }
    }
    ~MemoryTrackedDefaultImpl() override {
        releaseCurrentThread();
        if (m_tracker) {
            m_tracker->removeTagDataProvider(this);
        }
    }

    int setupCurrentThread() override {
        if (m_setUp.load(std::memory_order_acquire) || vallocGetMemoryDataForCurrentThread()) {
            return 0;
        }
        if (m_tracker) {
            U64HashMap names(10, 0.8f, 0.25f);
            {
                KovaOS::CriticalSectionScope main(m_tagLock);
                copyTagNames(m_tagNames, names);
            }
            {
                KovaOS::CriticalSectionScope merged(m_merged->m_lock);
                copyTagNames(m_merged->m_names, names);
            }
            m_tracker->setTagNames(names);
            DefaultAllocationScope guard;
            names.clear();
        }
        {
            KovaOS::CriticalSectionScope main(m_tagLock);
            resetTagNames(m_tagNames);
            m_currentTag = 0;
            m_reserved = 0;
            {
                KovaOS::CriticalSectionScope merged(m_merged->m_lock);
                resetTagNames(m_merged->m_names);
            }
            takeTagOfCallingThread();
            vallocInitializeForCurrentThread();
            vallocSetMemoryDataForCurrentThread(mainData(), &m_currentTag);
        }
        m_setUp.store(true, std::memory_order_release);
        return 1;
    }

    int releaseCurrentThread() override {
        if (!isSetUpForCurrentThread()) {
            return 0;
        }
        KovaOS::CriticalSectionScope main(m_tagLock);
        vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
        vallocTerminateForCurrentThread();
        m_setUp.store(false, std::memory_order_release);
        return 1;
    }

    bool isSetUp() override { return m_setUp.load(std::memory_order_acquire); }

    bool isSetUpForCurrentThread() override {
        return isSetUp() && vallocGetMemoryDataForCurrentThread() == mainData();
    }

    void collectTagNames(U64HashMap& target) override {
        mergeAll();
        KovaOS::CriticalSectionScope main(m_tagLock);
        KovaOS::CriticalSectionScope merged(m_merged->m_lock);
        copyTagNames(m_merged->m_names, target);
    }

    // At pool shutdown: everything collected so far goes to the tracker.
    void reportTagNames() {
        if (!m_tracker) {
            return;
        }
        mergeAll();
        KovaOS::CriticalSectionScope owner(*m_ownerLock);
        KovaOS::CriticalSectionScope merged(m_merged->m_lock);
        m_tracker->setTagNames(m_merged->m_names);
    }

    MemoryTracker* tracker() const { return m_tracker; }

private:
    ThreadTagDataProvider* mainData() { return static_cast<MainThreadTagDataProvider*>(this); }

    // The main thread's names and those of every live record move into the merged names.
    void mergeAll() {
        {
            KovaOS::CriticalSectionScope main(m_tagLock);
            KovaOS::CriticalSectionScope merged(m_merged->m_lock);
            copyTagNames(m_tagNames, m_merged->m_names);
            resetTagNames(m_tagNames);
        }
        KovaOS::CriticalSectionScope owner(*m_ownerLock);
        m_records->forEach([&](Record* record) {
            if (!record || record->state() == EndedState) {
                return;
            }
            record->addRef();
            {
                KovaOS::CriticalSectionScope thread(record->m_tagLock);
                KovaOS::CriticalSectionScope main(m_tagLock);
                KovaOS::CriticalSectionScope merged(m_merged->m_lock);
                copyTagNames(record->m_tagNames, m_merged->m_names);
                resetTagNames(record->m_tagNames);
            }
            record->release();
        });
    }

    RecordList* m_records;
    KovaOS::CriticalSection* m_ownerLock;
    MemoryTracker* m_tracker;
    std::atomic<bool> m_setUp{false};
};

} // namespace KUtils
