#include "platform/host/xref.h"

#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"

#include <iterator>
#include <list>
#include <unordered_map>
#include <unordered_set>

namespace {

struct XRefScene {
    AssetUser file;
    INode* root;
};

// Looked up by node, so that scenes of many nodes cost no more per node than small ones.
struct XRefState {
    std::unordered_map<const INode*, std::vector<XRefScene>> byOwner;
    // Every XRef root made and not yet freed, with its owner (null once the owner went: its
    // tree's nodes may still name it as parent).
    std::unordered_map<const INode*, INode*> rootOwner;
    std::vector<INode*> roots; // in creation order, for the reset
    std::list<IObjXRefItem> items;
    std::unordered_map<const INode*, std::list<IObjXRefItem>::iterator> itemOf;
    bool listening = false;
};

XRefState& state() {
    static XRefState s;
    return s;
}

void dropItem(const INode* node) {
    XRefState& s = state();
    if (auto it = s.itemOf.find(node); it != s.itemOf.end()) {
        s.items.erase(it->second);
        s.itemOf.erase(it);
    }
}

void nodeDeleted(void*, NotifyInfo* info) {
    auto* node = static_cast<INode*>(info->callParam);
    XRefState& s = state();
    dropItem(node);
    if (auto it = s.byOwner.find(node); it != s.byOwner.end()) {
        for (const XRefScene& x : it->second) {
            s.rootOwner[x.root] = nullptr;
        }
        s.byOwner.erase(it);
    }
}

void listen() {
    XRefState& s = state();
    if (!s.listening) {
        RegisterNotification(nodeDeleted, nullptr, NOTIFY_SCENE_PRE_DELETED_NODE);
        s.listening = true;
    }
}

INode* topOf(INode* n) {
    while (n->GetParentNode()) {
        n = n->GetParentNode();
    }
    return n;
}

const XRefScene* sceneOf(const INode* owner, int i) {
    const auto& by = state().byOwner;
    auto it = by.find(owner);
    return it != by.end() && i >= 0 && size_t(i) < it->second.size() ? &it->second[size_t(i)]
                                                                     : nullptr;
}

} // namespace

int INode::GetXRefFileCount() {
    const auto& by = state().byOwner;
    auto it = by.find(this);
    return it == by.end() ? 0 : int(it->second.size());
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
    return !isRoot_ && state().rootOwner.count(topOf(this)) > 0;
}

int IObjXRefManager::GetItemCount() const {
    return int(state().items.size());
}

IObjXRefItem* IObjXRefManager::GetItem(int i) const {
    auto& items = state().items;
    if (i < 0 || size_t(i) >= items.size()) {
        return nullptr;
    }
    return &*std::next(items.begin(), i);
}

IObjXRefItem* IObjXRefManager::FindItem(INode* node) const {
    auto& s = state();
    auto it = s.itemOf.find(node);
    return it == s.itemOf.end() ? nullptr : &*it->second;
}

IObjXRefManager* GetObjXRefManager() {
    static IObjXRefManager manager;
    return &manager;
}

namespace KovaHost {

INode* attachXRefScene(INode& owner, const std::u16string& file, const std::vector<INode*>& nodes,
                       std::string& error) {
    std::unordered_set<const INode*> above; // the owner and its parents, found once
    for (INode* n = &owner; n; n = n->GetParentNode()) {
        above.insert(n);
    }
    std::unordered_set<const INode*> seen;
    for (INode* n : nodes) {
        if (!n || n->IsRootNode()) {
            error = "not a scene node";
            return nullptr;
        }
        if (!seen.insert(n).second) {
            error = "a node listed twice";
            return nullptr;
        }
        if (above.count(n)) {
            error = "the node holding the XRef scene or one of its parents";
            return nullptr;
        }
        if (n->IsInXRefScene()) {
            error = "a node of another XRef scene";
            return nullptr;
        }
    }
    listen();
    XRefState& s = state();
    auto* root = new INode;
    root->setRoot();
    root->SetName(u"XRef Scene Root");
    s.roots.push_back(root);
    s.rootOwner[root] = &owner;
    s.byOwner[&owner].push_back({AssetUser(file.c_str(), kAssetTypeXRef), root});
    for (INode* n : nodes) {
        root->AttachChild(n, 0);
    }
    BroadcastNotification(NOTIFY_SCENE_XREF_POST_MERGE, root);
    return root;
}

void addObjectXRef(INode& node, const std::u16string& file) {
    listen();
    XRefState& s = state();
    dropItem(&node);
    s.items.emplace_back(&node, file.c_str());
    s.itemOf[&node] = std::prev(s.items.end());
    BroadcastNotification(NOTIFY_OBJECT_XREF_POST_MERGE, &node);
}

std::u16string xrefSourceFile(INode& node) {
    // The innermost XRef file is that of the root above the node; the answer holds only when
    // the chain of XRef owners reaches the main scene, as a search from the scene root finds.
    const XRefState& s = state();
    INode* top = topOf(&node);
    auto it = s.rootOwner.find(top);
    if (node.IsRootNode() || it == s.rootOwner.end() || !it->second) {
        return u"";
    }
    std::u16string file;
    for (const XRefScene& x : s.byOwner.at(it->second)) {
        if (x.root == top) {
            file = x.file.GetFullFilePath();
            if (file.empty()) {
                file = x.file.GetFileName(); // a file the host cannot find is named by its path
            }
        }
    }
    for (INode* owner = it->second; owner;) {
        top = topOf(owner);
        if (top == HostCore::instance().GetRootNode()) {
            return file;
        }
        auto up = s.rootOwner.find(top);
        owner = up == s.rootOwner.end() ? nullptr : up->second;
    }
    return u"";
}

void resetXRefs() {
    XRefState& s = state();
    s.itemOf.clear();
    s.items.clear();
    s.byOwner.clear();
    s.rootOwner.clear();
    for (INode* root : s.roots) {
        // Nodes left in the tree go back to the main scene rather than name a freed parent.
        while (root->NumberOfChildren() > 0) {
            HostCore::instance().GetRootNode()->AttachChild(root->GetChildNode(0), 0);
        }
        root->DeleteMe();
    }
    s.roots.clear();
}

} // namespace KovaHost
