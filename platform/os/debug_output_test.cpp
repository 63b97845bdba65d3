#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool canOpen(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

// Runs once in the test program (the variable normally unset) and once per setting in entries of
// their own (CMakeLists.txt): the target is chosen once per process.
TEST(DebugOutputTarget, TextsGoWhereTheSettingSays) {
    const char* env = std::getenv("KOVA_DEBUG_OUTPUT");
    const std::string setting = env ? env : "";
    const bool toFile = !setting.empty() && setting != "stderr";
    const bool fileOpens = toFile && canOpen(setting);
    const std::string before = fileOpens ? fileText(setting) : "";

    testing::internal::CaptureStderr();
    KovaOS::outputDebugString("[probe] first\n");
    KovaOS::outputDebugString("[probe] second\n");
    const std::string printed = testing::internal::GetCapturedStderr();

    if (setting.empty()) {
        EXPECT_EQ(printed, "");
    } else if (setting == "stderr") {
        EXPECT_EQ(printed, "[probe] first\n[probe] second\n");
    } else if (fileOpens) {
        EXPECT_EQ(printed, "");
        EXPECT_EQ(fileText(setting), before + "[probe] first\n[probe] second\n");
    } else {
        // Said once, the texts themselves dropped.
        EXPECT_EQ(printed, "KOVA_DEBUG_OUTPUT: cannot open " + setting +
                               ": No such file or directory; the debugger output is off\n");
    }

    // A sink takes the texts instead; writeDebugOutput passes one on past it.
    std::string seen;
    KovaOS::setDebugSink(
        [](const char* text, void* user) { *static_cast<std::string*>(user) += text; }, &seen);
    testing::internal::CaptureStderr();
    KovaOS::outputDebugString("[probe] caught\n");
    KovaOS::writeDebugOutput("[probe] passed on\n");
    const std::string passed = testing::internal::GetCapturedStderr();
    KovaOS::setDebugSink(nullptr, nullptr);
    EXPECT_EQ(seen, "[probe] caught\n");
    EXPECT_EQ(passed, setting == "stderr" ? "[probe] passed on\n" : "");
}
