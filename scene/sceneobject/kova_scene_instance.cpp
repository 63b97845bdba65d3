/*
 * Builds the renderer core's plug-ins for one scene node when a render starts, refreshes their
 * changing parameters at each frame and takes the instance down afterwards. newRenderInstance
 * builds the light-select data, creates the instance, wraps the node's material and lets
 * newKovaScenePlugin make and fill the plug-ins. The handles kept there are what frameBegin later
 * writes through, so a handle left null means that value is not refreshed. LightSelectInfo is
 * shared state: it is built before the plug-ins are made, and cleared on a failed start and in
 * deleteRenderInstance.
 */
#include "scene/sceneobject/kova_scene_instance.h"

#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/mtl.h"
#include "scene/lang/scene_text_utils.h"
#include "scene/sceneobject/kova_scene_object.h"
#include "scene/sceneobject/light_select.h"
#include "scene/sceneobject/object_properties.h"
#include "scene/sceneobject/plugin_params.h"
#include "scene/sceneobject/render_object_init.h"

#include <cmath>
#include <new>

namespace KovaScene {

using KUtils::CharString;
using KUtils::KovaCore;
using KUtils::PluginBase;
using KUtils::PluginFactory;

namespace {

constexpr const char* kFunctionName = "KovaSceneInstance::newKovaScenePlugin";

// The answer can be null; the callers here test it before they make anything.
PluginFactory* factoryOf(KovaCore* core) {
    return static_cast<PluginFactory*>(core->queryInterface(KUtils::kPluginFactoryId));
}

// Null in gives null out, so attach can be called on a plug-in the factory did not make.
KUtils::PluginParameterList* parametersOf(PluginBase* plugin) {
    return plugin ? static_cast<KUtils::PluginParameterList*>(
                        plugin->getInterface(KUtils::PluginParameterList::kId))
                  : nullptr;
}

void attach(PluginBase* plugin, PluginBase* parameter) {
    if (KUtils::PluginParameterList* list = parametersOf(plugin)) {
        list->setParameter(parameter);
    }
}

// Doubles as the test for whether a parameter was made at all: frameBegin passes handles that may
// be null and skips the write when null comes back.
KUtils::KovaSettableParamInterface* settableOf(PluginBase* parameter) {
    return parameter ? static_cast<KUtils::KovaSettableParamInterface*>(
                           parameter->getInterface(KUtils::kSettableParamInterfaceId))
                     : nullptr;
}

// A material's name for the core: null when it has none, so the plug-in goes unnamed.
CharString materialName(Mtl* material) {
    return hostTextToUtf8(material->GetName().data());
}

} // namespace

int coreFlipAxis(int flipAxis) {
    switch (flipAxis) {
    case 1:
        return 1;
    // The two scales part here: flip is 2 in the parameter block and 3 in the core, so the block's
    // value cannot be passed straight through.
    case 2:
        return 3;
    default:
        return 0;
    }
}

KovaSceneInstance::KovaSceneInstance(KovaSceneGeomObject* object, KovaCore* core)
    : object(object), core(core) {}

KovaSceneInstance::~KovaSceneInstance() = default;

// Needs node to be set, so the instance's init must have run first.
KUtils::TraceTransform KovaSceneInstance::computeTransform(KovaCore* core, TimeValue t) {
    const Matrix3 tm = node->GetObjectTM(t);
    float rows[4][3];
    for (int r = 0; r < 4; ++r) {
        const Point3 p = tm.GetRow(r);
        rows[r][0] = p.x;
        rows[r][1] = p.y;
        rows[r][2] = p.z;
    }
    // The ids are tried in order and the loop stops at the first service the core offers, so the
    // offset is applied once at most. It works on the host-style rows, before they are turned into
    // the core's layout.
    for (const int64_t id : KUtils::kSceneOffsetIds) {
        if (auto* offset = static_cast<KUtils::SceneOffsetService*>(core->queryInterface(id))) {
            offset->applyParentTransform(rows, 0.0);
            break;
        }
    }
    // The host transforms row vectors: its axis rows are the core's columns.
    KUtils::TraceTransform out;
    for (int c = 0; c < 3; ++c) {
        out.m.m[c] = KUtils::Vector(rows[c][0], rows[c][1], rows[c][2]);
    }
    // The fourth row is the translation. The loop below touches only the nine matrix entries, so a
    // scale of 2 doubles the axes but leaves the node where it is.
    out.offset = {double(rows[3][0]), double(rows[3][1]), double(rows[3][2])};
    const float s = object->getScale();
    // A scale within a millionth of 1 counts as 1, and the matrix then stays exactly as copied.
    if (std::fabs(s - 1.0f) >= 1e-6f) {
        for (int i = 0; i < 9; ++i) {
            out.m.entry(i) *= s;
        }
    }
    return out;
}

PluginBase* KovaSceneInstance::newMaterialWrapper(KovaCore* core, Mtl* material) {
    if (!material) {
        return nullptr;
    }
    PluginFactory* factory = factoryOf(core);
    KUtils::KRenderMtl* renderMaterial = KUtils::getKRenderMtl(material, core);
    // Leaving before createPlugin keeps a wrapper with nothing to wrap out of the core.
    if (!factory || !renderMaterial) {
        return nullptr;
    }
    const CharString name = materialName(material);
    PluginBase* wrapper = factory->createPlugin(KUtils::kBRDFWrapperType, name.ptr());
    KUtils::BRDFWrapper::setMaxMtl(wrapper, material, renderMaterial,
                                   KUtils::newExtraShadingData(node, 0));
    return wrapper;
}

// Goes one level deep: sub-materials of sub-materials get no wrapper here. The result can be null
// although sub-material wrappers were made, when the top material has no render material of its
// own.
PluginBase* KovaSceneInstance::wrapNodeMaterial(KovaCore* core, Mtl* material) {
    if (!material || material->SuperClassID() != MATERIAL_CLASS_ID) {
        return nullptr;
    }
    PluginBase* top = newMaterialWrapper(core, material);
    for (int i = 0; i < material->NumSubMtls(); ++i) {
        Mtl* sub = material->GetSubMtl(i);
        if (sub && sub->SuperClassID() == MATERIAL_CLASS_ID) {
            newMaterialWrapper(core, sub);
        }
    }
    return top;
}

// Settles the path, leaves early if there is nothing to load, makes the main plug-in, creates the
// parameters both modes share, branches on the load mode and finally adds the object properties.
// An early return leaves error untouched and the handles null.
void KovaSceneInstance::newKovaScenePlugin(KovaSceneInstance* instance, KUtils::ErrorCode& error,
                                           KovaCore* core, PluginBase* wrapper) {
    KovaSceneGeomObject* object = instance->object;
    IParamBlock2* block = object->pblock2;
    CharString path = object->getPathParam(pb_scenefilePath);
    // A loader's path wins even when empty: the loader has said what this node loads.
    if (object->getFilePath().ptr()) {
        path = object->getFilePath();
    }
    if (path.isEmpty() || !block) {
        return;
    }
    PluginFactory* factory = factoryOf(core);
    INode* node = instance->node;
    // Kept in a local because name points into it and is used down to the end of the function.
    const CharString nodeName = hostTextToUtf8(node ? node->GetName() : nullptr);
    const char* name = nodeName.c_str();
    const int loadMode = block->GetInt(pb_loadMode, 0);
    if (!block->GetInt(pb_enabled, 0)) {
        return;
    }
    // Load mode 1 makes geometry only; any other value makes the full scene plug-in. A null
    // factory and a failed creation end in the same error below.
    PluginBase* main =
        factory ? factory->createPlugin(loadMode == 1 ? KUtils::kPluginTypeSceneFileGeometry
                                                      : KUtils::kPluginTypeScene,
                                        name)
                : nullptr;
    if (!main) {
        error = KUtils::ErrorCode(kFunctionName, -1000,
                                  "Standalone plugin \"KovaScene\" cannot be constructed");
        return;
    }
    // Time 0 gives only a starting value, which frameBegin overwrites. The parameter is not
    // attached yet because its owner depends on the mode: the node plug-in for geometry only, the
    // main plug-in otherwise.
    instance->transformParam =
        factory->newTransformParam("transform", instance->computeTransform(core, 0));
    instance->flipAxisParam =
        factory->newIntParam("flip_axis", coreFlipAxis(block->GetInt(pb_flipAxis, 0)));
    attach(main, instance->flipAxisParam);

    if (loadMode == 1) {
        instance->fileParam = factory->newStringParam("file", path.c_str());
        attach(main, instance->fileParam);
        instance->nodePlugin = factory->createPlugin(KUtils::kPluginTypeNode, nullptr);
        // Without a wrapper no shaders list is made, shadersParam stays null and frameBegin has
        // nothing to update.
        if (wrapper) {
            auto* shaders = new KUtils::DefPluginListParam("shaders", false);
            shaders->setCount(1, 0.0);
            shaders->setPlugin(wrapper, 0, 0.0);
            instance->shadersParam = factory->addParameter(shaders);
            attach(main, instance->shadersParam);
        }
        attach(instance->nodePlugin, instance->transformParam);
        attach(instance->nodePlugin, factory->newPluginParam("geometry", main));
        PluginBase* failSafe =
            factory->createPlugin(KUtils::kPluginTypeFailSafeMaterial, "|mtl|failsafe");
        attach(instance->nodePlugin, factory->newPluginParam("material", failSafe));
    } else {
        attach(main, instance->transformParam);
        attach(main, factory->newBoolParam("disabled", false));
        attach(main, factory->newStringParam("filepath", path.c_str()));
        // This branch also takes load modes other than 0, and for those the lights stay off
        // whatever the block says: mode 2 with pb_addLights at 1 gives false.
        attach(main, factory->newBoolParam("add_lights",
                                           loadMode == 0 && block->GetInt(pb_addLights, 0) != 0));
        attach(main, factory->newIntParam("anim_override", block->GetInt(pb_useAnimOverrides, 0)));
        attach(main, factory->newIntParam("anim_type", block->GetInt(pb_animType, 0)));
        attach(main, factory->newFloatParam("anim_offset", block->GetFloat(pb_animOffset, 0)));
        attach(main, factory->newFloatParam("anim_speed", block->GetFloat(pb_animSpeed, 0)));
        attach(main, factory->newFloatParam("anim_start", float(block->GetInt(pb_animStart, 0))));
        attach(main, factory->newFloatParam("anim_length", float(block->GetInt(pb_animLength, 0))));
        attach(main,
               factory->newBoolParam("use_overrides", block->GetInt(pb_useSceneOverrides, 0) != 0));
        const CharString overridePath = object->getPathParam(pb_overrideFilePath);
        if (!overridePath.isEmpty()) {
            attach(main, factory->newStringParam("override_filepath", overridePath.c_str()));
        }
        // The replacement works on a copy, so the block keeps the user's quotes: a="b" is sent as
        // a='b'.
        CharString snippet = hostTextToUtf8(block->GetStr(pb_overrideSnippet, 0));
        if (!snippet.isEmpty()) {
            // The core's scene text takes the snippet inside double quotes.
            KUtils::replaceAll(snippet, CharString("\""), CharString("'"));
            attach(main, factory->newStringParam("override_snippet", snippet.c_str()));
        }
        if (object->getLoaderFlags() & 1) {
            attach(main, factory->newBoolParam("preload_assets", true));
            attach(main, factory->newBoolParam("override_settings_options", true));
        }
        // Unlike newMaterialWrapper, this takes the render material the object already holds and
        // does not look it up. The handle is kept because frameBegin reaches the wrapper through
        // it.
        if (object->overrideMtl) {
            const CharString mtlName = materialName(object->overrideMtl);
            PluginBase* overrideWrapper =
                factory->createPlugin(KUtils::kBRDFWrapperType, mtlName.ptr());
            KUtils::BRDFWrapper::setMaxMtl(overrideWrapper, object->overrideMtl,
                                           object->overrideRenderMtl,
                                           KUtils::newExtraShadingData(node, 0));
            instance->materialOverrideParam =
                factory->newPluginParam("material_override", overrideWrapper);
            attach(main, instance->materialOverrideParam);
        }
        LightSelectInfo::setChannelParams(factory, node, main);
        // Only this mode hands the parser over; geometry-only loading ignores it.
        if (instance->parserPlugin) {
            attach(main, factory->newPluginParam("parser", instance->parserPlugin));
        }
    }

    // The suffix gives the properties plug-in a name of its own beside the main one: a node called
    // Box01 yields Box01|object_properties.
    CharString propertiesName(name);
    propertiesName.append("|object_properties");
    PluginBase* properties =
        factory->createPlugin(KUtils::kPluginTypeObjectProperties, propertiesName.c_str());
    if (properties) {
        setObjectProperties(factory, node, properties);
        setRenderStats(factory, node, properties);
        attach(main, factory->newPluginParam("object_properties", properties));
    }
}

// Each handle is tested on its own, so a node that made no plug-ins passes through without a write
// to any parameter.
void KovaSceneInstance::frameBegin(TimeValue t, KovaCore* core) {
    flags |= 4;
    KRenderInstance::frameBegin(t, core);
    const float value = object->getOverrideValue();
    const int id = object->getOverrideId();
    // The neutral pair is 1.0 and -1. Either one differing triggers the write, but only the id
    // switches the override on: value 0.5 with id -1 is stored with overrideActive false.
    if (materialOverrideParam && (value != 1.0f || id != -1)) {
        auto* parameter = static_cast<KUtils::KovaPluginParameter*>(materialOverrideParam);
        if (KUtils::BRDFWrapper* wrapper =
                KUtils::BRDFWrapper::of(parameter->getPlugin(0, 0.0, nullptr))) {
            wrapper->overrideValue = value;
            wrapper->overrideId = id;
            wrapper->overrideActive = id != -1;
        }
    }
    if (KUtils::KovaSettableParamInterface* s = settableOf(transformParam)) {
        // The transform is sampled at host time t but stored under the core's frame time, which is
        // read while the conversion object is in scope.
        const KUtils::TraceTransform tm = computeTransform(core, t);
        KUtils::TimeConversionRAII conversion(core);
        s->setTransform(tm, 0, core->getFrameTime());
    }
    if (KUtils::KovaSettableParamInterface* s = settableOf(fileParam)) {
        s->setString(object->getPathParam(pb_scenefilePath).c_str(), 0, 0.0);
    }
    if (KUtils::KovaSettableParamInterface* s = settableOf(flipAxisParam)) {
        s->setInt(coreFlipAxis(object->pblock2 ? object->pblock2->GetInt(pb_flipAxis, 0) : 0), 0,
                  0.0);
    }
    if (KUtils::KovaSettableParamInterface* s = settableOf(shadersParam)) {
        // Wraps the node's current material again each frame, so a material exchanged since the
        // last one is picked up. With no material, or one of another class, the slot is set to
        // null.
        s->setPlugin(wrapNodeMaterial(core, node ? node->GetMtl() : nullptr), 0, 0.0);
    }
}

KOVA_HOST_HEAP_OPERATORS_DEFINE(KovaSceneInstance)

int KovaSceneGeomObject::init(const ObjectState& objectState, INode* node, KovaCore* core) {
    return initRenderObjectWithSceneOffset(this, objectState, node, core);
}

KUtils::KRenderInstance* KovaSceneGeomObject::newRenderInstance(INode* node, KovaCore* core,
                                                                int renderId) {
    if (PluginFactory* factory = factoryOf(core)) {
        factory->registerPluginDesc(&KUtils::wrapperMaterialDesc);
    }
    LightSelectInfo::build(core->getRenderHost(), GetCOREInterface()->GetTime());
    // A failed allocation comes back as null here and is answered like a failed plug-in: the
    // light-select data is cleared and the host gets null.
    auto* instance = new (std::nothrow) KovaSceneInstance(this, core);
    if (!instance) {
        LightSelectInfo::clear();
        return nullptr;
    }
    instance->init(this, node, core, renderId);
    // emptyMesh is a member of the instance, so the pointer is good for exactly as long as the
    // instance lives.
    instance->mesh = &instance->emptyMesh;
    // Has to be set before newKovaScenePlugin runs, which is where it is attached.
    if (getLoaderFlags() & 2) {
        instance->parserPlugin = parserPlugin();
    }
    PluginBase* wrapper =
        node && node->GetMtl() ? instance->wrapNodeMaterial(core, node->GetMtl()) : nullptr;
    KUtils::ErrorCode error;
    KovaSceneInstance::newKovaScenePlugin(instance, error, core, wrapper);
    // An instance without plug-ins, from an empty path or a disabled object, is no error and is
    // still returned to the host.
    if (error.isError()) {
        // Nothing holds the instance yet and the host gets none: it goes now.
        delete instance;
        if (KUtils::KovaMessageSink* sink = core->getRenderHost()->getMessageSink()) {
            sink->error("%s", error.toCharString().c_str());
        }
        LightSelectInfo::clear();
        return nullptr;
    }
    return instance;
}

// Accepts null: the instance part is skipped and the light-select data is still cleared.
void KovaSceneGeomObject::deleteRenderInstance(KUtils::KRenderInstance* renderInstance) {
    if (auto* instance = static_cast<KovaSceneInstance*>(renderInstance)) {
        // This comes before the delete because the plug-in pointer and the core are both read from
        // the instance. Full scene loading never sets nodePlugin and skips the step.
        if (instance->nodePlugin) {
            if (PluginFactory* factory = factoryOf(instance->core)) {
                factory->deletePlugin(instance->nodePlugin);
            }
        }
        delete instance;
    }
    LightSelectInfo::clear();
}

} // namespace KovaScene
