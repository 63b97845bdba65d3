// kova mesh info: a kvmesh file's header and voxel table, one voxel's channels, or a load of
// every voxel.
#include "core/pstream.h"
#include "scene/proxymesh/kvmesh_format.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "tools/kova/mesh_commands.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// The result is the exit status, so a caller can report and leave with one return.
int fail(const MeshInfoOptions& o, const ErrorCode& e) {
    std::fprintf(stderr, "kova mesh info: %s: %s\n", o.file.c_str(), e.toCharString().c_str());
    return 1;
}

// Each name brings its own leading space, so the text can follow the hex flags directly: the mesh
// and hidden bits give " mesh hidden", and no known bit gives an empty string. Bits missing from
// the table show up only in the hex value.
std::string flagNames(uint32_t flags) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{kVoxelMesh, "mesh"},
                  {kVoxelPreview, "preview"},
                  {kVoxelHair, "hair"},
                  {kVoxelParticles, "particles"},
                  {kVoxelHidden, "hidden"}};
    std::string text;
    for (const auto& n : kNames) {
        if (flags & n.bit) {
            text += ' ';
            text += n.name;
        }
    }
    return text;
}

ErrorCode loadVoxel(PStream& stream, const VoxelRecord& record, const MeshInfoOptions& o,
                    MeshVoxel& voxel) {
    // The seek position is signed. A larger offset would turn negative in the cast below, so it is
    // refused here with its unsigned value in the message.
    if (record.offset > uint64_t(INT64_MAX)) {
        return ErrorCode("kova mesh info", -1, "Voxel offset %llu is out of range",
                         (unsigned long long)record.offset);
    }
    ErrorCode e = stream.Seek(int64_t(record.offset));
    if (e.isError()) {
        return e;
    }
    // load takes the fraction as an argument but not the detail, which has to be in the voxel
    // before the call.
    voxel.detail = o.detail;
    return voxel.load(stream, o.fraction, 0, 1.0f, 0);
}

void printChannels(const MeshVoxel& v, int frame, int index) {
    std::printf("voxel %d:%d: %d channels, level index %d, level count %d, level mode %s\n", frame,
                index, v.getNumChannels(), v.levelIndex, v.levelCount, v.levelMode ? "on" : "off");
    for (int i = 0; i < v.getNumChannels(); ++i) {
        const MeshChannel& c = v.channel(i);
        char computed[32];
        // A channel that declares a size but holds no data has nothing to sum. One of size zero
        // still takes the checksum branch.
        if (c.dataSize() && !c.data) {
            std::snprintf(computed, sizeof computed, "not loaded");
        } else {
            std::snprintf(computed, sizeof computed, "0x%08x", c.checksum());
        }
        // The stored list can be shorter than the channel list; a channel past its end prints 0.
        const uint32_t stored =
            size_t(i) < v.storedChecksums().size() ? v.storedChecksums()[size_t(i)] : 0;
        std::printf("  channel %u: related %u, flags 0x%08x, element size %u, count %u, checksum "
                    "%s, stored 0x%08x\n",
                    unsigned(c.id), unsigned(c.relatedId), c.flags, c.elementSize, c.elementCount,
                    computed, stored);
    }
}

} // namespace

// The header and table are printed whatever the options are. The voxel print and the check then
// reuse the open stream and the table, and both can run in one call; the first failure ends the
// command with status 1.
int runMeshInfo(const MeshInfoOptions& o) {
    PFileStream stream;
    ErrorCode e = stream.Open(o.file.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    if (e.isError()) {
        return fail(o, e);
    }
    KvmeshHeaderInfo header;
    uint64_t tableOffset = 0;
    std::vector<VoxelFrame> frames;
    // Each read starts only if the one before it succeeded, so e still holds the first error when
    // it is tested once below.
    e = readHeader(stream, &header);
    if (e.isSuccess()) {
        e = readTableOffsetAndSeekTo(stream, tableOffset);
    }
    if (e.isSuccess()) {
        e = readVoxelTable(stream, o.file.c_str(), frames);
    }
    if (e.isError()) {
        return fail(o, e);
    }
    if (header.oldForm) {
        std::printf("header: kova (old form)\n");
    } else {
        std::printf("header: kvmesh %u\n", header.version);
    }
    std::printf("table offset: %llu\n", (unsigned long long)tableOffset);
    std::printf("frames: %zu\n", frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        std::printf("frame %zu: %zu voxels\n", f, frames[f].size());
        for (size_t i = 0; i < frames[f].size(); ++i) {
            const VoxelRecord& r = frames[f][i];
            std::printf("  voxel %zu: offset %llu, flags 0x%08x%s, box (%.9g, %.9g, %.9g)-(%.9g, "
                        "%.9g, %.9g)\n",
                        i, (unsigned long long)r.offset, r.flags, flagNames(r.flags).c_str(),
                        r.boxMin[0], r.boxMin[1], r.boxMin[2], r.boxMax[0], r.boxMax[1],
                        r.boxMax[2]);
        }
    }
    // Stdout may be buffered; flushing here puts the table ahead of any message that follows on
    // stderr.
    std::fflush(stdout);
    if (o.voxel) {
        // The casts turn a negative number into a huge one, so -1 fails the same bound test. The
        // frame is tested first because the second test indexes with it.
        if (size_t(o.frame) >= frames.size() || size_t(o.index) >= frames[size_t(o.frame)].size()) {
            std::fprintf(stderr, "kova mesh info: %s: no voxel %d:%d\n", o.file.c_str(), o.frame,
                         o.index);
            return 1;
        }
        MeshVoxel voxel;
        e = loadVoxel(stream, frames[size_t(o.frame)][size_t(o.index)], o, voxel);
        if (e.isError()) {
            return fail(o, e);
        }
        printChannels(voxel, o.frame, o.index);
    }
    if (o.check) {
        for (size_t f = 0; f < frames.size(); ++f) {
            for (size_t i = 0; i < frames[f].size(); ++i) {
                // A new object for each record keeps one load's state out of the next.
                MeshVoxel voxel;
                e = loadVoxel(stream, frames[f][i], o, voxel);
                if (e.isError()) {
                    // Shows the voxels that did load before the error. The first failure ends the
                    // check, so the OK line means that every load succeeded.
                    std::fflush(stdout);
                    return fail(o, e);
                }
                std::printf("voxel %zu:%zu: %d channels\n", f, i, voxel.getNumChannels());
            }
        }
        std::printf("check: OK\n");
    }
    return 0;
}

} // namespace kovatool
