// kova mesh decode: a level-encoded voxel at a fixed level or refined for a view.
#include "scene/proxymesh/mesh_file.h"
#include "tools/kova/mesh/mesh_commands.h"
#include "tools/kova/mesh/mesh_obj.h"
#include "tools/kova/mesh/mesh_picture.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace kovatool {

namespace {

using namespace KUtils;

// Answers the reader's request for view parameters with the command line's values. It refers to
// the options and must not outlive them.
class FixedView : public VoxelLoadRequest {
public:
    explicit FixedView(const MeshDecodeOptions& o) : m_options(o) {}
    void getViewParams(float& angle, float& pixels, float viewpoint[4], uint8_t) const override {
        angle = m_options.angle;
        pixels = m_options.pixels;
        std::memcpy(viewpoint, m_options.view, 3 * sizeof(float));
        // The options hold three coordinates but the caller's array has four, so the last is
        // filled here.
        viewpoint[3] = 0.0f;
    }

private:
    const MeshDecodeOptions& m_options;
};

class Sink : public MeshErrorSink {
public:
    explicit Sink(const std::string& file) : m_file(file) {}
    void reportError(const ErrorCode& error) override {
        std::fprintf(stderr, "kova mesh decode: %s: %s\n", m_file.c_str(),
                     error.toCharString().c_str());
    }

private:
    const std::string& m_file;
};

} // namespace

// Opens the file, loads one voxel by level or by view, prints its sizes and writes the requested
// outputs. A failed output sets the status but does not skip the rest, so the voxel is still
// released.
int runMeshDecode(const MeshDecodeOptions& o) {
    DefMeshFile file;
    ErrorCode e = file.init(o.file.c_str());
    if (e.isError()) {
        std::fprintf(stderr, "kova mesh decode: %s: %s\n", o.file.c_str(),
                     e.toCharString().c_str());
        return 1;
    }
    Sink sink(o.file);
    file.setErrorSink(&sink);
    file.setCurrentFrame(float(o.frame));
    // Reading the frame back shows whether the file accepted it; if it settled on another one, the
    // voxel asked for does not exist.
    if (file.getCurrentFrame() != o.frame || o.index >= file.getNumVoxels()) {
        std::fprintf(stderr, "kova mesh decode: %s: no voxel %d:%d\n", o.file.c_str(), o.frame,
                     o.index);
        return 1;
    }
    FixedView view(o);
    MeshVoxel* v = nullptr;
    if (o.level >= 0) {
        // A switch of 0 loads the base mesh as an ordinary voxel.
        file.setDecodeSwitch(o.level);
        v = file.getVoxelByIndex(o.index, nullptr);
    } else {
        // Set before the load, since the refinement happens while the voxel is fetched.
        file.setLevelQuality(o.quality);
        v = file.getVoxelWithRequest(o.index, nullptr, &view);
    }
    if (!v) {
        return 1;
    }
    const MeshChannel* base = v->getChannel(kChannelVertices);
    // The level count sits in the flag bits from 26 up: 0x0C000000 gives 3. Without a vertex
    // channel 0 is printed.
    std::printf("levels: %u\n", base ? base->flags >> 26 : 0u);
    const std::vector<uint32_t>& perLevel = v->decodedLevelTriangles();
    for (size_t k = 0; k < perLevel.size(); ++k) {
        // Levels that emitted nothing are skipped, so the printed numbers can have gaps.
        if (perLevel[k]) {
            std::printf("level %zu: %u triangles\n", k, perLevel[k]);
        }
    }
    // The decoded size comes from the laid-out channel, not from the base channel read above, and
    // is 0 when there is none.
    const MeshChannel* points = v->getLaidOutChannel(kChannelVertices);
    std::printf("decoded: %u vertices, %u triangles\n", points ? points->elementCount : 0u,
                v->getNumFaces());
    int status = 0;
    if (!o.obj.empty()) {
        std::string error;
        if (!writeObj(o.obj, {v}, {"decoded"}, error)) {
            std::fprintf(stderr, "kova mesh decode: %s: %s\n", o.obj.c_str(), error.c_str());
            status = 1;
        }
    }
    if (!o.png.empty()) {
        std::string error;
        if (writeVoxelPicture(o.png, {v}, o.wire, error)) {
            std::printf("wrote %s\n", o.png.c_str());
        } else {
            std::fprintf(stderr, "kova mesh decode: %s\n", error.c_str());
            status = 1;
        }
    }
    // Comes last because both writers read the voxel.
    file.releaseVoxel(v, nullptr);
    return status;
}

} // namespace kovatool
