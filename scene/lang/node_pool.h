// Storage of the syntax tree: per-class node pools that hand out nodes from blocks of 1000,
// take released nodes back on a free list (last released, first reused) and free all blocks at
// once when the parser is reset; holders that keep half-built nodes from leaking when a parse
// fails; and the sequences in which the grammar gathers the elements of typed list literals.
#pragma once

#include "core/char_string.h"
#include "core/ptr_array.h"
#include "core/sequence_st.h"
#include "scene/lang/ast.h"

#include <array>
#include <cstdint>
#include <new>
#include <tuple>
#include <utility>

namespace KUtils {

// A pooled node: the class followed by the link of its pool's free list.
template <class X>
class PoolElement : public X {
public:
    PoolElement* link = nullptr;
};

// The strings a pooled node keeps once it holds no children: the only members of a pooled
// class that need releasing. A block is torn down by releasing these and freeing its storage,
// without running the elements' destructors, so a pooled class must keep to this list: any
// other member that needs destruction must be let go by its releaseHeld and by release.
inline std::array<CharString*, 0> heldStrings(AST&) {
    return {};
}
inline std::array<CharString*, 2> heldStrings(StringExpressionAST& node) {
    return {&node.sourceFolder, &node.text};
}
inline std::array<CharString*, 1> heldStrings(ObjectReferenceAST& node) {
    return {&node.objectName};
}
inline std::array<CharString*, 2> heldStrings(PropertyAST& node) {
    return {&node.name, &node.sourceFile};
}
inline std::array<CharString*, 2> heldStrings(ObjectAST& node) {
    return {&node.type, &node.name};
}

// Element storage for pools: raw blocks. A pool constructs an element when it first hands it
// out, so a new block is not written through before its elements are used, and never has the
// sequence destroy them: it releases what its elements hold itself.
template <class T>
struct PoolBlockAllocator {
    using Element = T;
    using CounterType = IntCounter;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    static T* allocateElements(int n) {
        return static_cast<T*>(::operator new(sizeof(T) * size_t(n)));
    }
    static void freeElements(T* elements) noexcept { ::operator delete(elements); }
};

// A fresh element of blocks, value-initialised; the lines a few elements on are fetched for
// writing, as they are soon handed out too.
template <class T, class Blocks>
T* constructFreshElement(Blocks& blocks) {
    void* storage = blocks.allocate(1);
    __builtin_prefetch(static_cast<char*>(storage) + 2 * 64, 1);
    return new (storage) T();
}

template <class X>
class NodePool {
public:
    static constexpr int kBlockSize = 1000;
    using Blocks = SequenceST<PoolElement<X>, kBlockSize, 0, PoolBlockAllocator<PoolElement<X>>>;

    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() { clear(); }

    // A released node when there is one, else a fresh element of the blocks (a new block of
    // 1000 when the current one is full). The node's fields are as it was left.
    PoolElement<X>* take(NodePoolSet* owner) {
        PoolElement<X>* node = m_freeHead;
        if (node) {
            m_freeHead = node->link;
        } else {
            node = constructFreshElement<PoolElement<X>>(m_blocks);
        }
        ++m_inUse;
        node->link = nullptr;
        node->owner = owner;
        return node;
    }

    // The node becomes the head of the free list; it keeps its strings.
    void giveBack(X* node) {
        auto* element = static_cast<PoolElement<X>*>(node);
        --m_inUse;
        element->link = m_freeHead;
        m_freeHead = element;
    }

    // Ends every element of every block (what the elements still hold is released) and
    // frees the blocks.
    void clear() {
        releaseHeld();
        freeBlocks();
    }

    // The first half of clear: nodes still in use give back what they hold (children to
    // their pools), while every block of every pool is still there. Released nodes hold no
    // children, so a pool with none in use is not walked.
    void releaseHeld() {
        if constexpr (requires(X & x) { x.releaseHeld(); }) {
            if (m_inUse > 0) {
                m_blocks.forEach([](PoolElement<X>& element) { element.releaseHeld(); });
            }
        }
    }

    // The second half: the elements' strings are released and the blocks freed.
    void freeBlocks() {
        releaseStrings();
        m_blocks.freeAll();
        m_freeHead = nullptr;
        m_inUse = 0;
    }

    int32_t inUse() const { return m_inUse; }
    const PoolElement<X>* freeHead() const { return m_freeHead; }
    const Blocks& blocks() const { return m_blocks; }

private:
    // Each string record is touched here for the first time in a long while: the records a few
    // elements ahead are fetched while the current ones are released.
    void releaseStrings() {
        using Strings = decltype(heldStrings(std::declval<X&>()));
        if constexpr (Strings().size() > 0) {
            constexpr int32_t kAhead = 8;
            for (auto* block = m_blocks.firstBlock(); block; block = block->next) {
                PoolElement<X>* elements = block->elements;
                const int32_t used = block->used;
                for (int32_t i = 0; i < used; ++i) {
                    if (i + kAhead < used) {
                        for (CharString* text : heldStrings(elements[i + kAhead])) {
                            __builtin_prefetch(text->record(), 1);
                        }
                    }
                    for (CharString* text : heldStrings(elements[i])) {
                        text->release();
                    }
                }
            }
        }
    }

    PoolElement<X>* m_freeHead = nullptr;
    int32_t m_inUse = 0;
    Blocks m_blocks;
};

// One per parser: the pools of the frequent node classes. Every node it hands out has it as
// its owner.
class NodePoolSet {
public:
    NodePoolSet() = default;
    NodePoolSet(const NodePoolSet&) = delete;
    NodePoolSet& operator=(const NodePoolSet&) = delete;
    ~NodePoolSet() { clear(); }

    template <class X>
    NodePool<X>& pool() {
        return std::get<NodePool<X>>(m_pools);
    }

    NumberExpressionAST* newNumber(double value);
    StringExpressionAST* newString(const CharString& text, const CharString& sourceFile);
    // The text stays in the source; it is read when first evaluated.
    StringExpressionAST* newLongString(const DeferredPayload& payload, int32_t length,
                                       const CharString& sourceFile);
    VectorExpressionAST* newVector(int32_t valueKind, ExpressionAST* x, ExpressionAST* y,
                                   ExpressionAST* z);
    AColorExpressionAST* newAColor(ExpressionAST* r, ExpressionAST* g, ExpressionAST* b,
                                   ExpressionAST* a);
    MatrixExpressionAST* newMatrix(ExpressionAST* m0, ExpressionAST* m1, ExpressionAST* m2);
    NegatedExpressionAST* newNegated(ExpressionAST* operand);
    BinaryExpressionAST* newBinary(ExpressionAST* left, ExpressionAST* right, int32_t op);
    ObjectIDExpressionAST* newObjectID(uint64_t id);
    ObjectReferenceAST* newObjectReference(const CharString& name);
    TransformExpressionAST* newTransform(ExpressionAST* matrix, ExpressionAST* offset);
    TransformHexExpressionAST* newTransformHex(const DeferredPayload& payload, int32_t length);
    // Keeps the fractional-time flag and base time the node had; callers set them.
    InterpolateExpressionAST* newInterpolate();
    KeyList* newKeyList();
    PropertyAST* newProperty(const CharString& name, ExpressionAST* value,
                             const CharString& sourceFile, int32_t line);
    // Keeps type and name; the grammar assigns them.
    ObjectAST* newObject();

    // Tears every pool down, objects first and strings last. Nodes still in use first hand
    // their children back while all blocks still exist, so a child that was released into a
    // pool already torn down (a nested interpolation inside a key) is never touched after its
    // block went. Run after the program was released.
    void clear();

private:
    // In this order; cleared in reverse.
    std::tuple<NodePool<StringExpressionAST>, NodePool<NumberExpressionAST>,
               NodePool<AColorExpressionAST>, NodePool<VectorExpressionAST>,
               NodePool<MatrixExpressionAST>, NodePool<NegatedExpressionAST>,
               NodePool<BinaryExpressionAST>, NodePool<ObjectIDExpressionAST>,
               NodePool<ObjectReferenceAST>, NodePool<TransformExpressionAST>,
               NodePool<TransformHexExpressionAST>, NodePool<InterpolateExpressionAST>,
               NodePool<KeyList>, NodePool<PropertyAST>, NodePool<ObjectAST>>
        m_pools;
};

// Holds a node being built; releases it unless ownership was passed on.
template <class T>
class NodeHolder {
public:
    NodeHolder() = default;
    explicit NodeHolder(T* node) : m_node(node), m_owned(node ? 1 : 0) {}
    NodeHolder(const NodeHolder&) = delete;
    NodeHolder& operator=(const NodeHolder&) = delete;
    ~NodeHolder() { reset(); }

    // Releases an owned node; the holder is empty afterwards.
    void reset() {
        if (m_owned && m_node) {
            m_node->release();
        }
        m_node = nullptr;
        m_owned = 0;
    }
    void reset(T* node) {
        reset();
        m_node = node;
        m_owned = node ? 1 : 0;
    }

    // The node was attached to its parent or handed on: it is no longer released here.
    T* disown() {
        m_owned = 0;
        return m_node;
    }

    T* get() const { return m_node; }
    T* operator->() const { return m_node; }
    bool owned() const { return m_owned != 0; }

private:
    T* m_node = nullptr;
    int32_t m_owned = 0;
};

// The elements of one written-out typed list, gathered while it is parsed. The blocks are kept
// from one list to the next.
template <class T>
class ElementSequence {
public:
    static constexpr int kBlockSize = 1000;

    // Empties the sequence for the next list, keeping its blocks.
    void restart() { m_elements.recycleBlocks(); }
    void add(const T& element) { *m_elements.allocate(1) = element; }
    int32_t count() const { return m_elements.total(); }
    // A new shared array of exactly count() elements, in the order added.
    PtrArray<T> toArray() const {
        PtrArray<T> array = PtrArray<T>::make(count());
        T* out = array.data();
        if (out) {
            m_elements.forEach([&out](const T& element) { *out++ = element; });
        }
        return array;
    }
    const SequenceST<T, kBlockSize>& sequence() const { return m_elements; }

private:
    SequenceST<T, kBlockSize> m_elements;
};

} // namespace KUtils
