// The property callbacks through which preview code reads one named property of a plug-in:
// one matching rule (the whole name, byte for byte; a null property never matches) and one
// conversion table (a value of the wrong kind gives 0, none or the empty list, never the
// caller's default, which only a missing property or a failed evaluation leaves in place).
// A property counts as handled when its name matches, whether or not it evaluated.
#pragma once

#include "core/char_string.h"
#include "core/ptr_array.h"
#include "scene/lang/parser.h"
#include "scene/lang/trace_transform.h"

#include <cstdint>

namespace KUtils {
class Value;
}

namespace KUtils::Kvscene::Preview {

// value converted to the destination's kind: int (the INT_MIN rule), float, Object*, the five
// list kinds, CharString, TraceTransform.
void convertValue(const Value& value, int& out);
void convertValue(const Value& value, float& out);
void convertValue(const Value& value, Object*& out);
void convertValue(const Value& value, PtrArray<int>& out);
void convertValue(const Value& value, PtrArray<float>& out);
void convertValue(const Value& value, PtrArray<CharString>& out);
void convertValue(const Value& value, PtrArray<Value>& out);
void convertValue(const Value& value, PtrArray<Vector>& out);
void convertValue(const Value& value, CharString& out);
void convertValue(const Value& value, TraceTransform& out);

class CbEnumPropBase : public EnumPropCallback {
public:
    CbEnumPropBase(double evaluationTime, const char* propertyName)
        : time(evaluationTime), name(propertyName) {}

    // Whether property is the one looked for (false for null).
    bool matches(Property* property) const;

    int32_t count = 0;
    double time;
    const char* name;
};

template <class T>
class CbEnumProperty : public CbEnumPropBase {
public:
    CbEnumProperty(double evaluationTime, const char* propertyName, T* destination)
        : CbEnumPropBase(evaluationTime, propertyName), dest(destination) {}

    // 0 (stop) once the property has been met.
    int onProperty(Property* property) override;

    T* dest;
};

extern template class CbEnumProperty<int>;
extern template class CbEnumProperty<float>;
extern template class CbEnumProperty<Object*>;
extern template class CbEnumProperty<PtrArray<int>>;
extern template class CbEnumProperty<PtrArray<float>>;
extern template class CbEnumProperty<PtrArray<CharString>>;
extern template class CbEnumProperty<PtrArray<Value>>;
extern template class CbEnumProperty<PtrArray<Vector>>;
extern template class CbEnumProperty<CharString>;
extern template class CbEnumProperty<TraceTransform>;

// The element count of a list property at the time (callers preset -1); answers 0 when found.
class CbGetPropCount : public CbEnumPropBase {
public:
    CbGetPropCount(double evaluationTime, const char* propertyName, int* destination)
        : CbEnumPropBase(evaluationTime, propertyName), dest(destination) {}
    int onProperty(Property* property) override;

    int* dest;
};

// An object reference evaluated at time 0 into the caller's slot.
class CbGetMeshAttributeObject : public CbEnumPropBase {
public:
    CbGetMeshAttributeObject(const char* propertyName, Object** destination)
        : CbEnumPropBase(0.0, propertyName), dest(destination) {}
    int onProperty(Property* property) override;

    Object** dest;
};

// "vertices", "faces" and "face_mtlIDs" of a static mesh in one walk; stops after all three.
class CbEnumGeomStaticMesh : public CbEnumPropBase {
public:
    CbEnumGeomStaticMesh(double evaluationTime, PtrArray<Vector>* vertices, PtrArray<int>* faces,
                         PtrArray<int>* faceMaterialIds)
        : CbEnumPropBase(evaluationTime, nullptr), verticesOut(vertices), facesOut(faces),
          faceMaterialIdsOut(faceMaterialIds) {}
    int onProperty(Property* property) override;

    PtrArray<Vector>* verticesOut;
    PtrArray<int>* facesOut;
    PtrArray<int>* faceMaterialIdsOut;
};

// Hands the property named by callback.name to it, as a walk would (property names are unique
// within an object, so the object's lookup finds what the walk would). Nothing for a null
// plug-in.
void runPropertyCallback(Object* plugin, CbEnumPropBase& callback);

} // namespace KUtils::Kvscene::Preview
