/*
 * Keeps the preview scene's geometry caches and decides who deletes what. A read of a mesh array
 * goes to its per-time store; on a miss buildPreview fills the object's stores together, and its
 * box is kept beside them, with the animation mode deciding how long the arrays stay. Objects
 * handed to the description end up in a name map or, when the name is taken, in a list of owned
 * extras, and clear deletes both before the parsers they point into. Object visits and instancer
 * nesting are limited by the two functions at the end.
 */
#include "scene/preview/preview_model.h"

#include "core/error_code.h"
#include "scene/lang/farmhash64.h"
#include "scene/lang/parser.h"
#include "scene/preview/asset_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace KUtils::Kvscene::Assets {

AssetRecord::~AssetRecord() {
    for (AssetDefinition* definition : definitions) {
        delete definition;
    }
}

} // namespace KUtils::Kvscene::Assets

namespace KUtils::Kvscene::Preview {

// The empty box's minima of 1e20 and maxima of -1e20 let the first point become both corners. The
// argument order matters for NaN: std::min and std::max return their first argument when the
// comparison fails, so a NaN coordinate leaves the box as it was.
void Box::add(const Vector& p) {
    pmin.x = std::min(pmin.x, p.x);
    pmin.y = std::min(pmin.y, p.y);
    pmin.z = std::min(pmin.z, p.z);
    pmax.x = std::max(pmax.x, p.x);
    pmax.y = std::max(pmax.y, p.y);
    pmax.z = std::max(pmax.z, p.z);
}

void Box::add(const Box& other) {
    // Adding the corners of an empty box would stretch this one to -1e20..1e20 on each axis.
    if (other.isValid()) {
        add(other.pmin);
        add(other.pmax);
    }
}

bool operator==(const MeshFileKey& a, const MeshFileKey& b) {
    const auto same = [](const CharString& x, const CharString& y) {
        // strcmp needs two real strings, so null pointers are settled first; null and "" are
        // different keys.
        if (!x.ptr() || !y.ptr()) {
            return !x.ptr() && !y.ptr();
        }
        return std::strcmp(x.ptr(), y.ptr()) == 0;
    };
    return same(a.filePath, b.filePath) && same(a.objectPath, b.objectPath) &&
           a.flipAxis == b.flipAxis;
}

size_t MeshFileKeyHash::operator()(const MeshFileKey& key) const noexcept {
    const auto hash = [](const CharString& s) {
        return hashString64(s.ptr(), uint64_t(s.length()));
    };
    // XOR ignores order, so swapping the two paths gives the same hash and operator== has to
    // separate them. The cast through uint32_t keeps a negative flip from setting the upper 32
    // bits.
    return size_t(hash(key.objectPath) ^ hash(key.filePath) ^ uint64_t(uint32_t(key.flipAxis)));
}

// --- objects ---

KvsceneNodeBase::KvsceneNodeBase(KvsceneDesc* owner, Object* object, KvsceneNodeBase* parentNode)
    : desc(owner), options(owner ? &owner->settings : nullptr), plugin(object), parent(parentNode) {
    // The parent's name (made absolute), "/", then the plug-in's name: "/sub/inner/x".
    if (parent && parent->fullName.ptr()) {
        const char* parentName = parent->fullName.ptr();
        // A top-level object keeps its bare name, "sub"; the slash is added when a child builds on
        // it. A deeper parent already starts with one and must not get a second.
        if (parentName[0] != '/') {
            fullName.assign("/");
        }
        fullName.append(parentName);
        fullName.append("/");
    }
    fullName.append(plugin ? plugin->getName() : nullptr);
}

KvsceneNodeBase::~KvsceneNodeBase() = default;

// The stores are given the address of the mode, not its value, so the description has to outlive
// its objects. Without a description they get null.
KvsceneObjectBase::KvsceneObjectBase(KvsceneDesc* owner, Object* object,
                                     KvsceneNodeBase* parentNode)
    : KvsceneNodeBase(owner, object, parentNode),
      visibleStore(options ? &options->animationMode : nullptr),
      transformStore(options ? &options->animationMode : nullptr) {}

Box KvsceneObjectBase::getBoundingBox(double) {
    return Box::empty();
}

namespace {
// Usable in the constructors' initialiser lists because the KvsceneNodeBase part, which sets
// options, is built before the derived members.
const int32_t* modeOf(KvsceneNodeBase* node) {
    return node->options ? &node->options->animationMode : nullptr;
}

} // namespace

KvsceneObjectLightRectangle::KvsceneObjectLightRectangle(KvsceneDesc* owner, Object* object,
                                                         KvsceneNodeBase* parentNode)
    : KvsceneObjectLight(owner, object, parentNode), uSizeStore(modeOf(this)),
      vSizeStore(modeOf(this)) {}

KvsceneObjectLightSphere::KvsceneObjectLightSphere(KvsceneDesc* owner, Object* object,
                                                   KvsceneNodeBase* parentNode)
    : KvsceneObjectLight(owner, object, parentNode), radiusStore(modeOf(this)) {}

KvsceneObjectLightDirect::KvsceneObjectLightDirect(KvsceneDesc* owner, Object* object,
                                                   KvsceneNodeBase* parentNode)
    : KvsceneObjectLight(owner, object, parentNode), sizeStore(modeOf(this)) {}

KvsceneObjectLightSpot::KvsceneObjectLightSpot(KvsceneDesc* owner, Object* object,
                                               KvsceneNodeBase* parentNode)
    : KvsceneObjectLight(owner, object, parentNode), sizeStore(modeOf(this)) {}

KvsceneObjectLightDome::KvsceneObjectLightDome(KvsceneDesc* owner, Object* object,
                                               KvsceneNodeBase* parentNode)
    : KvsceneObjectLight(owner, object, parentNode), targetRadiusStore(modeOf(this)),
      emitRadiusStore(modeOf(this)) {}

KvsceneObjectDataBase::KvsceneObjectDataBase(KvsceneDesc* owner, Object* object)
    : KvsceneNodeBase(owner, object, nullptr) {}

Box KvsceneObjectDataBase::getBoundingBox(double t) {
    const int32_t key = timeKey(t);
    // Looked up first because a build is costly and also refills the array stores. Boxes are kept
    // in every animation mode, even where arrays are not.
    if (const Box* box = boundingBoxes.lookup(key)) {
        return *box;
    }
    const Box box = buildPreview(t);
    boundingBoxes.findOrInsert(key, box);
    return box;
}

KvsceneObjectDataMesh::KvsceneObjectDataMesh(KvsceneDesc* owner, Object* object)
    : KvsceneObjectDataBase(owner, object), pointsStore(modeOf(this)), facesStore(modeOf(this)),
      radiiStore(modeOf(this)), strandPointsStore(modeOf(this)), strandCountsStore(modeOf(this)),
      faceMaterialIdsStore(modeOf(this)) {}

// One build fills these stores together, so they are emptied together. The boxes stay, and a box
// already known needs no new build.
void KvsceneObjectDataMesh::clearArrayStores() {
    pointsStore.clear();
    facesStore.clear();
    radiiStore.clear();
    strandPointsStore.clear();
    strandCountsStore.clear();
    faceMaterialIdsStore.clear();
}

// The store must belong to this object, because buildPreview writes to the members and the result
// is then read from store. Mode 1 builds on each call, so reading points and then faces costs two
// builds. The other modes build on a miss; mode 0 first drops what this store held, while mode 2
// keeps earlier times.
template <class E>
PtrArray<E> KvsceneObjectDataMesh::readListAt(TimeStore<PtrArray<E>>& store, double t) {
    const int mode = options ? options->animationMode : 0;
    if (mode == 1) {
        const Box box = buildPreview(t);
        boundingBoxes.findOrInsert(timeKey(t), box);
        // Taken before the stores are emptied, or there would be nothing left to return.
        PtrArray<E> array = store.valueAt(t);
        clearArrayStores();
        return array;
    }
    if (store.hasTime(t)) {
        return store.valueAt(t);
    }
    if (mode == 0) {
        store.clear();
    }
    const Box box = buildPreview(t);
    boundingBoxes.findOrInsert(timeKey(t), box);
    return store.valueAt(t);
}

PtrArray<int> KvsceneObjectDataMesh::readIntListAt(IntListStore& store, double t) {
    return readListAt(store, t);
}

PtrArray<Vector> KvsceneObjectDataMesh::readVectorListAt(VectorListStore& store, double t) {
    return readListAt(store, t);
}

// An entry with an empty array is not the same as no entry: it lets hasTime succeed, so a geometry
// without data need not be rebuilt on each read.
void KvsceneObjectDataMesh::storeEmptyArrays(double t) {
    storeArray(pointsStore, t, PtrArray<Vector>());
    storeArray(facesStore, t, PtrArray<int>());
    storeArray(radiiStore, t, PtrArray<float>());
    storeArray(strandPointsStore, t, PtrArray<Vector>());
    storeArray(strandCountsStore, t, PtrArray<int>());
    storeArray(faceMaterialIdsStore, t, PtrArray<int>());
}

KvsceneInstancer::KvsceneInstancer(KvsceneDesc* owner, Object* object)
    : KvsceneObjectDataBase(owner, object) {}

// The two KvsceneNodeBase parts differ: the first has the parent and the full path name, the
// second no parent and the bare plug-in name.
KvsceneObjectInstancer::KvsceneObjectInstancer(KvsceneDesc* owner, Object* object,
                                               KvsceneNodeBase* parentNode)
    : KvsceneObjectBase(owner, object, parentNode), KvsceneInstancer(owner, object) {}

KvsceneRayserverInstancer::KvsceneRayserverInstancer(KvsceneDesc* owner, Object* object)
    : KvsceneInstancer(owner, object) {}

void KvsceneRayserverInstancer::addObject(KvsceneObjectBase* object) {
    if (!object) {
        return;
    }
    // Adopted before the type is looked at, so that a light or material left out of
    // containedObjects is still deleted by clear. The object must not be entered in an owning map
    // as well, or it would be deleted twice.
    desc->adoptObject(object);
    const int type = object->getObjectType();
    if (type == ObjectTypeNode || type == ObjectTypeInstancer) {
        containedObjects.append(object);
    }
}

// --- the description ---

KvsceneDesc::KvsceneDesc() = default;

KvsceneDesc::~KvsceneDesc() {
    clear();
}

void KvsceneDesc::adoptObject(KvsceneNodeBase* object) {
    if (object) {
        ownedObjects.append(object);
    }
}

void KvsceneDesc::adoptParser(Parser* parser) {
    if (parser) {
        displacedParsers.append(parser);
    }
}

namespace {
// The message of a registration that failed on a malformed path.
void reportSceneName(KvsceneDesc* desc, const ErrorCode& result, const KvsceneNodeBase* object) {
    // Code 0 stands for success as well as a missing or short "scene_name", so neither is
    // reported.
    if (result.getCode() > 0 && desc->settings.logSink) {
        desc->settings.logSink->printMessage("KovaScene: Error processing \"scene_name\" for "
                                             "\"%s\"!\n",
                                             object->fullName.c_str());
    }
}

template <class Map>
void deleteValues(Map& map) {
    map.forEach([](const char*, auto* value) { delete value; });
    map.clear();
}

} // namespace

void KvsceneDesc::addObject(KvsceneObjectBase* object) {
    if (!object) {
        return;
    }
    bool inserted = false;
    objectMap.insert(object->plugin ? object->plugin->getName() : nullptr, object, &inserted);
    // The map keeps the first object of a name. The later one is still owned and still registered
    // by its scene path below.
    if (!inserted) {
        adoptObject(object);
    }
    reportSceneName(this, addSceneObject(this, object, objectPaths, &objectRoots), object);
}

void KvsceneDesc::addMaterial(KvsceneObjectMaterial* material) {
    if (!material) {
        return;
    }
    bool inserted = false;
    materialMap.insert(material->plugin ? material->plugin->getName() : nullptr, material,
                       &inserted);
    if (!inserted) {
        adoptObject(material);
    }
    reportSceneName(this, addSceneObject(this, material, materialPaths, nullptr), material);
}

void KvsceneDesc::clear() {
    deleteValues(objectMap);
    deleteValues(geometryMap);
    deleteValues(materialMap);
    for (KvsceneNodeBase* object : ownedObjects) {
        delete object;
    }
    ownedObjects.freeMem();
    deleteValues(assetRecords);
    // The nodes are deleted from the flat path maps, never by walking the tree.
    objectPaths.forEach([](const char*, ScenePathNode* node) { delete node; });
    materialPaths.forEach([](const char*, ScenePathNode* node) { delete node; });
    // The roots are nodes of objectPaths, deleted just above, so here the pointers are merely
    // dropped.
    objectRoots.clear();
    objectPaths.clear();
    materialPaths.clear();
    // Preview objects point into the parsers' objects, so the parsers go last.
    ParserDeleter deleteParser;
    parserMap.forEach([&](const char*, Parser* parser) { deleteParser(parser); });
    parserMap.clear();
    for (Parser* parser : displacedParsers) {
        deleteParser(parser);
    }
    displacedParsers.freeMem();
    parentFiles.clear();
    sceneTotals.clear();
    nestingChain.clear();
    nestedWalks = 0;
    // The counters and said-once flags start again, so the next load has its full budget and can
    // log its own messages.
    parseCount = 0;
    objectVisits = 0;
    parsedBytes = 0;
    objectBudgetSaid = false;
    instancerDepth = 0;
    chainCutSaid = false;
}

int64_t objectVisitBudget(const KvsceneDesc& desc) {
    // Capping the bytes first keeps the product below from overflowing. With the current constants
    // 200 bytes allow the minimum of 50,000 visits and 80,000 bytes allow 80,000.
    const int64_t top = std::numeric_limits<int64_t>::max() / kObjectVisitsPerByte;
    const int64_t bytes = std::min(desc.parsedBytes, top);
    return std::max(kMinObjectVisits, bytes * kObjectVisitsPerByte);
}

// Tests the depth without raising it; an InstancerLevel held by the caller does the counting.
// Depth 99 may go on, depth 100 is refused.
bool enterInstancerLevel(KvsceneDesc* desc, const char* name) {
    if (desc->instancerDepth < kMaxInstancerChainDepth) {
        return true;
    }
    if (!desc->chainCutSaid) {
        // Set before the sink is checked, so a load without a log counts as told too.
        desc->chainCutSaid = true;
        if (PreviewLog* log = desc->settings.logSink) {
            log->printMessage("KovaScene: instancer chain too deep at \"%s\"; the instances "
                              "below it are left empty!\n",
                              name ? name : "");
        }
    }
    return false;
}

} // namespace KUtils::Kvscene::Preview
