// The node attribute cache's reader over the renderer core: the registry of the renderer the
// shading context refers to, and the hit's node-attribute provider (its shade data's interface
// 2019111401).
#pragma once

#include "shader/osl/engine/node_attribute_cache.h"

namespace KovaOSL {

// The context passed to the cache is a KUtils::KovaContext.
class RendererAttributeReader final : public NodeAttributeReader {
public:
    KUtils::AttributeRegistry* registry(const void* context) override;
    int readAttribute(KUtils::AttributeValue& value, const void* context,
                      KUtils::AttributeKey* key) override;
};

} // namespace KovaOSL
