// Test controls of the render plug-in stand-in.
#pragma once

#include "platform/krender/krender.h"

#include <vector>

namespace KUtils::krenderTesting {

// What MeshProxy::resolveTags answers while installed; null restores the plain answer.
using TagResolver = CharString (*)(const CharString& path, INode* node);
void setTagResolver(TagResolver resolver);

// The descriptors initPBlockDesc was given, in call order.
const std::vector<ParamBlockDesc2*>& initPBlockDescCalls();

// Makes context the render in progress for the scope's life, as the render driver does; the
// one before comes back at its end.
class RenderContextScope {
public:
    explicit RenderContextScope(RenderGlobalContext* context);
    ~RenderContextScope();
    RenderContextScope(const RenderContextScope&) = delete;
    RenderContextScope& operator=(const RenderContextScope&) = delete;

private:
    RenderGlobalContext* previous_;
};

} // namespace KUtils::krenderTesting
