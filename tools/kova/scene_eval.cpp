// kova scene eval FILE OBJECT.PROPERTY TIME [--step]: the value of one property at a time.
#include "scene/scene_file_evaluation.h"
#include "tools/kova/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovatool {

namespace {

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

template <class V>
std::string triple(const V& a, const V& b, const V& c) {
    return "(" + number(a) + ", " + number(b) + ", " + number(c) + ")";
}

std::string format(const KUtils::Value& v) {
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
        for (int i = 0; i < items.count(); ++i)
            s += (i ? ", " : "") + format(items[i]);
        return s + "]";
    }
    case ValueType::LISTINT:
    case ValueType::LISTFLOAT:
    case ValueType::LISTVECTOR:
    case ValueType::LISTCOLOR:
    case ValueType::LISTSTRING: {
        std::string s = kind + " [";
        auto append = [&s](int i, const std::string& item) { s += (i ? ", " : "") + item; };
        if (v.getType() == ValueType::LISTINT) {
            auto l = v.getListInt();
            for (int i = 0; i < l.count(); ++i)
                append(i, number(l[i]));
        } else if (v.getType() == ValueType::LISTFLOAT) {
            auto l = v.getListFloat();
            for (int i = 0; i < l.count(); ++i)
                append(i, number(l[i]));
        } else if (v.getType() == ValueType::LISTVECTOR) {
            auto l = v.getListVector();
            for (int i = 0; i < l.count(); ++i)
                append(i, triple(l[i].x, l[i].y, l[i].z));
        } else if (v.getType() == ValueType::LISTCOLOR) {
            auto l = v.getListColor();
            for (int i = 0; i < l.count(); ++i)
                append(i, triple(l[i].r, l[i].g, l[i].b));
        } else {
            auto l = v.getListString();
            for (int i = 0; i < l.count(); ++i)
                append(i, std::string("\"") + l[i].c_str() + "\"");
        }
        return s + "]";
    }
    case ValueType::RUNTIMEVALUE:
        return kind + " '" + v.getRuntimeValue().propertyName.c_str() + "'";
    default:
        return kind;
    }
}

} // namespace

int runSceneEval(int argc, char** argv) {
    bool step = false;
    if (argc == 5 && !std::strcmp(argv[4], "--step"))
        step = true;
    else if (argc != 4)
        return usageError("scene", "eval expects FILE OBJECT.PROPERTY TIME");
    const std::string target = argv[2];
    const size_t dot = target.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return usageError("scene", "eval expects OBJECT.PROPERTY");
    char* end = nullptr;
    const double time = std::strtod(argv[3], &end);
    if (!*argv[3] || *end)
        return usageError("scene", "eval expects a number for TIME");
    const std::string object = target.substr(0, dot), property = target.substr(dot + 1);
    KUtils::Value value;
    KUtils::SourceLocation error;
    if (!KUtils::evaluateSceneProperty(argv[1], KUtils::CharString(), object.c_str(),
                                       property.c_str(), time, step ? 1 : 0, value, error)) {
        std::fprintf(stderr, "%s:%d: %s\n", error.fileName.c_str(), int(error.line),
                     error.message.c_str());
        return 1;
    }
    std::printf("%s\n", format(value).c_str());
    return 0;
}

} // namespace kovatool
