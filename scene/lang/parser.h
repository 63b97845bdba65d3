// The public face of the scene language: a Parser reads kvscene scenes into a program of
// objects and properties; callers walk the Object and Property records it hands out and
// evaluate properties at a time. No operation throws: a failure is a 0 result and an error
// record read back with getLastError.
#pragma once

#include "core/char_string.h"
#include "scene/lang/source_location.h"

#include <cstdint>
#include <memory>

namespace KUtils {

class ThreadManager;

class Value;
class Object;
class Property;
class ObjectCallback;
class ProgressLog;
class PBufStream;

class EnumObjCallback {
public:
    // 0 stops the walk.
    virtual int onObject(Object* object) = 0;

protected:
    ~EnumObjCallback() = default;
};

class EnumPropCallback {
public:
    // 0 stops the walk.
    virtual int onProperty(Property* property) = 0;
    virtual ~EnumPropCallback() = default;
};

class EnumReferrerCallback {
public:
    // The object and property of one reference to the walked property; 0 stops the walk.
    virtual int onReferrer(Object* object, Property* property) = 0;

protected:
    ~EnumReferrerCallback() = default;
};

class Object {
public:
    // The name after the name affix; null when the object has none.
    virtual const char* getName() = 0;
    // The plug-in type written before the name; null when none.
    virtual const char* getType() = 0;
    virtual int getPropertyCount() = 0;
    // Number of calls made, the one that returned 0 included.
    virtual int enumerateProperties(EnumPropCallback* callback) = 0;
    // 1 with the value in out; 0 for a missing property (error record untouched) or a failed
    // evaluation (the property's error record copied here).
    virtual int evaluateProperty(const char* name, Value& out, double time) = 0;
    // Byte for byte; null when absent.
    virtual Property* findProperty(const char* name) = 0;
    virtual SourceLocation getLastError() = 0;
    virtual ~Object() = default;
    // Set when the parse's object callback returned 0 for the object.
    virtual int isExcluded() = 0;
};

class Property {
public:
    virtual const char* getName() = 0;
    // stepKeys non-zero: a keyed value takes the key at or before time instead of blending.
    // 0 on failure, with out untouched and the cause in the error record.
    virtual int evaluate(Value& out, double time, int stepKeys) = 0;
    virtual SourceLocation getLastError() = 0;
    // The properties whose values refer to this one, the most recent reference first.
    virtual int enumerateReferrers(EnumReferrerCallback* callback) = 0;
    // Replaces the value by a constant; 0 for a kind that cannot be stored (the property is
    // then left without a value).
    virtual int setValue(const Value& value) = 0;
    // Keys of a keyed value, 0 for any other.
    virtual int getKeyCount() = 0;
    // 0 outside the keys or for a value that is not keyed.
    virtual double getKeyTime(int index) = 0;
    // Elements of a list value without evaluating it; -1 for other values and no value.
    virtual int getElementCount(double time) = 0;
    virtual ~Property() = default;
};

class Parser {
public:
    virtual int parseFile(const char* fileName, ObjectCallback* callback, ProgressLog* log) = 0;
    virtual int parseFileWithAffix(const char* fileName, ProgressLog* log, const char* nameAffix,
                                   int affixAfterName) = 0;
    // Forgets everything parsed; include folders, the time setting and the error record stay.
    virtual void reset() = 0;
    virtual int getObjectCount() = 0;
    // mode 0: every object; 2: those the last parse extended; any other: those it created.
    // Returns the number of calls made.
    virtual int enumerateObjects(EnumObjCallback* callback, int mode) = 0;
    virtual Object* findObject(const char* name) = 0;
    virtual int removeObject(const char* name) = 0;
    virtual int renameObject(const char* name, const char* newName) = 0;
    virtual SourceLocation getLastError() = 0;
    // Folders cut at ';'; replace empties the list first.
    virtual void setIncludePaths(const char* folders, int replace) = 0;
    virtual ~Parser() = default;
    virtual int parseFileEx(const char* fileName, ObjectCallback* callback, ProgressLog* log,
                            const char* nameAffix, int affixAfterName) = 0;
    // The text is not copied: the caller keeps it alive and unchanged until reset.
    virtual int parseText(const CharString* text, ProgressLog* log, ObjectCallback* callback,
                          const char* nameAffix, int affixAfterName) = 0;
    // The parser owns stream from then on.
    virtual int parseStream(PBufStream* stream, ProgressLog* log, ObjectCallback* callback,
                            const char* nameAffix, int affixAfterName) = 0;
    // Takes effect at the start of the next parse.
    virtual void setTime(int fractionalTime, double time) = 0;
};

// Deletes a parser through its virtual destructor; nothing for null. Deleting a parser frees
// every Object and Property it handed out.
struct ParserDeleter {
    void operator()(Parser* parser) const;
};

// The one way to own a parser.
using ParserPtr = std::unique_ptr<Parser, ParserDeleter>;

// A new parser with no program, no include folders and time 0, owned by the caller.
ParserPtr createParser();

// Seconds a parser made by createParser has spent reading its sources into memory, every parse
// since it was made counted (each source is read whole before it is parsed).
double sourceReadSeconds(const Parser& parser);

// Lets a parser made by createParser decode the encoded lists of its sources ahead of their
// evaluation on threads of pool (threads of them), holding at most capBytes decoded bytes
// ahead. Values are the same either way; a null pool or no threads decodes each list when it
// is evaluated (the default).
void setPayloadThreads(Parser& parser, ThreadManager* pool, int threads,
                       uint64_t capBytes = uint64_t(256) << 20);

} // namespace KUtils
