// The native cache file reader ("ixt" files): body "IXTA" with tagged records, a chunk list at
// the footer's data offset, the footer "IXTA2TRN" at the end. Grid channels are kept compressed
// in the frame; particle channels of the body are decompressed while reading, those of chunk
// 1002 when first used.
//
// Every size read from a file is checked against the bytes the file still holds before
// anything is allocated from it: any file answers 0, 3, 4 or 12 and is always closed and
// unregistered.
#pragma once

#include <cstdint>
#include <cstdio>

class TorvaneFrameData;

// Results: 0 read (also when the body ends early at a tag outside 1..13), 3 the file cannot be
// used (no path, open or lock failure, invalid data offset), 4 broken file or out of memory,
// 12 missing or damaged footer. headerOnly reads the header values and the particle-system
// list without channel data. spareFlag is not read. mappingText: a channel mapping or null.
int32_t readIxtaCacheFile(const char* path, TorvaneFrameData* frame, bool noOpenRetry,
                          bool headerOnly, bool spareFlag, const char* mappingText);

// Parses "%d,%s;" entries into a 26-entry table (0 for unmapped ids): the name's position in
// the channel-name table. False, and map untouched, for a null or empty text; true when at
// least one entry was stored.
bool parseNativeChannelMap(const char* text, int32_t map[26]);

// How cache files are opened (errno set on failure); null restores the UTF-8 opener. For tests.
using CacheFileOpener = FILE* (*)(const char* path, const char* mode);
void setCacheFileOpener(CacheFileOpener opener);
