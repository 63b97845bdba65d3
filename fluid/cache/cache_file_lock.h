// Cache files read while a simulator may still write them, possibly by another process, and
// asked for by several readers of this process: a reader registers the path in a process-wide
// set (so two readers of this process never read one file at once) and holds a shared lock on
// the whole file while it reads.
#pragma once

#include <cstdio>

class TorvaneFrameDataMinimal;

// Registers path (waiting 200 ms up to 30 times while another reader of this process has it)
// and locks the file (30 attempts, 200 ms apart). False when either fails; the path is then
// not left registered and the caller closes the stream.
bool lockCacheFile(TorvaneFrameDataMinimal* frame, FILE* file, const char* path, bool exclusive);
// Flushes when the frame asks for it, unlocks, closes the stream and unregisters the path.
// The stream is closed and the path unregistered even when the unlock fails (closing releases
// the lock); the answer is whether every step succeeded.
bool unlockCacheFile(TorvaneFrameDataMinimal* frame, FILE* file, const char* path);
// Whether path is registered now (for tests).
bool isCacheFileOpen(const char* path);
