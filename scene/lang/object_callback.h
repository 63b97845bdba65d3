// The interface through which the caller of a parse sees every object the parse created, and
// the step that calls it.
#pragma once

#include "core/char_string.h"
#include "scene/lang/ast.h"

namespace KUtils {

class Object;
class ReferenceTracker;

class ObjectCallback {
public:
    // Called once per new object with its type, a copy of its name that the callee may change
    // (the object is then renamed) and its record. 0 excludes the object.
    virtual int onObject(const CharString* type, CharString* name, Object* object) = 0;

protected:
    ~ObjectCallback() = default;
};

// The record handed to the callback for a node; null when none is given.
using ObjectRecordOf = Object* (*)(ObjectAST& node);

// Calls callback for every node of newObjects in order: a result of 0 sets the node's
// exclusion flag; a changed name renames the node in program and, through tracker, the
// references of this parse that name the old name. Nothing happens without a callback.
void runObjectCallbacks(ReferenceTracker* tracker, ProgramAST& program, ObjectCallback* callback,
                        const ObjectNodeTable& newObjects, ObjectRecordOf recordOf = nullptr);

} // namespace KUtils
