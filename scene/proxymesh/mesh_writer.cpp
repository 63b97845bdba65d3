// The kvmesh writer of every MeshInterface: the one-frame save and the incremental writer.
// Every operation stops at the first failed write, seek or voxel and reports it.
#include "scene/proxymesh/mesh_file.h"

#include <cstring>

namespace KUtils {

namespace {

const char kSaveFunction[] = "MeshInterface::saveToStream";
const char kWriterFunction[] = "MeshInterface::beginWrite";

// The copies fill bytes 0 to 7 with the offset, 8 to 19 and 20 to 31 with the box corners and 32
// to 35 with the flags, so no struct padding reaches the file. beginWrite reads such records back
// through decodeVoxelRecord, so the two layouts must change together.
ErrorCode writeRecord(PStream& stream, uint64_t offset, const Box& box, uint32_t flags) {
    unsigned char bytes[kVoxelRecordSize];
    std::memcpy(bytes, &offset, 8);
    std::memcpy(bytes + 8, box.min, 12);
    std::memcpy(bytes + 20, box.max, 12);
    std::memcpy(bytes + 32, &flags, 4);
    return stream.WriteBuffer(bytes, kVoxelRecordSize);
}

// Header and the zeroed table-offset field; field receives its position.
ErrorCode writeStart(PStream& stream, int64_t& field) {
    ErrorCode e = writeHeader(stream);
    if (e.isSuccess()) {
        // The position is kept because the table comes after the voxels: its offset is unknown
        // here, and patchTableOffset returns to this field once it is.
        field = stream.Tell();
        const uint64_t zero = 0;
        e = stream.WriteBuffer(&zero, 8);
    }
    return e;
}

// Seeks to the table-offset field, writes offset there and comes back to offset.
ErrorCode patchTableOffset(PStream& stream, int64_t field, int64_t offset) {
    ErrorCode e = stream.Seek(field);
    if (e.isSuccess()) {
        const uint64_t value = uint64_t(offset);
        e = stream.WriteBuffer(&value, 8);
    }
    if (e.isSuccess()) {
        e = stream.Flush();
    }
    if (e.isSuccess()) {
        // endWrite depends on this last seek, since it writes its table right after the call.
        // saveToStream calls this after its table, so a successful save leaves the stream at the
        // table's start, not at its end.
        e = stream.Seek(offset);
    }
    return e;
}

} // namespace

bool MeshInterface::saveToStream(PStream& stream) {
    ErrorCode ignored;
    return saveToStream(stream, ignored);
}

bool MeshInterface::saveToStream(PStream& stream, ErrorCode& error) {
    int64_t field = 0;
    error = writeStart(stream, field);
    const int n = getNumVoxels();
    std::vector<uint64_t> offsets;
    for (int i = 0; i < n && error.isSuccess(); ++i) {
        // The offset is taken before the save, so offsets[i] is the absolute position of voxel i's
        // first byte and pairs with record i below.
        offsets.push_back(uint64_t(stream.Tell()));
        MeshVoxel* v = getVoxelByIndex(i, nullptr);
        if (!v) {
            error = ErrorCode(kSaveFunction, -1, "Voxel %d could not be loaded", i);
            break;
        }
        error = v->save(stream);
        // A voxel that was got is released whether its save worked or not; only the null case
        // above has nothing to release.
        releaseVoxel(v, nullptr);
    }
    if (error.isError()) {
        return false;
    }
    const int64_t table = stream.Tell();
    const uint32_t count = uint32_t(n);
    // The table is one count and its records, with no end marker. beginWrite tells such a file
    // from an incremental one by the missing marker.
    error = stream.WriteBuffer(&count, 4);
    for (int i = 0; i < n && error.isSuccess(); ++i) {
        Box box;
        getVoxelBBox(box, i);
        error = writeRecord(stream, offsets[size_t(i)], box, getVoxelFlags(i));
    }
    if (error.isSuccess()) {
        // The field is patched last, so it stays zero unless every voxel and record was written.
        error = patchTableOffset(stream, field, table);
    }
    return error.isSuccess();
}

bool MeshInterface::saveToFile(const char* path) {
    ErrorCode ignored;
    return saveToFile(path, ignored);
}

bool MeshInterface::saveToFile(const char* path, ErrorCode& error) {
    PFileStream stream;
    error = stream.Create(path, 0);
    if (error.isError()) {
        return false;
    }
    const bool saved = saveToStream(stream, error);
    ErrorCode closed = stream.Close();
    // The stream is closed in either case, but a close error is reported only when the save
    // worked, so it never hides the first failure.
    if (saved && closed.isError()) {
        error = closed;
    }
    return error.isSuccess();
}

kvmeshWriter* MeshInterface::beginWrite(PStream& stream, bool append) {
    ErrorCode ignored;
    return beginWrite(stream, append, ignored);
}

// The writer keeps a pointer to the stream, which must live until endWrite. The caller owns the
// returned writer and gives it back through endWrite; on failure the writer is freed here and null
// is returned.
kvmeshWriter* MeshInterface::beginWrite(PStream& stream, bool append, ErrorCode& error) {
    auto writer = std::make_unique<kvmeshWriter>();
    writer->stream = &stream;
    if (!append) {
        error = writeStart(stream, writer->tableField);
        if (error.isError()) {
            return nullptr;
        }
        // writeVoxel appends to frames.back(), so a writer needs one frame from the start.
        writer->frames.emplace_back();
        return writer.release();
    }
    error = stream.Seek(0);
    if (error.isSuccess()) {
        error = readHeader(stream);
    }
    if (error.isError()) {
        return nullptr;
    }
    writer->tableField = stream.Tell();
    uint64_t table = 0;
    error = readTableOffsetAndSeekTo(stream, table);
    if (error.isError()) {
        return nullptr;
    }
    writer->frames.emplace_back();
    std::vector<unsigned char> raw;
    // Frames are read until a count cannot be read or is 0. A marker count of 0 opens a new frame,
    // so frames of 2 voxels plus one appended voxel give 2 and 1. A one-frame save has no marker,
    // the read fails at its end, and the voxel joins the old frame, giving 3.
    for (bool first = true;; first = false) {
        uint32_t count = 0;
        if (readFrameCount(stream, count).isError()) {
            break;
        }
        if (!first) {
            writer->frames.emplace_back();
        }
        if (count == 0) {
            break;
        }
        // The count is checked against the bytes left before any entry is made for it.
        error = readFrameRecordBytes(stream, count, "", raw);
        if (error.isError()) {
            error.addError(kWriterFunction, error.getCode(),
                           "Error reading the table to append to");
            return nullptr;
        }
        std::vector<kvmeshWriter::Entry>& frame = writer->frames.back();
        frame.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const VoxelRecord r = decodeVoxelRecord(raw.data() + size_t(i) * kVoxelRecordSize);
            frame[i].offset = r.offset;
            std::memcpy(frame[i].box.min, r.boxMin, 12);
            std::memcpy(frame[i].box.max, r.boxMax, 12);
            frame[i].flags = r.flags;
        }
    }
    // New voxels are written over the old table, whose entries now live in the writer. endWrite
    // has to run to store them again behind the new voxels.
    error = stream.Seek(int64_t(table));
    if (error.isError()) {
        return nullptr;
    }
    return writer.release();
}

bool MeshInterface::writeVoxel(MeshVoxel* voxel, const Box& box, uint32_t flags,
                               kvmeshWriter* writer) {
    ErrorCode ignored;
    return writeVoxel(voxel, box, flags, writer, ignored);
}

bool MeshInterface::writeVoxel(MeshVoxel* voxel, const Box& box, uint32_t flags,
                               kvmeshWriter* writer, ErrorCode& error) {
    if (!writer) {
        error = ErrorCode("MeshInterface::writeVoxel", -1, "No writer");
        return false;
    }
    if (!voxel) {
        error = ErrorCode("MeshInterface::writeVoxel", -1, "No voxel to write");
    } else {
        kvmeshWriter::Entry entry;
        entry.box = box;
        entry.flags = flags;
        entry.offset = uint64_t(writer->stream->Tell());
        error = voxel->save(*writer->stream);
        if (error.isSuccess()) {
            // The entry is added only after a complete save, so the table never points to a voxel
            // that failed.
            writer->frames.back().push_back(entry);
        }
    }
    // Only the first failure is kept. Later calls may still succeed, but endWrite will report this
    // one.
    if (error.isError() && writer->error.isSuccess()) {
        writer->error = error;
    }
    return error.isSuccess();
}

bool MeshInterface::nextFrame(kvmeshWriter* writer) {
    if (!writer) {
        return false;
    }
    writer->frames.emplace_back();
    return true;
}

bool MeshInterface::endWrite(kvmeshWriter* writer) {
    ErrorCode ignored;
    return endWrite(writer, ignored);
}

// Takes ownership at once, so the writer is deleted on every path, failures included, and must not
// be used afterwards.
bool MeshInterface::endWrite(kvmeshWriter* writer, ErrorCode& error) {
    std::unique_ptr<kvmeshWriter> owned(writer);
    if (!writer) {
        error = ErrorCode("MeshInterface::endWrite", -1, "No writer");
        return false;
    }
    PStream& stream = *writer->stream;
    const int64_t table = stream.Tell();
    error = stream.Flush();
    if (error.isSuccess()) {
        // Unlike saveToStream, this patches the field before the table is written, and the seek
        // back puts the stream where the table starts.
        error = patchTableOffset(stream, writer->tableField, table);
    }
    for (size_t f = 0; f < writer->frames.size() && error.isSuccess(); ++f) {
        const auto& frame = writer->frames[f];
        const uint32_t count = uint32_t(frame.size());
        error = stream.WriteBuffer(&count, 4);
        for (size_t i = 0; i < frame.size() && error.isSuccess(); ++i) {
            error = writeRecord(stream, frame[i].offset, frame[i].box, frame[i].flags);
        }
    }
    if (error.isSuccess()) {
        const uint32_t end = 0;
        error = stream.WriteBuffer(&end, 4);
    }
    if (error.isSuccess()) {
        error = stream.Flush();
    }
    if (error.isSuccess() && writer->error.isError()) {
        error = writer->error; // an earlier voxel failed: the file lacks it
    }
    return error.isSuccess();
}

} // namespace KUtils
