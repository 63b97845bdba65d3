/*
 * Checks both sources of the plug-in path, first with the variable removed and then with it set,
 * and puts the environment back at the end.
 */
#include "platform/krender/krender.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(KovaPluginsPath, EnvironmentElseBesideTheModules) {
    const char* saved = std::getenv("KOVA_PLUGINS_PATH");
    // Copied because the pointer from getenv may not survive the unsetenv and setenv calls below.
    const std::string keep = saved ? saved : "";
    unsetenv("KOVA_PLUGINS_PATH");
    std::string modules = KOVA_MODULES_DIR;
    EXPECT_EQ(std::string(KUtils::getKovaPluginsPath().c_str()),
              modules.substr(0, modules.rfind('/')) + "/plugins");
    setenv("KOVA_PLUGINS_PATH", "/a;/b", 1);
    EXPECT_EQ(std::string(KUtils::getKovaPluginsPath().c_str()), "/a;/b");
    if (saved) {
        setenv("KOVA_PLUGINS_PATH", keep.c_str(), 1);
    } else {
        unsetenv("KOVA_PLUGINS_PATH");
    }
}

} // namespace
