// The tweak list of a shader material or map, with its name table.
#pragma once

#include "shader/framework/shader_mtl_interface.h"
#include "shader/framework/tweak_name_table.h"

namespace KovaShader {

template <class T>
class TweakManager : public ShaderMtlInterface {
public:
    TweakManager(ParamID shaderFileParamId, ParamID quickShaderParamId)
        : ShaderMtlInterface(shaderFileParamId, quickShaderParamId), tweaks(100) {
        nameTable.create(10, 0.8, 0.25);
    }
    // Name table first, then the tweaks, then the base part.
    ~TweakManager() override {
        nameTable.clear();
        tweaks.clear();
    }
    TweakEnumerator* createTweakEnumerator() override {
        return new TweakEnumeratorImpl<T>(&tweaks);
    }
    int getTweakCount() override { return tweaks.count(); }

    ObjectArray<T> tweaks;
    TweakNameTable nameTable;
};

} // namespace KovaShader
