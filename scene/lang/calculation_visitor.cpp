#include "scene/lang/calculation_visitor.h"

#include "scene/lang/builtin_functions.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/testing/calculation_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace KUtils {

namespace {

// Evaluations re-enter each other through property references, indexing and runtime values,
// the last through fresh visitors; what is under way on this thread is kept here.
struct EvaluationNesting {
    int depth = 0;
    // Property nodes and index expressions being evaluated, each with the number of times it
    // is under way: meeting one again at the same time and key mode means its value depends on
    // itself. The first few stand in a short array scanned in place (an evaluation rarely
    // nests deeper, and a set would allocate for each); the rest go in a set, not a scan: a
    // chain of references is up to kMaxNesting long.
    static constexpr int kNear = 8;
    struct Entry {
        const void* node;
        int count;
    };
    Entry near[kNear];
    int nearCount = 0;
    std::unordered_map<const void*, int> active;

    Entry* findNear(const void* node) {
        for (int i = 0; i < nearCount; ++i) {
            if (near[i].node == node) {
                return &near[i];
            }
        }
        return nullptr;
    }
    bool contains(const void* node) {
        return findNear(node) || (!active.empty() && active.count(node) != 0);
    }
    void enter(const void* node) {
        if (Entry* e = findNear(node)) {
            ++e->count;
        } else if (const auto at = active.empty() ? active.end() : active.find(node);
                   at != active.end()) {
            ++at->second;
        } else if (nearCount < kNear) {
            near[nearCount++] = Entry{node, 1};
        } else {
            active.emplace(node, 1);
        }
    }
    void leave(const void* node) {
        if (Entry* e = findNear(node)) {
            if (--e->count == 0) {
                *e = near[--nearCount];
            }
            return;
        }
        const auto at = active.find(node);
        if (--at->second == 0) {
            active.erase(at);
        }
    }
};

thread_local EvaluationNesting t_nesting;

[[noreturn]] void throwNestedTooDeeply() {
    throw InvalidOpException(CharString("Expression nested too deeply."));
}

bool isActive(const void* node) {
    return t_nesting.contains(node);
}

class ActiveScope {
public:
    explicit ActiveScope(const void* node) : m_node(node) { t_nesting.enter(node); }
    ~ActiveScope() { t_nesting.leave(m_node); }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

private:
    const void* m_node;
};

class DepthScope {
public:
    DepthScope() {
        if (t_nesting.depth >= CalculationVisitor::kMaxNesting) {
            throwNestedTooDeeply();
        }
        ++t_nesting.depth;
    }
    ~DepthScope() { --t_nesting.depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

bool g_depthLookahead = true;
bool g_numbersInPlace = true;

// The reference targets met on one look down a path: at most one per nesting level, so a fixed
// table of twice that many slots, emptied by a new stamp instead of being cleared.
class PathTargets {
public:
    void restart() {
        if (++m_stamp == 0) {
            std::fill(std::begin(m_stamps), std::end(m_stamps), 0u);
            m_stamp = 1;
        }
    }
    // False when target was met already on this path.
    bool insert(const void* target) {
        size_t slot = (reinterpret_cast<uintptr_t>(target) >> 4) * 0x9E3779B97F4A7C15ull >> 52;
        for (;; slot = (slot + 1) % kSlots) {
            if (m_stamps[slot] != m_stamp) {
                m_stamps[slot] = m_stamp;
                m_keys[slot] = target;
                return true;
            }
            if (m_keys[slot] == target) {
                return false;
            }
        }
    }

private:
    static constexpr size_t kSlots = 4096; // 2^12, the hash's width
    static_assert(kSlots >= 2 * CalculationVisitor::kMaxNesting);
    const void* m_keys[kSlots] = {};
    uint32_t m_stamps[kSlots] = {};
    uint32_t m_stamp = 0;
};

thread_local PathTargets t_pathTargets;

// Walks, without recursion, the path an evaluation of expression takes before anything else
// can happen (the first operand of each node, into the value of each reference), counting
// nesting as evaluate() does from depth, and throws the nesting failure when that path alone
// goes deeper than the limit: the recursion would fail there too, after descending thousands
// of frames and unwinding them again. Stops without a verdict at anything that could fail
// first (an unbound or circular reference) or that has no first operand.
// The first operand an evaluation of a node takes, and for a reference its target.
class FirstOperand final : public Visitor {
public:
    ExpressionAST* next = nullptr;
    PropertyReferenceAST* reference = nullptr;

    void visit(BinaryExpressionAST& node) override {
        BinaryExpressionAST* binary = &node;
        while (BinaryExpressionAST* inner = binary->left ? binary->left->asBinary() : nullptr) {
            binary = inner; // a chain is walked in a loop: its first term is one level down
        }
        next = binary->left;
    }
    void visit(NegatedExpressionAST& node) override { next = node.operand; }
    void visit(VectorExpressionAST& node) override { next = node.child[0]; }
    void visit(PropertyReferenceAST& node) override { reference = &node; }
    void visit(NumberExpressionAST&) override {}
    void visit(BuiltinFunctionAST&) override {}
    void visit(ListExpressionAST&) override {}
    void visit(ArrayExpressionAST&) override {}
    void visit(InterpolateExpressionAST&) override {}
    void visit(MatrixExpressionAST&) override {}
    void visit(AColorExpressionAST&) override {}
    void visit(TransformExpressionAST&) override {}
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
};

void throwWhenTheFirstPathIsTooDeep(ExpressionAST* expression, int depth) {
    t_pathTargets.restart();
    for (ExpressionAST* node = expression; node;) {
        if (depth >= CalculationVisitor::kMaxNesting) {
            throwNestedTooDeeply();
        }
        ++depth;
        FirstOperand first;
        node->accept(first);
        if (first.reference) {
            PropertyAST* target = first.reference->resolved;
            if (!target || isActive(target) || !t_pathTargets.insert(target)) {
                return;
            }
            first.next = target->value;
        }
        node = first.next;
    }
}

CharString circularReference(const CharString& name) {
    return CharString("\"") + name + CharString("\": circular reference.");
}

CharString qualifiedName(const CharString& objectName, const CharString& propertyName) {
    return objectName + CharString(".") + propertyName;
}

// A copy that shares nothing with the node, so values may leave the parser's thread.
CharString ownCopy(const CharString& s) {
    CharString copy;
    copy.assignN(s.ptr(), s.length());
    return copy;
}

Value unknownValue() {
    return Value();
}

} // namespace

Value CalculationVisitor::topValue() const {
    return m_stack.empty() ? Value() : m_stack.back();
}

Value CalculationVisitor::take() {
    // A visit that pushed nothing (a built-in function id without a function) leaves the
    // stack short; its parent then reads UNKNOWN.
    if (m_stack.empty()) {
        return Value();
    }
    Value v = std::move(m_stack.back());
    m_stack.pop_back();
    return v;
}

Value CalculationVisitor::evaluate(ExpressionAST& node) {
    // A number is read in place: its visit would push the value only for it to be taken back.
    if (const NumberExpressionAST* number = g_numbersInPlace ? node.asNumber() : nullptr) {
        if (t_nesting.depth >= kMaxNesting) {
            throwNestedTooDeeply();
        }
        return Value(number->value);
    }
    const size_t before = m_stack.size();
    {
        DepthScope depth;
        node.accept(*this);
    }
    if (m_stack.size() <= before) {
        return unknownValue();
    }
    return take();
}

void CalculationVisitor::applyOperator(Value& result, int op, const Value& left,
                                       const Value& right) {
    KUtils::applyOperator(result, op, left, right, this);
}

bool CalculationVisitor::resolveRuntimeValue(const RuntimeValue& runtime, Value& out) {
    if (!m_host || !runtime.object) {
        return false;
    }
    return m_host->evaluateRuntimeValue(runtime, m_time, m_stepKeys, out);
}

void CalculationVisitor::visit(BinaryExpressionAST& node) {
    if (!node.left || !node.left->asBinary()) {
        Value left = node.left ? evaluate(*node.left) : Value();
        Value right = node.right ? evaluate(*node.right) : Value();
        Value result;
        applyOperator(result, node.op, left, right);
        push(std::move(result));
        return;
    }
    // A chain of terms: from its first term up, in the order the recursion would take.
    std::vector<BinaryExpressionAST*> chain;
    node.leftChain(chain);
    ExpressionAST* first = chain.back()->left;
    Value total = first ? evaluate(*first) : Value();
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        Value right = (*at)->right ? evaluate(*(*at)->right) : Value();
        Value result;
        applyOperator(result, (*at)->op, total, right);
        total = std::move(result);
    }
    push(std::move(total));
}

void CalculationVisitor::visit(NumberExpressionAST& node) {
    push(Value(node.value));
}

void CalculationVisitor::visit(BuiltinFunctionAST& node) {
    Value arguments[2];
    const int count = std::min(node.argumentCount, int(BuiltinFunctionAST::kMaxArguments));
    for (int i = 0; i < count; ++i) {
        Value v = node.arguments[i] ? evaluate(*node.arguments[i]) : Value();
        if (i < 2) {
            arguments[i] = std::move(v);
        }
    }
    Value result;
    if (callBuiltinFunction(result, node, arguments[0], arguments[1], m_time)) {
        push(std::move(result));
    }
}

void CalculationVisitor::visit(ListExpressionAST& node) {
    PtrArray<Value> items = PtrArray<Value>::make(node.itemCount);
    int i = 0;
    for (ListExpressionAST::ItemCell* cell = node.firstItem; cell; cell = cell->next, ++i) {
        Value v = cell->child ? evaluate(*cell->child) : Value();
        if (i < items.count()) {
            items[i] = std::move(v);
        }
    }
    push(Value(items));
}

void CalculationVisitor::visit(PropertyReferenceAST& node) {
    PropertyAST* target = node.resolved;
    if (!target) {
        throw BadRefException(CharString("Could not find ") + node.propertyName +
                              CharString(" property of object ") + node.objectName);
    }
    if (isActive(target)) {
        throw InvalidOpException(
            circularReference(qualifiedName(node.objectName, node.propertyName)));
    }
    if (!target->value) {
        push(Value());
        return;
    }
    ActiveScope active(target);
    push(evaluate(*target->value));
}

void CalculationVisitor::visit(ArrayExpressionAST& node) {
    ExpressionAST* current = node.base;
    for (ExpressionAST* indexExpression : node.indices) {
        Value index = indexExpression ? evaluate(*indexExpression) : Value();
        if (index.getType() != ValueType::NUMBER) {
            throw InvalidOpException(CharString("Array indexer expected to evaluate to a number."));
        }
        const double number = std::trunc(index.getNumber());
        if (!current || !(number >= -2147483648.0 && number <= 2147483647.0)) {
            current = nullptr;
        } else {
            try {
                current = current->element(int(number));
            } catch (const NotIndexableException&) {
                throw InvalidOpException(CharString("Expression cannot be indexed."));
            }
        }
        if (!current) {
            char text[64];
            std::snprintf(text, sizeof text, "Array index %.15g is out of range.", number);
            throw InvalidOpException(CharString(text));
        }
    }
    if (!current) {
        push(Value());
        return;
    }
    // An index that selects an expression holding this very index expression loops.
    if (isActive(&node)) {
        CharString name("Array expression");
        if (auto* reference = dynamic_cast<PropertyReferenceAST*>(node.base)) {
            name = qualifiedName(reference->objectName, reference->propertyName);
        }
        throw InvalidOpException(circularReference(name));
    }
    ActiveScope active(&node);
    push(evaluate(*current));
}

void CalculationVisitor::visit(NegatedExpressionAST& node) {
    Value v = node.operand ? evaluate(*node.operand) : Value();
    negateValue(v);
    push(std::move(v));
}

void CalculationVisitor::visit(VectorExpressionAST& node) {
    const bool colour = node.valueKind == VectorExpressionAST::kColorKind;
    double c[3];
    for (int i = 0; i < 3; ++i) {
        Value v = node.child[i] ? evaluate(*node.child[i]) : Value();
        if (v.getType() != ValueType::NUMBER) {
            throw InvalidOpException(CharString(colour
                                                    ? "Color expected to contain numbers only"
                                                    : "Vector expected to contain numbers only"));
        }
        c[i] = v.getNumber();
    }
    if (colour) {
        push(Value(Color{float(c[0]), float(c[1]), float(c[2])}));
    } else {
        push(Value(c[0], c[1], c[2]));
    }
}

void CalculationVisitor::visit(MatrixExpressionAST& node) {
    Matrix m;
    for (int i = 0; i < 3; ++i) {
        Value v = node.child[i] ? evaluate(*node.child[i]) : Value();
        if (v.getType() != ValueType::VECTOR) {
            throw InvalidOpException(CharString("Matrix expected to contain vectors only"));
        }
        m.m[i] = v.getVector();
    }
    push(Value(m));
}

void CalculationVisitor::visit(AColorExpressionAST& node) {
    float c[4];
    for (int i = 0; i < 4; ++i) {
        Value v = node.child[i] ? evaluate(*node.child[i]) : Value();
        if (v.getType() != ValueType::NUMBER) {
            throw InvalidOpException(CharString("AColor expected to contain numbers only"));
        }
        c[i] = float(v.getNumber());
    }
    push(Value(AColor{c[0], c[1], c[2], c[3]}));
}

void CalculationVisitor::visit(TransformExpressionAST& node) {
    Value m = node.matrix ? evaluate(*node.matrix) : Value();
    if (m.getType() != ValueType::MATRIX) {
        throw InvalidOpException(
            CharString("First element of transformation expected to be Matrix"));
    }
    Value o = node.offset ? evaluate(*node.offset) : Value();
    if (o.getType() != ValueType::VECTOR) {
        throw InvalidOpException(CharString("Transformation's offset expected to be Vector"));
    }
    push(Value(TraceTransform{m.getMatrix(), o.getVectorDouble()}));
}

void CalculationVisitor::visit(TransformHexExpressionAST& node) {
    push(Value(node.decode()));
}

void CalculationVisitor::visit(StringExpressionAST& node) {
    push(Value(ownCopy(node.readText()), ownCopy(node.sourceFolder)));
}

void CalculationVisitor::visit(ObjectReferenceAST& node) {
    Object* object = m_host ? m_host->findObject(node.objectFinder, node.objectName) : nullptr;
    push(object ? Value(object) : Value::objectName(node.objectName));
}

void CalculationVisitor::visit(ListTypeExpressionAST<Vector>& node) {
    push(Value(node.currentElements()));
}

void CalculationVisitor::visit(ListTypeExpressionAST<int>& node) {
    push(Value(node.currentElements()));
}

void CalculationVisitor::visit(ListTypeExpressionAST<Color>& node) {
    push(Value(node.currentElements()));
}

void CalculationVisitor::visit(ListTypeExpressionAST<float>& node) {
    push(Value(node.currentElements()));
}

void CalculationVisitor::visit(ListTypeExpressionAST<CharString>& node) {
    push(Value(node.currentElements(), ownCopy(node.sourceFolder)));
}

void CalculationVisitor::visit(RuntimeValueAST& node) {
    Object* object = m_host ? m_host->findObject(node.objectFinder, node.objectName) : nullptr;
    push(Value(object, node.propertyName));
}

void CalculationVisitor::visit(ObjectIDExpressionAST& node) {
    push(Value::objectID(node.objectId));
}

// --- keyed interpolation ----------------------------------------------------------------------

namespace {

Value blendVectorLists(const Value& a, const Value& b, double u) {
    PtrArray<Vector> first = a.getListVector(), second = b.getListVector();
    if (first.count() != second.count()) {
        return a;
    }
    const float w0 = float(1.0 - u), w1 = float(u);
    PtrArray<Vector> blended = PtrArray<Vector>::make(first.count());
    for (int j = 0; j < blended.count(); ++j) {
        blended[j] = first[j] * w0 + second[j] * w1;
    }
    return Value(blended);
}

} // namespace

void CalculationVisitor::visit(InterpolateExpressionAST& node) {
    std::vector<KeyList*> keys;
    std::vector<double> times;
    for (KeyList* key = node.firstKey; key; key = key->next) {
        Value t = key->keyTime ? evaluate(*key->keyTime) : Value();
        if (t.getType() != ValueType::NUMBER) {
            throw InvalidOpException(CharString("Keys in interpolate expression must be numbers."));
        }
        keys.push_back(key);
        times.push_back(t.getNumber());
    }
    if (keys.empty()) {
        throw InvalidOpException(CharString("Interpolate expression has no keys."));
    }
    // A merging parse appends keys whatever their time, and the chain is sorted only by the
    // decoration pass and getElementCount: take the keys in time order in any case.
    // NaN times go last, so that the order is strict and weak.
    auto earlier = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    if (!std::is_sorted(times.begin(), times.end(), earlier)) {
        std::vector<size_t> order(keys.size());
        for (size_t k = 0; k < order.size(); ++k) {
            order[k] = k;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return earlier(times[a], times[b]); });
        std::vector<KeyList*> sortedKeys(keys.size());
        std::vector<double> sortedTimes(keys.size());
        for (size_t k = 0; k < order.size(); ++k) {
            sortedKeys[k] = keys[order[k]];
            sortedTimes[k] = times[order[k]];
        }
        keys.swap(sortedKeys);
        times.swap(sortedTimes);
    }

    auto valueOf = [this](KeyList* key) { return key->value ? evaluate(*key->value) : Value(); };
    const size_t n = keys.size();
    const double t = m_time;
    const double first = times.front(), last = times.back();
    if (n == 1 || !(t >= first) || std::fabs(t - first) < kKeyTimeTolerance) {
        push(valueOf(keys.front()));
        return;
    }
    if (t > last || std::fabs(t - last) < kKeyTimeTolerance) {
        push(valueOf(keys.back()));
        return;
    }
    size_t i = 0;
    while (i + 1 < n && !(times[i] <= t && t < times[i + 1])) {
        ++i;
    }
    if (i + 1 >= n) {
        // Only a NaN key time gets here.
        push(valueOf(keys.back()));
        return;
    }
    if (m_stepKeys) {
        push(valueOf(keys[i]));
        return;
    }
    Value a = valueOf(keys[i]);
    Value b = valueOf(keys[i + 1]);
    const double u = (t - times[i]) / (times[i + 1] - times[i]);
    switch (a.getType()) {
    case ValueType::LISTVECTOR:
        if (b.getType() != ValueType::LISTVECTOR) {
            throw InvalidOpException(
                CharString("ListVector expression expected to do interpolation."));
        }
        push(blendVectorLists(a, b, u));
        return;
    case ValueType::TRANSFORM:
        if (b.getType() != ValueType::TRANSFORM) {
            throw InvalidOpException(
                CharString("Transform expression expected to do interpolation."));
        }
        push(Value(TraceTransform::interpolate(a.getTransform(), b.getTransform(), u)));
        return;
    case ValueType::LIST:
        if (b.getType() != ValueType::LIST) {
            throw InvalidOpException(CharString("List expression expected."));
        }
        push(Value(u >= 0.5 ? b : a));
        return;
    default:
        break;
    }
    // Kinds that cannot be scaled by a number step instead of blending.
    Value p, q;
    try {
        applyOperator(p, kOperatorMultiply, Value(1.0 - u), a);
        applyOperator(q, kOperatorMultiply, Value(u), b);
    } catch (const InvalidOpException&) {
        push(Value(a));
        return;
    }
    Value sum;
    applyOperator(sum, kOperatorPlus, q, p);
    push(std::move(sum));
}

// --- entry points -----------------------------------------------------------------------------

void calculationTesting::setDepthLookahead(bool on) {
    g_depthLookahead = on;
}

void calculationTesting::setNumbersInPlace(bool on) {
    g_numbersInPlace = on;
}

bool evaluatePropertyValue(PropertyAST& property, double time, int stepKeys,
                           SceneEvaluationHost* host, Value& out, CharString& message) {
    try {
        if (isActive(&property)) {
            throw InvalidOpException(circularReference(property.name));
        }
        if (!property.value) {
            out = Value();
            return true;
        }
        ActiveScope active(&property);
        if (g_depthLookahead) {
            throwWhenTheFirstPathIsTooDeep(property.value, t_nesting.depth);
        }
        CalculationVisitor visitor(host);
        visitor.setTime(time);
        visitor.setStepKeys(stepKeys);
        {
            DepthScope depth;
            property.value->accept(visitor);
        }
        // Moved out: a copy would share a list's block (an atomic count on memory that a
        // decoding thread may have written) only for the visitor to let go of it at once.
        out = visitor.takeTopValue();
        return true;
    } catch (const InvalidOpException& e) {
        message = e.getMessage();
    } catch (const BadRefException& e) {
        message = e.getMessage();
    } catch (const NotIndexableException&) {
        message = CharString("Expression cannot be indexed.");
    }
    return false;
}

double evaluateKeyTime(ExpressionAST& keyTime) {
    try {
        CalculationVisitor visitor;
        keyTime.accept(visitor);
        Value v = visitor.topValue();
        return v.getType() == ValueType::NUMBER ? v.getNumber() : 0.0;
    } catch (const SceneLanguageException&) {
        return 0.0;
    }
}

} // namespace KUtils
