/*
 * Follows the untyped context to whatever can answer, the renderer for the registry and the hit's
 * shade data for a value. A missing link on the way ends in null or 0 rather than an error.
 */
#include "shader/osl/engine/renderer_attribute_reader.h"

#include "platform/kova/render/attribute_registry.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"

namespace KovaOSL {

using namespace KUtils;

AttributeRegistry* RendererAttributeReader::registry(const void* context) {
    const auto* ctx = static_cast<const KovaContext*>(context);
    return ctx && ctx->renderer ? ctx->renderer->attributeRegistry : nullptr;
}

int RendererAttributeReader::readAttribute(AttributeValue& value, const void* context,
                                           AttributeKey* key) {
    const auto* ctx = static_cast<const KovaContext*>(context);
    if (!ctx || !ctx->shadeData)
        return 0;
    // A dynamic_cast of null gives null, so shade data without this interface needs no check of
    // its own.
    auto* provider = dynamic_cast<NodeAttributeProvider*>(
        ctx->shadeData->getInterface(kNodeAttributeProviderId));
    return provider ? provider->readAttribute(*ctx, key, value) : 0;
}

} // namespace KovaOSL
