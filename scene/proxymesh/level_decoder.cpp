// Decoding of level-encoded voxels: level k of group g is channel 30000 + 64 g + k (groups:
// 0 vertices, 1 faces, 2 normals, 3 normal faces, 4 face information, 10 + j faces of map face
// channel 2000 + j); channel 30000 holds one size per base vertex. Level k + 1 splits every
// triangle t of level k into 4t .. 4t + 3, and its vertices and normals extend those of level
// k. Every index read from the file is checked before it is used.
#include "scene/proxymesh/level_decoder.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace KUtils {

namespace {

const char kDecodeFunction[] = "KUtils::MeshVoxel::decodeLevels";

// Payloads in the block are padded to multiples of 8: 36 bytes take 40, and 40 stay 40.
uint64_t roundUp8(uint64_t n) {
    return (n + 7) & ~uint64_t(7);
}

// Twelve bytes without padding, so channel payloads are copied straight into arrays of it. It also
// carries face information, whose three values are passed through and not treated as indices.
struct Tri {
    int32_t v[3];
};

ErrorCode malformed(const char* what, unsigned id) {
    return ErrorCode(kDecodeFunction, -1, "Level channel %u: %s", id, what);
}

} // namespace

// Stores each value as whole hundredths in 10 bits, a in the highest: 1.5, 0.25 and 2 become 150,
// 25 and 200, packed as 150 << 20 | 25 << 10 | 200.
uint32_t packLevelValues(float a, float b, float c) {
    auto pack = [](float v) -> uint32_t {
        // Written as a negated comparison so that NaN also becomes 0. Large values, infinity
        // included, stop at the 10-bit limit 1023 below and cannot spill into the neighbouring
        // field.
        if (!(v > 0.0f)) {
            return 0;
        }
        const float scaled = v * 100.0f;
        return scaled >= 1023.0f ? 1023u : uint32_t(scaled);
    };
    return pack(a) << 20 | pack(b) << 10 | pack(c);
}

// Leaves a dead zone below 0.5 and stretches 0.5 to 1 over 0 to 1, so the result has no jump at
// either end: 0.5 gives 0, 0.75 gives 0.5, 1 gives 1.
float remapLevelValue(float d) {
    if (d < 0.5f) {
        return 0.0f;
    }
    return d < 1.0f ? 2.0f * (d - 0.5f) : d;
}

// Folds x into the running maximum m and returns the new one. A fraction of at least 0.01, the
// step of the packed values, asks for the next level: 2.3 gives 3, 2.005 gives 2.
int highestLevel(int m, float x) {
    if (float(m) < x) {
        const float whole = std::floor(x);
        m = int(whole) + (x - whole >= 0.01f ? 1 : 0);
    }
    return m;
}

// Halving before adding drops the odd units: 151 and 50 give 75 + 25 = 100. The result does not
// exceed the larger argument, so it still fits 10 bits, and swapping the arguments changes
// nothing, so two triangles at an edge with the same end values derive the same midpoint value.
uint32_t splitValue(uint32_t a, uint32_t b) {
    return a / 2 + b / 2;
}

// Works on one voxel's channel records while MeshVoxel::load waits.
class LevelDecoder {
public:
    // The three references are kept, so voxel, stream and positions must outlive the decoder;
    // decodeLevels() uses it as a local.
    LevelDecoder(MeshVoxel& voxel, PStream& stream, const ShortHashMap<int64_t>& positions)
        : m_voxel(voxel), m_stream(stream), m_positions(positions) {}

    ErrorCode run(uint64_t dataSize, uint64_t& offset, int decode, float quality, uint8_t flag);

private:
    // Takes an int so that -1, or a related id outside 16 bits, yields null instead of wrapping
    // round to some other channel's id.
    MeshChannel* channel(int id) {
        return id >= 0 && id <= 0xFFFF ? m_voxel.getChannel(uint16_t(id)) : nullptr;
    }

    // Reads channel id (element size elementSize) into out; found is false when the voxel has
    // no such channel or no position for it.
    template <class T>
    ErrorCode read(int id, uint32_t elementSize, std::vector<T>& out, bool& found) {
        found = false;
        out.clear();
        MeshChannel* c = channel(id);
        const int64_t* at = c ? m_positions.lookup(uint16_t(id)) : nullptr;
        if (!c || !at) {
            return {};
        }
        // The callers pass the size of T here, so after this check the division below is exact and
        // the copy fills out without overrunning it.
        if (c->elementSize != elementSize) {
            return malformed("wrong element size", unsigned(id));
        }
        // Set before the read, so found is also true when the read fails; callers look at the
        // error first.
        found = true;
        ErrorCode e = m_stream.Seek(*at);
        if (e.isSuccess()) {
            c->freeData();
            e = m_voxel.readChannelData(m_stream, *c, false);
        }
        if (e.isError()) {
            c->freeData();
            c->flags &= ~kChannelOwned;
            return e;
        }
        const size_t bytes = size_t(c->dataSize());
        out.resize(bytes / sizeof(T));
        if (bytes) {
            std::memcpy(out.data(), c->data, bytes);
        }
        c->freeData();
        c->flags &= ~kChannelOwned;
        return e;
    }

    // Faces whose indices all lie below limit.
    static bool inRange(const std::vector<Tri>& faces, size_t limit) {
        for (const Tri& t : faces) {
            for (int32_t i : t.v) {
                if (i < 0 || size_t(i) >= limit) {
                    return false;
                }
            }
        }
        return true;
    }

    // Every geometry channel that decoding does not write: no elements, no data.
    void emptyGeometry() {
        for (int i = 0; i < m_voxel.getNumChannels(); ++i) {
            MeshChannel& c = m_voxel.channel(i);
            const uint16_t id = c.id;
            if (id == kChannelVertices || id == kChannelFaces || id == kChannelNormals ||
                id == kChannelNormalFaces || id == kChannelFaceInfo ||
                (id >= kChannelMapVerticesFirst &&
                 id < kChannelMapVerticesFirst + kMaxMapChannels) ||
                (id >= kChannelMapFacesFirst && id < kChannelMapFacesFirst + kMaxMapChannels)) {
                // Channels that were given data keep their counts. Without data, a count left from
                // the file would promise elements that are not there.
                if (!c.data) {
                    c.elementCount = 0;
                }
            }
        }
    }

    void freeLevelChannels() {
        for (int i = 0; i < m_voxel.getNumChannels(); ++i) {
            MeshChannel& c = m_voxel.channel(i);
            if (c.id >= kChannelEncodedFirst && c.id <= kChannelEncodedLast) {
                c.freeData();
                c.flags &= ~kChannelOwned;
            }
        }
    }

    // Allocates the block of dataSize + extra bytes.
    ErrorCode allocate(uint64_t total) {
        // With nothing to store there is no block and m_block stays as it was. A zero total
        // implies that the slices are empty too.
        if (!total) {
            return {};
        }
        void* block = vmalloc(size_t(total));
        if (!block) {
            return ErrorCode(kDecodeFunction, -1, "Could not allocate the data block of %llu bytes",
                             (unsigned long long)total);
        }
        // Handed to the voxel at once, so that run() can find and free it when a later step fails.
        m_voxel.m_block = block;
        m_voxel.m_blockSize = total;
        return {};
    }

    // Points c at the next slice of the block with count elements copied from data.
    void place(MeshChannel& c, uint32_t count, const void* data, uint64_t& offset) {
        c.freeData();
        c.flags &= ~kChannelOwned;
        c.elementCount = count;
        const uint64_t bytes = c.dataSize();
        if (!bytes) {
            return;
        }
        c.data = static_cast<char*>(m_voxel.m_block) + offset;
        std::memcpy(c.data, data, size_t(bytes));
        // Advances by the rounded size, the same amount the callers added to the total for this
        // slice; 3 elements of 12 bytes copy 36 and advance 40.
        offset += roundUp8(bytes);
    }

    ErrorCode fixedLevel(int level, uint64_t dataSize, uint64_t& offset);
    ErrorCode viewDependent(int levels, uint64_t dataSize, uint64_t& offset, float quality,
                            uint8_t flag);

    MeshVoxel& m_voxel;
    PStream& m_stream;
    const ShortHashMap<int64_t>& m_positions;
};

// The fixed level's replacement of channel id, or -1 when the channel is not replaced. Level 0
// is the base itself.
static int replacementOf(uint16_t id, int level) {
    // Indexed by channel id, an entry is the level group or -1. Id 4 has group 2, so at level 3 it
    // is replaced by 30000 + 128 + 3 = 30131.
    static const int kGroups[7] = {0, 1, -1, -1, 2, 3, 4};
    if (id <= kChannelFaceInfo && kGroups[id] >= 0) {
        return level == 0 ? id : kChannelEncodedFirst + 64 * kGroups[id] + level;
    }
    if (id >= kChannelMapFacesFirst && id < kChannelMapFacesFirst + kMaxMapChannels) {
        return level == 0 ? id
                          : kChannelEncodedFirst + 64 * (10 + (id - kChannelMapFacesFirst)) + level;
    }
    if (id >= kChannelMapVerticesFirst && id < kChannelMapVerticesFirst + kMaxMapChannels) {
        // Map vertices have no version per level; the channel stands for itself and is still
        // reloaded into the block.
        return id;
    }
    return -1;
}

// Works in two passes because the block is allocated once: the first finds the replacements, sets
// the final element counts and sums the slices, the second reads the payloads straight into their
// slices. offset must come in as the place in the block where the first slice goes, and leaves
// past the last.
ErrorCode LevelDecoder::fixedLevel(int level, uint64_t dataSize, uint64_t& offset) {
    struct Replaced {
        int index;        // in the channel list
        // A copy, since at level 0 the replacement is the very channel that the second pass
        // overwrites.
        MeshChannel from; // the replacement's record
        int64_t at;
    };
    std::vector<Replaced> replaced;
    uint64_t total = dataSize;
    for (int i = 0; i < m_voxel.getNumChannels(); ++i) {
        MeshChannel& c = m_voxel.channel(i);
        const int id = replacementOf(c.id, level);
        if (id < 0) {
            continue;
        }
        if (!hasExpectedLayout(c)) {
            return malformed("wrong element size", c.id);
        }
        const MeshChannel* from = channel(id);
        const int64_t* at = from ? m_positions.lookup(uint16_t(id)) : nullptr;
        if (!from || !at) {
            c.freeData();
            c.elementCount = 0; // no replacement: the channel stays empty
            continue;
        }
        if (from->elementSize != c.elementSize) {
            return malformed("replacement of another element size", unsigned(id));
        }
        if (from->dataSize() >= (uint64_t(1) << 31)) {
            return malformed("payload too large", unsigned(id));
        }
        replaced.push_back({i, *from, *at});
        c.elementCount = from->elementCount;
        total += roundUp8(c.dataSize());
    }
    ErrorCode e = allocate(total);
    if (e.isError()) {
        return e;
    }
    for (const Replaced& r : replaced) {
        MeshChannel& c = m_voxel.channel(r.index);
        c.freeData();
        c.flags &= ~kChannelOwned;
        // The payload is read as its own header describes it, into the slice.
        MeshChannel slice = r.from;
        // The memory belongs to the block, so the channel must not own it.
        slice.flags &= ~kChannelOwned;
        slice.data = c.dataSize() ? static_cast<char*>(m_voxel.m_block) + offset : nullptr;
        e = m_stream.Seek(r.at);
        if (e.isSuccess()) {
            e = m_voxel.readChannelData(m_stream, slice, false);
        }
        if (e.isError()) {
            return e;
        }
        c.data = slice.data;
        offset += roundUp8(c.dataSize());
    }
    freeLevelChannels();
    return {};
}

// The level count sits in the base vertex channel's flags from bit 26 up. With fewer than two
// levels the voxel is left as it is, without a block; otherwise a load request selects refinement
// for its view, and its absence a single fixed level. Failures of either path release the block
// here, not where they occur.
ErrorCode LevelDecoder::run(uint64_t dataSize, uint64_t& offset, int decode, float quality,
                            uint8_t flag) {
    const MeshChannel* base = channel(kChannelVertices);
    const int levels = base ? int(base->flags >> 26) : 0;
    if (levels < 2) {
        return {};
    }
    ErrorCode e;
    if (m_voxel.loadRequest) {
        e = viewDependent(levels, dataSize, offset, quality, flag);
    } else {
        // decode is clamped to the levels present: with 4 levels, 9 becomes 3 and -1 becomes 0.
        e = fixedLevel(std::max(0, std::min(decode, levels - 1)), dataSize, offset);
    }
    if (e.isError()) {
        if (m_voxel.m_block) {
            vfree(m_voxel.m_block);
            m_voxel.m_block = nullptr;
            m_voxel.m_blockSize = 0;
        }
        freeLevelChannels();
        return e;
    }
    // Also covers a viewDependent() that succeeds without output because a channel it needs is
    // missing.
    emptyGeometry();
    return e;
}

namespace {

// A FIFO of (triangle, packed corner values) from a pool of 1000-entry blocks with a free list.
class EntryQueue {
public:
    struct Entry {
        int32_t triangle;
        uint32_t values;
        // Links the entry in either the queue or the free list; it is in one of them at a time.
        Entry* next;
    };

    ~EntryQueue() {
        for (Entry* block : m_blocks) {
            ::operator delete(block);
        }
    }
    bool empty() const { return !m_head; }
    void push(int32_t triangle, uint32_t values) {
        Entry* e = take();
        *e = {triangle, values, nullptr};
        (m_tail ? m_tail->next : m_head) = e;
        m_tail = e;
    }
    // The queue must not be empty; viewDependent() tests that before it pops.
    Entry pop() {
        Entry* e = m_head;
        m_head = e->next;
        if (!m_head) {
            // Without this the next push would link behind an entry already on the free list.
            m_tail = nullptr;
        }
        const Entry out = *e;
        e->next = m_free;
        m_free = e;
        return out;
    }

private:
    static constexpr int kBlock = 1000;
    Entry* take() {
        if (!m_free) {
            auto* block = static_cast<Entry*>(::operator new(sizeof(Entry) * kBlock, std::nothrow));
            if (!block) {
                throw ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
            }
            m_blocks.push_back(block);
            for (int i = 0; i < kBlock; ++i) {
                block[i].next = m_free;
                m_free = &block[i];
            }
        }
        Entry* e = m_free;
        m_free = e->next;
        return e;
    }
    std::vector<Entry*> m_blocks;
    Entry* m_free = nullptr;
    Entry* m_head = nullptr;
    Entry* m_tail = nullptr;
};

// Output state of one vertex (or normal, or map vertex) of the finest level read.
struct Slot {
    uint8_t state = 0; // 0 not output, 1 pending, 2 complete
    // Index in the output array, valid once state is not 0. A pending vertex has its index
    // already, while its position still lacks the second half.
    int32_t out = -1;
};

// Corner 0 sits in bits 20 to 29, corner 2 in the lowest ten; a stored 150 comes back as 1.5.
float unpack(uint32_t values, int corner) {
    return float((values >> (20 - 10 * corner)) & 1023u) / 100.0f;
}

} // namespace

// Gives the base corners a wanted level from size, distance and view, then refines the triangles
// breadth first through a queue, splitting a triangle while one of its corners wants a finer
// level. Input is read and checked in full before refinement starts, and output is gathered in
// vectors because its size is known only at the end. A missing base or level channel returns
// success without geometry.
ErrorCode LevelDecoder::viewDependent(int n, uint64_t dataSize, uint64_t& offset, float quality,
                                      uint8_t flag) {
    bool found = false;
    const MeshChannel* base = channel(kChannelVertices);
    const int baseFacesId = base->relatedId;
    std::vector<std::vector<Vector>> vertices(1);
    std::vector<std::vector<Tri>> faces(1);
    std::vector<float> sizes;
    ErrorCode e = read(kChannelVertices, 12, vertices[0], found);
    if (e.isError() || !found) {
        return e;
    }
    e = read(baseFacesId, 12, faces[0], found);
    if (e.isError() || !found) {
        return e;
    }
    e = read(kChannelEncodedFirst, 4, sizes, found);
    if (e.isError() || !found) {
        return e;
    }
    // Done here and not with the finer levels below, because the corner values index vertices and
    // sizes right away.
    if (!inRange(faces[0], vertices[0].size())) {
        return malformed("base face index outside the vertices", unsigned(baseFacesId));
    }
    if (sizes.size() < vertices[0].size()) {
        return malformed("fewer sizes than base vertices", kChannelEncodedFirst);
    }
    std::vector<int> maps;
    for (int i = 0; i < m_voxel.getNumChannels(); ++i) {
        const uint16_t id = m_voxel.channel(i).id;
        if (id >= kChannelMapVerticesFirst && id < kChannelMapVerticesFirst + kMaxMapChannels) {
            maps.push_back(id - kChannelMapVerticesFirst);
        }
    }

    // Corner values of the base triangles.
    float angle = 0.0f, pixels = 0.0f, view[4] = {0, 0, 0, 0};
    m_voxel.loadRequest->getViewParams(angle, pixels, view, flag);
    const float slope = std::tan(angle / pixels) * quality;
    const Vector eye(view[0], view[1], view[2]);
    EntryQueue queue;
    int highest = 0;
    for (size_t t = 0; t < faces[0].size(); ++t) {
        float value[3];
        for (int k = 0; k < 3; ++k) {
            const int32_t v = faces[0][t].v[k];
            // The wanted level grows with the size and falls with distance: size 0.02, slope 0.001
            // and distance 10 give 2. With the eye exactly on the vertex, a positive size gives
            // infinity and a zero size NaN; both end up as n.
            float x = sizes[size_t(v)] / (slope * length(vertices[0][size_t(v)] - eye));
            x = std::isnan(x) ? float(n) : std::min(std::max(x, 0.0f), float(n));
            value[k] = x;
            highest = highestLevel(highest, x);
        }
        queue.push(int32_t(t), packLevelValues(value[0], value[1], value[2]));
    }
    // Triangle -1 marks the end of a level in the queue.
    queue.push(-1, 0);
    // Finer levels are not read from the stream: with n = 4 and a largest value of 1.3, highest is
    // 2 and level 3 is skipped.
    const int finest = std::min(n - 1, highest);

    // Normals, face information, map channels, then the levels up to the finest.
    std::vector<std::vector<Vector>> normals(1);
    std::vector<std::vector<Tri>> normalFaces(1);
    std::vector<std::vector<Tri>> infos(1);
    std::vector<std::vector<Tri>> mapFaces(1);
    std::vector<std::vector<Vector>> mapVertices;
    bool withNormals = false, withInfo = false, withMaps = false;
    if (const MeshChannel* c = channel(kChannelNormals)) {
        const int normalFacesId = c->relatedId;
        e = read(kChannelNormals, 12, normals[0], withNormals);
        if (e.isSuccess() && withNormals) {
            e = read(normalFacesId, 12, normalFaces[0], withNormals);
            // Output goes to kChannelNormalFaces, so normals are dropped when their faces are in
            // another channel.
            withNormals = withNormals && normalFacesId == kChannelNormalFaces;
        }
        if (e.isError()) {
            return e;
        }
    }
    e = read(kChannelFaceInfo, 12, infos[0], withInfo);
    if (e.isError()) {
        return e;
    }
    if (!maps.empty()) {
        // One face list serves all map channels: the first map face channel, which the last map
        // vertex channel must name. If a map vertex channel cannot be found, maps are dropped
        // altogether.
        const int mapFacesId = channel(kChannelMapVerticesFirst + maps.back())->relatedId;
        withMaps = mapFacesId == kChannelMapFacesFirst && channel(kChannelMapFacesFirst);
        for (size_t i = 0; i < maps.size() && withMaps; ++i) {
            mapVertices.emplace_back();
            e = read(kChannelMapVerticesFirst + maps[i], 12, mapVertices.back(), found);
            if (e.isError()) {
                return e;
            }
            withMaps = found;
        }
        if (withMaps) {
            e = read(mapFacesId, 12, mapFaces[0], withMaps);
            if (e.isError()) {
                return e;
            }
        }
    }
    for (int k = 1; k <= finest; ++k) {
        vertices.emplace_back();
        faces.emplace_back();
        const int vid = kChannelEncodedFirst + k;
        const MeshChannel* vc = channel(vid);
        e = read(vid, 12, vertices.back(), found);
        if (e.isSuccess() && found) {
            e = read(vc->relatedId, 12, faces.back(), found);
        }
        if (e.isError()) {
            return e;
        }
        if (!found) {
            return {}; // a level is missing: no geometry
        }
        if (withNormals) {
            normals.emplace_back();
            normalFaces.emplace_back();
            // The added constants are 64 times the group: 128 for normals, 256 for face
            // information, 640 for map faces. The triangles of a level are found through its
            // vertex channel's related id instead.
            const int nid = kChannelEncodedFirst + 128 + k;
            const MeshChannel* nc = channel(nid);
            e = read(nid, 12, normals.back(), found);
            if (e.isSuccess() && found) {
                e = read(nc->relatedId, 12, normalFaces.back(), found);
            }
            if (e.isError()) {
                return e;
            }
            // Output can mix triangles of several levels, so normals must exist at all levels
            // read; one gap switches them off and decoding goes on. The same holds for face
            // information and map faces.
            withNormals = found;
        }
        if (withInfo) {
            infos.emplace_back();
            e = read(kChannelEncodedFirst + 256 + k, 12, infos.back(), found);
            if (e.isError()) {
                return e;
            }
            withInfo = found;
        }
        if (withMaps) {
            mapFaces.emplace_back();
            e = read(kChannelEncodedFirst + 640 + k, 12, mapFaces.back(), found);
            if (e.isError()) {
                return e;
            }
            withMaps = found;
        }
    }
    // Every index checked against what it indexes.
    const size_t mapCount =
        withMaps
            ? std::min_element(mapVertices.begin(), mapVertices.end(),
                               [](const auto& a, const auto& b) { return a.size() < b.size(); })
                  ->size()
            : 0;
    for (int k = 0; k <= finest; ++k) {
        const size_t count = faces[size_t(k)].size();
        // The slots are sized by the finest level, so counts that never shrink make an index valid
        // at a coarse level valid there as well.
        if (k > 0 && vertices[size_t(k)].size() < vertices[size_t(k) - 1].size()) {
            return malformed("a level with fewer vertices than the one above",
                             kChannelEncodedFirst + unsigned(k));
        }
        if (k > 0 && !inRange(faces[size_t(k)], vertices[size_t(k)].size())) {
            return malformed("face index outside the level's vertices",
                             kChannelEncodedFirst + 64 + unsigned(k));
        }
        if (withNormals && k > 0 && normals[size_t(k)].size() < normals[size_t(k) - 1].size()) {
            return malformed("a level with fewer normals than the one above",
                             kChannelEncodedFirst + 128 + unsigned(k));
        }
        // Triangle t is looked up in faces and normalFaces alike, hence the equal counts. Face
        // information may have spare records, since t still falls within it.
        if (withNormals && (normalFaces[size_t(k)].size() != count ||
                            !inRange(normalFaces[size_t(k)], normals[size_t(k)].size()))) {
            return malformed("normal faces that do not fit",
                             kChannelEncodedFirst + 192 + unsigned(k));
        }
        if (withInfo && infos[size_t(k)].size() < count) {
            return malformed("fewer face records than faces",
                             kChannelEncodedFirst + 256 + unsigned(k));
        }
        if (withMaps &&
            (mapFaces[size_t(k)].size() != count || !inRange(mapFaces[size_t(k)], mapCount))) {
            return malformed("map faces that do not fit", kChannelEncodedFirst + 640 + unsigned(k));
        }
        // Dividing avoids an overflow of 4 * count. Ten triangles need 40 children; 39 / 4 is 9,
        // less than 10, and is refused.
        if (k < finest && faces[size_t(k) + 1].size() / 4 < count) {
            return malformed("a level without four children per triangle",
                             kChannelEncodedFirst + 64 + unsigned(k) + 1);
        }
    }

    // The refinement.
    std::vector<Slot> vslots(vertices[size_t(finest)].size());
    std::vector<Slot> nslots(withNormals ? normals[size_t(finest)].size() : 0);
    std::vector<Slot> mslots(mapCount);
    std::vector<Vector> outVertices, outNormals;
    std::vector<Tri> outFaces, outNormalFaces, outInfo, outMapFaces;
    std::vector<std::vector<Vector>> outMaps(withMaps ? mapVertices.size() : 0);
    int level = 0;
    while (!queue.empty()) {
        const EntryQueue::Entry entry = queue.pop();
        // If nothing follows the marker, no triangle of this level was split and refinement is
        // over. Otherwise the queued entries are all children, so the level advances and a new
        // marker goes behind them.
        if (entry.triangle < 0) {
            if (queue.empty()) {
                break;
            }
            ++level;
            queue.push(-1, 0);
            continue;
        }
        const size_t t = size_t(entry.triangle);
        const Tri& face = faces[size_t(level)][t];
        float r[3];
        int need = 0;
        for (int k = 0; k < 3; ++k) {
            r[k] = remapLevelValue(unpack(entry.values, k));
            // need is the level at which no corner wants more detail: unpacked 0.4, 0.75 and 1.3
            // become 0, 0.5 and 1.3, so need is 2.
            need = std::max(need, int(std::ceil(r[k])));
        }
        // Corners, the lowest vertex index first.
        int order[3] = {0, 1, 2};
        // Vertices added by a finer level have higher indices, so in a corner child the corner
        // shared with the parent comes first and can supply half of the midpoints.
        std::sort(order, order + 3, [&](int a, int b) { return face.v[a] < face.v[b]; });
        auto corner = [&](std::vector<Slot>& slots,
                          const std::vector<std::vector<Vector>>& levelsOf,
                          std::vector<Vector>& out, const Tri& ids) {
            Vector lowPosition;
            bool haveLow = false;
            for (int o : order) {
                const size_t v = size_t(ids.v[o]);
                const int whole = int(std::floor(r[o]));
                const int at = std::min({n - 1, whole, finest});
                const float f = r[o] - float(whole);
                Slot& s = slots[v];
                // r = 1.3 gives at = 1 and f = 0.3, hence 0.7 of level 1 plus 0.3 of level 2. The
                // next level must have been read, and a negligible f is skipped.
                const bool blend = f > 0.001f && at < n - 1 && at + 1 <= finest;
                if (s.state == 0) {
                    // A vertex present at the wanted level takes its stored position and is
                    // complete. Any other starts as a midpoint: half of the low corner now, the
                    // other half from the next triangle that meets the vertex. Low corners at x =
                    // 2 and x = 6 give 1 + 3 = 4.
                    if (v < levelsOf[size_t(at)].size()) {
                        Vector p = levelsOf[size_t(at)][v];
                        if (blend && v < levelsOf[size_t(at) + 1].size()) {
                            p = p * (1.0f - f) + levelsOf[size_t(at) + 1][v] * f;
                        }
                        s.state = 2;
                        out.push_back(p);
                    } else {
                        s.state = 1;
                        out.push_back(haveLow ? lowPosition * 0.5f : Vector());
                    }
                    s.out = int32_t(out.size() - 1);
                } else if (s.state == 1) {
                    Vector p = out[size_t(s.out)] + (haveLow ? lowPosition * 0.5f : Vector());
                    if (blend && v < levelsOf[size_t(at) + 1].size()) {
                        p = p * (1.0f - f) + levelsOf[size_t(at) + 1][v] * f;
                    }
                    out[size_t(s.out)] = p;
                    s.state = 2;
                }
                if (!haveLow) {
                    lowPosition = out[size_t(s.out)];
                    haveLow = true;
                }
            }
        };
        // Runs before the decision to split, so the corners of a parent are already in place when
        // its children take halves of them.
        corner(vslots, vertices, outVertices, face);
        if (withNormals) {
            corner(nslots, normals, outNormals, normalFaces[size_t(level)][t]);
        }
        if (withMaps) {
            for (int32_t m : mapFaces[size_t(level)][t].v) {
                Slot& s = mslots[size_t(m)];
                if (s.state == 0) {
                    s.state = 2;
                    // The output map arrays grow together, so the length of the first is the new
                    // index in all of them.
                    s.out = int32_t(outMaps[0].size());
                    for (size_t j = 0; j < outMaps.size(); ++j) {
                        outMaps[j].push_back(mapVertices[j][size_t(m)]);
                    }
                }
            }
        }
        // The test against finest also keeps the access to faces[level + 1] below within the
        // levels read. An output triangle refers to its vertices by the output indices held in the
        // slots.
        if (level == n - 1 || level >= need || level >= finest) {
            Tri f;
            for (int k = 0; k < 3; ++k) {
                f.v[k] = vslots[size_t(face.v[k])].out;
            }
            outFaces.push_back(f);
            if (m_voxel.m_levelTriangles.size() <= size_t(level)) {
                m_voxel.m_levelTriangles.resize(size_t(level) + 1, 0);
            }
            ++m_voxel.m_levelTriangles[size_t(level)];
            if (withNormals) {
                const Tri& nf = normalFaces[size_t(level)][t];
                outNormalFaces.push_back({{nslots[size_t(nf.v[0])].out, nslots[size_t(nf.v[1])].out,
                                           nslots[size_t(nf.v[2])].out}});
            }
            if (withInfo) {
                outInfo.push_back(infos[size_t(level)][t]);
            }
            if (withMaps) {
                const Tri& mf = mapFaces[size_t(level)][t];
                outMapFaces.push_back({{mslots[size_t(mf.v[0])].out, mslots[size_t(mf.v[1])].out,
                                        mslots[size_t(mf.v[2])].out}});
            }
            continue;
        }
        // Split: a child corner on a corner of t keeps its value, a midpoint takes the halves
        // of its edge's ends. The corner children tell which corners a midpoint lies between.
        uint32_t value[3];
        // Children inherit the stored hundredths, not the remapped r, so the remapping does not
        // pile up from level to level.
        for (int k = 0; k < 3; ++k) {
            value[k] = (entry.values >> (20 - 10 * k)) & 1023u;
        }
        const std::vector<Tri>& next = faces[size_t(level) + 1];
        auto cornerOf = [&](int32_t v) {
            for (int k = 0; k < 3; ++k) {
                if (face.v[k] == v) {
                    return k;
                }
            }
            return -1;
        };
        struct Mid {
            int32_t vertex;
            int ends[2];
            int count;
        } mids[6];
        int midCount = 0;
        for (int c = 0; c < 3; ++c) {
            // Children of t = 5 are 20 to 23, the first three taken as corner children. own is the
            // corner of t that the child holds.
            const Tri& child = next[4 * t + size_t(c)];
            int own = -1;
            for (int32_t v : child.v) {
                own = own < 0 ? cornerOf(v) : own;
            }
            for (int32_t v : child.v) {
                if (cornerOf(v) >= 0 || own < 0) {
                    continue;
                }
                Mid* m = nullptr;
                for (int i = 0; i < midCount; ++i) {
                    m = mids[i].vertex == v ? &mids[i] : m;
                }
                if (!m && midCount < 6) {
                    // Starts with own at both ends, so a midpoint met by one corner child alone
                    // still gets a defined value: two halves of that corner.
                    m = &mids[midCount++];
                    *m = {v, {own, own}, 0};
                }
                if (m && m->count < 2) {
                    m->ends[m->count++] = own;
                }
            }
        }
        auto valueOf = [&](int32_t v) {
            const int k = cornerOf(v);
            if (k >= 0) {
                return value[k];
            }
            for (int i = 0; i < midCount; ++i) {
                if (mids[i].vertex == v) {
                    return splitValue(value[mids[i].ends[0]], value[mids[i].ends[1]]);
                }
            }
            // A vertex tied to no corner child gets the largest value, which errs towards more
            // detail.
            return std::max({value[0], value[1], value[2]});
        };
        // The centre child is pushed last, after the corner children that complete the pending
        // midpoints it uses.
        for (int c = 0; c < 4; ++c) {
            const Tri& child = next[4 * t + size_t(c)];
            const uint32_t packed =
                valueOf(child.v[0]) << 20 | valueOf(child.v[1]) << 10 | valueOf(child.v[2]);
            queue.push(int32_t(4 * t + size_t(c)), packed);
        }
    }

    // Output into the block.
    uint64_t total = dataSize + roundUp8(outVertices.size() * 12) + roundUp8(outFaces.size() * 12);
    if (withNormals) {
        total += roundUp8(outNormals.size() * 12) + roundUp8(outNormalFaces.size() * 12);
    }
    if (withInfo) {
        total += roundUp8(outInfo.size() * 12);
    }
    if (withMaps) {
        total += roundUp8(outMapFaces.size() * 12);
        for (const auto& m : outMaps) {
            total += roundUp8(m.size() * 12);
        }
    }
    e = allocate(total);
    if (e.isError()) {
        return e;
    }
    auto put = [&](int id, uint32_t count, const void* data) {
        if (MeshChannel* c = channel(id)) {
            place(*c, count, data, offset);
        }
    };
    put(kChannelVertices, uint32_t(outVertices.size()), outVertices.data());
    put(baseFacesId, uint32_t(outFaces.size()), outFaces.data());
    if (withNormals) {
        put(kChannelNormals, uint32_t(outNormals.size()), outNormals.data());
        put(kChannelNormalFaces, uint32_t(outNormalFaces.size()), outNormalFaces.data());
    }
    if (withInfo) {
        put(kChannelFaceInfo, uint32_t(outInfo.size()), outInfo.data());
    }
    if (withMaps) {
        put(kChannelMapFacesFirst, uint32_t(outMapFaces.size()), outMapFaces.data());
        for (size_t j = 0; j < maps.size(); ++j) {
            // outMaps follows the order of maps, so entry j belongs to map channel maps[j].
            put(kChannelMapVerticesFirst + maps[j], uint32_t(outMaps[j].size()), outMaps[j].data());
        }
    }
    freeLevelChannels();
    return {};
}

ErrorCode MeshVoxel::decodeLevels(PStream& stream, const ShortHashMap<int64_t>& positions,
                                  uint64_t dataSize, uint64_t& offset, int decode,
                                  float levelQuality, int decoderFlag) {
    // dataSize is added to the size of the decoded slices when the block is allocated, and offset
    // is moved past them. Of decoderFlag the low 8 bits survive the cast and go to the load
    // request.
    LevelDecoder decoder(*this, stream, positions);
    return decoder.run(dataSize, offset, decode, levelQuality, uint8_t(decoderFlag));
}

} // namespace KUtils
