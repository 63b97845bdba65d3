/*
 * Checks that a binding finds the two exports of a plug-in library where they exist, leaves the
 * pointers null where they do not, and gives everything back on close. The first test runs through
 * a table of fixture folders and calls whatever was found; the second goes through the
 * KOVA_PLUGINS_PATH variable and opens the same binding twice. Both rely on process-wide state:
 * the count of live library handles and the environment.
 */
#include "materials/kvmat/mtlkvmat_binding.h"

#include "materials/kvmat/testing/kvmat_fixtures.h"
#include "platform/kova/valloc.h"
#include "platform/os/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace KUtils;
using kvmatTesting::fixtureFolder;

TEST(MtlKvmatBinding, FindsTheExportsThatAreThere) {
    kvmatTesting::ScratchFolder empty;
    struct Case {
        std::string folders;
        bool list;
        bool thumbnail;
    };
    const Case cases[] = {
        {fixtureFolder("mtlkvmat"), true, true},
        {fixtureFolder("nothumb"), true, false},
        {empty.path, false, false},
        {fixtureFolder("alpha"), false, false}, // other libraries are not loaded
    };
    for (const Case& c : cases) {
        // Taken before the binding exists, so the comparison after close covers just the libraries
        // this case loaded.
        const int live = KovaOS::liveLibraryHandles();
        MtlKvmatBinding binding;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        binding.openFolders(c.folders.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.folders;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.folders;
        // Open does not mean found: the folders without a matching library also give an open
        // binding, with null pointers.
        EXPECT_TRUE(binding.isOpen());
        EXPECT_EQ(binding.getMaterialList != nullptr, c.list) << c.folders;
        EXPECT_EQ(binding.getEncodedThumbnail != nullptr, c.thumbnail) << c.folders;
        if (binding.getMaterialList) {
            Table<CharString> names;
            binding.getMaterialList("any.kvmat", &names);
            ASSERT_EQ(names.count(), 2);
            EXPECT_EQ(std::string(names[0].c_str()), "fixture red");
        }
        if (binding.getEncodedThumbnail) {
            int32_t length = 0;
            char* text = binding.getEncodedThumbnail("any.kvmat", "fixture red", &length);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), "Zml4dHVyZQ==");
            // The 12 characters of the text plus its terminator.
            EXPECT_EQ(length, 13);
            vfree(text);
        }
        binding.close();
        EXPECT_FALSE(binding.isOpen());
        EXPECT_EQ(binding.getMaterialList, nullptr);
        EXPECT_EQ(KovaOS::liveLibraryHandles(), live) << c.folders; // the library was freed
    }
}

TEST(MtlKvmatBinding, OpensThePluginsPath) {
    const char* saved = std::getenv("KOVA_PLUGINS_PATH");
    // Copied because setenv may invalidate the string that getenv returned; afterwards saved
    // serves only as a null test.
    const std::string keep = saved ? saved : "";
    const std::string folders = "/nowhere;" + fixtureFolder("nothumb");
    setenv("KOVA_PLUGINS_PATH", folders.c_str(), 1);
    {
        MtlKvmatBinding binding;
        kvmatTesting::LogRecorder log;
        binding.open(&log);
        EXPECT_NE(binding.getMaterialList, nullptr);
        EXPECT_EQ(binding.getEncodedThumbnail, nullptr);
        EXPECT_TRUE(log.has("progress", "Loading plugins from \"/nowhere/kova_mtlkvmat.so\""));
        // Opening again starts over with a new manager.
        binding.open();
        EXPECT_NE(binding.getMaterialList, nullptr);
        // The built-in library and the one from the nothumb folder. Keeping the old manager would
        // have added a third record.
        EXPECT_EQ(binding.manager()->libraryCount(), 2);
    }
    if (saved) {
        setenv("KOVA_PLUGINS_PATH", keep.c_str(), 1);
    } else {
        unsetenv("KOVA_PLUGINS_PATH");
    }
}

} // namespace
