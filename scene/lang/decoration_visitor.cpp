/*
 * Walks the value expressions of a program's properties and binds each property reference to the
 * node it names. decorateProgram records the current object and property, then walk sends each
 * node to its visit overload, which walks the children in turn. The reference overload reads those
 * two fields to tell the target who refers to it, so they must be set before a walk begins. An
 * unresolved name throws and ends the pass, leaving earlier bindings in place.
 */
#include "scene/lang/decoration_visitor.h"

#include "scene/lang/scene_exceptions.h"

namespace KUtils {

namespace {

// Byte for byte; a missing name matches only a missing name.
bool sameName(const CharString& a, const CharString& b) {
    if (!a.ptr() || !b.ptr()) {
        return !a.ptr() && !b.ptr();
    }
    return a == b;
}

} // namespace

void DecorationVisitor::decorateProgram() {
    if (!program) {
        return;
    }
    // The chain runs from the last object added back through previous.
    ObjectAST* first = program->lastObject;
    while (first && first->previous) {
        first = first->previous;
    }
    for (ObjectAST* object = first; object; object = object->next) {
        currentObject = object;
        for (PropertyAST* property = object->firstProperty; property; property = property->next) {
            // A property skipped here can still be the target of a reference, since the lookup
            // goes through the whole property list.
            if (property->plainValue) {
                continue;
            }
            currentProperty = property;
            walk(property->value);
        }
    }
}

void DecorationVisitor::visit(BinaryExpressionAST& node) {
    // A chain of terms in a loop, in the order the recursion would take.
    std::vector<BinaryExpressionAST*> chain;
    node.leftChain(chain);
    // The last entry is the innermost node: for (a + b) + c the chain is the outer node, then a +
    // b, so a is walked first, then b, then c.
    walk(chain.back()->left);
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        walk((*at)->right);
    }
}

void DecorationVisitor::visit(BuiltinFunctionAST& node) {
    // Arguments from kMaxArguments on are not walked, even if the count is larger.
    for (int i = 0; i < node.argumentCount && i < BuiltinFunctionAST::kMaxArguments; ++i) {
        walk(node.arguments[i]);
    }
}

void DecorationVisitor::visit(ListExpressionAST& node) {
    for (ListExpressionAST::ItemCell* cell = node.firstItem; cell; cell = cell->next) {
        walk(cell->child);
    }
}

void DecorationVisitor::visit(PropertyReferenceAST& node) {
    ObjectAST* object = program ? program->findObject(node.objectName.ptr()) : nullptr;
    if (!object) {
        throw BadRefException(CharString("Could not find ") + node.objectName +
                              CharString(" object."));
    }
    PropertyAST* found = nullptr;
    // Where names repeat, the first property in the list wins.
    for (PropertyAST* p = object->firstProperty; p && !found; p = p->next) {
        if (sameName(p->name, node.propertyName)) {
            found = p;
        }
    }
    if (!found) {
        throw BadRefException(CharString("Could not find ") + node.propertyName +
                              CharString(" property of object ") + node.objectName);
    }
    // Both lookups have succeeded by now, so a failed reference changes neither node.
    node.resolved = found;
    found->addReferrer(currentObject, currentProperty);
}

void DecorationVisitor::visit(ArrayExpressionAST& node) {
    walk(node.base);
    for (ExpressionAST* index : node.indices) {
        walk(index);
    }
}

void DecorationVisitor::visit(InterpolateExpressionAST& node) {
    for (KeyList* key = node.firstKey; key; key = key->next) {
        walk(key->keyTime);
        walk(key->value);
    }
    // Sorting waits until the keys are walked, so references in key times are already bound.
    node.sortKeys();
}

void DecorationVisitor::visit(NegatedExpressionAST& node) {
    walk(node.operand);
}

void DecorationVisitor::visit(VectorExpressionAST& node) {
    for (ExpressionAST* c : node.child) {
        walk(c);
    }
}

void DecorationVisitor::visit(MatrixExpressionAST& node) {
    for (ExpressionAST* c : node.child) {
        walk(c);
    }
}

void DecorationVisitor::visit(AColorExpressionAST& node) {
    for (ExpressionAST* c : node.child) {
        walk(c);
    }
}

void DecorationVisitor::visit(TransformExpressionAST& node) {
    walk(node.matrix);
    walk(node.offset);
}

} // namespace KUtils
