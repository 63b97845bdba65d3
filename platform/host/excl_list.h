// The list of nodes a light includes or excludes, for its light and for the shadows cast in it.
#pragma once

#include "platform/host/max_types.h"

#include <vector>

class INode;

// ExclList flags: an include list (else exclude), the list affects illumination, and shadow
// casting.
constexpr ULONG NT_INCLUDE = 1;
constexpr ULONG NT_AFFECT_ILLUM = 2;
constexpr ULONG NT_AFFECT_SHADOWCAST = 4;

// The nodes a light includes or excludes. Nodes are kept by handle, so a node deleted from the
// scene drops out of the list instead of dangling.
class ExclList {
public:
    // Entries, deleted nodes included (they read null).
    int Count() const { return int(handles_.size()); }
    INode* operator[](int i) const;
    // The index of n, or -1.
    int FindNode(INode* n) const;
    // Appends n (once); answers its index, -1 for null.
    int AddNode(INode* n);
    void RemoveNode(INode* n);
    void SetSize(int n);
    BOOL TestFlag(ULONG f) const { return (flags_ & f) != 0; }
    void SetFlag(ULONG f, BOOL on = TRUE) { flags_ = on ? flags_ | f : flags_ & ~f; }
    ULONG flags() const { return flags_; }
    // Whether the list leaves n out: an include list leaves out what it does not name, an
    // exclude list what it names.
    bool Excludes(INode* n) const;
    // Whether the light lights n, and whether n's shadow falls in its light: true unless the
    // list affects that and leaves n out. An empty exclude list leaves nothing out, an empty
    // include list everything.
    bool TestIllum(INode* n) const { return !TestFlag(NT_AFFECT_ILLUM) || !Excludes(n); }
    bool TestShadow(INode* n) const { return !TestFlag(NT_AFFECT_SHADOWCAST) || !Excludes(n); }

private:
    std::vector<ULONG> handles_;
    ULONG flags_ = NT_AFFECT_ILLUM | NT_AFFECT_SHADOWCAST;
};
