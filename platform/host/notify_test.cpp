/*
 * Checks call order, duplicates and removal by having two procedures append a letter and their
 * parameter to a shared string, which is cleared before each broadcast and compared after it.
 */
#include "platform/host/notify.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string calls;

void procA(void* param, NotifyInfo* info) {
    calls += std::string("A") + static_cast<const char*>(param);
}
void procB(void* param, NotifyInfo* info) {
    calls += std::string("B") + static_cast<const char*>(param);
}

TEST(Notifications, CalledInRegistrationOrderDuplicatesIncluded) {
    constexpr int code = 0x7001;
    char one[] = "1";
    RegisterNotification(procA, one, code);
    RegisterNotification(procB, one, code);
    RegisterNotification(procA, one, code);
    RegisterNotification(procB, one, code + 1);
    calls.clear();
    BroadcastNotification(code);
    EXPECT_EQ(calls, "A1B1A1");
    // Takes out the first A only, which leaves B followed by the second A.
    EXPECT_TRUE(UnRegisterNotification(procA, one, code));
    calls.clear();
    BroadcastNotification(code);
    EXPECT_EQ(calls, "B1A1");
    EXPECT_TRUE(UnRegisterNotification(procA, one, code));
    EXPECT_TRUE(UnRegisterNotification(procB, one, code));
    // The B registered under code + 1 does not match, so nothing is left to remove here.
    EXPECT_FALSE(UnRegisterNotification(procB, one, code));
    EXPECT_TRUE(UnRegisterNotification(procB, one, code + 1));
    calls.clear();
    BroadcastNotification(code);
    EXPECT_EQ(calls, "");
}

} // namespace
