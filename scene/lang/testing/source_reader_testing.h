// Test seams of the source reader.
#pragma once

namespace KUtils::sourceReaderTesting {

// The folder change behind "KOVA_CHDIR_ON_INCLUDE" (changeDirectoryToFileFolder by default;
// null restores it).
using DirectoryChanger = int (*)(const char* file, char* folderOut, int folderCapacity);
void setDirectoryChanger(DirectoryChanger changer);

// Called with the source's name once its size has been taken and before its bytes are read,
// so that a test can change the file in between (null: nothing is called).
using SizeTakenHook = void (*)(const char* name);
void setSizeTakenHook(SizeTakenHook hook);

} // namespace KUtils::sourceReaderTesting
