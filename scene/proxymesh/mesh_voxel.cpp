/*
 * Holds the channels of one mesh voxel and moves them between memory and a stream. load wraps a
 * stream that tells its size and position, then loadBlock walks the payloads once to check them
 * and note where they start, picks the channels for the wanted level, and reads those into one
 * shared block. A channel's data therefore either belongs to the channel, marked by kChannelOwned,
 * or points into m_block. Lookups scan the list until sortChannels has run and use binary search
 * afterwards. save writes the order that loadBlock expects: count, headers, payloads, checksums.
 */
#include "scene/proxymesh/mesh_voxel.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc.h"
#include "scene/proxymesh/kvmesh_format.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

namespace KUtils {

namespace {

const char kLoadFunction[] = "KUtils::MeshVoxel::load";
const char kReadFunction[] = "KUtils::MeshVoxel::readChannelData";
const char kSaveFunction[] = "KUtils::MeshVoxel::save";

// Payloads are below 2^31 bytes.
constexpr uint64_t kMaxPayload = uint64_t(1) << 31;
// Header and checksum of one channel.
constexpr uint64_t kMinBytesPerChannel = 20;
// Deflate expands a byte to at most 1032; the constant covers the zlib wrapper.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 64;
// Payloads up to this size are stored raw.
constexpr uint64_t kRawLimit = 16;

// 0 stays 0, 1 becomes 8, 8 stays 8 and 13 becomes 16. The sizing pass and the placing pass in
// loadBlock must both round this way, or the offsets outgrow the block.
uint64_t roundUp8(uint64_t n) {
    return (n + 7) & ~uint64_t(7);
}

// The end is excluded. The comparison is made in int so that first + count is not cut to 16 bits.
bool inRange(uint16_t id, int first, int count) {
    return int(id) >= first && int(id) < first + count;
}

bool isEncodedId(uint16_t id) {
    return id >= kChannelEncodedFirst && id <= kChannelEncodedLast;
}

// Ids of the full-resolution geometry, the level table, the name tables and the encoded data:
// not loaded as channels in level mode or when decoded.
bool isFullResolutionId(uint16_t id) {
    switch (id) {
    case kChannelVertices:
    case kChannelFaces:
    case kChannelNormals:
    case kChannelNormalFaces:
    case kChannelFaceInfo:
    case kChannelVelocities:
    case kChannelNameTable:
    case kChannelLevels:
        return true;
    default:
        return inRange(id, kChannelMapVerticesFirst, kMaxMapChannels) ||
               inRange(id, kChannelMapFacesFirst, kMaxMapChannels) || isEncodedId(id);
    }
}

// A channel of a level other than the chosen one.
bool isOtherLevel(uint16_t id, int levels, int index, int maps) {
    // With 3 levels and index 1, base + 0 and base + 2 belong to other levels, while base + 1 is
    // the chosen one and passes on.
    for (int base : {int(kChannelLevelBase0), int(kChannelLevelBase1), int(kChannelLevelBase2)}) {
        if (inRange(id, base, levels) && int(id) != base + index) {
            return true;
        }
    }
    // Map channels lie level after level, maps ids to a level. With 3 levels, 2 maps and index 1,
    // first + 2 and first + 3 are the chosen level's own, and first + 0, 1, 4 and 5 are reported
    // as other levels. The product is taken in 64 bits because levels comes from the stream.
    const int64_t mapLevels = int64_t(levels) * maps;
    const int64_t first = kChannelLevelMapsFirst;
    if (int64_t(id) >= first && int64_t(id) < first + mapLevels) {
        const int64_t own = first + int64_t(index) * maps;
        return !(int64_t(id) >= own && int64_t(id) < own + maps);
    }
    return false;
}

// The headers of a voxel's channels, read in blocks rather than one call per field (a voxel
// may hold a million channels). A header cut short fails as reading its fields one by one
// would: the field that the data ends in names the bytes it expected and got.
ErrorCode readChannelHeaders(PStream& stream, std::vector<MeshChannel>& channels) {
    constexpr size_t kHeaderBytes = 16;
    constexpr size_t kPerBlock = 4096;
    struct Field {
        size_t at;
        int size;
    };
    // Offset and size of the fields in a stored header, 16 bytes in all. The order must match
    // targets below and the layout that save writes.
    static constexpr Field kFields[] = {{0, 4}, {4, 4}, {8, 2}, {10, 2}, {12, 4}};
    std::vector<unsigned char> block(std::min(channels.size(), kPerBlock) * kHeaderBytes);
    for (size_t first = 0; first < channels.size(); first += kPerBlock) {
        const size_t n = std::min(channels.size() - first, kPerBlock);
        int got = 0;
        ErrorCode e = stream.Read(block.data(), int(n * kHeaderBytes), got);
        // Count of complete headers in this block. If 3 were asked for and 40 bytes came, whole is
        // 2 and 8 bytes of the third remain.
        const size_t whole = std::min(n, size_t(got) / kHeaderBytes);
        // The bound includes i == whole so that a header cut short is visited too, which is where
        // the error for the missing field is made.
        for (size_t i = 0; i <= whole && i < n; ++i) {
            MeshChannel& c = channels[first + i];
            const unsigned char* h = block.data() + i * kHeaderBytes;
            const size_t present = i < whole ? kHeaderBytes : size_t(got) - whole * kHeaderBytes;
            void* targets[] = {&c.elementSize, &c.elementCount, &c.id, &c.relatedId, &c.flags};
            for (size_t f = 0; f < 5; ++f) {
                const Field& field = kFields[f];
                // In the 40-byte example the third header still yields elementSize and
                // elementCount; id needs bytes 8 to 10, so the error reads "Expected 2 bytes, got
                // 0".
                if (present < field.at + size_t(field.size)) {
                    // An error the stream reported itself is kept; this one is made when the read
                    // came up short without reporting a failure.
                    if (e.isSuccess()) {
                        e = ErrorCode("PStream::ReadBuffer", -1, "Expected %i bytes, got %i",
                                      field.size, int(present > field.at ? present - field.at : 0));
                    }
                    break;
                }
                std::memcpy(targets[f], h + field.at, size_t(field.size));
            }
            // The flags come from the stream, where the owned bit says nothing about memory held
            // here. readChannelData sets it again when it allocates.
            c.data = nullptr;
            c.flags &= ~kChannelOwned;
        }
        if (e.isError()) {
            return e;
        }
    }
    return ErrorCode();
}

// The stream of one voxel load: its size asked once, its position kept here, seeks made only
// when a read needs them and small reads served from a block read ahead. A voxel of many small
// channels then costs a system call per block of them rather than several per channel. Only a
// stream that tells its size and position is wrapped; finish leaves it where this one stands.
class LoadStream final : public PStream {
public:
    LoadStream(PStream& inner, int64_t size, int64_t at)
        : m_inner(inner), m_size(size), m_at(at), m_innerAt(at) {}

    // Reading ahead can leave the wrapped stream beyond m_at, so it has to be moved back before
    // others use it.
    ErrorCode finish() { return moveInner(); }

    ErrorCode Open() override { return m_inner.Open(); }
    ErrorCode Close() override { return m_inner.Close(); }
    ErrorCode Flush() override { return m_inner.Flush(); }
    // The wrapped stream is moved to the logical position first, since it may stand elsewhere
    // after a read ahead or a deferred seek. resync then drops the block, which may no longer
    // match what was written.
    ErrorCode Write(const void* buffer, int size, int& written) override {
        written = 0;
        ErrorCode e = moveInner();
        if (e.isSuccess()) {
            e = m_inner.Write(buffer, size, written);
        }
        return resync(e);
    }
    ErrorCode WriteBuffer(const char* text) override {
        ErrorCode e = moveInner();
        if (e.isSuccess()) {
            e = m_inner.WriteBuffer(text);
        }
        return resync(e);
    }
    ErrorCode Read(void* buffer, int size, int& read) override;
    ErrorCode Seek(int64_t position) override {
        if (position < 0) {
            return m_inner.Seek(position); // the wrapped stream's own refusal
        }
        // Just the number changes here. A position the wrapped stream rejects is reported by the
        // next read that has to go there, or by finish.
        m_at = position;
        return ErrorCode();
    }
    ErrorCode SeekOff(int64_t offset) override { return Seek(m_at + offset); }
    // The end is found by the wrapped stream itself, and resync then takes over the position it
    // arrived at.
    ErrorCode SeekEnd(int64_t offset) override { return resync(m_inner.SeekEnd(offset)); }
    int64_t GetSize() override { return m_size; }
    int64_t Tell() override { return m_at; }
    bool IsEof() override { return m_at >= m_size; }
    int GetOpenCount() override { return m_inner.GetOpenCount(); }

private:
    // Requests of this many bytes or more bypass the block.
    static constexpr int kBlock = 8192;

    // Seeks the wrapped stream only when it stands elsewhere. After a failed seek its position
    // counts as unknown, and -1 differs from the positions Seek accepts, so the next call tries
    // again.
    ErrorCode moveInner() {
        if (m_innerAt == m_at) {
            return ErrorCode();
        }
        ErrorCode e = m_inner.Seek(m_at);
        m_innerAt = e.isSuccess() ? m_at : -1;
        return e;
    }
    // After the wrapped stream was written or moved by itself: its position and size hold.
    ErrorCode resync(ErrorCode e) {
        m_fill = 0;
        m_at = m_innerAt = m_inner.Tell();
        m_size = m_inner.GetSize();
        return e;
    }

    PStream& m_inner;
    int64_t m_size;
    int64_t m_at;
    int64_t m_innerAt; // -1 when unknown
    // Stream position of m_block[0]; the block covers m_fill bytes from there.
    int64_t m_blockStart = 0;
    int m_fill = 0;
    char m_block[kBlock];
};

// Serves what it can from the block, then reads the rest directly or through a new block. With the
// block covering 0 to 8191 and m_at at 8190, a read of 100 bytes copies 2, then loads the block at
// 8192 and copies 98.
ErrorCode LoadStream::Read(void* buffer, int size, int& read) {
    read = 0;
    // Empty and negative sizes are passed on, so the wrapped stream gives its own answer to them.
    if (size <= 0) {
        ErrorCode e = moveInner();
        return e.isSuccess() ? m_inner.Read(buffer, size, read) : e;
    }
    auto* out = static_cast<char*>(buffer);
    if (m_at >= m_blockStart && m_at < m_blockStart + m_fill) {
        const int n = int(std::min<int64_t>(size, m_blockStart + m_fill - m_at));
        std::memcpy(out, m_block + (m_at - m_blockStart), size_t(n));
        m_at += n;
        // Set before the wrapped stream is touched, so a failure further down still reports the
        // bytes already copied.
        read = n;
        if (n == size) {
            return ErrorCode();
        }
        out += n;
        size -= n;
    }
    ErrorCode e = moveInner();
    if (e.isError()) {
        return e;
    }
    // Large reads go straight into the caller's buffer and save a copy. The block is left as it
    // was and still matches its own range.
    if (size >= kBlock) {
        int got = 0;
        e = m_inner.Read(out, size, got);
        m_at += got;
        m_innerAt = e.isSuccess() ? m_at : -1;
        read += got;
        return e;
    }
    int got = 0;
    e = m_inner.Read(m_block, kBlock, got);
    m_blockStart = m_at;
    // A failed read may have overwritten part of the block, so its contents are dropped.
    m_fill = e.isSuccess() ? got : 0;
    // The wrapped stream now stands at the end of the block, while m_at advances just by the bytes
    // handed out.
    m_innerAt = e.isSuccess() ? m_at + got : -1;
    if (e.isError()) {
        return e;
    }
    // Near the end of the stream got can be smaller than size, and the caller then sees the short
    // count in read.
    const int n = std::min(size, got);
    std::memcpy(out, m_block, size_t(n));
    m_at += n;
    read += n;
    return e;
}

// Keeps the code of the cause and adds the channel id to its messages, so a failure can be traced
// to one channel.
ErrorCode refuseChannel(const MeshChannel& channel, ErrorCode cause) {
    cause.addError(kReadFunction, cause.getCode(), "Error loading mesh channel %u",
                   unsigned(channel.id));
    return cause;
}

} // namespace

GeomTreeBase::~GeomTreeBase() = default;
VoxelOctree::~VoxelOctree() = default;
VoxelAttachment::~VoxelAttachment() = default;
VoxelLoadRequest::~VoxelLoadRequest() = default;

// The lock pairs with setMemoryUsage, so the count can be read while another thread updates it.
uint64_t VoxelOctree::getMemoryUsage() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_bytes;
}

void VoxelOctree::setMemoryUsage(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_bytes = bytes;
}

uint64_t SphereTreeHolder::getMemoryUsage() const {
    return sizeof(SphereTreeHolder) + (tree ? tree->getMemoryUsage() : 0);
}

// reset reaches through m_private, so that has to exist before the body runs.
MeshVoxel::MeshVoxel() : m_private(std::make_unique<Private>()) {
    reset();
}

MeshVoxel::~MeshVoxel() {
    freeData();
}

uint64_t MeshVoxel::fixedOverhead() {
    return sizeof(MeshVoxel) + sizeof(Private);
}

// Also frees what the voxel held, so that a reset never leaks owned data.
void MeshVoxel::reset() {
    // Covers the channels, the block, the trees and the attachment; the lines below restore the
    // settings that freeData leaves alone. The user data pointer is kept.
    freeData();
    levelMode = false;
    levelIndex = kNoLevel;
    levelCount = 0;
    detail = 0.0f;
    loadRequest = nullptr;
    sample = 0;
    frameIndex = kNoFrame;
    m_private->attachment.reset();
}

// Channels that point into the block are left dangling by this, so they have to be cleared or
// pointed elsewhere along with it.
void MeshVoxel::freeBlock() {
    if (m_block) {
        vfree(m_block);
    }
    m_block = nullptr;
    m_blockSize = 0;
}

// Also the clean-up after a failed load. The inputs of a load, such as detail and loadRequest,
// stay as they are, and so does levelMode.
void MeshVoxel::freeData() {
    for (MeshChannel& c : m_channels) {
        c.freeData();
    }
    freeBlock();
    // clear keeps the vector's capacity, so shrink_to_fit follows to ask for that memory back.
    m_channels.clear();
    m_channels.shrink_to_fit();
    m_storedChecksums.clear();
    m_levelTriangles.clear();
    m_sorted = false;
    m_decoded = false;
    m_private->attachment.reset();
    levelIndex = kNoLevel;
    levelCount = 0;
    octree.reset();
    sphereTree.reset();
}

void MeshVoxel::setAttachment(std::unique_ptr<VoxelAttachment> attachment) {
    m_private->attachment = std::move(attachment);
}

// A raw pointer that nothing here frees. loadBlock passes it on to the SphereTreeHolder it makes,
// so it must outlive that use.
void MeshVoxel::setUserData(void* user) {
    m_private->userData = user;
}

void* MeshVoxel::getUserData() const {
    return m_private->userData;
}

// The list may grow and move, so pointers obtained earlier from getChannel are invalid afterwards.
// The new id can belong anywhere in the order, hence the return to linear lookup.
void MeshVoxel::addChannel(const MeshChannel& channel) {
    m_channels.push_back(channel);
    m_sorted = false;
    // Stored checksums run parallel to the channels, and a 0 keeps the two lists the same length.
    // Without it sortChannels would see differing sizes and leave the checksums in the old order.
    if (!m_storedChecksums.empty()) {
        m_storedChecksums.push_back(0);
    }
}

// sorted is taken at the caller's word. Pass true just for ascending ids, or the binary search in
// getChannel can miss channels that are present. Checksums of the former list no longer apply and
// are dropped.
void MeshVoxel::replaceChannels(std::vector<MeshChannel> channels, bool sorted) {
    m_channels = std::move(channels);
    m_sorted = sorted;
    m_storedChecksums.clear();
}

MeshChannel* MeshVoxel::getChannel(uint16_t id) {
    return const_cast<MeshChannel*>(static_cast<const MeshVoxel*>(this)->getChannel(id));
}

// With duplicate ids both branches return the first in list order. As sortChannels is stable, that
// remains the same channel before and after sorting.
const MeshChannel* MeshVoxel::getChannel(uint16_t id) const {
    if (m_sorted) {
        auto it = std::lower_bound(m_channels.begin(), m_channels.end(), id,
                                   [](const MeshChannel& c, uint16_t v) { return c.id < v; });
        return it != m_channels.end() && it->id == id ? &*it : nullptr;
    }
    for (const MeshChannel& c : m_channels) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Lets typed accessors cast data without further checks. Null means the channel is absent, has an
// unexpected layout, or lacks its payload. An empty channel is still returned, and its data may be
// null, so callers have to look at elementCount.
const MeshChannel* MeshVoxel::getLaidOutChannel(uint16_t id) const {
    const MeshChannel* c = getChannel(id);
    if (!c || !hasExpectedLayout(*c) || (c->dataSize() && !c->data)) {
        return nullptr;
    }
    return c;
}

// Sorts indices rather than channels so that the checksums can follow the same order. Ids 7, 3, 7
// give the order 1, 0, 2, and the two equal ids keep their sequence.
void MeshVoxel::sortChannels() {
    std::vector<uint32_t> order(m_channels.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
        return m_channels[a].id < m_channels[b].id;
    });
    std::vector<MeshChannel> channels(m_channels.size());
    const bool withSums = m_storedChecksums.size() == m_channels.size();
    std::vector<uint32_t> sums(withSums ? m_channels.size() : 0);
    for (size_t i = 0; i < order.size(); ++i) {
        channels[i] = m_channels[order[i]];
        if (withSums) {
            sums[i] = m_storedChecksums[order[i]];
        }
    }
    m_channels.swap(channels);
    if (withSums) {
        m_storedChecksums.swap(sums);
    }
    m_sorted = true;
}

const Vector* MeshVoxel::getVertices() const {
    const MeshChannel* c = getLaidOutChannel(kChannelVertices);
    return c ? static_cast<const Vector*>(c->data) : nullptr;
}

const int32_t* MeshVoxel::getFaces() const {
    const MeshChannel* c = getLaidOutChannel(kChannelFaces);
    return c ? static_cast<const int32_t*>(c->data) : nullptr;
}

// 0 stands both for an empty channel and for one that is missing or has the wrong layout.
uint32_t MeshVoxel::getNumFaces() const {
    const MeshChannel* c = getLaidOutChannel(kChannelFaces);
    return c ? c->elementCount : 0;
}

uint32_t MeshVoxel::getNumStrands() const {
    const MeshChannel* c = getLaidOutChannel(kChannelHairStrands);
    return c ? c->elementCount : 0;
}

// Payloads are counted channel by channel whether they are owned or lie in m_block, so the block
// is not added again. The padding between payloads in the block is left out.
uint64_t MeshVoxel::getMemoryUsage() const {
    uint64_t bytes = fixedOverhead();
    for (const MeshChannel& c : m_channels) {
        bytes += sizeof(MeshChannel) + (c.data ? c.dataSize() : 0);
    }
    if (m_private->attachment) {
        bytes += m_private->attachment->getMemoryUsage();
    }
    if (octree) {
        bytes += octree->getMemoryUsage();
    }
    if (sphereTree) {
        bytes += sphereTree->getMemoryUsage();
    }
    return bytes;
}

// Treats the keys as evenly spaced over t from 0 to 1 and blends the two neighbours. out is left
// untouched when false is returned.
bool MeshVoxel::getTransformAt(TraceTransform& out, float t) const {
    // Written as a negated range test so that NaN is refused as well.
    if (!(t >= 0.0f && t <= 1.0f)) {
        return false;
    }
    const MeshChannel* c = getLaidOutChannel(kChannelTransforms);
    if (!c || c->elementCount == 0) {
        return false;
    }
    const auto* keys = static_cast<const unsigned char*>(c->data);
    // Copied out by memcpy because key positions in the raw bytes need not be aligned for
    // TraceTransform.
    auto key = [keys](uint32_t i) {
        TraceTransform k;
        std::memcpy(&k, keys + size_t(i) * kTransformKeySize, sizeof k);
        return k;
    };
    const uint32_t n = c->elementCount;
    if (t == 0.0f) {
        out = key(0);
        return true;
    }
    // With 5 keys and t = 0.625, x is 2.5, so keys 2 and 3 are blended with the fraction 0.5.
    const double x = double(n - 1) * double(t);
    const uint32_t i = uint32_t(x);
    // t = 1 gives i = n - 1, and a single key gives i = 0 with n - 1 = 0. Both take the last key,
    // as key(i + 1) would lie past the end.
    if (i < n - 1) {
        out = TraceTransform::interpolate(key(i), key(i + 1), x - double(i));
    } else {
        out = key(n - 1);
    }
    return true;
}

// The first nine floats are the matrix entries and the last three the offset. Identity is written
// first, so out is usable even when false is returned.
bool MeshVoxel::getTransformMatrixAt(float out[12], float t) const {
    static const float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(out, kIdentity, sizeof kIdentity);
    TraceTransform tm;
    if (!getTransformAt(tm, t)) {
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        out[i] = tm.m.entry(i);
    }
    out[9] = float(tm.offset.x);
    out[10] = float(tm.offset.y);
    out[11] = float(tm.offset.z);
    return true;
}

// ------------------------------------------------------------------------------------ loading

ErrorCode MeshVoxel::readChannelData(PStream& stream, MeshChannel& channel, bool skip) {
    // The stream must stand at the start of the payload, and on success it stands right behind it,
    // whether the data was read or skipped. If data is already set, as in the last pass of
    // loadBlock, it is filled in place; otherwise memory is allocated and marked as owned.
    const uint64_t size = channel.dataSize();
    const unsigned id = channel.id;
    ErrorCode e;
    // This limit also makes the int conversions of size below exact.
    if (size >= kMaxPayload) {
        channel.freeData();
        return refuseChannel(channel, ErrorCode(kReadFunction, -1,
                                                "A payload of %llu bytes is too large: payloads "
                                                "are below 2^31 bytes",
                                                (unsigned long long)size));
    }
    if (!(channel.flags & kChannelCompressed)) {
        const int64_t left = bytesLeft(stream);
        // A negative left gives no bound to compare with. Otherwise the check comes before the
        // allocation, so a false size in a header costs no memory.
        if (left >= 0 && size > uint64_t(left)) {
            channel.freeData();
            return refuseChannel(channel, ErrorCode(kReadFunction, -1,
                                                    "The payload of %llu bytes runs past the end "
                                                    "(%lld bytes left)",
                                                    (unsigned long long)size, (long long)left));
        }
        if (skip) {
            e = stream.SeekOff(int64_t(size));
        } else {
            if (!channel.data && size) {
                channel.data = vmalloc(size_t(size));
                if (!channel.data) {
                    return refuseChannel(channel, ErrorCode(kReadFunction, -1,
                                                            "Could not allocate %llu bytes",
                                                            (unsigned long long)size));
                }
                channel.flags |= kChannelOwned;
            }
            e = stream.ReadBuffer(channel.data, int(size));
        }
        if (e.isError()) {
            channel.freeData();
            return refuseChannel(channel, e);
        }
        return e;
    }

    // A compressed payload starts with its packed length in 4 bytes, which a skip needs as well to
    // find the next payload.
    uint32_t packed = 0;
    e = stream.ReadBuffer(&packed, 4);
    if (e.isError()) {
        channel.freeData();
        e.addError(kReadFunction, e.getCode(),
                   "Error reading compressed length for mesh channel %u", id);
        return e;
    }
    const int64_t left = bytesLeft(stream);
    if (left >= 0 && packed > uint64_t(left)) {
        channel.freeData();
        return refuseChannel(channel,
                             ErrorCode(kReadFunction, -1,
                                       "The compressed length %u runs past the end (%lld bytes "
                                       "left)",
                                       packed, (long long)left));
    }
    // Checked for skipped payloads too: the data block is sized from every loaded channel
    // before any of them is inflated.
    if (size > kMaxInflateRatio * packed + kInflateSlack) {
        // 10 packed bytes allow at most 1032 * 10 + 64 = 10384 bytes, so a header that claims
        // 10385 is turned away here.
        channel.freeData();
        return refuseChannel(channel, ErrorCode(kReadFunction, -1,
                                                "%u compressed bytes cannot inflate to %llu bytes",
                                                packed, (unsigned long long)size));
    }
    if (packed >= kMaxPayload) {
        channel.freeData();
        return refuseChannel(
            channel,
            ErrorCode(kReadFunction, -1, "A compressed length of %u bytes is too large", packed));
    }
    if (skip) {
        e = stream.SeekOff(int64_t(packed));
        if (e.isError()) {
            channel.freeData();
            return refuseChannel(channel, e);
        }
        return e;
    }
    // The deleter returns the packed bytes on each path out of the function. A length of 0 still
    // asks for one byte, so a null result can be read as a failed allocation.
    std::unique_ptr<unsigned char, void (*)(void*)> source(
        static_cast<unsigned char*>(vmalloc(packed ? packed : 1)), vfree);
    if (!source) {
        channel.freeData();
        return refuseChannel(channel,
                             ErrorCode(kReadFunction, -1, "Could not allocate %u bytes", packed));
    }
    e = stream.ReadBuffer(source.get(), int(packed));
    if (e.isError()) {
        channel.freeData();
        return refuseChannel(channel, e);
    }
    if (!channel.data && size) {
        channel.data = vmalloc(size_t(size));
        if (!channel.data) {
            return refuseChannel(channel,
                                 ErrorCode(kReadFunction, -1, "Could not allocate %llu bytes",
                                           (unsigned long long)size));
        }
        channel.flags |= kChannelOwned;
    }
    // An empty payload has no data pointer, and uncompress is given this byte as its target
    // instead.
    unsigned char spare = 0;
    Bytef* target = channel.data ? static_cast<Bytef*>(channel.data) : &spare;
    // Goes in as the room available and comes back as the bytes written. Data that inflates beyond
    // size fails with an error code from zlib, while data that falls short returns Z_OK and is
    // caught by the comparison below.
    uLongf produced = uLongf(size);
    const int rc = uncompress(target, &produced, source.get(), uLong(packed));
    if (rc != Z_OK) {
        channel.freeData();
        return ErrorCode(kReadFunction, rc, "Error %d uncompressing mesh channel %u", rc, id);
    }
    if (uint64_t(produced) != size) {
        channel.freeData();
        return ErrorCode(kReadFunction, 0,
                         "Error uncompressing mesh channel %u: %llu bytes expected, %llu "
                         "uncompressed",
                         id, (unsigned long long)size, (unsigned long long)produced);
    }
    return e;
}

// Runs loadBlock and turns its exceptions into error codes. On an error the voxel is emptied, so a
// caller does not see a half-filled channel list.
ErrorCode MeshVoxel::load(PStream& stream, float frameFraction, int decode, float levelQuality,
                          int decoderFlag) {
    ErrorCode e;
    try {
        const int64_t size = stream.GetSize();
        const int64_t at = stream.Tell();
        if (size >= 0 && at >= 0) {
            LoadStream wrapped(stream, size, at);
            e = loadBlock(wrapped, frameFraction, decode, levelQuality, decoderFlag);
            // Done after a failed loadBlock too. The result of the move counts just when the load
            // itself succeeded, so the first error is the one reported.
            const ErrorCode moved = wrapped.finish();
            if (e.isSuccess()) {
                e = moved;
            }
        } else {
            e = loadBlock(stream, frameFraction, decode, levelQuality, decoderFlag);
        }
    } catch (const ExceptionMsg& failure) {
        e = makeErrorCode(kLoadFunction, -1, "%s", failure.getMessage());
    } catch (const std::bad_alloc&) {
        e = ErrorCode(kLoadFunction, -1, "Memory allocation failure");
    }
    if (e.isError()) {
        freeData();
        e.addError(kLoadFunction, e.getCode(), "Error loading mesh voxel");
    }
    return e;
}

ErrorCode MeshVoxel::loadBlock(PStream& stream, float frameFraction, int decode, float levelQuality,
                               int decoderFlag) {
    // 1. The channel list.
    uint32_t count = 0;
    ErrorCode e = stream.ReadBuffer(&count, 4);
    if (e.isError()) {
        return e;
    }
    const int64_t left = bytesLeft(stream);
    // Checked before the list is allocated. 100 channels need at least 100 * 20 = 2000 bytes,
    // namely a 16-byte header and a 4-byte checksum apiece.
    if (count >= kMaxPayload ||
        (left >= 0 && uint64_t(count) * kMinBytesPerChannel > uint64_t(left))) {
        return ErrorCode(kLoadFunction, -1,
                         "A channel count of %u does not fit the %lld bytes left", count,
                         (long long)left);
    }
    m_channels.assign(count, MeshChannel{});
    // The channels stay in stream order until the checksums are read, because starts, loaded and
    // the checksums are all indexed by that order.
    m_sorted = false;
    e = readChannelHeaders(stream, m_channels);
    if (e.isError()) {
        return e;
    }

    // 2-3. First pass: positions, the level table, the map channel count.
    const int64_t payloadStart = stream.Tell();
    // Keeps "no table seen" apart from kNoLevel, which is set below when a table exists but full
    // resolution was chosen.
    levelIndex = kNoLevelTable;
    levelCount = 0;
    levelMode = false;
    ShortHashMap<int64_t> positions;
    std::vector<int64_t> starts(count);
    bool hasVertexChannel = false;
    int largestMap = -1;
    for (uint32_t i = 0; i < count; ++i) {
        MeshChannel& c = m_channels[i];
        if (c.id == kChannelVertices) {
            hasVertexChannel = true;
        }
        // starts has an entry per channel, so duplicate ids keep their own positions. positions is
        // keyed by id, and there the last duplicate wins.
        starts[i] = stream.Tell();
        positions[c.id] = starts[i];
        // The level table is the one payload read in this pass, since the choice of channels
        // depends on it. The others are skipped, but their sizes are still checked.
        const bool levelTable = c.id == kChannelLevels && hasExpectedLayout(c);
        e = readChannelData(stream, c, !levelTable);
        if (e.isError()) {
            return e;
        }
        if (levelTable) {
            const uint32_t levels = c.elementCount;
            const auto* bytes = static_cast<const unsigned char*>(c.data);
            auto threshold = [&](uint32_t k) {
                float t;
                std::memcpy(&t, bytes + size_t(k) * c.elementSize, 4);
                return t;
            };
            // With a first threshold of 8 the limit is 2: a detail of 1 takes full resolution, and
            // a detail of 2 or more takes a level.
            if (levels > 0 && threshold(0) * 0.25f > detail) {
                levelMode = false;
                levelIndex = kNoLevel;
            } else {
                // The last level applies unless an earlier threshold exceeds detail. With
                // thresholds 8, 16 and 32, a detail of 10 picks index 1, and 40 exceeds them all
                // and stays at index 2.
                levelIndex = int(levels) - 1;
                for (uint32_t k = 0; k < levels; ++k) {
                    if (detail < threshold(k)) {
                        levelIndex = int(k);
                        break;
                    }
                }
                levelMode = true;
            }
            levelCount = int(std::min<uint32_t>(levels, INT32_MAX));
        }
        // The highest map number sets the count, so gaps are included: maps 0 and 3 alone make 4.
        if (inRange(c.id, kChannelMapVerticesFirst, kMaxMapChannels)) {
            largestMap = std::max(largestMap, int(c.id) - kChannelMapVerticesFirst);
        }
    }
    // 4-7.
    const int maps = largestMap + 1;
    // The table asked for full resolution, but there are no vertices to show it, so level 0 is
    // used instead.
    if (!hasVertexChannel && levelIndex == kNoLevel) {
        levelIndex = 0;
        levelMode = true;
    }
    if (levelMode) {
        auto holder = std::make_unique<SphereTreeHolder>();
        holder->mapChannelCount = maps;
        holder->userData = m_private->userData;
        sphereTree = std::move(holder);
    }
    const MeshChannel* vertices = getChannel(kChannelVertices);
    // Both conditions have to hold: the flag bits from 26 up give 2 or more, and the caller asks
    // through loadRequest or a nonzero decode. Otherwise the encoded channels are left out below.
    m_decoded = vertices && (vertices->flags >> 26) >= 2 && (loadRequest || decode != 0);

    // 8.
    const int64_t payloadEnd = stream.Tell();
    // The first pass ended behind the last payload, so payloadEnd is where the checksums begin. It
    // is saved because the later steps move the stream around.
    e = stream.Seek(payloadStart);
    if (e.isError()) {
        return e;
    }

    // 9-10. The channels to load and their block.
    std::vector<char> loaded(count, 0);
    uint64_t blockSize = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t id = m_channels[i].id;
        bool skip;
        if (levelMode && isOtherLevel(id, levelCount, levelIndex, maps)) {
            skip = true;
        } else if (levelMode || m_decoded) {
            skip = isFullResolutionId(id);
        } else {
            skip = isEncodedId(id);
        }
        loaded[i] = !skip;
        if (!skip) {
            // Sizes of 12 and 20 add 16 + 24 = 40, and the payloads then start at offsets 0 and
            // 16. The sum cannot overflow, as the first pass held the sizes and the count below
            // 2^31.
            blockSize += roundUp8(m_channels[i].dataSize());
        } else {
            // Releases a level table read in the first pass. The header stays in the list, which
            // keeps the indices and the checksums aligned.
            m_channels[i].freeData();
            m_channels[i].flags &= ~kChannelOwned;
        }
    }

    // 11.
    uint64_t offset = 0;
    if (m_decoded) {
        e = decodeLevels(stream, positions, blockSize, offset, decode, levelQuality, decoderFlag);
        if (e.isError()) {
            return e;
        }
    }
    // Decoding that wrote no geometry leaves the block to be made here.
    if (!m_block && blockSize) {
        m_block = vmalloc(size_t(blockSize));
        if (!m_block) {
            return ErrorCode(kLoadFunction, -1, "Could not allocate the data block of %llu bytes",
                             (unsigned long long)blockSize);
        }
        m_blockSize = blockSize;
    }

    // 12. Third pass.
    for (uint32_t i = 0; i < count; ++i) {
        if (!loaded[i]) {
            continue;
        }
        MeshChannel& c = m_channels[i];
        // A level table that is kept still owns its copy from the first pass. That copy goes, and
        // the payload is read again into the block.
        c.freeData();
        c.flags &= ~kChannelOwned;
        const uint64_t size = c.dataSize();
        if (size) {
            // The size of the block and the offset come from separate steps, so the room is
            // checked again before data is pointed at it.
            if (!m_block || offset + size > m_blockSize) {
                return ErrorCode(kLoadFunction, -1, "The data block holds no room for channel %u",
                                 unsigned(c.id));
            }
            c.data = static_cast<char*>(m_block) + offset;
            offset += roundUp8(size);
        }
        e = stream.Seek(starts[i]);
        // data already points into the block, so nothing is allocated and the channel does not
        // become an owner.
        if (e.isSuccess()) {
            e = readChannelData(stream, c, false);
        }
        if (e.isError()) {
            return e;
        }
    }

    // 13. Checksums, read and kept, never compared.
    e = stream.Seek(payloadEnd);
    if (e.isError()) {
        return e;
    }
    m_storedChecksums.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        e = stream.ReadBuffer(&m_storedChecksums[i], 4);
        if (e.isError()) {
            return e;
        }
    }

    // 14-15.
    sortChannels();
    // Level mode and decoding do not load the stored full-resolution vertices and velocities, so
    // there is nothing here to move.
    if (!levelMode && !m_decoded) {
        applyVelocities(frameFraction);
    }
    return e;
}

// Shifts the vertices in place, so a second call would move them again. With a frameFraction of
// 0.5, a velocity of 4 along an axis adds 2. The stored checksums keep the values read from the
// stream.
void MeshVoxel::applyVelocities(float frameFraction) {
    const MeshChannel* positions = getLaidOutChannel(kChannelVertices);
    const MeshChannel* velocities = getLaidOutChannel(kChannelVelocities);
    // The negated comparison drops NaN along with fractions near zero. There must be at least as
    // many velocities as vertices, or dv[i] would run past its end.
    if (!positions || !velocities || !positions->data || !velocities->data ||
        !(std::fabs(frameFraction) > 1e-6f) || velocities->elementCount < positions->elementCount) {
        return;
    }
    auto* v = static_cast<Vector*>(positions->data);
    const auto* dv = static_cast<const Vector*>(velocities->data);
    for (uint32_t i = 0; i < positions->elementCount; ++i) {
        v[i] = v[i] + dv[i] * frameFraction;
    }
}

// ------------------------------------------------------------------------------------- saving

ErrorCode MeshVoxel::save(PStream& stream) {
    auto fail = [](ErrorCode e) {
        e.addError(kSaveFunction, e.getCode(), "Error writing mesh voxel");
        return e;
    };
    const uint32_t count = uint32_t(m_channels.size());
    // All channels are checked before the first byte goes out, so an unusable one does not leave a
    // partial voxel in the stream.
    for (uint32_t i = 0; i < count; ++i) {
        const MeshChannel& c = m_channels[i];
        if ((c.dataSize() && !c.data) || c.dataSize() >= kMaxPayload) {
            return fail(ErrorCode(nullptr, -1, "Error writing mesh channel %i", int(i)));
        }
    }
    ErrorCode e = stream.WriteBuffer(&count, 4);
    if (e.isError()) {
        return fail(e);
    }
    for (MeshChannel& c : m_channels) {
        // The bit is set on the channel itself, so saving changes the voxel. It has to be there
        // before the header is written, because a reader learns from it whether a packed length
        // follows. A smaller channel that already carries the bit is compressed too.
        if (c.dataSize() > kRawLimit) {
            c.flags |= kChannelCompressed;
        }
        // Byte positions as in kFields of readChannelHeaders; the two have to change together.
        unsigned char header[16];
        std::memcpy(header, &c.elementSize, 4);
        std::memcpy(header + 4, &c.elementCount, 4);
        std::memcpy(header + 8, &c.id, 2);
        std::memcpy(header + 10, &c.relatedId, 2);
        std::memcpy(header + 12, &c.flags, 4);
        e = stream.WriteBuffer(header, 16);
        if (e.isError()) {
            return fail(e);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const MeshChannel& c = m_channels[i];
        const uint64_t size = c.dataSize();
        if (!(c.flags & kChannelCompressed)) {
            e = stream.WriteBuffer(c.data, int(size));
            if (e.isError()) {
                e.addError(nullptr, -1, "Error writing mesh channel %i", int(i));
                return fail(e);
            }
            continue;
        }
        // The classic bound can be exactly tight; compressBound is one byte larger for small
        // payloads.
        const uint64_t bound =
            std::max<uint64_t>(size + 2 * size / 1000 + 12, compressBound(uLong(size)));
        // For 17 bytes the first formula gives 17 + 0 + 12 = 29. The pointer frees the buffer on
        // each way out of the loop body.
        std::unique_ptr<Bytef, void (*)(void*)> packed(static_cast<Bytef*>(vmalloc(bound)), vfree);
        // Stays in place when the allocation fails, so that case is reported by the same branch as
        // a compress failure.
        int rc = Z_MEM_ERROR;
        uLongf length = uLongf(bound);
        if (packed) {
            // Gives compress a valid source pointer for an empty payload that carries the
            // compressed bit.
            static const Bytef kNothing = 0;
            rc = compress(packed.get(), &length,
                          c.data ? static_cast<const Bytef*>(c.data) : &kNothing, uLong(size));
        }
        if (rc != Z_OK) {
            return fail(ErrorCode(nullptr, rc, "Error %d compressing channel %i data", rc, int(i)));
        }
        // This prefix is what readChannelData reads as packed, and a skip relies on it being the
        // exact length.
        const uint32_t length32 = uint32_t(length);
        e = stream.WriteBuffer(&length32, 4);
        if (e.isError()) {
            e.addError(nullptr, e.getCode(), "Error writing compressed length");
            return fail(e);
        }
        e = stream.WriteBuffer(packed.get(), int(length32));
        if (e.isError()) {
            e.addError(nullptr, e.getCode(), "Error writing mesh channel %i data", int(i));
            return fail(e);
        }
    }
    // Computed from the present data rather than taken from m_storedChecksums, which may be empty
    // or describe vertices before applyVelocities moved them. The order is that of the headers.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t sum = m_channels[i].checksum();
        e = stream.WriteBuffer(&sum, 4);
        if (e.isError()) {
            e.addError(nullptr, e.getCode(), "Error writing checksum for channel %i", int(i));
            return fail(e);
        }
    }
    return e;
}

} // namespace KUtils
