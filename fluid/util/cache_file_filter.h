// The filter list of the cache-file open dialog, and which outside importers are loaded.
#pragma once

#include "fluid/util/trn_array.h"

#include <cstdint>

namespace TRNUtils {

constexpr int kCacheIxt = 1;
constexpr int kCacheField3D = 2;
constexpr int kCacheOpenVDB = 4;

// Set by the cache input's importer loader when it binds (or drops) an importer; both answer
// false until then.
void setImporterLoaded(int importer, bool loaded);
bool isField3DImporterLoaded();
bool isOpenVDBImporterLoaded();

// Fills buffer (size UTF-16 units) with a double-NUL-terminated filter list for flags (bits
// kCacheIxt, kCacheField3D, kCacheOpenVDB) and appends each written entry's code to codes. Only
// whole entries are written; the buffer always ends in two NULs (one when only one fits;
// nothing for size 0). Answers the units written.
int buildCacheFileFilter(int flags, TrnArray<int>& codes, char16_t* buffer, int size);

} // namespace TRNUtils
