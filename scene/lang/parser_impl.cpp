#include "scene/lang/parser_impl.h"

#include "core/pstream.h"
#include "scene/lang/decoration_visitor.h"
#include "scene/lang/lexer.h"
#include "scene/lang/object_callback.h"
#include "scene/lang/parse_context.h"
#include "scene/lang/reference_walk.h"
#include "scene/lang/scene_exceptions.h"

#include <unordered_set>

namespace KUtils {

namespace {

constexpr uint32_t kIndexSize = 10;
constexpr float kIndexHighLoad = 0.8f;
constexpr float kIndexLowLoad = 0.25f;

int propertyNodeCount(const ObjectAST& node) {
    int n = 0;
    for (PropertyAST* p = node.firstProperty; p; p = p->next) {
        ++n;
    }
    return n;
}

} // namespace

ParserPtr createParser() {
    return ParserPtr(new ParserImpl());
}

double sourceReadSeconds(const Parser& parser) {
    return static_cast<const ParserImpl&>(parser).reader().readSeconds();
}

void setPayloadThreads(Parser& parser, ThreadManager* pool, int threads, uint64_t capBytes) {
    static_cast<ParserImpl&>(parser).payloadPrefetch().configure(pool, threads, capBytes);
}

void ParserDeleter::operator()(Parser* parser) const {
    ParserImpl::destroyPtr(parser);
}

ParserImpl::ParserImpl() : m_objectIndex(kIndexSize, kIndexHighLoad, kIndexLowLoad) {}

ParserImpl::~ParserImpl() {
    reset();
}

namespace {

// Lists are decoded ahead as the parse records them; what is left once it has ended, on every
// thread.
struct PrefetchDuringParse {
    explicit PrefetchDuringParse(PayloadPrefetch& p) : prefetch(p) { prefetch.parseStarted(); }
    ~PrefetchDuringParse() { prefetch.parseEnded(); }
    PayloadPrefetch& prefetch;
};

} // namespace

void ParserImpl::destroyPtr(Parser* parser) {
    delete parser;
}

// --- parsing -----------------------------------------------------------------------------------

int ParserImpl::parseFile(const char* fileName, ObjectCallback* callback, ProgressLog* log) {
    return parseFileEx(fileName, callback, log, nullptr, 0);
}

int ParserImpl::parseFileWithAffix(const char* fileName, ProgressLog* log, const char* nameAffix,
                                   int affixAfterName) {
    return parseFileEx(fileName, nullptr, log, nameAffix, affixAfterName);
}

int ParserImpl::parseFileEx(const char* fileName, ObjectCallback* callback, ProgressLog* log,
                            const char* nameAffix, int affixAfterName) {
    const PrefetchDuringParse prefetching(m_prefetch);
    int opened = 0;
    try {
        opened = m_reader.openTopFile(fileName ? fileName : "", log);
    } catch (const InvalidSourceFile& e) {
        m_lastError.fileName = CharString(fileName ? fileName : "");
        m_lastError.line = 0;
        m_lastError.message = e.getMessage();
        return 0;
    }
    return runPipeline(opened, callback, nameAffix, affixAfterName);
}

int ParserImpl::parseText(const CharString* text, ProgressLog* log, ObjectCallback* callback,
                          const char* nameAffix, int affixAfterName) {
    if (!text) {
        return 0;
    }
    const PrefetchDuringParse prefetching(m_prefetch);
    return runPipeline(m_reader.openText(*text, log), callback, nameAffix, affixAfterName);
}

int ParserImpl::parseStream(PBufStream* stream, ProgressLog* log, ObjectCallback* callback,
                            const char* nameAffix, int affixAfterName) {
    if (!stream) {
        return 0;
    }
    const PrefetchDuringParse prefetching(m_prefetch);
    return runPipeline(m_reader.openStream(stream, log), callback, nameAffix, affixAfterName);
}

int ParserImpl::runPipeline(int opened, ObjectCallback* callback, const char* nameAffix,
                            int affixAfterName) {
    if (!opened) {
        m_lastError = m_reader.error();
        return 0;
    }
    m_reader.startParseTime(m_fractionalTime, m_time);
    // However the parse ends, only the sources with deferred values keep their bytes.
    struct ParseEnd {
        SourceReader& reader;
        ~ParseEnd() { reader.parseEnded(); }
    } parseEnd{m_reader};
    try {
        Lexer lexer(m_reader); // reads the first character
        // The context holds the tracker that the callback step needs, so it lives to the end.
        ParseContext context(lexer, m_reader, m_nodePools, callback != nullptr, nameAffix,
                             affixAfterName, m_fractionalTime, m_time);
        if (m_prefetch.enabled()) {
            context.setPrefetch(&m_prefetch);
        }
        ProgramAST* newProgram = context.parseProgram();
        if (!newProgram) {
            m_lastError = context.error();
            return 0;
        }
        if (!resolveReferences(newProgram)) {
            return 0;
        }
        return adoptProgram(newProgram, callback, context.tracker());
    } catch (const InvalidSourceFile& e) {
        // A failure on the first character (a directive on the first line): the place the
        // grammar would give it, not the name an earlier failure left.
        m_lastError.fileName = m_reader.currentFileName();
        m_lastError.line = m_reader.currentLine();
        m_lastError.message = e.getMessage();
        return 0;
    }
}

bool ParserImpl::resolveReferences(ProgramAST* newProgram) {
    DecorationVisitor decoration;
    decoration.program = newProgram;
    decoration.parser = this;
    try {
        decoration.decorateProgram();
    } catch (const BadRefException& e) {
        newProgram->release();
        // The parse's own source, not the name a failure before this one left.
        m_lastError.fileName = m_reader.currentFileName();
        m_lastError.message = e.getMessage();
        m_lastError.line = 0;
        return false;
    }
    return true;
}

void ParserImpl::rebindBeforeMerge(ProgramAST& incoming) {
    // Objects of incoming that extend existing ones, and their properties that extend existing
    // properties, are released by the merge; what incoming's resolution bound to them must name
    // the nodes that stay.
    PointerHashMap<ObjectAST*> objectTo(kIndexSize, kIndexHighLoad, kIndexLowLoad);
    PointerHashMap<PropertyAST*> propertyTo(kIndexSize, kIndexHighLoad, kIndexLowLoad);
    const double prevTime = m_reader.previousTime(), time = m_reader.time();
    for (ObjectAST* n = incoming.lastObject; n; n = n->previous) {
        ObjectAST* existing = m_program->objectSet.find(n->type.c_str(), n->name.c_str());
        if (!existing) {
            continue;
        }
        objectTo[keyOf(n)] = existing;
        for (PropertyAST* p = n->firstProperty; p; p = p->next) {
            PropertyAST* kept = existing->findProperty(p->name);
            if (!kept) {
                continue;
            }
            propertyTo[keyOf(p)] = kept;
            // The old value goes: what it refers to stops listing kept, before the incoming
            // value's records are moved onto kept.
            if (kept->mergeReplacesValue(prevTime, time)) {
                dropReferrerRecordsOf(*kept);
            }
        }
    }
    if (objectTo.count() == 0) {
        return;
    }
    auto mapped = [](auto& map, auto* node) {
        auto* to = map.lookup(keyOf(node));
        return to ? *to : node;
    };
    for (ObjectAST* n = incoming.lastObject; n; n = n->previous) {
        for (PropertyAST* p = n->firstProperty; p; p = p->next) {
            if (!p->plainValue) {
                forEachPropertyReference(p->value, [&](PropertyReferenceAST& reference) {
                    if (reference.resolved) {
                        reference.resolved = mapped(propertyTo, reference.resolved);
                    }
                });
            }
            // Every cell of incoming lives on one of its properties: each is renamed once here.
            for (PropertyAST::Referrer* cell = p->referrers; cell; cell = cell->next) {
                cell->object = mapped(objectTo, cell->object);
                cell->property = mapped(propertyTo, cell->property);
            }
            // The referrers of a property that merges away join those of the one it extends,
            // in front: they are the newer references.
            PropertyAST* kept = mapped(propertyTo, p);
            if (kept == p || !p->referrers) {
                continue;
            }
            PropertyAST::Referrer* last = p->referrers;
            while (last->next) {
                last = last->next;
            }
            last->next = kept->referrers;
            kept->referrers = p->referrers;
            p->referrers = nullptr;
        }
    }
}

int ParserImpl::adoptProgram(ProgramAST* newProgram, ObjectCallback* callback,
                             ReferenceTracker* tracker) {
    // The tables grow by a hundred entries a step: sized once here, filling them is linear.
    ObjectNodeTable newNodes;
    if (!m_program) {
        m_program = newProgram;
        const int count = m_program->objectCount;
        newNodes.reserve(count, true);
        resizeObjects(count);
        int i = 0;
        for (ObjectAST* node = m_program->lastObject; node && i < count;
             node = node->previous, ++i) {
            placeRecord(makeObjectRecord(node), count - 1 - i);
            newNodes.append(node);
        }
        m_firstNewObject = 0;
    } else {
        m_firstNewObject = getObjectCount();
        m_touchedObjects.setCount(0);
        m_touchedObjects.reserve(newProgram->objectCount, true);
        newNodes.reserve(newProgram->objectCount, true);
        rebindBeforeMerge(*newProgram);
        m_program->mergeFrom(*newProgram, m_reader.previousTime(), m_reader.time(),
                             &m_touchedObjects);
        newProgram->release();
        const int count = m_program->objectCount;
        resizeObjects(count);
        int k = 0;
        for (ObjectAST* node = m_program->lastObject; node && m_firstNewObject + k < count;
             node = node->previous, ++k) {
            placeRecord(makeObjectRecord(node), m_firstNewObject + k);
            newNodes.append(node);
        }
        for (ObjectAST* node : m_touchedObjects) {
            ObjectImpl* record = node->handle;
            if (!record) {
                continue;
            }
            const int surplus = propertyNodeCount(*node) - record->builtCount;
            PropertyAST* p = node->firstProperty;
            for (int s = 0; s < surplus && p; ++s, p = p->next) {
                record->prepend(makePropertyRecord(p));
            }
            record->builtCount = record->propertyCount;
        }
    }
    if (callback) {
        runObjectCallbacks(tracker, *m_program, callback, newNodes,
                           [](ObjectAST& node) -> Object* { return node.handle; });
    }
    return 1;
}

ObjectImpl* ParserImpl::makeObjectRecord(ObjectAST* node) {
    ObjectImpl* record = m_objectPool.take();
    record->node = node;
    node->handle = record;
    for (PropertyAST* p = node->firstProperty; p; p = p->next) {
        record->prepend(makePropertyRecord(p));
    }
    record->builtCount = record->propertyCount;
    return record;
}

PropertyImpl* ParserImpl::makePropertyRecord(PropertyAST* node) {
    PropertyImpl* record = m_propertyPool.take();
    record->node = node;
    node->handle = record;
    return record;
}

void ParserImpl::placeRecord(ObjectImpl* record, int index) {
    m_objects[index] = record;
    m_objectIndex[keyOf(record)] = index;
}

void ParserImpl::resizeObjects(int n) {
    if (m_removedCount) {
        int kept = 0;
        for (int i = 0; i < m_objects.count(); ++i) {
            ObjectImpl* record = m_objects[i];
            if (!record) {
                continue;
            }
            if (kept != i) {
                m_objects[kept] = record;
                m_objectIndex[keyOf(record)] = kept;
            }
            ++kept;
        }
        for (int i = kept; i < m_objects.count(); ++i) {
            m_objects[i] = nullptr;
        }
        m_objects.setCount(kept);
        m_removedCount = 0;
    }
    const int old = m_objects.count();
    m_objects.setCount(n, old == 0 && m_objects.capacity() == 0);
    for (int i = old; i < n; ++i) {
        m_objects[i] = nullptr;
    }
}

// --- the objects -------------------------------------------------------------------------------

int ParserImpl::getObjectCount() {
    return m_objects.count() - int(m_removedCount);
}

int ParserImpl::enumerateObjects(EnumObjCallback* callback, int mode) {
    if (!callback) {
        return 0;
    }
    int calls = 0;
    if (mode == 2) {
        // By index: the callback may remove objects, which clears their entries.
        ++m_touchedWalks;
        try {
            for (int i = 0; i < m_touchedObjects.count(); ++i) {
                ObjectAST* node = m_touchedObjects[i];
                if (!node || !node->handle) {
                    continue;
                }
                ++calls;
                if (!callback->onObject(node->handle)) {
                    break;
                }
            }
        } catch (...) {
            --m_touchedWalks;
            throw;
        }
        if (--m_touchedWalks == 0) {
            compactTouchedObjects();
        }
        return calls;
    }
    for (int i = mode == 0 ? 0 : m_firstNewObject; i < m_objects.count(); ++i) {
        ObjectImpl* record = m_objects[i];
        if (!record) {
            continue;
        }
        ++calls;
        if (!callback->onObject(record)) {
            break;
        }
    }
    return calls;
}

Object* ParserImpl::findObject(const char* name) {
    ObjectAST* node = m_program ? m_program->findObject(name) : nullptr;
    return node ? node->handle : nullptr;
}

int ParserImpl::renameObject(const char* name, const char* newName) {
    ObjectAST* node = m_program ? m_program->findObject(name) : nullptr;
    if (!node || !newName) {
        return 0;
    }
    m_program->renameObject(node, CharString(newName));
    return 1;
}

void ParserImpl::detachProperties(ObjectAST* node) {
    // What the removed properties refer to no longer lists them as referrers.
    for (PropertyAST* p = node->firstProperty; p; p = p->next) {
        dropReferrerRecordsOf(*p);
    }
    // References of other objects bound to the removed properties are unbound: the nodes go
    // back to their pools and are reused.
    for (PropertyAST* p = node->firstProperty; p; p = p->next) {
        // One record per reference: a property that refers many times is walked once.
        std::unordered_set<PropertyAST*> unbound;
        for (PropertyAST::Referrer* cell = p->referrers; cell; cell = cell->next) {
            if (cell->object != node && cell->property && unbound.insert(cell->property).second) {
                unbindReferencesTo(*cell->property, p);
            }
        }
    }
    // A walk over the table may be under way (a removal from its callback): the entry is only
    // cleared, and the table closed up once no walk is left.
    for (ObjectAST*& touched : m_touchedObjects) {
        if (touched == node) {
            touched = nullptr;
        }
    }
    if (!m_touchedWalks) {
        compactTouchedObjects();
    }
}

void ParserImpl::compactTouchedObjects() {
    int kept = 0;
    for (int i = 0; i < m_touchedObjects.count(); ++i) {
        if (m_touchedObjects[i]) {
            m_touchedObjects[kept++] = m_touchedObjects[i];
        }
    }
    m_touchedObjects.setCount(kept);
}

int ParserImpl::removeObject(const char* name) {
    ObjectAST* node = m_program ? m_program->findObject(name) : nullptr;
    if (!node) {
        return 0;
    }
    detachProperties(node);
    ObjectImpl* record = node->handle;
    node->handle = nullptr;
    if (record) {
        for (PropertyImpl* p = record->properties; p;) {
            PropertyImpl* next = p->next;
            if (p->node) {
                p->node->handle = nullptr;
            }
            m_propertyPool.giveBack(p);
            p = next;
        }
        const int32_t* index = m_objectIndex.lookup(keyOf(record));
        if (index) {
            m_objects[*index] = nullptr;
            ++m_removedCount;
            m_objectIndex.erase(keyOf(record));
        }
        m_objectPool.giveBack(record);
    }
    m_program->removeObject(node);
    return 1;
}

// --- settings and lifetime ---------------------------------------------------------------------

void ParserImpl::setIncludePaths(const char* folders, int replace) {
    m_reader.setIncludeFolders(folders, replace);
}

void ParserImpl::setTime(int fractionalTime, double time) {
    m_fractionalTime = fractionalTime;
    m_time = time;
}

void ParserImpl::reset() {
    // The prefetch lets go of its lists first (its threads stopped), so that the lists' nodes
    // need not each take its lock to leave it.
    m_prefetch.clear();
    if (m_program) {
        ProgramAST* program = m_program;
        m_program = nullptr;
        program->releaseForPoolClear();
    }
    m_objectPool.freeAll();
    m_propertyPool.freeAll();
    m_nodePools.clear();
    m_objects.freeMem();
    m_objectIndex.init(kIndexSize, kIndexHighLoad, kIndexLowLoad);
    m_removedCount = 0;
    m_firstNewObject = 0;
    m_touchedObjects.freeMem();
    m_reader.reset();
    m_prefetch.start();
}

} // namespace KUtils
