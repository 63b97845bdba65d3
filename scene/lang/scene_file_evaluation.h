// Evaluates one property of a scene read from a file or a text without a parser driver: parse,
// bind the references, evaluate at a time.
#pragma once

#include "core/char_string.h"
#include "scene/lang/source_location.h"
#include "scene/lang/value.h"

namespace KUtils {

// The value of objectName.propertyName at time (stepKeys as the evaluator takes it) in the
// scene of the file path, or of text when path is null. 1 on success; 0 with error holding the
// file, line and message of the parse, reference or evaluation failure. There are no object
// records here: object references give OBJECT_NAME, and runtime values cannot be resolved.
int evaluateSceneProperty(const char* path, const CharString& text, const char* objectName,
                          const char* propertyName, double time, int stepKeys, Value& out,
                          SourceLocation& error);

} // namespace KUtils
