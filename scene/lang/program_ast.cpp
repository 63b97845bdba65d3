// The program's tables and chain, and the merging of definitions into time keys.
#include "scene/lang/ast.h"
#include "scene/lang/node_pool.h"

#include <cmath>

namespace KUtils {

namespace {

// Definitions closer in time than this are one definition: the later one wins.
constexpr double kSameTime = 0.001;

NumberExpressionAST* newNumberLike(const AST& sibling, double value) {
    return sibling.owner ? sibling.owner->newNumber(value) : new NumberExpressionAST(value);
}

InterpolateExpressionAST* newInterpolateLike(const AST& sibling) {
    InterpolateExpressionAST* node =
        sibling.owner ? sibling.owner->newInterpolate() : new InterpolateExpressionAST();
    node->fractionalTime = 0;
    node->baseTime = 0.0;
    return node;
}

// Appends a key; the time node is given back when the key cannot be made.
void addTimedKey(InterpolateExpressionAST& interpolation, double time, ExpressionAST* value) {
    NodeHolder<ExpressionAST> keyTime(newNumberLike(interpolation, time));
    interpolation.addKey(keyTime.get(), value);
    keyTime.disown();
}

} // namespace

bool PropertyAST::mergeReplacesValue(double prevTime, double time) const {
    return value && !value->isInterpolated() && std::fabs(prevTime - time) < kSameTime;
}

void PropertyAST::mergeValue(PropertyAST& incoming, double prevTime, double time) {
    if (mergeReplacesValue(prevTime, time)) {
        releaseChild(value);
        value = incoming.value;
        plainValue = incoming.plainValue;
        incoming.value = nullptr;
        return;
    }
    plainValue = false; // the keys are sorted by the decoration
    InterpolateExpressionAST* interpolation;
    if (value && value->isInterpolated()) {
        interpolation = static_cast<InterpolateExpressionAST*>(value);
    } else {
        NodeHolder<InterpolateExpressionAST> made(newInterpolateLike(*this));
        if (value) {
            addTimedKey(*made.get(), prevTime, value); // the old value now lives in the key
        }
        value = interpolation = made.disown();
    }
    if (incoming.value && incoming.value->isInterpolated()) {
        auto* other = static_cast<InterpolateExpressionAST*>(incoming.value);
        if (other->firstKey) {
            if (interpolation->lastKey) {
                interpolation->lastKey->next = other->firstKey;
            } else {
                interpolation->firstKey = other->firstKey;
            }
            interpolation->lastKey = other->lastKey;
            interpolation->keyCount += other->keyCount;
            other->firstKey = other->lastKey = nullptr;
            other->keyCount = 0;
        }
        return; // incoming gives its empty interpolation back when released
    }
    addTimedKey(*interpolation, time, incoming.value);
    incoming.value = nullptr;
}

void ObjectAST::buildPropertyIndex() {
    uint32_t count = 0;
    for (const PropertyAST* p = firstProperty; p; p = p->next) {
        ++count;
    }
    auto index = std::make_unique<PropertyNameIndex>(count);
    for (PropertyAST* p = firstProperty; p; p = p->next) {
        index->insert(p); // the first of a name wins, as in a scan
    }
    m_propertyIndex = std::move(index);
    m_indexedHead = firstProperty;
    m_addsSinceIndex = 0;
}

PropertyAST* ObjectAST::findProperty(const CharString& propertyName) const {
    if (m_propertyIndex && m_indexedHead == firstProperty) {
        return m_propertyIndex->find(std::string_view(propertyName.c_str()));
    }
    // Names of one object mostly differ in their first character: compared before the call.
    const char first = propertyName.c_str()[0];
    for (PropertyAST* p = firstProperty; p; p = p->next) {
        if (p->name.c_str()[0] == first && p->name == propertyName) {
            return p;
        }
    }
    return nullptr;
}

void ObjectAST::addProperty(PropertyAST* p, double prevTime, double time) {
    if (m_propertyIndex && m_indexedHead == firstProperty) {
        // One probe finds the namesake or indexes p; p is linked only once that succeeded.
        if (PropertyAST* existing = m_propertyIndex->insert(p); existing != p) {
            existing->mergeValue(*p, prevTime, time);
            p->release();
            return;
        }
        p->next = firstProperty;
        firstProperty = p;
        m_indexedHead = p;
        return;
    }
    if (PropertyAST* existing = findProperty(p->name)) {
        existing->mergeValue(*p, prevTime, time);
        p->release();
        return;
    }
    p->next = firstProperty;
    firstProperty = p;
    if (++m_addsSinceIndex >= kIndexFrom) {
        try {
            buildPropertyIndex();
        } catch (...) {
            firstProperty = p->next; // the caller still owns p
            p->next = nullptr;
            --m_addsSinceIndex;
            throw;
        }
    }
}

void ObjectAST::mergeProperties(ObjectAST& from, double prevTime, double time) {
    while (PropertyAST* p = from.firstProperty) {
        // from keeps the rest until each property has moved.
        from.firstProperty = p->next;
        p->next = nullptr;
        addProperty(p, prevTime, time);
    }
}

// --- the program --------------------------------------------------------------------------

void ProgramAST::releaseObjects(bool forPoolClear) {
    for (ObjectAST* object = lastObject; object;) {
        ObjectAST* previous = object->previous;
        object->previous = object->next = nullptr;
        if (forPoolClear) {
            object->releaseForPoolClear();
        } else {
            object->release();
        }
        object = previous;
    }
    lastObject = nullptr;
    objectCount = 0;
}

ProgramAST::~ProgramAST() {
    releaseObjects(false);
}

void ProgramAST::release() {
    releaseObjects(false);
    delete this;
}

void ProgramAST::releaseForPoolClear() {
    releaseObjects(true);
    delete this;
}

void ProgramAST::addName(ObjectAST* node) {
    bool inserted = false;
    const uint32_t slot = nameMap.insert(node->name.c_str(), node, &inserted);
    if (!inserted && nameMap.entry(slot).value != node) {
        ++m_sharedNames;
    }
}

void ProgramAST::dropName(ObjectAST* node) {
    const uint32_t slot = nameMap.find(node->name.c_str());
    if (slot >= nameMap.capacity() || nameMap.entry(slot).value != node) {
        return;
    }
    ObjectAST* heir = nullptr;
    if (m_sharedNames > 0) {
        // The earliest other node of the name; walking backwards, the last one met.
        for (ObjectAST* o = lastObject; o; o = o->previous) {
            if (o != node && o->name == node->name) {
                heir = o;
            }
        }
    }
    if (heir) {
        // Same text, same hash: only the borrowed key and the value change.
        nameMap.entry(slot).key = heir->name.c_str();
        nameMap.entry(slot).value = heir;
    } else {
        nameMap.remove(slot);
    }
}

ObjectAST* ProgramAST::addObject(ObjectAST* obj, double prevTime, double time,
                                 ObjectNodeTable* touched) {
    // One probe finds the namesake or adds obj.
    bool inserted = false;
    ObjectAST* existing = objectSet.insert(obj, &inserted);
    if (existing == obj && !inserted) {
        return obj;
    }
    if (existing != obj) {
        existing->mergeProperties(*obj, prevTime, time);
        obj->release();
        if (touched) {
            touched->append(existing);
        }
        return existing;
    }
    try {
        addName(obj);
    } catch (...) {
        objectSet.remove(obj);
        throw;
    }
    obj->previous = lastObject;
    obj->next = nullptr;
    if (lastObject) {
        lastObject->next = obj;
    }
    lastObject = obj;
    ++objectCount;
    return obj;
}

void ProgramAST::removeObject(ObjectAST* obj) {
    if (!obj) {
        return;
    }
    objectSet.remove(obj);
    dropName(obj);
    if (obj->previous) {
        obj->previous->next = obj->next;
    }
    if (obj->next) {
        obj->next->previous = obj->previous;
    }
    if (lastObject == obj) {
        lastObject = obj->previous;
    }
    obj->previous = obj->next = nullptr;
    obj->release();
    --objectCount;
}

ObjectAST* ProgramAST::findObject(const char* name) const {
    if (!name) {
        return nullptr;
    }
    const uint32_t slot = nameMap.find(name);
    return slot < nameMap.capacity() ? nameMap.entry(slot).value : nullptr;
}

uint32_t ProgramAST::renameObject(ObjectAST* node, const CharString& newName) {
    dropName(node);
    objectSet.remove(node);
    node->name = newName;
    objectSet.insert(node);
    bool inserted = false;
    const uint32_t slot = nameMap.insert(node->name.c_str(), node, &inserted);
    if (!inserted && nameMap.entry(slot).value != node) {
        ++m_sharedNames;
    }
    return slot;
}

void ProgramAST::mergeFrom(ProgramAST& other, double prevTime, double time,
                           ObjectNodeTable* touched) {
    // Last added first, so the new objects land at the end of the chain with the last defined
    // first. Each node leaves other before it is added here.
    while (ObjectAST* obj = other.lastObject) {
        other.lastObject = obj->previous;
        if (other.lastObject) {
            other.lastObject->next = nullptr;
        }
        --other.objectCount;
        obj->previous = obj->next = nullptr;
        addObject(obj, prevTime, time, touched);
    }
    other.objectCount = 0;
    other.m_sharedNames = 0;
    other.objectSet.init(kTableSize, kHighLoad, kLowLoad);
    other.nameMap.freeStorage();
    other.nameMap.init(kTableSize, kHighLoad, kLowLoad);
}

} // namespace KUtils
