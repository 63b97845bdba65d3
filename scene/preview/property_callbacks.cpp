/*
 * Carries property values into typed destinations. A property reaches a callback's onProperty
 * either from a walk over an object's properties or from runPropertyCallback, which looks it up by
 * name; the callback compares the name, raises count, evaluates into a Value and writes it through
 * the convertValue overload for its destination. count goes up before the evaluation and is how
 * callers learn that the property exists. The result steers a walk: 0 ends it, 1 lets it go on.
 */
#include "scene/preview/property_callbacks.h"

#include "scene/lang/value.h"

#include <cstring>

namespace KUtils::Kvscene::Preview {

void convertValue(const Value& value, int& out) {
    value.getInt(out);
}
void convertValue(const Value& value, float& out) {
    value.getFloat(out);
}
void convertValue(const Value& value, Object*& out) {
    out = value.getType() == ValueType::OBJECT ? value.getObject() : nullptr;
}
void convertValue(const Value& value, PtrArray<int>& out) {
    out = value.getListInt();
}
void convertValue(const Value& value, PtrArray<float>& out) {
    out = value.getListFloat();
}
void convertValue(const Value& value, PtrArray<CharString>& out) {
    out = value.getListString();
}
void convertValue(const Value& value, PtrArray<Value>& out) {
    out = value.getList();
}
void convertValue(const Value& value, PtrArray<Vector>& out) {
    out = value.getListVector();
}
void convertValue(const Value& value, CharString& out) {
    out = value.getType() == ValueType::STRING ? value.getString() : CharString();
}
void convertValue(const Value& value, TraceTransform& out) {
    out = value.getTransform();
}

bool CbEnumPropBase::matches(Property* property) const {
    if (!property || !name) {
        return false;
    }
    const char* own = property->getName();
    return own && std::strcmp(own, name) == 0;
}

template <class T>
int CbEnumProperty<T>::onProperty(Property* property) {
    if (!matches(property)) {
        // After a match this stays 0 for later properties too, so one callback object serves one
        // search.
        return count == 0;
    }
    ++count;
    Value value;
    if (property->evaluate(value, time, 0) && dest) {
        convertValue(value, *dest);
    }
    return count == 0;
}

// The template body is visible here alone, so a new T needs a line here, its extern twin in the
// header and a convertValue overload.
template class CbEnumProperty<int>;
template class CbEnumProperty<float>;
template class CbEnumProperty<Object*>;
template class CbEnumProperty<PtrArray<int>>;
template class CbEnumProperty<PtrArray<float>>;
template class CbEnumProperty<PtrArray<CharString>>;
template class CbEnumProperty<PtrArray<Value>>;
template class CbEnumProperty<PtrArray<Vector>>;
template class CbEnumProperty<CharString>;
template class CbEnumProperty<TraceTransform>;

int CbGetPropCount::onProperty(Property* property) {
    if (!matches(property)) {
        // Unlike the other callbacks, a non-match answers 1 even after the match was counted.
        return 1;
    }
    ++count;
    if (dest) {
        *dest = property->getElementCount(time);
    }
    return 0;
}

int CbGetMeshAttributeObject::onProperty(Property* property) {
    if (!matches(property)) {
        return count == 0;
    }
    ++count;
    Value value;
    if (property->evaluate(value, 0.0, 0) && dest) {
        convertValue(value, *dest);
    }
    return count == 0;
}

int CbEnumGeomStaticMesh::onProperty(Property* property) {
    const char* own = property ? property->getName() : nullptr;
    if (!own) {
        // The walk ends at the third match; this counts matches, not distinct names, and so leans
        // on names being unique within an object.
        return count != 3;
    }
    Value value;
    if (std::strcmp(own, "vertices") == 0) {
        ++count;
        if (property->evaluate(value, time, 0) && verticesOut) {
            convertValue(value, *verticesOut);
        }
    } else if (std::strcmp(own, "faces") == 0) {
        ++count;
        if (property->evaluate(value, time, 0) && facesOut) {
            convertValue(value, *facesOut);
        }
    } else if (std::strcmp(own, "face_mtlIDs") == 0) {
        ++count;
        if (property->evaluate(value, time, 0) && faceMaterialIdsOut) {
            convertValue(value, *faceMaterialIdsOut);
        }
    }
    return count != 3;
}

void runPropertyCallback(Object* plugin, CbEnumPropBase& callback) {
    if (!plugin || !callback.name) {
        return;
    }
    // The result of onProperty is dropped, as there is no walk to stop. CbEnumGeomStaticMesh has a
    // null name and so needs enumerateProperties instead.
    if (Property* property = plugin->findProperty(callback.name)) {
        callback.onProperty(property);
    }
}

} // namespace KUtils::Kvscene::Preview
