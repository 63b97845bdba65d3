/*
 * Keeps a light's node list as handles and looks the node up on each access. AddNode and
 * RemoveNode both search through FindNode, so adding a listed node returns its old index. Removing
 * one shifts the later indices down.
 */
#include "platform/host/excl_list.h"

#include "platform/host/host_core.h"
#include "platform/host/inode.h"

#include <algorithm>

INode* ExclList::operator[](int i) const {
    if (i < 0 || i >= Count()) {
        return nullptr;
    }
    return KovaHost::HostCore::instance().GetINodeByHandle(handles_[size_t(i)]);
}

int ExclList::FindNode(INode* n) const {
    if (!n) {
        return -1;
    }
    auto it = std::find(handles_.begin(), handles_.end(), n->GetHandle());
    return it == handles_.end() ? -1 : int(it - handles_.begin());
}

int ExclList::AddNode(INode* n) {
    if (!n) {
        return -1;
    }
    int i = FindNode(n);
    if (i >= 0) {
        return i;
    }
    handles_.push_back(n->GetHandle());
    return Count() - 1;
}

void ExclList::RemoveNode(INode* n) {
    int i = FindNode(n);
    if (i >= 0) {
        handles_.erase(handles_.begin() + i);
    }
}

void ExclList::SetSize(int n) {
    // A negative n empties the list; growing it adds entries of handle 0.
    handles_.resize(size_t(std::max(n, 0)), 0);
}

bool ExclList::Excludes(INode* n) const {
    const bool named = FindNode(n) >= 0;
    // Null is never named, so an include list excludes it and an exclude list does not.
    return TestFlag(NT_INCLUDE) ? !named : named;
}
