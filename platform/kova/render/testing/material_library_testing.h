// Makes the core's material-library plug-in as a renderer's material does: through the factory,
// with its string parameters in order, and writes the library files the tests read.
#pragma once

#include "platform/kova/render/kova_core.h"
#include "platform/kova/render/material_library_plugin.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace KUtils::materialLibraryTesting {

// The plug-in with "filename" and, unless name is null, "mtlname"; null when the factory
// refused it.
inline MaterialLibraryPlugin* makePlugin(KovaCore& core, const std::string& file, const char* name,
                                         const char* pluginName = "m_kvmatImpl") {
    auto* factory = static_cast<PluginFactory*>(core.queryInterface(kPluginFactoryId));
    PluginBase* made = factory->createPlugin(kPluginTypeMaterialLibrary, pluginName);
    if (!made) {
        return nullptr;
    }
    auto* list = static_cast<PluginParameterList*>(made->getInterface(PluginParameterList::kId));
    list->setParameter(factory->newStringParam("filename", file.c_str()));
    if (name) {
        list->setParameter(factory->newStringParam("mtlname", name));
    }
    return dynamic_cast<MaterialLibraryPlugin*>(made);
}

// The parameter of that name, to change it between frames.
inline void setString(MaterialLibraryPlugin* plugin, const char* name, const char* value) {
    auto* list = static_cast<PluginParameterList*>(plugin->getInterface(PluginParameterList::kId));
    for (PluginBase* p : list->parameters()) {
        auto* parameter = dynamic_cast<KovaPluginParameter*>(p);
        if (parameter && std::string(parameter->getName()) == name) {
            static_cast<KovaSettableParamInterface*>(p->getInterface(kSettableParamInterfaceId))
                ->setString(value, 0, 0.0);
        }
    }
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Two materials: "red" (0.8, 0.1, 0.05) and "glow" (0.2, 0.4, 0.6) emitting (1, 2, 3).
inline const char* twoMaterials() {
    return "kvmat 1\n"
           "material \"red\"\n diffuse 0.8 0.1 0.05\nend\n"
           "material \"glow\"\n diffuse 0.2 0.4 0.6\n emission 1 2 3\nend\n";
}

} // namespace KUtils::materialLibraryTesting
