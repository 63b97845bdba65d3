/*
 * Moves allocation-tag names between maps and binds a thread's record to the memory core. A thread
 * calls startThread first, then install and remove around its work, while addTagName fills its
 * map. endThreadTagData copies that map into the merged names and ends the thread's core data.
 */
#include "core/thread_tag_data.h"

#include <new>

namespace KUtils {

void copyTagNames(const U64HashMap& from, U64HashMap& to) {
    DefaultAllocationScope guard;
    from.forEach([&](uint64_t tag, const CharString& name) { to[tag] = name; });
}

void resetTagNames(U64HashMap& names) {
    DefaultAllocationScope guard;
    names.clear();
    names.init(10, 0.8f, 0.25f);
}

ThreadTagDataProvider::ThreadTagDataProvider() = default;

ThreadTagDataProvider::~ThreadTagDataProvider() {
    // The guard covers only this clear: m_tagNames itself is destroyed after the body, when the
    // guard is gone, so it has to be empty by then.
    DefaultAllocationScope guard;
    m_tagNames.clear();
}

void ThreadTagDataProvider::install() {
    KovaOS::CriticalSectionScope hold(m_tagLock);
    vallocSetMemoryDataForCurrentThread(this, &m_currentTag);
}

void ThreadTagDataProvider::remove() {
    KovaOS::CriticalSectionScope hold(m_tagLock);
    vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
}

void ThreadTagDataProvider::startThread() {
    KovaOS::CriticalSectionScope hold(m_tagLock);
    vallocInitializeForCurrentThread();
}

void ThreadTagDataProvider::addTagName(uint64_t tag, const char* name) {
    KovaOS::CriticalSectionScope hold(m_tagLock);
    DefaultAllocationScope guard;
    m_tagNames[tag] = name;
}

void endThreadTagData(ThreadTagDataProvider& thread, MergedTagNames* merged) {
    KovaOS::CriticalSectionScope hold(thread.m_tagLock);
    vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
    if (merged) {
        KovaOS::CriticalSectionScope names(merged->m_lock);
        copyTagNames(thread.m_tagNames, merged->m_names);
    }
    vallocTerminateForCurrentThread();
}

MergedTagNames* MergedTagNames::create() {
    return new MergedTagNames();
}

MergedTagNames::~MergedTagNames() {
    DefaultAllocationScope guard;
    m_names.clear();
}

void MergedTagNames::release() {
    // fetch_sub returns the count before the decrement, so 1 means the last holder; with two
    // holders the first release sees 2 and deletes nothing.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

MemoryTrackerTagDataProvider::~MemoryTrackerTagDataProvider() = default;

} // namespace KUtils
