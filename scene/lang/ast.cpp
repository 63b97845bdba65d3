/*
 * Releases, indexes and builds the expression trees of a scene, whose nodes live in a NodePoolSet
 * or on the heap. A parent owns its children: release() lets them go first, then gives the node
 * back to its pool or deletes it. Left-deep binary chains, keys and properties are released in
 * loops, so their length costs no stack. Reference nodes tell their tracker before they go. The
 * remaining code finds built-in functions, orders keys by time, counts encoded elements and turns
 * plain values into constant trees.
 */
#include "scene/lang/ast.h"

#include "scene/lang/node_pool.h"
#include "scene/lang/reference_tracker.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace KUtils {

namespace {

// A pooled node goes back to its pool's free list, a heap node is deleted.
template <class X>
void giveBack(X* node) {
    // A null owner marks a heap node. X selects the pool, so the call must be made with the node's
    // own class, not with a base.
    if (NodePoolSet* pools = node->owner) {
        pools->pool<X>().giveBack(node);
    } else {
        delete node;
    }
}

// Children sit in other blocks and are seldom still in the cache when a tree is let go: all of
// a node's children are fetched at once rather than one after the other.
template <size_t N>
void releaseChildren(ExpressionAST* (&children)[N]) {
    for (ExpressionAST* c : children) {
        __builtin_prefetch(c);
    }
    for (ExpressionAST*& c : children) {
        releaseChild(c);
    }
}

template <size_t N>
ExpressionAST* childAt(ExpressionAST* const (&children)[N], int index) {
    return index >= 0 && index < int(N) ? children[index] : nullptr;
}

struct BuiltinEntry {
    const char* name;
    int id;
    int argumentCount;
};

// Searched in this order; "pow2" and "sqr" name one function.
const BuiltinEntry kBuiltins[] = {
    {"time", kBuiltinTime, 0},       {"random", kBuiltinRandom, 0}, {"pi", kBuiltinPi, 0},
    {"pow2", kBuiltinPow2, 1},       {"sqr", kBuiltinPow2, 1},      {"sqrt", kBuiltinSqrt, 1},
    {"sin", kBuiltinSin, 1},         {"cos", kBuiltinCos, 1},       {"length", kBuiltinLength, 1},
    {"noise", kBuiltinNoise, 1},     {"pow", kBuiltinPow, 2},       {"cross", kBuiltinCross, 2},
    {"uniform", kBuiltinUniform, 2},
};

} // namespace

// Clears the caller's pointer before releasing the node, so a second pass over the same field,
// such as a destructor running after release(), finds null and does nothing.
void releaseChild(ExpressionAST*& child) {
    if (child) {
        ExpressionAST* c = child;
        child = nullptr;
        c->release();
    }
}

// The default for kinds that cannot be indexed. The overrides below return null for an index out
// of range, so a caller has both outcomes to handle.
ExpressionAST* ExpressionAST::element(int) {
    throw NotIndexableException();
}

int findBuiltinFunction(const char* name, int* argumentCount) {
    if (!name) {
        return kBuiltinNone;
    }
    return findBuiltinFunction(std::string_view(name), argumentCount);
}

// The name must match exactly, including case. On a miss argumentCount is left untouched, so it
// means something only when the id is not kBuiltinNone.
int findBuiltinFunction(std::string_view name, int* argumentCount) {
    for (const BuiltinEntry& entry : kBuiltins) {
        if (name == entry.name) {
            if (argumentCount) {
                *argumentCount = entry.argumentCount;
            }
            return entry.id;
        }
    }
    return kBuiltinNone;
}

// --- leaves and fixed-arity constructors ------------------------------------------------------

void NumberExpressionAST::release() {
    giveBack(this);
}

void StringExpressionAST::release() {
    giveBack(this);
}

void VectorExpressionAST::release() {
    releaseChildren(child);
    giveBack(this);
}

ExpressionAST* VectorExpressionAST::element(int index) {
    return childAt(child, index);
}

void AColorExpressionAST::release() {
    releaseChildren(child);
    giveBack(this);
}

ExpressionAST* AColorExpressionAST::element(int index) {
    return childAt(child, index);
}

void MatrixExpressionAST::release() {
    releaseChildren(child);
    giveBack(this);
}

ExpressionAST* MatrixExpressionAST::element(int index) {
    return childAt(child, index);
}

void TransformExpressionAST::release() {
    __builtin_prefetch(offset);
    releaseChild(matrix);
    releaseChild(offset);
    giveBack(this);
}

ExpressionAST* TransformExpressionAST::element(int index) {
    if (index == 0) {
        return matrix;
    }
    if (index == 1) {
        return offset;
    }
    return nullptr;
}

void TransformHexExpressionAST::release() {
    hasText = 0;
    giveBack(this);
}

void NegatedExpressionAST::release() {
    releaseChild(operand);
    giveBack(this);
}

ExpressionAST* NegatedExpressionAST::element(int index) {
    return operand ? operand->element(index) : nullptr;
}

void ObjectIDExpressionAST::release() {
    giveBack(this);
}

// Must run before the node is given back or deleted, because the tracker is handed its address.
void ReferenceExpressionAST::leaveTracker() {
    if (tracker) {
        tracker->referenceReleased(this);
    }
}

void ObjectReferenceAST::release() {
    leaveTracker();
    giveBack(this);
}

// --- binary chains (pooled or not) and heap nodes ---------------------------------------------

namespace {

// Releases the chain below a binary node: its right child, then down its left side one node at
// a time, each node without children when it goes (back to its pool, or deleted).
void releaseBelow(BinaryExpressionAST& top) {
    releaseChild(top.right);
    ExpressionAST* chain = top.left;
    top.left = nullptr;
    // For ((a + b) + c) + d, d is already gone: the loop releases c and its node, then b and its
    // node, and stops at a, which is not binary and is released after the loop. Only right
    // children can still recurse.
    while (BinaryExpressionAST* binary = chain ? chain->asBinary() : nullptr) {
        releaseChild(binary->right);
        chain = binary->left;
        // Must be cleared before the node goes: deleting a heap node runs its destructor, which
        // calls releaseBelow() again and would otherwise release the rest of the chain a second
        // time.
        binary->left = nullptr;
        giveBack(binary);
    }
    releaseChild(chain);
}

} // namespace

BinaryExpressionAST::~BinaryExpressionAST() {
    releaseBelow(*this);
}

void BinaryExpressionAST::release() {
    releaseBelow(*this);
    giveBack(this);
}

// Lists the nodes from the top down: for (a + b) + c first the node holding c, then a + b. The
// operand that ends the chain is not listed, and the pointers stay owned by the tree.
void BinaryExpressionAST::leftChain(std::vector<BinaryExpressionAST*>& out) {
    out.clear();
    for (BinaryExpressionAST* node = this; node;
         node = node->left ? node->left->asBinary() : nullptr) {
        out.push_back(node);
    }
}

BuiltinFunctionAST::~BuiltinFunctionAST() {
    for (int i = 0; i < argumentCount && i < kMaxArguments; ++i) {
        releaseChild(arguments[i]);
    }
}

void BuiltinFunctionAST::release() {
    for (int i = 0; i < argumentCount && i < kMaxArguments; ++i) {
        releaseChild(arguments[i]);
    }
    delete this;
}

ListExpressionAST::~ListExpressionAST() {
    releaseItems();
}

// Serves both release() and the destructor: everything ends at null and zero, so the second run
// finds nothing. The cache only copies the child pointers, so just its array is deleted.
void ListExpressionAST::releaseItems() {
    for (ItemCell* cell = firstItem; cell;) {
        ItemCell* next = cell->next;
        releaseChild(cell->child);
        delete cell;
        cell = next;
    }
    firstItem = lastItem = nullptr;
    delete[] cachedItems;
    cachedItems = nullptr;
    cachedCount = 0;
    itemCount = 0;
}

void ListExpressionAST::release() {
    releaseItems();
    delete this;
}

// Takes over the item, which releaseItems() lets go later. The cache needs no reset here: the
// raised itemCount differs from cachedCount, which makes element() rebuild it.
void ListExpressionAST::addItem(ExpressionAST* item) {
    auto* cell = new ItemCell{item, nullptr};
    if (lastItem) {
        lastItem->next = cell;
    } else {
        firstItem = cell;
    }
    lastItem = cell;
    ++itemCount;
}

// Copies the linked cells into an array on first use, so that later lookups need no walk. With 3
// items cached and a fourth added, 3 != 4 forces a rebuild. An empty list gets an array of length
// zero, and any index gives null.
ExpressionAST* ListExpressionAST::element(int index) {
    if (!cachedItems || cachedCount != itemCount) {
        delete[] cachedItems;
        // Cleared before the allocation below, so that one that throws leaves no pointer to the
        // deleted array.
        cachedItems = nullptr;
        cachedCount = 0;
        cachedItems = new ExpressionAST*[size_t(std::max(itemCount, 0))];
        for (ItemCell* cell = firstItem; cell && cachedCount < itemCount; cell = cell->next) {
            cachedItems[cachedCount++] = cell->child;
        }
    }
    return index >= 0 && index < cachedCount ? cachedItems[index] : nullptr;
}

ArrayExpressionAST::~ArrayExpressionAST() {
    releaseChildren();
}

void ArrayExpressionAST::releaseChildren() {
    for (ExpressionAST*& index : indices) {
        releaseChild(index);
    }
    indices.clear();
    releaseChild(base);
}

void ArrayExpressionAST::release() {
    releaseChildren();
    delete this;
}

void PropertyReferenceAST::release() {
    leaveTracker();
    delete this;
}

ExpressionAST* PropertyReferenceAST::element(int index) {
    if (!resolved || !resolved->value) {
        return nullptr;
    }
    return resolved->value->element(index);
}

void RuntimeValueAST::release() {
    leaveTracker();
    delete this;
}

// Counts the whole elements of elementSize bytes in a hexadecimal text without decoding it. Plain
// text is judged by its length alone: 48 characters with 12-byte elements give 48 / 2 / 12 = 2. An
// absent payload, an empty text or a failed read gives 0.
int countEncodedElements(const DeferredPayload& payload, int32_t textLength, int elementSize) {
    if (!payload.isPresent() || textLength <= 0 || elementSize <= 0) {
        return 0;
    }
    // A compressed payload's header: "ZIPB"/"ZIPC", then the decoded size as four bytes of
    // two hexadecimal characters each, least significant first.
    constexpr int kHeaderPrefix = 12;
    char head[1024] = {}; // a shorter text leaves zeros, never stale bytes, after it
    uint32_t wanted = uint32_t(std::min<int32_t>(textLength, int32_t(sizeof head)));
    if (!payload.read(head, wanted)) {
        return 0;
    }
    if (wanted >= kHeaderPrefix &&
        (std::memcmp(head, "ZIPB", 4) == 0 || std::memcmp(head, "ZIPC", 4) == 0)) {
        // The letters are expected in upper case: 'A' is 65, and 65 - 55 = 10.
        auto digit = [](char c) {
            return uint8_t(uint8_t(c) <= '9' ? uint8_t(c) - 48 : uint8_t(c) - 55);
        };
        // For "ZIPB10010000" the bytes are 16, 1, 0 and 0, so the size is 16 + 1 * 256 = 272; with
        // 4-byte elements the result is 68.
        uint32_t decoded = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t byte = uint8_t(digit(head[4 + 2 * i]) * 16 + digit(head[5 + 2 * i]));
            decoded |= uint32_t(byte) << (8 * i);
        }
        return int(decoded / uint32_t(elementSize));
    }
    // Plain hexadecimal: the exact count, two characters a byte.
    return int(uint32_t(textLength) / 2 / uint32_t(elementSize));
}

// --- keys and interpolation -------------------------------------------------------------------

void KeyList::releaseHeld() {
    // Only this key's own children: the rest of a live chain is torn down key by key when its
    // pool is cleared.
    releaseChild(keyTime);
    releaseChild(value);
}

// Releases this key and all keys after it in a loop, so a long animation does not recurse. Each
// later key's next is read and cleared before the key is given back.
void KeyList::release() {
    KeyList* later = next;
    next = nullptr;
    releaseChild(keyTime);
    releaseChild(value);
    while (later) {
        KeyList* key = later;
        later = key->next;
        key->next = nullptr;
        releaseChild(key->keyTime);
        releaseChild(key->value);
        giveBack(key);
    }
    giveBack(this);
}

void InterpolateExpressionAST::release() {
    if (firstKey) {
        KeyList* first = firstKey;
        firstKey = lastKey = nullptr;
        first->release();
    }
    keyCount = 0;
    giveBack(this);
}

// Takes over time and value and appends in call order; only sortKeys() puts the keys in order of
// time. The key comes from the same source as this node, its pools or the heap.
void InterpolateExpressionAST::addKey(ExpressionAST* time, ExpressionAST* value) {
    KeyList* key = owner ? owner->newKeyList() : new KeyList();
    key->keyTime = time;
    key->value = value;
    key->next = nullptr;
    if (lastKey) {
        lastKey->next = key;
    } else {
        firstKey = key;
    }
    lastKey = key;
    ++keyCount;
}

// With fractionalTime, only the part after the point counts and is added to baseTime: for baseTime
// 10, a key at 5.25 lies at 10.25, and one at 6 lies at 10. The order can change by this: 1.75 and
// 2.25 become 10.75 and 10.25. A key without a time counts as 0.
double InterpolateExpressionAST::keyTimeOf(const KeyList& key) const {
    double t = key.keyTime ? evaluateKeyTime(*key.keyTime) : 0.0;
    if (fractionalTime) {
        double fraction = t - std::trunc(t);
        t = std::fabs(fraction) < 1e-6 ? baseTime : baseTime + fraction;
    }
    return t;
}

namespace {

struct TimedKey {
    KeyList* key;
    double time;
};

// Middle element as pivot, short ranges by repeated selection of the minimum.
void sortTimedKeys(TimedKey* keys, int count) {
    while (count > 10) {
        std::swap(keys[count / 2], keys[count - 1]);
        const double pivot = keys[count - 1].time;
        int store = 0;
        for (int i = 0; i < count - 1; ++i) {
            if (keys[i].time < pivot) {
                std::swap(keys[i], keys[store++]);
            }
        }
        // The pivot is now in its final place and belongs to neither side, so each pass shortens
        // the range even when all times are equal. With 12 keys and store = 4, the sides hold 4
        // and 12 - 4 - 1 = 7 keys.
        std::swap(keys[store], keys[count - 1]);
        // Recurse into the smaller side, loop on the larger one.
        int leftCount = store, rightCount = count - store - 1;
        // The smaller side is less than half the range, so the recursion stays within about
        // log2(count) levels even for badly split input.
        if (leftCount < rightCount) {
            sortTimedKeys(keys, leftCount);
            keys += store + 1;
            count = rightCount;
        } else {
            sortTimedKeys(keys + store + 1, rightCount);
            count = leftCount;
        }
    }
    for (int i = 0; i + 1 < count; ++i) {
        int smallest = i;
        for (int j = i + 1; j < count; ++j) {
            if (keys[j].time < keys[smallest].time) {
                smallest = j;
            }
        }
        std::swap(keys[i], keys[smallest]);
    }
}

} // namespace

// Relinks the keys by ascending time, working out each time once. Keys of equal time may change
// places, as the sort is not stable.
void InterpolateExpressionAST::sortKeys() {
    std::vector<TimedKey> keys;
    for (KeyList* key = firstKey; key; key = key->next) {
        keys.push_back({key, keyTimeOf(*key)});
    }
    if (keys.empty()) {
        return;
    }
    sortTimedKeys(keys.data(), int(keys.size()));
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        keys[i].key->next = keys[i + 1].key;
    }
    // The new last key may still point to one that now comes before it; without this the list
    // would run in a circle.
    keys.back().key->next = nullptr;
    firstKey = keys.front().key;
    lastKey = keys.back().key;
}

// Asks the key nearest to time for its count; -1 means no keys or a key without a value. With keys
// at 0 and 10, time 4 picks the first (4 < 6), while time 5 is a tie and picks the second. The
// chain is reordered as a side effect, since the search relies on ascending times.
int InterpolateExpressionAST::getElementCount(double time) {
    if (!firstKey) {
        return -1;
    }
    sortKeys();
    // The first key at or after time, unless the key before it is strictly nearer.
    KeyList* before = nullptr;
    double beforeTime = 0.0;
    KeyList* key = firstKey;
    double keyTime = 0.0;
    for (; key; key = key->next) {
        keyTime = keyTimeOf(*key);
        if (keyTime >= time) {
            break;
        }
        before = key;
        beforeTime = keyTime;
    }
    KeyList* chosen = key;
    if (!chosen) {
        chosen = before; // every key lies before time
    } else if (before && time - beforeTime < keyTime - time) {
        chosen = before;
    }
    return chosen->value ? chosen->value->getElementCount(time) : -1;
}

// --- properties, objects, programs ------------------------------------------------------------

void PropertyAST::releaseHeld() {
    releaseChild(value);
    // The cells belong to this property; the objects and properties they point to do not and are
    // left alone.
    for (Referrer* cell = referrers; cell;) {
        Referrer* next = cell->next;
        delete cell;
        cell = next;
    }
    referrers = nullptr;
}

// Drops next without releasing it, so whoever walks the chain must read it first, as
// releaseChain() does.
void PropertyAST::release() {
    releaseHeld();
    next = nullptr;
    giveBack(this);
}

// The new cell goes to the head, so the latest referrer comes first; a pair added twice is listed
// twice.
void PropertyAST::addReferrer(ObjectAST* object, PropertyAST* property) {
    referrers = new Referrer{object, property, referrers};
}

namespace {

// Builds constant expressions from the owner's pools, or on the heap for a node without one.
class ConstantBuilder {
public:
    explicit ConstantBuilder(NodePoolSet* pools) : m_pools(pools) {}

    ExpressionAST* number(double v) {
        if (m_pools) {
            return m_pools->newNumber(v);
        }
        return new NumberExpressionAST(v);
    }

    ExpressionAST* vector(int32_t kind, double x, double y, double z) {
        // The holders keep the numbers until the parent node has their pointers and are disowned
        // only then, so an allocation that throws in between leaves no child without an owner. The
        // other builders follow the same order.
        NodeHolder<ExpressionAST> cx(number(x)), cy(number(y)), cz(number(z));
        VectorExpressionAST* v;
        if (m_pools) {
            v = m_pools->newVector(kind, cx.get(), cy.get(), cz.get());
        } else {
            v = new VectorExpressionAST();
            v->valueKind = kind;
            v->child[0] = cx.get();
            v->child[1] = cy.get();
            v->child[2] = cz.get();
        }
        cx.disown();
        cy.disown();
        cz.disown();
        return v;
    }

    ExpressionAST* acolor(const AColor& c) {
        NodeHolder<ExpressionAST> r(number(c.r)), g(number(c.g)), b(number(c.b)), a(number(c.a));
        AColorExpressionAST* node;
        if (m_pools) {
            node = m_pools->newAColor(r.get(), g.get(), b.get(), a.get());
        } else {
            node = new AColorExpressionAST();
            node->child[0] = r.get();
            node->child[1] = g.get();
            node->child[2] = b.get();
            node->child[3] = a.get();
        }
        r.disown();
        g.disown();
        b.disown();
        a.disown();
        return node;
    }

    // Makes 13 nodes: the matrix, three vectors and three numbers under each.
    ExpressionAST* matrix(const Matrix& m) {
        NodeHolder<ExpressionAST> v[3];
        for (int i = 0; i < 3; ++i) {
            v[i].reset(vector(VectorExpressionAST::kVectorKind, m.m[i].x, m.m[i].y, m.m[i].z));
        }
        MatrixExpressionAST* node;
        if (m_pools) {
            node = m_pools->newMatrix(v[0].get(), v[1].get(), v[2].get());
        } else {
            node = new MatrixExpressionAST();
            for (int i = 0; i < 3; ++i) {
                node->child[i] = v[i].get();
            }
        }
        for (auto& holder : v) {
            holder.disown();
        }
        return node;
    }

    ExpressionAST* transform(const TraceTransform& t) {
        NodeHolder<ExpressionAST> m(matrix(t.m));
        NodeHolder<ExpressionAST> o(
            vector(VectorExpressionAST::kVectorKind, t.offset.x, t.offset.y, t.offset.z));
        TransformExpressionAST* node;
        if (m_pools) {
            node = m_pools->newTransform(m.get(), o.get());
        } else {
            node = new TransformExpressionAST();
            node->matrix = m.get();
            node->offset = o.get();
        }
        m.disown();
        o.disown();
        return node;
    }

    ExpressionAST* objectId(uint64_t id) {
        if (m_pools) {
            return m_pools->newObjectID(id);
        }
        auto* node = new ObjectIDExpressionAST();
        node->objectId = id;
        return node;
    }

private:
    NodePoolSet* m_pools;
};

} // namespace

// Replaces the value with constant nodes built from v and returns 1. The old value goes first, so
// a type without a case here returns 0 and leaves the property with no value.
int PropertyAST::setValue(const Value& v) {
    releaseChild(value);
    ConstantBuilder build(owner);
    switch (v.getType()) {
    case ValueType::NUMBER:
        value = build.number(v.getNumber());
        return 1;
    case ValueType::VECTOR: {
        // Rounded to float precision, as the scene object reads vectors.
        Vector f = v.getVector();
        value = build.vector(VectorExpressionAST::kVectorKind, f.x, f.y, f.z);
        return 1;
    }
    case ValueType::COLOR: {
        Color c = v.getColor();
        value = build.vector(VectorExpressionAST::kColorKind, c.r, c.g, c.b);
        return 1;
    }
    case ValueType::ACOLOR:
        value = build.acolor(v.getAColor());
        return 1;
    case ValueType::MATRIX:
        value = build.matrix(v.getMatrix());
        return 1;
    case ValueType::TRANSFORM:
        value = build.transform(v.getTransform());
        return 1;
    case ValueType::OBJECTID:
        value = build.objectId(v.getObjectID());
        return 1;
    default:
        return 0;
    }
}

namespace {

// Releases a chain of properties. The values of the properties a few ahead are fetched while
// the current one is released (releasing a property leaves the chain after it as it is). With
// leavePooledTrees, a pooled property's value made of pooled nodes alone stays in use: the
// pools' clear, which comes next, frees it whole.
void releaseChain(PropertyAST* first, bool leavePooledTrees) {
    constexpr int kAhead = 4;
    PropertyAST* ahead = first;
    for (int i = 0; i < kAhead && ahead; ++i, ahead = ahead->next) {
        __builtin_prefetch(ahead->value);
    }
    // Here ahead stands four properties past p, or is null in a shorter chain: while the first is
    // released, the value of the fifth is being fetched.
    for (PropertyAST* p = first; p;) {
        if (ahead) {
            __builtin_prefetch(ahead->value);
            ahead = ahead->next;
        }
        PropertyAST* next = p->next;
        // Clearing the pointer keeps p->release() from walking the tree. A tree that reaches a
        // heap node must still be released node by node, as clearing the pools would not delete
        // that node.
        if (leavePooledTrees && p->owner && !reachesHeapNodes(p->value)) {
            p->value = nullptr;
        }
        p->release();
        p = next;
    }
}

} // namespace

void ObjectAST::releaseHeld() {
    releaseChain(firstProperty, false);
    firstProperty = nullptr;
    // The index and its bookkeeping describe the chain just released, so they must not outlive it
    // in a node that its pool may hand out again.
    m_propertyIndex.reset();
    m_indexedHead = nullptr;
    m_addsSinceIndex = 0;
}

void ObjectAST::release() {
    releaseHeld();
    giveBack(this);
}

// Quicker than release(), but valid only just before the pools are cleared, since whole value
// trees stay in use until then. The chain is detached first, so the release() below finds no
// properties left. A heap object takes the ordinary path.
void ObjectAST::releaseForPoolClear() {
    if (owner) {
        PropertyAST* first = firstProperty;
        firstProperty = nullptr;
        releaseChain(first, true);
    }
    release();
}

} // namespace KUtils
