// Value: the result of evaluating a scene property. A kind code and its payload; strings and
// lists are shared by reference count, never copied element by element.
#pragma once

#include "core/char_string.h"
#include "core/ptr_array.h"
#include "scene/lang/trace_transform.h"

#include <cstdint>
#include <variant>

namespace KUtils {

class Object;

// The codes are fixed: callers compare against them and getValueTypeName indexes by them.
enum class ValueType : uint32_t {
    UNKNOWN = 0,
    NUMBER = 1,
    LIST = 2,
    VECTOR = 3,
    MATRIX = 4,
    COLOR = 5,
    ACOLOR = 6,
    TRANSFORM = 7,
    LISTVECTOR = 8,
    LISTINT = 9,
    LISTCOLOR = 10,
    LISTFLOAT = 11,
    STRING = 12,
    OBJECT = 13,
    OBJECTID = 14,
    RUNTIMEVALUE = 15,
    LISTSTRING = 16,
    OBJECT_NAME = 17,
    LISTDOUBLE = 18,
    LISTTRANSFORM = 19,
};

// "UNKNOWN" .. "LISTTRANSFORM"; "UNSUPPORTED_TYPE" for any other code.
const char* getValueTypeName(int code);

// An object that supplies a value when it is evaluated, and the property to read from it.
struct RuntimeValue {
    Object* object = nullptr;
    CharString propertyName;
};

class Value {
public:
    Value() noexcept = default;
    explicit Value(double number) : m_payload(std::in_place_index<kNumber>, number) {}
    Value(double x, double y, double z)
        : m_payload(std::in_place_index<kVector>, DVector{x, y, z}) {}
    explicit Value(const Matrix& matrix) : m_payload(std::in_place_index<kMatrix>, matrix) {}
    explicit Value(const Color& color) : m_payload(std::in_place_index<kColor>, color) {}
    explicit Value(const AColor& color) : m_payload(std::in_place_index<kAColor>, color) {}
    explicit Value(const TraceTransform& transform)
        : m_payload(std::in_place_index<kTransform>, transform) {}
    explicit Value(Object* object) : m_payload(std::in_place_index<kObject>, object) {}
    Value(Object* object, const CharString& propertyName)
        : m_payload(std::in_place_index<kRuntimeValue>, RuntimeValue{object, propertyName}) {}
    // STRING with the folder of the scene source it came from (may be empty).
    explicit Value(const CharString& text, const CharString& sourceFile = CharString())
        : m_payload(std::in_place_index<kString>, StringPayload{text, sourceFile}) {}

    explicit Value(const PtrArray<Value>& list) : m_payload(std::in_place_index<kList>, list) {}
    explicit Value(const PtrArray<int>& list) : m_payload(std::in_place_index<kListInt>, list) {}
    explicit Value(const PtrArray<float>& list)
        : m_payload(std::in_place_index<kListFloat>, list) {}
    explicit Value(const PtrArray<Color>& list)
        : m_payload(std::in_place_index<kListColor>, list) {}
    explicit Value(const PtrArray<Vector>& list)
        : m_payload(std::in_place_index<kListVector>, list) {}
    explicit Value(const PtrArray<CharString>& list, const CharString& sourceFile = CharString())
        : m_payload(std::in_place_index<kListString>, ListStringPayload{sourceFile, list}) {}
    explicit Value(const PtrArray<double>& list)
        : m_payload(std::in_place_index<kListDouble>, list) {}
    explicit Value(const PtrArray<Transform>& list)
        : m_payload(std::in_place_index<kListTransform>, list) {}

    // Kinds whose payload type is shared with another kind.
    static Value objectID(uint64_t id);
    static Value objectName(const CharString& name);

    // Copies share lists and strings. Assignment reads the source before releasing the
    // target, so a value may be assigned from itself or from an element of its own list.
    Value(const Value& other) : m_payload(other.m_payload) {}
    Value(Value&& other) noexcept : m_payload(std::move(other.m_payload)) { other.clear(); }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() = default;

    // Back to UNKNOWN, the payload released.
    void clear() noexcept { m_payload.emplace<kUnknown>(); }

    ValueType getType() const noexcept { return ValueType(m_payload.index()); }

    // Typed getters. A kind that does not match gives the zero or empty result; list kinds
    // never convert into one another.
    double getNumber() const;
    void getInt(int& out) const;
    void getFloat(float& out) const;
    DVector getVectorDouble() const;
    Vector getVector() const;
    void toVector(Vector& out) const { out = getVector(); }
    Color getColor() const;
    AColor getAColor() const;
    Matrix getMatrix() const;
    TraceTransform getTransform() const;
    Object* getObject() const;
    void getObjectPtr(Object*& out) const { out = getObject(); }
    uint64_t getObjectID() const;
    RuntimeValue getRuntimeValue() const;
    CharString getString() const;
    CharString getSourceFile() const;

    PtrArray<Value> getList() const { return listOf<kList>(); }
    PtrArray<int> getListInt() const { return listOf<kListInt>(); }
    PtrArray<float> getListFloat() const { return listOf<kListFloat>(); }
    PtrArray<Color> getListColor() const { return listOf<kListColor>(); }
    PtrArray<Vector> getListVector() const { return listOf<kListVector>(); }
    PtrArray<CharString> getListString() const;
    PtrArray<double> getListDouble() const { return listOf<kListDouble>(); }
    PtrArray<Transform> getListTransform() const { return listOf<kListTransform>(); }

    // Out-argument forms: drop what out held, then share this value's array of that kind.
    void toList(PtrArray<Value>& out) const { out = getList(); }
    void toListInt(PtrArray<int>& out) const { out = getListInt(); }
    void toListFloat(PtrArray<float>& out) const { out = getListFloat(); }
    void toListString(PtrArray<CharString>& out) const { out = getListString(); }
    void toListVector(PtrArray<Vector>& out) const { out = getListVector(); }

    // Setters: the old payload is released first; lists are shared.
    void setNumber(double number) { m_payload.emplace<kNumber>(number); }
    void setVector(double x, double y, double z) { m_payload.emplace<kVector>(DVector{x, y, z}); }
    void setColor(const Color& color) { m_payload.emplace<kColor>(color); }
    void setMatrix(const Matrix& matrix) { m_payload.emplace<kMatrix>(matrix); }
    void setTransform(const TraceTransform& transform) { m_payload.emplace<kTransform>(transform); }
    void setList(const PtrArray<Value>& list) { setShared<kList>(list); }
    void setListInt(const PtrArray<int>& list) { setShared<kListInt>(list); }
    void setListFloat(const PtrArray<float>& list) { setShared<kListFloat>(list); }
    void setListVector(const PtrArray<Vector>& list) { setShared<kListVector>(list); }
    void setListDouble(const PtrArray<double>& list) { setShared<kListDouble>(list); }
    void setListTransform(const PtrArray<Transform>& list) { setShared<kListTransform>(list); }

private:
    struct StringPayload {
        CharString text;
        CharString sourceFile;
    };
    struct ListStringPayload {
        CharString sourceFile;
        PtrArray<CharString> list;
    };
    // OBJECT_NAME keeps the second string slot empty, so only the name is held.
    struct ObjectNamePayload {
        CharString name;
    };
    struct ObjectIdPayload {
        uint64_t id = 0;
    };

    // The alternative's index is the kind code.
    enum : size_t {
        kUnknown = 0,
        kNumber = 1,
        kList = 2,
        kVector = 3,
        kMatrix = 4,
        kColor = 5,
        kAColor = 6,
        kTransform = 7,
        kListVector = 8,
        kListInt = 9,
        kListColor = 10,
        kListFloat = 11,
        kString = 12,
        kObject = 13,
        kObjectId = 14,
        kRuntimeValue = 15,
        kListString = 16,
        kObjectName = 17,
        kListDouble = 18,
        kListTransform = 19,
    };

    using Payload =
        std::variant<std::monostate, double, PtrArray<Value>, DVector, Matrix, Color, AColor,
                     TraceTransform, PtrArray<Vector>, PtrArray<int>, PtrArray<Color>,
                     PtrArray<float>, StringPayload, Object*, ObjectIdPayload, RuntimeValue,
                     ListStringPayload, ObjectNamePayload, PtrArray<double>, PtrArray<Transform>>;

    template <size_t K>
    auto listOf() const -> std::variant_alternative_t<K, Payload> {
        if (const auto* list = std::get_if<K>(&m_payload)) {
            return *list;
        }
        return {};
    }

    // The new array is shared before the old payload goes, so setting a value's own list (or
    // a list held inside it) back into it is safe.
    template <size_t K, class Array>
    void setShared(const Array& list) {
        Array shared(list);
        m_payload.template emplace<K>(std::move(shared));
    }

    Payload m_payload;
};

} // namespace KUtils
