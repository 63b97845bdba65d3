// The renderer core's GLSL compiler: compiles a fragment shader (source text, a file, or a
// precompiled program) for one execution back-end kind and answers what a program holder and a
// plug-in ask of the compiled program before it runs: its uniforms with their layout, flags and
// default values, its result kind, its serialised form and the interpreter's image, which every
// program carries whatever its kind; `specialise` answers none until the compiled back ends
// exist. README.md gives the result codes, the type codes and flags, the colour pragma, the
// serialised layout and the image.
//
// Compiles may run on any thread, one compile per thread at a time; a compiled program and its
// iterators belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KUtils {

class RenderSequenceData;

// The result of a compile or of serialising: code 0 success, else one of the codes below with
// its message.
class GlslResult {
public:
    enum Code : int {
        kSuccess = 0,
        kCompileError = 1,   // glslang's info log
        kCannotRead = 2,     // "cannot read file 'PATH': REASON"
        kUnsupported = 3,    // "unsupported: WHAT"
        kBadPrecompiled = 4, // "not a precompiled program: WHAT"
        kLimit = 5,          // a size or nesting limit
    };

    GlslResult() = default;
    GlslResult(int code, std::string message) : code_(code), message_(std::move(message)) {}

    int code() const { return code_; }
    explicit operator bool() const { return code_ == kSuccess; }
    const char* what() const { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    int code_ = kSuccess;
    std::string message_;
};

// An extra native the renderer offers to GLSL programs. The fields after the function address
// are this core's: the name the program calls and its GLSL prototype, and what the renderer
// wants passed back.
struct VmNativeFunctionInfo_t {
    const char* name = nullptr;
    const char* prototype = nullptr;
    void* function = nullptr;
    void* userData = nullptr;
};

// The renderer object's interface with its extra natives (bound by a later increment).
class SequenceDataGlslExtender {
public:
    static constexpr int kInterfaceId = 2012112601;

    virtual int countFunctions() = 0;
    virtual VmNativeFunctionInfo_t** getFunctions() = 0;

protected:
    ~SequenceDataGlslExtender() = default;
};

// The back-end kinds a program is compiled for.
enum GlslBackendKind : int {
    kGlslInterpreter = 0,
    kGlslCompiledX86 = 1,
    kGlslCompiledPtx = 2,
};

// The options of a compile, in the renderer core's order.
struct GlslCompileOptions {
    int backendKind = kGlslCompiledX86;
    SequenceDataGlslExtender* extender = nullptr; // may be null
    const char* nativePrefix = nullptr;           // may be null
    int reserved = 0;                             // must be 0
};

// What specialise answers: the native entry point of a program specialised for one frame's
// uniform values.
class GlslSpecialisation {
public:
    virtual void release() = 0;
    virtual void* entryPoint() const = 0;

protected:
    ~GlslSpecialisation() = default;
};

// Handle of an iterator position: 0 before the first uniform, n + 1 at the n-th.
using GlslUniformHandle = std::uintptr_t;

// Uniform flags.
enum GlslUniformFlag : std::uint32_t {
    kGlslUniformSettable = 0x1 | 0x8, // bits 0 and 3: a user uniform the owner sets
    kGlslUniformColor = 0x10,         // bit 4: named by "#pragma kova uniform NAME color"
    kGlslUniformResource = 0x200,     // bit 9: a sampler
};

// GLSL type codes of the interpreter; struct uniforms have codes 0 and up (their index in the
// program's type list).
enum GlslTypeCode : int {
    kGlslBool = -100,
    kGlslInt = -99,
    kGlslFloat = -98,
    kGlslVec2 = -97,
    kGlslVec3 = -96,
    kGlslVec4 = -95,
    kGlslIvec2 = -94,
    kGlslIvec3 = -93,
    kGlslIvec4 = -92,
    kGlslBvec2 = -91,
    kGlslBvec3 = -90,
    kGlslBvec4 = -89,
    kGlslMat2 = -88,
    kGlslMat3 = -87,
    kGlslMat4 = -86,
    kGlslSampler1D = -85,
    kGlslSampler2D = -84,
    kGlslSampler3D = -83,
    kGlslSamplerCube = -82,
    kGlslSampler1DShadow = -81,
    kGlslSampler2DShadow = -80,
    kGlslSampler2DRect = -79,
    kGlslSampler2DRectShadow = -78,
};

// The largest uniform in bytes: the interpreter keeps a uniform's value inline in 68 bytes.
constexpr std::uint32_t kGlslMaxUniformBytes = 68;
// The largest source (text or file) and the deepest nesting the core accepts.
constexpr std::size_t kGlslMaxSourceBytes = 16777216;
constexpr int kGlslMaxNesting = 256;

// Walks a program's user uniforms in declaration order. Starts before the first: call next().
class GlslUniformIterator {
public:
    virtual bool next() = 0; // false at the end
    virtual GlslUniformHandle handle() const = 0;
    virtual bool seek(GlslUniformHandle handle) = 0; // false (position kept) for a bad handle
    virtual const char* name() const = 0;
    virtual int typeCode() const = 0;
    virtual std::uint32_t byteSize() const = 0;
    virtual int arrayLength() const = 0; // 0 for a non-array
    virtual std::uint32_t flags() const = 0;
    virtual void* dataPointer() const = 0;
    // The first min(16, byte size) bytes of the initialiser in the packed layout, the rest 0.
    virtual const std::uint8_t* defaultValue() const = 0;
    virtual void release() = 0;

protected:
    ~GlslUniformIterator() = default;
};

// A program's serialised form, or why there is none.
struct GlslSerialised {
    GlslResult result;
    std::vector<std::uint8_t> bytes;

    const std::uint8_t* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
};

// A compiled program. Its iterators must be released before it.
class GlslProgram {
public:
    virtual void release() = 0;
    virtual const void* image() const = 0;   // the interpreter's program image
    virtual int target() const = 0;          // the back-end kind (2: PTX)
    virtual std::uint32_t flags() const = 0; // bit 0: no uniform, no per-frame specialisation
    virtual GlslSpecialisation* specialise(int zero, std::uint32_t flags, std::uint32_t uniformHash,
                                           RenderSequenceData* sequence) = 0;
    virtual GlslUniformIterator* uniforms() const = 0; // a new iterator
    virtual int passThrough1() const = 0;
    virtual int passThrough2() const = 0;
    virtual bool ready() const = 0; // it has an image
    virtual GlslSerialised serialise(bool compress) const = 0;
    virtual int resultKind() const = 0; // 2: it returns closures (calls brdf_kv_ functions)
    virtual const std::vector<std::string>& warnings() const = 0;

    static constexpr std::uint32_t kNoSpecialisation = 0x1;
    static constexpr int kResultColor = 0;
    static constexpr int kResultClosures = 2;

protected:
    ~GlslProgram() = default;
};

// A compile's answer: success with a program (the caller releases it), or the error.
struct GlslCompileResult {
    std::uint8_t success = 0;
    GlslProgram* program = nullptr;
    GlslResult error;
};

// The process-wide compiler. Each queryGlslCore() is balanced by one release().
class GlslCore {
public:
    virtual GlslCompileResult compileFromSource(std::string_view text,
                                                const GlslCompileOptions& options) = 0;
    virtual GlslCompileResult compileFromFile(const char* path,
                                              const GlslCompileOptions& options) = 0;
    virtual void release() = 0;

protected:
    ~GlslCore() = default;
};

GlslCore* queryGlslCore();
// Queries not yet released (for tests).
int glslCoreQueryCount();

} // namespace KUtils
