// The types that cross a plug-in library's boundary: a library's descriptor, the descriptors of
// the plug-ins it offers and their instances. A library and the manager that loads it share
// these one declarations, so the order of every virtual operation here is part of the contract.
// The data word is the caller's: the manager passes it through to attach and detach.
#pragma once

#include "core/plugin_base.h"

#include <cstdint>

namespace KUtils {

class PluginInstance;

// One plug-in type a library offers (named apart from the core factory's PluginDesc record).
class PluginDescriptor {
public:
    virtual ~PluginDescriptor() = default;
    virtual uint64_t getTypeId() = 0;
    virtual const char* getName() = 0;
    // The other names of the type, separated by ','; null or empty for none.
    virtual const char* getAliases() = 0;
    virtual void attach(intptr_t data) = 0;
    virtual void detach(intptr_t data) = 0;
    // A new instance of that name, or null.
    virtual PluginInstance* createInstance(const char* name) = 0;
    virtual int destroyInstance(PluginInstance* instance) = 0;
};

class PluginInstance {
public:
    virtual ~PluginInstance() = default;
    virtual PluginDescriptor* getDescriptor() = 0;

    int64_t instanceId = 0;
};

// Called with each descriptor of an enumeration: non-zero to go on, 0 to stop.
class EnumPluginDescCallback {
public:
    virtual ~EnumPluginDescCallback() = default;
    virtual int call(PluginDescriptor* descriptor) = 0;
};

// What a library's "getLibDesc" export answers.
class PluginLibDesc : public PluginBase {
public:
    virtual const char* getName() = 0;
    virtual const char* getDescription() = 0;
    // Passes each descriptor to the callback until it answers 0; answers how many it passed.
    virtual int enumDescriptors(EnumPluginDescCallback* callback) = 0;
};

// The type of the "getLibDesc" export.
using GetLibDescFn = PluginLibDesc* (*)();

} // namespace KUtils
