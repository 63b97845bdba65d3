/*
 * Turns a scene value into one line of text, starting with the name of its type. formatValue
 * switches on the type, and small helpers format the numbers, the triples and the cutting of long
 * lists. Generic lists call formatValue again for each item, so nested lists come out nested,
 * while the typed lists share one branch. Nothing is changed in the value.
 */
#include "tools/kova/value_format.h"

#include "scene/parser.h"

#include <cstdio>

namespace kovatool {

namespace {

// Nine digits bring a float back unchanged but shorten a double or a large integer: 1234567891
// prints as 1.23456789e+09.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// How many items of a list to print; a negative maxItems means no limit. With a limit of 3, a list
// of 10 shows 3 and a list of 2 shows 2.
int shownItems(int count, int maxItems) {
    return maxItems >= 0 && count > maxItems ? maxItems : count;
}

// What a cut list leaves out.
std::string rest(int count, int shown) {
    // Nothing is added when the list was shown whole, which covers the empty list too. For 3 shown
    // of 10 the text is ", ... 10 in all"; with 0 shown the comma is dropped, as no item stands
    // before it.
    if (shown >= count)
        return std::string();
    return std::string(shown ? ", " : "") + "... " + std::to_string(count) + " in all";
}

template <class V>
std::string triple(const V& a, const V& b, const V& c) {
    return "(" + number(a) + ", " + number(b) + ", " + number(c) + ")";
}

} // namespace

// The limit maxItems applies to lists only; vectors, colours and matrices are always written in
// full. Text is put between quotes as it is, with no escaping of quotes inside it.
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
        // The three members of m.m are printed one after another, each as a triple, in the order
        // they are stored.
        KUtils::Matrix m = v.getMatrix();
        return kind + " " + triple(m.m[0].x, m.m[0].y, m.m[0].z) + " " +
               triple(m.m[1].x, m.m[1].y, m.m[1].z) + " " + triple(m.m[2].x, m.m[2].y, m.m[2].z);
    }
    case ValueType::TRANSFORM: {
        KUtils::TraceTransform t = v.getTransform();
        std::string s = kind;
        for (const KUtils::Vector& c : t.m.m)
            s += " " + triple(c.x, c.y, c.z);
        return s + " offset " + triple(t.offset.x, t.offset.y, t.offset.z);
    }
    case ValueType::STRING:
    case ValueType::OBJECT_NAME:
        return kind + " \"" + v.getString().c_str() + "\"";
    case ValueType::LIST: {
        std::string s = kind + " [";
        KUtils::PtrArray<KUtils::Value> items = v.getList();
        const int shown = shownItems(items.count(), maxItems);
        for (int i = 0; i < shown; ++i)
            s += (i ? ", " : "") + formatValue(items[i], maxItems);
        return s + rest(items.count(), shown) + "]";
    }
    case ValueType::LISTINT:
    case ValueType::LISTFLOAT:
    case ValueType::LISTVECTOR:
    case ValueType::LISTCOLOR:
    case ValueType::LISTSTRING: {
        std::string s = kind + " [";
        int count = 0, shown = 0;
        // Captures s by reference and puts a comma before every item but the first. count and
        // shown sit outside the branches because the shared return below needs them for the
        // cut-off note.
        auto append = [&](int i, const std::string& item) { s += (i ? ", " : "") + item; };
        if (v.getType() == ValueType::LISTINT) {
            auto l = v.getListInt();
            count = l.count();
            shown = shownItems(count, maxItems);
            for (int i = 0; i < shown; ++i)
                append(i, number(l[i]));
        } else if (v.getType() == ValueType::LISTFLOAT) {
            auto l = v.getListFloat();
            count = l.count();
            shown = shownItems(count, maxItems);
            for (int i = 0; i < shown; ++i)
                append(i, number(l[i]));
        } else if (v.getType() == ValueType::LISTVECTOR) {
            auto l = v.getListVector();
            count = l.count();
            shown = shownItems(count, maxItems);
            for (int i = 0; i < shown; ++i)
                append(i, triple(l[i].x, l[i].y, l[i].z));
        } else if (v.getType() == ValueType::LISTCOLOR) {
            auto l = v.getListColor();
            count = l.count();
            shown = shownItems(count, maxItems);
            for (int i = 0; i < shown; ++i)
                append(i, triple(l[i].r, l[i].g, l[i].b));
        } else {
            auto l = v.getListString();
            count = l.count();
            shown = shownItems(count, maxItems);
            for (int i = 0; i < shown; ++i)
                append(i, std::string("\"") + l[i].c_str() + "\"");
        }
        return s + rest(count, shown) + "]";
    }
    case ValueType::OBJECT: {
        KUtils::Object* object = v.getObject();
        // A null object and an object without a name both print just the type name; the check also
        // keeps a null pointer out of the string.
        const char* name = object ? object->getName() : nullptr;
        return kind + (name ? std::string(" ") + name : std::string());
    }
    case ValueType::RUNTIMEVALUE:
        // Prints the name of the property the value refers to and does not evaluate it.
        return kind + " '" + v.getRuntimeValue().propertyName.c_str() + "'";
    // Any type without a case of its own still gives its type name, so the result is not left
    // empty.
    default:
        return kind;
    }
}

} // namespace kovatool
