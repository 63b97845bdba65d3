// The parser driver: runs a parse (source, grammar, reference resolution), keeps one object
// record per object node and one property record per property node, merges later parses into
// the program of the first, and turns every failure into its error record.
#pragma once

#include "core/hash_map.h"
#include "core/sequence_st.h"
#include "core/table.h"
#include "scene/lang/ast.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/object_impl.h"
#include "scene/lang/parser.h"
#include "scene/lang/payload_prefetch.h"
#include "scene/lang/source_reader.h"

#include <cstdint>

namespace KUtils {

class ReferenceTracker;

// Records handed out from blocks of 1000 and taken back on a free list (last given back,
// first reused).
template <class X>
class RecordPool {
public:
    static constexpr int kBlockSize = 1000;

    RecordPool() = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool() { freeAll(); }

    // A cleared record: a fresh element of the blocks is value-initialised, and giveBack
    // clears a record before it goes on the free list, so neither is cleared again here.
    X* take() {
        PoolElement<X>* record = m_freeHead;
        if (record) {
            m_freeHead = record->link;
        } else {
            record = constructFreshElement<PoolElement<X>>(m_blocks);
        }
        ++m_inUse;
        record->link = nullptr;
        return record;
    }
    void giveBack(X* record) {
        auto* element = static_cast<PoolElement<X>*>(record);
        record->clear();
        element->link = m_freeHead;
        m_freeHead = element;
        --m_inUse;
    }
    // Destroys every record handed out (each was constructed when first taken).
    void freeAll() {
        m_blocks.forEach([](PoolElement<X>& record) { record.~PoolElement<X>(); });
        m_blocks.freeAll();
        m_freeHead = nullptr;
        m_inUse = 0;
    }

    int32_t inUse() const { return m_inUse; }
    int32_t made() const { return m_blocks.total(); }

private:
    PoolElement<X>* m_freeHead = nullptr;
    int32_t m_inUse = 0;
    SequenceST<PoolElement<X>, kBlockSize, 0, PoolBlockAllocator<PoolElement<X>>> m_blocks;
};

class ParserImpl : public Parser {
public:
    ParserImpl();
    ~ParserImpl() override;
    ParserImpl(const ParserImpl&) = delete;
    ParserImpl& operator=(const ParserImpl&) = delete;

    // Deletes parser; nothing for null.
    static void destroyPtr(Parser* parser);

    int parseFile(const char* fileName, ObjectCallback* callback, ProgressLog* log) override;
    int parseFileWithAffix(const char* fileName, ProgressLog* log, const char* nameAffix,
                           int affixAfterName) override;
    void reset() override;
    int getObjectCount() override;
    int enumerateObjects(EnumObjCallback* callback, int mode) override;
    Object* findObject(const char* name) override;
    int removeObject(const char* name) override;
    int renameObject(const char* name, const char* newName) override;
    SourceLocation getLastError() override { return m_lastError; }
    void setIncludePaths(const char* folders, int replace) override;
    int parseFileEx(const char* fileName, ObjectCallback* callback, ProgressLog* log,
                    const char* nameAffix, int affixAfterName) override;
    int parseText(const CharString* text, ProgressLog* log, ObjectCallback* callback,
                  const char* nameAffix, int affixAfterName) override;
    int parseStream(PBufStream* stream, ProgressLog* log, ObjectCallback* callback,
                    const char* nameAffix, int affixAfterName) override;
    void setTime(int fractionalTime, double time) override;

    // The steps after the grammar built newProgram (owned from now on): it becomes the program
    // or is merged into it with the reader's previous and current time, the new objects get
    // records, the extended ones records for their new properties, and callback sees the new
    // objects (renames reach the references that tracker recorded). Returns 1.
    int adoptProgram(ProgramAST* newProgram, ObjectCallback* callback, ReferenceTracker* tracker);

    // The pools the grammar builds this parser's nodes from.
    NodePoolSet& nodePools() { return m_nodePools; }
    SourceReader& reader() { return m_reader; }
    PayloadPrefetch& payloadPrefetch() { return m_prefetch; }
    const SourceReader& reader() const { return m_reader; }
    ProgramAST* program() const { return m_program; }
    const Table<ObjectAST*, 100>& touchedObjects() const { return m_touchedObjects; }
    int32_t removedCount() const { return m_removedCount; }
    int32_t objectEntryCount() const { return m_objects.count(); }
    int32_t objectRecordsInUse() const { return m_objectPool.inUse(); }
    int32_t propertyRecordsInUse() const { return m_propertyPool.inUse(); }
    int fractionalTime() const { return m_fractionalTime; }
    double time() const { return m_time; }

protected:
    void setLastError(const SourceLocation& error) { m_lastError = error; }
    // The pipeline after the source was opened (or not).
    int runPipeline(int opened, ObjectCallback* callback, const char* nameAffix,
                    int affixAfterName);

private:
    // Binds the references of newProgram to its own property nodes; on failure releases it
    // and keeps the resolver's message in the error record.
    bool resolveReferences(ProgramAST* newProgram);
    // Points the bindings and referrer records of incoming at the nodes of the program that
    // its merge keeps.
    void rebindBeforeMerge(ProgramAST& incoming);
    ObjectImpl* makeObjectRecord(ObjectAST* node);
    PropertyImpl* makePropertyRecord(PropertyAST* node);
    void placeRecord(ObjectImpl* record, int index);
    void resizeObjects(int n);
    // Takes what other objects hold of node's properties away before they are released.
    void detachProperties(ObjectAST* node);
    // Drops the cleared entries of touchedObjects.
    void compactTouchedObjects();

    // The key of a record or node in the pointer maps.
    static uint64_t keyOf(const void* pointer) { return pointerKey(pointer); }

    ProgramAST* m_program = nullptr;
    SourceLocation m_lastError;
    Table<ObjectImpl*, -1> m_objects;
    PointerHashMap<int32_t> m_objectIndex;
    uint32_t m_removedCount = 0;
    Table<ObjectAST*, 100> m_touchedObjects;
    int32_t m_touchedWalks = 0; // mode-2 enumerations under way
    SourceReader m_reader;
    // After the reader, so that it goes first: its threads read the reader's sources.
    PayloadPrefetch m_prefetch;
    int32_t m_firstNewObject = 0;
    RecordPool<ObjectImpl> m_objectPool;
    RecordPool<PropertyImpl> m_propertyPool;
    NodePoolSet m_nodePools;
    int32_t m_fractionalTime = 0;
    double m_time = 0.0;
};

} // namespace KUtils
