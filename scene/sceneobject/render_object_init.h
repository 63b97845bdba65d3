// The render-object init of objects that apply the render's scene offset to their transforms
// themselves: the scene-import object and the hair modifiers share this one.
#pragma once

#include "platform/krender/krender.h"

namespace KovaScene {

// The base init (whose answer does not matter here), then the scene offset switched on; always
// answers 1, so the object takes part in every render.
inline int initRenderObjectWithSceneOffset(KUtils::KRenderObject* renderObject,
                                           const ObjectState& objectState, INode* node,
                                           KUtils::KovaCore* core) {
    renderObject->KUtils::KRenderObject::init(objectState, node, core);
    renderObject->setDoesSceneOffset(1);
    return 1;
}

} // namespace KovaScene
