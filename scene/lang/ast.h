// The syntax tree of a parsed scene: a program of objects, each with properties whose values
// are expression trees. The tree is kept after parsing; properties are evaluated on demand by
// walking their expressions with a Visitor, and later parses are merged into it.
//
// Nodes are given back only through release(), which releases the children first. Nodes of
// the frequent classes come from the parser's NodePoolSet (their owner) and go back to its
// free lists; the others, and nodes with no owner, are deleted. release() never drops the
// strings of a pooled node: a reused node handed the same string costs no reference traffic.
#pragma once

#include "core/char_string.h"
#include "core/ptr_array.h"
#include "core/string_hash_map.h"
#include "core/table.h"
#include "scene/lang/deferred_payload.h"
#include "scene/lang/object_key_set.h"
#include "scene/lang/payload_prefetch.h"
#include "scene/lang/property_name_index.h"
#include "scene/lang/trace_transform.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace KUtils {

class NodePoolSet;
class Parser;
class ObjectImpl;
class PropertyImpl;
class ReferenceTracker;
class Value;

class ExpressionAST;
class NumberExpressionAST;
class StringExpressionAST;
class VectorExpressionAST;
class AColorExpressionAST;
class MatrixExpressionAST;
class TransformExpressionAST;
class TransformHexExpressionAST;
class NegatedExpressionAST;
class BinaryExpressionAST;
class BuiltinFunctionAST;
class ListExpressionAST;
class ArrayExpressionAST;
class InterpolateExpressionAST;
class ObjectIDExpressionAST;
class ObjectReferenceAST;
class PropertyReferenceAST;
class RuntimeValueAST;
template <class T>
class ListTypeExpressionAST;
class KeyList;
class PropertyAST;
class ObjectAST;
class ProgramAST;

// Every pass over expressions. accept() calls the operation for the node's class; a visitor
// drives the recursion into children itself.
class Visitor {
public:
    virtual void visit(BinaryExpressionAST& node) = 0;
    virtual void visit(NumberExpressionAST& node) = 0;
    virtual void visit(BuiltinFunctionAST& node) = 0;
    virtual void visit(ListExpressionAST& node) = 0;
    virtual void visit(PropertyReferenceAST& node) = 0;
    virtual void visit(ArrayExpressionAST& node) = 0;
    virtual void visit(InterpolateExpressionAST& node) = 0;
    virtual void visit(NegatedExpressionAST& node) = 0;
    virtual void visit(VectorExpressionAST& node) = 0;
    virtual void visit(MatrixExpressionAST& node) = 0;
    virtual void visit(AColorExpressionAST& node) = 0;
    virtual void visit(TransformExpressionAST& node) = 0;
    virtual void visit(TransformHexExpressionAST& node) = 0;
    virtual void visit(StringExpressionAST& node) = 0;
    virtual void visit(ObjectReferenceAST& node) = 0;
    virtual void visit(ListTypeExpressionAST<Vector>& node) = 0;
    virtual void visit(ListTypeExpressionAST<int>& node) = 0;
    virtual void visit(ListTypeExpressionAST<Color>& node) = 0;
    virtual void visit(ListTypeExpressionAST<float>& node) = 0;
    virtual void visit(ListTypeExpressionAST<CharString>& node) = 0;
    virtual void visit(RuntimeValueAST& node) = 0;
    virtual void visit(ObjectIDExpressionAST& node) = 0;

protected:
    // Visitors are never deleted through this interface.
    ~Visitor() = default;
};

class AST {
public:
    AST(const AST&) = delete;
    AST& operator=(const AST&) = delete;
    virtual ~AST() = default;

    // Gives the node and everything it owns back.
    virtual void release() = 0;

    // The pool set of the parser that made the node; null for a node made on the heap.
    NodePoolSet* owner = nullptr;

protected:
    AST() = default;
};

class ExpressionAST : public AST {
public:
    virtual void accept(Visitor& visitor) = 0;
    // The child at index, for indexing; null outside the node's positions. Throws
    // NotIndexableException for a node without elements.
    virtual ExpressionAST* element(int index);
    virtual int isInterpolated() const { return 0; }
    // This node as a binary operation, null for any other: walkers go down chains of terms
    // with it, one node at a time (cheaper than a dynamic_cast).
    virtual BinaryExpressionAST* asBinary() { return nullptr; }
    // This node as a number, null for any other: an evaluation reads a number in place.
    virtual const NumberExpressionAST* asNumber() const { return nullptr; }
    // The element count a list value would have, without evaluating it; -1 for non-lists.
    virtual int getElementCount(double time) { return -1; }
    // Whether a heap node may stand below this pooled node; false only where the pool's
    // factory knows there is none, so that a parser's teardown can leave the tree to its pools.
    virtual bool holdsHeapNodes() const { return true; }
};

// Whether node is a heap node or has one below it (false for null).
inline bool reachesHeapNodes(const ExpressionAST* node) {
    return node && (!node->owner || node->holdsHeapNodes());
}

// Releases *child when set and clears it.
void releaseChild(ExpressionAST*& child);

class NumberExpressionAST : public ExpressionAST {
public:
    NumberExpressionAST() = default;
    explicit NumberExpressionAST(double v) : value(v) {}
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    bool holdsHeapNodes() const override { return false; }
    const NumberExpressionAST* asNumber() const override { return this; }

    double value = 0.0;
};

class StringExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    bool holdsHeapNodes() const override { return false; }

    // Longer literals stay in the source (the long form).
    static constexpr int kMaxInlineLength = 1023;

    CharString sourceFolder; // folder of the source the literal stands in, "<nofile>" outside
    CharString text;         // the literal; in the long form filled on first evaluation
    DeferredPayload textPayload;
    int32_t textLength = 0;
    int32_t isInline = 0; // 1: text is held; 0: read from textPayload when first evaluated

    // The literal's text; the long form is read from the source on the first call and kept.
    const CharString& readText();
};

// Vector(x, y, z) and Color(r, g, b) are one class, told apart by valueKind.
class VectorExpressionAST : public ExpressionAST {
public:
    static constexpr int32_t kVectorKind = 3; // ValueType::VECTOR
    static constexpr int32_t kColorKind = 5;  // ValueType::COLOR

    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    ExpressionAST* element(int index) override;
    bool holdsHeapNodes() const override { return heapBelow != 0; }

    ExpressionAST* child[3] = {};
    int32_t valueKind = 0;
    int32_t heapBelow = 0; // set by the factory: reachesHeapNodes of a child
};

class AColorExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    ExpressionAST* element(int index) override;
    bool holdsHeapNodes() const override { return heapBelow != 0; }

    ExpressionAST* child[4] = {};
    int32_t heapBelow = 0; // set by the factory: reachesHeapNodes of a child
};

class MatrixExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    ExpressionAST* element(int index) override;
    bool holdsHeapNodes() const override { return heapBelow != 0; }

    ExpressionAST* child[3] = {}; // the matrix's vectors in the order written
    int32_t heapBelow = 0;        // set by the factory: reachesHeapNodes of a child
};

class TransformExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    ExpressionAST* element(int index) override;
    bool holdsHeapNodes() const override { return heapBelow != 0; }

    ExpressionAST* matrix = nullptr;
    ExpressionAST* offset = nullptr;
    int32_t heapBelow = 0; // set by the factory: reachesHeapNodes of a child
};

// A transform encoded as text in the source, decoded at every evaluation.
class TransformHexExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    bool holdsHeapNodes() const override { return false; }

    // The transform the payload encodes, decoded anew at every call; the identity without
    // text or when the payload cannot be read or decoded into a whole transform.
    TraceTransform decode() const;

    int32_t hasText = 0;
    DeferredPayload textPayload;
    int32_t textLength = 0;
};

class NegatedExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    // Indexing a negation yields the operand's element, without the negation.
    ExpressionAST* element(int index) override;
    bool holdsHeapNodes() const override { return heapBelow != 0; }

    ExpressionAST* operand = nullptr;
    int32_t heapBelow = 0; // set by the factory: reachesHeapNodes of the operand
};

class BinaryExpressionAST : public ExpressionAST {
public:
    BinaryExpressionAST() = default;
    BinaryExpressionAST(ExpressionAST* l, ExpressionAST* r, int32_t o) : left(l), right(r), op(o) {}
    ~BinaryExpressionAST() override;
    // Down the left chain in a loop; each node of it goes back to its pool or is deleted.
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    BinaryExpressionAST* asBinary() override { return this; }
    bool holdsHeapNodes() const override { return heapBelow != 0; }

    ExpressionAST* left = nullptr;
    ExpressionAST* right = nullptr;
    int32_t op = 0;        // the lexer's token code of + (13), - (14), / (15) or * (16)
    int32_t heapBelow = 0; // set by the factory: reachesHeapNodes of a child

    // The binary nodes down the left side from this one, this one first: a + b + c is
    // (a + b) + c, so a written chain of n terms is n - 1 nodes deep, and walkers go down it
    // in a loop rather than by recursion. The last node's left is the chain's first term.
    void leftChain(std::vector<BinaryExpressionAST*>& out);
};

// Ids of the built-in functions.
enum BuiltinFunctionId : int32_t {
    kBuiltinNone = 0,
    kBuiltinTime = 1,
    kBuiltinRandom = 2,
    kBuiltinPi = 3,
    kBuiltinPow2 = 4,
    kBuiltinSqrt = 5,
    kBuiltinSin = 6,
    kBuiltinCos = 7,
    kBuiltinLength = 8,
    kBuiltinNoise = 9,
    kBuiltinPow = 10,
    kBuiltinCross = 11,
    kBuiltinUniform = 12,
};

// The id of a built-in function by exact, case-sensitive name, and its argument count through
// argumentCount; 0 (argumentCount untouched) when name is null or unknown.
int findBuiltinFunction(const char* name, int* argumentCount = nullptr);
int findBuiltinFunction(std::string_view name, int* argumentCount);

class BuiltinFunctionAST : public ExpressionAST {
public:
    static constexpr int kMaxArguments = 4;

    BuiltinFunctionAST() = default;
    explicit BuiltinFunctionAST(int32_t id) : functionId(id) {}
    ~BuiltinFunctionAST() override;
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }

    int32_t argumentCount = 0;
    ExpressionAST* arguments[kMaxArguments] = {};
    int32_t functionId = 0;
    float randomNumber = 0.0f; // drawn once at parse time for random() and uniform()
};

// List(a, b, ...): items kept in a chain as parsed; indexing goes through an array built on
// first use.
class ListExpressionAST : public ExpressionAST {
public:
    struct ItemCell {
        ExpressionAST* child;
        ItemCell* next;
    };

    ListExpressionAST() = default;
    ~ListExpressionAST() override;
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    ExpressionAST* element(int index) override;
    int getElementCount(double) override { return itemCount; }

    // Appends an item (owned from now on).
    void addItem(ExpressionAST* item);

    ItemCell* firstItem = nullptr;
    ItemCell* lastItem = nullptr;
    int32_t itemCount = 0;
    int32_t cachedCount = 0;
    ExpressionAST** cachedItems = nullptr;

private:
    void releaseItems();
};

// base[i][j]...: selects a sub-expression of the base.
class ArrayExpressionAST : public ExpressionAST {
public:
    ArrayExpressionAST() = default;
    explicit ArrayExpressionAST(ExpressionAST* b) : base(b) {}
    ~ArrayExpressionAST() override;
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }

    std::vector<ExpressionAST*> indices; // in the order written
    ExpressionAST* base = nullptr;

private:
    void releaseChildren();
};

class ReferenceExpressionAST : public ExpressionAST {
public:
    CharString objectName;
    // The tracker of the parse that made the node, while it lives: a node that a callback
    // releases (setValue, removeObject, reset) is dropped from it before the renames.
    ReferenceTracker* tracker = nullptr;

protected:
    // Tells the tracker, if any, that the node goes.
    void leaveTracker();
};

// A bare object name; the parser set by the decoration pass finds the object when evaluated.
class ObjectReferenceAST : public ReferenceExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    bool holdsHeapNodes() const override { return false; }

    Parser* objectFinder = nullptr;
};

// object.property, bound to the property node by the decoration pass.
class PropertyReferenceAST : public ReferenceExpressionAST {
public:
    PropertyReferenceAST() = default;
    PropertyReferenceAST(const CharString& object, const CharString& property)
        : propertyName(property) {
        objectName = object;
    }
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    // The element of the referenced property's value; null when it has none.
    ExpressionAST* element(int index) override;

    CharString propertyName;
    PropertyAST* resolved = nullptr; // not owned
};

// object::property, resolved only when evaluated.
class RuntimeValueAST : public ReferenceExpressionAST {
public:
    RuntimeValueAST() = default;
    RuntimeValueAST(const CharString& object, const CharString& property) : propertyName(property) {
        objectName = object;
    }
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }

    CharString propertyName;
    Parser* objectFinder = nullptr;
};

// Made only from a Value (PropertyAST::setValue).
class ObjectIDExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    bool holdsHeapNodes() const override { return false; }

    uint64_t objectId = 0;
};

// Typed list literals: written out (elements held here) or encoded text left in the source
// and decoded at every evaluation.
template <class T>
class ListTypeExpressionAST : public ExpressionAST, public PrefetchableList {
public:
    static constexpr bool kCountable = !std::is_same_v<T, CharString>;

    ListTypeExpressionAST() = default;
    ~ListTypeExpressionAST() {
        if (prefetchOwner) {
            prefetchOwner->drop(*this);
        }
    }
    ListTypeExpressionAST(const ListTypeExpressionAST&) = delete;
    ListTypeExpressionAST& operator=(const ListTypeExpressionAST&) = delete;

    void release() override { delete this; }
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    int getElementCount(double time) override;

    // The elements as a value holds them: the node's own array when written out, else a fresh
    // array decoded from the payload.
    PtrArray<T> currentElements() const { return isInline ? elements : decode(); }
    // A new array of the payload's elements (empty when it cannot be read or decoded; always
    // empty for string lists, which have no encoded form).
    PtrArray<T> decode() const;

    // PrefetchableList: an encoded list decoded ahead into `ahead`.
    uint64_t measureAhead() override;
    void decodeAhead() override;
    void dropAhead() override { ahead = PtrArray<T>(); }
    void fetchResultAhead() const override {
        // The control block's count and the data's heap header, which the evaluation's
        // consumer touches first when it lets the list go.
        if (const void* holder = ahead.holder()) {
            __builtin_prefetch(holder, 1);
        }
        if (const T* data = ahead.data()) {
            __builtin_prefetch(reinterpret_cast<const char*>(data) - 16, 1);
        }
    }

    DeferredPayload textPayload;
    int32_t textLength = 0;
    int32_t isInline = 0; // 1: elements below; 0: decoded from textPayload
    PtrArray<T> elements;
    CharString sourceFolder; // string lists: the folder of the source they stand in
    PtrArray<T> ahead;       // decoded ahead, for the next evaluation (payload_prefetch.h)
    // The payload's bytes in place: set by the parse before measureAhead (which looks them up
    // itself without), for decodeAhead.
    const char* aheadText = nullptr;
};

// Element count of an encoded list without decoding it: compressed payloads announce their
// decoded size in a header; plain hexadecimal takes two characters a byte. 0 when the text
// cannot be read.
int countEncodedElements(const DeferredPayload& payload, int32_t textLength, int elementSize);

template <class T>
int ListTypeExpressionAST<T>::getElementCount(double) {
    if constexpr (!kCountable) {
        return -1;
    } else {
        if (!textPayload.isPresent()) {
            return elements.count();
        }
        return countEncodedElements(textPayload, textLength, int(sizeof(T)));
    }
}

class KeyList : public AST {
public:
    // Called on the first key of a chain: releases the children of every key and gives the
    // whole chain back.
    void release() override;
    ~KeyList() override { releaseHeld(); }
    // Releases this key's own children (not the rest of its chain).
    void releaseHeld();

    ExpressionAST* keyTime = nullptr;
    ExpressionAST* value = nullptr;
    KeyList* next = nullptr;
};

// interpolate((t0, v0), (t1, v1), ...) and the keys a later parse adds to a property.
class InterpolateExpressionAST : public ExpressionAST {
public:
    void release() override;
    void accept(Visitor& visitor) override { visitor.visit(*this); }
    int isInterpolated() const override { return 1; }
    // The count of the key nearest to time (the later one on a tie); -1 without keys.
    int getElementCount(double time) override;

    // Appends a key (time and value owned from now on), taken from the owner's pools.
    void addKey(ExpressionAST* time, ExpressionAST* value);
    // Orders the key chain by key time.
    void sortKeys();
    // The time of a key as sortKeys orders it (the fractional-time rule applied).
    double keyTimeOf(const KeyList& key) const;

    KeyList* firstKey = nullptr;
    KeyList* lastKey = nullptr;
    int32_t keyCount = 0;
    int32_t fractionalTime = 0;
    double baseTime = 0.0;
};

// The number a key-time expression evaluates to at time 0; 0 for any other kind.
double evaluateKeyTime(ExpressionAST& keyTime);

class PropertyAST : public AST {
public:
    // A property referring to this one; heap cells, newest first.
    struct Referrer {
        ObjectAST* object;
        PropertyAST* property;
        Referrer* next;
    };

    void release() override;
    ~PropertyAST() override { releaseHeld(); }
    // Releases the value and frees the referrer records.
    void releaseHeld();

    // Replaces the value by a constant expression made from v. 1 for NUMBER, VECTOR, COLOR,
    // ACOLOR, MATRIX, TRANSFORM and OBJECTID; for any other kind 0, and the property is left
    // without a value (it then evaluates to UNKNOWN).
    int setValue(const Value& v);

    // Prepends a referrer record.
    void addReferrer(ObjectAST* object, PropertyAST* property);

    // Takes incoming's value as a definition at time (prevTime: the time before it): at the
    // same time (within 0.001) a plain value is replaced; otherwise the value becomes, or
    // already is, an interpolation that gets a key per definition. incoming keeps no value
    // (except its emptied interpolation when its keys were moved over).
    void mergeValue(PropertyAST& incoming, double prevTime, double time);
    // Whether a definition at time (prevTime before it) replaces the value instead of keying it.
    bool mergeReplacesValue(double prevTime, double time) const;

    CharString name;
    ExpressionAST* value = nullptr; // null: evaluates to UNKNOWN
    CharString sourceFile;
    int32_t line = 0;
    PropertyAST* next = nullptr;
    PropertyImpl* handle = nullptr;
    Referrer* referrers = nullptr;
    // Set only by the grammar, for a value it built without a reference, runtime value or
    // interpolation: the decoration has nothing to do there and skips it.
    bool plainValue = false;
};

class ObjectAST : public AST {
public:
    static constexpr int32_t kExcluded = 1;

    void release() override;
    ~ObjectAST() override { releaseHeld(); }
    // Releases every property.
    void releaseHeld();
    // release() at the parser's reset, just before its pools are cleared: the heap nodes
    // below are released, the pooled nodes without heap nodes below are left in use for the
    // pools' clear, the properties and the object go back to their pools.
    void releaseForPoolClear();

    // The property of that name (absent and empty names are equal), or null.
    PropertyAST* findProperty(const CharString& propertyName) const;
    // Merges p into the property of the same name (p is released) or puts it at the head of
    // the chain.
    void addProperty(PropertyAST* p, double prevTime, double time);
    // addProperty for every property of from, which keeps none.
    void mergeProperties(ObjectAST& from, double prevTime, double time);

    PropertyAST* firstProperty = nullptr;
    CharString type;
    CharString name;
    ObjectAST* previous = nullptr;
    ObjectAST* next = nullptr;
    ObjectImpl* handle = nullptr;
    int32_t flags = 0;

private:
    // A chain this long gets an index of its names, so that adding a property stays constant
    // time however many the object has.
    static constexpr int32_t kIndexFrom = 32;
    void buildPropertyIndex();

    // Valid while indexedHead is firstProperty: a chain changed other than by addProperty
    // is searched one by one until addProperty builds the index again.
    std::unique_ptr<PropertyNameIndex> m_propertyIndex;
    const PropertyAST* m_indexedHead = nullptr;
    int32_t m_addsSinceIndex = 0;
};

using ObjectNodeTable = Table<ObjectAST*, 100>;

// One parse's objects, chained in the order they were added, found by type and name and by
// name alone. Several objects of different types may share a name: the name map names the one
// added first, and when that one leaves, the next of that name in the chain takes its place.
class ProgramAST : public AST {
public:
    static constexpr uint32_t kTableSize = 10;
    static constexpr float kHighLoad = 0.8f;
    static constexpr float kLowLoad = 0.25f;

    ProgramAST() = default;
    ~ProgramAST() override;
    // Releases every object, the last first, then deletes the program.
    void release() override;
    // release() at the parser's reset, its pools cleared next (ObjectAST::releaseForPoolClear).
    void releaseForPoolClear();

    // Adds obj at the end of the chain, or merges its properties into the object of the same
    // type and name (obj is then released and the existing object appended to touched when
    // given). Returns the node that now holds the definitions.
    ObjectAST* addObject(ObjectAST* obj, double prevTime, double time,
                         ObjectNodeTable* touched = nullptr);
    // Takes obj out of the tables and the chain, and releases it.
    void removeObject(ObjectAST* obj);
    // The node of that name; null for a null name or when there is none.
    ObjectAST* findObject(const char* name) const;
    // Gives node a new name in the tables; returns its slot in the name map.
    uint32_t renameObject(ObjectAST* node, const CharString& newName);
    // Moves every object of other into this program (last added first), with the times of the
    // definitions; other is left empty.
    void mergeFrom(ProgramAST& other, double prevTime, double time, ObjectNodeTable* touched);

    ObjectKeySet objectSet{kTableSize, kHighLoad, kLowLoad};
    StringHashMap<ObjectAST*, StringKeys::Borrowed> nameMap{kTableSize, kHighLoad, kLowLoad};
    ObjectAST* lastObject = nullptr;
    int32_t objectCount = 0;

private:
    // The last first; with forPoolClear through ObjectAST::releaseForPoolClear.
    void releaseObjects(bool forPoolClear);
    void addName(ObjectAST* node);
    // Drops node's name-map entry when it holds it, passing the name on to another node of
    // the same name.
    void dropName(ObjectAST* node);

    // Names inserted while another node held them; while 0 no name is shared.
    int32_t m_sharedNames = 0;
};

} // namespace KUtils
