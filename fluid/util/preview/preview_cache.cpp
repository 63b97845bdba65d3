/*
 * Turns the cells of a fluid grid into coloured points and lines for the viewport and keeps them
 * between redraws. An update regathers when the settings or the reader's change stamp differ: jobs
 * sample interleaved slices, fill chunks of entries and pass them to shared pools, from which flat
 * draw lists are built once the jobs are done. Drawing walks those lists and needs no reader.
 * Chunks move between a free and a filled stack, so a new gathering reuses the memory of the last.
 * Running out of memory or time lowers the resolution by raising the downsampling.
 */
#include "fluid/util/preview/preview_cache.h"

#include "fluid/util/preview/preview_records.h"

#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace TRNUtils {

// Packs three channels into one word, rgb[0] in the lowest byte, with the top byte left 0. Scaling
// by 256 and rounding down gives equal steps: 0.5 becomes 128, while 1.0 would become 256 and is
// held at 255. NaN is turned into 0 first, since clamp lets it through and its conversion to an
// integer is undefined.
uint32_t packPreviewColour(const float rgb[3]) {
    uint32_t out = 0;
    for (int i = 0; i < 3; ++i) {
        const float c = std::isnan(rgb[i]) ? 0.0f : std::clamp(rgb[i], 0.0f, 1.0f);
        out |= uint32_t(std::min(255.0f, std::floor(256.0f * c))) << (8 * i);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// LockedStack

LockedStack::LockedStack(int32_t nodesPerBlock) : m_nodesPerBlock(std::max(nodesPerBlock, 2)) {}

// Frees the node blocks through the chain kept in each block's element 0. Values still on the
// stack are not released; they belong to the user of the stack.
LockedStack::~LockedStack() {
    for (Node* b = m_blocks; b;) {
        Node* next = b->next;
        KUtils::vfree(b);
        b = next;
    }
}

// Moves a node from the free list to the value list, adding a block of nodes when none is free.
// False means that this allocation failed and the stack is unchanged.
bool LockedStack::push(void* value) {
    Node* n = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_freeLock);
        if (!m_free) {
            auto* block =
                static_cast<Node*>(KUtils::vmalloc(sizeof(Node) * size_t(m_nodesPerBlock)));
            if (!block) {
                return false;
            }
            {
                std::lock_guard<std::mutex> blocksLock(m_blocksLock);
                block[0].next = m_blocks; // the block's record
                block[0].value = nullptr;
                m_blocks = block;
            }
            // Linking from the end backwards leaves element 1 at the head: a block of 4 gives the
            // list 1, 2, 3. Element 0 stays out of it as the block's record, which is why the
            // constructor insists on at least two nodes.
            for (int32_t i = m_nodesPerBlock - 1; i >= 1; --i) {
                block[i].next = m_free;
                m_free = &block[i];
            }
        }
        n = m_free;
        m_free = n->next;
    }
    // Here the node is in neither list, so its value can be set without a lock. The free lock is
    // released before the values lock is taken, in pop likewise in reverse, so the two can't
    // deadlock.
    n->value = value;
    std::lock_guard<std::mutex> lock(m_valuesLock);
    n->next = m_values;
    m_values = n;
    return true;
}

// Null means an empty stack, so a null value pushed by a caller could not be told from it.
void* LockedStack::pop() {
    Node* n;
    {
        std::lock_guard<std::mutex> lock(m_valuesLock);
        n = m_values;
        if (!n) {
            return nullptr;
        }
        m_values = n->next;
    }
    // The value must be read before the node returns to the free list, where another thread's push
    // may take and overwrite it at once.
    void* v = n->value;
    std::lock_guard<std::mutex> lock(m_freeLock);
    n->next = m_free;
    m_free = n;
    return v;
}

// ---------------------------------------------------------------------------------------------
// DepictionChunkPool

template <class Chunk>
DepictionChunkPool<Chunk>::~DepictionChunkPool() {
    // Chunks are freed as the whole blocks they were cut from. The free and filled stacks hold
    // pointers into these blocks, so nothing is freed through them.
    while (void* b = blocks.pop()) {
        KUtils::vfree(b);
    }
    KUtils::vfree(drawList);
    KUtils::vfree(counters);
}

// Gives the caller a chunk of its own, or null when memory is out. Recycled chunks come first; a
// new block is made only when the free stack is empty.
template <class Chunk>
Chunk* DepictionChunkPool<Chunk>::take() {
    if (auto* c = static_cast<Chunk*>(free.pop())) {
        return c;
    }
    std::lock_guard<std::mutex> lock(blockLock);
    // A second look under the lock: while this thread waited, another may have added a block.
    // Without it each waiting thread would allocate one more.
    if (auto* c = static_cast<Chunk*>(free.pop())) {
        return c;
    }
    auto* block = static_cast<Chunk*>(KUtils::vmalloc(sizeof(Chunk) * kBlockChunks));
    if (!block) {
        logMessage("[ERROR] newArray failed to allocate %.0f\n", double(kBlockChunks));
        return nullptr;
    }
    // The block is recorded before any of its chunks is handed out, because the destructor finds
    // blocks through this stack alone.
    if (!blocks.push(block)) {
        KUtils::vfree(block);
        return nullptr;
    }
    chunksAllocated += kBlockChunks;
    for (int i = 1; i < kBlockChunks; ++i) {
        block[i].count = 0;
        if (!free.push(&block[i])) {
            break; // the rest of the block stays unused until the pool goes
        }
    }
    block[0].count = 0;
    // The first chunk goes straight to the caller, which is why the loop above starts at 1.
    return &block[0];
}

// Hands a chunk over for drawing, with the number of entries in use, and counts it for the given
// thread. On failure the chunk goes back to the free stack and its entries are given up.
template <class Chunk>
bool DepictionChunkPool<Chunk>::flush(Chunk* chunk, int32_t count, int32_t thread) {
    chunk->count = count;
    if (!filled.push(chunk)) {
        free.push(chunk);
        return false;
    }
    // The counter is raised without a lock, so threads running together must pass different
    // indices. An index out of range leaves the chunk uncounted, and buildDrawList sizes its table
    // by these counters.
    if (thread >= 0 && thread < counterCount) {
        counters[thread].chunks += 1;
    }
    return true;
}

// Recycles the filled chunks without freeing memory. No job may be filling chunks and no drawing
// may be under way.
template <class Chunk>
void DepictionChunkPool<Chunk>::empty() {
    while (auto* c = static_cast<Chunk*>(filled.pop())) {
        c->count = 0;
        free.push(c);
    }
    for (int32_t i = 0; i < counterCount; ++i) {
        counters[i].chunks = 0;
    }
    // The draw list still points at chunks that may now be refilled, so its length has to drop to
    // 0 with them.
    drawCount = 0;
}

// Sets up n counters at zero and keeps the table when the size is unchanged. After a failed
// allocation the count is 0, so the loops over the counters do nothing.
template <class Chunk>
bool DepictionChunkPool<Chunk>::setCounters(int32_t n) {
    if (n != counterCount || !counters) {
        KUtils::vfree(counters);
        counters = nullptr;
        counterCount = 0;
        auto* fresh =
            static_cast<Counter*>(KUtils::vmalloc(sizeof(Counter) * size_t(std::max(n, 1))));
        if (!fresh) {
            return false;
        }
        counters = fresh;
        counterCount = n;
    }
    for (int32_t i = 0; i < counterCount; ++i) {
        counters[i].chunks = 0;
    }
    return true;
}

// Sums the counters without a lock, so the result holds only once the gathering jobs have ended.
template <class Chunk>
int64_t DepictionChunkPool<Chunk>::filledChunks() const {
    int64_t total = 0;
    for (int32_t i = 0; i < counterCount; ++i) {
        total += counters[i].chunks;
    }
    return total;
}

// Flattens the filled stack into an array that drawing can index. The table grows but does not
// shrink; its old content is worthless, so it is freed before the larger one is requested.
template <class Chunk>
bool DepictionChunkPool<Chunk>::buildDrawList() {
    const int64_t total = filledChunks();
    drawCount = 0;
    if (total > int64_t(drawListCapacity)) {
        KUtils::vfree(drawList);
        drawList = nullptr;
        drawListCapacity = 0;
        drawList = static_cast<Chunk**>(KUtils::vmalloc(sizeof(Chunk*) * size_t(total)));
        if (!drawList) {
            logMessage("[ERROR] newArray failed to allocate %.0f\n", double(total));
            return false;
        }
        drawListCapacity = uint32_t(total);
    }
    filled.forEach([&](void* c) {
        // The table was sized by the counters, not by the stack itself. This bound keeps the
        // writes inside it should the stack hold more chunks than were counted.
        if (drawCount < drawListCapacity) {
            drawList[drawCount++] = static_cast<Chunk*>(c);
        }
    });
    return true;
}

// The member bodies live in this source file, so these two instantiations provide the code for
// users of the pool elsewhere.
template class DepictionChunkPool<PointChunk>;
template class DepictionChunkPool<LineChunk>;

// ---------------------------------------------------------------------------------------------
// The cache

PreviewVoxelCache::PreviewVoxelCache() {
    streamlineVertices.growDivisor = 4;
    streamlineIndices.growDivisor = 4;
}

PreviewVoxelCache::~PreviewVoxelCache() {
    attachPlayback(nullptr, nullptr);
}

// Releases the attached object with the function it came with, then takes over the new pair. p
// must not be the object already attached, which would be released and then kept. An object given
// without a release function is not freed here.
void PreviewVoxelCache::attachPlayback(void* p, PlaybackRelease release) {
    if (playback && playbackRelease) {
        playbackRelease(playback);
    }
    playback = p;
    playbackRelease = release;
}

// Drops the gathered geometry but leaves the settings, the stamps and the attached playback object
// as they are.
void PreviewVoxelCache::empty() {
    points.empty();
    lines.empty();
    streamlineVertices.setSize(0);
    streamlineIndices.setSize(0);
}

namespace {

using previewDetail::strideOf;
using previewDetail::VoxelDepictionAggregatorPerThread;

// The gathering job. Its fields are set by gather before the run and are shared by the threads,
// while each job writes to its own record and its own chunks. Only the pools are touched by
// several jobs at once.
class MTGatherPreviewVoxels : public TrnParallel {
public:
    const char* getName() override { return "MTGatherPreviewVoxels"; }
    void work(Job& job) override { gatherSlices(job.index, jobCount); }

    // Stores d; false when no chunk could be had.
    bool store(VoxelDepictionAggregatorPerThread& q, const VoxelDepiction& d) {
        const float* inv = reader->inverse;
        const float p[3] = {float(d.x), float(d.y), float(d.z)};
        float pos[3], colour[3];
        for (int r = 0; r < 3; ++r) {
            // The matrix is stored by columns with the translation in elements 9 to 11, so pos[0]
            // is inv[0]*x + inv[3]*y + inv[6]*z + inv[9].
            pos[r] = inv[r] * p[0] + inv[3 + r] * p[1] + inv[6 + r] * p[2] + inv[9 + r];
            colour[r] = d.colour[r] / float(d.count);
        }
        const uint32_t packed = packPreviewColour(colour);
        if (!d.isLine) {
            // A full count also stands for "no chunk in hand": flushPoints leaves it that way, so
            // the next point takes a chunk and a job that stores no point takes none.
            if (q.pointFill >= uint32_t(kChunkEntries)) {
                flushPoints(q);
                q.point = q.pointPool->take();
                if (!q.point) {
                    q.outOfMemory = 1;
                    return false;
                }
                q.pointFill = 0;
            }
            PointEntry& e = q.point->entries[q.pointFill++];
            std::memcpy(e.position, pos, sizeof pos);
            e.colour = packed;
            return true;
        }
        if (q.lineFill >= uint32_t(kChunkEntries)) {
            flushLines(q);
            q.line = q.linePool->take();
            if (!q.line) {
                q.outOfMemory = 1;
                return false;
            }
            q.lineFill = 0;
        }
        LineEntry& e = q.line->entries[q.lineFill++];
        std::memcpy(e.position, pos, sizeof pos);
        e.colour = packed;
        // A direction has no place of its own, so the translation is left out.
        for (int r = 0; r < 3; ++r) {
            e.vector[r] =
                inv[r] * d.vector[0] + inv[3 + r] * d.vector[1] + inv[6 + r] * d.vector[2];
        }
        return true;
    }

    // Clearing the pointer makes a repeated call do nothing, which finish relies on after a failed
    // take.
    void flushPoints(VoxelDepictionAggregatorPerThread& q) {
        if (q.point) {
            q.pointPool->flush(q.point, int32_t(q.pointFill), q.thread);
            q.pointChunks += 1;
            q.pointsStored += q.pointFill;
            q.point = nullptr;
        }
        q.pointFill = kChunkEntries;
    }
    void flushLines(VoxelDepictionAggregatorPerThread& q) {
        if (q.line) {
            q.linePool->flush(q.line, int32_t(q.lineFill), q.thread);
            q.lineChunks += 1;
            q.linesStored += q.lineFill;
            q.line = nullptr;
        }
        q.lineFill = kChunkEntries;
    }

    // False when the time limit ran out.
    bool visit(VoxelDepictionAggregatorPerThread& q, int32_t x, int32_t y, int32_t z) {
        return visit(q, reader->sampleVoxel(x, y, z));
    }
    bool visit(VoxelDepictionAggregatorPerThread& q, const VoxelDepiction& d) {
        // True means "carry on", for a cell passed over at or below the threshold too. False can
        // also come from store; aborted and outOfMemory in the record tell the two cases apart.
        return counted(q) && (d.count <= threshold || store(q, d));
    }
    bool visit(VoxelDepictionAggregatorPerThread& q, const DepictionRow& row, int32_t i) {
        return counted(q) && (row.count[i] <= threshold || store(q, row.at(i)));
    }
    // Counts a visited cell; false when the time limit ran out.
    bool counted(VoxelDepictionAggregatorPerThread& q) {
        q.cells += 1;
        // The clock is read once in 2048 cells to keep its cost down, so a job may overrun the
        // limit by that many. It is the thread's own CPU time, in seconds, so waiting does not
        // count.
        if (q.cells % 2048 == 0 && settings.autoReduction &&
            (getThreadCpuTime() - q.start) * 1000.0 > double(settings.gatherLimitMs)) {
            q.aborted = 1;
            return false;
        }
        return true;
    }

    void begin(VoxelDepictionAggregatorPerThread& q, int32_t thread) {
        q = VoxelDepictionAggregatorPerThread{};
        q.thread = thread;
        q.pointPool = pointPool;
        q.linePool = linePool;
        q.start = getThreadCpuTime();
    }
    // Hands over partly filled chunks as well. This must happen on an early stop too, or those
    // chunks would be in neither stack and could not be reused by the next gathering.
    void finish(VoxelDepictionAggregatorPerThread& q) {
        flushPoints(q);
        flushLines(q);
        q.elapsedMs = uint32_t(std::max(0.0, (getThreadCpuTime() - q.start) * 1000.0));
    }

    // Job j of n takes every n-th sampled slice. With a stride of 2, three jobs and j = 1 it
    // visits z = 2, 8, 14 and so on. The jobs cover each sampled slice once, and a dense region is
    // spread over them.
    void gatherSlices(int32_t j, int32_t n) {
        VoxelDepictionAggregatorPerThread& q = records[j];
        begin(q, j);
        const int64_t k = strideOf(settings);
        // Rows in batches, the reader's settings and slots looked at once a job.
        constexpr int64_t kBatch = DepictionRow::kCells;
        const PreviewDataReader::RowSampler rows(*reader);
        DepictionRow batch;
        for (int64_t z = k * j; z < reader->nz; z += k * n) {
            for (int64_t y = 0; y < reader->ny; y += k) {
                for (int64_t x = 0; x < reader->nx; x += k * kBatch) {
                    // Rounds up the number of samples left in the row: with nx = 10, k = 4 and x =
                    // 0 it is 13 / 4 = 3, the cells 0, 4 and 8.
                    const int64_t count = std::min(kBatch, (reader->nx - x + k - 1) / k);
                    rows.sample(int32_t(x), int32_t(y), int32_t(z), int32_t(k), int32_t(count),
                                batch);
                    for (int32_t i = 0; i < int32_t(count); ++i) {
                        if (!visit(q, batch, i)) {
                            finish(q); // the chunks go back with the cache's emptying
                            return;
                        }
                    }
                }
            }
        }
        finish(q);
    }

    // The section plane on the calling thread: 0, 1 time limit, 2 no chunk.
    int gatherSection() {
        const int64_t k = strideOf(settings);
        int32_t axis = settings.sectionAxis, level = settings.sectionLevel;
        PreviewDataReader::sectionToGridAxis(int32_t(k), reader->transform, axis, level);
        const int64_t size[3] = {reader->nx, reader->ny, reader->nz};
        // A plane outside the grid is an empty section, not an error; the caller then builds empty
        // draw lists.
        if (level < 0 || level >= size[axis]) {
            return 0;
        }
        VoxelDepictionAggregatorPerThread q;
        begin(q, 0);
        // Picks the two remaining axes with the lower one innermost: axis 0 gives 2 and 1, axis 1
        // gives 2 and 0, axis 2 gives 1 and 0.
        const int a = axis == 2 ? 1 : 2, b = axis == 0 ? 1 : 0;
        for (int64_t i = 0; i < size[a]; i += k) {
            for (int64_t jj = 0; jj < size[b]; jj += k) {
                int64_t c[3];
                c[axis] = level;
                c[a] = i;
                c[b] = jj;
                if (!visit(q, int32_t(c[0]), int32_t(c[1]), int32_t(c[2]))) {
                    finish(q);
                    return q.aborted ? 1 : 2;
                }
            }
        }
        finish(q);
        return 0;
    }

    PreviewDataReader* reader = nullptr;
    PreviewSettings settings;
    DepictionChunkPool<PointChunk>* pointPool = nullptr;
    DepictionChunkPool<LineChunk>* linePool = nullptr;
    // One record per job, set for the length of a run; gather owns the memory.
    VoxelDepictionAggregatorPerThread* records = nullptr;
    int32_t threshold = 0;
};

// One job object serves all caches, and its fields are overwritten by each gathering, so two
// updates must not run at the same time.
MTGatherPreviewVoxels& gatherJob() {
    static MTGatherPreviewVoxels job;
    return job;
}

// 0, 1 time limit, 2 out of memory.
int gather(MTGatherPreviewVoxels& J, PreviewDataReader& R, PreviewVoxelCache& C) {
    J.settings = C.settings;
    J.pointPool = &C.points;
    J.linePool = &C.lines;
    J.reader = &R;
    const PreviewSettings& s = C.settings;
    J.threshold = 0;
    if (s.allChannels) {
        // A cell has to exceed this count, so with all channels required it is one less than the
        // number shown. Temperature, smoke and velocity give 3 - 1 = 2, and a cell needs 3. Forces
        // and velocity together count as one channel. Otherwise the threshold stays 0 and one
        // channel is enough.
        J.threshold = (s.showTemperature != 0) + (s.showSmoke != 0) + (s.showFuel != 0) +
                      (s.showRgb != 0) + (s.showViscosity != 0) +
                      std::max(s.showForces != 0, s.showVelocity != 0) - 1;
    }
    if (!s.showTemperature && !s.showSmoke && !s.showViscosity && !s.showFuel && !s.showRgb &&
        !s.showVelocity && !s.showForces && !s.showStreamlines) {
        return 0;
    }
    int result = 0;
    if (!s.sectioned()) {
        J.init(-1);
        J.split(R.nz);
        const int32_t n = J.jobCount;
        if (!C.points.setCounters(n) || !C.lines.setCounters(n)) {
            return 2;
        }
        // The 128 spare bytes leave room to move the first record up to the next multiple of 128:
        // a block at address 1000 puts it at 1024. The block's own address is kept, since that is
        // the one to free.
        void* block = KUtils::vmalloc(sizeof(VoxelDepictionAggregatorPerThread) * size_t(n) + 128);
        if (!block) {
            return 2;
        }
        // 128-byte aligned records inside the block.
        auto* aligned = reinterpret_cast<VoxelDepictionAggregatorPerThread*>(
            (reinterpret_cast<uintptr_t>(block) + 127) & ~uintptr_t(127));
        for (int32_t i = 0; i < n; ++i) {
            new (&aligned[i]) VoxelDepictionAggregatorPerThread();
        }
        J.records = aligned;
        J.run(0);
        bool aborted = false, oom = false;
        for (int32_t i = 0; i < n; ++i) {
            aborted = aborted || aligned[i].aborted;
            oom = oom || aligned[i].outOfMemory;
        }
        J.records = nullptr;
        KUtils::vfree(block);
        // Lack of memory outranks the time limit, because the caller answers it with another
        // attempt at a coarser step.
        result = oom ? 2 : (aborted ? 1 : 0);
    } else {
        if (!C.points.setCounters(1) || !C.lines.setCounters(1)) {
            return 2;
        }
        result = J.gatherSection();
    }
    // A partial gathering is thrown away as a whole, which also returns its chunks to the pools
    // for the next attempt.
    if (result != 0) {
        C.empty();
        return result;
    }
    C.points.buildDrawList();
    C.lines.buildDrawList();
    return 0;
}

// Weights each word by its position, so swapping two different words changes the sum: (1, 2) gives
// 5 and (2, 1) gives 4. Different settings can still collide, as (3, 0) and (1, 1) both give 3, so
// the caller compares the settings themselves too.
uint64_t settingsSum(const PreviewSettings& s) {
    uint64_t sum = 0;
    for (int i = 1; i <= PreviewSettings::kWords; ++i) {
        sum += uint64_t(int64_t(i) * int64_t(s.word(i - 1)));
    }
    return sum;
}

} // namespace

// Brings the cache up to date. Returns 0 when it is current or was regathered, 1 when loading
// failed or time ran out, and 3 when the gathering could not be completed for another reason, such
// as memory.
int updatePreviewCache(const PreviewSettings& S, PreviewDataReader& R, PreviewVoxelCache& C) {
    C.settings = S;
    const uint64_t stamp = R.changeStamp() + settingsSum(S);
    // A last stamp of 0 means that no complete gathering is held, so it never counts as a match.
    if (stamp == C.lastStamp && C.lastStamp != 0 &&
        std::memcmp(&S, &C.gatheredSettings, sizeof S) == 0) {
        return 0;
    }
    // The raised downsampling lasts until the next update, which overwrites the cache's settings
    // with S. A caller that wants to keep it has to fetch it with copyPreviewSettings.
    auto failed = [&] {
        if (S.autoReduction) {
            C.settings.downsampling += 1;
        }
        C.lastStamp = 0;
        return 1;
    };
    R.colours = getColorConverter();
    R.settings = S;
    if (!R.load()) {
        return failed();
    }
    // The ranges come from the loaded values, so this has to follow load. The adjusted settings
    // then go to the cache, from which gather takes them.
    if (S.autoRanges) {
        R.settings = PreviewDataReader::applyAutoRanges(R.computeValueRanges(), R.settings);
    }
    R.computeWidths();
    C.settings = R.settings;
    std::memcpy(C.transform, R.transform, sizeof C.transform);
    MTGatherPreviewVoxels& J = gatherJob();
    int e = 2;
    // Each attempt that runs out of memory is repeated one downsampling step coarser: from 1, two
    // failures lead to a gathering at 3. A time limit ends the loop at once.
    for (int attempt = 0; attempt < 40; ++attempt) {
        C.empty();
        e = gather(J, R, C);
        if (e != 2) {
            break;
        }
        C.settings.downsampling += 1;
    }
    int f = 0;
    if (e == 0 && S.showStreamlines) {
        f = gatherPreviewStreamlines(C, R, C.settings);
    }
    if (e == 0 && f == 0) {
        C.newData = true;
        C.lastStamp = stamp;
        // Stores the settings as the caller passed them, not the adjusted ones, so that the same
        // request matches at the next call.
        C.gatheredSettings = S;
        return 0;
    }
    if (e == 1 || f == 1) {
        return failed();
    }
    C.lastStamp = 0;
    return 3;
}

// Plays the draw lists back through the delegator. Returns 0, or 2 when the time limit cut the
// drawing short.
int drawPreviewCache(PreviewVoxelCache& C, ViewportDrawDelegator& D) {
    const PreviewSettings s = C.settings;
    const double start = getThreadCpuTime();
    int64_t pointCount = 0, lineCount = 0;
    for (uint32_t i = 0; i < C.points.drawCount; ++i) {
        pointCount += C.points.drawList[i]->count;
    }
    for (uint32_t i = 0; i < C.lines.drawCount; ++i) {
        lineCount += C.lines.drawList[i]->count;
    }
    D.begin(s, C.transform, pointCount, lineCount, C.newData);
    // The flag is passed on once per gathering; later redraws of the same data tell the delegator
    // that nothing is new.
    C.newData = false;
    int result = 0;
    auto timedOut = [&] {
        return s.autoReduction && (getThreadCpuTime() - start) * 1000.0 > double(s.drawLimitMs);
    };
    for (uint32_t i = 0; i < C.points.drawCount; ++i) {
        D.drawPoints(C.points.drawList[i]->entries, C.points.drawList[i]->count);
        // The time is checked after the chunk is drawn, so the first chunk of each kind comes
        // through even when the limit has passed.
        if (timedOut()) {
            result = 2;
            break;
        }
    }
    for (uint32_t i = 0; i < C.lines.drawCount; ++i) {
        D.drawLines(C.lines.drawList[i]->entries, C.lines.drawList[i]->count);
        if (timedOut()) {
            result = 2;
            break;
        }
    }
    // Reached after a timeout as well, so each begin gets its end.
    D.end();
    if (result == 2) {
        C.settings.downsampling += 1;
    }
    return result;
}

// Creates the cache on first use and leaves it in the slot for later calls; the caller ends its
// life with destroyPreviewCache. A nonzero update result is returned without drawing.
int updateAndDrawPreview(const PreviewSettings& S, PreviewDataReader& R, PreviewVoxelCache** slot,
                         ViewportDrawDelegator& D) {
    if (!*slot) {
        void* memory = KUtils::vmalloc(sizeof(PreviewVoxelCache));
        if (!memory) {
            logMessage("[ERROR] newObject failed to allocate!\n");
            return 3;
        }
        *slot = new (memory) PreviewVoxelCache();
    }
    const int r = updatePreviewCache(S, R, **slot);
    return r != 0 ? r : drawPreviewCache(**slot, D);
}

// Gives the settings as the cache now holds them, including adjusted ranges and raised
// downsampling. Without a cache it returns false and leaves out untouched.
bool copyPreviewSettings(PreviewVoxelCache* const* slot, PreviewSettings& out) {
    if (!slot || !*slot) {
        return false;
    }
    out = (*slot)->settings;
    return true;
}

void destroyPreviewCache(PreviewVoxelCache** slot) {
    if (slot && *slot) {
        (*slot)->~PreviewVoxelCache();
        // The cache was built in place in memory from vmalloc, so its destructor is called by hand
        // before the memory is freed. Clearing the slot makes a second call harmless and lets a
        // later draw create a new cache.
        KUtils::vfree(*slot);
        *slot = nullptr;
    }
}

} // namespace TRNUtils
