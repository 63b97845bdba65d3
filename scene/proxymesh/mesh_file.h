// The proxy-mesh interface and its kvmesh reader.
//
// MeshInterface is what every user of a proxy sees: frames, voxels with their boxes and flags,
// voxels loaded on demand and released after use, and the kvmesh writer, so that any source can
// be written out. MeshFile adds a file-backed source's opening, closing and settings (with
// PluginBase as its second base). DefMeshFile reads kvmesh files; the Alembic reader lives in
// scene/alembic and registers its factory here (UnreadableAlembicMeshFile refuses .abc files
// until it does). createMeshFile picks one by the path's extension.
//
// Virtual operations are declared in their fixed slot order (0-22 MeshInterface, 23-56
// MeshFile); the destructor is slot 18.
//
// Threads: voxels of one open DefMeshFile may be got and released from many threads at once
// (loading is serialised by the file lock, a loaded voxel is handed out and freed through an
// atomic use count); opening, closing, frame selection and the settings must not run while
// other threads use the file.
#pragma once

#include "core/bit_array.h"
#include "core/char_string.h"
#include "core/critical_section_lock.h"
#include "core/error_code.h"
#include "core/hash_map.h"
#include "core/plugin_base.h"
#include "core/pstream.h"
#include "core/table.h"
#include "scene/lang/trace_transform.h"
#include "scene/proxymesh/kvmesh_format.h"
#include "scene/proxymesh/mesh_sets.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace KUtils {

// Box: core/trace_types.h.

// A shared name with an integer: set values, set entries, resolver answers.
struct SetEntry {
    CharString name;
    int value = 0;
};

// Gives the detail value of a point; the reader asks it at the centre of each voxel box.
class DetailProvider {
public:
    virtual ~DetailProvider();
    // Not used by the readers of this library.
    virtual void prepare() {}
    virtual float evaluate(const Vector& point) = 0;
};

// Turns a set name into its value for getSetValue.
class SetResolver {
public:
    virtual ~SetResolver();
    virtual SetEntry resolve(const CharString& name) = 0;
};

// Hears the errors of voxels that could not be loaded.
class MeshErrorSink {
public:
    virtual ~MeshErrorSink();
    virtual void reportError(const ErrorCode& error) = 0;
};

// The versioned settings record that exchangeSettings takes (version 265). The kvmesh reader
// only writes the preview voxel's channel-45 value through output.
struct MeshFileSettings {
    int32_t version = 265;
    int32_t sortSwitch = 0;
    int32_t meshFlags = 0;
    float* output = nullptr; // receives the reader's value when set
    const char* velocityAttribute = nullptr;
    CharString previewText;
    int32_t subdivisionSwitch = 0;
    int32_t subdivision[5] = {0, 1, 1, 0, 1};
    int32_t instancingSwitch = 0;
    float velocityMultiplier = 1.0f;
    int32_t motionSampling = 0;
    int32_t subSamples = 1;
    float motionDuration = 1.0f;
    float motionCentre = 0.5f;
    int32_t hairMargin = 0;
    int32_t timeMode = 0;
    int32_t velocitySource = 0;
};

// The incremental kvmesh writer's state: frames of voxel entries, the stream (not owned) and
// the position of the table-offset field. Made by beginWrite, deleted by endWrite.
struct kvmeshWriter {
    struct Entry {
        Box box;
        uint32_t flags = 0;
        uint64_t offset = 0;
    };
    std::vector<std::vector<Entry>> frames;
    PStream* stream = nullptr;
    int64_t tableField = 0;
    ErrorCode error; // the first failure of a writeVoxel
};

class MeshInterface {
public:
    virtual int getNumFrames();                                  // 0
    virtual void setCurrentFrame(float frame);                   // 1
    virtual int getNumVoxels() = 0;                              // 2
    virtual Box getVoxelBBoxAt(Box& out, int index, int sample); // 3
    virtual Box getVoxelBBox(Box& out, int index) = 0;           // 4
    virtual uint32_t getVoxelFlags(int index) = 0;               // 5
    // 6: null by default. memory, when given, receives the bytes the get added.
    virtual MeshVoxel* getVoxelAtSample(int index, int sample, uint64_t* memory,
                                        const VoxelLoadRequest* request);
    // 7: getVoxelByIndex by default.
    virtual MeshVoxel* getVoxelWithRequest(int index, uint64_t* memory,
                                           const VoxelLoadRequest* request);
    virtual MeshVoxel* getVoxelByIndex(int index, uint64_t* memory) = 0; // 8
    virtual void releaseVoxelByIndex(int index, uint64_t* memory);       // 9
    // 10: memory, when given, receives the bytes freed.
    virtual void releaseVoxel(MeshVoxel* voxel, uint64_t* memory) = 0;
    // 11: writes the current frame as a one-frame file (no end marker).
    virtual bool saveToStream(PStream& stream);
    // 12: creates (or truncates) the file and saves into it.
    virtual bool saveToFile(const char* path);
    // 13: the union of the boxes of the current frame's voxels that are neither preview nor
    // hidden.
    virtual Box getBBox(Box& out);
    // 14: a new file, or with append the stream's kvmesh file, whose old table the new voxel
    // blocks overwrite. Null when the start cannot be written or the old table read.
    virtual kvmeshWriter* beginWrite(PStream& stream, bool append);
    // 15: appends the voxel's block and an entry in the last frame.
    virtual bool writeVoxel(MeshVoxel* voxel, const Box& box, uint32_t flags, kvmeshWriter* writer);
    virtual bool nextFrame(kvmeshWriter* writer); // 16
    // 17: writes the table with its end marker and deletes the writer, also on failure.
    virtual bool endWrite(kvmeshWriter* writer);
    virtual ~MeshInterface();                            // 18
    virtual int getFileType();                           // 19
    virtual SetEntry getSetValue(int ignored, int id);   // 20
    virtual int findSetIndex(const char* name);          // 21
    virtual int getSetIndex(int kind, const char* name); // 22

    // The writer operations with the first failure's chain in error (empty on success).
    bool saveToStream(PStream& stream, ErrorCode& error);
    bool saveToFile(const char* path, ErrorCode& error);
    kvmeshWriter* beginWrite(PStream& stream, bool append, ErrorCode& error);
    bool writeVoxel(MeshVoxel* voxel, const Box& box, uint32_t flags, kvmeshWriter* writer,
                    ErrorCode& error);
    bool endWrite(kvmeshWriter* writer, ErrorCode& error);
};

class MeshFile : public MeshInterface, public PluginBase {
public:
    // 23: "No input file(s)!" for an empty list, else init with the first path.
    virtual ErrorCode init(const Table<CharString>& paths, const char* objectPath);
    virtual ErrorCode init(const char* path) = 0;                 // 24
    virtual void close() = 0;                                     // 25
    virtual void setDetailProvider(DetailProvider* provider) = 0; // 26
    // 27-33: settings of the Alembic reader.
    virtual void setFps(float fps) {}
    virtual void setNormalsMode(int mode, float angle) {}
    virtual void setBoundsMode(int mode) {}
    virtual void setPreviewTriangleBudget(int n) {}
    virtual void setPreviewStrandBudget(int n) {}
    virtual void setFaceSetMode(int mode) {}
    virtual void setUseFullNames(int on) {}
    virtual void setVisibilityMask(const BitArray& mask) {} // 34
    virtual void setFaceMask(const BitArray& mask) {}       // 35
    virtual void setStrandMask(const BitArray& mask) {}     // 36
    // 37, 38: settings of the Alembic reader.
    virtual void setUseTransforms(int on) {}
    virtual void setHairWidthMultiplier(float m) {}
    virtual void setUserPointer(void* user) {}                              // 39
    virtual void setPreviewParticleBudget(int n) {}                         // 40
    virtual void setParticleMask(const BitArray& mask) {}                   // 41
    virtual void setParticleWidthMultiplier(float m) {}                     // 42
    virtual void exchangeSettings(MeshFileSettings* record) {}              // 43
    virtual void setSubdivisionThreadManager(ThreadManager* manager) {}     // 44
    virtual void setSetResolver(SetResolver* resolver) {}                   // 45
    virtual void setDecodeSwitch(int value) {}                              // 46
    virtual void setLevelQuality(float quality) {}                          // 47
    virtual void setDecoderFlag(uint8_t flag) {}                            // 48
    virtual void setAuxValue(int value) {}                                  // 49
    virtual int* getAuxValuePtr() = 0;                                      // 50
    virtual void appendIndexMap(const Table<int, 100>& indices) {}          // 51
    virtual int mapIndex(int index) { return index; }                       // 52
    virtual void setErrorSink(MeshErrorSink* sink) {}                       // 53
    virtual int getNumSetEntries() = 0;                                     // 54
    virtual SetEntry getSetEntry(SetEntry& out, int index) = 0;             // 55
    virtual void appendSetEntries(const Table<SetEntry, 100>& entries) = 0; // 56
};

// One voxel of a frame of a kvmesh file, as DefMeshFile::record answers it.
struct VoxelInfo {
    static constexpr uint32_t kLoaded = 0x80000000u;

    uint64_t offset = 0;
    Box box;
    uint32_t flags = 0;
    float detail = 0.0f;
    // Outstanding uses in bits 0-30, the loaded bit 31.
    uint32_t useCount = 0;
    MeshVoxel* voxel = nullptr; // meaningful while the loaded bit is set
};

class DefMeshFile : public MeshFile {
public:
    DefMeshFile();
    ~DefMeshFile() override;

    using MeshFile::init;

    int getNumFrames() override;
    // The frame and fraction of t modulo the frame count (negative t counted from the end);
    // empties the name tables and set values.
    void setCurrentFrame(float frame) override;
    int getNumVoxels() override;
    Box getVoxelBBoxAt(Box& out, int index, int sample) override;
    Box getVoxelBBox(Box& out, int index) override;
    uint32_t getVoxelFlags(int index) override;
    MeshVoxel* getVoxelAtSample(int index, int sample, uint64_t* memory,
                                const VoxelLoadRequest* request) override;
    MeshVoxel* getVoxelWithRequest(int index, uint64_t* memory,
                                   const VoxelLoadRequest* request) override;
    MeshVoxel* getVoxelByIndex(int index, uint64_t* memory) override;
    void releaseVoxelByIndex(int index, uint64_t* memory) override;
    void releaseVoxel(MeshVoxel* voxel, uint64_t* memory) override;
    int getFileType() override { return 1; }
    SetEntry getSetValue(int ignored, int id) override;
    int findSetIndex(const char* name) override { return m_sets.findIndex(name); }
    int getSetIndex(int kind, const char* name) override { return m_sets.getIndex(kind, name); }

    ErrorCode init(const char* path) override;
    void close() override;
    void setDetailProvider(DetailProvider* provider) override;
    void setVisibilityMask(const BitArray& mask) override;
    void setFaceMask(const BitArray& mask) override { m_faceMask = mask; }
    void setStrandMask(const BitArray& mask) override { m_strandMask = mask; }
    void setUserPointer(void* user) override { m_userPointer = user; }
    void setParticleMask(const BitArray& mask) override { m_particleMask = mask; }
    void exchangeSettings(MeshFileSettings* record) override;
    void setSetResolver(SetResolver* resolver) override { m_resolver = resolver; }
    void setDecodeSwitch(int value) override { m_decodeSwitch = value; }
    void setLevelQuality(float quality) override { m_levelQuality = quality; }
    void setDecoderFlag(uint8_t flag) override { m_decoderFlag = flag; }
    void setAuxValue(int value) override { m_auxValue = value; }
    int* getAuxValuePtr() override { return &m_auxValue; }
    void appendIndexMap(const Table<int, 100>& indices) override;
    int mapIndex(int index) override;
    void setErrorSink(MeshErrorSink* sink) override { m_errorSink = sink; }
    int getNumSetEntries() override { return m_setEntries.count(); }
    SetEntry getSetEntry(SetEntry& out, int index) override;
    void appendSetEntries(const Table<SetEntry, 100>& entries) override;

    // The last preview voxel of the current frame, got (release it with releaseVoxel); null
    // when there is none.
    MeshVoxel* findPreviewVoxel();
    // Loads (or shares) record index of the current frame; the failure chain in error.
    MeshVoxel* getVoxel(int index, int sample, uint64_t* memory, const VoxelLoadRequest* request,
                        ErrorCode& error);

    int getCurrentFrame() const { return m_currentFrame; }
    float getFrameFraction() const { return m_frameFraction; }
    const DefaultMeshSetsData& sets() const { return m_sets; }
    const char* getPath() const { return m_path.c_str(); }
    // The record of the current frame, or none.
    std::optional<VoxelInfo> record(int index) const;

private:
    // A record's state besides its table bytes: outstanding uses in bits 0-30 and the loaded
    // bit 31 of count, the voxel (published before the bit) and the detail value, changed
    // through std::atomic_ref.
    struct RecordState {
        uint32_t count;
        float detail;
        MeshVoxel* voxel;
    };
    struct FreeBlock {
        void operator()(void* block) const { ::operator delete(block); }
    };
    // A frame keeps its table bytes as read, in its own block or the file's; its records'
    // states are made on the first get or detail provider, so opening a file of a million
    // records is one read of its table.
    struct Frame {
        std::unique_ptr<void, FreeBlock> tableBlock; // empty when the table lies in the file's
        unsigned char* table = nullptr;              // count records of kVoxelRecordSize bytes
        std::unique_ptr<void, FreeBlock> stateBlock;
        std::atomic<RecordState*> states{nullptr}; // count states, in stateBlock once made
        int count = 0;

        const unsigned char* bytes(int index) const {
            return table + size_t(index) * kVoxelRecordSize;
        }
        uint64_t offset(int index) const;
        Box box(int index) const;
        uint32_t flags(int index) const;
        void setFlags(int index, uint32_t flags);
        RecordState* statesIfMade() const { return states.load(std::memory_order_acquire); }
    };

    // Gives block room for bytes of table, uninitialised, and answers where the table starts in
    // it; throws when there is no memory.
    static unsigned char* allocateTable(std::unique_ptr<void, FreeBlock>& block, size_t bytes);
    // The table from the stream's position read in one piece into one block; false, with the
    // stream back at its position and nothing kept, where the frame-by-frame read must decide.
    bool readTableWhole();
    // The frame's states, made (cleared) under the file lock when they are not yet; null when
    // there is no memory for them.
    RecordState* statesOf(Frame& frame);

    // The current frame when index is one of its records, else null.
    Frame* currentFrame(int index);
    void releaseRecord(RecordState& state, uint64_t* memory);
    static void giveBackUse(RecordState& state);
    void clearSets();

    std::vector<std::unique_ptr<Frame>> m_frames;
    // The block of every frame's table when the table was read whole (the frames own none).
    std::unique_ptr<void, FreeBlock> m_tableBlock;
    // Set by the first load since the open: close then looks for voxels to free, a walk over
    // every record that a file never loaded from does not need.
    std::atomic<bool> m_anyLoaded{false};
    int m_currentFrame = 0;
    float m_frameFraction = 0.0f;
    PFileStream m_stream;
    CharString m_path;
    CriticalSection m_fileLock;
    BitArray m_faceMask;
    BitArray m_strandMask;
    BitArray m_particleMask;
    DefaultMeshSetsData m_sets;
    IntHashMap<int> m_setValues;
    std::atomic<bool> m_setsLoaded{false};
    CriticalSection m_setsLock;
    Table<int, 100> m_indexMap;
    Table<SetEntry, 100> m_setEntries;
    DetailProvider* m_detailProvider = nullptr;
    void* m_userPointer = nullptr;
    SetResolver* m_resolver = nullptr;
    MeshErrorSink* m_errorSink = nullptr;
    int m_decodeSwitch = 0;
    float m_levelQuality = 1.0f;
    uint8_t m_decoderFlag = 0;
    int m_auxValue = -1;
};

// Answers for .abc files while no Alembic reader is registered: type 2, and every open fails.
class UnreadableAlembicMeshFile : public MeshFile {
public:
    using MeshFile::init;
    int getNumVoxels() override { return 0; }
    Box getVoxelBBox(Box& out, int index) override;
    uint32_t getVoxelFlags(int index) override { return 0; }
    MeshVoxel* getVoxelByIndex(int index, uint64_t* memory) override { return nullptr; }
    void releaseVoxel(MeshVoxel* voxel, uint64_t* memory) override {}
    int getFileType() override { return 2; }
    ErrorCode init(const Table<CharString>& paths, const char* objectPath) override;
    ErrorCode init(const char* path) override;
    void close() override {}
    void setDetailProvider(DetailProvider* provider) override {}
    int* getAuxValuePtr() override { return &m_auxValue; }
    int getNumSetEntries() override { return 0; }
    SetEntry getSetEntry(SetEntry& out, int index) override { return out = SetEntry(); }
    void appendSetEntries(const Table<SetEntry, 100>& entries) override {}

private:
    int m_auxValue = -1;
};

// A new, unopened reader for path: for an "abc" extension (any case) the registered Alembic
// reader (UnreadableAlembicMeshFile without one), else DefMeshFile; null for a null or empty
// path. The caller deletes it.
MeshFile* createMeshFile(const char* path);

// Makes createMeshFile's Alembic readers; null goes back to UnreadableAlembicMeshFile. Called
// explicitly by the programs and modules that carry the Alembic reader (a static initialiser
// could be dropped by a static link).
using AlembicMeshFileFactory = MeshFile* (*)();
void setAlembicMeshFileFactory(AlembicMeshFileFactory factory);

// Follows channel 48 of voxel: releases it through source and replaces it by the source's
// voxel of that index at the same sample. True when voxel stands for itself (no or an empty
// channel 48) or the replacement was got.
bool resolveVoxelReference(MeshInterface* source, MeshVoxel*& voxel, uint64_t* memory,
                           const VoxelLoadRequest* request);

} // namespace KUtils
