/*
 * Loads a probe module with dlopen and checks how its allocation code lives beside that of the
 * test program. The fixture opens the module anew for each test, and the tests reach it only
 * through symbols looked up by name. They check what the module exports, that it uses its own
 * operator new while its blocks count in the heap figures seen here, and that a refused allocation
 * is reported from inside it.
 */
#include "platform/kova/valloc_testing.h"
#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <new>
#include <string>

namespace {

struct ProbeModule : ::testing::Test {
    void SetUp() override {
        // RTLD_NOW resolves every function at load, so a missing one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the module's symbols from serving libraries loaded
        // later.
        handle = dlopen(KOVA_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after the assertion in SetUp has failed, when handle is still null.
        if (handle) {
            dlclose(handle);
        }
        KUtils::vallocTesting::reset();
    }
    template <class F>
    F* symbol(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
    void* handle = nullptr;
};

TEST_F(ProbeModule, ExportsOnlyItsEntryPoints) {
    EXPECT_NE(symbol<void()>("probeAllocate"), nullptr);
    // The core library inside the module is not visible from outside.
    EXPECT_EQ(symbol<void()>("_ZN6KUtils15reportAllocationFailureEm"), nullptr);
    // This is the mangled operator new(size_t). dlsym on a handle searches the module's
    // dependencies too, so finding it is no failure by itself; dladdr tells which file it came
    // from.
    void* found = dlsym(handle, "_Znwm");
    if (found) {
        Dl_info info{};
        ASSERT_NE(dladdr(found, &info), 0);
        EXPECT_EQ(std::string(info.dli_fname).find("kovaprobe"), std::string::npos)
            << "the module exports its operator new";
    }
}

TEST_F(ProbeModule, BindsItsOwnOperatorsOnTheSharedHeap) {
    auto* moduleNew = symbol<void*()>("probeOperatorNew");
    ASSERT_NE(moduleNew, nullptr);
    EXPECT_NE(moduleNew(),
              reinterpret_cast<void*>(static_cast<void* (*)(size_t)>(&::operator new)));

    auto* allocate = symbol<void*(size_t)>("probeAllocate");
    auto* release = symbol<void(void*)>("probeRelease");
    // The figures are compared with this starting point, so blocks that are already live do not
    // matter.
    const auto before = KUtils::vallocTesting::figures();
    void* block = allocate(256);
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, before.liveBlocks + 1);
    release(block);
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, before.liveBlocks);
}

TEST_F(ProbeModule, RefusedAllocationThrowsInsideTheModule) {
    // The sink swallows the debug text that the refused allocation may print; it is taken out
    // again after the call.
    KovaOS::setDebugSink([](const char*, void*) {}, nullptr);
    // The request of 5000 bytes below lies above this limit, so it is refused however much memory
    // is free.
    KUtils::vallocTesting::failAbove(1000);
    char message[1024];
    auto* refused = symbol<int(size_t, char*, size_t)>("probeRefusedAllocation");
    ASSERT_EQ(refused(5000, message, sizeof message), 1);
    KovaOS::setDebugSink(nullptr, nullptr);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(message).rfind("Memory allocation failure; 5000 bytes requested; ", 0),
              0u);
}

} // namespace
