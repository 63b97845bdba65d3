/*
 * Builds and compares keys made of a type and a name, and finds, adds and removes object nodes in
 * a hash table by them. Hashing and comparing both read null as empty text, so keys that compare
 * equal also hash equal. The table refers to nodes and does not delete them here.
 */
#include "scene/lang/object_key_set.h"

#include "core/lookup3.h"
#include "scene/lang/ast.h"

#include <cstring>
#include <memory>

namespace KUtils {

namespace objectKeyDetail {

const char* typeOf(const ObjectAST& node) {
    return node.type.c_str();
}

const char* nameOf(const ObjectAST& node) {
    return node.name.c_str();
}

uint32_t hashObjectKey(const char* type, const char* name) {
    if (!type) {
        type = "";
    }
    if (!name) {
        name = "";
    }
    const size_t typeLength = std::strlen(type), nameLength = std::strlen(name);
    const size_t length = typeLength + 1 + nameLength + 1; // with the tab and the terminator
    char local[256];
    std::unique_ptr<char[]> heap;
    char* key = local;
    // Type "Mesh" with name "box" needs 4 + 1 + 3 + 1 = 9 bytes and stays on the stack; the heap
    // is used above 256.
    if (length > sizeof(local)) {
        heap.reset(new char[length]);
        key = heap.get();
    }
    std::memcpy(key, type, typeLength);
    key[typeLength] = '\t';
    std::memcpy(key + typeLength + 1, name, nameLength);
    key[length - 1] = 0;
    return hashlittle(key, length, 0);
}

bool sameObjectKey(const ObjectAST& a, const char* type, const char* name) {
    return std::strcmp(typeOf(a), type ? type : "") == 0 &&
           std::strcmp(nameOf(a), name ? name : "") == 0;
}

} // namespace objectKeyDetail

ObjectAST* ObjectKeySet::find(const char* type, const char* name) const {
    const uint32_t slot = Base::find({type, name});
    // An index at or beyond capacity() means not found, so it must be tested before slotAt().
    return slot < capacity() ? slotAt(slot).object : nullptr;
}

ObjectAST* ObjectKeySet::insert(ObjectAST* node, bool* inserted) {
    bool placed = false;
    const uint32_t slot =
        insertKey({objectKeyDetail::typeOf(*node), objectKeyDetail::nameOf(*node)}, placed,
                  [node](Slot& s, uint32_t hash) {
                      s.object = node;
                      s.hash = hash;
                      s.empty = 0;
                  });
    if (inserted) {
        *inserted = placed;
    }
    // When the key was already taken this is the earlier node, not the argument.
    return slotAt(slot).object;
}

bool ObjectKeySet::remove(const ObjectAST* node) {
    const uint32_t slot =
        Base::find({objectKeyDetail::typeOf(*node), objectKeyDetail::nameOf(*node)});
    if (slot >= capacity() || slotAt(slot).object != node) {
        return false;
    }
    removeAt(slot);
    return true;
}

} // namespace KUtils
