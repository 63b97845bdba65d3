// The walks that turn a parsed scene into the preview model: the scene settings
// (EnumKvsceneInfo), one preview object per supported plug-in (CbEnumKvscene, which also walks
// nested scene files) and a node's shared geometry (CbEnumNodeGeometry).
#pragma once

#include "scene/lang/parser.h"
#include "scene/preview/preview_model.h"

#include <climits>
#include <cstdint>

namespace KUtils::Kvscene::Preview {

// What "SettingsOutput" holds, as read.
struct SceneOutputInfo {
    int32_t framesFlag = 0;
    int32_t count = 0; // scalar keys found
    float animStart = -1.0f;
    float animEnd = -1.0f;
    float frameStart = -1.0f;
    int32_t fps = 1;
    int32_t firstFrame = INT32_MAX;
    int32_t lastFrame = 0;
};

// Reads "SettingsUnitsInfo" and "SettingsOutput" into the description; ends after the second.
class EnumKvsceneInfo : public EnumObjCallback {
public:
    explicit EnumKvsceneInfo(KvsceneDesc* owner) : desc(owner) {}
    int onObject(Object* object) override;

    KvsceneDesc* desc;
    int32_t count = 0;
};

void readSceneUnits(KvsceneDesc* desc, Object* object);
void readSceneOutput(Object* object, SceneOutputInfo& info);
// The range and the frame rate from what readSceneOutput read.
void applySceneOutput(KvsceneDesc* desc, const SceneOutputInfo& info);

// Creates the preview object of each plug-in by its type; always goes on.
class CbEnumKvscene : public EnumObjCallback {
public:
    CbEnumKvscene(KvsceneDesc* owner, KvsceneNodeBase* parentNode, ObjectContainerInterface* target,
                  PreviewLog* sink)
        : desc(owner), parent(parentNode), container(target), log(sink) {}
    int onObject(Object* object) override;

    KvsceneDesc* desc;
    KvsceneNodeBase* parent;
    ObjectContainerInterface* container;
    PreviewLog* log;
};

// For the node's "geometry": finds or makes the shared preview geometry; stops at it.
class CbEnumNodeGeometry : public EnumPropCallback {
public:
    CbEnumNodeGeometry(KvsceneDesc* owner, KvsceneObjectNode* target) : desc(owner), node(target) {}
    int onProperty(Property* property) override;

    int32_t count = 0;
    KvsceneDesc* desc;
    KvsceneObjectNode* node;
};

bool isPreviewableGeometry(Object* plugin);
// A displaced or smoothed mesh becomes its "mesh" (one step); a "GeomLocalRayserver" becomes
// its "source_geometry", resolved again, until an object already passed or 64 steps.
Object* resolveBaseGeometry(Object* plugin);
// "Node"'s preview geometry of a resolved plug-in, or null for a type that makes none.
KvsceneObjectDataBase* createPreviewGeometry(KvsceneDesc* desc, Object* plugin);

// "mtls_list" at time 0: each entry's first "scene_name", else "Material_%d" from 1. Kept in
// the material once it is not empty.
PtrArray<CharString> getSubMaterialNames(KvsceneObjectMtlMulti* material);

// The text of "filepath"; empty when missing or not a string.
CharString readKovaSceneFilePath(Object* plugin);

} // namespace KUtils::Kvscene::Preview
