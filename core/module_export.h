// Marks the host entry points of a plug-in module: the only symbols a module exports.
#pragma once

#define KOVA_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
