// What the OSL engine asks of a plug-in's shader: its outputs and symbols, and its render-time
// state. The plug-ins implement these; the engine includes them from here.
#pragma once

#include "OSL/oslconfig.h"
#include "core/char_string.h"

class Texmap;
class UVGen;

namespace OSL {
class ShaderSymbol;
}

namespace KovaShader {

class OSLIntegrator;
class QueryParameterCallback;
class RenderCore;

class OSLInspectorInterface {
public:
    virtual int getOutputCount() = 0;
    virtual OSLIntegrator* getIntegrator() = 0;
    virtual const OSL::ShaderSymbol* findOutputSymbol(int index) = 0;
    virtual const OSL::ShaderSymbol* findSymbol(const KUtils::CharString& name) = 0;
    virtual KUtils::CharString getOutputName(int index) = 0;
    virtual int getOutputIndex(const KUtils::CharString& name) = 0;
    virtual OSL::TypeDesc getOutputType(int index) = 0;
    virtual OSL::TypeDesc getOutputTypeByName(const KUtils::CharString& name) = 0;
    virtual int isFreeOf(Texmap* map) = 0;
    virtual void queryShader(const KUtils::CharString& source, QueryParameterCallback& callback,
                             int type, int encoding) = 0;

protected:
    ~OSLInspectorInterface() = default;
};

class OSLStateCallbackInterface : public OSLInspectorInterface {
public:
    virtual UVGen* getUVGen() = 0;
    virtual void prepare(RenderCore* core) = 0;
    virtual void release() = 0;
    virtual void setThreadUV(const float* coordinates, int threadIndex) = 0;

protected:
    ~OSLStateCallbackInterface() = default;
};

} // namespace KovaShader
