// kova mesh convert: OBJ files to a kvmesh proxy (one frame each, optionally appended), a
// kvmesh proxy copied (one frame or all), or a proxy frame written as OBJ.
#include "core/pstream.h"
#include "scene/alembic/alembic_mesh_file.h"
#include "scene/proxymesh/mesh_file.h"
#include "tools/kova/mesh/mesh_commands.h"
#include "tools/kova/mesh/mesh_obj.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// Returns 1 so that a caller can print the message and leave with the failing exit status in one
// statement.
int fail(const std::string& file, const std::string& message) {
    std::fprintf(stderr, "kova mesh convert: %s: %s\n", file.c_str(), message.c_str());
    return 1;
}

int fail(const std::string& file, const ErrorCode& e) {
    return fail(file, std::string(e.toCharString().c_str()));
}

// Prints "wrote OUT: F frames, V voxels" from the written file itself.
int report(const std::string& out) {
    // Reopening the output means the counts come from what a reader finds, and a file that cannot
    // be read back fails the command. After an append they include the frames that were there
    // before.
    DefMeshFile written;
    ErrorCode e = written.init(out.c_str());
    if (e.isError()) {
        return fail(out, e);
    }
    int voxels = 0;
    for (int f = 0; f < written.getNumFrames(); ++f) {
        // The voxel count belongs to the selected frame, so the frame is set before asking: three
        // frames of 5 voxels print 15.
        written.setCurrentFrame(float(f));
        voxels += written.getNumVoxels();
    }
    std::printf("wrote %s: %d frames, %d voxels\n", out.c_str(), written.getNumFrames(), voxels);
    return 0;
}

// Builds one frame per input, then saves a lone new frame directly or drives the writer by hand
// for several frames or an append.
int objToKvmesh(const MeshConvertOptions& o) {
    // Every input is read before anything is written.
    std::vector<std::vector<BuiltVoxel>> frames;
    for (const std::string& in : o.inputs) {
        // runMeshConvert looked at the first input only, so this catches a later one of another
        // kind.
        if (!isObjPath(in)) {
            return fail(in, "several inputs must all be OBJ files");
        }
        ObjMesh mesh;
        std::string error;
        if (!readObj(in, mesh, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        frames.push_back(buildVoxels(mesh, o.voxelFaces, o.previewFaces));
    }
    ErrorCode e;
    // A single fresh frame needs no frame stepping; the source takes over its voxels, and frames
    // is not used again on this path.
    if (frames.size() == 1 && !o.append) {
        VoxelListSource source(std::move(frames[0]));
        if (!source.saveToFile(o.output.c_str(), e)) {
            return fail(o.output, e);
        }
        return report(o.output);
    }
    PFileStream stream;
    // An append opens the existing output for reading as well as writing and passes the same flag
    // to beginWrite; otherwise the file is created.
    if (o.append) {
        e = stream.Open(o.output.c_str(), KovaOS::GENERIC_READ | KovaOS::GENERIC_WRITE,
                        KovaOS::FILE_SHARE_READ, PFileStream::kModeReadWrite);
    } else {
        e = stream.Create(o.output.c_str(), 0);
    }
    if (e.isError()) {
        return fail(o.output, e);
    }
    // This source is empty and serves for its writer methods alone; the voxels come from frames,
    // which keeps owning them while they are written.
    VoxelListSource writerSource({});
    kvmeshWriter* writer = writerSource.beginWrite(stream, o.append, e);
    if (!writer) {
        return fail(o.output, e);
    }
    bool ok = true;
    for (size_t f = 0; f < frames.size() && ok; ++f) {
        // Steps between frames, not before the first: three inputs make two calls.
        if (f > 0) {
            writerSource.nextFrame(writer);
        }
        for (BuiltVoxel& v : frames[f]) {
            ok = writerSource.writeVoxel(v.voxel.get(), v.box, v.flags, writer, e);
            if (!ok) {
                break;
            }
        }
    }
    // The writer is ended even after a failed voxel, with an error of its own, so that the first
    // failure stays in e and is the one printed.
    ErrorCode ended;
    const bool closed = writerSource.endWrite(writer, ended);
    if (ok && !closed) {
        e = ended;
    }
    if (!ok || !closed) {
        return fail(o.output, e);
    }
    // Closed before report() opens the same path again, and a failed close counts as a failed
    // write.
    e = stream.Close();
    if (e.isError()) {
        return fail(o.output, e);
    }
    return report(o.output);
}

// Reads one input through MeshFile and takes one of three routes: OBJ text, the selected frame, or
// a loop over the frames.
int copyKvmesh(const MeshConvertOptions& o) {
    if (o.inputs.size() != 1) {
        return fail(o.output, "a kvmesh input is copied alone");
    }
    const std::string& in = o.inputs[0];
    // Comes before createMeshFile so that Alembic files are among the kinds it can pick from.
    registerAlembicMeshFiles();
    std::unique_ptr<MeshFile> file(createMeshFile(in.c_str()));
    // A null file becomes an error here, so init is not called through it and both cases share one
    // exit.
    ErrorCode e = file ? file->init(in.c_str()) : ErrorCode("kova mesh convert", -1, "No input");
    if (e.isError()) {
        return fail(in, e);
    }
    // Prints errors the file reports while voxels load. It keeps a reference to the name, which
    // lives in the options for the whole call.
    class Sink : public MeshErrorSink {
    public:
        explicit Sink(const std::string& name) : m_name(name) {}
        void reportError(const ErrorCode& error) override { fail(m_name, error); }

    private:
        const std::string& m_name;
    } sink(in);
    file->setErrorSink(&sink);

    if (isObjPath(o.output)) {
        file->setCurrentFrame(o.frame);
        std::vector<const MeshVoxel*> voxels;
        std::vector<MeshVoxel*> held;
        std::vector<std::string> names;
        bool ok = true;
        for (int i = 0; i < file->getNumVoxels(); ++i) {
            const uint32_t flags = file->getVoxelFlags(i);
            // Preview voxels are left out even when they carry the mesh flag, so the OBJ does not
            // hold the same surface twice.
            if (!(flags & kVoxelMesh) || (flags & kVoxelPreview)) {
                continue;
            }
            MeshVoxel* v = file->getVoxelByIndex(i, nullptr);
            // Stops without a message of its own; what the file reports goes through the sink.
            if (!v) {
                ok = false;
                break;
            }
            // The same pointer goes into two lists: writeObj takes const voxels, releaseVoxel a
            // mutable one. The voxels stay held until the OBJ is written.
            held.push_back(v);
            voxels.push_back(v);
            // Uses the index in the source file, so names can have gaps: voxel 0, voxel 2.
            names.push_back("voxel " + std::to_string(i));
        }
        std::string error;
        if (ok && !writeObj(o.output, voxels, names, error)) {
            fail(o.output, error);
            ok = false;
        }
        // Runs on failure too, so voxels loaded before the failing one are released.
        for (MeshVoxel* v : held) {
            file->releaseVoxel(v, nullptr);
        }
        if (!ok) {
            return 1;
        }
        // report() reads kvmesh files, so the OBJ route prints its own line.
        std::printf("wrote %s: 1 frames, %zu voxels\n", o.output.c_str(), voxels.size());
        return 0;
    }
    if (!o.allFrames) {
        file->setCurrentFrame(o.frame);
        if (!file->saveToFile(o.output.c_str(), e)) {
            return fail(o.output, e);
        }
        return report(o.output);
    }
    PFileStream stream;
    e = stream.Create(o.output.c_str(), 0);
    if (e.isError()) {
        return fail(o.output, e);
    }
    kvmeshWriter* writer = file->beginWrite(stream, false, e);
    if (!writer) {
        return fail(o.output, e);
    }
    bool ok = true;
    for (int f = 0; f < file->getNumFrames() && ok; ++f) {
        // Selects the frame to read from, while nextFrame moves the writer on; both must step
        // together.
        file->setCurrentFrame(float(f));
        if (f > 0) {
            file->nextFrame(writer);
        }
        for (int i = 0; i < file->getNumVoxels() && ok; ++i) {
            MeshVoxel* v = file->getVoxelByIndex(i, nullptr);
            if (!v) {
                // Sets e itself, because the shared exit below prints e.
                e = ErrorCode("kova mesh convert", -1, "Voxel %d:%d could not be loaded", f, i);
                ok = false;
                break;
            }
            Box box;
            ok = file->writeVoxel(v, file->getVoxelBBox(box, i), file->getVoxelFlags(i), writer, e);
            // Released after the write and whatever its result, so this route holds one voxel at a
            // time.
            file->releaseVoxel(v, nullptr);
        }
    }
    ErrorCode ended;
    const bool closed = file->endWrite(writer, ended);
    if (ok && !closed) {
        e = ended;
    }
    stream.Close();
    if (!ok || !closed) {
        return fail(o.output, e);
    }
    return report(o.output);
}

} // namespace

// The first input's kind chooses the route. Inputs must not be empty, which convert() ensures.
int runMeshConvert(const MeshConvertOptions& o) {
    if (isObjPath(o.inputs[0])) {
        if (isObjPath(o.output)) {
            return fail(o.output, "an OBJ input is written as kvmesh");
        }
        return objToKvmesh(o);
    }
    return copyKvmesh(o);
}

} // namespace kovatool
