// Reads a scene file through the grammar without keeping what it builds: the syntax check of
// "kova scene check".
#pragma once

#include "scene/lang/source_location.h"

namespace KUtils {

class ProgressLog;

// 1 when the file opens and parses; 0 with error holding the file, line and message of the
// first failure. Warnings (payloads that cannot decode) go to log when one is given.
int checkSceneFile(const char* path, SourceLocation& error, ProgressLog* log = nullptr);

} // namespace KUtils
