/*
 * Turns a scene value into display text: formatValue picks a branch by the value's kind and leaves
 * numbers, triples and lists to small helpers. Numbers go through number(), so vectors, colours
 * and matrices show the same precision. Lists go through items(), which takes the item's renderer
 * as a callback; for a list of values that callback is formatValue itself, so nested lists recurse
 * under the same item limit.
 */
#include "tools/kova/common/value_format.h"

#include "scene/lang/parser.h"

#include <cstdio>

namespace kovatool {

namespace {

// Nine significant digits are enough to tell any two floats apart, so 0.1f shows as 0.100000001; a
// double may lose its last digits.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// " [a, b, ...]", cut after maxItems items (when >= 0) with the full count.
template <class List, class ItemText>
std::string items(const List& list, int maxItems, ItemText itemText) {
    const int count = list.count();
    // A negative maxItems shows the whole list; 0 shows no items, just the count.
    const int shown = maxItems >= 0 && count > maxItems ? maxItems : count;
    std::string s = " [";
    for (int i = 0; i < shown; ++i) {
        s += (i ? ", " : "") + itemText(list[i]);
    }
    if (shown < count) {
        // With five items and maxItems 2 the text ends as [a, b, ... 5 in all]; with maxItems 0
        // the leading comma is left out, giving [... 5 in all].
        s += std::string(shown ? ", " : "") + "... " + std::to_string(count) + " in all";
    }
    return s + "]";
}

// Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict) in
// "(" + std::string.
template <class V>
std::string triple(const V& a, const V& b, const V& c) {
    std::string s = "(";
    s += number(a);
    s += ", ";
    s += number(b);
    s += ", ";
    s += number(c);
    s += ")";
    return s;
}

} // namespace

std::string formatValue(const KUtils::Value& v, int maxItems) {
    using KUtils::ValueType;
    std::string kind = KUtils::getValueTypeName(int(v.getType()));
    switch (v.getType()) {
    case ValueType::NUMBER:
        return kind + " " + number(v.getNumber());
    case ValueType::VECTOR: {
        KUtils::DVector d = v.getVectorDouble();
        return kind + " " + triple(d.x, d.y, d.z);
    }
    case ValueType::COLOR: {
        KUtils::Color c = v.getColor();
        return kind + " " + triple(c.r, c.g, c.b);
    }
    case ValueType::ACOLOR: {
        KUtils::AColor c = v.getAColor();
        return kind + " (" + number(c.r) + ", " + number(c.g) + ", " + number(c.b) + ", " +
               number(c.a) + ")";
    }
    case ValueType::MATRIX: {
        KUtils::Matrix m = v.getMatrix();
        return kind + " " + triple(m.m[0].x, m.m[0].y, m.m[0].z) + " " +
               triple(m.m[1].x, m.m[1].y, m.m[1].z) + " " + triple(m.m[2].x, m.m[2].y, m.m[2].z);
    }
    case ValueType::TRANSFORM: {
        KUtils::TraceTransform t = v.getTransform();
        std::string s = kind;
        for (const KUtils::Vector& c : t.m.m) {
            s += " ";
            s += triple(c.x, c.y, c.z);
        }
        return s + " offset " + triple(t.offset.x, t.offset.y, t.offset.z);
    }
    case ValueType::STRING:
    case ValueType::OBJECT_NAME:
        return kind + " \"" + v.getString().c_str() + "\"";
    case ValueType::LIST:
        return kind + items(v.getList(), maxItems, [maxItems](const KUtils::Value& item) {
                   return formatValue(item, maxItems);
               });
    case ValueType::LISTINT:
        return kind + items(v.getListInt(), maxItems, [](int32_t i) { return number(i); });
    case ValueType::LISTFLOAT:
        return kind + items(v.getListFloat(), maxItems, [](float f) { return number(f); });
    case ValueType::LISTVECTOR:
        return kind + items(v.getListVector(), maxItems,
                            [](const KUtils::Vector& e) { return triple(e.x, e.y, e.z); });
    case ValueType::LISTCOLOR:
        return kind + items(v.getListColor(), maxItems,
                            [](const KUtils::Color& e) { return triple(e.r, e.g, e.b); });
    case ValueType::LISTSTRING:
        return kind + items(v.getListString(), maxItems, [](const KUtils::CharString& e) {
                   return std::string("\"") + e.c_str() + "\"";
               });
    case ValueType::OBJECT: {
        KUtils::Object* object = v.getObject();
        // The value may hold a null object, and an object may have no name; in both cases the kind
        // stands alone.
        const char* name = object ? object->getName() : nullptr;
        return kind + (name ? std::string(" ") + name : std::string());
    }
    case ValueType::RUNTIMEVALUE:
        return kind + " '" + v.getRuntimeValue().propertyName.c_str() + "'";
    // Kinds without a branch of their own print as their name, so a new kind still gives readable
    // output.
    default:
        return kind;
    }
}

} // namespace kovatool
