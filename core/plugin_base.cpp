/*
 * Keeps attached interfaces in a singly linked list with the newest in front, which lookup and
 * removal walk from the head. The list owns its nodes, while the interfaces are only pointed to.
 */
#include "core/plugin_base.h"

namespace KUtils {

void PluginInterface::release() {
    if (PluginBase* plugin = getPlugin()) {
        plugin->releaseInterface(this);
    }
}

PluginBase::~PluginBase() {
    // Detach the list first, so that a release that calls back into this object finds it
    // empty; then reverse it to release oldest first.
    Node* node = m_list;
    m_list = nullptr;
    Node* oldestFirst = nullptr;
    while (node) {
        Node* next = node->next;
        node->next = oldestFirst;
        oldestFirst = node;
        node = next;
    }
    while (oldestFirst) {
        Node* next = oldestFirst->next;
        if (oldestFirst->owned == kOwned && oldestFirst->iface) {
            // By now the derived part is gone, so an interface carried by this object reaches the
            // base releaseInterface, not an override.
            oldestFirst->iface->release();
        }
        delete oldestFirst;
        oldestFirst = next;
    }
}

PluginInterface* PluginBase::getInterface(int64_t id) {
    for (Node* node = m_list; node; node = node->next) {
        if (node->iface && int64_t(node->iface->getInterfaceID()) == id) {
            return node->iface;
        }
    }
    return nullptr;
}

bool PluginBase::addInterface(PluginInterface* iface, int32_t owned) {
    m_list = new Node{iface, owned, m_list};
    return true;
}

bool PluginBase::removeInterface(PluginInterface* iface) {
    // link points at the pointer that leads to the node, so the head is unlinked in the same way
    // as a later node.
    for (Node** link = &m_list; *link; link = &(*link)->next) {
        if ((*link)->iface == iface) {
            Node* node = *link;
            *link = node->next;
            delete node;
            return true;
        }
    }
    return false;
}

} // namespace KUtils
