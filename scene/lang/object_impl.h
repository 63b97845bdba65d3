// The records a parser hands out for the objects and properties of its program. They are
// thin: names, values and keys live in the syntax-tree nodes, which point back at them. The
// records come from and go back to the parser's pools (ParserImpl), never one by one.
#pragma once

#include "scene/lang/ast.h"
#include "scene/lang/parser.h"
#include "scene/lang/source_location.h"

#include <cstdint>

namespace KUtils {

class PropertyImpl : public Property {
public:
    const char* getName() override;
    int evaluate(Value& out, double time, int stepKeys) override;
    SourceLocation getLastError() override { return lastError; }
    int enumerateReferrers(EnumReferrerCallback* callback) override;
    int setValue(const Value& value) override;
    int getKeyCount() override;
    double getKeyTime(int index) override;
    int getElementCount(double time) override;

    // As a new record: no node, no error.
    void clear();

    PropertyImpl* next = nullptr; // the next record of the same object
    SourceLocation lastError;
    PropertyAST* node = nullptr;
};

class ObjectImpl : public Object {
public:
    const char* getName() override;
    const char* getType() override;
    int getPropertyCount() override { return propertyCount; }
    int enumerateProperties(EnumPropCallback* callback) override;
    int evaluateProperty(const char* name, Value& out, double time) override;
    Property* findProperty(const char* name) override;
    SourceLocation getLastError() override { return lastError; }
    int isExcluded() override;

    // As a new record: no node, no properties, no error.
    void clear();
    // Puts a property record at the front of the list.
    void prepend(PropertyImpl* property);

    ObjectAST* node = nullptr;
    PropertyImpl* properties = nullptr;
    int32_t propertyCount = 0;
    int32_t builtCount = 0; // propertyCount when records were last made for the node
    SourceLocation lastError;
};

} // namespace KUtils
