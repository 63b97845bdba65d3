#include "scene/lang/value.h"

#include <cstdint>
#include <iterator>

namespace KUtils {

namespace {

const char* const kTypeNames[] = {
    "UNKNOWN",      "NUMBER",     "LIST",        "VECTOR",     "MATRIX",
    "COLOR",        "ACOLOR",     "TRANSFORM",   "LISTVECTOR", "LISTINT",
    "LISTCOLOR",    "LISTFLOAT",  "STRING",      "OBJECT",     "OBJECTID",
    "RUNTIMEVALUE", "LISTSTRING", "OBJECT_NAME", "LISTDOUBLE", "LISTTRANSFORM",
};

} // namespace

const char* getValueTypeName(int code) {
    if (code < 0 || code >= int(std::size(kTypeNames))) {
        return "UNSUPPORTED_TYPE";
    }
    return kTypeNames[code];
}

Value Value::objectID(uint64_t id) {
    Value v;
    v.m_payload.emplace<kObjectId>(ObjectIdPayload{id});
    return v;
}

Value Value::objectName(const CharString& name) {
    Value v;
    v.m_payload.emplace<kObjectName>(ObjectNamePayload{name});
    return v;
}

Value& Value::operator=(const Value& other) {
    // Share the source's payload first: releasing our own may free the source when it lives
    // inside a list that only this value holds.
    Payload copy(other.m_payload);
    m_payload = std::move(copy);
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (m_payload.index() == kUnknown) {
        // Nothing of ours to let go, so other cannot live inside it: moved straight in.
        m_payload = std::move(other.m_payload);
        other.clear();
    } else {
        // Taken first: other may live inside the payload that is let go, and is left alone
        // from then on.
        Payload taken(std::move(other.m_payload));
        other.clear();
        m_payload = std::move(taken);
    }
    return *this;
}

double Value::getNumber() const {
    const double* number = std::get_if<kNumber>(&m_payload);
    return number ? *number : 0.0;
}

void Value::getInt(int& out) const {
    // Truncation toward zero. A number outside the int range (or NaN) gives INT_MIN, what the
    // processor's truncating conversion yields, instead of an undefined conversion.
    double number = getNumber();
    if (number > -2147483649.0 && number < 2147483648.0) {
        out = int(number);
    } else {
        out = INT32_MIN;
    }
}

void Value::getFloat(float& out) const {
    out = float(getNumber());
}

DVector Value::getVectorDouble() const {
    const DVector* v = std::get_if<kVector>(&m_payload);
    return v ? *v : DVector{};
}

Vector Value::getVector() const {
    DVector v = getVectorDouble();
    return Vector(float(v.x), float(v.y), float(v.z));
}

Color Value::getColor() const {
    if (const Color* c = std::get_if<kColor>(&m_payload)) {
        return *c;
    }
    if (const AColor* c = std::get_if<kAColor>(&m_payload)) {
        return Color{c->r, c->g, c->b};
    }
    return Color{};
}

AColor Value::getAColor() const {
    if (const AColor* c = std::get_if<kAColor>(&m_payload)) {
        return *c;
    }
    if (const Color* c = std::get_if<kColor>(&m_payload)) {
        return AColor{c->r, c->g, c->b, 1.0f};
    }
    return AColor{};
}

Matrix Value::getMatrix() const {
    if (const Matrix* m = std::get_if<kMatrix>(&m_payload)) {
        return *m;
    }
    if (const TraceTransform* t = std::get_if<kTransform>(&m_payload)) {
        return t->m;
    }
    return Matrix{};
}

TraceTransform Value::getTransform() const {
    if (const TraceTransform* t = std::get_if<kTransform>(&m_payload)) {
        return *t;
    }
    // Not the identity: a value of another kind yields all zeros.
    if (const Matrix* m = std::get_if<kMatrix>(&m_payload)) {
        return TraceTransform{*m, {}};
    }
    return TraceTransform{};
}

Object* Value::getObject() const {
    Object* const* object = std::get_if<kObject>(&m_payload);
    return object ? *object : nullptr;
}

uint64_t Value::getObjectID() const {
    const ObjectIdPayload* id = std::get_if<kObjectId>(&m_payload);
    return id ? id->id : 0;
}

RuntimeValue Value::getRuntimeValue() const {
    const RuntimeValue* runtime = std::get_if<kRuntimeValue>(&m_payload);
    return runtime ? *runtime : RuntimeValue{};
}

CharString Value::getString() const {
    if (const StringPayload* s = std::get_if<kString>(&m_payload)) {
        return s->text;
    }
    if (const ObjectNamePayload* s = std::get_if<kObjectName>(&m_payload)) {
        return s->name;
    }
    return CharString();
}

CharString Value::getSourceFile() const {
    if (const StringPayload* s = std::get_if<kString>(&m_payload)) {
        return s->sourceFile;
    }
    if (const ListStringPayload* s = std::get_if<kListString>(&m_payload)) {
        return s->sourceFile;
    }
    return CharString();
}

PtrArray<CharString> Value::getListString() const {
    const ListStringPayload* s = std::get_if<kListString>(&m_payload);
    return s ? s->list : PtrArray<CharString>();
}

} // namespace KUtils
