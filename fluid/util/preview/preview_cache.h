// The voxel preview's gathering and drawing: the depictions of a frame's cells as coloured
// points and short lines in fixed chunks of 4,096 entries, gathered on every worker thread (or
// on the calling thread for a section plane) when the reader's data or the settings change,
// and handed to a viewport drawer. Time and memory limits raise the downsampling of the cache's
// settings, which the owner writes back to its parameters.
//
// Threads: update, draw and destroy run on one thread at a time (all caches share the one
// gathering job); workers touch only their own record and chunks and exchange chunks through
// the pools' locked stacks.
#pragma once

#include "fluid/util/preview/preview_reader.h"
#include "fluid/util/trn_array.h"

#include <cstdint>
#include <mutex>

namespace TRNUtils {

constexpr int kChunkEntries = 4096;

struct Vec3 {
    float x, y, z;
};

struct PointEntry {
    float position[3];
    uint32_t colour; // red bits 0-7, green 8-15, blue 16-23
};
struct LineEntry {
    float position[3];
    uint32_t colour;
    float vector[3];
};
struct PointChunk {
    int32_t count;
    PointEntry entries[kChunkEntries];
};
struct LineChunk {
    int32_t count;
    LineEntry entries[kChunkEntries];
};
static_assert(sizeof(PointEntry) == 16 && sizeof(LineEntry) == 28, "entry layouts");

// min(255, floor(256 x clamp(c, 0, 1))) per component.
uint32_t packPreviewColour(const float rgb[3]);

// Three singly linked lists, each under its own lock: free nodes, stacked values, node blocks.
// Nodes come in blocks from the renderer heap.
class LockedStack {
public:
    explicit LockedStack(int32_t nodesPerBlock = 2048);
    ~LockedStack();
    LockedStack(const LockedStack&) = delete;
    LockedStack& operator=(const LockedStack&) = delete;

    // False when no node can be had.
    bool push(void* value);
    // The newest value, or null.
    void* pop();
    // Calls f(value) from the newest to the oldest under the values' lock.
    template <class F>
    void forEach(F f) {
        std::lock_guard<std::mutex> lock(m_valuesLock);
        for (Node* n = m_values; n; n = n->next) {
            f(n->value);
        }
    }

private:
    struct Node {
        Node* next;
        void* value;
    };
    Node* m_free = nullptr;
    Node* m_values = nullptr;
    Node* m_blocks = nullptr; // each block's first node links the blocks
    std::mutex m_freeLock, m_valuesLock, m_blocksLock;
    int32_t m_nodesPerBlock;
};

// The chunks of one kind, in blocks of 16, recycled between gatherings.
template <class Chunk>
class DepictionChunkPool {
public:
    static constexpr int kBlockChunks = 16;
    struct Counter { // 128 bytes apart
        int32_t chunks;
        char pad[124];
    };

    explicit DepictionChunkPool(int32_t nodesPerBlock = 2048)
        : blocks(nodesPerBlock), filled(nodesPerBlock), free(nodesPerBlock) {}
    ~DepictionChunkPool();
    DepictionChunkPool(const DepictionChunkPool&) = delete;
    DepictionChunkPool& operator=(const DepictionChunkPool&) = delete;

    // A free chunk with count 0, allocating a block of 16 when none is left; null when none can
    // be had.
    Chunk* take();
    // Stores a filled chunk for thread t.
    bool flush(Chunk* chunk, int32_t count, int32_t thread);
    // Every filled chunk back to the free stack, the counters zeroed, the draw list emptied.
    void empty();
    // n zeroed per-thread counters (fresh when n differs); false when they cannot be had.
    bool setCounters(int32_t n);
    int64_t filledChunks() const;
    // The draw list from the filled chunks, newest first; false (an empty list, logged) when it
    // cannot be allocated.
    bool buildDrawList();

    int32_t chunksAllocated = 0;
    uint32_t drawListCapacity = 0;
    LockedStack blocks, filled, free;
    std::mutex blockLock;
    Chunk** drawList = nullptr;
    uint32_t drawCount = 0;
    Counter* counters = nullptr;
    int32_t counterCount = 0;
};

// Points, lines and streamlines of one grid object's preview.
struct PreviewVoxelCache {
    using PlaybackRelease = void (*)(void* playback);

    PreviewVoxelCache();
    ~PreviewVoxelCache();
    PreviewVoxelCache(const PreviewVoxelCache&) = delete;
    PreviewVoxelCache& operator=(const PreviewVoxelCache&) = delete;

    // Holds a frame playback; its release function runs when the cache goes (or another is
    // attached). The cache never looks inside.
    void attachPlayback(void* playback, PlaybackRelease release);
    // Every chunk back to the free stacks, the streamline arrays emptied.
    void empty();

    void* playback = nullptr;
    PlaybackRelease playbackRelease = nullptr;
    PreviewSettings settings;
    DepictionChunkPool<PointChunk> points;
    DepictionChunkPool<LineChunk> lines;
    uint64_t lastStamp = 0;
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    TrnArray<Vec3, int64_t> streamlineVertices; // position, velocity per point
    TrnArray<uint32_t, int64_t> streamlineIndices;
    bool newData = false;
    // The settings of the last gathering: a stamp collision must not skip a change.
    PreviewSettings gatheredSettings;
};

// The grid object's viewport drawer.
class ViewportDrawDelegator {
public:
    virtual ~ViewportDrawDelegator() = default;
    virtual void begin(const PreviewSettings& settings, const float transform[12], int64_t points,
                       int64_t lines, bool newData) = 0;
    virtual void drawPoints(const PointEntry* first, int32_t count) = 0;
    virtual void drawLines(const LineEntry* first, int32_t count) = 0;
    virtual void drawGridLines() {}
    virtual void end() = 0;
};

// 0 current (unchanged or rebuilt), 1 the reader failed to load or the gathering timed out, 3
// out of memory 40 times or the streamlines failed.
int updatePreviewCache(const PreviewSettings& settings, PreviewDataReader& reader,
                       PreviewVoxelCache& cache);
// 0, or 2 when the drawing time limit was hit.
int drawPreviewCache(PreviewVoxelCache& cache, ViewportDrawDelegator& drawer);
// Makes the cache in an empty slot (3 when it cannot), updates, then draws.
int updateAndDrawPreview(const PreviewSettings& settings, PreviewDataReader& reader,
                         PreviewVoxelCache** slot, ViewportDrawDelegator& drawer);
bool copyPreviewSettings(PreviewVoxelCache* const* slot, PreviewSettings& out);
void destroyPreviewCache(PreviewVoxelCache** slot);

// The streamline tracing of an update: 0, 1 time limit, 2 out of memory 40 times.
int gatherPreviewStreamlines(PreviewVoxelCache& cache, PreviewDataReader& reader,
                             const PreviewSettings& settings);

} // namespace TRNUtils
