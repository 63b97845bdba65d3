// Test helpers that build scene programs from pooled nodes, decorate them and evaluate their
// properties, the way the parser driver does, without a parser.
#pragma once

#include "scene/lang/calculation_visitor.h"
#include "scene/lang/decoration_visitor.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/value.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KUtils::treeTesting {

// Payload texts kept in memory; counts the reads, as a source reader would serve them.
class MemoryPayloads final : public PayloadLockHolder {
public:
    // The payload record of text, which stays readable as long as this holder lives.
    DeferredPayload add(const std::string& text) {
        // A position rather than a pointer: later texts may move the buffer, but they are
        // appended, so the offset stays right.
        const int64_t offset = int64_t(m_bytes.size());
        m_bytes += text;
        // No stream is given, and readPayload does not look at one; the offset alone finds the
        // text.
        return DeferredPayload{this, nullptr, offset};
    }

    int readPayload(PStream*, int64_t offset, void* destination, uint32_t byteCount) override {
        // Counted before the range check, so refused reads count too.
        ++reads;
        // The sign is tested first, so the conversion to unsigned is exact. With 4 bytes held, 3
        // bytes from offset 2 would end at 5: the answer is 0 and the destination is left
        // untouched.
        if (offset < 0 || uint64_t(offset) + byteCount > m_bytes.size()) {
            return 0;
        }
        std::memcpy(destination, m_bytes.data() + offset, byteCount);
        return 1;
    }

    int reads = 0;

private:
    // All added texts, end to end.
    std::string m_bytes;
};

// Objects found by name, and runtime values evaluated as the parser's property records do.
class TestHost final : public SceneEvaluationHost {
public:
    // A stand-in object handle: tests only compare it, nothing reads through it.
    static Object* handleOf(ObjectAST* node) { return reinterpret_cast<Object*>(node); }

    // A program must have been set for a name to be found; without one the answer is null, as for
    // an unknown name.
    Object* findObject(Parser*, const CharString& name) override {
        ObjectAST* node = program ? program->findObject(name.ptr()) : nullptr;
        return node ? handleOf(node) : nullptr;
    }

    bool evaluateRuntimeValue(const RuntimeValue& runtime, double time, int stepKeys,
                              Value& out) override {
        // Undoes handleOf, so the object in a runtime value must be a handle that came from this
        // host.
        auto* node = reinterpret_cast<ObjectAST*>(runtime.object);
        PropertyAST* property = node ? node->findProperty(runtime.propertyName) : nullptr;
        CharString message;
        // Passes itself on as the host, so a runtime value met inside the property comes back to
        // this method. The message is dropped; the caller learns of a failure from the false
        // alone.
        return property && evaluatePropertyValue(*property, time, stepKeys, this, out, message);
    }

    // Borrowed: SceneTree sets it and releases the program.
    ProgramAST* program = nullptr;
};

// One scene program with everything it needs to live. A test builds expressions, hands them to
// object(), runs decorate() and then reads properties with eval().
class SceneTree {
public:
    // The members, program included, are initialised before this body runs, so the host gets a
    // valid pointer.
    SceneTree() { host.program = program; }
    ~SceneTree() {
        // The program is released before the pools are cleared, since its tree holds nodes taken
        // from them. The payloads and the host are members and outlive both steps.
        program->release();
        pools.clear();
    }
    // A copy would release the same program a second time.
    SceneTree(const SceneTree&) = delete;
    SceneTree& operator=(const SceneTree&) = delete;

    // --- expressions ---
    ExpressionAST* num(double v) { return pools.newNumber(v); }
    ExpressionAST* str(const char* s) { return pools.newString(CharString(s), CharString("dir")); }
    // Takes whole expressions as components, where vec() takes plain numbers.
    ExpressionAST* vecOf(ExpressionAST* x, ExpressionAST* y, ExpressionAST* z) {
        return pools.newVector(VectorExpressionAST::kVectorKind, x, y, z);
    }
    ExpressionAST* vec(double x, double y, double z) { return vecOf(num(x), num(y), num(z)); }
    ExpressionAST* col(double r, double g, double b) {
        return pools.newVector(VectorExpressionAST::kColorKind, num(r), num(g), num(b));
    }
    ExpressionAST* acol(double r, double g, double b, double a) {
        return pools.newAColor(num(r), num(g), num(b), num(a));
    }
    ExpressionAST* mat(ExpressionAST* a, ExpressionAST* b, ExpressionAST* c) {
        return pools.newMatrix(a, b, c);
    }
    ExpressionAST* transform(ExpressionAST* m, ExpressionAST* offset) {
        return pools.newTransform(m, offset);
    }
    ExpressionAST* neg(ExpressionAST* e) { return pools.newNegated(e); }
    // The operator stands between the operands, as in written code; the node's constructor takes
    // it last.
    ExpressionAST* bin(ExpressionAST* l, int op, ExpressionAST* r) {
        return new BinaryExpressionAST(l, r, op);
    }
    ExpressionAST* list(std::initializer_list<ExpressionAST*> items) {
        auto* node = new ListExpressionAST();
        for (ExpressionAST* item : items) {
            node->addItem(item);
        }
        return node;
    }
    ExpressionAST* index(ExpressionAST* base, std::initializer_list<ExpressionAST*> indices) {
        auto* node = new ArrayExpressionAST(base);
        node->indices.assign(indices);
        return node;
    }
    ExpressionAST* ref(const char* object, const char* property) {
        return new PropertyReferenceAST(CharString(object), CharString(property));
    }
    ExpressionAST* runtime(const char* object, const char* property) {
        return new RuntimeValueAST(CharString(object), CharString(property));
    }
    ExpressionAST* objectRef(const char* name) {
        return pools.newObjectReference(CharString(name));
    }
    ExpressionAST* call(int functionId, std::initializer_list<ExpressionAST*> arguments) {
        auto* node = new BuiltinFunctionAST(functionId);
        for (ExpressionAST* a : arguments) {
            // The count doubles as the write position, so the arguments keep the order given.
            node->arguments[node->argumentCount++] = a;
        }
        return node;
    }
    // interpolate((t0, v0), (t1, v1), ...) in the order given.
    InterpolateExpressionAST*
    keys(std::initializer_list<std::pair<ExpressionAST*, ExpressionAST*>> k) {
        InterpolateExpressionAST* node = pools.newInterpolate();
        // Both times are set to 0 here; a test that needs other values can change them on the
        // returned node.
        node->fractionalTime = 0;
        node->baseTime = 0.0;
        for (auto& [t, v] : k) {
            node->addKey(t, v);
        }
        return node;
    }
    template <class T>
    ListTypeExpressionAST<T>* inlineList(std::initializer_list<T> elements) {
        // The elements sit in the node itself, so evaluating such a list needs no payload text.
        auto* node = new ListTypeExpressionAST<T>();
        node->isInline = 1;
        node->elements = PtrArray<T>::make(int(elements.size()));
        int i = 0;
        for (const T& e : elements) {
            node->elements[i++] = e;
        }
        return node;
    }
    template <class T>
    ListTypeExpressionAST<T>* encodedList(const std::string& text) {
        // The element type has to be named by the caller, since the text does not tell it. Nothing
        // is decoded here: the node gets only the place and length of the text, so a malformed
        // payload can be built as well.
        auto* node = new ListTypeExpressionAST<T>();
        node->isInline = 0;
        node->textPayload = payloads.add(text);
        // The length of the encoded text in characters, not the number of elements.
        node->textLength = int32_t(text.size());
        return node;
    }

    // --- objects ---
    // Adds an object with properties in the order given.
    ObjectAST* object(const char* name,
                      std::initializer_list<std::pair<const char*, ExpressionAST*>> properties,
                      const char* type = "Node") {
        ObjectAST* node = pools.newObject();
        node->type = CharString(type);
        node->name = CharString(name);
        // addProperty prepends: walk the list backwards so the chain keeps the given order.
        std::vector<std::pair<const char*, ExpressionAST*>> list(properties);
        // For a, b, c the calls add c, b and a, and each goes to the front, which leaves a, b, c.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            node->addProperty(
                pools.newProperty(CharString(it->first), it->second, CharString("scene.kvs"), 1),
                0.0, 0.0);
        }
        // Answers what addObject returns, so tests should go on with this pointer.
        return program->addObject(node, 0.0, 0.0);
    }

    PropertyAST* property(const char* object, const char* name) {
        ObjectAST* node = program->findObject(object);
        // Null for an unknown object and for an unknown property alike.
        return node ? node->findProperty(CharString(name)) : nullptr;
    }

    // The decoration pass; "" on success, else the BadRefException's message.
    std::string decorate() {
        DecorationVisitor decoration;
        decoration.program = program;
        // There is no parser behind these trees.
        decoration.parser = nullptr;
        try {
            decoration.decorateProgram();
        } catch (const BadRefException& e) {
            // The characters are copied into the returned string before the exception object goes
            // away.
            return e.getMessage().c_str();
        }
        return "";
    }

    struct Result {
        bool ok = false;
        Value value;
        std::string message;
    };

    // Evaluates one property at the given time. It does not run decorate(), so a test whose tree
    // depends on decoration calls that first.
    Result eval(const char* object, const char* name, double time = 0.0, int stepKeys = 0) {
        Result r;
        PropertyAST* p = property(object, name);
        if (!p) {
            // A text of its own, so that a mistyped name in a test is not mistaken for an
            // evaluation error.
            r.message = "no such property";
            return r;
        }
        CharString message;
        // The host lets runtime values find their objects in this same program.
        r.ok = evaluatePropertyValue(*p, time, stepKeys, &host, r.value, message);
        r.message = message.c_str();
        return r;
    }

    NodePoolSet pools;
    ProgramAST* program = new ProgramAST();
    MemoryPayloads payloads;
    TestHost host;
};

} // namespace KUtils::treeTesting
