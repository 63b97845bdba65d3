// Which light-select render channels list each scene-import node, and in which mode: built from
// the host's light-select render elements at the first instance of a render, handed to each
// node's scene plug-in as up to five integer lists, and cleared at the first instance deletion so
// that the next render reads the elements again. No lock: instances are made and deleted one at
// a time.
#pragma once

#include "core/hash_map.h"
#include "core/table.h"
#include "platform/host/max_types.h"
#include "platform/kova/render/kova_core.h"

#include <cstdint>
#include <memory>

class INode;

namespace KovaScene {

struct LightSelectEntry {
    int channel = -1; // index in the render-channel table; -1 when no channel matched
    int mode = 0;     // the element's light-select mode
};

class LightSelectInfo {
public:
    using EntryTable = KUtils::Table<LightSelectEntry, 100>;
    using Map = KUtils::PointerHashMap<std::unique_ptr<EntryTable>>;

    // The names of the channel lists, by mode 0 to 4.
    static constexpr int kModeCount = 5;
    static constexpr const char* kChannelParamNames[kModeCount] = {
        "channels", "channels_raw", "channels_diffuse", "channels_specular", "channels_full"};

    // Empty, set up for 10 nodes at loads 0.8 and 0.25, not built.
    LightSelectInfo();
    ~LightSelectInfo();
    LightSelectInfo(const LightSelectInfo&) = delete;
    LightSelectInfo& operator=(const LightSelectInfo&) = delete;

    // Records, once until cleared, every scene-import node the host's enabled light-select
    // elements list at time (group heads standing for every node below them), with the channel
    // whose name is the element's and the element's mode. Nothing without a render-channel
    // table, with the render elements switched off or without elements.
    static void build(KUtils::RenderHost* renderHost, TimeValue time);
    // Attaches to plugin, in mode order, one integer list per mode the node's entries use,
    // holding the channel indices of those entries in entry order. Entries of other modes
    // are left out.
    static void setChannelParams(KUtils::PluginFactory* factory, INode* node,
                                 KUtils::PluginBase* plugin);
    // Forgets every entry and the built flag.
    static void clear();

    // The entries of node, or null when it has none.
    static const EntryTable* entriesOf(INode* node);
    static bool isBuilt();
    // The map itself, for its set-up.
    static const Map& table() { return instance().map_; }
    // The module-wide record, made at module start.
    static LightSelectInfo& instance();

    // Visits the nodes one element lists: group heads by their members, the rest by addNode.
    // Made on the stack for one element's walk and never deleted through a base pointer, so
    // visit and addNode are its only virtual operations.
    class LightSelectGroupIter {
    public:
        LightSelectGroupIter(Map& map, int channel, int mode)
            : map_(map), channel_(channel), mode_(mode) {}
        // A node that is not a group head is added; with recurse 0 the visit ends there, else
        // (and always for a group head) every child is visited with recurse 1.
        virtual void visit(INode* node, int recurse);
        // Records (channel, mode) for node when its base object is a scene-import object.
        virtual void addNode(INode* node);

    private:
        Map& map_;
        int channel_;
        int mode_;
    };

private:
    Map map_;
    bool built_ = false;
};

} // namespace KovaScene
