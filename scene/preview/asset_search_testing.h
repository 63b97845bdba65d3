// Test hooks of the asset search: the folder existence test of the list build is replaceable
// (null restores fileExistsUtf8), and the built list can be discarded.
#pragma once

#include <memory>

namespace KUtils {

class CharString;

namespace assetSearchTesting {

using ExistsFunction = bool (*)(const char* path);
void setDirectoryExistsFunction(ExistsFunction function);
// The list as it stands (null when not built), without building it.
std::shared_ptr<const CharString> currentList();
void discardList();

} // namespace assetSearchTesting
} // namespace KUtils
