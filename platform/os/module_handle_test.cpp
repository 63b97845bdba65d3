#include "platform/os/module_handle.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>

namespace {

TEST(LoadedModules, FoundByStemOrFileNameWithTheirHandle) {
    // The C library is loaded in every process; its handle is the one its own symbols give (a
    // symbol no sanitizer runtime stands in for).
    void* libc = KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(KovaOS::findLoadedModule("libc"), libc);
    EXPECT_EQ(KovaOS::findLoadedModule("libc.so.6"), libc);
    for (const char* absent : {"kovanotloaded", "libc.so", "", "/"}) {
        EXPECT_EQ(KovaOS::findLoadedModule(absent), nullptr) << absent;
    }
    EXPECT_EQ(KovaOS::findLoadedModule(nullptr), nullptr);
}

} // namespace
