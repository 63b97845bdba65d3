// Test seams of the source reader.
#pragma once

#include <cstddef>

namespace KUtils {
class SourceReader;
}

namespace KUtils::sourceReaderTesting {

// Turns the reader's scans in place off (on a reader just made): every byte then goes through
// getChar, so that a test can compare the scans in place with reading byte by byte.
void readByteByByte(SourceReader& reader);

// The folder change behind "KOVA_CHDIR_ON_INCLUDE" (changeDirectoryToFileFolder by default;
// null restores it).
using DirectoryChanger = int (*)(const char* file, char* folderOut, int folderCapacity);
void setDirectoryChanger(DirectoryChanger changer);

// Called with the source's name once its size has been taken and before its bytes are read,
// so that a test can change the file in between (null: nothing is called).
using SizeTakenHook = void (*)(const char* name);
void setSizeTakenHook(SizeTakenHook hook);

// The large blocks of ended sources kept for later ones: their bytes in all, and freeing them
// (so that a test's allocations are its own).
size_t keptSourceBytes();
void dropKeptSourceBlocks();
// The smallest block kept (32 MiB unless set; 4 MiB is the least that counts); answers the
// one before.
size_t setMinimumKeptBlock(size_t bytes);
// Called once a block to be kept has been advised as free, before it is kept (null: nothing is
// called).
using BlockAdvisedHook = void (*)();
void setBlockAdvisedHook(BlockAdvisedHook hook);

} // namespace KUtils::sourceReaderTesting
