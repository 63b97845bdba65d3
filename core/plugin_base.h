// Plug-in objects with attached interfaces. A PluginBase carries a list of PluginInterface
// objects that callers find by integer id (the most recently attached wins), so that a caller
// holding only a PluginBase can ask for an interface without knowing the concrete class.
// Derived classes may answer ids of their own in getInterface and pass the rest on.
#pragma once

#include <cstdint>

namespace KUtils {

class PluginBase;

class PluginInterface {
public:
    virtual ~PluginInterface() = default;
    virtual int getInterfaceID() const = 0;
    // The plug-in that carries the interface (an embedded interface answers its object).
    virtual PluginBase* getPlugin() const = 0;
    // An extension name such as "EXT_TEXTURE"; null when the interface has none.
    virtual const char* getExtensionName() const { return nullptr; }
    // Hands the interface back to the plug-in that carries it; nothing without one.
    virtual void release();
};

class PluginBase {
public:
    // Only this owned flag makes the plug-in release an interface when it is destroyed.
    static constexpr int32_t kOwned = 1;

    PluginBase() noexcept = default;
    PluginBase(const PluginBase&) = delete;
    PluginBase& operator=(const PluginBase&) = delete;
    // Releases the owned interfaces, oldest first.
    virtual ~PluginBase();

    // The last attached interface answering id; null when none does.
    virtual PluginInterface* getInterface(int64_t id);
    // Called by PluginInterface::release; nothing to do here.
    virtual void releaseInterface(PluginInterface* /*iface*/) {}
    // Attaches an interface (duplicates allowed); always true.
    virtual bool addInterface(PluginInterface* iface, int32_t owned);
    // Detaches the first entry holding this very pointer, without releasing it; false when it
    // is not attached.
    virtual bool removeInterface(PluginInterface* iface);

private:
    struct Node {
        PluginInterface* iface;
        int32_t owned;
        Node* next;
    };
    Node* m_list = nullptr; // newest first
};

} // namespace KUtils
