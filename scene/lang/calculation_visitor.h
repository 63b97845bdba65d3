// Evaluation of property expressions: a CalculationVisitor walks one expression tree at one
// time and leaves its value on top of its stack. Every evaluation gets a fresh visitor.
#pragma once

#include "core/char_string.h"
#include "scene/lang/ast.h"
#include "scene/lang/value.h"
#include "scene/lang/value_arithmetic.h"
#include "scene/lang/value_stack.h"

#include <vector>

namespace KUtils {

// What evaluation needs of the parser that owns a tree. Objects named by object references
// and runtime values are looked up when evaluated, since a later parse may define them.
class SceneEvaluationHost {
public:
    // The object of that name known to parser (the one the decoration pass stored in the
    // node, possibly null); null when there is none.
    virtual Object* findObject(Parser* parser, const CharString& name) = 0;
    // The value of runtime.propertyName on runtime.object at time, with stepKeys; false when
    // the object is null, has no such property or its evaluation fails.
    virtual bool evaluateRuntimeValue(const RuntimeValue& runtime, double time, int stepKeys,
                                      Value& out) = 0;

protected:
    ~SceneEvaluationHost() = default;
};

class CalculationVisitor final : public Visitor, public RuntimeValueResolver {
public:
    // The tolerance within which a time counts as a key's time.
    static constexpr double kKeyTimeTolerance = 1e-7;
    // Nested visits one thread may have under way; deeper evaluations fail instead of
    // exhausting the stack (reference chains are unbounded, unlike a single tree).
    static constexpr int kMaxNesting = 2000;

    CalculationVisitor() = default;
    explicit CalculationVisitor(SceneEvaluationHost* host) : m_host(host) {}
    CalculationVisitor(const CalculationVisitor&) = delete;
    CalculationVisitor& operator=(const CalculationVisitor&) = delete;

    void setTime(double time) { m_time = time; }
    void setStepKeys(int stepKeys) { m_stepKeys = stepKeys; }
    double time() const { return m_time; }
    int stepKeys() const { return m_stepKeys; }

    // A copy of the value on top of the stack; UNKNOWN when it is empty.
    Value topValue() const;
    // The value on top of the stack, moved off it; UNKNOWN when it is empty.
    Value takeTopValue() { return take(); }
    size_t stackSize() const { return m_stack.size(); }

    void visit(BinaryExpressionAST& node) override;
    void visit(NumberExpressionAST& node) override;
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
    void visit(TransformHexExpressionAST& node) override;
    void visit(StringExpressionAST& node) override;
    void visit(ObjectReferenceAST& node) override;
    void visit(ListTypeExpressionAST<Vector>& node) override;
    void visit(ListTypeExpressionAST<int>& node) override;
    void visit(ListTypeExpressionAST<Color>& node) override;
    void visit(ListTypeExpressionAST<float>& node) override;
    void visit(ListTypeExpressionAST<CharString>& node) override;
    void visit(RuntimeValueAST& node) override;
    void visit(ObjectIDExpressionAST& node) override;

    // left op right, runtime values among the operands resolved at this visitor's time.
    void applyOperator(Value& result, int op, const Value& left, const Value& right);

    bool resolveRuntimeValue(const RuntimeValue& runtime, Value& out) override;

private:
    // Evaluates node and takes its result off the stack.
    Value evaluate(ExpressionAST& node);
    Value take();
    void push(Value&& v) { m_stack.push_back(std::move(v)); }

    double m_time = 0.0;
    int m_stepKeys = 0;
    ValueStack<8> m_stack; // most evaluations need a few places
    SceneEvaluationHost* m_host = nullptr;
};

// Evaluates a property's value expression at time into out (UNKNOWN without one). On failure
// returns false with the cause in message and out unchanged; nothing is thrown but the
// allocation failures of the node pools. A property whose value depends on itself fails,
// also when the loop runs through runtime values and so through fresh visitors.
bool evaluatePropertyValue(PropertyAST& property, double time, int stepKeys,
                           SceneEvaluationHost* host, Value& out, CharString& message);

} // namespace KUtils
