// Broadcast notifications: procedures registered for a code are called, in registration order
// and duplicates included, whenever the code is broadcast.
#pragma once

#include "platform/host/max_types.h"

struct NotifyInfo {
    int intcode = 0;
    void* callParam = nullptr;
};

using NOTIFYPROC = void (*)(void* param, NotifyInfo* info);

// Both answer TRUE. UnRegisterNotification removes the first matching registration.
int RegisterNotification(NOTIFYPROC proc, void* param, int code);
int UnRegisterNotification(NOTIFYPROC proc, void* param, int code);
// Calls every procedure registered for code, including ones registered while broadcasting
// only from the next broadcast on.
void BroadcastNotification(int code, void* callParam = nullptr);
