/*
 * Provides the compiler object, the programs it produces and the iterators over their uniforms.
 * Source text, plain files and precompiled files all end in glsl_detail::compileSource, which
 * fills a ProgramData; answer() then moves that into a new Program or passes on the error. A blob
 * is only unpacked to its source and compiled again. Programs and iterators are heap objects that
 * end through release(), and an iterator refers to its program's data, so it must not be used
 * after the program is released. The core is a single static object whose release() only lowers a
 * counter.
 */
#include "platform/kova/glsl/glsl_core.h"

#include "platform/kova/glsl/glsl_blob.h"
#include "platform/kova/glsl/glsl_image.h"
#include "platform/kova/glsl/glsl_program_impl.h"
#include "platform/kova/glsl/glsl_source.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace KUtils {

namespace {

using glsl_detail::ProgramData;
using glsl_detail::Uniform;

class Program;

class UniformIterator final : public GlslUniformIterator {
public:
    explicit UniformIterator(const ProgramData& data) : data_(data) {}

    // Positions count from 1, with 0 before the first uniform. With two uniforms the calls give
    // true, true, false, and the position then stays on the second, so the accessors still answer
    // for the last uniform after a loop has ended.
    bool next() override {
        if (position_ >= data_.uniforms.size())
            return false;
        ++position_;
        return position_ <= data_.uniforms.size();
    }
    GlslUniformHandle handle() const override { return position_; }
    // Accepts 0, which goes back before the first uniform, up to the number of uniforms. A refused
    // handle leaves the position unchanged.
    bool seek(GlslUniformHandle handle) override {
        if (handle > data_.uniforms.size())
            return false;
        position_ = handle;
        return true;
    }
    const char* name() const override {
        const Uniform* u = current();
        return u != nullptr ? u->name.c_str() : nullptr;
    }
    int typeCode() const override {
        const Uniform* u = current();
        return u != nullptr ? u->typeCode : 0;
    }
    std::uint32_t byteSize() const override {
        const Uniform* u = current();
        return u != nullptr ? u->byteSize : 0;
    }
    int arrayLength() const override {
        const Uniform* u = current();
        return u != nullptr ? u->arrayLength : 0;
    }
    std::uint32_t flags() const override {
        const Uniform* u = current();
        return u != nullptr ? u->flags : 0;
    }
    // A value lives in one of two places: inside the image for an interpreter program that has
    // one, otherwise in the program's storage at the uniform's offset. The data is held as const,
    // hence the casts, but the caller may write through the pointer, and the write lands in the
    // program that other iterators see too.
    void* dataPointer() const override {
        const Uniform* u = current();
        if (u == nullptr)
            return nullptr;
        // An interpreter program's machine reads the value kept inline in the image's
        // descriptor, so a write there reaches its next run.
        if (data_.kind == kGlslInterpreter && !data_.image.empty()) {
            auto* image = reinterpret_cast<std::uint8_t*>(
                const_cast<glsl_detail::StorageCell*>(data_.image.data()));
            // Relies on the descriptors standing in the same order as the uniforms: position 3
            // selects the descriptor at index 2.
            return image + data_.globalDescriptors + (position_ - 1) * glsl_image::at::kVarSizeOf +
                   glsl_image::at::kVarUniform;
        }
        auto* base = reinterpret_cast<std::uint8_t*>(
            const_cast<glsl_detail::StorageCell*>(data_.storage.data()));
        return base + u->storageOffset;
    }
    const std::uint8_t* defaultValue() const override {
        // Without a current uniform the caller gets sixteen zero bytes instead of null.
        static const std::uint8_t kNone[16] = {};
        const Uniform* u = current();
        return u != nullptr ? u->defaultValue.data() : kNone;
    }
    void release() override { delete this; }

private:
    // Private, so that neither delete nor a local variable compiles outside the class and
    // release() remains the way to end an iterator.
    ~UniformIterator() = default;

    // The uniform at the position; null before the first and past the last.
    const Uniform* current() const {
        if (position_ == 0 || position_ > data_.uniforms.size())
            return nullptr;
        return &data_.uniforms[position_ - 1];
    }

    // A reference, not a copy: the Program owning the data has to outlive the iterator.
    const ProgramData& data_;
    GlslUniformHandle position_ = 0;
};

class Program final : public GlslProgram {
public:
    explicit Program(ProgramData data) : data_(std::move(data)) {}

    void release() override { delete this; }
    const void* image() const override {
        // An empty image answers null, which is also how ready() tells that there is nothing to
        // run.
        return data_.image.empty() ? nullptr : data_.image.data();
    }
    int target() const override { return data_.kind; }
    std::uint32_t flags() const override { return data_.uniforms.empty() ? kNoSpecialisation : 0u; }
    GlslSpecialisation* specialise(int, std::uint32_t, std::uint32_t,
                                   RenderSequenceData*) override {
        return nullptr; // no entry points before the back ends exist
    }
    GlslUniformIterator* uniforms() const override { return new UniformIterator(data_); }
    int passThrough1() const override { return 0; }
    int passThrough2() const override { return 0; }
    bool ready() const override { return image() != nullptr; }
    GlslSerialised serialise(bool compress) const override {
        GlslSerialised out;
        // Only the kind, prefix and source go in; the image is left out. A failure is reported in
        // out.result, with bytes empty.
        out.result = writeGlslBlob({data_.kind, data_.prefix, data_.source}, compress, out.bytes);
        return out;
    }
    int resultKind() const override { return data_.resultKind; }
    const std::vector<std::string>& warnings() const override { return data_.warnings; }

    const ProgramData& data() const { return data_; }

private:
    ~Program() = default;

    ProgramData data_;
};

// On success data is moved from and the caller owns the new Program, to be ended with release().
// On failure data is left alone and only the error is set.
GlslCompileResult answer(GlslResult result, ProgramData& data) {
    GlslCompileResult out;
    if (!result) {
        out.error = std::move(result);
        return out;
    }
    out.success = 1;
    out.program = new Program(std::move(data));
    return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Queries minus releases, so it shows how many are outstanding. Relaxed order is enough because no
// other data is published through it.
std::atomic<int> gQueries{0};

class Core final : public GlslCore {
public:
    GlslCompileResult compileFromSource(std::string_view text,
                                        const GlslCompileOptions& options) override {
        ProgramData data;
        GlslResult result = glsl_detail::compileSource(text, options, data);
        return answer(std::move(result), data);
    }

    GlslCompileResult compileFromFile(const char* path,
                                      const GlslCompileOptions& options) override {
        std::string bytes;
        ProgramData data;
        // A file that can't be read returns its own error before its bytes are examined as a blob
        // or as text.
        if (GlslResult read = readGlslFile(path, bytes); !read)
            return answer(std::move(read), data);
        // A precompiled program is known by its magic, or by its name when the magic is lost.
        if (looksLikeGlslBlob(bytes) || endsWith(path, ".pfrag")) {
            GlslBlobContents contents;
            if (GlslResult blob = readGlslBlob(bytes, contents); !blob)
                return answer(std::move(blob), data);
            // The stored kind and prefix are informational: the options given now decide.
            GlslResult result = glsl_detail::compileSource(contents.source, options, data);
            return answer(std::move(result), data);
        }
        // Only plain files are normalised here; a blob's source goes to the compiler exactly as
        // stored.
        const std::string text = normaliseGlslFileText(bytes);
        GlslResult result = glsl_detail::compileSource(text, options, data);
        return answer(std::move(result), data);
    }

    // Doesn't delete, since queryGlslCore() hands out the same static object to each caller.
    void release() override { gQueries.fetch_sub(1, std::memory_order_relaxed); }
};

} // namespace

GlslCore* queryGlslCore() {
    // Built at the first query; C++ guarantees that concurrent first calls initialise it once.
    static Core core;
    gQueries.fetch_add(1, std::memory_order_relaxed);
    return &core;
}

int glslCoreQueryCount() {
    return gQueries.load(std::memory_order_relaxed);
}

namespace glsl_image {

std::string dumpProgram(const GlslProgram& program) {
    // Every GlslProgram is this file's Program.
    const ProgramData& data = static_cast<const Program&>(program).data();
    const auto* im = static_cast<const std::uint8_t*>(program.image());
    if (im == nullptr)
        return {};
    // Takes an offset from the start of the image, while u32 below takes a pointer, so it can also
    // read inside a descriptor or function record. Both copy the bytes, which needs no alignment.
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, im + at, 2);
        return unsigned(v);
    };
    auto u32 = [&](const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    std::string out;
    char line[512];
    // Read as signed, so that a negative entry index prints as such and not as a large number.
    std::int16_t entry;
    std::memcpy(&entry, im + at::kEntry, 2);
    std::uint64_t size;
    std::memcpy(&size, im + at::kImageSize, 8);
    std::snprintf(line, sizeof line,
                  "image version %u functions %u globals %u types %u entry %d size %llu\n",
                  u16(at::kVersion), u16(at::kFunctionCount), u16(at::kGlobalCount),
                  u32(im + at::kTypeCount), entry, static_cast<unsigned long long>(size));
    out += line;
    // Steps through the same descriptors that dataPointer() addresses. The names are not read from
    // the image but from globalNames, which needs an entry for each global counted there.
    const std::uint8_t* globals = im + data.globalDescriptors;
    for (unsigned i = 0; i < u16(at::kGlobalCount); ++i) {
        const std::uint8_t* d = globals + i * at::kVarSizeOf;
        std::int16_t type;
        std::memcpy(&type, d + at::kVarType, 2);
        std::snprintf(line, sizeof line, "global %u \"%s\" type %d flags 0x%X array %u size %u\n",
                      i, data.globalNames[i].c_str(), type, u32(d + at::kVarFlags),
                      u32(d + at::kVarArray), u32(d + at::kVarSize));
        out += line;
    }
    const std::uint8_t* const* table;
    // The image holds a real address here, of a table of record addresses. Copying 8 bytes into
    // each pointer assumes a 64-bit build.
    std::memcpy(&table, im + at::kFunctions, 8);
    for (unsigned i = 0; i < u16(at::kFunctionCount); ++i) {
        const std::uint8_t* rec;
        std::memcpy(&rec, table + i, 8);
        std::uint16_t params, locals;
        std::memcpy(&params, rec + at::kFnParams, 2);
        std::memcpy(&locals, rec + at::kFnLocals, 2);
        std::snprintf(line, sizeof line, "function %u \"%s\" params %u locals %u code %u+%u\n", i,
                      data.functionNames[i].c_str(), unsigned(params), unsigned(locals),
                      u32(rec + at::kFnCodeOffset), u32(rec + at::kFnCodeSize));
        out += line;
        // The disassembly of each function follows its own header line, one instruction string per
        // line.
        for (const std::string& l : disassemble(im, i))
            out += l + "\n";
    }
    return out;
}

} // namespace glsl_image

} // namespace KUtils
