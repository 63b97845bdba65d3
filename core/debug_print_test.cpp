/*
 * Captures the diagnostics in a string through a debug sink, and removes the sink before that
 * string goes out of scope, because the sink holds its address.
 */
#include "core/debug_print.h"

#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <string>

TEST(DebugPrintf, FormatsAndCutsAt4095Characters) {
    std::string seen;
    KovaOS::setDebugSink(
        [](const char* text, void* user) { *static_cast<std::string*>(user) = text; }, &seen);
    KUtils::debugPrintf("[%s] %d\n", "fn", 42);
    EXPECT_EQ(seen, "[fn] 42\n");
    const std::string longLine(5000, 'z');
    KUtils::debugPrintf("%s", longLine.c_str());
    KovaOS::setDebugSink(nullptr, nullptr);
    EXPECT_EQ(seen, longLine.substr(0, 4095));
}
