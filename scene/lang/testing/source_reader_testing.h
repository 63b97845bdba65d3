// Test seams of the source reader.
#pragma once

namespace KUtils::sourceReaderTesting {

// The folder change behind "KOVA_CHDIR_ON_INCLUDE" (changeDirectoryToFileFolder by default;
// null restores it).
using DirectoryChanger = int (*)(const char* file, char* folderOut, int folderCapacity);
void setDirectoryChanger(DirectoryChanger changer);

} // namespace KUtils::sourceReaderTesting
