// libFuzzer harness: compile from file of a precompiled program built from the fuzzer's bytes.
// The first byte picks the form: bit 0 a blob serialised from the rest as its source (bit 1
// compressed, then one byte flipped where byte 2 says, when bit 2 is set), else the rest
// written after the magic as it is, for the checks of every field.
#include "platform/kova/glsl/glsl_blob.h"
#include "platform/kova/glsl/glsl_core.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string bytes;
    if (mode & 1) {
        std::vector<std::uint8_t> blob;
        if (!KUtils::writeGlslBlob({1, "max_", rest}, (mode & 2) != 0, blob))
            return 0;
        bytes.assign(blob.begin(), blob.end());
        if ((mode & 4) && !bytes.empty())
            bytes[data[1] % bytes.size()] ^= static_cast<char>(0x5a);
    } else {
        bytes = std::string(KUtils::kGlslBlobMagic) + rest;
    }
    const int fd = memfd_create("pfrag", 0);
    if (fd < 0)
        return 0;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    KUtils::GlslCore* core = KUtils::queryGlslCore();
    KUtils::GlslCompileOptions options;
    options.backendKind = data[1] % 3;
    const KUtils::GlslCompileResult result = core->compileFromFile(path, options);
    if (result.success) {
        KUtils::GlslUniformIterator* it = result.program->uniforms();
        while (it->next()) {
        }
        it->release();
        result.program->release();
    } else if (result.error.code() == 0) {
        __builtin_trap();
    }
    core->release();
    close(fd);
    return 0;
}
