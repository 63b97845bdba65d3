// libFuzzer harness: one kvmesh voxel block loaded from the fuzzer's bytes (the first byte
// chooses the detail value and the decode switch), then saved again.
#include "core/pstream.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <cstdint>
#include <vector>

namespace {

// A stream that takes every write and keeps nothing.
class NullStream : public KUtils::PStream {
public:
    KUtils::ErrorCode Open() override { return {}; }
    KUtils::ErrorCode Close() override { return {}; }
    KUtils::ErrorCode Flush() override { return {}; }
    KUtils::ErrorCode Write(const void*, int size, int& written) override {
        written = size;
        m_at += size;
        return {};
    }
    KUtils::ErrorCode WriteBuffer(const char*) override { return {}; }
    KUtils::ErrorCode Read(void*, int, int& read) override {
        read = 0;
        return {};
    }
    KUtils::ErrorCode Seek(int64_t position) override {
        m_at = position;
        return {};
    }
    KUtils::ErrorCode SeekOff(int64_t offset) override { return Seek(m_at + offset); }
    KUtils::ErrorCode SeekEnd(int64_t offset) override { return Seek(m_at + offset); }
    int64_t GetSize() override { return m_at; }
    int64_t Tell() override { return m_at; }
    bool IsEof() override { return true; }
    int GetOpenCount() override { return 1; }

private:
    int64_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 24)) {
        return 0;
    }
    std::vector<char> bytes(data + 1, data + size);
    KUtils::PBufStream in;
    in.SetBuffer(bytes.data(), int(bytes.size()));
    KUtils::MeshVoxel voxel;
    voxel.detail = float(data[0] & 0x7F) * 0.25f;
    if (voxel.load(in, 0.5f, data[0] >> 7, 1.0f, 0).isSuccess()) {
        NullStream out;
        voxel.save(out);
    }
    return 0;
}
