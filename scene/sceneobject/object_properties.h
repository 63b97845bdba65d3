// The per-node render settings a scene-import node carries as host user properties and node
// flags, handed to the core's object-properties plug-in once, when the node's plug-ins are made.
#pragma once

#include "platform/kova/render/kova_core.h"

class INode;

namespace KovaScene {

// Reads the node's GI, matte and shadow user properties and its wrapper list attribute, and
// attaches to plugin (through its parameter list) "wrapper_use" and the fourteen values it
// summarises, made with factory. Missing properties take their defaults; a text that does not
// read as a number reads as atof and scanf read it.
void setObjectProperties(KUtils::PluginFactory* factory, INode* node, KUtils::PluginBase* plugin);

// Reads the node's visibility at the host's current time and its visibility flags and
// properties, and attaches "render_stats_use" and the seven values it summarises.
void setRenderStats(KUtils::PluginFactory* factory, INode* node, KUtils::PluginBase* plugin);

} // namespace KovaScene
