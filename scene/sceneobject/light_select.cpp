/*
 * Collects, for each scene-import node, the channels and modes of the light-select elements that
 * list it, and later writes them to the node's plug-in as integer lists. build walks the elements
 * in manager order, with one LightSelectGroupIter per element filling the node map.
 * setChannelParams then finds a node's table through entriesOf and sorts its entries into lists by
 * mode. All static methods share the record behind instance(), so build must come before
 * setChannelParams, and clear must come before changed elements can be read.
 */
#include "scene/sceneobject/light_select.h"

#include "core/text_encoding.h"
#include "platform/host/custattrib.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/krender/krender.h"
#include "scene/sceneobject/kova_scene_object.h"
#include "scene/sceneobject/plugin_params.h"

#include <string>

namespace KovaScene {

namespace {

// The map's set-up: 10 nodes, loads 0.8 and 0.25 (16 slots).
constexpr uint32_t kInitialNodes = 10;
constexpr float kHighLoad = 0.8f;
constexpr float kLowLoad = 0.25f;

// Nodes are told apart by address alone, so an entry means nothing once its node is gone. A null
// node maps to key 0, which addNode never stores.
uint64_t keyOf(INode* node) {
    return uint64_t(reinterpret_cast<uintptr_t>(node));
}

// Only A to Z are folded; other bytes, such as those of multi-byte UTF-8 characters, must be
// identical. The difference is tested before the end, so "key" against "keys" fails when 0 meets
// 's', and neither string is read past its terminator.
bool equalsAsciiNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
        if (x == 0) {
            return true;
        }
    }
}

std::string utf8Of(const MCHAR* text) {
    if (!text) {
        return {};
    }
    const int n = KUtils::wideToUtf8(text, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    // One byte more than the n measured by the first call leaves room for a terminator. A second
    // result outside 1 to n gives an empty string.
    std::string out(size_t(n) + 1, '\0');
    const int written = KUtils::wideToUtf8(text, out.data(), n + 1);
    out.resize(written > 0 && written <= n ? size_t(written) : 0);
    return out;
}

// The last channel whose name equals name without regard to ASCII case; -1 for none or for an
// element without a name.
int channelOf(KUtils::RenderChannelTable& channels, const std::string& name) {
    if (name.empty()) {
        return -1;
    }
    for (int i = channels.getChannelCount() - 1; i >= 0; --i) {
        const char* channel = channels.getChannelName(i);
        if (channel && equalsAsciiNoCase(channel, name.c_str())) {
            return i;
        }
    }
    return -1;
}

} // namespace

LightSelectInfo::LightSelectInfo() : map_(kInitialNodes, kHighLoad, kLowLoad) {}

LightSelectInfo::~LightSelectInfo() = default;

void LightSelectInfo::LightSelectGroupIter::visit(INode* node, int recurse) {
    if (!node) {
        return;
    }
    // A group head is passed through without being recorded. The recursion passes 1, so below a
    // group the children of ordinary members are recorded too.
    if (!node->IsGroupHead()) {
        addNode(node);
        if (recurse == 0) {
            return;
        }
    }
    for (int i = 0; i < node->NumberOfChildren(); ++i) {
        visit(node->GetChildNode(i), 1);
    }
}

void LightSelectInfo::LightSelectGroupIter::addNode(INode* node) {
    Object* object = node ? node->GetObjectRef() : nullptr;
    Object* base = object ? object->FindBaseObject() : nullptr;
    if (!base || base->ClassID() != KOVA_SCENE_CLASS_ID) {
        return;
    }
    // A node's first entry creates its slot, which holds a null pointer until the table is
    // allocated. Repeats are kept: a node listed twice by one element gets two equal entries.
    std::unique_ptr<EntryTable>& entries = map_[keyOf(node)];
    if (!entries) {
        entries = std::make_unique<EntryTable>();
    }
    entries->append(LightSelectEntry{channel_, mode_});
}

void LightSelectInfo::build(KUtils::RenderHost* renderHost, TimeValue time) {
    LightSelectInfo& info = instance();
    if (info.built_) {
        return;
    }
    // Set before the checks below, so a build that finds no channels or no elements also counts
    // and is not tried again until clear.
    info.built_ = true;
    auto* channels = renderHost ? static_cast<KUtils::RenderChannelTable*>(
                                      renderHost->getInterfaceByID(KUtils::kRenderChannelTableId))
                                : nullptr;
    if (!channels) {
        return;
    }
    auto* host = dynamic_cast<IObjParam*>(GetCOREInterface());
    IRenderElementMgr* elements = host ? host->GetRenderElementMgr(RS_Production) : nullptr;
    if (!elements || !elements->GetElementsActive() || elements->NumRenderElements() <= 0) {
        return;
    }
    for (int i = 0; i < elements->NumRenderElements(); ++i) {
        IRenderElement* element = elements->GetRenderElement(i);
        if (!element || element->ClassID() != KUtils::kLightSelectElementClassId) {
            continue;
        }
        IParamBlock2* block = element->GetParamBlock(0);
        if (!block) {
            continue;
        }
        // A name without a matching channel gives -1, and the element's nodes are still recorded
        // with it.
        const int channel = channelOf(*channels, utf8Of(element->ElementName()));
        const int mode = block->GetInt(KUtils::kLightSelectModeParam, time);
        LightSelectGroupIter iter(info.map_, channel, mode);
        const int count = block->Count(KUtils::kLightSelectNodesParam);
        for (int k = 0; k < count; ++k) {
            INode* node = block->GetINode(KUtils::kLightSelectNodesParam, time, k);
            if (!node) {
                continue;
            }
            // A listed group head is replaced by its children, whereas any other listed node goes
            // straight to addNode, so its own children are left out.
            if (node->IsGroupHead()) {
                for (int c = 0; c < node->NumberOfChildren(); ++c) {
                    iter.visit(node->GetChildNode(c), 1);
                }
            } else {
                iter.addNode(node);
            }
        }
    }
}

void LightSelectInfo::setChannelParams(KUtils::PluginFactory* factory, INode* node,
                                       KUtils::PluginBase* plugin) {
    const EntryTable* entries = entriesOf(node);
    if (!factory || !entries || entries->isEmpty()) {
        return;
    }
    KUtils::DefIntListParam* lists[kModeCount] = {};
    for (const LightSelectEntry& e : *entries) {
        if (e.mode < 0 || e.mode >= kModeCount) {
            continue; // the five lists are the only storage
        }
        // A reference into lists, so the list made for a mode's first entry is found again by
        // later ones. Entries (0,3), (1,0), (2,3) create the mode 3 list first, yet the loop at
        // the end attaches mode 0 with [1] before mode 3 with [0 2].
        KUtils::DefIntListParam*& list = lists[e.mode];
        if (!list) {
            list = new KUtils::DefIntListParam(kChannelParamNames[e.mode], false);
            factory->addParameter(list); // the core owns it from here
        }
        list->setInt(e.channel, -1, 0.0);
    }
    auto* params = plugin ? static_cast<KUtils::PluginParameterList*>(
                                plugin->getInterface(KUtils::PluginParameterList::kId))
                          : nullptr;
    if (!params) {
        return;
    }
    for (KUtils::DefIntListParam* list : lists) {
        if (list) {
            params->setParameter(list);
        }
    }
}

void LightSelectInfo::clear() {
    LightSelectInfo& info = instance();
    // Frees every entry table with the slots and sets the map up as it was made.
    info.map_.init(info.map_.initialSize(), info.map_.highLoad(), info.map_.lowLoad());
    info.built_ = false;
}

// The table belongs to the map, so the returned pointer must not be kept past clear.
const LightSelectInfo::EntryTable* LightSelectInfo::entriesOf(INode* node) {
    const std::unique_ptr<EntryTable>* entries = instance().map_.lookup(keyOf(node));
    return entries ? entries->get() : nullptr;
}

bool LightSelectInfo::isBuilt() {
    return instance().built_;
}

} // namespace KovaScene
