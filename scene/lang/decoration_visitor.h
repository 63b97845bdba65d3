// The pass after parsing that binds each property reference to the property node it names,
// records the referrer on that node, gives object references and runtime values the parser
// they find their objects through, and sorts the keys of interpolations. Evaluation relies on
// these bindings and never looks a property reference up by name.
#pragma once

#include "scene/lang/ast.h"

namespace KUtils {

class DecorationVisitor final : public Visitor {
public:
    // Set by the driver before any expression accepts the visitor; currentObject and
    // currentProperty name the property whose value is being walked.
    ProgramAST* program = nullptr;
    Parser* parser = nullptr;
    ObjectAST* currentObject = nullptr;
    PropertyAST* currentProperty = nullptr;

    // Decorates every property of every object of program, in program order. Throws
    // BadRefException for the first reference that names no object or no property.
    void decorateProgram();

    void visit(BinaryExpressionAST& node) override;
    void visit(NumberExpressionAST& node) override {}
    void visit(BuiltinFunctionAST& node) override;
    void visit(ListExpressionAST& node) override;
    void visit(PropertyReferenceAST& node) override;
    void visit(ArrayExpressionAST& node) override;
    void visit(InterpolateExpressionAST& node) override;
    void visit(NegatedExpressionAST& node) override;
    void visit(VectorExpressionAST& node) override;
    void visit(MatrixExpressionAST& node) override;
    void visit(AColorExpressionAST& node) override;
    void visit(TransformExpressionAST& node) override;
    void visit(TransformHexExpressionAST& node) override {}
    void visit(StringExpressionAST& node) override {}
    void visit(ObjectReferenceAST& node) override { node.objectFinder = parser; }
    void visit(ListTypeExpressionAST<Vector>& node) override {}
    void visit(ListTypeExpressionAST<int>& node) override {}
    void visit(ListTypeExpressionAST<Color>& node) override {}
    void visit(ListTypeExpressionAST<float>& node) override {}
    void visit(ListTypeExpressionAST<CharString>& node) override {}
    void visit(RuntimeValueAST& node) override { node.objectFinder = parser; }
    void visit(ObjectIDExpressionAST& node) override {}

private:
    void walk(ExpressionAST* node) {
        if (node) {
            node->accept(*this);
        }
    }
};

} // namespace KUtils
