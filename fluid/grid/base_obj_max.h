// BaseObjMax: the host-object layer of the volume grid. It owns the render component, answers
// the interface queries, saves and loads the version and build text, migrates loaded objects
// and reports the grid's boxes.
#pragma once

#include "fluid/grid/base_component.h"
#include "fluid/grid/render_component.h"

#include <string>

constexpr int kGridDataVersion = 53;
constexpr ULONG kGridParamsInterface = 0x4E3430AD;
constexpr ULONG kRenderObjectInterface = 0x20122002;
constexpr ULONG kMeshRenderObjectInterface = 0x5855BCB3;
constexpr ULONG kParticleObjectInterface = 0x10D0;
// The component's update flags: 0x80 keeps the box size while a cell-size change sets the
// counts; 0x100 keeps the counts when the cell size changes.
constexpr uint32_t kBoxSizeGuard = 0x80;
constexpr uint32_t kCellSizeLock = 0x100;

// True between the host's pre-merge and post-merge notifications.
bool gridSceneMerging();

class BaseObjMax : public Versionable<CBaseComponent> {
public:
    BaseObjMax();
    ~BaseObjMax() override;

    void* GetInterface(ULONG id) override;
    using Versionable<CBaseComponent>::GetInterface;

    // Chunk 1 the version (int32), chunk 3 the build text with its NUL, then the maker's data.
    IOResult Save(ISave* isave) override;
    // Version 0, then chunk 1 (version), 2 (a number as the build text) and 3 (text up to its
    // first NUL, at most 255 characters); other chunks are skipped. Always IO_OK.
    IOResult Load(ILoad* iload) override;
    // [t, t + 1]: the host evaluates the grid again at every other time.
    Interval ObjectValidity(TimeValue t) override;
    // The empty container in placement 2 (the loaded frame's box comes with the frames).
    void GetLocalBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;
    // The local box, 4 units larger on every side with "prv_velocity" on, in world space.
    void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;

    // The container box (with "showgrid"), a zero box and the frame's box as 12 segments each,
    // within 4 pixels; with "showmesh" also the mesh.
    int HitTest(TimeValue t, INode* inode, int type, int crossing, int flags, IPoint2* p,
                ViewExp* vpt) override;

    // The post-load hook: the scene gets its volume-grid atmosphere when it has none.
    void postLoadHook() override { ensureVolumeGridAtmosphere(); }
    virtual void ensureVolumeGridAtmosphere();
    // Brings a loaded object to the current data version.
    void updateNodeVersion() override;
    USHORT versionChunkId() override { return 1; }

    // Adds a volume-grid atmosphere to the scene when it has none.
    static void addAtmosphereIfMissing();
    // The container box of the cell counts and cell size in placement 2 (empty for a NaN size).
    static Box3 containerBox(int nx, int ny, int nz, float cellSize);

    RendComponentMaxGUI* component = nullptr;
    int32_t objFlags = 0; // bit 0: the command-panel rollouts are open
    IParamMap2* ownMap = nullptr;
    std::string buildText;
    TimeValue lastEvalTime = TIME_NegInfinity;
    TimeValue validityEnd = TIME_NegInfinity;
};
