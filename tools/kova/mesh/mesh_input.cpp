/*
 * Turns a path into one voxel that the caller owns. An OBJ file is read and built straight into a
 * voxel. Another path is opened through a mesh reader, which must turn out to be the kvmesh one;
 * the frame is selected, the voxel loaded, copied and given back, because the reader is gone on
 * return. Failures come back as false with a message, where the reader's own first error is
 * preferred to a general one.
 */
#include "tools/kova/mesh/mesh_input.h"
#include "scene/alembic/alembic_mesh_file.h"

#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_file.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "tools/kova/mesh/mesh_obj.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kovatool {

using namespace KUtils;

namespace {

// Keeps the reader's first load failure for the message.
class FirstError : public MeshErrorSink {
public:
    void reportError(const ErrorCode& error) override {
        // Empty text means that nothing was reported yet; later errors are dropped, as they are
        // often only consequences of the first.
        if (text.empty()) {
            text = error.toCharString().c_str();
        }
    }
    std::string text;
};

// A voxel of the caller's own: every channel an owned copy, in the same order.
std::unique_ptr<MeshVoxel> copyVoxel(const MeshVoxel& source) {
    auto copy = std::make_unique<MeshVoxel>();
    for (int i = 0; i < source.getNumChannels(); ++i) {
        const MeshChannel& c = source.channel(i);
        MeshChannel channel;
        // The ownership bit describes the source's memory, so it is not carried over. Memory is
        // requested only if the source has data, which keeps a channel that was not loaded without
        // any.
        channel.init(c.elementSize, c.elementCount, c.id, c.relatedId, c.flags & ~kChannelOwned,
                     c.data != nullptr);
        if (c.data && c.dataSize()) {
            std::memcpy(channel.data, c.data, size_t(c.dataSize()));
        }
        copy->addChannel(channel);
    }
    if (source.isSorted()) {
        copy->sortChannels();
    }
    return copy;
}

} // namespace

bool parseVoxelId(const std::string& text, int& frame, int& index) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    auto number = [](const std::string& t, int& out) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(t.c_str(), &end, 10);
        // strtol accepts an empty string as 0, so that is refused separately. "3:12" gives 3 and
        // 12, while "3:" and "1:2:3" fail. When only the second number is bad, frame has already
        // been overwritten.
        if (t.empty() || *end || errno || v < 0 || v > INT32_MAX) {
            return false;
        }
        out = int(v);
        return true;
    };
    return number(text.substr(0, colon), frame) && number(text.substr(colon + 1), index);
}

bool loadMeshInput(const std::string& path, int frame, int index, MeshInput& out,
                   std::string& error) {
    if (isObjPath(path)) {
        ObjMesh obj;
        std::string message;
        if (!readObj(path, obj, message)) {
            error = message;
            return false;
        }
        // frame and index play no part for an OBJ file.
        BuiltVoxel built = buildMeshVoxel(obj, {});
        out.voxel = std::move(built.voxel);
        out.name = obj.objects.empty() ? "voxel 0:0" : obj.objects.front();
        return true;
    }
    registerAlembicMeshFiles();
    std::unique_ptr<MeshFile> opened(createMeshFile(path.c_str()));
    if (!opened) {
        error = path + ": no file given";
        return false;
    }
    const ErrorCode e = opened->init(path.c_str());
    if (e.isError()) {
        error = path + ": " + e.toCharString().c_str();
        return false;
    }
    auto* file = dynamic_cast<DefMeshFile*>(opened.get());
    if (!file) {
        error = path + ": not a kvmesh file";
        return false;
    }
    FirstError sink;
    file->setErrorSink(&sink);
    file->setCurrentFrame(float(frame));
    if (file->getCurrentFrame() != frame || index >= file->getNumVoxels()) {
        error = path + ": no voxel " + std::to_string(frame) + ":" + std::to_string(index);
        return false;
    }
    MeshVoxel* voxel = file->getVoxelByIndex(index, nullptr);
    if (!voxel) {
        error = path + ": " + (sink.text.empty() ? "cannot load the voxel" : sink.text);
        return false;
    }
    // Must come before the release, after which the reader's voxel may no longer be used.
    out.voxel = copyVoxel(*voxel);
    file->releaseVoxel(voxel, nullptr);
    file->setErrorSink(nullptr);
    out.name = "voxel " + std::to_string(frame) + ":" + std::to_string(index);
    return true;
}

bool loadMeshDescription(const std::string& path, int frame, int index, MeshInput& out,
                         MeshVoxelMeshInfo& mesh, std::string& error) {
    if (!loadMeshInput(path, frame, index, out, error)) {
        return false;
    }
    mesh.loadFromVoxel(*out.voxel);
    if (mesh.getNumFaces() == 0) {
        error = path + ": empty mesh description";
        return false;
    }
    return true;
}

} // namespace kovatool
