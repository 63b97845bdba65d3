#include "platform/host/xref.h"

#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"

#include <algorithm>
#include <memory>

namespace {

struct XRefScene {
    INode* owner;
    AssetUser file;
    INode* root;
};

struct XRefState {
    std::vector<XRefScene> scenes;
    // Roots of XRef scenes whose owner went: their trees' nodes may still name them as parent.
    std::vector<INode*> orphanRoots;
    std::vector<std::unique_ptr<IObjXRefItem>> items;
    bool listening = false;
};

XRefState& state() {
    static XRefState s;
    return s;
}

void nodeDeleted(void*, NotifyInfo* info) {
    auto* node = static_cast<INode*>(info->callParam);
    XRefState& s = state();
    std::erase_if(s.items, [node](const auto& item) { return item->GetNode() == node; });
    std::erase_if(s.scenes, [node, &s](const XRefScene& x) {
        if (x.owner != node) {
            return false;
        }
        s.orphanRoots.push_back(x.root);
        return true;
    });
}

void listen() {
    XRefState& s = state();
    if (!s.listening) {
        RegisterNotification(nodeDeleted, nullptr, NOTIFY_SCENE_PRE_DELETED_NODE);
        s.listening = true;
    }
}

bool isXRefRoot(const INode* n) {
    const XRefState& s = state();
    return std::any_of(s.scenes.begin(), s.scenes.end(),
                       [n](const XRefScene& x) { return x.root == n; }) ||
           std::find(s.orphanRoots.begin(), s.orphanRoots.end(), n) != s.orphanRoots.end();
}

INode* topOf(INode* n) {
    while (n->GetParentNode()) {
        n = n->GetParentNode();
    }
    return n;
}

const XRefScene* sceneOf(INode* owner, int i) {
    int k = 0;
    for (const XRefScene& x : state().scenes) {
        if (x.owner == owner && k++ == i) {
            return &x;
        }
    }
    return nullptr;
}

bool inTree(INode* tree, INode* node) {
    for (INode* n = node; n; n = n->GetParentNode()) {
        if (n == tree) {
            return true;
        }
    }
    return false;
}

// Whether node lies in tree or in an XRef scene nested in it (up through the owners).
bool holds(INode* tree, INode* node) {
    for (INode* n = node; n;) {
        INode* top = topOf(n);
        if (top == tree) {
            return true;
        }
        const auto& scenes = state().scenes;
        auto it = std::find_if(scenes.begin(), scenes.end(),
                               [top](const XRefScene& x) { return x.root == top; });
        n = it == scenes.end() ? nullptr : it->owner;
    }
    return false;
}

// The search of the scene from its root, in tree order: at the first XRef scene holding node,
// its own tree is searched first, so the innermost file wins.
bool search(INode* n, INode* target, std::u16string& file) {
    if (n == target) {
        return true;
    }
    for (int i = 0; i < n->GetXRefFileCount(); ++i) {
        INode* tree = n->GetXRefTree(i);
        if (tree && holds(tree, target)) {
            search(tree, target, file);
            if (file.empty()) {
                const AssetUser asset = n->GetXRefFile(i);
                // A file the host cannot find is still named by its path.
                file = asset.GetFullFilePath();
                if (file.empty()) {
                    file = asset.GetFileName();
                }
            }
            return true;
        }
    }
    for (int i = 0; i < n->NumberOfChildren(); ++i) {
        if (search(n->GetChildNode(i), target, file)) {
            return true;
        }
    }
    return false;
}

} // namespace

int INode::GetXRefFileCount() {
    const auto& scenes = state().scenes;
    return int(std::count_if(scenes.begin(), scenes.end(),
                             [this](const XRefScene& x) { return x.owner == this; }));
}

AssetUser INode::GetXRefFile(int i) {
    const XRefScene* x = sceneOf(this, i);
    return x ? x->file : AssetUser();
}

INode* INode::GetXRefTree(int i) {
    const XRefScene* x = sceneOf(this, i);
    return x ? x->root : nullptr;
}

bool INode::IsInXRefScene() {
    return !isRoot_ && isXRefRoot(topOf(this));
}

int IObjXRefManager::GetItemCount() const {
    return int(state().items.size());
}

IObjXRefItem* IObjXRefManager::GetItem(int i) const {
    const auto& items = state().items;
    return i >= 0 && size_t(i) < items.size() ? items[size_t(i)].get() : nullptr;
}

IObjXRefItem* IObjXRefManager::FindItem(INode* node) const {
    for (const auto& item : state().items) {
        if (item->GetNode() == node) {
            return item.get();
        }
    }
    return nullptr;
}

IObjXRefManager* GetObjXRefManager() {
    static IObjXRefManager manager;
    return &manager;
}

namespace KovaHost {

INode* attachXRefScene(INode& owner, const std::u16string& file, const std::vector<INode*>& nodes,
                       std::string& error) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        INode* n = nodes[i];
        if (!n || n->IsRootNode()) {
            error = "not a scene node";
            return nullptr;
        }
        if (std::find(nodes.begin(), nodes.begin() + long(i), n) != nodes.begin() + long(i)) {
            error = "a node listed twice";
            return nullptr;
        }
        if (inTree(n, &owner)) {
            error = "the node holding the XRef scene or one of its parents";
            return nullptr;
        }
        if (n->IsInXRefScene()) {
            error = "a node of another XRef scene";
            return nullptr;
        }
    }
    listen();
    auto* root = new INode;
    root->setRoot();
    root->SetName(u"XRef Scene Root");
    state().scenes.push_back({&owner, AssetUser(file.c_str(), kAssetTypeXRef), root});
    for (INode* n : nodes) {
        root->AttachChild(n, 0);
    }
    BroadcastNotification(NOTIFY_SCENE_XREF_POST_MERGE, root);
    return root;
}

void addObjectXRef(INode& node, const std::u16string& file) {
    listen();
    auto& items = state().items;
    std::erase_if(items, [&node](const auto& item) { return item->GetNode() == &node; });
    items.push_back(std::make_unique<IObjXRefItem>(&node, file.c_str()));
    BroadcastNotification(NOTIFY_OBJECT_XREF_POST_MERGE, &node);
}

std::u16string xrefSourceFile(INode& node) {
    std::u16string file;
    if (node.IsInXRefScene()) {
        search(HostCore::instance().GetRootNode(), &node, file);
    }
    return file;
}

void resetXRefs() {
    XRefState& s = state();
    s.items.clear();
    for (const XRefScene& x : s.scenes) {
        s.orphanRoots.push_back(x.root);
    }
    s.scenes.clear();
    for (INode* root : s.orphanRoots) {
        // Nodes left in the tree go back to the main scene rather than name a freed parent.
        while (root->NumberOfChildren() > 0) {
            HostCore::instance().GetRootNode()->AttachChild(root->GetChildNode(0), 0);
        }
        root->DeleteMe();
    }
    s.orphanRoots.clear();
}

} // namespace KovaHost
