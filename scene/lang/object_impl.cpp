/*
 * Gives callers handles for reading, evaluating and editing the objects and properties of a parsed
 * program. Names and values are fetched from the syntax-tree node behind a record at the time of
 * the call, and a record without a node answers with null, 0 or -1. PropertyImpl::evaluate runs
 * the tree evaluator with a RecordHost, which looks object names up in the parser and comes back
 * through the property records for runtime values. A failure stays in the property's lastError,
 * and ObjectImpl::evaluateProperty copies it up to the object.
 */
#include "scene/lang/object_impl.h"

#include "scene/lang/calculation_visitor.h"
#include "scene/lang/parser.h"
#include "scene/lang/reference_walk.h"
#include "scene/lang/value.h"

#include <cstring>

namespace KUtils {

namespace {

// The cast is unchecked and rests on isInterpolated(). Null covers a missing node, a missing value
// and a value without keys, so the key methods treat the three alike.
InterpolateExpressionAST* keyedValue(const PropertyAST* node) {
    if (!node || !node->value || !node->value->isInterpolated()) {
        return nullptr;
    }
    return static_cast<InterpolateExpressionAST*>(node->value);
}

// Objects of object references and runtime values come from the parser that the decoration
// pass stored in the node; runtime values evaluate through the property records, so their
// failures are recorded on the property they name.
class RecordHost final : public SceneEvaluationHost {
public:
    Object* findObject(Parser* parser, const CharString& name) override {
        return parser ? parser->findObject(name.ptr()) : nullptr;
    }

    bool evaluateRuntimeValue(const RuntimeValue& runtime, double time, int stepKeys,
                              Value& out) override {
        Property* property =
            runtime.object ? runtime.object->findProperty(runtime.propertyName.ptr()) : nullptr;
        return property && property->evaluate(out, time, stepKeys) == 1;
    }
};

bool evaluateNode(PropertyAST& node, double time, int stepKeys, Value& out, CharString& cause) {
    RecordHost host;
    return evaluatePropertyValue(node, time, stepKeys, &host, out, cause);
}

} // namespace

// --- properties --------------------------------------------------------------------------------

void PropertyImpl::clear() {
    next = nullptr;
    lastError = SourceLocation();
    node = nullptr;
}

const char* PropertyImpl::getName() {
    return node ? node->name.ptr() : nullptr;
}

int PropertyImpl::evaluate(Value& out, double time, int stepKeys) {
    if (!node) {
        return 0;
    }
    CharString cause;
    if (evaluateNode(*node, time, stepKeys, out, cause)) { // out is left alone on failure
        return 1;
    }
    // The location is that of the property's definition, not of the part of the value that failed.
    // A later success does not clear it, so it tells something only after a return of 0.
    lastError.fileName = node->sourceFile;
    lastError.line = node->line;
    lastError.message = CharString("Property \"") + node->name + CharString("\": ") + cause;
    return 0;
}

// The count includes the call that stopped the walk: with three referrers and a callback that
// returns false at the second, the result is 2.
int PropertyImpl::enumerateReferrers(EnumReferrerCallback* callback) {
    if (!node || !callback) {
        return 0;
    }
    int calls = 0;
    for (PropertyAST::Referrer* cell = node->referrers; cell; cell = cell->next) {
        Object* object = cell->object ? cell->object->handle : nullptr;
        Property* property = cell->property ? cell->property->handle : nullptr;
        ++calls;
        if (!callback->onReferrer(object, property)) {
            break;
        }
    }
    return calls;
}

int PropertyImpl::setValue(const Value& value) {
    if (!node) {
        return 0;
    }
    // The old value's references go with it: the properties they were bound to no longer
    // list this one.
    dropReferrerRecordsOf(*node);
    return node->setValue(value);
}

int PropertyImpl::getKeyCount() {
    InterpolateExpressionAST* keys = keyedValue(node);
    return keys ? keys->keyCount : 0;
}

// Walks the key list from its head, so the cost grows with index. A bad index gives 0.0, which is
// also a possible key time; callers tell them apart by getKeyCount().
double PropertyImpl::getKeyTime(int index) {
    InterpolateExpressionAST* keys = keyedValue(node);
    if (!keys || index < 0 || index >= keys->keyCount) {
        return 0.0;
    }
    KeyList* key = keys->firstKey;
    for (int i = 0; key && i < index; ++i) {
        key = key->next;
    }
    if (!key || !key->keyTime) {
        return 0.0;
    }
    return evaluateKeyTime(*key->keyTime);
}

int PropertyImpl::getElementCount(double time) {
    if (!node || !node->value) {
        return -1;
    }
    return node->value->getElementCount(time);
}

// --- objects -----------------------------------------------------------------------------------

void ObjectImpl::clear() {
    node = nullptr;
    properties = nullptr;
    propertyCount = 0;
    builtCount = 0;
    lastError = SourceLocation();
}

// Records end up in the reverse of the order they were added, and both enumerateProperties and
// findProperty walk them that way.
void ObjectImpl::prepend(PropertyImpl* property) {
    property->next = properties;
    properties = property;
    ++propertyCount;
}

const char* ObjectImpl::getName() {
    return node ? node->name.ptr() : nullptr;
}

const char* ObjectImpl::getType() {
    return node ? node->type.ptr() : nullptr;
}

int ObjectImpl::enumerateProperties(EnumPropCallback* callback) {
    if (!callback) {
        return 0;
    }
    int calls = 0;
    for (PropertyImpl* p = properties; p; p = p->next) {
        ++calls;
        if (!callback->onProperty(p)) {
            break;
        }
    }
    return calls;
}

// The comparison is exact and case-sensitive. If two records had the same name, the one prepended
// last would be found.
Property* ObjectImpl::findProperty(const char* name) {
    if (!name) {
        return nullptr;
    }
    for (PropertyImpl* p = properties; p; p = p->next) {
        const char* own = p->getName();
        if (own && std::strcmp(own, name) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The downcast holds because findProperty returns entries of the properties list, which are
// PropertyImpl records. An unknown name returns 0 and leaves lastError as it was.
int ObjectImpl::evaluateProperty(const char* name, Value& out, double time) {
    auto* property = static_cast<PropertyImpl*>(findProperty(name));
    if (!property) {
        return 0;
    }
    if (property->evaluate(out, time, 0)) {
        return 1;
    }
    lastError = property->lastError;
    return 0;
}

int ObjectImpl::isExcluded() {
    return node && (node->flags & ObjectAST::kExcluded) ? 1 : 0;
}

} // namespace KUtils
