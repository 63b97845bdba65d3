/*
 * Makes a material-library plug-in through the core's factory and forwards BSDF requests to it. A
 * KvmatMaterial is built around the pointer makeKvmatPlugin returns, and null is allowed there
 * because both forwarding methods test it. reportCoreLines stands apart and only reads the core's
 * record.
 */
#include "tools/kova/common/render/kvmat_material.h"

#include "platform/kova/render/material_library_plugin.h"

#include <cstdio>

namespace kovatool {

using namespace KUtils;

BSDFSampler* KvmatMaterial::newBSDF(const KovaContext& ctx, int flags) {
    return m_plugin ? m_plugin->newBSDF(ctx, flags) : nullptr;
}

void KvmatMaterial::deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {
    if (m_plugin) {
        m_plugin->deleteBSDF(ctx, bsdf);
    }
}

BSDFInterface* makeKvmatPlugin(KovaCore& core, const std::string& materialName,
                               const std::string& file, const std::string* libraryName) {
    auto* factory = static_cast<PluginFactory*>(core.queryInterface(kPluginFactoryId));
    if (!factory) {
        return nullptr;
    }
    PluginBase* plugin =
        factory->createPlugin(kPluginTypeMaterialLibrary, (materialName + "_kvmatImpl").c_str());
    if (!plugin) {
        return nullptr;
    }
    // A plug-in that offers no parameter list is still returned, with neither parameter set.
    if (auto* list =
            static_cast<PluginParameterList*>(plugin->getInterface(PluginParameterList::kId))) {
        list->setParameter(factory->newStringParam("filename", file.c_str()));
        list->setParameter(
            factory->newStringParam("mtlname", libraryName ? libraryName->c_str() : ""));
    }
    return static_cast<BSDFInterface*>(plugin->getInterface(BSDFInterface::kId));
}

void reportCoreLines(const KovaCore& core, size_t& from) {
    const std::vector<std::string>& lines = core.recordLines();
    for (; from < lines.size(); ++from) {
        const std::string& l = lines[from];
        // rfind from position 0 can match only at the start, so these are prefix tests: "plugin -
        // create ..." is printed, "plugin 1 create ..." is not.
        if (l.rfind("sink ", 0) == 0 || l.rfind("plugin - create", 0) == 0) {
            std::fprintf(stderr, "kova render: core: %s\n", l.c_str());
        }
    }
}

} // namespace kovatool
