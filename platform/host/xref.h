// XRef scenes and object XRefs. An XRef scene hangs below a node of the scene: its own root
// holds a tree of nodes that came from another scene file (nested XRefs hang below nodes of
// that tree). The object-XRef manager keeps one item per node whose object came from another
// file. Both forget a node when it is deleted and everything at a scene reset.
#pragma once

#include "platform/host/asset.h"
#include "platform/host/ref.h"

#include <string>
#include <vector>

class INode;

constexpr int NOTIFY_SCENE_XREF_POST_MERGE = 102;
constexpr int NOTIFY_OBJECT_XREF_POST_MERGE = 104;

// The asset type of XRef scene files.
constexpr int kAssetTypeXRef = 3;

constexpr Interface_ID OBJXREFMANAGER_INTERFACE(0x38575E56, 0x3B852A63);

// An object XRef: a node whose object came from a source file.
class IObjXRefItem {
public:
    IObjXRefItem(INode* node, const MCHAR* file) : node_(node), file_(file, kAssetTypeXRef) {}
    INode* GetNode() const { return node_; }
    const AssetUser& GetSrcFile() const { return file_; }

private:
    INode* node_;
    AssetUser file_;
};

class IObjXRefManager : public BaseInterface {
public:
    Interface_ID GetID() override { return OBJXREFMANAGER_INTERFACE; }
    // The items in the order they were added.
    virtual int GetItemCount() const;
    virtual IObjXRefItem* GetItem(int i) const;
    // The item of node, or null.
    virtual IObjXRefItem* FindItem(INode* node) const;
};
IObjXRefManager* GetObjXRefManager();

namespace KovaHost {

// Attaches below owner an XRef scene of file whose tree holds nodes (each taken from where it
// hangs, in order) and answers the XRef scene's root. Null with error when a node is listed
// twice, is the owner or one of its ancestors, or already lies in an XRef tree.
INode* attachXRefScene(INode& owner, const std::u16string& file, const std::vector<INode*>& nodes,
                       std::string& error);
// Gives node an object-XRef item of file (replacing one it has).
void addObjectXRef(INode& node, const std::u16string& file);
// The innermost XRef file holding node, as a search from the scene root through the XRef calls
// finds it (empty for a node of the main scene or of an XRef whose owner went).
std::u16string xrefSourceFile(INode& node);
// Forgets every XRef scene and item (a scene reset, after its nodes went).
void resetXRefs();

} // namespace KovaHost
