/*
 * Reads string and texture tweaks for a shader engine. The host getters check the current tweak's
 * type first and answer a mismatch with an error result instead of a value.
 */
#include "shader/framework/parameter_iterator.h"

namespace KovaShader {

ErrorResult<CharString> HostParameterIterator::getString() {
    Tweak& t = tweak();
    if (t.getType() != TweakString) {
        return KUtils::ErrorCode("HostParameterIterator::getString", -1, "Not a string");
    }
    return t.getStringValue();
}

ErrorResult<void*> HostParameterIterator::getObject() {
    Tweak& t = tweak();
    if (t.getType() != TweakTexture) {
        return KUtils::ErrorCode("HostParameterIterator::getObject", -1, "Not a sampler");
    }
    return static_cast<void*>(t.getTexmapValue());
}

ErrorResult<void*> HostParameterIterator::getTexture(int) {
    Tweak& t = tweak();
    if (t.getType() != TweakTexture) {
        return KUtils::ErrorCode("HostParameterIterator::getTexture", -1, "Not a sampler");
    }
    return static_cast<void*>(t.getTexmapValue());
}

ErrorResult<void*> OSLParameterIterator::getTexture(int kind) {
    // The type is tested here already, so the host version's "Not a sampler" error cannot arise on
    // this path.
    if (tweak().getType() == TweakTexture && kind != 1) {
        return HostParameterIterator::getTexture(kind);
    }
    return tweak().getMapInspector();
}

} // namespace KovaShader
