// The front end on glslang: parse and type-check with TShader (its AST, no link, no SPIR-V),
// then reflect the user uniforms and find the closure calls.
#include "platform/kova/glsl/glsl_preamble.h"
#include "platform/kova/glsl/glsl_program_impl.h"
#include "platform/kova/glsl/glsl_source.h"

#include <glslang/Include/intermediate.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace KUtils::glsl_detail {

namespace {

// glslang's process-wide tables: made once, freed when the library is unloaded.
class GlslangProcess {
public:
    GlslangProcess() { glslang::InitializeProcess(); }
    ~GlslangProcess() { glslang::FinalizeProcess(); }
    GlslangProcess(const GlslangProcess&) = delete;
    GlslangProcess& operator=(const GlslangProcess&) = delete;
};

// The static object lives inside the lambda, so glslang is initialised at the first compile that
// reaches the parser and not at load time. call_once makes concurrent first compiles wait until
// that initialisation is done.
void ensureGlslang() {
    static std::once_flag once;
    std::call_once(once, [] { static GlslangProcess process; });
}

GlslResult unsupported(const std::string& what) {
    return {GlslResult::kUnsupported, "unsupported: " + what};
}

// Shared answer for each place that counts nesting: the syntax tree, the type layouts and the
// struct registration.
GlslResult tooDeep() {
    return {GlslResult::kLimit, "nesting deeper than " + std::to_string(kGlslMaxNesting)};
}

// "ERROR: 2 compilation errors.  No code generated."
bool isCountLine(std::string_view line) {
    constexpr std::string_view kStart = "ERROR: ";
    if (line.rfind(kStart, 0) != 0)
        return false;
    // At least one digit must follow the prefix and the fixed words must follow the digits.
    // "ERROR: 2 compilation errors." matches, while a diagnostic such as "ERROR: 0:12: ..." stops
    // at the colon after its first digit and is kept.
    std::size_t i = kStart.size();
    const std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    return i > digits && line.substr(i).rfind(" compilation errors.", 0) == 0;
}

// glslang's info log as the message: its lines as written, without the closing count line
// and the blank lines.
std::string logMessage(const char* log) {
    std::string out;
    std::string_view text(log == nullptr ? "" : log);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(0, end);
        // A last line without a newline gives end == text.size(), so end + 1 would go past the
        // view. The clamp keeps remove_prefix within its precondition and leaves an empty view
        // that ends the loop.
        text.remove_prefix(std::min(text.size(), end + 1));
        if (line.empty() || isCountLine(line))
            continue;
        if (!out.empty())
            out += '\n';
        out += line;
    }
    return out;
}

// Picks the warnings out of the same log that logMessage turns into an error text. The 9
// characters of "WARNING: " are cut off and the rest, location included, is kept.
std::vector<std::string> logWarnings(const char* log) {
    std::vector<std::string> out;
    std::string_view text(log == nullptr ? "" : log);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(text.size(), end + 1));
        if (line.rfind("WARNING: ", 0) == 0)
            out.emplace_back(line.substr(9));
    }
    return out;
}

// One pass over the tree with an explicit stack (deep trees must not exhaust the call stack):
// its depth, and whether any call goes to a closure.
struct TreeFacts {
    // The root counts as 1, so 0 means there was no tree.
    int depth = 0;
    bool callsClosure = false;
};

// The visiting order is free, because the results are only a maximum and a flag. Symbols and
// constants match no branch below and end their path as leaves. Depth counts tree nodes, so an
// expression with many nested operators adds to it just as blocks do.
TreeFacts examineTree(TIntermNode* root) {
    TreeFacts facts;
    std::vector<std::pair<TIntermNode*, int>> stack;
    if (root != nullptr)
        stack.emplace_back(root, 1);
    while (!stack.empty()) {
        // The pair is copied out before pop_back, since the pushes below reuse or reallocate the
        // stack's memory.
        auto [node, depth] = stack.back();
        stack.pop_back();
        facts.depth = std::max(facts.depth, depth);
        const auto push = [&](TIntermNode* child) {
            if (child != nullptr)
                stack.emplace_back(child, depth + 1);
        };
        if (auto* aggregate = node->getAsAggregate()) {
            // glslang's name for a call is the mangled one, with the parameter types after the
            // function name, so only the 8-character prefix is compared. The whole tree is
            // searched, so a call inside a function that main does not use counts too.
            if (aggregate->getOp() == glslang::EOpFunctionCall &&
                aggregate->getName().compare(0, 8, "brdf_kv_") == 0)
                facts.callsClosure = true;
            for (TIntermNode* child : aggregate->getSequence())
                push(child);
        } else if (auto* binary = node->getAsBinaryNode()) {
            push(binary->getLeft());
            push(binary->getRight());
        } else if (auto* unary = node->getAsUnaryNode()) {
            push(unary->getOperand());
        } else if (auto* selection = node->getAsSelectionNode()) {
            push(selection->getCondition());
            push(selection->getTrueBlock());
            push(selection->getFalseBlock());
        } else if (auto* loop = node->getAsLoopNode()) {
            push(loop->getTest());
            push(loop->getBody());
            push(loop->getTerminal());
        } else if (auto* branch = node->getAsBranchNode()) {
            push(branch->getExpression());
        } else if (auto* choice = node->getAsSwitchNode()) {
            push(choice->getCondition());
            push(choice->getBody());
        } else if (auto* method = node->getAsMethodNode()) {
            push(method->getObject());
        }
    }
    return facts;
}

// Byte sizes saturate: anything near this is refused by the uniform limit anyway.
constexpr std::uint64_t kHuge = std::uint64_t(1) << 48;

// Multiplies without wrapping: the division tests for excess before the product is formed. With a
// = 2^40 and b = 1024, kHuge / a is 256, so the answer is kHuge; a zero a skips the division.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kHuge / a)
        return kHuge;
    return std::min(a * b, kHuge);
}

// Rounds up to a multiple of align, which must not be 0: 12 with align 16 gives 27 / 16 * 16 = 16.
// Callers pass values of at most about 2^49, so the addition cannot wrap.
std::uint64_t roundUp(std::uint64_t value, std::uint32_t align) {
    return std::min((value + align - 1) / align * align, kHuge);
}

// The layouts: kind 0 the interpreter's packed layout (everything 4-byte aligned, vec3 12
// bytes), kinds 1 and 2 the compiled layout (every vector and matrix column 16 bytes and
// 16-byte aligned; a sampler 8 bytes, 16 for kind 2).
struct Extent {
    std::uint64_t size = 0;
    std::uint32_t align = 4;
};

bool isSampler(const glslang::TType& type) {
    return type.getBasicType() == glslang::EbtSampler;
}

// Fails (false) for a type nested deeper than the limit.
bool extentOf(const glslang::TType& type, int kind, int depth, Extent& out) {
    // Each array level and each struct level adds one to depth, which bounds the recursion. On
    // failure out may be left unset, so callers must test the answer before they read it.
    if (depth > kGlslMaxNesting)
        return false;
    if (type.isArray()) {
        // This glslang constructor strips the outer array dimension and yields the element type.
        const glslang::TType element(type, 0);
        Extent one;
        if (!extentOf(element, kind, depth + 1, one))
            return false;
        const int length = type.isUnsizedArray() ? 0 : type.getOuterArraySize();
        // The stride is the element size rounded to its own alignment, with no 16-byte minimum. A
        // vec3[2] takes 24 bytes packed and 32 compiled, but a float[4] takes 16 in both.
        out.size = times(roundUp(one.size, one.align), static_cast<std::uint64_t>(length));
        out.align = one.align;
        return true;
    }
    if (type.isStruct()) {
        std::uint64_t offset = 0;
        std::uint32_t align = 4;
        for (const glslang::TTypeLoc& member : *type.getStruct()) {
            Extent field;
            if (!extentOf(*member.type, kind, depth + 1, field))
                return false;
            // Members are placed in order, each at its own alignment. For { float a; vec3 b; } the
            // packed layout puts b at 4 and ends at 16; the compiled one puts b at 16 and ends at
            // 32. ValueWriter::write repeats this arithmetic, so the two must change together.
            offset = roundUp(offset, field.align) + field.size;
            align = std::max(align, field.align);
        }
        // The tail is padded to the largest member alignment, so that elements of a struct array
        // stay aligned.
        out.size = roundUp(std::min(offset, kHuge), align);
        out.align = align;
        return true;
    }
    const bool compiled = kind != kGlslInterpreter;
    if (isSampler(type)) {
        // Kinds 0 and 1 both use 8 bytes, but only the compiled kinds align a sampler to its size;
        // the packed layout keeps it at 4.
        out.size = kind == kGlslCompiledPtx ? 16 : 8;
        out.align = compiled ? static_cast<std::uint32_t>(out.size) : 4;
        return true;
    }
    if (type.isMatrix()) {
        // A mat3 takes 3 * 12 = 36 bytes packed and 3 * 16 = 48 compiled. A mat4 takes 64 in
        // either, just under the uniform limit.
        out.size = static_cast<std::uint64_t>(type.getMatrixCols()) *
                   (compiled ? 16u : 4u * static_cast<std::uint32_t>(type.getMatrixRows()));
        out.align = compiled ? 16 : 4;
        return true;
    }
    if (type.isVector()) {
        out.size = compiled ? 16 : 4u * static_cast<std::uint32_t>(type.getVectorSize());
        out.align = compiled ? 16 : 4;
        return true;
    }
    // Scalars, bool included, take 4 bytes, which is also the unit that ValueWriter::scalar
    // writes.
    out.size = 4;
    out.align = 4;
    return true;
}

// Writes a constant's scalars at their places in a layout. index runs over the constant's
// scalars, in glslang's order (array elements, struct members, matrix columns, components).
class ValueWriter {
public:
    // Keeps a reference to the constant and a running index that is not reset, so one writer
    // serves one top-level write call and must not outlive the constant.
    ValueWriter(const glslang::TConstUnionArray& values, int kind, std::uint8_t* out,
                std::size_t capacity)
        : values_(values), kind_(kind), out_(out), capacity_(capacity) {}

    void write(const glslang::TType& type, std::uint64_t offset) {
        if (type.isArray()) {
            const glslang::TType element(type, 0);
            Extent one;
            // The answer is not tested here: Reflector::add has already measured the whole type,
            // and the depth limit does not depend on the kind, so a part of that type cannot fail.
            extentOf(element, kind_, 0, one);
            const std::uint64_t stride = roundUp(one.size, one.align);
            // The test looks at the array's start, so an array that begins past the buffer is
            // skipped whole. Its scalars then stay unread, which does no harm because whatever
            // follows lies further out still. Single elements past the end are dropped by
            // scalar().
            for (int i = 0; i < type.getOuterArraySize() && offset < capacity_; ++i)
                write(element, offset + static_cast<std::uint64_t>(i) * stride);
            return;
        }
        if (type.isStruct()) {
            std::uint64_t at = offset;
            for (const glslang::TTypeLoc& member : *type.getStruct()) {
                Extent field;
                extentOf(*member.type, kind_, 0, field);
                at = roundUp(at, field.align);
                write(*member.type, at);
                at += field.size;
            }
            return;
        }
        // A sampler has no constant value, so it consumes no scalar and its bytes stay as the
        // caller set them.
        if (isSampler(type))
            return;
        const bool compiled = kind_ != kGlslInterpreter;
        const int columns = type.isMatrix() ? type.getMatrixCols() : 1;
        const int rows = type.isMatrix() ? type.getMatrixRows() : type.getVectorSize();
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < rows; ++r) {
                // Scalars and vectors count as a single column. For a mat3, column 1 row 2 lands
                // at 12 + 8 = 20 packed and at 16 + 8 = 24 compiled; the 4 padding bytes of a
                // compiled column are not written.
                const std::uint64_t column = compiled ? 16u * c : 4u * rows * c;
                scalar(offset + column + 4u * r);
            }
    }

private:
    void scalar(std::uint64_t offset) {
        // A constant that runs out early leaves the remaining places untouched, which is zero in
        // the buffers used here.
        if (next_ >= values_.size())
            return;
        // The index advances even when the store below is refused, so later scalars keep their
        // places.
        const glslang::TConstUnion& value = values_[next_++];
        std::uint8_t bytes[4];
        switch (value.getType()) {
        case glslang::EbtFloat:
        case glslang::EbtDouble: {
            // glslang holds floating constants as double; the layouts store 32-bit floats.
            const float f = static_cast<float>(value.getDConst());
            std::memcpy(bytes, &f, 4);
            break;
        }
        case glslang::EbtBool: {
            // A bool is widened to a 32-bit 0 or 1 to fill its 4-byte place.
            const std::int32_t i = value.getBConst() ? 1 : 0;
            std::memcpy(bytes, &i, 4);
            break;
        }
        case glslang::EbtUint: {
            const std::uint32_t u = value.getUConst();
            std::memcpy(bytes, &u, 4);
            break;
        }
        default: {
            const std::int32_t i = value.getIConst();
            std::memcpy(bytes, &i, 4);
            break;
        }
        }
        // The buffer may be shorter than the value, so a scalar that would cross its end is
        // dropped whole.
        if (offset + 4 <= capacity_)
            std::memcpy(out_ + offset, bytes, 4);
    }

    const glslang::TConstUnionArray& values_;
    int kind_;
    std::uint8_t* out_;
    std::size_t capacity_;
    int next_ = 0;
};

// The type code of a non-array type, or an empty answer when the core does not take it.
bool typeCodeOf(const glslang::TType& type, int& code) {
    using namespace glslang;
    if (type.isStruct())
        return false; // the caller gives struct codes
    if (type.getBasicType() == EbtSampler) {
        const TSampler& s = type.getSampler();
        // Only combined float samplers pass; integer, array, multisample, image and external ones
        // are refused.
        if (s.type != EbtFloat || s.arrayed || s.ms || s.isImage() || s.isExternal() ||
            s.isCombined() == false)
            return false;
        switch (s.dim) {
        case Esd1D:
            code = s.shadow ? kGlslSampler1DShadow : kGlslSampler1D;
            return true;
        case Esd2D:
            code = s.shadow ? kGlslSampler2DShadow : kGlslSampler2D;
            return true;
        case Esd3D:
            // The code is set even when the shadow form is refused, so it means something only
            // when the answer is true.
            code = kGlslSampler3D;
            return !s.shadow;
        case EsdCube:
            code = kGlslSamplerCube;
            return !s.shadow;
        case EsdRect:
            code = s.shadow ? kGlslSampler2DRectShadow : kGlslSampler2DRect;
            return true;
        default:
            return false;
        }
    }
    if (type.isMatrix()) {
        if (type.getBasicType() != EbtFloat || type.getMatrixCols() != type.getMatrixRows())
            return false;
        // Relies on the three square matrix codes being consecutive: a mat3 gives -88 + 1 = -87.
        // Matrices that are not square have no code and are refused above.
        code = kGlslMat2 + (type.getMatrixCols() - 2);
        return true;
    }
    const int size = type.getVectorSize();
    int base;
    switch (type.getBasicType()) {
    case EbtBool:
        base = size == 1 ? kGlslBool : kGlslBvec2;
        break;
    case EbtInt:
        base = size == 1 ? kGlslInt : kGlslIvec2;
        break;
    case EbtFloat:
        base = size == 1 ? kGlslFloat : kGlslVec2;
        break;
    // Unsigned integers, among others, have no code and end here.
    default:
        return false;
    }
    // Vector codes of one base type are consecutive from size 2, so a vec3 gives -97 + 1 = -96.
    // Inserting a code inside such a run would shift the answers.
    code = size == 1 ? base : base + (size - 2);
    return size >= 1 && size <= 4;
}

// Spells a type for error and warning texts. A matrix is named columns first, as in "mat2x3", and
// an array shows its outer dimension only, with 0 for an unsized one.
std::string typeName(const glslang::TType& type) {
    std::string name = type.getBasicTypeString().c_str();
    if (type.isStruct())
        name = type.getTypeName().c_str();
    else if (type.isMatrix())
        name = type.getMatrixCols() == type.getMatrixRows()
                   ? "mat" + std::to_string(type.getMatrixCols())
                   : "mat" + std::to_string(type.getMatrixCols()) + "x" +
                         std::to_string(type.getMatrixRows());
    else if (type.isVector()) {
        const char* prefix = type.getBasicType() == glslang::EbtInt    ? "ivec"
                             : type.getBasicType() == glslang::EbtBool ? "bvec"
                             : type.getBasicType() == glslang::EbtUint ? "uvec"
                                                                       : "vec";
        name = prefix + std::to_string(type.getVectorSize());
    }
    if (type.isArray())
        name += "[" + std::to_string(type.isUnsizedArray() ? 0 : type.getOuterArraySize()) + "]";
    return name;
}

// Builds the uniform table in three steps that must run in this order: add() for each uniform,
// fillStorage() once the total size is known, then applyColors(). It keeps pointers into the
// syntax tree, so the TShader that owns the tree must outlive it.
class Reflector {
public:
    Reflector(ProgramData& out) : out_(out) {}

    GlslResult add(const glslang::TIntermSymbol& symbol) {
        const glslang::TType& type = symbol.getType();
        const std::string name = symbol.getName().c_str();
        // An unsized array has no byte size and the uniform record has a single length, so both
        // forms are refused before any size is computed.
        if (type.isArray() && (type.getArraySizes()->getNumDims() > 1 || type.isUnsizedArray()))
            return unsupported("uniform '" + name + "' of type " + typeName(type));
        // The element is a named local because base may refer to it for the rest of the method;
        // for a non-array it is an unused default.
        const glslang::TType element = type.isArray() ? glslang::TType(type, 0) : glslang::TType();
        const glslang::TType& base = type.isArray() ? element : type;
        Uniform uniform;
        uniform.name = name;
        uniform.arrayLength = type.isArray() ? type.getOuterArraySize() : 0;
        if (base.isStruct()) {
            // Types registered here stay in out_ even if a later check fails; compileSource clears
            // the whole output in that case.
            if (!registerStruct(base, 0))
                return tooDeep();
            uniform.typeCode = structCodes_.at(base.getStruct());
        } else if (!typeCodeOf(base, uniform.typeCode)) {
            return unsupported("uniform '" + name + "' of type " + typeName(type));
        }
        // Every layout must hold the uniform inline, so that each back end takes the shader.
        Extent own, largest;
        // The kind 2 layout is at least as large as the other two for each type, so one test
        // against it covers them all.
        if (!extentOf(type, out_.kind, 0, own) || !extentOf(type, kGlslCompiledPtx, 0, largest))
            return tooDeep();
        // A vec3[5] takes 60 bytes packed but 80 in the compiled layout, so it is refused for the
        // interpreter as well. A float[17] takes exactly 68 in each and passes.
        if (largest.size > kGlslMaxUniformBytes)
            return {GlslResult::kLimit, "uniform '" + name + "' takes " +
                                            std::to_string(largest.size) + " bytes; at most " +
                                            std::to_string(kGlslMaxUniformBytes) +
                                            " are supported"};
        uniform.byteSize = static_cast<std::uint32_t>(own.size);
        uniform.flags = kGlslUniformSettable;
        if (isSampler(base))
            uniform.flags |= kGlslUniformResource;
        const glslang::TConstUnionArray& values = symbol.getConstArray();
        // An empty constant means no initialiser, and the default value stays as Uniform sets it.
        if (values.size() > 0) {
            std::uint8_t packed[kGlslMaxUniformBytes] = {};
            // The default is packed whatever the kind, unlike the storage, which follows the
            // program's own layout. The full value goes into a zeroed 68-byte buffer first, so
            // copying the leading bytes picks up zeros after a short value.
            ValueWriter(values, kGlslInterpreter, packed, sizeof packed).write(type, 0);
            std::memcpy(uniform.defaultValue.data(), packed, uniform.defaultValue.size());
        }
        // Each uniform starts on a whole storage cell. Offsets are recorded instead of pointers
        // because the storage is allocated only in fillStorage(), when the cell count is final.
        uniform.storageOffset = cells_ * sizeof(StorageCell);
        cells_ += (own.size + sizeof(StorageCell) - 1) / sizeof(StorageCell);
        // pending_ and out_.uniforms grow together, so the same index names one uniform in both;
        // fillStorage() and applyColors() depend on that.
        pending_.push_back(&symbol);
        // Must come before the push_back: the current size is the index the uniform is about to
        // get, and the move empties its name.
        index_.emplace(uniform.name, out_.uniforms.size());
        out_.uniforms.push_back(std::move(uniform));
        return {};
    }

    // The storage, each uniform's value from its initialiser in the kind's layout.
    void fillStorage() {
        // At least one cell is allocated, so the storage has a usable address even without
        // uniforms. Cells start zeroed, which is the value of a uniform without an initialiser.
        out_.storage.assign(std::max<std::size_t>(cells_, 1), StorageCell{});
        auto* base = reinterpret_cast<std::uint8_t*>(out_.storage.data());
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const glslang::TConstUnionArray& values = pending_[i]->getConstArray();
            if (values.size() == 0)
                continue;
            const Uniform& uniform = out_.uniforms[i];
            // The capacity is the uniform's own size, so a write cannot spill into the next
            // uniform.
            ValueWriter(values, out_.kind, base + uniform.storageOffset, uniform.byteSize)
                .write(pending_[i]->getType(), 0);
        }
    }

    void applyColors(const std::vector<GlslColorPragma>& colors) {
        for (const GlslColorPragma& pragma : colors) {
            const std::string where = "0:" + std::to_string(pragma.line) +
                                      ": #pragma kova uniform " + pragma.name + " color: ";
            const auto found = index_.find(pragma.name);
            if (found == index_.end()) {
                out_.warnings.push_back(where + "no uniform '" + pragma.name + "'");
                continue;
            }
            Uniform& uniform = out_.uniforms[found->second];
            // Arrays are refused separately because typeCode holds the element's code: a vec3[2]
            // would otherwise pass as a vec3.
            if (uniform.arrayLength != 0 ||
                (uniform.typeCode != kGlslVec3 && uniform.typeCode != kGlslVec4)) {
                out_.warnings.push_back(where + "'" + pragma.name + "' is a " +
                                        typeName(pending_[found->second]->getType()) +
                                        ", not a vec3 or vec4");
                continue;
            }
            uniform.flags |= kGlslUniformColor;
        }
    }

private:
    // Gives a struct type and the struct types of its members their codes, in first use.
    bool registerStruct(const glslang::TType& type, int depth) {
        if (depth > kGlslMaxNesting)
            return false;
        // Lets the caller pass each member without looking at its type: anything but a new struct
        // is already done.
        if (!type.isStruct() || structCodes_.count(type.getStruct()) != 0)
            return true;
        // The code is the index of the name appended on the next line, so the two must stay
        // paired. The outer struct is entered before its members: for A holding a B, A gets 0 and
        // B gets 1.
        structCodes_.emplace(type.getStruct(), static_cast<int>(out_.structTypes.size()));
        out_.structTypes.emplace_back(type.getTypeName().c_str());
        for (const glslang::TTypeLoc& member : *type.getStruct()) {
            const glslang::TType& field = *member.type;
            if (field.isArray()) {
                if (!registerStruct(glslang::TType(field, 0), depth + 1))
                    return false;
            } else if (!registerStruct(field, depth + 1)) {
                return false;
            }
        }
        return true;
    }

    ProgramData& out_;
    std::size_t cells_ = 0;
    std::vector<const glslang::TIntermSymbol*> pending_;
    std::unordered_map<std::string, std::size_t> index_;
    // Keyed by the address of glslang's member list and not by name, so two structs that share a
    // name keep separate codes.
    std::unordered_map<const glslang::TTypeList*, int> structCodes_;
};

// Separates the shader's own uniforms from glslang's built-ins, the members of anonymous blocks,
// which glslang gathers under an "anon@" name, and the variables that the preamble declares.
bool isUserUniform(const glslang::TIntermSymbol& symbol) {
    const glslang::TQualifier& qualifier = symbol.getQualifier();
    if (qualifier.storage != glslang::EvqUniform || qualifier.builtIn != glslang::EbvNone)
        return false;
    const std::string_view name(symbol.getName().c_str());
    return name.rfind("gl_", 0) != 0 && name.rfind("anon@", 0) != 0 &&
           !isGlslPreambleVariable(name);
}

} // namespace

// Checks the options and the source, parses, then fills out step by step: facts from the tree, the
// uniforms, their storage and colour flags, and last the lowered program. Each failure returns
// with out empty, so a caller cannot see a half-built program.
GlslResult compileSource(std::string_view source, const GlslCompileOptions& options,
                         ProgramData& out) {
    out = {};
    if (options.reserved != 0)
        return unsupported("reserved option " + std::to_string(options.reserved));
    if (options.backendKind < kGlslInterpreter || options.backendKind > kGlslCompiledPtx)
        return unsupported("back-end kind " + std::to_string(options.backendKind));
    if (GlslResult checked = checkGlslSource(source); !checked)
        return checked;
    const GlslPragmas pragmas = scanGlslPragmas(source);
    ensureGlslang();

    glslang::TShader shader(EShLangFragment);
    // TShader keeps these pointers without copying, so text, length and the preamble string below
    // must live until parse returns. The explicit length means the source needs no terminating
    // zero.
    const char* text = source.data();
    const int length = static_cast<int>(source.size());
    shader.setStringsWithLengths(&text, &length, 1);
    const std::string_view preamble = glslPreamble();
    // setPreamble takes a C string, and a string_view does not promise a terminator, hence the
    // copy.
    const std::string preambleText(preamble);
    shader.setPreamble(preambleText.c_str());
    // 110 is only the default: a #version line in the source overrides it because forcing is off.
    const bool parsed = shader.parse(GetDefaultResources(), 110, ECompatibilityProfile, false,
                                     false, EShMsgDefault);
    const glslang::TIntermediate* intermediate = shader.getIntermediate();
    const int version = intermediate != nullptr ? intermediate->getVersion() : 110;
    // Tested before the parse result, so a shader with "#version 330" is answered with
    // "unsupported: #version 330" and not with whatever errors its newer syntax caused.
    if (version != 110 && version != 120)
        return unsupported("#version " + std::to_string(version));
    if (!parsed)
        return {GlslResult::kCompileError, logMessage(shader.getInfoLog())};
    // A missing main is normally reported by the link step, which is not run here, so the message
    // is made by hand.
    if (intermediate == nullptr || intermediate->getNumEntryPoints() == 0)
        return {GlslResult::kCompileError,
                "ERROR: Linking fragment stage: Missing entry point: Each stage requires one "
                "entry point"};
    TIntermNode* root = intermediate->getTreeRoot();
    const TreeFacts facts = examineTree(root);
    // Tested before the tree goes on to the reflector and lowerProgram.
    if (facts.depth > kGlslMaxNesting)
        return tooDeep();

    out.kind = options.backendKind;
    out.prefix = options.nativePrefix != nullptr ? options.nativePrefix : "";
    // The source is copied, as the view belongs to the caller and may end before the program does.
    out.source.assign(source);
    out.resultKind = facts.callsClosure ? GlslProgram::kResultClosures : GlslProgram::kResultColor;
    out.warnings = logWarnings(shader.getInfoLog());
    out.warnings.insert(out.warnings.end(), pragmas.warnings.begin(), pragmas.warnings.end());

    Reflector reflector(out);
    glslang::TIntermAggregate* top = root != nullptr ? root->getAsAggregate() : nullptr;
    if (top != nullptr && !top->getSequence().empty()) {
        // glslang puts an aggregate with the global symbols at the end of the root's sequence.
        // Reading it instead of the function bodies also finds uniforms that are declared but not
        // used.
        glslang::TIntermAggregate* linker = top->getSequence().back()->getAsAggregate();
        if (linker != nullptr && linker->getOp() == glslang::EOpLinkerObjects)
            for (TIntermNode* node : linker->getSequence()) {
                const glslang::TIntermSymbol* symbol = node->getAsSymbolNode();
                if (symbol == nullptr || !isUserUniform(*symbol))
                    continue;
                if (GlslResult added = reflector.add(*symbol); !added) {
                    // Drops the uniforms, struct types and warnings gathered so far; the error has
                    // its own message and survives.
                    out = {};
                    return added;
                }
            }
    }
    reflector.fillStorage();
    reflector.applyColors(pragmas.colors);
    // Runs last because it receives out with the uniforms, their offsets and the struct types
    // already in place.
    if (GlslResult lowered = lowerProgram(root, out); !lowered) {
        out = {};
        return lowered;
    }
    return {};
}

} // namespace KUtils::glsl_detail
