// libFuzzer harness: a texture file from the fuzzer (a TIFF, or an OpenEXR file when it starts
// with that format's magic) loaded by the buffer factory as the renderer loads textures, with a
// tile cache, so tiled files go through the file-backed buffers: the header, the levels and a
// few texel lookups per level, each loading its tile. A small cache budget makes tiles unload
// and load again. Every input must end in an error or a texture.
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/bmp_float_buf.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Files {
    std::string dir;
    Files() {
        char pattern[] = "/tmp/kova-texture-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) {
            std::abort();
        }
        dir = made;
    }
    ~Files() { rmdir(dir.c_str()); }
};

const std::string& folder() {
    static Files files;
    return files.dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    static const uint8_t kExrMagic[4] = {0x76, 0x2f, 0x31, 0x01};
    const bool exr = size >= 4 && std::memcmp(data, kExrMagic, 4) == 0;
    const std::string path = folder() + (exr ? "/input.exr" : "/input.tif");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size)) {
        std::abort();
    }
    std::fclose(f);
    {
        KUtils::TileCache cache(uint64_t(1) << 20);
        KUtils::BitmapBufferParams params;
        params.tileCache = &cache;
        std::unique_ptr<KUtils::MipMapBmpFloatBuf> buffer(
            KUtils::createBitmapBuffer(path.c_str(), params));
        if (buffer) {
            const KUtils::ErrorCode e = buffer->load(path.c_str(), nullptr, nullptr, nullptr, 0);
            if (!e.isError()) {
                buffer->buildMipmaps(1);
                const int levels = buffer->getNumLevels();
                for (int l = 0; l < levels && l < 32; ++l) {
                    for (int i = 0; i < 4; ++i) {
                        for (int j = 0; j < 4; ++j) {
                            const KUtils::TexUV uv{(float(i) + 0.5f) / 4.0f,
                                                   (float(j) + 0.5f) / 4.0f};
                            buffer->lookupAtLevel(uv, l, 0);
                        }
                    }
                    cache.collect();
                }
                buffer->lookupLevel0Tiled(KUtils::TexUV{0.5f, 0.5f});
            }
        }
        buffer.reset();
        cache.collect();
    }
    unlink(path.c_str());
    return 0;
}
