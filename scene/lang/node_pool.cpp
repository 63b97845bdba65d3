/*
 * Builds the syntax tree's nodes out of per-class pools and tears those pools down together. Each
 * factory takes a node from its class's pool, which stamps this set as owner, then fills in the
 * fields and returns the raw pointer. A taken node may be a reused one with its old contents, so a
 * factory has to assign whatever must not carry over. Composite nodes are built bottom-up:
 * operands come first, because the parent works out its heapBelow flag from them at creation.
 * Clearing runs in two passes over the pools, since nodes in one pool can hold children from
 * another.
 */
#include "scene/lang/node_pool.h"

namespace KUtils {

namespace {

// A reused node that already holds this very string keeps it without reference traffic.
void shareString(CharString& field, const CharString& text) {
    // Compares the identity of the string records, not their characters: an equal text in a
    // different record is still assigned. Released nodes keep their strings, so the test often
    // succeeds for a source file name that many nodes share.
    if (field.record() != text.record()) {
        field = text;
    }
}

} // namespace

NumberExpressionAST* NodePoolSet::newNumber(double value) {
    NumberExpressionAST* node = pool<NumberExpressionAST>().take(this);
    node->value = value;
    return node;
}

StringExpressionAST* NodePoolSet::newString(const CharString& text, const CharString& sourceFile) {
    StringExpressionAST* node = pool<StringExpressionAST>().take(this);
    shareString(node->text, text);
    shareString(node->sourceFolder, sourceFile);
    // Written on every call because a reused node may last have served newLongString, which sets
    // 0.
    node->isInline = 1;
    return node;
}

StringExpressionAST* NodePoolSet::newLongString(const DeferredPayload& payload, int32_t length,
                                                const CharString& sourceFile) {
    StringExpressionAST* node = pool<StringExpressionAST>().take(this);
    shareString(node->sourceFolder, sourceFile);
    node->textPayload = payload;
    node->textLength = length;
    // With 0 the payload and length describe the text; node->text is not touched here and may
    // still hold the string of an earlier use.
    node->isInline = 0;
    return node;
}

VectorExpressionAST* NodePoolSet::newVector(int32_t valueKind, ExpressionAST* x, ExpressionAST* y,
                                            ExpressionAST* z) {
    VectorExpressionAST* node = pool<VectorExpressionAST>().take(this);
    node->valueKind = valueKind;
    node->child[0] = x;
    node->child[1] = y;
    node->child[2] = z;
    // True as soon as one operand reaches a heap node. It is assigned in both cases, so a reused
    // node cannot keep a stale true; replacing a child later does not update it.
    node->heapBelow = reachesHeapNodes(x) || reachesHeapNodes(y) || reachesHeapNodes(z);
    return node;
}

AColorExpressionAST* NodePoolSet::newAColor(ExpressionAST* r, ExpressionAST* g, ExpressionAST* b,
                                            ExpressionAST* a) {
    AColorExpressionAST* node = pool<AColorExpressionAST>().take(this);
    node->child[0] = r;
    node->child[1] = g;
    node->child[2] = b;
    node->child[3] = a;
    node->heapBelow =
        reachesHeapNodes(r) || reachesHeapNodes(g) || reachesHeapNodes(b) || reachesHeapNodes(a);
    return node;
}

MatrixExpressionAST* NodePoolSet::newMatrix(ExpressionAST* m0, ExpressionAST* m1,
                                            ExpressionAST* m2) {
    MatrixExpressionAST* node = pool<MatrixExpressionAST>().take(this);
    node->child[0] = m0;
    node->child[1] = m1;
    node->child[2] = m2;
    node->heapBelow = reachesHeapNodes(m0) || reachesHeapNodes(m1) || reachesHeapNodes(m2);
    return node;
}

NegatedExpressionAST* NodePoolSet::newNegated(ExpressionAST* operand) {
    NegatedExpressionAST* node = pool<NegatedExpressionAST>().take(this);
    node->operand = operand;
    node->heapBelow = reachesHeapNodes(operand);
    return node;
}

ObjectIDExpressionAST* NodePoolSet::newObjectID(uint64_t id) {
    ObjectIDExpressionAST* node = pool<ObjectIDExpressionAST>().take(this);
    node->objectId = id;
    return node;
}

ObjectReferenceAST* NodePoolSet::newObjectReference(const CharString& name) {
    ObjectReferenceAST* node = pool<ObjectReferenceAST>().take(this);
    shareString(node->objectName, name);
    // A reused node could still point at the finder and tracker of its earlier use.
    node->objectFinder = nullptr;
    node->tracker = nullptr;
    return node;
}

TransformExpressionAST* NodePoolSet::newTransform(ExpressionAST* matrix, ExpressionAST* offset) {
    TransformExpressionAST* node = pool<TransformExpressionAST>().take(this);
    node->matrix = matrix;
    node->offset = offset;
    node->heapBelow = reachesHeapNodes(matrix) || reachesHeapNodes(offset);
    return node;
}

BinaryExpressionAST* NodePoolSet::newBinary(ExpressionAST* left, ExpressionAST* right, int32_t op) {
    BinaryExpressionAST* node = pool<BinaryExpressionAST>().take(this);
    node->left = left;
    node->right = right;
    node->op = op;
    node->heapBelow = reachesHeapNodes(left) || reachesHeapNodes(right);
    return node;
}

TransformHexExpressionAST* NodePoolSet::newTransformHex(const DeferredPayload& payload,
                                                        int32_t length) {
    TransformHexExpressionAST* node = pool<TransformHexExpressionAST>().take(this);
    node->hasText = 1;
    node->textPayload = payload;
    node->textLength = length;
    return node;
}

InterpolateExpressionAST* NodePoolSet::newInterpolate() {
    InterpolateExpressionAST* node = pool<InterpolateExpressionAST>().take(this);
    // The three fields describe one empty key list and must stay in step: no first key, no last
    // key, count 0.
    node->firstKey = nullptr;
    node->lastKey = nullptr;
    node->keyCount = 0;
    return node;
}

KeyList* NodePoolSet::newKeyList() {
    KeyList* node = pool<KeyList>().take(this);
    node->keyTime = nullptr;
    node->value = nullptr;
    node->next = nullptr;
    return node;
}

PropertyAST* NodePoolSet::newProperty(const CharString& name, ExpressionAST* value,
                                      const CharString& sourceFile, int32_t line) {
    PropertyAST* node = pool<PropertyAST>().take(this);
    shareString(node->name, name);
    node->value = value;
    shareString(node->sourceFile, sourceFile);
    node->line = line;
    // Links and cached state start empty, otherwise a reused property would still be chained to
    // its former neighbours.
    node->next = nullptr;
    node->handle = nullptr;
    node->referrers = nullptr;
    node->plainValue = false;
    return node;
}

ObjectAST* NodePoolSet::newObject() {
    ObjectAST* node = pool<ObjectAST>().take(this);
    node->firstProperty = nullptr;
    node->previous = nullptr;
    node->next = nullptr;
    node->handle = nullptr;
    // Type and name survive reuse, but flags of an earlier object must not leak into the new one.
    node->flags = 0;
    return node;
}

void NodePoolSet::clear() {
    // Reverse of the declaration order.
    auto inReverse = [this](auto&& step) {
        // A newly pooled class needs a step here as well as its place in the tuple; without one,
        // its nodes would not hand back their children in the first pass.
        step(pool<ObjectAST>());
        step(pool<PropertyAST>());
        step(pool<KeyList>());
        step(pool<InterpolateExpressionAST>());
        step(pool<TransformHexExpressionAST>());
        step(pool<TransformExpressionAST>());
        step(pool<ObjectReferenceAST>());
        step(pool<ObjectIDExpressionAST>());
        step(pool<BinaryExpressionAST>());
        step(pool<NegatedExpressionAST>());
        step(pool<MatrixExpressionAST>());
        step(pool<VectorExpressionAST>());
        step(pool<AColorExpressionAST>());
        step(pool<NumberExpressionAST>());
        step(pool<StringExpressionAST>());
    };
    // Handing back a child writes the free-list link inside that child, so its block must still
    // exist. Take a vector in use with a negated child: the negated pool comes earlier in this
    // order, so in a single pass the child's block would be gone before the vector let go of it.
    inReverse([](auto& pool) { pool.releaseHeld(); });
    // Also resets each free list and in-use count, so the set can hand out nodes again and a
    // second clear finds nothing to release.
    inReverse([](auto& pool) { pool.freeBlocks(); });
}

} // namespace KUtils
