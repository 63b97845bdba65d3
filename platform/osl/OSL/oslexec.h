// The shading system: compiled shaders (masters), shader groups of layers with their instance
// values and connections, the closure registry, attributes, per-thread infos and contexts, and
// the execution of a group at one shading point.
#pragma once

#include "OSL/oslclosure.h"
#include "OSL/oslconfig.h"
#include "OSL/rendererservices.h"
#include "OSL/shaderglobals.h"

#include <memory>

namespace kovaosl {
class ShadingSystemImpl;
}

namespace OSL {

class ShaderGroup;
class ShaderSymbol;
class ShadingContext;
class PerThreadInfo;

using ShaderGroupRef = std::shared_ptr<ShaderGroup>;

class ShadingSystem {
public:
    // The services are kept, never owned; the texture system is not used; messages go to err
    // (OpenImageIO's default handler when null) with their kind in the upper 16 bits.
    explicit ShadingSystem(RendererServices* renderer = nullptr,
                           TextureSystem* texturesystem = nullptr, ErrorHandler* err = nullptr);
    ~ShadingSystem();
    ShadingSystem(const ShadingSystem&) = delete;
    ShadingSystem& operator=(const ShadingSystem&) = delete;

    // Every value is kept by name with its type and read back with the same type only.
    bool attribute(string_view name, TypeDesc type, const void* val);
    bool attribute(string_view name, int val);
    bool attribute(string_view name, float val);
    bool attribute(string_view name, string_view val);
    bool getattribute(string_view name, TypeDesc type, void* val);
    bool attribute(ShaderGroup* group, string_view name, TypeDesc type, const void* val);
    // "ptx_compiled_version" (TypeDesc::PTR, val a std::string*) answers an empty text and
    // "attributes_referenced_ptx" (TypeDesc::PTR, val a std::vector<ustring>*) an empty list.
    bool getattribute(ShaderGroup* group, string_view name, TypeDesc type, void* val);

    void register_closure(string_view name, int id, const ClosureParam* params,
                          PrepareClosureFunc prepare, SetupClosureFunc setup);

    // Reads OSO text into the master kept under shadername, replacing an earlier one (groups
    // that hold the earlier one keep it).
    bool LoadMemoryCompiledShader(string_view shadername, string_view buffer);
    // Drops the master of that name; true when there was one.
    bool clearShaderCache(string_view shadername);

    ShaderGroupRef ShaderGroupBegin(string_view groupname = string_view());
    // A pending instance value for the next Shader call: val must hold type.size() bytes (a
    // string is a ustring).
    bool Parameter(string_view name, TypeDesc type, const void* val);
    bool Shader(string_view shaderusage, string_view shadername = string_view(),
                string_view layername = string_view());
    // A parameter name may end in "[i]" to take one component of a triple or one element of an
    // array.
    bool ConnectShaders(string_view srclayer, string_view srcparam, string_view dstlayer,
                        string_view dstparam);
    bool ShaderGroupEnd();
    // Keeps the group as it is: nothing is ever removed.
    bool optimize_group(ShaderGroup* group, ShadingContext* ctx);

    PerThreadInfo* create_thread_info();
    void destroy_thread_info(PerThreadInfo* threadinfo);
    ShadingContext* get_context(PerThreadInfo* threadinfo = nullptr,
                                TextureSystem::Perthread* texture_threadinfo = nullptr);
    void release_context(ShadingContext* ctx);

    bool execute(ShadingContext* ctx, ShaderGroup& group, ShaderGlobals& globals, bool run = true);

    // "layer.symbol" in that layer, or "symbol" in the last layer that declares it; null when
    // there is none.
    const ShaderSymbol* find_symbol(const ShaderGroup& group, ustring symbolname) const;
    const ShaderSymbol* find_symbol(const ShaderGroup& group, ustring layername,
                                    ustring symbolname) const;
    TypeDesc symbol_typedesc(const ShaderSymbol* sym) const;
    // The symbol's storage in ctx after an execute of its group; null before.
    const void* symbol_address(const ShadingContext& ctx, const ShaderSymbol* sym) const;

    RendererServices* renderer() const;
    kovaosl::ShadingSystemImpl& impl() { return *m_impl; }
    const kovaosl::ShadingSystemImpl& impl() const { return *m_impl; }

private:
    std::unique_ptr<kovaosl::ShadingSystemImpl> m_impl;
};

} // namespace OSL
