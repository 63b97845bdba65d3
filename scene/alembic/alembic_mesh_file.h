// The proxy-mesh reader of Alembic archives: one geometry source per mesh, subdivision
// surface, curves and points object of the selected sub-tree, plus the preview source, each a
// voxel index. Voxels are built on demand per (voxel index, sample key) and cached until their
// last user releases them.
//
// Threads: getVoxel* and releaseVoxel may run on many threads at once (the cache map under a
// reader-writer spin lock, entries by atomic counts, builds one at a time under a recursive
// lock the preview build re-enters); bounds requests and everything else run on one thread
// while no voxel request runs.
//
// The archive is read on demand, so a damaged file can fail any later query: such a query gives
// its empty answer (no voxel, an empty box, the visibility it had) and keeps its reason.
#pragma once

#include "core/critical_section_lock.h"
#include "core/rw_spin_lock.h"
#include "scene/alembic/alembic_voxel.h"
#include "scene/proxymesh/mesh_file.h"
#include "scene/proxymesh/mesh_sets.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace KUtils {

class AlembicMeshFile;

// The preview source: the union of the file's geometry bounds and its decimated world-space
// preview voxel.
class AlembicPreview final : public AlembicVoxel {
public:
    explicit AlembicPreview(AlembicMeshFile* file);
    uint32_t getKindFlags() override { return kSourcePreview; }
    void getBBox(Box& out, double time, float interval) override;
    MeshVoxel* buildVoxel(int32_t voxelIndex, double time, float interval) override;

private:
    AlembicMeshFile* m_meshFile;
};

class AlembicMeshFile final : public MeshFile {
public:
    AlembicMeshFile();
    ~AlembicMeshFile() override;

    int getNumFrames() override;
    void setCurrentFrame(float frame) override { m_record.settings.currentFrame = frame; }
    int getNumVoxels() override { return int(m_sources.size()); }
    Box getVoxelBBoxAt(Box& out, int index, int sample) override;
    Box getVoxelBBox(Box& out, int index) override { return getVoxelBBoxAt(out, index, 0); }
    uint32_t getVoxelFlags(int index) override;
    MeshVoxel* getVoxelAtSample(int index, int sample, uint64_t* memory,
                                const VoxelLoadRequest* request) override;
    MeshVoxel* getVoxelWithRequest(int index, uint64_t* memory,
                                   const VoxelLoadRequest* request) override {
        return getVoxelAtSample(index, 0, memory, request);
    }
    MeshVoxel* getVoxelByIndex(int index, uint64_t* memory) override {
        return getVoxelAtSample(index, 0, memory, nullptr);
    }
    void releaseVoxelByIndex(int index, uint64_t* memory) override {}
    void releaseVoxel(MeshVoxel* voxel, uint64_t* memory) override;
    int getFileType() override { return 2; }
    // The material id of shader set id (name null); null and 0 out of range.
    SetEntry getSetValue(int ignored, int id) override;
    // A UV set's number, else a map channel's; -1 for neither.
    int findSetIndex(const char* name) override;
    // Kind 0: UV sets, 1: map channels; -1 for a null or empty name, another kind or no entry.
    int getSetIndex(int kind, const char* name) override;

    using MeshFile::init;
    ErrorCode init(const Table<CharString>& paths, const char* objectPath) override;
    ErrorCode init(const char* path) override;
    // Deletes the cache entries and the sources; the time range, ids, tables and sets stay.
    void close() override { freeData(); }
    void setDetailProvider(DetailProvider* provider) override {}
    void setFps(float fps) override;
    void setNormalsMode(int mode, float angle) override;
    void setBoundsMode(int mode) override { m_record.settings.boundsMode = mode; }
    void setPreviewTriangleBudget(int n) override { m_record.settings.previewTriangles = n; }
    void setPreviewStrandBudget(int n) override { m_record.settings.previewStrands = n; }
    void setFaceSetMode(int mode) override { m_record.settings.faceSetMode = mode; }
    void setUseFullNames(int on) override { m_record.settings.fullNames = on; }
    // Hides source i when bit i of mask is clear (sources past the mask stay visible) or its
    // object's inherited visibility at the current frame is hidden.
    void setVisibilityMask(const BitArray& mask) override;
    void setUseTransforms(int on) override { m_record.settings.transformsSwitch = on; }
    void setHairWidthMultiplier(float m) override { m_record.settings.hairWidthMultiplier = m; }
    void setUserPointer(void* user) override { m_record.voxelUserData = user; }
    void setPreviewParticleBudget(int n) override { m_record.settings.previewParticles = n; }
    void setParticleWidthMultiplier(float m) override {
        m_record.settings.particleWidthMultiplier = m;
    }
    void exchangeSettings(MeshFileSettings* record) override;
    void setSubdivisionThreadManager(ThreadManager* manager) override {
        m_record.subdivisionThreads = manager;
    }
    void setSetResolver(SetResolver* resolver) override { m_resolver = resolver; }
    void setAuxValue(int value) override { m_auxValue = value; }
    int* getAuxValuePtr() override { return &m_auxValue; }
    void appendIndexMap(const Table<int, 100>& indices) override;
    int mapIndex(int index) override;
    int getNumSetEntries() override { return m_namedEntries.count(); }
    SetEntry getSetEntry(SetEntry& out, int index) override { return out = m_namedEntries[index]; }
    void appendSetEntries(const Table<SetEntry, 100>& entries) override;

    // The time and interval of a sample key at the current frame: bits 0-15 the sub-sample,
    // bits 16-31 the sub-sample count (0: the setting).
    void timeOfKey(uint32_t key, double& time, float& interval) const;
    MeshVoxel* buildPreviewVoxel(int32_t voxelIndex, double time);
    void freeData();

    AlembicFileRecord& record() { return m_record; }
    const AlembicFileRecord& record() const { return m_record; }
    AlembicVoxel* source(int i) const {
        return i >= 0 && size_t(i) < m_sources.size() ? m_sources[size_t(i)].get() : nullptr;
    }
    const DefaultMeshSetsData& sets() const { return m_sets; }
    // The reason of the first query that gave its empty answer; empty while none failed.
    std::string readFailure() const;

private:
    struct Opening;
    friend class AlembicPreview;
    VoxelCacheEntry* findEntry(int index, uint32_t key, bool insert);
    // Runs f, which reads the archive; false with the reason kept when it throws.
    template <class F>
    bool guardedRead(F&& f) noexcept;
    void noteReadFailure(const char* reason) noexcept;
    bool sourceBBox(AlembicVoxel& source, Box& out, double time, float interval) noexcept;
    friend struct Opening;

    AlembicFileRecord m_record;
    std::vector<std::unique_ptr<AlembicVoxel>> m_sources;
    DefaultMeshSetsData m_sets;
    CriticalSection m_buildLock{kCriticalSectionSpinCount};
    RWSpinLock m_cacheLock;
    std::unordered_map<uint64_t, std::unique_ptr<VoxelCacheEntry>> m_cache;
    // The entries of key 0, one per source, made when the opening ends: the common request
    // finds its entry without the map or its lock.
    std::vector<std::unique_ptr<VoxelCacheEntry>> m_firstKey;
    std::unordered_map<std::string, int32_t> m_instanceDigests;
    Table<SetEntry, 100> m_shaderSetMaterials;
    Table<SetEntry, 100> m_namedEntries;
    Table<int, 100> m_indexRemap;
    SetResolver* m_resolver = nullptr;
    int m_auxValue = -1;
    mutable std::mutex m_failureLock;
    std::string m_readFailure;
};

// Object paths as the registry keys them: '\' becomes '/', runs of '/' one, a leading '/'
// added and one trailing '/' dropped ("/" gives the empty text).
CharString normalizeObjectPath(const char* path);

// Makes createMeshFile open .abc files with AlembicMeshFile.
void registerAlembicMeshFiles();

} // namespace KUtils
