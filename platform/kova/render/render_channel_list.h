// The render-channel list (interface 2005131001): the channels a render writes besides RGBA, by
// name with an optional alias (the channel kinds 100..145 and 163), found on the render host and
// on the renderer. A channel is a light-select channel when its alias is 163, or, without an
// alias, when it is named "KovaLightSelect" or "lightselect"; it then carries the names of the
// light-select groups it collects (one plane each). The renderer flag word has bit 0x4 while a
// light-select channel is listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KUtils {

constexpr int64_t kRenderChannelTableId = 2005131001;
constexpr int kLightSelectAlias = 163;
constexpr uint32_t kRendererFlagLightSelect = 0x4;

// Aliases of the channels the core writes itself.
constexpr int kAliasDiffuseFilter = 105;
constexpr int kAliasLighting = 108;
constexpr int kAliasGI = 110;
constexpr int kAliasReflection = 112;
constexpr int kAliasObjectId = 113;
constexpr int kAliasVelocity = 122;
constexpr int kAliasZDepth = 126;
constexpr int kAliasNormal = 131;

// The alias of a built-in channel name ("normal", "zdepth", ...), 0 for other names.
int builtInChannelAlias(const std::string& name);
// The plane name of a built-in alias ("normal"), empty for others.
const char* builtInChannelName(int alias);
// The channel aliases BSDFs write (100 .. 145); the core writes the built-in ones among them.
constexpr int kFirstChannelAlias = 100;
constexpr int kLastChannelAlias = 145;
// Whether alias is one the list accepts (100..145 or 163).
bool isChannelAlias(int alias);
// The number NNN of a channel named "chNNN" (up to three digits), 0 for other names; the caller
// checks it with isChannelAlias.
int aliasOfChannelName(const std::string& name);

class RenderChannelTable {
public:
    virtual ~RenderChannelTable() = default;
    // 1
    virtual int getChannelCount() { return int(names.size()); }
    // 2: null outside the list.
    virtual const char* getChannelName(int i);
    // 3: the channel's alias; 0 for none and outside the list.
    virtual int getChannelAlias(int i);
    // 4: the first channel with alias, or -1.
    virtual int findByAlias(int alias);
    // 5: kRendererFlagLightSelect when a light-select channel is listed.
    virtual uint32_t getRendererFlags();
    // 6
    virtual bool isLightSelect(int i);

    // Appends a channel; a name already listed is refused (the first wins) and answers false.
    bool add(const std::string& name, int alias = 0, std::vector<std::string> lights = {});
    // The light-select group names of channel i.
    const std::vector<std::string>& lightsOf(int i) const;
    // Marks channel i as one whose pixel keeps the nearest sample's value (ids, depths) instead
    // of the mean of the samples; only the channels modules write heed it.
    void setNearestSample(int i, bool on = true);
    bool nearestSample(int i) const;

    std::vector<std::string> names;
    std::vector<int> aliases;                     // parallel to names (missing: 0)
    std::vector<std::vector<std::string>> lights; // parallel to names (missing: none)
    std::vector<bool> nearest;                    // parallel to names (missing: false)
};
using RenderChannelList = RenderChannelTable;

} // namespace KUtils
