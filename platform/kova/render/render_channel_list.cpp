/*
 * Maps the built-in channel names to their aliases and back, and keeps the listed channels in
 * arrays that share one index. The arrays beside names may be shorter than names, so the readers
 * check the length of the array they read and answer a default past its end. Light-select
 * detection goes by a channel's alias first and its name second, and the renderer flag word is
 * worked out from it on each call.
 */
#include "platform/kova/render/render_channel_list.h"

#include <cstring>

namespace KUtils {

namespace {

struct BuiltIn {
    const char* name;
    int alias;
};
constexpr BuiltIn kBuiltIns[] = {
    {"diffuse", kAliasDiffuseFilter}, {"lighting", kAliasLighting}, {"gi", kAliasGI},
    {"reflection", kAliasReflection}, {"objectid", kAliasObjectId}, {"velocity", kAliasVelocity},
    {"zdepth", kAliasZDepth},         {"normal", kAliasNormal},
};

} // namespace

int builtInChannelAlias(const std::string& name) {
    for (const BuiltIn& b : kBuiltIns) {
        if (name == b.name) {
            return b.alias;
        }
    }
    return 0;
}

const char* builtInChannelName(int alias) {
    for (const BuiltIn& b : kBuiltIns) {
        if (alias == b.alias) {
            return b.name;
        }
    }
    return "";
}

bool isChannelAlias(int alias) {
    return (alias >= kFirstChannelAlias && alias <= kLastChannelAlias) ||
           alias == kLightSelectAlias;
}

// Three to five characters leave one to three digits after "ch", so the value is at most 999:
// "ch105" goes 1, 10, 105. "ch000" answers 0, the same as a name that does not match.
int aliasOfChannelName(const std::string& name) {
    if (name.size() < 3 || name.size() > 5 || name.compare(0, 2, "ch") != 0) {
        return 0;
    }
    int alias = 0;
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        alias = alias * 10 + (name[i] - '0');
    }
    return alias;
}

const char* RenderChannelTable::getChannelName(int i) {
    return i >= 0 && size_t(i) < names.size() ? names[size_t(i)].c_str() : nullptr;
}

int RenderChannelTable::getChannelAlias(int i) {
    return i >= 0 && size_t(i) < aliases.size() && size_t(i) < names.size() ? aliases[size_t(i)]
                                                                            : 0;
}

int RenderChannelTable::findByAlias(int alias) {
    for (int i = 0; i < getChannelCount(); ++i) {
        if (getChannelAlias(i) == alias) {
            return i;
        }
    }
    return -1;
}

bool RenderChannelTable::isLightSelect(int i) {
    if (i < 0 || size_t(i) >= names.size()) {
        return false;
    }
    // An alias settles the question, so a channel named "lightselect" with alias 105 is not a
    // light-select channel.
    int alias = getChannelAlias(i);
    if (alias != 0) {
        return alias == kLightSelectAlias;
    }
    return names[size_t(i)] == "KovaLightSelect" || names[size_t(i)] == "lightselect";
}

uint32_t RenderChannelTable::getRendererFlags() {
    for (int i = 0; i < getChannelCount(); ++i) {
        if (isLightSelect(i)) {
            return kRendererFlagLightSelect;
        }
    }
    return 0;
}

bool RenderChannelTable::add(const std::string& name, int alias, std::vector<std::string> ls) {
    for (const std::string& n : names) {
        if (n == name) {
            return false;
        }
    }
    // names is public and may have grown without the others; both are brought to its length first,
    // so the three pushes land at one index.
    aliases.resize(names.size(), 0);
    lights.resize(names.size());
    names.push_back(name);
    aliases.push_back(alias);
    lights.push_back(std::move(ls));
    return true;
}

void RenderChannelTable::setNearestSample(int i, bool on) {
    if (i >= 0 && size_t(i) < names.size()) {
        // nearest grows only when a channel is marked; new entries start as false.
        nearest.resize(names.size(), false);
        nearest[size_t(i)] = on;
    }
}

bool RenderChannelTable::nearestSample(int i) const {
    return i >= 0 && size_t(i) < nearest.size() && nearest[size_t(i)];
}

const std::vector<std::string>& RenderChannelTable::lightsOf(int i) const {
    static const std::vector<std::string> none;
    return i >= 0 && size_t(i) < lights.size() ? lights[size_t(i)] : none;
}

} // namespace KUtils
