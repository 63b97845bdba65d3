/*
 * Builds the preview from the parsed scene. EnumKvsceneInfo picks up units and the frame range;
 * CbEnumKvscene goes through the objects and branches on the type name, giving nodes, scenes and
 * lights to a container and materials to desc. Geometry behind nodes is resolved to a base plug-in
 * and shared through desc->geometryMap, keyed by plug-in name. A nested file is walked by a new
 * CbEnumKvscene over the same desc, so the visit budget, the map and the nesting chain span the
 * files. Returning 1 goes on with a walk and 0 ends it.
 */
#include "scene/preview/scene_enumeration.h"

#include "scene/lang/value.h"
#include "scene/preview/preview_cache.h"
#include "scene/preview/property_callbacks.h"
#include "scene/preview/property_readers.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace KUtils::Kvscene::Preview {

namespace {

bool isType(Object* object, const char* type) {
    const char* own = object ? object->getType() : nullptr;
    return own && std::strcmp(own, type) == 0;
}

// The relative term never decides, as d is not below d * 1e-6, so this is true just when v is
// within 1e-6 of 1: 1 passes, 0.5 and -1 do not.
bool nearOne(double v) {
    const double d = std::fabs(v - 1.0);
    return d < std::max(d * 1e-6, 1e-6);
}

// The properties of "SettingsUnitsInfo".
class ReadSceneUnits : public EnumPropCallback {
public:
    explicit ReadSceneUnits(KvsceneDesc* owner) : desc(owner) {}
    int onProperty(Property* property) override {
        const char* name = property ? property->getName() : nullptr;
        if (!name) {
            return 1;
        }
        if (std::strcmp(name, "scene_upDir") == 0) {
            Value value;
            // Stays zero when the property fails or is no vector; then neither component is near 1
            // and upAxis keeps its value.
            Vector up(0, 0, 0);
            if (property->evaluate(value, 0.0, 0) && value.getType() == ValueType::VECTOR) {
                up = value.getVector();
            }
            // The axis needs a component of about 1: (0, 0, 1) gives 0 and (0, 1, 0) gives 1,
            // while (0, 0, 2) and (0, 0, -1) change nothing. z is tested first.
            if (nearOne(up.z)) {
                desc->upAxis = 0;
            } else if (nearOne(up.y)) {
                desc->upAxis = 1;
            }
        } else if (std::strcmp(name, "meters_scale") == 0) {
            // The fallbacks of this group apply when the evaluation fails. A value that is no
            // number gives 0, and an absent property leaves the field of desc alone.
            desc->metersScale = propertyToFloat(property, 0.0, 1.0f);
        } else if (std::strcmp(name, "photometric_scale") == 0) {
            desc->photometricScale = propertyToFloat(property, 0.0, 0.001f);
        } else if (std::strcmp(name, "seconds_scale") == 0) {
            desc->secondsScale = propertyToFloat(property, 0.0, 1.0f);
        } else if (std::strcmp(name, "frames_scale") == 0) {
            desc->framesScale = propertyToFloat(property, 0.0, 0.0f);
        }
        return 1;
    }

    KvsceneDesc* desc;
};

// "frames": every number of a value, however deep its lists nest, walked with a stack.
void walkFrames(const Value& root, SceneOutputInfo& info) {
    // A stack of its own keeps deep nesting off the call stack.
    std::vector<Value> stack;
    stack.push_back(root);
    while (!stack.empty()) {
        // Taken out before pop_back destroys the slot and before push_back can move the others.
        const Value value = std::move(stack.back());
        stack.pop_back();
        if (value.getType() == ValueType::LIST) {
            const PtrArray<Value> list = value.getList();
            for (int i = list.count() - 1; i >= 0; --i) {
                stack.push_back(list[i]);
            }
        } else if (value.getType() == ValueType::NUMBER) {
            const int32_t frame = toInt32(value.getNumber());
            info.firstFrame = std::min(info.firstFrame, frame);
            info.lastFrame = std::max(info.lastFrame, frame);
        }
    }
}

class ReadSceneOutput : public EnumPropCallback {
public:
    explicit ReadSceneOutput(SceneOutputInfo& target) : info(target) {}
    int onProperty(Property* property) override {
        const char* name = property ? property->getName() : nullptr;
        if (!name) {
            return 1;
        }
        if (std::strcmp(name, "anim_start") == 0) {
            info.animStart = propertyToFloat(property, 0.0, -1.0f);
            // count goes up for each of the four range properties that is met, also when its
            // evaluation failed. applySceneOutput needs it to reach 4.
            ++info.count;
        } else if (std::strcmp(name, "anim_end") == 0) {
            info.animEnd = propertyToFloat(property, 0.0, -1.0f);
            ++info.count;
        } else if (std::strcmp(name, "frame_start") == 0) {
            info.frameStart = propertyToFloat(property, 0.0, -1.0f);
            ++info.count;
        } else if (std::strcmp(name, "frames_per_second") == 0) {
            Value value;
            info.fps = property->evaluate(value, 0.0, 0) ? toInt32(value.getNumber()) : 1;
            ++info.count;
        } else if (std::strcmp(name, "frames") == 0) {
            // Not counted: framesFlag alone makes applySceneOutput take the range from this
            // property.
            info.framesFlag = 1;
            Value value;
            if (property->evaluate(value, 0.0, 0)) {
                walkFrames(value, info);
            }
        }
        return 1;
    }

    SceneOutputInfo& info;
};

} // namespace

void readSceneUnits(KvsceneDesc* desc, Object* object) {
    ReadSceneUnits callback(desc);
    object->enumerateProperties(&callback);
}

void readSceneOutput(Object* object, SceneOutputInfo& info) {
    ReadSceneOutput callback(info);
    object->enumerateProperties(&callback);
}

// A "frames" property wins over the start and end times. Otherwise all four properties are needed
// to turn times into frames: 24 frames per second, start 0, end 2 and first frame 1 give 24 * 0 +
// 1 = 1 and 24 * 2 + 1 = 49. With fewer, the range in desc stays as it was, but framesPerSecond is
// set in each case.
void applySceneOutput(KvsceneDesc* desc, const SceneOutputInfo& info) {
    desc->framesPerSecond = info.fps;
    if (info.framesFlag) {
        desc->animStartFrame = info.firstFrame;
        desc->animEndFrame = info.lastFrame;
    } else if (info.count == 4) {
        const float fps = float(info.fps);
        desc->animStartFrame = toInt32(double(fps * info.animStart + info.frameStart));
        desc->animEndFrame = toInt32(double(fps * info.animEnd + info.frameStart));
    }
}

int EnumKvsceneInfo::onObject(Object* object) {
    if (isType(object, "SettingsUnitsInfo")) {
        readSceneUnits(desc, object);
        ++count;
    } else if (isType(object, "SettingsOutput")) {
        SceneOutputInfo info;
        readSceneOutput(object, info);
        applySceneOutput(desc, info);
        ++count;
    }
    return count != 2;
}

// --- geometry ---

bool isPreviewableGeometry(Object* plugin) {
    // Being listed does not mean having a preview class: GeomDisplacedMesh, GeomStaticSmoothedMesh
    // and GeomLocalRayserver have to resolve to another plug-in, or createPreviewGeometry makes
    // nothing. GeomParticleSystem is absent here and let in by CbEnumNodeGeometry.
    static const char* const kTypes[] = {
        "GeomStaticMesh",         "GeomDisplacedMesh", "GeomStaticSmoothedMesh",
        "GeomMeshFile",           "GeomMayaHair",      "GeomLocalRayserver",
        "GeomRayserverInstancer", "Instancer2",        "GeomPlane",
    };
    for (const char* type : kTypes) {
        if (isType(plugin, type)) {
            return true;
        }
    }
    return false;
}

namespace {

Object* referencedObject(Object* plugin, const char* name) {
    Object* target = nullptr;
    CbGetMeshAttributeObject callback(name, &target);
    runPropertyCallback(plugin, callback);
    return target;
}

constexpr int kMaxResolveSteps = 64;

} // namespace

// Follows GeomLocalRayserver sources until some other type is met. A displaced or smoothed mesh
// adds one last step to its "mesh", or stands for itself without one. If A points to B and B back
// to A, the answer for A is B, because the source A is already in passed. The step limit ends
// longer chains at the plug-in reached by then.
Object* resolveBaseGeometry(Object* plugin) {
    Object* current = plugin;
    std::unordered_set<Object*> passed;
    for (int step = 0; current && step < kMaxResolveSteps; ++step) {
        if (isType(current, "GeomDisplacedMesh") || isType(current, "GeomStaticSmoothedMesh")) {
            Object* mesh = referencedObject(current, "mesh");
            return mesh ? mesh : current;
        }
        if (!isType(current, "GeomLocalRayserver")) {
            return current;
        }
        passed.insert(current);
        Object* source = referencedObject(current, "source_geometry");
        if (!source || passed.count(source)) {
            return current;
        }
        current = source;
    }
    return current;
}

KvsceneObjectDataBase* createPreviewGeometry(KvsceneDesc* desc, Object* plugin) {
    if (isType(plugin, "GeomStaticMesh")) {
        return new KvsceneGeomStaticMesh(desc, plugin);
    }
    if (isType(plugin, "GeomMeshFile")) {
        return new KvsceneGeomMeshFile(desc, plugin);
    }
    if (isType(plugin, "GeomPlane")) {
        return new KvsceneGeomPlane(desc, plugin);
    }
    if (isType(plugin, "GeomMayaHair")) {
        return new KvsceneGeomMayaHair(desc, plugin);
    }
    if (isType(plugin, "Instancer2")) {
        KvsceneInstancer* part = new KvsceneObjectInstancer(desc, plugin, nullptr);
        return part;
    }
    if (isType(plugin, "GeomParticleSystem")) {
        return new KvsceneGeomParticleSystem(desc, plugin);
    }
    if (isType(plugin, "GeomRayserverInstancer")) {
        return new KvsceneRayserverInstancer(desc, plugin);
    }
    return nullptr;
}

int CbEnumNodeGeometry::onProperty(Property* property) {
    const char* name = property ? property->getName() : nullptr;
    if (!name || std::strcmp(name, "geometry") != 0) {
        return count == 0;
    }
    ++count;
    Value value;
    // A geometry that fails or is no object leaves the node without geometryObject, and
    // CbEnumKvscene drops such a node.
    if (!property->evaluate(value, 0.0, 0) || value.getType() != ValueType::OBJECT) {
        return 0;
    }
    Object* geometry = value.getObject();
    // Set before the type is judged, so the message for an unsupported node can still name the
    // geometry's type.
    node->geometryPlugin = geometry;
    if (!geometry ||
        (!isPreviewableGeometry(geometry) && !isType(geometry, "GeomParticleSystem"))) {
        return 0;
    }
    Object* resolved = resolveBaseGeometry(geometry);
    // The key is the name of the resolved plug-in: a node on mesh M and one on a displaced mesh
    // over M get the same preview object.
    const char* key = resolved ? resolved->getName() : nullptr;
    KvsceneObjectDataBase** entry = desc->geometryMap.lookup(key);
    if (!entry) {
        if (KvsceneObjectDataBase* created = createPreviewGeometry(desc, resolved)) {
            desc->geometryMap.insert(key, created);
            entry = desc->geometryMap.lookup(key);
        }
    }
    if (entry) {
        node->geometryObject = *entry;
    }
    return 0;
}

// --- materials ---

PtrArray<CharString> getSubMaterialNames(KvsceneObjectMtlMulti* material) {
    // Names are built once and kept in the material; an empty list is not remembered as done and
    // is read again on the next call.
    if (!material->subMaterialNames.isEmpty()) {
        return material->subMaterialNames;
    }
    const PtrArray<Value> list = readPropertyList<Value>(material->plugin, "mtls_list", 0.0);
    PtrArray<CharString> names = PtrArray<CharString>::make(list.count());
    if (names.count() != list.count()) {
        reportAllocationFailure(size_t(list.count()) * sizeof(CharString));
    }
    for (int i = 0; i < list.count(); ++i) {
        CharString name;
        if (list[i].getType() == ValueType::OBJECT) {
            const PtrArray<CharString> sceneName =
                readPropertyList<CharString>(list[i].getObject(), "scene_name", 0.0);
            if (sceneName.count() > 0) {
                name = sceneName[0];
            }
        }
        // Also the name for an element that is no object, so positions match mtls_list. Numbers
        // start from 1: the third entry, i = 2, becomes Material_3. The longest text, 9 characters
        // and 10 digits, fits the 32 bytes.
        if (!name.ptr()) {
            char text[32];
            std::snprintf(text, sizeof text, "Material_%d", i + 1);
            name.assign(text);
        }
        names[i] = name;
    }
    material->subMaterialNames = names;
    return names;
}

CharString readKovaSceneFilePath(Object* plugin) {
    return readPropertyString(plugin, "filepath", 0.0);
}

// --- the object walk ---

namespace {

int readEnabled(Object* plugin) {
    // An object without "enabled" counts as enabled, while a value that is no number converts to 0
    // and switches it off.
    int enabled = 1;
    CbEnumProperty<int> callback(0.0, "enabled", &enabled);
    runPropertyCallback(plugin, callback);
    return enabled;
}

// Walks a nested file's parser with the nesting chain extended by its file.
void walkNested(KvsceneDesc* desc, Parser* parser, const KvsceneDesc::NestedFile& file,
                KvsceneNodeBase* parent, ObjectContainerInterface* container) {
    // The file has to be on the chain during the walk and come off after it, or later files would
    // appear nested in it. nestedWalks is not lowered again and counts the walks started.
    desc->nestingChain.push_back(file);
    ++desc->nestedWalks;
    CbEnumKvscene walk(desc, parent, container, desc->settings.logSink);
    parser->enumerateObjects(&walk, 0);
    desc->nestingChain.pop_back();
}

// Types that share a class name their size differently, such as "beamRadius" and "fallsize" for
// KvsceneObjectLightDirect, so the light carries the name.
template <class Light>
Light* makeSizedLight(KvsceneDesc* desc, Object* object, KvsceneNodeBase* parent,
                      const char* sizeParameter) {
    auto* light = new Light(desc, object, parent);
    light->sizeParameterName = sizeParameter;
    return light;
}

} // namespace

int CbEnumKvscene::onObject(Object* object) {
    // Visits are counted in desc, so objects of nested files use up the same budget, and an
    // enclosing walk meets the same test at its next object. The flag keeps the message from being
    // printed more than once.
    if (desc->objectVisits >= objectVisitBudget(*desc)) {
        if (!desc->objectBudgetSaid) {
            desc->objectBudgetSaid = true;
            if (log) {
                log->printMessage("KovaScene: The scene files make too many preview objects "
                                  "(%lld); the rest is not loaded!\n",
                                  static_cast<long long>(desc->objectVisits));
            }
        }
        return 0;
    }
    ++desc->objectVisits;
    const char* type = object ? object->getType() : nullptr;
    if (!type) {
        return 1;
    }
    if (std::strcmp(type, "Node") == 0) {
        auto* node = new KvsceneObjectNode(desc, object, parent);
        CbEnumNodeGeometry geometry(desc, node);
        object->enumerateProperties(&geometry);
        // The container takes a node that has geometry; any other is deleted here after its
        // message.
        if (node->geometryObject) {
            container->addObject(node);
        } else {
            if (log) {
                const char* geometryType =
                    node->geometryPlugin ? node->geometryPlugin->getType() : nullptr;
                log->printMessage("KovaScene: Preview for Node \"%s\" is not supported [%s].\n",
                                  object->getName() ? object->getName() : "",
                                  geometryType ? geometryType : "UNKNOWN");
            }
            delete node;
        }
        return 1;
    }
    if (std::strcmp(type, "Instancer") == 0) {
        container->addObject(new KvsceneObjectInstancer(desc, object, parent));
        return 1;
    }
    if (std::strcmp(type, "KovaScene") == 0) {
        auto* scene = new KvsceneObjectKovaScene(desc, object, parent);
        const CharString path = readKovaSceneFilePath(object);
        KvsceneDesc::NestedFile file;
        // The scene is added below even when there is no path or parser. Objects of the nested
        // file get it as parent but go into desc, not into this walk's container.
        if (!path.isEmpty()) {
            if (Parser* nested = getSceneParser(desc, path.ptr(), true, &file)) {
                walkNested(desc, nested, file, scene, desc);
            }
        }
        container->addObject(scene);
        return 1;
    }
    if (std::strcmp(type, "GeomRayserverInstancer") == 0) {
        bool found = false;
        const CharString path = readPropertyString(object, "file", 0.0, &found);
        KvsceneDesc::NestedFile file;
        Parser* nested =
            found && !path.isEmpty() ? getSceneParser(desc, path.ptr(), true, &file) : nullptr;
        if (!nested) {
            return 1;
        }
        KvsceneRayserverInstancer* instancer = nullptr;
        // A node may have created the instancer already through createPreviewGeometry, under the
        // same name; it is then filled here instead of made twice.
        if (KvsceneObjectDataBase** entry = desc->geometryMap.lookup(object->getName())) {
            // A plug-in of another type may carry the same name in another file.
            instancer = dynamic_cast<KvsceneRayserverInstancer*>(*entry);
        } else {
            instancer = new KvsceneRayserverInstancer(desc, object);
            desc->geometryMap.insert(object->getName(), instancer);
        }
        if (instancer) {
            // The instancer is both parent and container, so the file's nodes and lights collect
            // in it; its materials still go to desc.
            walkNested(desc, nested, file, instancer, instancer);
        }
        return 1;
    }
    // Has to come before the "Mtl" prefix test, which would take it as a plain material.
    if (std::strcmp(type, "MtlMulti") == 0) {
        auto* material = new KvsceneObjectMtlMulti(desc, object, parent);
        // Null for the case that the property is absent, when the callback writes nothing.
        material->mtlIdGenerator = nullptr;
        CbEnumProperty<Object*> generator(0.0, "mtlid_gen", &material->mtlIdGenerator);
        runPropertyCallback(object, generator);
        getSubMaterialNames(material);
        desc->addMaterial(material);
        return 1;
    }
    if (std::strncmp(type, "Mtl", 3) == 0) {
        desc->addMaterial(new KvsceneObjectMaterial(desc, object, parent));
        return 1;
    }
    // Reached by types not handled above, so "enabled" has no say over nodes, scenes, instancers
    // and materials.
    if (readEnabled(object) == 0) {
        return 1;
    }
    KvsceneObjectBase* light = nullptr;
    if (std::strcmp(type, "LightDirect") == 0 || std::strcmp(type, "LightDirectModo") == 0) {
        light = makeSizedLight<KvsceneObjectLightDirect>(desc, object, parent, "beamRadius");
    } else if (std::strcmp(type, "LightDirectMax") == 0) {
        light = makeSizedLight<KvsceneObjectLightDirect>(desc, object, parent, "fallsize");
    } else if (std::strcmp(type, "LightDome") == 0) {
        auto* dome = new KvsceneObjectLightDome(desc, object, parent);
        // Written straight into the light's field, which keeps the constructor's value when the
        // property is absent.
        CbEnumProperty<int> spherical(0.0, "dome_spherical", &dome->domeSpherical);
        runPropertyCallback(object, spherical);
        light = dome;
    } else if (std::strcmp(type, "LightIES") == 0 || std::strcmp(type, "LightIESMax") == 0) {
        light = new KvsceneObjectLightIES(desc, object, parent);
    } else if (std::strcmp(type, "LightRectangle") == 0) {
        light = new KvsceneObjectLightRectangle(desc, object, parent);
    } else if (std::strcmp(type, "LightSphere") == 0) {
        light = new KvsceneObjectLightSphere(desc, object, parent);
    } else if (std::strcmp(type, "LightSpot") == 0) {
        light = makeSizedLight<KvsceneObjectLightSpot>(desc, object, parent, "coneAngle");
    } else if (std::strcmp(type, "LightSpotMax") == 0) {
        light = makeSizedLight<KvsceneObjectLightSpot>(desc, object, parent, "fallsize");
    } else if (std::strcmp(type, "SunLight") == 0) {
        auto* sun = new KvsceneObjectLightSun(desc, object, parent);
        CbEnumProperty<float> radius(0.0, "photon_radius", &sun->sunSizeMultiplier);
        runPropertyCallback(object, radius);
        light = sun;
    }
    // "LightAmbient", "LightAmbientMax", "MayaLightDirect", "LightMesh", "LightOmni",
    // "LightOmniMax" and every other type make nothing.
    if (light) {
        container->addObject(light);
    }
    return 1;
}

} // namespace KUtils::Kvscene::Preview
