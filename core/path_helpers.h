// Path and file helpers: the temporary folder, a module's file name, joining and normalising
// paths, and making a folder path level by level. Paths are UTF-8; '/' and '\' are both
// accepted as separators and every result uses '/'. Buffer functions take the buffer's size in
// bytes and leave it terminated.
#pragma once

#include "core/char_string.h"
#include "core/error_code.h"

namespace KUtils {

// The user's temporary folder (TMPDIR, else "/tmp") without trailing separators. Nothing for
// size < 1; a folder name that does not fit gives "/tmp".
void getTempPathUtf8(char* buffer, int size);

// The file name of the module that holds address (null: the module of this function). 0 on
// success, -1 for a null buffer or size <= 0, else the system error code (the buffer empty).
// A name longer than the buffer is cut.
int getModuleFileNameUtf8(char* buffer, int size, const void* address);

// Appends part to the path in buffer with exactly one '/' between them (none when the buffer
// is empty or part is). Nothing when the buffer holds no terminator within size.
void appendPathComponent(char* buffer, const char* part, int size);

// Drops trailing '/' and '\' while more than one character remains. Nothing when the buffer
// holds no terminator within size.
void stripTrailingSeparators(char* buffer, int size);

// Copies path into buffer (strcpyN) when it names an existing file or folder; answers that.
bool copyPathIfExists(char* buffer, int size, const char* path);

// True when path names a folder (or a link to one).
bool isDirectoryUtf8(const char* path);

// The path with its separators made '/' (a leading pair stays a pair, every further run
// becomes one), "." and ".." segments resolved (resolveDotSegments) and a trailing separator
// removed. An empty string for null or empty input.
CharString getNormalizedPath(const char* path);
// The same in place.
void normalizePath(CharString& path);

// The normalised path before its last separator; empty when it has none.
CharString getFileDirectory(const char* path);

// b inside a, normalised; b alone when b as written is absolute (isAbsolutePath, so a single
// leading '\' stays relative). Either one alone, normalised, when the other is null or empty.
CharString joinPaths(const char* a, const char* b);

// createPathImpl with the last component a folder.
ErrorCode createPath(const char* path);

// Makes every missing folder of path, level by level (the last component only when
// lastIsDirectory). A level that exists but is no folder stops it with code 183; a level that
// cannot be made is reported only when no later level exists or could be made. Paths of 260
// bytes or more are refused before anything on disk is touched.
ErrorCode createPathImpl(const char* path, bool lastIsDirectory);

} // namespace KUtils
