// The lowering of glslang's tree to the interpreter's program image: the globals' allocation,
// one code string per function (calls with only `in` parameters get frames of their own,
// functions with `out` or `inout` parameters are inlined), and the image in one allocation.
#include "platform/kova/glsl/glsl_image.h"
#include "platform/kova/glsl/glsl_program_impl.h"

#include <glslang/Include/intermediate.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace KUtils::glsl_detail {

namespace {

using namespace glslang;
namespace gi = KUtils::glsl_image;

// Thrown inside the lowering; compile answers it.
struct Refusal {
    // lowerProgram passes both members on unchanged in its result, so the message is the final
    // text of the error.
    int code;
    std::string message;
};

// Ends the lowering at a construct it doesn't take. Since it can't return, callers need no return
// value or break after it. The line is that of the given node, not the line being emitted.
[[noreturn]] void refuse(const TIntermNode* node, const std::string& what) {
    throw Refusal{GlslResult::kUnsupported,
                  "unsupported: " + what + " at line " + std::to_string(node->getLoc().line)};
}
// Like refuse, but with the code for a limit and without the "unsupported:" prefix: the construct
// is allowed, there is just too much of it.
[[noreturn]] void limit(const TIntermNode* node, const std::string& what) {
    throw Refusal{GlslResult::kLimit, what + " at line " + std::to_string(node->getLoc().line)};
}

enum class Basic { Bool, Int, Float, Sampler };

// The lane-wise comparison opcode of o (<, >, <=, >=, ==, != of vectors) for lanes of basic.
unsigned laneCompareOp(TOperator o, Basic basic) {
    // Bool lanes have opcodes of their own just for equality. The default branch stands for "not
    // equal", so callers must pass one of the six comparisons and nothing else.
    const bool f = basic == Basic::Float, b = basic == Basic::Bool;
    switch (o) {
    case EOpLessThan:
        return f ? gi::FLTV : gi::ILTV;
    case EOpGreaterThan:
        return f ? gi::FGTV : gi::IGTV;
    case EOpLessThanEqual:
        return f ? gi::FLEV : gi::ILEV;
    case EOpGreaterThanEqual:
        return f ? gi::FGEV : gi::IGEV;
    case EOpVectorEqual:
        return f ? gi::FEQV : b ? gi::BEQV : gi::IEQV;
    default:
        return f ? gi::FNEV : b ? gi::BNEV : gi::INEV;
    }
}

// A value's shape: its lane type, lanes, and the order of a matrix (0 otherwise).
struct Shape {
    // A vec3 has 3 lanes and order 0, a mat3 has 9 lanes and order 3. Code that treats values lane
    // by lane can ignore the order; products, columns and constructors have to look at it.
    Basic basic = Basic::Float;
    int lanes = 1;
    int order = 0;
};

// Answers false for arrays, structs, matrices that aren't square and any basic type outside the
// four. On false the contents of out aren't meaningful.
bool shapeOf(const TType& type, Shape& out) {
    if (type.isArray() || type.isStruct())
        return false;
    switch (type.getBasicType()) {
    case EbtBool:
        out.basic = Basic::Bool;
        break;
    case EbtInt:
        out.basic = Basic::Int;
        break;
    case EbtFloat:
        out.basic = Basic::Float;
        break;
    case EbtSampler:
        // A sampler is carried as a handle of two lanes, which agrees with the 8 bytes packedSize
        // gives it.
        out = {Basic::Sampler, 2, 0};
        return true;
    default:
        return false;
    }
    if (type.isMatrix()) {
        if (type.getMatrixCols() != type.getMatrixRows())
            return false;
        out.order = type.getMatrixCols();
        out.lanes = out.order * out.order;
    } else {
        out.order = 0;
        out.lanes = type.isVector() ? type.getVectorSize() : 1;
    }
    return true;
}

Shape shapeOrRefuse(const TIntermTyped* node) {
    Shape s;
    if (!shapeOf(node->getType(), s))
        refuse(node, "a value of type " + std::string(node->getType().getCompleteString().c_str()));
    return s;
}

int codeOfShape(const Shape& s);

// For an array this is the code of its element; the length is kept apart in the variable. The
// answer is 0 when the type has no Shape, so struct members are sent to structCode instead.
int typeCodeOf(const TType& type) {
    Shape s;
    if (type.getBasicType() == EbtSampler) {
        const TSampler& sampler = type.getSampler();
        if (sampler.dim == EsdCube)
            return kGlslSamplerCube;
        if (sampler.dim == EsdRect)
            return sampler.shadow ? kGlslSampler2DRectShadow : kGlslSampler2DRect;
        const int base = sampler.dim == Esd1D   ? kGlslSampler1D
                         : sampler.dim == Esd2D ? kGlslSampler2D
                                                : kGlslSampler3D;
        return sampler.shadow ? (sampler.dim == Esd1D ? kGlslSampler1DShadow : kGlslSampler2DShadow)
                              : base;
    }
    // TType(type, 0) is glslang's way to get the element type of an array. It is built just for
    // arrays, since dereferencing another type would mean something else, such as a matrix column.
    const TType element = type.isArray() ? TType(type, 0) : TType();
    if (!type.isArray())
        return shapeOf(type, s) ? codeOfShape(s) : 0;
    return shapeOf(element, s) ? codeOfShape(s) : 0;
}

int codeOfShape(const Shape& s) {
    // The codes within a family follow one another, so sums reach them: order 3 gives kGlslMat2 +
    // 1, and 4 float lanes give kGlslVec2 + 2. One lane has to be handled before that sum.
    if (s.order)
        return kGlslMat2 + (s.order - 2);
    if (s.lanes == 1)
        return s.basic == Basic::Bool ? kGlslBool : s.basic == Basic::Int ? kGlslInt : kGlslFloat;
    const int first = s.basic == Basic::Bool  ? kGlslBvec2
                      : s.basic == Basic::Int ? kGlslIvec2
                                              : kGlslVec2;
    return first + (s.lanes - 2);
}

// Relies on the codes rising from scalars through vectors and matrices to samplers, with each
// vector family being a run of three. An ivec3 is second in its run, so 4 * (2 + 1) = 12 bytes; a
// mat3 takes 4 * 3 * 3 = 36. Struct codes would fall into the first branch, so callers take a
// struct's size from its record.
std::uint32_t packedSize(int code) {
    if (code >= kGlslSampler1D)
        return 8;
    if (code >= kGlslMat2)
        return std::uint32_t(4 * (2 + code - kGlslMat2) * (2 + code - kGlslMat2));
    if (code >= kGlslVec2)
        return std::uint32_t(4 * (2 + (code - kGlslVec2) % 3));
    return 4;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// One global or local variable as its descriptor holds it.
struct Variable {
    std::string name;
    int typeCode = 0;
    std::uint32_t flags = 0;
    // 0 when the variable isn't an array.
    std::uint32_t arrayLength = 0;
    std::uint32_t byteSize = 0;
    std::uint32_t offset = 0;          // a struct member's, within its struct
    std::vector<std::uint8_t> initial; // empty: none
    // The value of a uniform, written into the descriptor itself. It stays zero for other
    // variables.
    std::array<std::uint8_t, gi::at::kVarUniformBytes> uniform{};
};

// What is known of one function definition. collect fills the upper part from the tree; the index
// is given at the first call that isn't inlined, and the locals, code and lines grow while the
// body is emitted.
struct Function {
    TIntermAggregate* definition = nullptr;
    std::string name; // without the mangled signature
    std::vector<TIntermSymbol*> params;
    bool inlined = false; // an out or inout parameter
    bool returnsValue = false;
    // A type code, or -1 for a void function.
    int resultType = -1;
    int index = -1; // in the image's function table; -1 when inlined or not reached
    std::vector<Variable> locals;
    std::vector<std::uint8_t> code;
    std::vector<std::pair<std::uint32_t, int>> lines; // (code offset, source line) at changes
};

struct Loop {
    // Offsets of jump operands that are still zero. Where a break or continue leads isn't known
    // until the loop's body is emitted, so loop() patches them at its end.
    std::vector<std::size_t> breaks, continues;
};

struct Inline {
    // Jump operands of the returns in the inlined body, patched to the instruction after it.
    std::vector<std::size_t> returns;
    // The local that takes the returned value; -1 for a void function.
    int resultLocal = -1;
    std::vector<Loop> outerLoops; // the caller's loops, set aside
};

// A store target: the variable and the steps of its access path.
struct Step {
    enum Kind { Constant, Dynamic } kind = Constant;
    int value = 0; // an index, or a negated swizzle mask
    // Set for a Dynamic step: the index expression, which store() emits later.
    TIntermTyped* index = nullptr;
};
struct Target {
    bool global = false;
    // An index into the globals or the function's locals, or -1 for a target that can't be stored
    // to yet; store() then drops the value.
    int variable = 0;
    std::vector<Step> steps;
};

// A type record: u32 byte size at 0x08, u32 member count at 0x0C, the members' descriptors'
// pointer at 0x10; records 0x20 apart.
constexpr std::size_t kTypeByteSize = 0x08, kTypeMemberCount = 0x0C, kTypeMembers = 0x10,
                      kTypeRecordStride = 0x20;

// Counted for each function on its own and checked in u8 before a byte is added.
constexpr std::size_t kMaxCode = 65535;
// Bounds how far inlineCall nests. Each level runs on the C++ stack and copies a whole body.
constexpr std::size_t kMaxInlining = 64;

class Lowerer {
public:
    explicit Lowerer(ProgramData& out) : out_(out) {}

    // The order matters. Types come before globals because a struct uniform may take its size from
    // its record, and the recursion check comes before any code because inlining a recursive
    // function wouldn't end.
    void run(TIntermAggregate* top) {
        collect(top);
        buildTypes(top);
        allocateGlobals(top);
        // The mangled name of a main without parameters. Functions are keyed by mangled name, so
        // overloads stay apart.
        auto main = functions_.find("main(");
        if (main == functions_.end())
            throw Refusal{GlslResult::kCompileError, "ERROR: no 'main' function"};
        checkRecursion();
        // main takes index 0, which build() writes as the image's entry.
        main->second.index = 0;
        order_.push_back(&main->second);
        // order_ grows during this loop, since call() appends each function it meets for the first
        // time. Hence the index instead of an iterator, and hence a function that is never called
        // gets no code.
        for (std::size_t i = 0; i < order_.size(); ++i)
            emitFunction(*order_[i]);
        // The image holds the function count in 16 bits.
        if (order_.size() > 65535)
            throw Refusal{GlslResult::kLimit, "more than 65535 functions"};
        build();
    }

private:
    // --- Collection: function definitions and the globals they name.

    void collect(TIntermAggregate* top) {
        for (TIntermNode* node : top->getSequence()) {
            TIntermAggregate* a = node->getAsAggregate();
            if (a == nullptr || a->getOp() != EOpFunction)
                continue;
            Function f;
            f.definition = a;
            const std::string mangled = a->getName().c_str();
            f.name = mangled.substr(0, mangled.find('('));
            // glslang puts the parameters in the first child of a function and the body in the
            // second. Emission reads the body from there.
            TIntermAggregate* params =
                a->getSequence().empty() ? nullptr : a->getSequence()[0]->getAsAggregate();
            if (params != nullptr)
                for (TIntermNode* p : params->getSequence()) {
                    TIntermSymbol* s = p->getAsSymbolNode();
                    if (s == nullptr)
                        continue;
                    const TStorageQualifier q = s->getQualifier().storage;
                    // A call passes its arguments by value in a frame of its own, so a parameter
                    // that writes back can't go that way. One such parameter makes the whole
                    // function inlined.
                    if (q == EvqOut || q == EvqInOut)
                        f.inlined = true;
                    f.params.push_back(s);
                }
            f.returnsValue = a->getType().getBasicType() != EbtVoid;
            if (f.returnsValue)
                f.resultType = typeCodeOf(a->getType());
            functions_[mangled] = std::move(f);
        }
    }

    // Lists each call below a node with its mangled name, in the order the tree is walked. The
    // visitor answers true so that the walk goes on into arguments and finds g in f(g(x)).
    void calls(TIntermNode* node, std::vector<std::pair<std::string, TIntermNode*>>& out) {
        struct Finder : TIntermTraverser {
            std::vector<std::pair<std::string, TIntermNode*>>* found;
            bool visitAggregate(TVisit, TIntermAggregate* a) override {
                if (a->getOp() == EOpFunctionCall)
                    found->push_back({a->getName().c_str(), a});
                return true;
            }
        } finder;
        finder.found = &out;
        node->traverse(&finder);
    }

    // Depth-first over the call graph with a stack of its own: a chain of many functions must
    // not exhaust the thread's stack.
    void checkRecursion() {
        std::map<std::string, int> state; // 1 on the path, 2 done
        struct Visit {
            std::string name;
            std::vector<std::pair<std::string, TIntermNode*>> callees;
            std::size_t next = 0;
        };
        std::vector<Visit> path;
        // The visit is pushed first and its callees are filled in place afterwards.
        auto enter = [&](const std::string& name) {
            state[name] = 1;
            path.push_back({name, {}, 0});
            calls(functions_[name].definition, path.back().callees);
        };
        enter("main(");
        while (!path.empty()) {
            // This reference is dead once enter() pushes onto path, as the vector may move. It
            // isn't used again after that.
            Visit& v = path.back();
            if (v.next == v.callees.size()) {
                state[v.name] = 2;
                path.pop_back();
                continue;
            }
            // Copied out of the visit, not bound by reference, because enter() may move the vector
            // that holds it.
            const auto [callee, node] = v.callees[v.next++];
            // A callee without a definition in this shader has no body to follow.
            if (functions_.count(callee) == 0)
                continue;
            // A callee still on the path closes a cycle. For f calling itself, f has state 1 when
            // its own call is reached. A function in state 2 was walked before and is passed over,
            // so shared callees are walked once.
            if (state[callee] == 1)
                throw Refusal{GlslResult::kUnsupported, "unsupported: recursive call to '" +
                                                            functions_[callee].name + "' at line " +
                                                            std::to_string(node->getLoc().line)};
            if (state[callee] == 0)
                enter(callee);
        }
    }

    // --- Types: one record per struct code the front end gave (its members packed one after
    // another, as the interpreter's layout of a struct uniform is).

    struct TypeRecord {
        std::uint32_t byteSize = 0;
        std::vector<Variable> members;
    };

    // Collects the member list of each struct reachable from a type, by struct name. A name
    // already found ends the walk there, so each struct is opened once however many variables use
    // it.
    void findStructs(const TType& type, int depth, std::map<std::string, const TTypeList*>& found) {
        if (depth > kGlslMaxNesting)
            return; // the front end refused deeper nesting already
        if (type.isArray()) {
            findStructs(TType(type, 0), depth + 1, found);
            return;
        }
        if (!type.isStruct() || !found.emplace(type.getTypeName().c_str(), type.getStruct()).second)
            return;
        for (const TTypeLoc& member : *type.getStruct())
            findStructs(*member.type, depth + 1, found);
    }

    // The code is the name's position in the list the front end made; -1 when the struct isn't in
    // it.
    int structCode(const TType& element) const {
        const auto it = std::find(out_.structTypes.begin(), out_.structTypes.end(),
                                  std::string(element.getTypeName().c_str()));
        return it == out_.structTypes.end() ? -1 : int(it - out_.structTypes.begin());
    }

    void buildTypes(TIntermAggregate* top) {
        // Without struct codes there are no records to build, and the table stays empty.
        if (out_.structTypes.empty())
            return;
        struct Names : TIntermTraverser {
            std::vector<TIntermSymbol*> symbols;
            void visitSymbol(TIntermSymbol* s) override { symbols.push_back(s); }
        } names;
        top->traverse(&names);
        std::map<std::string, const TTypeList*> found;
        for (TIntermSymbol* s : names.symbols)
            findStructs(s->getType(), 0, found);
        // Sized once, before any record is filled, so the recursion in typeRecord can index it
        // without an entry moving.
        types_.resize(out_.structTypes.size());
        std::vector<char> done(types_.size(), 0);
        for (std::size_t code = 0; code < types_.size(); ++code)
            typeRecord(code, found, done, 0);
    }

    // The record of a struct code, its members' records first (structs nest at most 256 deep
    // and never hold themselves).
    void typeRecord(std::size_t code, const std::map<std::string, const TTypeList*>& found,
                    std::vector<char>& done, int depth) {
        if (done[code] || depth > kGlslMaxNesting)
            return;
        // Marked before the members are walked, so a record is filled no more than once, whether
        // it is reached as a member or from the loop in buildTypes.
        done[code] = 1;
        const auto it = found.find(out_.structTypes[code]);
        if (it == found.end())
            return;
        std::uint32_t offset = 0;
        for (const TTypeLoc& member : *it->second) {
            const TType& m = *member.type;
            // The element type needs a variable of its own, since e refers to it for the rest of
            // the pass.
            const TType element = m.isArray() ? TType(m, 0) : TType();
            const TType& e = m.isArray() ? element : m;
            Variable v;
            v.name = m.getFieldName().c_str();
            // A struct member's type code is its struct's position; other members get the code of
            // their element type.
            v.typeCode = e.isStruct() ? structCode(e) : typeCodeOf(m);
            v.arrayLength =
                m.isArray() && !m.isUnsizedArray() ? std::uint32_t(m.getOuterArraySize()) : 0;
            std::uint32_t one = packedSize(v.typeCode);
            if (e.isStruct()) {
                one = 0;
                if (v.typeCode >= 0) {
                    // The nested record has to be finished first, because its byte size is read on
                    // the next line.
                    typeRecord(std::size_t(v.typeCode), found, done, depth + 1);
                    one = types_[std::size_t(v.typeCode)].byteSize;
                }
            }
            // A length of 0 counts as one element: a lone float takes 4 bytes, float[2] takes 4 *
            // 2 = 8.
            v.byteSize = one * std::max<std::uint32_t>(1, v.arrayLength);
            // Members lie back to back without padding. With a vec3 before it, a float[2] gets
            // offset 12 and brings the struct to 20 bytes.
            v.offset = offset;
            offset += v.byteSize;
            types_[code].members.push_back(std::move(v));
        }
        types_[code].byteSize = offset;
    }

    // --- Globals: uniforms, the outputs, the built-in arrays, then the mutable globals.

    void allocateGlobals(TIntermAggregate* top) {
        // Uniforms go first so that a global's index below the number of uniforms means a uniform.
        // target() depends on this to refuse stores into them.
        for (std::size_t i = 0; i < out_.uniforms.size(); ++i) {
            const Uniform& u = out_.uniforms[i];
            Variable v;
            v.name = u.name;
            v.typeCode = u.typeCode;
            v.flags = u.flags;
            v.arrayLength = std::uint32_t(u.arrayLength);
            // The interpreter's packed size, whatever the kind's own layout.
            v.byteSize = u.byteSize;
            // For the other kinds the size is computed anew from the type code, or from the
            // struct's record for a code of 0 or more, and multiplied by the array length, with 0
            // counted as one.
            if (out_.kind != kGlslInterpreter && u.typeCode < 0)
                v.byteSize = packedSize(u.typeCode) * std::uint32_t(std::max(1, u.arrayLength));
            else if (out_.kind != kGlslInterpreter && std::size_t(u.typeCode) < types_.size())
                v.byteSize = types_[std::size_t(u.typeCode)].byteSize *
                             std::uint32_t(std::max(1, u.arrayLength));
            const auto* storage = reinterpret_cast<const std::uint8_t*>(out_.storage.data());
            // The interpreter's storage already has the packed layout, so its current bytes are
            // copied, cut to the room in the descriptor. Other kinds have storage laid out
            // differently, so the default value is taken instead.
            if (out_.kind == kGlslInterpreter)
                std::memcpy(v.uniform.data(), storage + u.storageOffset,
                            std::min<std::size_t>(u.byteSize, v.uniform.size()));
            else
                std::memcpy(v.uniform.data(), u.defaultValue.data(), u.defaultValue.size());
            byName_[u.name] = int(globals_.size());
            globals_.push_back(std::move(v));
        }
        // Which built-ins and globals the shader names, in first use.
        struct Names : TIntermTraverser {
            std::vector<TIntermSymbol*> symbols;
            void visitSymbol(TIntermSymbol* s) override { symbols.push_back(s); }
        } names;
        top->traverse(&names);
        std::set<std::string> named;
        for (TIntermSymbol* s : names.symbols)
            named.insert(s->getName().c_str());
        // Appends one global, makes it known by name and returns its index.
        auto add = [&](const std::string& name, int code, std::uint32_t flags, std::uint32_t array,
                       std::uint32_t size) {
            Variable v;
            v.name = name;
            v.typeCode = code;
            v.flags = flags;
            v.arrayLength = array;
            v.byteSize = size;
            byName_[name] = int(globals_.size());
            globals_.push_back(std::move(v));
            return int(globals_.size()) - 1;
        };
        // Written by the program and delivered at the end: reset before every run like any
        // mutable global, so that a point that writes nothing never shows the last point's value.
        if (named.count("gl_FragColor"))
            fragColor_ = add("gl_FragColor", kGlslVec4, 0x8, 0, 16);
        if (named.count("gl_FragDepth"))
            fragDepth_ = add("gl_FragDepth", kGlslFloat, 0x8, 0, 4);
        if (named.count("gl_TexCoord"))
            texCoord_ = add("gl_TexCoord", kGlslVec4, 0, 16, 256);
        // Walks the symbols in the order they occur, so the mutable globals are numbered by first
        // use. The check of byName_ lets each in once and keeps out names that already have a
        // slot.
        for (TIntermSymbol* s : names.symbols) {
            const TQualifier& q = s->getQualifier();
            const std::string name = s->getName().c_str();
            if (q.storage != EvqGlobal || byName_.count(name) || startsWith(name.c_str(), "gl_"))
                continue;
            Shape shape;
            // A mutable global must be a scalar, a vector or a square matrix; arrays, structs and
            // samplers are refused.
            if (!shapeOf(s->getType(), shape) || shape.basic == Basic::Sampler)
                refuse(s,
                       "global '" + name + "' of type " + s->getType().getCompleteString().c_str());
            add(name, typeCodeOf(s->getType()), 0x8, 0, std::uint32_t(4 * shape.lanes));
        }
        // The count goes into a 16-bit field, and the instructions name a global with a 16-bit
        // operand.
        if (globals_.size() > 65535)
            throw Refusal{GlslResult::kLimit, "more than 65535 globals"};
        // Initialisers of globals sit before the functions, folded to constants.
        std::vector<TIntermNode*> items;
        // An initialiser can stand alone at the top level or be gathered in an aggregate. Both are
        // brought into one list, leaving out function bodies and glslang's list of linker objects.
        for (TIntermNode* node : top->getSequence()) {
            TIntermAggregate* a = node->getAsAggregate();
            if (a == nullptr)
                items.push_back(node);
            else if (a->getOp() != EOpFunction && a->getOp() != EOpLinkerObjects)
                items.insert(items.end(), a->getSequence().begin(), a->getSequence().end());
        }
        for (TIntermNode* item : items) {
            TIntermBinary* b = item->getAsBinaryNode();
            if (b == nullptr || b->getOp() != EOpAssign)
                continue;
            TIntermSymbol* s = b->getLeft()->getAsSymbolNode();
            TIntermConstantUnion* c = b->getRight()->getAsConstantUnion();
            auto it = s ? byName_.find(s->getName().c_str()) : byName_.end();
            // Flags of exactly 0x8 mark the globals added above that are reset before a run.
            // Assignments to anything else are passed over, uniforms among them.
            if (it == byName_.end() || globals_[std::size_t(it->second)].flags != 0x8)
                continue;
            // The initial value is stored as bytes in the image and no code runs to compute it, so
            // it has to be folded already.
            if (c == nullptr)
                refuse(b, "a global initialiser that is not constant");
            Variable& v = globals_[std::size_t(it->second)];
            const TConstUnionArray& values = c->getConstArray();
            // Filled with zeros first, so lanes the constant doesn't supply start at 0. The loop
            // stops at the variable's size if there are more values than lanes.
            v.initial.assign(v.byteSize, 0);
            for (int k = 0; k < values.size() && 4 * std::uint32_t(k) < v.byteSize; ++k) {
                const std::uint32_t bits = constBits(values[k]);
                std::memcpy(v.initial.data() + 4 * k, &bits, 4);
            }
        }
    }

    // The 32 bits a constant has in a slot lane: a float narrowed from glslang's double, a bool as
    // 1 or 0, an int as its own bits.
    static std::uint32_t constBits(const TConstUnion& c) {
        std::uint32_t bits = 0;
        switch (c.getType()) {
        case EbtFloat:
        case EbtDouble: { // glslang keeps float constants as doubles
            const float f = float(c.getDConst());
            std::memcpy(&bits, &f, 4);
            break;
        }
        case EbtBool:
            bits = c.getBConst() ? 1u : 0u;
            break;
        default:
            bits = std::uint32_t(c.getIConst());
            break;
        }
        return bits;
    }

    // --- Emission helpers.

    std::vector<std::uint8_t>& code() { return fn_->code; }
    // The offset the next byte will get. Jumps, patches and loop tops are all expressed in it.
    std::size_t here() { return code().size(); }
    void u8(unsigned v) {
        // Inlining can multiply code: stop at the limit rather than after it.
        if (code().size() >= kMaxCode)
            throw Refusal{GlslResult::kLimit,
                          "function '" + fn_->name + "' takes more than 65535 bytes of code"};
        // Records the offset when the source line differs from the last one recorded, so each
        // entry holds up to the next. lowerProgram searches this list to turn an offset back into
        // a line.
        if (fn_->lines.empty() || fn_->lines.back().second != line_)
            fn_->lines.emplace_back(std::uint32_t(code().size()), line_);
        code().push_back(std::uint8_t(v));
    }
    // Low byte first, as the interpreter reads operands; u32 keeps the same order by writing its
    // low half first.
    void u16(unsigned v) { u8(v & 0xFF), u8((v >> 8) & 0xFF); }
    void u32(std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
    void op(unsigned o) { u8(o); }
    void op(unsigned o, unsigned n) { u8(o), u8(n); }
    void opv(unsigned o, unsigned v) { u8(o), u16(v); }
    // Emits a jump with a displacement of zero and returns where that operand lies. The caller
    // must pass the place to patch() once the target is known.
    std::size_t jump(unsigned o) {
        u8(o);
        u32(0);
        return here() - 4;
    }
    // The displacement counts from the end of the 4-byte operand. An operand at 10 with target 20
    // gets 20 - 14 = 6. With target 0 it gets -14, which the unsigned subtraction wraps into the
    // right two's complement bits.
    void patch(std::size_t at, std::size_t target) {
        const std::uint32_t d = std::uint32_t(target - (at + 4));
        std::memcpy(code().data() + at, &d, 4);
    }
    // For a target that is already known, such as the top of a loop.
    void jumpTo(unsigned o, std::size_t target) {
        const std::size_t at = jump(o);
        patch(at, target);
    }

    // 0 to 9 have opcodes of one byte that follow one another; other values, negative ones
    // included, take five bytes.
    void pushInt(std::int32_t v) {
        if (v >= 0 && v <= 9)
            op(gi::PUSHI0 + unsigned(v));
        else
            op(gi::PUSHI), u32(std::uint32_t(v));
    }
    void pushBits(Basic basic, std::uint32_t bits) {
        if (basic == Basic::Float) {
            // Compares bits, not values. Negative zero equals 0.0 as a float but has its sign bit
            // set, so it goes out through PUSHF and keeps its sign. 0x3F800000 is 1.0.
            if (bits == 0)
                op(gi::PUSHZ);
            else if (bits == 0x3F800000u)
                op(gi::PUSHONE);
            else
                op(gi::PUSHF), u32(bits);
        } else {
            pushInt(std::int32_t(bits));
        }
    }
    // Takes 2 to 4 lanes: the three sizes of a family have neighbouring opcodes. Callers deal with
    // a single lane before they come here.
    unsigned vectorOp(Basic basic, int lanes) {
        const unsigned first = basic == Basic::Bool  ? gi::BVEC2
                               : basic == Basic::Int ? gi::IVEC2
                                                     : gi::VEC2;
        return first + unsigned(lanes - 2);
    }
    // Writes the opcode, a 16-bit argument count and one lane count per argument. A vec4 made of a
    // vec3 and a float carries 2, 3, 1. The arguments must have been pushed in that order.
    void construct(unsigned o, const std::vector<int>& laneCounts) {
        op(o);
        u16(unsigned(laneCounts.size()));
        for (int n : laneCounts)
            u8(unsigned(n));
    }
    // The scalar on top becomes `lanes` copies: a vector, or a matrix of equal columns.
    void splat(const Shape& to) {
        if (to.lanes == 1)
            return;
        if (to.order == 0) {
            construct(vectorOp(to.basic, to.lanes), {1});
            return;
        }
        // Builds one column from the scalar, copies it and joins the columns. For a mat3 that is
        // VEC3 of one lane, DUP twice, then MAT3 of three arguments with 3 lanes each.
        construct(gi::VEC2 + unsigned(to.order - 2), {1});
        for (int c = 1; c < to.order; ++c)
            op(gi::DUP);
        construct(gi::MAT2 + unsigned(to.order - 2), std::vector<int>(to.order, to.order));
    }

    void pushConstant(const TConstUnionArray& values, const Shape& s, int offset = 0) {
        // Lanes past the end of the constant's values stay zero.
        std::vector<std::uint32_t> bits(std::size_t(s.lanes), 0);
        for (int k = 0; k < s.lanes && offset + k < values.size(); ++k)
            bits[k] = constBits(values[offset + k]);
        bool same = true;
        for (std::uint32_t b : bits)
            same = same && b == bits[0];
        // vec4(0.0) and vec4(1.0) have opcodes of their own and take no constructor.
        if (s.basic == Basic::Float && s.order == 0 && s.lanes == 4 && same &&
            (bits[0] == 0 || bits[0] == 0x3F800000u)) {
            op(bits[0] == 0 ? gi::PUSHZ4 : gi::PUSHONE4);
            return;
        }
        // Equal lanes need just one push and a splat: vec3(0.5) becomes PUSHF and VEC3 with one
        // argument. A scalar ends here too, because its one lane equals itself and splat then adds
        // nothing.
        if (same && s.order == 0) {
            pushBits(s.basic, bits[0]);
            splat(s);
            return;
        }
        // Lanes go out in order, each as an argument of one lane, for matrices as well: a mat2
        // takes four pushes and a count of 4.
        for (std::uint32_t b : bits)
            pushBits(s.basic, b);
        const unsigned o = s.order ? gi::MAT2 + unsigned(s.order - 2) : vectorOp(s.basic, s.lanes);
        construct(o, std::vector<int>(std::size_t(s.lanes), 1));
    }

    // --- Variables.

    int local(TIntermSymbol* s) {
        // Slots are found by glslang's symbol id, not by name, so an inner variable that shadows
        // an outer one gets its own slot. The search runs from the innermost scope outwards, and
        // an unknown symbol is given a slot in the innermost one.
        const long long id = s->getId();
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope)
            if (auto it = scope->find(id); it != scope->end())
                return it->second;
        Shape shape;
        if (!shapeOf(s->getType(), shape) || shape.basic == Basic::Sampler)
            refuse(s, "local '" + std::string(s->getName().c_str()) + "' of type " +
                          s->getType().getCompleteString().c_str());
        const int slot = newLocal(s->getName().c_str(), s->getType(), shape);
        scopes_.back()[id] = slot;
        return slot;
    }
    // The slot number is the position in the function's list of locals. Slots are added and not
    // reused, so each inlined copy of a function adds its own; the limit comes from the 16-bit
    // count.
    int newLocal(const std::string& name, const TType& type, const Shape& shape) {
        Variable v;
        v.name = name;
        v.typeCode = typeCodeOf(type);
        v.byteSize = std::uint32_t(4 * shape.lanes);
        fn_->locals.push_back(std::move(v));
        if (fn_->locals.size() > 65535)
            throw Refusal{GlslResult::kLimit, "more than 65535 locals in '" + fn_->name + "'"};
        return int(fn_->locals.size()) - 1;
    }
    // A parameter's slot; a sampler parameter holds the handle its argument pushes.
    void bindLocal(TIntermSymbol* s) {
        // Unlike local(), this accepts a sampler and makes a new slot without looking for an
        // existing one. That is what lets the same function be inlined twice with separate
        // parameters.
        Shape shape;
        if (!shapeOf(s->getType(), shape))
            refuse(s, "parameter '" + std::string(s->getName().c_str()) + "' of type " +
                          s->getType().getCompleteString().c_str());
        scopes_.back()[s->getId()] = newLocal(s->getName().c_str(), s->getType(), shape);
    }

    enum class Kind { Local, Global, FragCoord, TexCoord, Constant, Unimplemented };
    // Sets index just for Local and Global. For a local seen for the first time, the question
    // itself makes its slot.
    Kind kindOf(TIntermSymbol* s, int& index) {
        const std::string name = s->getName().c_str();
        const TStorageQualifier q = s->getQualifier().storage;
        // A constant with known values is pushed as a literal and takes no slot. A const without
        // them, set at run time, falls through to the locals below.
        if (q == EvqConst && s->getConstArray().size() > 0)
            return Kind::Constant;
        if (name == "gl_FragCoord")
            return Kind::FragCoord;
        if (name == "gl_TexCoord")
            return Kind::TexCoord;
        // byName_ knows names alone, so the storage qualifier is checked as well. Otherwise a
        // local or parameter with the same name as a uniform or global would be taken for it.
        if (auto it = byName_.find(name);
            it != byName_.end() && (q == EvqUniform || q == EvqGlobal || name == "gl_FragColor" ||
                                    name == "gl_FragDepth")) {
            index = it->second;
            return Kind::Global;
        }
        Shape shape;
        if (shapeOf(s->getType(), shape) && shape.basic == Basic::Sampler &&
            (q == EvqIn || q == EvqConstReadOnly)) {
            index = local(s); // a sampler parameter: the handle, passed by value
            return Kind::Local;
        }
        if (!shapeOf(s->getType(), shape) || shape.basic == Basic::Sampler)
            return Kind::Unimplemented; // a struct or array value: until structs are lowered
        if (q == EvqTemporary || q == EvqIn || q == EvqOut || q == EvqInOut ||
            q == EvqConstReadOnly || (q == EvqConst && s->getConstArray().size() == 0)) {
            index = local(s);
            return Kind::Local;
        }
        return Kind::Unimplemented;
    }

    // Until the renderer's natives are lowered, a name they serve stops the run with 17; the
    // slot pushed after it keeps the stack's shape for the code that follows.
    void unimplemented(bool pushes) {
        op(gi::UNIMP196);
        if (pushes)
            op(gi::PUSHE);
    }

    // --- Expressions: each pushes one slot when `want` holds (or when it cannot help it).

    void value(TIntermTyped* node) { expression(node, true); }

    // Drops whatever the expression left, so the stack is as high after a statement as before it.
    // Jumps between statements rely on that.
    void statementExpression(TIntermTyped* node) {
        if (expression(node, false))
            op(gi::DROP);
    }

    // Answers whether a slot was pushed.
    bool expression(TIntermTyped* node, bool want) {
        // Counts nesting here because each level of the tree is a level on the C++ stack. The
        // exception ends the whole lowering, so the counter needn't be put back in that case.
        if (++depth_ > kGlslMaxNesting)
            limit(node, "expression deeper than 256");
        // The code of a node carries its line; the parent's own instructions get theirs back.
        struct Leave {
            // Restores the depth and the line in its destructor, so that each return path below
            // does so.
            int& d;
            int& line;
            int outer;
            ~Leave() { --d, line = outer; }
        } leave{depth_, line_, line_};
        line_ = node->getLoc().line;
        if (TIntermConstantUnion* c = node->getAsConstantUnion()) {
            // Constants and symbols are pushed even when the value isn't wanted. The answer true
            // tells the caller to drop the slot.
            pushConstant(c->getConstArray(), shapeOrRefuse(c));
            return true;
        }
        if (TIntermSymbol* s = node->getAsSymbolNode()) {
            symbol(s);
            return true;
        }
        if (TIntermBinary* b = node->getAsBinaryNode())
            return binary(b, want);
        if (TIntermUnary* u = node->getAsUnaryNode())
            return unary(u, want);
        if (TIntermAggregate* a = node->getAsAggregate())
            return aggregate(a, want);
        if (TIntermSelection* sel = node->getAsSelectionNode()) {
            // A conditional with void arms pushes nothing and is emitted like an if statement.
            if (sel->getBasicType() == EbtVoid) {
                selection(sel);
                return false;
            }
            shapeOrRefuse(sel);
            // One arm runs, and each leaves one slot, so the stack has the same height where they
            // join. The verifier refuses an image in which the heights differ there.
            value(sel->getCondition());
            const std::size_t toElse = jump(gi::JZ);
            value(sel->getTrueBlock()->getAsTyped());
            const std::size_t toEnd = jump(gi::JMP);
            patch(toElse, here());
            value(sel->getFalseBlock()->getAsTyped());
            patch(toEnd, here());
            return true;
        }
        refuse(node, "this expression");
    }

    void symbol(TIntermSymbol* s) {
        int index = 0;
        switch (kindOf(s, index)) {
        case Kind::Constant:
            pushConstant(s->getConstArray(), shapeOrRefuse(s));
            return;
        case Kind::FragCoord:
            // The word after BVAR picks the built-in: 517 here, 550 for gl_TexCoord in index().
            opv(gi::BVAR, 517);
            return;
        case Kind::TexCoord:
            refuse(s, "'gl_TexCoord' without an index");
        case Kind::Global:
            // Arrays are read one element at a time through index(), and a type code of 0 or more
            // means a struct, so neither can be pushed whole here.
            if (globals_[std::size_t(index)].arrayLength > 0 ||
                globals_[std::size_t(index)].typeCode >= 0)
                refuse(s, "an array or struct '" + std::string(s->getName().c_str()) +
                              "' in an expression");
            opv(gi::PUSHG, unsigned(index));
            return;
        case Kind::Local:
            opv(gi::PUSHL, unsigned(index));
            return;
        case Kind::Unimplemented:
            unimplemented(true);
            return;
        }
    }

    unsigned swizzleOp(Basic b) {
        return b == Basic::Bool ? gi::BSWZ : b == Basic::Int ? gi::ISWZ : gi::FSWZ;
    }
    unsigned extractOp(Basic b) {
        return b == Basic::Bool ? gi::BEXT : b == Basic::Int ? gi::IEXT : gi::FEXT;
    }

    // Answers, like expression(), whether a slot was pushed. Only the assignments and the comma
    // pass want on; the other operators push their result regardless.
    bool binary(TIntermBinary* b, bool want) {
        const TOperator o = b->getOp();
        switch (o) {
        case EOpAssign:
        case EOpAddAssign:
        case EOpSubAssign:
        case EOpMulAssign:
        case EOpDivAssign:
        case EOpVectorTimesScalarAssign:
        case EOpMatrixTimesScalarAssign:
        case EOpVectorTimesMatrixAssign:
        case EOpMatrixTimesMatrixAssign:
            return assign(b, want);
        case EOpVectorSwizzle: {
            const Shape s = shapeOrRefuse(b);
            value(b->getLeft());
            const TIntermSequence& comps = b->getRight()->getAsAggregate()->getSequence();
            // Two bits per selected lane, the first in the lowest bits. For .zyx that is 2 | 1 <<
            // 2 | 0 << 4 = 6.
            unsigned mask = 0;
            for (std::size_t k = 0; k < comps.size(); ++k)
                mask |= unsigned(comps[k]->getAsConstantUnion()->getConstArray()[0].getIConst())
                        << (2 * k);
            op(swizzleOp(s.basic));
            // The operands are three bytes: a zero, the number of lanes in the result, then the
            // mask.
            u8(0), u8(unsigned(comps.size())), u8(mask);
            return true;
        }
        case EOpIndexDirect:
        case EOpIndexIndirect: {
            index(b);
            return true;
        }
        case EOpIndexDirectStruct:
            unimplemented(true);
            return true; // until structs are lowered
        case EOpComma:
            // The left side is run for its effects and its value dropped; whether the whole pushes
            // a slot depends on the right side.
            statementExpression(b->getLeft());
            return expression(b->getRight(), want);
        case EOpLogicalAnd:
        case EOpLogicalOr: {
            value(b->getLeft());
            // The jump consumes the copy and the original stays as the result. For && a false left
            // side jumps to the end and remains there. Otherwise it is dropped and the right side
            // takes its place, so the right side runs just when it decides the answer.
            op(gi::DUP);
            if (o == EOpLogicalAnd) {
                const std::size_t toEnd = jump(gi::JZ);
                op(gi::DROP);
                value(b->getRight());
                patch(toEnd, here());
            } else {
                // For || the test is the other way round and there is no jump on true, so a true
                // left side falls into the JMP to the end and a false one goes on to the right
                // side.
                const std::size_t toRight = jump(gi::JZ);
                const std::size_t toEnd = jump(gi::JMP);
                patch(toRight, here());
                op(gi::DROP);
                value(b->getRight());
                patch(toEnd, here());
            }
            return true;
        }
        case EOpLogicalXor:
            // Both sides are needed in any case, so there is nothing to skip.
            value(b->getLeft());
            value(b->getRight());
            op(gi::XOR);
            return true;
        case EOpEqual:
        case EOpNotEqual: {
            // These compare whole values and give one bool. The operand is the lane count of the
            // operands, so a mat2 compares 4 lanes. Comparisons lane by lane are the next case.
            const Shape l = shapeOrRefuse(b->getLeft());
            value(b->getLeft());
            value(b->getRight());
            const bool eq = o == EOpEqual;
            op(l.basic == Basic::Float  ? (eq ? gi::FEQ : gi::FNE)
               : l.basic == Basic::Bool ? (eq ? gi::BEQ : gi::BNE)
                                        : (eq ? gi::IEQ : gi::INE),
               unsigned(l.lanes));
            return true;
        }
        case EOpVectorEqual:
        case EOpVectorNotEqual:
        case EOpLessThan:
        case EOpGreaterThan:
        case EOpLessThanEqual:
        case EOpGreaterThanEqual: {
            const Shape l = shapeOrRefuse(b->getLeft());
            value(b->getLeft());
            value(b->getRight());
            const bool f = l.basic == Basic::Float;
            // A single pair of scalars uses the opcodes without a lane count. There the float form
            // comes right after the int form, hence the added 1.
            if (l.lanes == 1 && o != EOpVectorEqual && o != EOpVectorNotEqual) {
                const unsigned base = o == EOpLessThan        ? gi::ILT
                                      : o == EOpGreaterThan   ? gi::IGT
                                      : o == EOpLessThanEqual ? gi::ILE
                                                              : gi::IGE;
                op(base + (f ? 1u : 0u));
                return true;
            }
            op(laneCompareOp(o, l.basic), unsigned(l.lanes));
            return true;
        }
        case EOpAdd:
        case EOpSub:
        case EOpMul:
        case EOpDiv:
        case EOpVectorTimesScalar:
        case EOpMatrixTimesScalar:
        case EOpVectorTimesMatrix:
        case EOpMatrixTimesVector:
        case EOpMatrixTimesMatrix:
            // The left side is passed as a function so that arithmetic() decides when it is
            // emitted. It has to look at both shapes first.
            arithmetic(
                b, o, [&] { value(b->getLeft()); }, shapeOrRefuse(b->getLeft()), b->getRight());
            return true;
        default:
            break;
        }
        refuse(b, std::string("operator ") + b->getCompleteString().c_str());
    }

    // The plain operator behind a compound assignment. An operator that isn't in the list is
    // returned as it came.
    static TOperator baseOf(TOperator o) {
        switch (o) {
        case EOpAddAssign:
            return EOpAdd;
        case EOpSubAssign:
            return EOpSub;
        case EOpMulAssign:
            return EOpMul;
        case EOpDivAssign:
            return EOpDiv;
        case EOpVectorTimesScalarAssign:
            return EOpVectorTimesScalar;
        case EOpMatrixTimesScalarAssign:
            return EOpMatrixTimesScalar;
        case EOpVectorTimesMatrixAssign:
            return EOpVectorTimesMatrix;
        case EOpMatrixTimesMatrixAssign:
            return EOpMatrixTimesMatrix;
        default:
            return o;
        }
    }

    // Left (pushed by pushLeft) op right, with the result's shape from `node`.
    void arithmetic(TIntermTyped* node, TOperator o, const std::function<void()>& pushLeft, Shape l,
                    TIntermTyped* rightNode) {
        // Both shapes are settled before anything is pushed, since they decide whether a scalar
        // must be widened.
        const Shape r = shapeOrRefuse(rightNode);
        const Shape res = shapeOrRefuse(node);
        pushLeft();
        // Products of linear algebra, where lanes don't pair up. The opcode follows from which
        // side is a matrix, and the operand is the matrix order, not a lane count.
        if (o == EOpMatrixTimesMatrix || o == EOpVectorTimesMatrix || o == EOpMatrixTimesVector ||
            (o == EOpMul && (l.order || r.order) && !(l.lanes == 1 || r.lanes == 1))) {
            value(rightNode);
            const int order = l.order ? l.order : r.order;
            const unsigned m = l.order && r.order ? gi::MMUL : l.order ? gi::MVMUL : gi::VMMUL;
            op(m, unsigned(order));
            return;
        }
        const bool f = res.basic == Basic::Float;
        // Float vectors have opcodes that take a scalar on one side for +, - and /, and the scalar
        // is then left as it is. For other cases, multiplication and ints among them, the scalar
        // is widened to the result's shape.
        const bool scalarForm = f && res.order == 0 && res.lanes > 1 &&
                                (o == EOpAdd || o == EOpSub || o == EOpDiv) &&
                                (l.lanes == 1) != (r.lanes == 1);
        // Must come before the right side is pushed, as splat works on the top of the stack.
        if (!scalarForm && l.lanes == 1 && res.lanes > 1)
            splat(res);
        value(rightNode);
        if (!scalarForm && r.lanes == 1 && res.lanes > 1)
            splat(res);
        const unsigned n = unsigned(res.lanes);
        if (scalarForm) {
            // The form with the vector on the left comes first and the one with the scalar on the
            // left right after it: v - 1.0 takes FSUBVS, 1.0 - v the opcode after it.
            const bool vs = r.lanes == 1;
            const unsigned base = o == EOpAdd ? gi::FADDVS : o == EOpSub ? gi::FSUBVS : gi::FDIVVS;
            op(base + (vs ? 0u : 1u), n);
            return;
        }
        switch (o) {
        case EOpAdd:
            op(f ? gi::FADD : gi::IADD, n);
            break;
        case EOpSub:
            op(f ? gi::FSUB : gi::ISUB, n);
            break;
        case EOpDiv:
            op(f ? gi::FDIV : gi::IDIV, n);
            break;
        default:
            // Takes each multiplication that isn't a matrix product. For mat3 * 2.0 both sides
            // have 9 lanes by now.
            op(f ? gi::FMUL : gi::IMUL, n);
            break;
        }
    }

    // Reads of an element, a component or a column.
    void index(TIntermBinary* b) {
        TIntermTyped* base = b->getLeft();
        const bool constant = b->getOp() == EOpIndexDirect;
        // The index travels on a stack of its own. A constant fits in the instruction; any other
        // is computed on the operand stack and moved over by IXPUSH.
        auto pushIndex = [&] {
            if (constant) {
                op(gi::IXPUSHB,
                   unsigned(b->getRight()->getAsConstantUnion()->getConstArray()[0].getIConst()));
            } else {
                value(b->getRight());
                op(gi::IXPUSH);
            }
        };
        if (base->getType().isArray()) {
            TIntermSymbol* s = base->getAsSymbolNode();
            int g = 0;
            const Kind k = s ? kindOf(s, g) : Kind::Unimplemented;
            if (k == Kind::TexCoord) {
                pushIndex();
                opv(gi::BVAR, 550);
                // Type codes are negative. Going through int16 first keeps the two's complement
                // bits in the 16-bit operand; -95 is written as 0xFFA1.
                opv(gi::ELEM, unsigned(std::uint16_t(std::int16_t(kGlslVec4))));
                return;
            }
            if (k == Kind::Unimplemented) { // the surface's, or an array inside a struct
                unimplemented(true);
                return;
            }
            const Shape e = shapeOrRefuse(b);
            // Of the remaining arrays just those held in a global can be read, and arrays of
            // samplers not at all.
            if (k != Kind::Global || e.basic == Basic::Sampler)
                refuse(b, "an array in an expression");
            opv(gi::PUSHG, unsigned(g));
            pushIndex();
            opv(gi::ELEM, unsigned(std::uint16_t(std::int16_t(typeCodeOf(b->getType())))));
            return;
        }
        const Shape s = shapeOrRefuse(base);
        value(base);
        if (s.order) {
            pushIndex();
            // Indexing a matrix gives a column, so the index picks a column and the operand is the
            // matrix order.
            op(gi::COLEXT, unsigned(s.order));
            return;
        }
        // A constant component is read as a swizzle of one lane and needs no index. The mask of 3
        // keeps the selector within its two bits.
        if (constant) {
            op(swizzleOp(s.basic));
            u8(0), u8(1),
                u8(unsigned(b->getRight()->getAsConstantUnion()->getConstArray()[0].getIConst()) &
                   3);
            return;
        }
        pushIndex();
        op(extractOp(s.basic), unsigned(s.lanes));
    }

    // --- Stores.

    Target target(TIntermTyped* node) {
        // Works inwards from the whole target to its variable and emits no code. The index
        // expressions are kept in the steps for store() to emit.
        if (TIntermSymbol* s = node->getAsSymbolNode()) {
            int index = 0;
            const Kind k = kindOf(s, index);
            Target t;
            if (k == Kind::Global) {
                // Uniforms hold the first indices, so an index below their number is a uniform,
                // which a shader may not write.
                if (out_.uniforms.size() > std::size_t(index))
                    refuse(s, "a store into uniform '" + std::string(s->getName().c_str()) + "'");
                t.global = true;
            } else if (k != Kind::Local) {
                t.variable = -1; // served by the natives
                return t;
            }
            t.variable = index;
            return t;
        }
        TIntermBinary* b = node->getAsBinaryNode();
        if (b == nullptr)
            refuse(node, "this store target");
        if (b->getOp() == EOpIndexDirectStruct || b->getLeft()->getType().isStruct()) {
            Target t;
            t.variable = -1; // until structs are lowered
            return t;
        }
        if (b->getLeft()->getType().isArray()) {
            int index = 0;
            TIntermSymbol* base = b->getLeft()->getAsSymbolNode();
            if (base != nullptr && kindOf(base, index) == Kind::Unimplemented) {
                Target t;
                t.variable = -1; // a built-in array the natives serve (gl_FragData)
                return t;
            }
            refuse(b, "a store into an array");
        }
        // The inner path is resolved first and this node's step appended after it, so steps run
        // from the variable outwards: m[1].x gives 1, then 0.
        Target t = target(b->getLeft());
        if (t.variable < 0)
            return t;
        if (b->getOp() == EOpIndexDirect) {
            t.steps.push_back(
                {Step::Constant,
                 b->getRight()->getAsConstantUnion()->getConstArray()[0].getIConst()});
        } else if (b->getOp() == EOpIndexIndirect) {
            t.steps.push_back({Step::Dynamic, 0, b->getRight()});
        } else if (b->getOp() == EOpVectorSwizzle) {
            const TIntermSequence& comps = b->getRight()->getAsAggregate()->getSequence();
            // Packed two bits per lane, as for a read. A single component is stored as a plain
            // index. More are stored negated with the count above the mask, so .yx is -(1 | 2 <<
            // 8) = -0x201. The sign tells the two apart, since an index is 0 or more.
            int selectors = 0;
            for (std::size_t k = 0; k < comps.size(); ++k)
                selectors |= comps[k]->getAsConstantUnion()->getConstArray()[0].getIConst()
                             << (2 * k);
            if (comps.size() == 1)
                t.steps.push_back({Step::Constant, selectors});
            else
                t.steps.push_back({Step::Constant, -(selectors | int(comps.size()) << 8)});
        } else {
            refuse(b, "this store target");
        }
        return t;
    }

    // Stores the top slot through the target and pops it.
    void store(const Target& t) {
        if (t.variable < 0) {
            unimplemented(false);
            // The value was pushed already, so it has to be dropped to keep the stack level.
            op(gi::DROP);
            return;
        }
        if (t.steps.empty()) {
            opv(t.global ? gi::POPG : gi::POPL, unsigned(t.variable));
            return;
        }
        bool dynamic = false;
        for (const Step& s : t.steps)
            dynamic = dynamic || s.kind == Step::Dynamic;
        // When each step is known now, the steps go into the code as 16-bit words after the
        // variable and the count.
        if (!dynamic) {
            opv(t.global ? gi::STPGI : gi::STPLI, unsigned(t.variable));
            u16(unsigned(t.steps.size()));
            for (const Step& s : t.steps)
                u16(unsigned(std::uint16_t(std::int16_t(s.value))));
            return;
        }
        // One dynamic step sends them all over the stack. They are pushed last to first, on top of
        // the value, so the first step ends uppermost.
        for (auto s = t.steps.rbegin(); s != t.steps.rend(); ++s) {
            if (s->kind == Step::Dynamic)
                value(s->index);
            else
                pushInt(s->value);
        }
        opv(t.global ? gi::STPG : gi::STPL, unsigned(t.variable));
        u16(unsigned(t.steps.size()));
    }

    // Compound forms read the target, compute with the base operator and store back. The answer is
    // want itself: a slot remains just when the value of the assignment is used.
    bool assign(TIntermBinary* b, bool want) {
        const Target t = target(b->getLeft());
        if (b->getOp() == EOpAssign) {
            value(b->getRight());
        } else {
            arithmetic(
                b, baseOf(b->getOp()), [&] { value(b->getLeft()); }, shapeOrRefuse(b->getLeft()),
                b->getRight());
        }
        // Copied before the store, because the store pops the value.
        if (want)
            op(gi::DUP);
        store(t);
        return want;
    }

    bool unary(TIntermUnary* u, bool want) {
        TIntermTyped* x = u->getOperand();
        const TOperator o = u->getOp();
        if (o == EOpPreIncrement || o == EOpPreDecrement || o == EOpPostIncrement ||
            o == EOpPostDecrement) {
            const Shape s = shapeOrRefuse(x);
            const Target t = target(x);
            value(x);
            const bool post = o == EOpPostIncrement || o == EOpPostDecrement;
            // For x++ the old value is copied before the step, for ++x the new value after it. In
            // both cases the store takes the upper copy and the lower one is the result. Without
            // want there is no copy.
            if (want && post)
                op(gi::DUP);
            const bool inc = o == EOpPreIncrement || o == EOpPostIncrement;
            const bool f = s.basic == Basic::Float;
            op(inc ? (f ? gi::FINC : gi::IINC) : (f ? gi::FDEC : gi::IDEC), unsigned(s.lanes));
            if (want && !post)
                op(gi::DUP);
            store(t);
            return want;
        }
        const Shape s = shapeOrRefuse(x);
        // The lane count of the operand, not of the result: length of a vec3 is LENGTH 3 and
        // leaves one float.
        const unsigned n = unsigned(s.lanes);
        value(x);
        switch (o) {
        case EOpNegative:
            op(s.basic == Basic::Float ? gi::FNEG : gi::INEG, n);
            return true;
        case EOpLogicalNot:
            op(gi::NOT);
            return true;
        case EOpVectorLogicalNot:
            op(gi::NOTV, n);
            return true;
        case EOpConvIntToBool:
            op(gi::I2B, n);
            return true;
        case EOpConvFloatToBool:
            op(gi::F2B, n);
            return true;
        case EOpConvBoolToFloat:
            op(gi::B2F, n);
            return true;
        case EOpConvIntToFloat:
            op(gi::I2F, n);
            return true;
        case EOpConvFloatToInt:
            op(gi::F2I, n);
            return true;
        case EOpConvBoolToInt:
            op(gi::B2I, n);
            return true;
        case EOpAny:
            op(gi::ANY, n);
            return true;
        case EOpAll:
            op(gi::ALL, n);
            return true;
        case EOpLength:
            op(gi::LENGTH, n);
            return true;
        case EOpNormalize:
            op(gi::NORMALIZE, n);
            return true;
        case EOpDPdx:
            op(gi::DFDX, 0);
            return true;
        case EOpDPdy:
            op(gi::DFDY, 0);
            return true;
        case EOpFwidth:
            op(gi::FWIDTH, 0);
            return true;
        case EOpNoise: {
            const Shape r = shapeOrRefuse(u);
            // The opcode follows the lanes of the result, with noise3 two above NOISE1, while the
            // operand gives the lanes of the argument.
            op(gi::NOISE1 + unsigned(r.lanes - 1), n);
            return true;
        }
        default:
            break;
        }
        // Functions of one argument that all share one form: the opcode, then the lane count. An
        // operator found neither here nor in the switch above is refused.
        static const std::pair<TOperator, unsigned> kMath[] = {
            {EOpRadians, 125}, {EOpDegrees, 126},     {EOpSin, 127},   {EOpCos, 128},
            {EOpTan, 129},     {EOpAsin, 130},        {EOpAcos, 131},  {EOpAtan, 132},
            {EOpExp, 135},     {EOpLog, 136},         {EOpExp2, 137},  {EOpLog2, 138},
            {EOpSqrt, 139},    {EOpInverseSqrt, 140}, {EOpAbs, 141},   {EOpSign, 142},
            {EOpFloor, 143},   {EOpCeil, 144},        {EOpFract, 145},
        };
        for (auto [from, to] : kMath)
            if (from == o) {
                op(to, n);
                return true;
            }
        refuse(u, std::string("operator ") + u->getCompleteString().c_str());
    }

    // Pushes an argument converted to the lane type `to`.
    void converted(TIntermTyped* arg, Basic to) {
        // The shape is that of the argument before conversion. A matching lane type adds no
        // instruction, and otherwise one instruction converts all lanes at once.
        const Shape s = shapeOrRefuse(arg);
        value(arg);
        if (s.basic == to)
            return;
        const unsigned n = unsigned(s.lanes);
        if (to == Basic::Float)
            op(s.basic == Basic::Int ? gi::I2F : gi::B2F, n);
        else if (to == Basic::Int)
            op(s.basic == Basic::Float ? gi::F2I : gi::B2I, n);
        else
            op(s.basic == Basic::Float ? gi::F2B : gi::I2B, n);
    }

    bool aggregate(TIntermAggregate* a, bool want) {
        const TOperator o = a->getOp();
        TIntermSequence& args = a->getSequence();
        auto arg = [&](std::size_t k) { return args[k]->getAsTyped(); };
        if (o == EOpSequence) {
            for (TIntermNode* n : args)
                statement(n);
            return false;
        }
        if (o == EOpFunctionCall)
            return call(a, want);
        // glslang keeps its constructor operators between these two guards, so the range test
        // catches them all.
        if (o > EOpConstructGuardStart && o < EOpConstructGuardEnd) {
            const Shape res = shapeOrRefuse(a);
            std::vector<int> lanes;
            for (std::size_t k = 0; k < args.size(); ++k) {
                const Shape s = shapeOrRefuse(arg(k));
                if (res.order && s.order && s.order < res.order)
                    refuse(a, "a matrix built from a smaller matrix");
                // Each argument is converted to the result's lane type before the next is pushed.
                // The lane counts noted here tell the constructor how to take the slots apart.
                converted(arg(k), res.basic);
                lanes.push_back(s.lanes);
            }
            if (res.lanes == 1)
                return true; // a scalar: the conversion's lane 0
            const unsigned c =
                res.order ? gi::MAT2 + unsigned(res.order - 2) : vectorOp(res.basic, res.lanes);
            construct(c, lanes);
            return true;
        }
        if (o == EOpTexture || o == EOpTextureProj) {
            const TSampler& sampler = arg(0)->getType().getSampler();
            if (sampler.shadow || sampler.dim == Esd3D || sampler.dim == EsdRect)
                refuse(a, std::string("the lookup ") + (sampler.shadow ? "of a shadow sampler"
                                                        : sampler.dim == Esd3D ? "texture3D"
                                                                               : "of a rectangle"));
            const Shape c = shapeOrRefuse(arg(1));
            for (std::size_t k = 0; k < args.size(); ++k)
                value(arg(k));
            // The coordinate's lane count sits above the lowest two bits: a vec2 gives 0x40 | 2 <<
            // 2 = 0x48. A third argument changes the base to 0x60. A cube lookup has 3 lanes, so
            // 0x4C without one.
            const unsigned shape = args.size() == 3 ? 0x60 : 0x40;
            if (sampler.dim == EsdCube)
                op(gi::TEXCUBE, shape | (3u << 2));
            else if (o == EOpTextureProj)
                op(gi::TEXPROJ, shape | (unsigned(c.lanes) << 2));
            else
                op(gi::TEX, shape | (unsigned(c.lanes) << 2));
            return true;
        }
        if (o == EOpTextureLod || o == EOpTextureProjLod)
            refuse(a, "a Lod lookup");
        const Shape res = o == EOpMatrixTimesMatrix ? Shape{} : shapeOrRefuse(a);
        // The lanes of the first argument. Functions whose first argument may be a scalar beside a
        // vector, step and smoothstep, take the count from their last one instead.
        const unsigned n = unsigned(args.empty() ? 1 : shapeOrRefuse(arg(0)).lanes);
        auto all = [&] {
            for (std::size_t k = 0; k < args.size(); ++k)
                value(arg(k));
        };
        auto lanesOf = [&](std::size_t k) { return shapeOrRefuse(arg(k)).lanes; };
        switch (o) {
        case EOpAtan:
            // The form with two arguments. The atan of one argument is a unary node and comes from
            // the table in unary().
            all(), op(gi::ATAN2, n);
            return true;
        case EOpPow:
            all(), op(gi::POW, n);
            return true;
        case EOpMod:
            // A scalar second argument beside a vector has its own opcode, so it needn't be
            // widened: mod(v, 2.0) takes MODVS, mod(v, w) takes MOD. The same choice is made for
            // min, max, clamp and mix below.
            all(), op(lanesOf(1) == 1 && n > 1 ? gi::MODVS : gi::MOD, n);
            return true;
        case EOpMin:
            all(), op(lanesOf(1) == 1 && n > 1 ? gi::MINVS : gi::MIN, n);
            return true;
        case EOpMax:
            all(), op(lanesOf(1) == 1 && n > 1 ? gi::MAXVS : gi::MAX, n);
            return true;
        case EOpClamp:
            all(), op(lanesOf(1) == 1 && n > 1 ? gi::CLAMPVS : gi::CLAMP, n);
            return true;
        case EOpMix:
            if (shapeOrRefuse(arg(2)).basic == Basic::Bool)
                refuse(a, "mix with a bool selector");
            all(), op(lanesOf(2) == 1 && n > 1 ? gi::MIXVS : gi::MIX, n);
            return true;
        case EOpStep: {
            // The edge comes first and may be a scalar, so the lane count is read from the value:
            // step(0.5, v) with a vec3 gives STEPSV 3.
            const unsigned m = unsigned(lanesOf(1));
            all(), op(lanesOf(0) == 1 && m > 1 ? gi::STEPSV : gi::STEP, m);
            return true;
        }
        case EOpSmoothStep: {
            const unsigned m = unsigned(lanesOf(2));
            all(), op(lanesOf(0) == 1 && m > 1 ? gi::SSTEPSV : gi::SSTEP, m);
            return true;
        }
        case EOpDistance:
            all(), op(gi::DISTANCE, n);
            return true;
        case EOpDot:
            all(), op(gi::DOT, n);
            return true;
        case EOpCross:
            all(), op(gi::CROSS);
            return true;
        case EOpFaceForward:
            all(), op(gi::FACEFWD, n);
            return true;
        case EOpReflect:
            all(), op(gi::REFLECT, n);
            return true;
        case EOpRefract:
            all(), op(gi::REFRACT, n);
            return true;
        case EOpMul:
            all(), op(gi::MCOMPMUL, unsigned(res.lanes));
            return true; // matrixCompMult
        case EOpLessThan:
        case EOpGreaterThan:
        case EOpLessThanEqual:
        case EOpGreaterThanEqual:
        case EOpVectorEqual:
        case EOpVectorNotEqual: {
            const Basic basic = shapeOrRefuse(arg(0)).basic;
            all();
            op(laneCompareOp(o, basic), n);
            return true;
        }
        default:
            break;
        }
        (void)want;
        refuse(a, std::string("the built-in ") + a->getCompleteString().c_str());
    }

    bool call(TIntermAggregate* a, bool want) {
        const std::string mangled = a->getName().c_str();
        auto it = functions_.find(mangled);
        const bool returns = a->getBasicType() != EbtVoid;
        if (it == functions_.end()) {
            // The renderer's surface (kv_, brdf_kv_, the extender's natives), lowered later.
            unimplemented(returns);
            return returns;
        }
        Function& f = it->second;
        TIntermSequence& args = a->getSequence();
        if (f.inlined)
            return inlineCall(a, f, want);
        // The first call gives the function its index and queues it. Its code comes later from the
        // loop in run(), which is enough, as the instruction needs just the index.
        if (f.index < 0) {
            f.index = int(order_.size());
            order_.push_back(&f);
        }
        // Reserves the slot for the result below the arguments, so that it is on top once DROPN
        // has removed them.
        if (returns)
            op(gi::PUSHE);
        for (TIntermNode* n : args)
            value(n->getAsTyped());
        opv(gi::CALL, unsigned(f.index));
        if (!args.empty())
            op(gi::DROPN, unsigned(args.size()));
        if (returns && !want) {
            op(gi::DROP);
            return false;
        }
        return returns;
    }

    bool inlineCall(TIntermAggregate* a, Function& f, bool want) {
        // Checked before anything is emitted for this level.
        if (inlines_.size() >= kMaxInlining)
            limit(a, "calls inlined deeper than " + std::to_string(kMaxInlining));
        TIntermSequence& args = a->getSequence();
        // A scope of its own gives the parameters and the body's locals new slots for each copy.
        scopes_.emplace_back();
        std::vector<int> slots;
        for (std::size_t k = 0; k < f.params.size(); ++k) {
            bindLocal(f.params[k]);
            slots.push_back(scopes_.back()[f.params[k]->getId()]);
            // An in or inout parameter starts with the argument's value. An out parameter doesn't,
            // and its argument isn't read.
            if (f.params[k]->getQualifier().storage != EvqOut) {
                value(args[k]->getAsTyped());
                opv(gi::POPL, unsigned(slots.back()));
            }
        }
        Inline in;
        if (f.returnsValue) {
            Shape s;
            shapeOf(f.definition->getType(), s);
            // A return stores into this local, since a value left on the stack would have to match
            // at each jump to the end.
            in.resultLocal = newLocal(f.name + "()", f.definition->getType(), s);
        }
        // The caller's loops are set aside so that a break in the inlined body can't attach itself
        // to one of them.
        in.outerLoops.swap(loops_);
        inlines_.push_back(std::move(in));
        if (f.definition->getSequence().size() > 1)
            statement(f.definition->getSequence()[1]);
        // Taken off the stack before the returns are patched, so that code after this point
        // belongs to the caller again.
        Inline done = std::move(inlines_.back());
        inlines_.pop_back();
        loops_.swap(done.outerLoops);
        for (std::size_t at : done.returns)
            patch(at, here());
        // Closed before the results are copied out, because the targets are the caller's
        // variables. The slot numbers were kept for this.
        scopes_.pop_back();
        // Each out and inout parameter is written back after the body, in the order of the
        // parameters. The targets are resolved here, after the body has been emitted.
        for (std::size_t k = 0; k < f.params.size(); ++k) {
            const TStorageQualifier q = f.params[k]->getQualifier().storage;
            if (q != EvqOut && q != EvqInOut)
                continue;
            const Target t = target(args[k]->getAsTyped());
            opv(gi::PUSHL, unsigned(slots[k]));
            store(t);
        }
        // The result is read last, after the copies back. If it isn't wanted nothing is pushed, so
        // the caller has nothing to drop.
        if (f.returnsValue && want) {
            opv(gi::PUSHL, unsigned(done.resultLocal));
            return true;
        }
        return false;
    }

    // --- Statements.

    void selection(TIntermSelection* s) {
        // Without an else the JZ leads straight to the end. With one, a JMP after the first block
        // is needed to get past the second.
        value(s->getCondition());
        const std::size_t toElse = jump(gi::JZ);
        if (s->getTrueBlock())
            statement(s->getTrueBlock());
        if (s->getFalseBlock()) {
            const std::size_t toEnd = jump(gi::JMP);
            patch(toElse, here());
            statement(s->getFalseBlock());
            patch(toEnd, here());
        } else {
            patch(toElse, here());
        }
    }

    // A for or while becomes: test, JZ to the end, body, terminal, JMP to the test. A do loop has
    // its test after the body and terminal, just before the JMP.
    void loop(TIntermLoop* l) {
        loops_.emplace_back();
        const std::size_t top = here();
        // Stays empty for a loop without a test, which can be left just by a jump from its body.
        std::optional<std::size_t> toEnd;
        if (l->testFirst() && l->getTest()) {
            value(l->getTest());
            toEnd = jump(gi::JZ);
        }
        if (l->getBody())
            statement(l->getBody());
        // Where continue leads. It lies before the terminal, so a for loop still takes its step,
        // and before the test of a do loop.
        const std::size_t next = here();
        if (l->getTerminal())
            statementExpression(l->getTerminal());
        if (!l->testFirst() && l->getTest()) {
            value(l->getTest());
            toEnd = jump(gi::JZ);
        }
        jumpTo(gi::JMP, top);
        const std::size_t end = here();
        if (toEnd)
            patch(*toEnd, end);
        for (std::size_t at : loops_.back().breaks)
            patch(at, end);
        for (std::size_t at : loops_.back().continues)
            patch(at, next);
        loops_.pop_back();
    }

    void branch(TIntermBranch* b) {
        switch (b->getFlowOp()) {
        case EOpKill:
            op(gi::DISCARD);
            return;
        case EOpBreak:
        case EOpContinue:
            // Also catches a break that would reach out of an inlined body, since the caller's
            // loops were set aside.
            if (loops_.empty())
                refuse(b, "break or continue outside a loop");
            (b->getFlowOp() == EOpBreak ? loops_.back().breaks : loops_.back().continues)
                .push_back(jump(gi::JMP));
            return;
        case EOpReturn:
            // Inside an inlined body RET or RETV would leave the enclosing function. The value
            // goes to the result's local instead, and a jump to the end of the body is left for
            // inlineCall to patch.
            if (!inlines_.empty()) {
                if (b->getExpression()) {
                    value(b->getExpression());
                    opv(gi::POPL, unsigned(inlines_.back().resultLocal));
                }
                inlines_.back().returns.push_back(jump(gi::JMP));
                return;
            }
            if (b->getExpression()) {
                value(b->getExpression());
                op(gi::RETV);
            } else {
                op(gi::RET);
            }
            return;
        default:
            refuse(b, "this jump");
        }
    }

    void statement(TIntermNode* node) {
        // Missing blocks, such as an empty body, may arrive as null.
        if (node == nullptr)
            return;
        // A node without a position keeps the line of the statement before it.
        if (node->getLoc().line > 0)
            line_ = node->getLoc().line;
        if (TIntermBranch* b = node->getAsBranchNode())
            return branch(b);
        if (TIntermLoop* l = node->getAsLoopNode())
            return loop(l);
        if (node->getAsSwitchNode())
            refuse(node, "switch");
        if (TIntermSelection* s = node->getAsSelectionNode()) {
            // A conditional that has a value falls through to the typed case below, where its slot
            // is dropped.
            if (s->getBasicType() == EbtVoid)
                return selection(s);
        }
        if (TIntermAggregate* a = node->getAsAggregate()) {
            if (a->getOp() == EOpSequence) {
                for (TIntermNode* n : a->getSequence())
                    statement(n);
                return;
            }
        }
        if (TIntermTyped* t = node->getAsTyped())
            statementExpression(t);
    }

    void emitFunction(Function& f) {
        fn_ = &f;
        // One scope for the function itself; inlined bodies add theirs on top and take them away
        // again.
        scopes_.assign(1, {});
        loops_.clear();
        // Bound first, so the parameters have slots 0 and up in their own order, the order in
        // which call() pushes the arguments.
        for (TIntermSymbol* p : f.params)
            bindLocal(p);
        if (f.definition->getSequence().size() > 1)
            statement(f.definition->getSequence()[1]);
        // Closes each function, so that running past the end of the body meets a return and not
        // the code of the next function.
        if (f.returnsValue)
            op(gi::PUSHE), op(gi::RETV); // reached only past the end of a function GLSL leaves
        else
            op(gi::RET);
        fn_ = nullptr;
    }

    // --- The image.

    static void putDesc(std::uint8_t* d, const Variable& v, const std::uint8_t* initial) {
        // Writes one 112-byte descriptor for a global, a local or a struct member. Bytes it
        // doesn't set remain zero from the image's allocation. The initial value's address itself
        // is stored, not what it points at.
        const std::int16_t type = std::int16_t(v.typeCode);
        std::memcpy(d + gi::at::kVarType, &type, 2);
        std::memcpy(d + gi::at::kVarFlags, &v.flags, 4);
        std::memcpy(d + gi::at::kVarArray, &v.arrayLength, 4);
        std::memcpy(d + gi::at::kVarSize, &v.byteSize, 4);
        std::memcpy(d + gi::at::kVarOffset, &v.offset, 4);
        std::memcpy(d + gi::at::kVarInitial, &initial, 8);
        const std::int16_t none = -1;
        std::memcpy(d + gi::at::kVarOutput, &none, 2);
        std::memcpy(d + gi::at::kVarUniform, v.uniform.data(), v.uniform.size());
    }

    void build() {
        // Rounds up to a multiple of 16: 20 becomes 32, while 0 and 32 stay. Each region starts on
        // such a boundary.
        auto align = [](std::size_t n) { return (n + 15) & ~std::size_t(15); };
        const std::size_t functions = order_.size();
        std::size_t localCount = 0, codeBytes = 0, initialBytes = 0;
        for (Function* f : order_)
            localCount += f->locals.size(), codeBytes += f->code.size();
        for (const Variable& g : globals_)
            initialBytes += align(g.initial.size());
        // The places of all regions are worked out first, each from the end of the one before it.
        // The writing below has to fill exactly these counts, or one region runs into the next.
        const std::size_t table = align(gi::at::kHeaderSize);
        const std::size_t records = align(table + 8 * functions);
        const std::size_t locals = align(records + gi::at::kFnRecordSize * functions);
        const std::size_t globals = align(locals + gi::at::kVarSizeOf * localCount);
        const std::size_t types = align(globals + gi::at::kVarSizeOf * globals_.size());
        std::size_t memberCount = 0;
        for (const TypeRecord& t : types_)
            memberCount += t.members.size();
        const std::size_t typeRecords = align(types + 8 * types_.size());
        const std::size_t members = align(typeRecords + kTypeRecordStride * types_.size());
        const std::size_t initials = align(members + gi::at::kVarSizeOf * memberCount);
        const std::size_t codeBase = align(initials + initialBytes);
        const std::size_t size = align(codeBase + codeBytes);
        // Clears the whole image, and code below leaves fields at zero on purpose. The image holds
        // addresses into this buffer, so the vector must not grow or be copied once they are
        // written.
        out_.image.assign(size / sizeof(StorageCell), StorageCell{});
        auto* im = reinterpret_cast<std::uint8_t*>(out_.image.data());
        auto put = [&](std::size_t at, const auto& v) { std::memcpy(im + at, &v, sizeof v); };
        auto ptr = [&](std::size_t at) { return static_cast<const void*>(im + at); };
        put(gi::at::kVersion, gi::kImageVersion);
        put(gi::at::kEntry, std::int16_t(0));
        put(gi::at::kFunctionCount, std::uint16_t(functions));
        put(gi::at::kFunctions, ptr(table));
        put(gi::at::kImageSize, std::uint64_t(size));
        // Written even when there are no types: the pointer isn't null and the count is 0.
        put(gi::at::kTypes, ptr(types));
        put(gi::at::kTypeCount, std::uint32_t(types_.size()));
        std::size_t memberAt = members;
        for (std::size_t i = 0; i < types_.size(); ++i) {
            const TypeRecord& t = types_[i];
            const std::size_t rec = typeRecords + i * kTypeRecordStride;
            put(types + 8 * i, ptr(rec));
            put(rec + kTypeByteSize, t.byteSize);
            put(rec + kTypeMemberCount, std::uint32_t(t.members.size()));
            // The members of all records share one region, and memberAt runs through it from
            // record to record.
            put(rec + kTypeMembers, ptr(memberAt));
            for (const Variable& m : t.members) {
                putDesc(im + memberAt, m, nullptr);
                memberAt += gi::at::kVarSizeOf;
            }
        }
        put(gi::at::kCodeBase, ptr(codeBase));
        put(gi::at::kGlobalCount, std::uint16_t(globals_.size()));
        put(gi::at::kGlobals, ptr(globals));
        std::memcpy(im + gi::at::kMarker, gi::kMarker, 4);
        // Sets the whole range to "not present" first. The lines after it overwrite the few fields
        // this lowering serves, so they have to follow the loop.
        for (std::uint32_t at = gi::at::kSpecialFirst; at <= gi::at::kVertexData; at += 4)
            put(at, std::int32_t(-1));
        put(gi::at::kTexCoord, std::int32_t(texCoord_));
        put(gi::at::kFragColor, std::int32_t(fragColor_));
        put(gi::at::kFragDepth, std::int32_t(fragDepth_));
        put(gi::at::kWrittenOutputs, std::int32_t(0));
        std::int32_t resets = 0;
        // Counts globals with bit 3 set and bits 0, 1 and 6 clear. Flags 0x8 count, a uniform's
        // 0x9 doesn't.
        for (const Variable& g : globals_)
            resets += (g.flags & 0x8) && !(g.flags & 0x3) && !(g.flags & 0x40) ? 1 : 0;
        put(gi::at::kResetCapacity, resets);
        put(0x78, std::int32_t(0));
        std::size_t initialAt = initials;
        for (std::size_t i = 0; i < globals_.size(); ++i) {
            const Variable& g = globals_[i];
            const std::uint8_t* initial = nullptr;
            // Just globals with an initial value take room in this region; for the others the
            // pointer stays null.
            if (!g.initial.empty()) {
                std::memcpy(im + initialAt, g.initial.data(), g.initial.size());
                initial = im + initialAt;
                initialAt += align(g.initial.size());
            }
            putDesc(im + globals + i * gi::at::kVarSizeOf, g, initial);
            // Names aren't part of the image. They are kept beside it, in the order of the
            // indices.
            out_.globalNames.push_back(g.name);
        }
        out_.globalDescriptors = globals;
        std::size_t localAt = locals, codeAt = 0;
        for (std::size_t i = 0; i < functions; ++i) {
            const Function& f = *order_[i];
            const std::size_t rec = records + i * gi::at::kFnRecordSize;
            put(table + 8 * i, ptr(rec));
            put(rec + gi::at::kFnParams, std::uint16_t(f.params.size()));
            put(rec + gi::at::kFnLocals, std::uint16_t(f.locals.size()));
            put(rec + gi::at::kFnLocalDescs, ptr(localAt));
            // Counted from the start of the code region, not of the image. The functions' code
            // follows without gaps.
            put(rec + gi::at::kFnCodeOffset, std::uint32_t(codeAt));
            put(rec + gi::at::kFnCodeSize, std::uint32_t(f.code.size()));
            put(rec + gi::at::kFnNative, std::uint16_t(0xFFFF));
            put(rec + gi::at::kFnResultType, std::int16_t(f.returnsValue ? f.resultType : -1));
            for (const Variable& v : f.locals) {
                putDesc(im + localAt, v, nullptr);
                localAt += gi::at::kVarSizeOf;
            }
            // Jumps are relative, so the code can be copied here without any change.
            std::memcpy(im + codeBase + codeAt, f.code.data(), f.code.size());
            codeAt += f.code.size();
            out_.functionNames.push_back(f.name);
            out_.functionLines.push_back(f.lines);
        }
    }

    ProgramData& out_;
    // By mangled name. A map keeps its nodes in place, which lets order_ hold pointers to them.
    std::map<std::string, Function> functions_;
    // The functions that get code, each at the position equal to its index in the image.
    std::vector<Function*> order_;
    // The uniforms come first, in the front end's order; a global's position is its index in the
    // code.
    std::vector<Variable> globals_;
    std::vector<TypeRecord> types_; // by struct code
    std::map<std::string, int> byName_;
    int fragColor_ = -1, fragDepth_ = -1, texCoord_ = -1;
    // The function being emitted; null outside emitFunction. The emission helpers write through
    // it.
    Function* fn_ = nullptr;
    // Maps a symbol id to a slot: the first entry for the function, then one for each inlined call
    // that is open.
    std::vector<std::map<long long, int>> scopes_;
    std::vector<Loop> loops_;
    std::vector<Inline> inlines_;
    int depth_ = 0;
    int line_ = 0; // the source line of the code being emitted
};

} // namespace

// Runs the lowering and then the verifier, and returns an error of either as a result. Once the
// lowering has started, each failure also clears the image, so a half-built one isn't left behind.
GlslResult lowerProgram(TIntermNode* root, ProgramData& out) {
    TIntermAggregate* top = root != nullptr ? root->getAsAggregate() : nullptr;
    if (top == nullptr)
        return {GlslResult::kCompileError, "ERROR: no 'main' function"};
    try {
        Lowerer(out).run(top);
    } catch (const Refusal& r) {
        out.image.clear();
        return {r.code, r.message};
    }
    // The verifier returns an empty string for a sound image. Otherwise its text begins with the
    // function's index, a plus sign and the offset in hexadecimal, which is what the parsing below
    // depends on.
    if (std::string why = gi::verifyImage(out.image.data()); !why.empty()) {
        const std::size_t plus = why.find('+');
        const std::size_t fn = std::stoul(why.substr(0, plus));
        const std::string name = fn < out.functionNames.size() ? out.functionNames[fn] : "?";
        // Too many globals or too deep a stack is a limit of the interpreter that a shader can
        // meet, so it is reported as such with a source line. Any other finding is reported as an
        // internal error.
        if (why.find("passes the slot array") != std::string::npos) {
            const std::size_t globals = out.globalNames.size();
            // The line of the instruction that passes it: the last change at or before it.
            const std::uint32_t offset =
                std::uint32_t(std::stoul(why.substr(plus + 1), nullptr, 16));
            int line = 0;
            // The entries are in rising order of offset, so the last one that passes the test is
            // the line in force there. With entries at 0 and 12, offset 9 belongs to the first.
            if (fn < out.functionLines.size())
                for (const auto& [at, l] : out.functionLines[fn])
                    if (at <= offset)
                        line = l;
            out.image.clear();
            return {GlslResult::kLimit,
                    "the " + std::to_string(globals) + " globals and the operand stack of '" +
                        name + "' pass the interpreter's " + std::to_string(gi::kSlotCapacity) +
                        " slots at line " + std::to_string(line)};
        }
        out.image.clear();
        return {GlslResult::kUnsupported,
                "internal: image failed verification at " + name + why.substr(plus)};
    }
    return {};
}

} // namespace KUtils::glsl_detail
