/*
 * Visits the property references inside an expression tree and uses that walk to maintain the two
 * sides of a binding. One side is the resolved pointer in the reference, the other the referrer
 * record on the property it points at. Dropping records finds the target properties through the
 * resolved pointers, so it has to run before those pointers are cleared and while the targets
 * still exist.
 */
#include "scene/lang/reference_walk.h"

namespace KUtils {

namespace {

// Descends through every node kind that holds child expressions and hands each property reference
// to the callback. The kinds with empty visits end the descent.
class ReferenceWalker final : public Visitor {
public:
    explicit ReferenceWalker(const std::function<void(PropertyReferenceAST&)>& f) : m_f(f) {}

    // Accepts null, so the visits can pass on optional children unchecked.
    void walk(ExpressionAST* node) {
        if (node) {
            node->accept(*this);
        }
    }

    void visit(BinaryExpressionAST& node) override {
        // A chain of terms in a loop, in the order the recursion would take.
        std::vector<BinaryExpressionAST*> chain;
        node.leftChain(chain);
        // The last chain entry is the innermost node. For a + b + c the chain holds (a + b) + c,
        // then a + b: the walk takes a from the innermost left side, then b and c as the right
        // sides from the inside out. Long sums therefore add no stack depth per term.
        walk(chain.back()->left);
        for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
            walk((*at)->right);
        }
    }
    void visit(NumberExpressionAST&) override {}
    void visit(BuiltinFunctionAST& node) override {
        for (int i = 0; i < node.argumentCount && i < BuiltinFunctionAST::kMaxArguments; ++i) {
            walk(node.arguments[i]);
        }
    }
    void visit(ListExpressionAST& node) override {
        for (ListExpressionAST::ItemCell* cell = node.firstItem; cell; cell = cell->next) {
            walk(cell->child);
        }
    }
    void visit(PropertyReferenceAST& node) override { m_f(node); }
    void visit(ArrayExpressionAST& node) override {
        walk(node.base);
        for (ExpressionAST* index : node.indices) {
            walk(index);
        }
    }
    void visit(InterpolateExpressionAST& node) override {
        for (KeyList* key = node.firstKey; key; key = key->next) {
            walk(key->keyTime);
            walk(key->value);
        }
    }
    void visit(NegatedExpressionAST& node) override { walk(node.operand); }
    void visit(VectorExpressionAST& node) override {
        for (ExpressionAST* c : node.child) {
            walk(c);
        }
    }
    void visit(MatrixExpressionAST& node) override {
        for (ExpressionAST* c : node.child) {
            walk(c);
        }
    }
    void visit(AColorExpressionAST& node) override {
        for (ExpressionAST* c : node.child) {
            walk(c);
        }
    }
    void visit(TransformExpressionAST& node) override {
        walk(node.matrix);
        walk(node.offset);
    }
    void visit(TransformHexExpressionAST&) override {}
    void visit(StringExpressionAST&) override {}
    void visit(ObjectReferenceAST&) override {}
    void visit(ListTypeExpressionAST<Vector>&) override {}
    void visit(ListTypeExpressionAST<int>&) override {}
    void visit(ListTypeExpressionAST<Color>&) override {}
    void visit(ListTypeExpressionAST<float>&) override {}
    void visit(ListTypeExpressionAST<CharString>&) override {}
    void visit(RuntimeValueAST&) override {}
    void visit(ObjectIDExpressionAST&) override {}

private:
    // Held by reference, so the callback must outlive the walker; forEachPropertyReference keeps
    // both within one call.
    const std::function<void(PropertyReferenceAST&)>& m_f;
};

} // namespace

void forEachPropertyReference(ExpressionAST* expression,
                              const std::function<void(PropertyReferenceAST&)>& f) {
    ReferenceWalker walker(f);
    walker.walk(expression);
}

void removeReferrers(PropertyAST& target, const PropertyAST* referring) {
    // link points at the pointer that leads to the current cell, either the list head or a next
    // field, so unlinking the first cell needs no special case.
    PropertyAST::Referrer** link = &target.referrers;
    while (PropertyAST::Referrer* cell = *link) {
        if (cell->property == referring) {
            *link = cell->next;
            // The list owns its cells. link stays where it is after a removal, because it already
            // leads to the following cell, which may match as well.
            delete cell;
        } else {
            link = &cell->next;
        }
    }
}

void dropReferrerRecordsOf(PropertyAST& referring) {
    forEachPropertyReference(referring.value, [&referring](PropertyReferenceAST& reference) {
        // An unbound reference left no record. When two references share a target, the first
        // removes all the records and the second finds none.
        if (reference.resolved) {
            removeReferrers(*reference.resolved, &referring);
        }
    });
}

// Changes the references alone; the referrer records on target stay as they are.
void unbindReferencesTo(PropertyAST& referring, const PropertyAST* target) {
    forEachPropertyReference(referring.value, [target](PropertyReferenceAST& reference) {
        if (reference.resolved == target) {
            reference.resolved = nullptr;
        }
    });
}

} // namespace KUtils
