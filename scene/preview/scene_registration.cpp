// Registration of preview objects and materials in the trees of their "scene_name" paths.
#include "core/error_code.h"
#include "core/text_utils.h"
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "scene/preview/preview_model.h"

#include <cstring>
#include <string>

namespace KUtils::Kvscene::Preview {

namespace {

const char kFunction[] = "KUtils::Kvscene::Preview::KvsceneDesc::addSceneObject";

// The text every path map key of one path costs, summed over its nodes, is quadratic in the
// number of pieces; a path whose keys would pass this is refused before any node is made.
constexpr size_t kMaxPathKeyBytes = size_t(16) << 20;

} // namespace

// Every check runs before the first node is made, so a refused path leaves both maps as they were.
// For "scene/a/b" the node "a" is found or made first, then its child "b", which receives the
// object; pathMap gets the keys "a" and "a/b".
ErrorCode addSceneObject(KvsceneDesc* desc, KvsceneNodeBase* object,
                         StringHashMap<ScenePathNode*>& pathMap,
                         StringHashMap<ScenePathNode*>* rootMap) {
    (void)desc;
    Value value;
    PtrArray<CharString> names;
    // A null object, a missing plug-in or a value of another type leaves names empty and ends in
    // error 0 below.
    if (object && object->plugin && object->plugin->evaluateProperty("scene_name", value, 0.0) &&
        value.getType() == ValueType::LISTSTRING) {
        names = value.getListString();
    }
    if (names.count() < 2) {
        return makeErrorCode(kFunction, 0,
                             "KvsceneDesc: \"scene_name\" is not found or incomplete!");
    }
    Table<CharString> pieces;
    splitString(names[1].ptr(), '/', pieces);
    if (pieces.count() < 2) {
        return makeErrorCode(kFunction, 1,
                             "KvsceneDesc: Expecting scene path to contain at least 2 chunks! For "
                             "example, \"scene/objectName\".");
    }
    if (std::strcmp(pieces[0].c_str(), "scene") != 0) {
        return makeErrorCode(kFunction, 2,
                             "KvsceneDesc: Expecting path to start with the \"scene\" token! For "
                             "example, \"scene/objectName\".");
    }
    size_t keyBytes = 0;
    size_t pathLength = 0;
    // Adds up the lengths of the growing keys: "scene/ab/cde" has the keys "ab" and "ab/cde", so 2
    // + 6 = 8 bytes.
    for (int i = 1; i < pieces.count(); ++i) {
        pathLength += size_t(pieces[i].length()) + (i > 1 ? 1 : 0);
        keyBytes += pathLength;
        if (keyBytes > kMaxPathKeyBytes) {
            return makeErrorCode(kFunction, 3, "KvsceneDesc: Scene path is too long to register!");
        }
    }

    std::string path = pieces[1].c_str();
    ScenePathNode* current = nullptr;
    // With a rootMap, the first piece is looked up there alone, and a new root goes into both maps
    // as the same pointer.
    if (rootMap) {
        if (ScenePathNode** root = rootMap->lookup(path.c_str())) {
            current = *root;
        } else {
            current = new ScenePathNode(pieces[1], pieces[1]);
            rootMap->insert(path.c_str(), current);
            pathMap.insert(path.c_str(), current);
        }
    } else if (ScenePathNode** node = pathMap.lookup(path.c_str())) {
        current = *node;
    } else {
        current = new ScenePathNode(pieces[1], pieces[1]);
        pathMap.insert(path.c_str(), current);
    }
    for (int i = 2; i < pieces.count(); ++i) {
        path += '/';
        path += pieces[i].c_str();
        // Paths with a common beginning share nodes; a child found here was entered in pathMap
        // when it was made. Children are keyed by their piece, pathMap by the full path without
        // "scene".
        if (ScenePathNode** child = current->children.lookup(pieces[i].c_str())) {
            current = *child;
            continue;
        }
        auto* node = new ScenePathNode(pieces[i], CharString(path.c_str()));
        current->children.insert(pieces[i].c_str(), node);
        pathMap.insert(path.c_str(), node);
        current = node;
    }
    // With just two pieces the loop never runs and the object lands on the root. Objects with the
    // same path gather in one node.
    current->objects.append(object);
    return ErrorCode();
}

} // namespace KUtils::Kvscene::Preview
