// The preview scene model: a KvsceneDesc owns, for one scene file and every file it nests, one
// light-weight preview object per plug-in the viewport can show (nodes, instancers, lights,
// nested-scene objects, materials) and the geometry they share. Objects answer what they are
// and their box at a time; geometry keeps its arrays per time in per-time stores.
//
// The inheritance is plain: a KvsceneObjectInstancer has two KvsceneNodeBase parts, and every
// class is destroyed whole through any of its bases.
#pragma once

#include "core/char_string.h"
#include "core/hash_map.h"
#include "core/ptr_array.h"
#include "core/string_hash_map.h"
#include "core/table.h"
#include "scene/lang/trace_transform.h"
#include "scene/preview/time_store.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace KUtils {
class Object;
class Parser;
class Property;
class Value;
struct ErrorCode;
} // namespace KUtils

namespace KUtils::Kvscene::Assets {
struct AssetRecord;
}

namespace KUtils::Kvscene::Preview {

enum ObjectType {
    ObjectTypeUnsupported = 0,
    ObjectTypeNode = 1,
    ObjectTypeNodeParticle = 2,
    ObjectTypeLight = 3,
    ObjectTypeInstancer = 4,
    ObjectTypeVolume = 5,
    ObjectTypeKovaScene = 6,
    ObjectTypeMaterial = 7,
};

enum ObjectDataType {
    ObjectDataTypeNoData = 0,
    ObjectDataTypeMesh = 1,
    ObjectDataTypeHair = 2,
    ObjectDataTypeParticles = 4,
    ObjectDataTypeVolume = 8,
    ObjectDataTypeInfinitePlane = 16,
    ObjectDataTypeInstancer2 = 32,
    ObjectDataTypeMeshFile = 64,
    ObjectDataTypeRayserverInstancer = 128,
    ObjectDataTypeStaticMesh = 256,
};

// What classes without geometry answer for their data type: every bit set.
constexpr int kNoGeometryDataType = -1;

enum LightType {
    LightTypeUnsupported = 0,
    LightTypeOmni = 1,
    LightTypeRectangle = 2,
    LightTypeSphere = 3,
    LightTypeDirect = 4,
    LightTypeSpot = 5,
    LightTypeSun = 6,
    LightTypeIES = 7,
    LightTypeDome = 8,
};

// Minimum x, y, z, then maximum x, y, z. The empty box has minima 1e20 and maxima -1e20.
struct Box {
    Box() noexcept : pmin(1e20f, 1e20f, 1e20f), pmax(-1e20f, -1e20f, -1e20f) {}
    Box(const Vector& low, const Vector& high) noexcept : pmin(low), pmax(high) {}

    Vector pmin;
    Vector pmax;

    static Box empty() { return Box(); }
    // Every minimum at most its maximum.
    bool isValid() const { return pmin.x <= pmax.x && pmin.y <= pmax.y && pmin.z <= pmax.z; }
    bool isEmpty() const { return !isValid(); }
    void add(const Vector& p);
    void add(const Box& other);
    friend bool operator==(const Box& a, const Box& b) = default;
};

// The optional message sink of a preview load; printf-style.
class PreviewLog {
public:
    virtual void printDetail(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void printMessage(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void printSummary(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

protected:
    ~PreviewLog() = default;
};

// The preview request record; the defaults are those of a new description.
struct PreviewSettings {
    int32_t budgetEnabled = 1;
    int32_t maxFaces = 100000;
    int32_t maxPreviewInstances = 10000;
    int32_t reserved1 = 64;
    int32_t reserved2 = 10000;
    int32_t keepUserAttributes = 0;
    int32_t animationMode = 0; // 0: time 0 only; 1: no caching; 2: cached per time
    PreviewLog* logSink = nullptr;
    int32_t previewMode = 2; // 1: boxes; 2: budgeted previews
    int32_t loadMask = 18;   // 2 mesh-file meshes, 4 file bounds, 8 voxel bounds, 16 hair
};

// The scene file of a description as the asset search resolved it.
struct FileStamp {
    FileStamp() = default;
    // Resolves path with the asset search; the time (nanoseconds since 1970) and the size are
    // taken only when it is found.
    explicit FileStamp(const CharString& path);

    CharString path;
    uint8_t found = 0;
    uint64_t modificationTime = 0;
    uint64_t size = 0;
};

struct SceneTotals {
    int64_t meshes = 0;
    int64_t triangles = 0;
};

// A mesh file's "file", "object_path" and "flip_axis"; the strings are shared with the caller.
// The flip is part of the key: the samples hold flipped points, so plug-ins that flip the same
// file differently cannot share them.
struct MeshFileKey {
    CharString filePath;
    CharString objectPath;
    int32_t flipAxis = 0;

    // Both texts and the flip equal; a string without text equals only another one without
    // text.
    friend bool operator==(const MeshFileKey& a, const MeshFileKey& b);
};

struct MeshFileKeyHash {
    // hashString64 of the object path XOR that of the file path XOR the flip.
    size_t operator()(const MeshFileKey& key) const noexcept;
};

// One time of a mesh file's preview; copies share the arrays.
struct MeshFileSample {
    PtrArray<Vector> vertices;
    PtrArray<int> faces;
    PtrArray<Vector> strandPoints;
    PtrArray<int> strandCounts;
    Box box;
};

using MeshFileSampleMap = IntHashMap<MeshFileSample>;

class KvsceneDesc;
class KvsceneNodeBase;
class KvsceneObjectBase;
class KvsceneObjectMaterial;
class KvsceneObjectDataBase;

// One piece of a "scene_name" path, with the objects whose path ends here.
struct ScenePathNode {
    ScenePathNode(const CharString& nodeName, const CharString& nodePath)
        : name(nodeName), path(nodePath) {}

    CharString name;
    CharString path;
    StringHashMap<ScenePathNode*> children; // not owned: the path map owns every node
    Table<KvsceneNodeBase*> objects;        // not owned
};

// Receives the objects a walk creates.
class ObjectContainerInterface {
public:
    virtual ~ObjectContainerInterface() = default;
    virtual void addObject(KvsceneObjectBase* object) = 0;
};

// One instance of an instancer at one time.
struct InstanceRecord {
    InstanceRecord() noexcept : transform(TraceTransform::identity()) {}

    TraceTransform transform;
    KvsceneNodeBase* object = nullptr;
    KvsceneObjectMaterial* material = nullptr;
    int32_t id = 0;
    CharString userAttributes;
};

using InstanceList = Table<InstanceRecord, 100>;

class KvsceneNodeBase {
public:
    KvsceneNodeBase(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    virtual ~KvsceneNodeBase();
    KvsceneNodeBase(const KvsceneNodeBase&) = delete;
    KvsceneNodeBase& operator=(const KvsceneNodeBase&) = delete;

    virtual int getObjectType() { return ObjectTypeUnsupported; }
    virtual int getDataType() { return kNoGeometryDataType; }

    // The stored readers: name read at t (0 in animation mode 0) once per time key, through
    // the store, from plugin (the object's own when null). default is the answer for a
    // missing property or a failed evaluation.
    int readIntProperty(IntStore& store, const char* name, double t, int defaultValue,
                        Object* plugin = nullptr);
    float readFloatProperty(FloatStore& store, const char* name, double t, float defaultValue,
                            Object* plugin = nullptr);
    TraceTransform readTransformProperty(TransformStore& store, const char* name, double t,
                                         const TraceTransform& defaultValue,
                                         Object* plugin = nullptr);

    KvsceneDesc* desc;
    PreviewSettings* options;
    Object* plugin;
    CharString fullName;
    KvsceneNodeBase* parent;
};

class KvsceneObjectBase : public KvsceneNodeBase {
public:
    KvsceneObjectBase(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    virtual Box getBoundingBox(double t);

    IntStore visibleStore;
    TransformStore transformStore;
};

class KvsceneObjectNode : public KvsceneObjectBase {
public:
    using KvsceneObjectBase::KvsceneObjectBase;
    int getObjectType() override { return ObjectTypeNode; }
    // The geometry's box mapped to world space.
    Box getBoundingBox(double t) override;

    KvsceneObjectDataBase* geometryObject = nullptr; // owned by the geometry map
    Object* geometryPlugin = nullptr;
};

class KvsceneObjectKovaScene : public KvsceneObjectBase {
public:
    using KvsceneObjectBase::KvsceneObjectBase;
    int getObjectType() override { return ObjectTypeKovaScene; }
};

class KvsceneObjectLight : public KvsceneObjectBase {
public:
    using KvsceneObjectBase::KvsceneObjectBase;
    int getObjectType() override { return ObjectTypeLight; }
    virtual int getLightType() { return LightTypeUnsupported; }
};

class KvsceneObjectLightRectangle : public KvsceneObjectLight {
public:
    KvsceneObjectLightRectangle(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    int getLightType() override { return LightTypeRectangle; }
    float getUSize(double t);
    float getVSize(double t);

    FloatStore uSizeStore;
    FloatStore vSizeStore;
};

class KvsceneObjectLightSphere : public KvsceneObjectLight {
public:
    KvsceneObjectLightSphere(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    int getLightType() override { return LightTypeSphere; }
    float getRadius(double t);

    FloatStore radiusStore;
};

class KvsceneObjectLightDirect : public KvsceneObjectLight {
public:
    KvsceneObjectLightDirect(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    int getLightType() override { return LightTypeDirect; }
    float getSizeParam(double t);

    CharString sizeParameterName;
    FloatStore sizeStore;
};

class KvsceneObjectLightSpot : public KvsceneObjectLight {
public:
    KvsceneObjectLightSpot(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    int getLightType() override { return LightTypeSpot; }
    float getSizeParam(double t);

    CharString sizeParameterName;
    FloatStore sizeStore;
};

class KvsceneObjectLightSun : public KvsceneObjectLight {
public:
    using KvsceneObjectLight::KvsceneObjectLight;
    int getLightType() override { return LightTypeSun; }

    float sunSizeMultiplier = 1.0f;
};

class KvsceneObjectLightIES : public KvsceneObjectLight {
public:
    using KvsceneObjectLight::KvsceneObjectLight;
    int getLightType() override { return LightTypeIES; }
};

class KvsceneObjectLightDome : public KvsceneObjectLight {
public:
    KvsceneObjectLightDome(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    int getLightType() override { return LightTypeDome; }
    float getDomeTargetRadius(double t);
    float getDomeEmitRadius(double t);

    FloatStore targetRadiusStore;
    FloatStore emitRadiusStore;
    int32_t domeSpherical = 0;
};

class KvsceneObjectMaterial : public KvsceneObjectBase {
public:
    using KvsceneObjectBase::KvsceneObjectBase;
    int getObjectType() override { return ObjectTypeMaterial; }
    virtual int getMaterialType() { return 0; }
};

class KvsceneObjectMtlMulti : public KvsceneObjectMaterial {
public:
    using KvsceneObjectMaterial::KvsceneObjectMaterial;
    int getMaterialType() override { return 1; }

    Object* mtlIdGenerator = nullptr;
    PtrArray<CharString> subMaterialNames;
};

class KvsceneObjectDataBase : public KvsceneNodeBase {
public:
    KvsceneObjectDataBase(KvsceneDesc* desc, Object* plugin);
    // The box kept for t's time key, else buildPreview's, then kept.
    virtual Box getBoundingBox(double t);
    // Builds the arrays of t into the object's stores and answers their box.
    virtual Box buildPreview(double t) = 0;

    IntHashMap<Box> boundingBoxes;
};

class KvsceneObjectDataMesh : public KvsceneObjectDataBase {
public:
    KvsceneObjectDataMesh(KvsceneDesc* desc, Object* plugin);
    int getDataType() override { return ObjectDataTypeMesh; }

    // The array of t in store (one of this object's), built on demand by the animation-mode
    // rules; shared with the store.
    PtrArray<int> readIntListAt(IntListStore& store, double t);
    PtrArray<Vector> readVectorListAt(VectorListStore& store, double t);
    // Empties the six array stores.
    void clearArrayStores();

    PtrArray<Vector> getPoints(double t) { return readVectorListAt(pointsStore, t); }
    PtrArray<int> getFaces(double t) { return readIntListAt(facesStore, t); }
    PtrArray<Vector> getStrandPoints(double t) { return readVectorListAt(strandPointsStore, t); }
    PtrArray<int> getStrandCounts(double t) { return readIntListAt(strandCountsStore, t); }
    PtrArray<float> getRadii(double t);

    VectorListStore pointsStore;
    IntListStore facesStore;
    FloatListStore radiiStore;
    VectorListStore strandPointsStore;
    IntListStore strandCountsStore;
    IntListStore faceMaterialIdsStore;

protected:
    // Stores empty arrays of t in the six stores (the form of a geometry that has none).
    void storeEmptyArrays(double t);

private:
    template <class E>
    PtrArray<E> readListAt(TimeStore<PtrArray<E>>& store, double t);
};

class KvsceneGeomStaticMesh : public KvsceneObjectDataMesh {
public:
    using KvsceneObjectDataMesh::KvsceneObjectDataMesh;
    int getDataType() override { return ObjectDataTypeStaticMesh | ObjectDataTypeMesh; }
    Box buildPreview(double t) override;
};

class KvsceneGeomMeshFile : public KvsceneObjectDataMesh {
public:
    KvsceneGeomMeshFile(KvsceneDesc* desc, Object* plugin);
    int getDataType() override { return dataType; }
    Box buildPreview(double t) override;
    // Opens the file's preview at t into sample, its points turned by the flip (read by the
    // caller, as it keys the sample), and computes the sample's box.
    void readMeshFileSettings(MeshFileSample& sample, const CharString& file,
                              const CharString& objectPath, int flip, double t);

    int32_t dataType;
};

class KvsceneGeomPlane : public KvsceneObjectDataMesh {
public:
    using KvsceneObjectDataMesh::KvsceneObjectDataMesh;
    int getDataType() override { return ObjectDataTypeInfinitePlane; }
    Box buildPreview(double t) override;
};

class KvsceneGeomMayaHair : public KvsceneObjectDataMesh {
public:
    using KvsceneObjectDataMesh::KvsceneObjectDataMesh;
    int getDataType() override { return ObjectDataTypeHair; }
    Box buildPreview(double t) override;
};

class KvsceneGeomParticleSystem : public KvsceneObjectDataMesh {
public:
    using KvsceneObjectDataMesh::KvsceneObjectDataMesh;
    int getDataType() override { return ObjectDataTypeParticles; }
    Box buildPreview(double t) override;
};

class KvsceneInstancer : public KvsceneObjectDataBase {
public:
    KvsceneInstancer(KvsceneDesc* desc, Object* plugin);
    Box getBoundingBox(double t) override;
    // Per source object, the number of its instances at t.
    virtual void countInstances(double t, PointerHashMap<int>& counts) = 0;
    // Fills list with the instances of t and answers their box.
    virtual Box collectInstances(double t, InstanceList& list) = 0;
    // Appends the records of t to list, by the animation-mode rules.
    void getInstances(InstanceList& list, double t);

    IntHashMap<InstanceList> instanceLists;

protected:
    // collectInstances guarded against an instancer that instances itself: the box of a time
    // whose collection is under way is the empty box, not stored.
    Box collectGuarded(double t, InstanceList& list);

    IntHashMap<char> m_collecting;
};

class KvsceneObjectInstancer : public KvsceneObjectBase, public KvsceneInstancer {
public:
    KvsceneObjectInstancer(KvsceneDesc* desc, Object* plugin, KvsceneNodeBase* parent);
    int getObjectType() override { return ObjectTypeInstancer; }
    int getDataType() override { return ObjectDataTypeInstancer2; }
    Box getBoundingBox(double t) override;
    Box buildPreview(double t) override;
    void countInstances(double t, PointerHashMap<int>& counts) override;
    Box collectInstances(double t, InstanceList& list) override;
};

class KvsceneRayserverInstancer : public KvsceneInstancer, public ObjectContainerInterface {
public:
    KvsceneRayserverInstancer(KvsceneDesc* desc, Object* plugin);
    int getDataType() override { return ObjectDataTypeRayserverInstancer; }
    Box buildPreview(double t) override;
    void countInstances(double t, PointerHashMap<int>& counts) override;
    Box collectInstances(double t, InstanceList& list) override;
    // Keeps nodes and object instancers in containedObjects; the description owns every
    // object handed over, kept or not.
    void addObject(KvsceneObjectBase* object) override;

    Table<KvsceneNodeBase*, 100> containedObjects;
};

class KvsceneDesc : public ObjectContainerInterface {
public:
    KvsceneDesc();
    ~KvsceneDesc() override;
    KvsceneDesc(const KvsceneDesc&) = delete;
    KvsceneDesc& operator=(const KvsceneDesc&) = delete;

    // Enters object under its plug-in name (a name already entered keeps its object, and the
    // description keeps the new one until clear), then registers it by its "scene_name".
    void addObject(KvsceneObjectBase* object) override;
    // The same for a material, with the material trees.
    void addMaterial(KvsceneObjectMaterial* material);
    // Deletes every preview object, record, path node and parser; keeps meshFileSamples,
    // settings, fileStamp and the scene units.
    void clear();

    // Takes ownership of an object no map owns; it is deleted by clear.
    void adoptObject(KvsceneNodeBase* object);
    // Takes ownership of a parser displaced from parserMap; deleted by clear with the others.
    void adoptParser(Parser* parser);

    StringHashMap<KvsceneObjectMaterial*> materialMap;
    StringHashMap<KvsceneObjectBase*> objectMap;
    StringHashMap<KvsceneObjectDataBase*> geometryMap;
    IntHashMap<SceneTotals> sceneTotals;
    std::unordered_map<MeshFileKey, MeshFileSampleMap, MeshFileKeyHash> meshFileSamples;
    PreviewSettings settings;
    FileStamp fileStamp;
    StringHashMap<Parser*> parserMap;
    int32_t upAxis = -1; // -1 not set, 0 Z-up, 1 Y-up
    float metersScale = 1.0f;
    float photometricScale = 0.001f;
    float secondsScale = 1.0f;
    float framesScale = 0.0f;
    int32_t animStartFrame = -1;
    int32_t animEndFrame = -1;
    int32_t framesPerSecond = 1;
    StringHashMap<Assets::AssetRecord*> assetRecords;
    StringHashMap<ScenePathNode*> objectRoots; // the nodes belong to objectPaths
    StringHashMap<ScenePathNode*> materialPaths;
    StringHashMap<ScenePathNode*> objectPaths;
    StringHashSet parentFiles;

    // Objects no map owns (duplicates, a rayserver container's objects) and displaced parsers.
    Table<KvsceneNodeBase*> ownedObjects;
    Table<Parser*> displacedParsers;
    // Parses the current load made, displaced parsers included.
    int parseCount = 0;
    // Instancers the scene-totals walks have expanded (each once per walk): the work they did.
    int64_t totalsExpansions = 0;

    // The files of the nesting chain being walked, the top file first, by their resolved
    // path and file identity; and the nested-file walks of the current load.
    struct NestedFile {
        CharString path;
        uint64_t device = 0;
        uint64_t inode = 0;
        bool known = false; // device and inode were read
    };
    std::vector<NestedFile> nestingChain;
    int nestedWalks = 0;

    // The objects the walks of the current load visited, and the bytes of the scene files it
    // parsed: the visits are bounded by kObjectVisitsPerByte per byte (at least
    // kMinObjectVisits), so that the preview grows at most linearly with its files however
    // often they nest one another. Said once per load when reached.
    int64_t objectVisits = 0;
    int64_t parsedBytes = 0;
    bool objectBudgetSaid = false;

    // Instancer collections under way, one inside another: a chain deeper than
    // kMaxInstancerChainDepth is cut there, its rest empty (said once per load), so that a
    // chain of any length ends in bounded stack.
    int instancerDepth = 0;
    bool chainCutSaid = false;
};

constexpr int kMaxInstancerChainDepth = 100;
constexpr int64_t kMinObjectVisits = 50000;
constexpr int64_t kObjectVisitsPerByte = 1;

// The visits the current load of desc may make.
int64_t objectVisitBudget(const KvsceneDesc& desc);
// True when a collection may go one level deeper; else says "instancer chain too deep" once
// (naming the instancer's plug-in) through the scene's log.
bool enterInstancerLevel(KvsceneDesc* desc, const char* name);

// One level of instancer nesting, held while it lives (exceptions included).
class InstancerLevel {
public:
    explicit InstancerLevel(KvsceneDesc* desc) : m_desc(desc) { ++m_desc->instancerDepth; }
    ~InstancerLevel() { --m_desc->instancerDepth; }
    InstancerLevel(const InstancerLevel&) = delete;
    InstancerLevel& operator=(const InstancerLevel&) = delete;

private:
    KvsceneDesc* m_desc;
};

// Enters object into the scene-path tree of its "scene_name" ("scene/a/b" gives the nodes a
// and a/b). Errors: code 0 for a missing or short "scene_name", 1 for a path of fewer than two
// pieces, 2 for one that does not start with "scene", 3 for one too long to register.
ErrorCode addSceneObject(KvsceneDesc* desc, KvsceneNodeBase* object,
                         StringHashMap<ScenePathNode*>& pathMap,
                         StringHashMap<ScenePathNode*>* rootMap);

} // namespace KUtils::Kvscene::Preview
