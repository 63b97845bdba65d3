/*
 * Builds shader groups from loaded shaders and runs them, behind the public OSL::ShadingSystem
 * interface. LoadMemoryCompiledShader turns a buffer into a master; between ShaderGroupBegin and
 * ShaderGroupEnd, Parameter queues values, Shader consumes them and lays out one layer in the
 * group's heap, and ConnectShaders records which bytes a later layer takes from an earlier one.
 * Once the group is closed, execute sizes a context's heap and runs the layers, and find_symbol
 * with symbol_address then gives access to the results. Masters, attributes, closures and the open
 * group share one mutex; the call log has its own. Process-wide counters track live objects and
 * number the groups.
 */
#include "OSL/oslexec.h"

#include "platform/osl/shading.h"
#include "platform/osl/testing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

namespace kovaosl {

namespace {

using OIIO::TypeDesc;
using OIIO::ustring;

// Process-wide rather than a member, so recording can be switched on before a ShadingSystem exists
// and its constructor call is logged too.
std::atomic<bool> gRecordCalls{false};
std::atomic<size_t> gMasters{0};
std::atomic<size_t> gGroups{0};
std::atomic<size_t> gContexts{0};
std::atomic<size_t> gThreadInfos{0};
// Incremented before use, so the first group gets 1 and 0 stays free to mean "no group executed"
// in a context.
std::atomic<uint64_t> gGroupSerial{0};

constexpr size_t kMaxLogEntries = 100000;
// The error texts spell these two limits out as 16 MiB and 1048576, so a changed value needs a
// changed text as well.
constexpr uint64_t kMaxAttributeBytes = 16ull << 20;
constexpr int kMaxClosureBlock = 1 << 20;

std::string quote(std::string_view text) {
    return osoQuote(text);
}

std::string typeName(TypeDesc type) {
    return type.c_str();
}

// A type whose values the shading system can store: int, float, triples, matrices and strings,
// scalars or arrays of a known length, or a pointer.
bool storable(TypeDesc type) {
    // A negative length marks an array of unknown size, for which no byte count can be computed.
    if (type.arraylen < 0) {
        return false;
    }
    switch (type.basetype) {
    case TypeDesc::INT:
    case TypeDesc::STRING:
    case TypeDesc::PTR:
        return type.aggregate == TypeDesc::SCALAR;
    case TypeDesc::FLOAT:
        return type.aggregate == TypeDesc::SCALAR || type.aggregate == TypeDesc::VEC3 ||
               type.aggregate == TypeDesc::MATRIX44;
    default:
        return false;
    }
}

// For an array of two float triples this is 4 * 3 * 2 = 24 bytes. A length of 0 counts as one
// element, and so would a negative one, which is why callers turn unsized arrays away.
uint64_t storedBytes(TypeDesc type) {
    // TypeDesc::size() of a string is a pointer's size, as the ustring that holds it.
    return static_cast<uint64_t>(type.basesize()) * type.aggregate *
           static_cast<uint64_t>(std::max(1, type.arraylen));
}

// Rounds by division, so align may be any nonzero value: 20 aligned to 16 gives 35 / 16 * 16 = 32.
// The result is narrowed to 32 bits, which holds because callers pass offsets already kept within
// the 256 MiB heap limit.
uint32_t alignUp(uint64_t value, uint32_t align) {
    return static_cast<uint32_t>((value + align - 1) / align * align);
}

// "name[3]" → name and 3; "name" → name and -1; false for a malformed index.
bool splitIndex(std::string_view text, std::string_view& name, int& index) {
    // Both outputs are set up front, so text that does not end in ']' returns as the whole name
    // with index -1, meaning the entire parameter.
    index = -1;
    name = text;
    if (text.empty() || text.back() != ']') {
        return true;
    }
    const size_t open = text.rfind('[');
    // An opening bracket at position 0 would leave an empty name, as in "[3]".
    if (open == std::string_view::npos || open == 0) {
        return false;
    }
    const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
    // Nine digits at most keep the largest index, 999999999, inside an int.
    if (digits.empty() || digits.size() > 9) {
        return false;
    }
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // from_chars stops quietly at the first character it cannot use and accepts a minus sign, so
    // the end pointer rejects "3x" and the sign test rejects "-1".
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() || index < 0) {
        return false;
    }
    name = text.substr(0, open);
    return true;
}

// The class by which connections compare types: the four triples are one class.
int typeClass(OsoType::Base base) {
    // Color stands for all four triples, so a color output can feed a normal input. Other bases
    // keep their own value and match only themselves; an int and a float stay apart although both
    // take 4 bytes.
    switch (base) {
    case OsoType::Color:
    case OsoType::Point:
    case OsoType::Vector:
    case OsoType::Normal:
        return OsoType::Color;
    default:
        return base;
    }
}

bool isParam(const OsoSymbol& sym) {
    return sym.kind == OsoSymbolKind::Param || sym.kind == OsoSymbolKind::OutputParam;
}

// Returns the first match in symbol order, or -1. The index also addresses the master's types and
// a layer's places, given, connected and symbols, which are all parallel to this list. With
// paramsOnly set, locals, temporaries and constants are passed over.
int findSymbol(const OsoShader& shader, std::string_view name, bool paramsOnly) {
    for (size_t i = 0; i < shader.symbols.size(); ++i) {
        const OsoSymbol& sym = shader.symbols[i];
        if (sym.name == name && (!paramsOnly || isParam(sym))) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Layers may be unnamed, and an empty name would match the first of them, so callers rule out
// empty names before they rely on the result.
int findLayer(const OSL::ShaderGroup& group, std::string_view name) {
    for (size_t i = 0; i < group.layers.size(); ++i) {
        if (group.layers[i]->name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Writes a symbol's constant values into its storage.
void writeValues(const OsoSymbol& sym, const SymbolPlace& place, std::byte* out) {
    const OsoValues& v = sym.values;
    const uint32_t elem = elementBytes(sym.type);
    const int comps = sym.type.components();
    if (elem == 0 || comps == 0) {
        return;
    }
    // The place is counted in 4-byte numbers or 8-byte string pointers: two colors take 24 bytes,
    // so 6 floats. Copying the smaller of this and the number of values keeps the write inside the
    // place; slots without a value keep what the storage held.
    const size_t slots = place.bytes / (sym.type.base == OsoType::String ? 8 : 4);
    if (sym.type.base == OsoType::Int) {
        std::memcpy(out, v.ints.data(), std::min(v.ints.size(), slots) * sizeof(int));
    } else if (sym.type.base == OsoType::String) {
        const size_t n = std::min(v.strings.size(), slots);
        for (size_t i = 0; i < n; ++i) {
            // The heap stores the character pointer of the interned ustring, not the text.
            // Interned characters are never freed, so the pointer outlives the temporary ustring
            // and the master.
            const char* chars = ustring(v.strings[i]).c_str();
            std::memcpy(out + i * sizeof(chars), &chars, sizeof(chars));
        }
    } else {
        std::memcpy(out, v.floats.data(), std::min(v.floats.size(), slots) * sizeof(float));
    }
}

// The storage a master's symbols take with unsized arrays at their default lengths.
uint64_t masterBytes(const OsoShader& shader) {
    uint64_t total = 0;
    for (const OsoSymbol& sym : shader.symbols) {
        const uint32_t elem = elementBytes(sym.type);
        uint64_t n = 1;
        if (sym.type.isVarLen()) {
            // The default values fix the length of an unsized array: 6 floats for a color array
            // make 2 elements. Without components there is nothing to divide by, and the length is
            // 0.
            n = sym.type.components() > 0 ? sym.values.size() / sym.type.components() : 0;
        } else if (sym.type.isArray()) {
            n = static_cast<uint64_t>(sym.type.arrayLen);
        }
        // The extra 8 bytes per symbol cover the padding that aligning each symbol to 8 can add
        // when Shader lays out the layer.
        total += elem * n + 8;
        // The caller only asks whether the limit is passed, so the sum can stop here, which also
        // keeps it from growing without bound over a long symbol list.
        if (total > kMaxHeapBytes) {
            break;
        }
    }
    return total;
}

// A value as the call log shows it: large values are elided.
std::string loggedValue(TypeDesc type, const void* value) {
    if (!storable(type)) {
        return "?";
    }
    // The size is tested before formatting, so a huge array costs the log three dots and not one
    // number per component. Parameter applies the same 4096-byte bound.
    return storedBytes(type) <= 4096 ? formatValue(type, value) : "...";
}

} // namespace

uint32_t elementBytes(const OsoType& type) {
    switch (type.base) {
    case OsoType::Int:
    case OsoType::Float:
        return 4;
    case OsoType::Color:
    case OsoType::Point:
    case OsoType::Vector:
    case OsoType::Normal:
        return 12;
    case OsoType::Matrix:
        return 64;
    case OsoType::String:
    case OsoType::Closure:
        return 8;
    default:
        // Bases without storage of their own get a zero-length place; writeValues returns early
        // for them.
        return 0;
    }
}

std::string formatValue(TypeDesc type, const void* value) {
    if (value == nullptr) {
        return "null";
    }
    std::string out;
    const auto* bytes = static_cast<const std::byte*>(value);
    // Components are printed flat, without grouping: an array of two colors gives six numbers.
    const size_t count =
        static_cast<size_t>(type.aggregate) * static_cast<size_t>(std::max(1, type.arraylen));
    for (size_t i = 0; i < count; ++i) {
        if (i) {
            out += ' ';
        }
        if (type.basetype == TypeDesc::INT) {
            int v;
            // The value arrives as raw bytes with no promise of alignment, so each component is
            // copied into a local before it is read.
            std::memcpy(&v, bytes + i * 4, 4);
            out += std::to_string(v);
        } else if (type.basetype == TypeDesc::FLOAT) {
            float v;
            std::memcpy(&v, bytes + i * 4, 4);
            out += osoFloat(v);
        } else if (type.basetype == TypeDesc::STRING) {
            const char* chars;
            std::memcpy(&chars, bytes + i * sizeof(chars), sizeof(chars));
            out += quote(chars ? chars : "");
        } else if (type.basetype == TypeDesc::PTR) {
            const void* p;
            std::memcpy(&p, bytes + i * sizeof(p), sizeof(p));
            // Only whether the pointer is set is printed; an address would make the same calls log
            // differently from run to run.
            out += p ? "ptr" : "null";
        } else {
            out += "?";
        }
    }
    return out;
}

void countMasters(int delta) {
    // A delta of -1 becomes the largest size_t, and unsigned addition wraps, so adding it lowers
    // the counter by one.
    gMasters += static_cast<size_t>(delta);
}

// A null handler is replaced by OIIO's default one, so error, warning and message can dereference
// it unchecked. The two defaults stored below must equal the initial values of rangeChecking and
// maxInstructions in the class, because getattribute answers from the map while the execution
// reads the atomics.
ShadingSystemImpl::ShadingSystemImpl(OSL::RendererServices* r, OIIO::ErrorHandler* h)
    : renderer(r), handler(h ? h : &OIIO::ErrorHandler::default_handler()) {
    // The defaults the execution reads; attribute replaces them.
    const int rangeChecking = 1;
    const int maxInstructions = 10000000;
    for (auto [name, value] : {std::pair{"range_checking", rangeChecking},
                               std::pair{"max_instructions", maxInstructions}}) {
        StoredValue& v = attributes[name];
        v.type = OIIO::TypeInt;
        v.bytes.resize(4);
        std::memcpy(v.bytes.data(), &value, 4);
    }
}

// Many callers report while they hold lock, which is not recursive, so a handler must not call
// back into a ShadingSystem method that takes it, such as getattribute or Parameter.
void ShadingSystemImpl::error(const std::string& text) const {
    (*handler)(OIIO::ErrorHandler::EH_ERROR, text);
}

void ShadingSystemImpl::warning(const std::string& text) const {
    (*handler)(OIIO::ErrorHandler::EH_WARNING, text);
}

void ShadingSystemImpl::message(const std::string& text) const {
    (*handler)(OIIO::ErrorHandler::EH_MESSAGE, text);
}

bool ShadingSystemImpl::logging() const {
    // Relaxed order is enough because the flag guards no other data; the log itself is protected
    // by logLock.
    return gRecordCalls.load(std::memory_order_relaxed);
}

// The public methods log before they take lock, and logLock is held only for the append, so the
// two mutexes are not nested there. Entries beyond kMaxLogEntries are dropped silently until the
// log is cleared.
void ShadingSystemImpl::log(std::string entry) const {
    std::lock_guard<std::mutex> guard(logLock);
    if (callLog.size() < kMaxLogEntries) {
        callLog.push_back(std::move(entry));
    }
}

// Hands out memory by advancing an offset through the current chunk, then through later chunks,
// and adds a new chunk when none has room. align must be nonzero and at most 16, because it is
// applied to the offset and relies on the chunk itself starting at a 16-byte boundary.
void* Arena::allocate(size_t bytes, size_t align) {
    constexpr size_t kChunk = 64 * 1024;
    // bytes is tested alone first so that the sum cannot wrap around for a huge request. align is
    // added as the worst padding the request could need.
    if (bytes > kMaxArenaBytes || m_used + bytes + align > kMaxArenaBytes) {
        return nullptr;
    }
    while (true) {
        if (m_chunk < m_chunks.size()) {
            Chunk& c = m_chunks[m_chunk];
            const size_t start = (m_offset + align - 1) / align * align;
            if (start + bytes <= c.size) {
                // Padding counts as used: at offset 20, a 10-byte request aligned to 16 starts at
                // 32 and adds 22 to the total.
                m_used += start + bytes - m_offset;
                m_offset = start + bytes;
                return c.memory.get() + start;
            }
            // The rest of this chunk stays unused until reset. The offset has to return to 0
            // together with the move, since it is relative to the chunk being filled.
            ++m_chunk;
            m_offset = 0;
            continue;
        }
        Chunk c;
        // Sized so that the next pass of the loop must succeed: the fresh chunk is entered at
        // offset 0 and holds at least bytes. A request of 100000 bytes aligned to 16 gets a chunk
        // of 100016, a small one the usual 65536.
        c.size = std::max(kChunk, bytes + align);
        // operator new[] of std::byte aligns for any fundamental type, 16 bytes here.
        c.memory.reset(new std::byte[c.size]);
        m_chunks.push_back(std::move(c));
    }
}

void Arena::reset() {
    m_chunk = 0;
    m_offset = 0;
    m_used = 0;
}

namespace {

// Shared by the attribute forms: checks and stores one value.
bool storeAttribute(const ShadingSystemImpl& ss, AttributeMap& map, std::string_view name,
                    TypeDesc type, const void* val) {
    // storable lets pointers through so that they can be formatted for the log, but here they are
    // refused: the map would keep an address whose target it neither copies nor owns.
    if (name.empty() || val == nullptr || !storable(type) || type.basetype == TypeDesc::PTR) {
        ss.error("attribute \"" + std::string(name) + "\": a value of type " + typeName(type) +
                 " cannot be stored");
        return false;
    }
    const uint64_t bytes = storedBytes(type);
    if (bytes > kMaxAttributeBytes) {
        ss.error("attribute \"" + std::string(name) + "\": a value beyond 16 MiB");
        return false;
    }
    StoredValue v;
    v.type = type;
    v.bytes.resize(bytes);
    // For a string type the copied bytes are the ustring itself, so val must point at ustrings,
    // not at characters.
    std::memcpy(v.bytes.data(), val, bytes);
    // An earlier value under the same name is replaced whole, even when its type differs.
    map[std::string(name)] = std::move(v);
    return true;
}

bool readAttribute(const AttributeMap& map, std::string_view name, TypeDesc type, void* val) {
    const auto it = map.find(name);
    // The type must match exactly, with no conversion: an int attribute asked for as float is not
    // found. On success the full stored size is written, so val needs room for the entire type,
    // array elements included.
    if (it == map.end() || it->second.type != type || val == nullptr) {
        return false;
    }
    std::memcpy(val, it->second.bytes.data(), it->second.bytes.size());
    return true;
}

} // namespace

} // namespace kovaosl

namespace OSL {

using kovaosl::gContexts;
using kovaosl::gGroups;
using kovaosl::gThreadInfos;

// The serial is unique within the process, unlike an address, which a later group could reuse.
// symbol_address relies on this to tell whether a context's heap still holds the values of a
// symbol's group.
ShaderGroup::ShaderGroup() : serial(++kovaosl::gGroupSerial) {
    ++gGroups;
}

ShaderGroup::~ShaderGroup() {
    --gGroups;
}

PerThreadInfo::PerThreadInfo() : alive(std::make_shared<std::atomic<bool>>(true)) {
    ++gThreadInfos;
}

PerThreadInfo::~PerThreadInfo() {
    // Contexts share ownership of this flag, so it outlives the object, and execute can see that
    // the thread info is gone without touching freed memory.
    alive->store(false);
    --gThreadInfos;
}

ShadingContext::ShadingContext() {
    ++gContexts;
}

ShadingContext::~ShadingContext() {
    --gContexts;
}

ShadingSystem::ShadingSystem(RendererServices* renderer, TextureSystem* texturesystem,
                             ErrorHandler* err)
    : m_impl(std::make_unique<kovaosl::ShadingSystemImpl>(renderer, err)) {
    // The texture system is only noted in the log; the implementation object receives just the
    // renderer and the error handler.
    if (m_impl->logging()) {
        m_impl->log(std::string("ShadingSystem(") + (renderer ? "renderer" : "null") + ", " +
                    (texturesystem ? "texturesystem" : "null") + ", " +
                    (err ? "errhandler" : "null") + ")");
    }
}

// Defined here because destroying m_impl needs the complete ShadingSystemImpl, which the public
// header cannot provide.
ShadingSystem::~ShadingSystem() = default;

RendererServices* ShadingSystem::renderer() const {
    return m_impl->renderer;
}

bool ShadingSystem::attribute(string_view name, TypeDesc type, const void* val) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("attribute(" + kovaosl::quote(name) + ", " + kovaosl::typeName(type) + ", " +
               kovaosl::loggedValue(type, val) + ")");
    }
    // Held over both the map and the atomics below, so that two concurrent calls for the same name
    // cannot leave them with different values.
    std::lock_guard<std::mutex> guard(ss.lock);
    if (!kovaosl::storeAttribute(ss, ss.attributes, name, type, val)) {
        return false;
    }
    // These two settings are mirrored into atomics because the execution reads them without the
    // lock. The mirror is updated only after the value was stored, and only for a plain int.
    if (type == TypeInt && name == "range_checking") {
        ss.rangeChecking.store(*static_cast<const int*>(val));
    } else if (type == TypeInt && name == "max_instructions") {
        ss.maxInstructions.store(*static_cast<const int*>(val));
    }
    return true;
}

bool ShadingSystem::attribute(string_view name, int val) {
    return attribute(name, TypeInt, &val);
}

bool ShadingSystem::attribute(string_view name, float val) {
    return attribute(name, TypeFloat, &val);
}

bool ShadingSystem::attribute(string_view name, string_view val) {
    // The bytes of a ustring are one pointer to its interned characters, which is the form a
    // TypeString value has in the map. The local may go away after the call because the pointer
    // was copied.
    const ustring u(val);
    return attribute(name, TypeString, &u);
}

bool ShadingSystem::getattribute(string_view name, TypeDesc type, void* val) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("getattribute(" + kovaosl::quote(name) + ", " + kovaosl::typeName(type) + ")");
    }
    std::lock_guard<std::mutex> guard(ss.lock);
    return kovaosl::readAttribute(ss.attributes, name, type, val);
}

bool ShadingSystem::attribute(ShaderGroup* group, string_view name, TypeDesc type,
                              const void* val) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("attribute(group " + kovaosl::quote(group ? group->name : "") + ", " +
               kovaosl::quote(name) + ", " + kovaosl::typeName(type) + ", " +
               kovaosl::loggedValue(type, val) + ")");
    }
    if (group == nullptr) {
        ss.error("attribute \"" + std::string(name) + "\": no group");
        return false;
    }
    // A group has no lock of its own; the system's lock guards its attribute map too.
    std::lock_guard<std::mutex> guard(ss.lock);
    return kovaosl::storeAttribute(ss, group->attributes, name, type, val);
}

bool ShadingSystem::getattribute(ShaderGroup* group, string_view name, TypeDesc type, void* val) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("getattribute(group " + kovaosl::quote(group ? group->name : "") + ", " +
               kovaosl::quote(name) + ", " + kovaosl::typeName(type) + ")");
    }
    if (group == nullptr || val == nullptr) {
        return false;
    }
    // No PTX target: the compiled text is empty and no attribute is referenced.
    if (type == TypeDesc(TypeDesc::PTR) && name == "ptx_compiled_version") {
        // For these pointer queries val is the caller's own container, a std::string here and a
        // std::vector of ustring below, emptied in place. They are answered before the map is
        // consulted, which holds no pointer values.
        static_cast<std::string*>(val)->clear();
        return true;
    }
    if (type == TypeDesc(TypeDesc::PTR) && name == "attributes_referenced_ptx") {
        static_cast<std::vector<ustring>*>(val)->clear();
        return true;
    }
    std::lock_guard<std::mutex> guard(ss.lock);
    return kovaosl::readAttribute(group->attributes, name, type, val);
}

// The parameter list ends with a finishing record of unknown type. The entry is checked and built
// in full before it is published under the lock, so a refused closure leaves nothing registered.
// There is no return value: failures are seen only through the error handler.
void ShadingSystem::register_closure(string_view name, int id, const ClosureParam* params,
                                     PrepareClosureFunc prepare, SetupClosureFunc setup) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    const std::string where = "register_closure " + kovaosl::quote(name);
    int count = 0;
    if (params != nullptr) {
        // The scan stops after 64 records, so a list without an end is not followed further. A
        // count of 64 therefore means that no finishing record was found, which leaves room for at
        // most 63 parameters.
        while (count < static_cast<int>(kovaosl::kMaxClosureParams) &&
               !(params[count].type == TypeDesc())) {
            ++count;
        }
    }
    if (ss.logging()) {
        ss.log("register_closure(" + kovaosl::quote(name) + ", " + std::to_string(id) + ", " +
               std::to_string(count) + " params, " + (prepare ? "prepare" : "null") + ", " +
               (setup ? "setup" : "null") + ")");
    }
    if (name.empty()) {
        ss.error(where + ": a closure needs a name");
        return;
    }
    if (params == nullptr || count == static_cast<int>(kovaosl::kMaxClosureParams)) {
        ss.error(where + ": no finishing record within 64 parameters");
        return;
    }
    // The finishing record reuses its fields: offset carries the size of the whole closure block
    // and field_size the block's alignment.
    const ClosureParam& finish = params[count];
    const int align = finish.field_size;
    if (finish.offset < 0 || finish.offset > kovaosl::kMaxClosureBlock) {
        ss.error(where + ": block size " + std::to_string(finish.offset) + " outside [0, 1048576]");
        return;
    }
    if (align != 1 && align != 2 && align != 4 && align != 8 && align != 16) {
        ss.error(where + ": alignment " + std::to_string(align) + " is not 1, 2, 4, 8 or 16");
        return;
    }
    auto entry = std::make_unique<kovaosl::ClosureEntry>();
    entry->name = std::string(name);
    entry->id = id;
    entry->blockSize = finish.offset;
    entry->alignment = align;
    entry->prepare = prepare;
    entry->setup = setup;
    entry->keys.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const ClosureParam& p = params[i];
        const std::string at = where + ": parameter " + std::to_string(i);
        const bool scalarKind =
            p.type.aggregate == TypeDesc::SCALAR &&
            (p.type.basetype == TypeDesc::INT || p.type.basetype == TypeDesc::FLOAT ||
             p.type.basetype == TypeDesc::STRING);
        const bool tripleKind =
            p.type.aggregate == TypeDesc::VEC3 && p.type.basetype == TypeDesc::FLOAT;
        if (!(scalarKind || tripleKind) || p.type.arraylen < 0) {
            ss.error(at + " has type " + kovaosl::typeName(p.type) +
                     " (int, float, string, a triple or their arrays)");
            return;
        }
        // Widened to 64 bits so that adding the offset below cannot overflow an int.
        const int64_t size = static_cast<int64_t>(kovaosl::storedBytes(p.type));
        const int fieldAlign = p.type.basetype == TypeDesc::STRING ? 8 : 4;
        // The whole field must fit, not just its start: a triple at offset 8 ends at 20 and is
        // refused in a block of 16 bytes.
        if (p.offset < 0 || p.offset + size > finish.offset) {
            ss.error(at + " at offset " + std::to_string(p.offset) + " size " +
                     std::to_string(size) + " lies outside the block of " +
                     std::to_string(finish.offset));
            return;
        }
        if (p.offset % fieldAlign != 0) {
            ss.error(at + " at offset " + std::to_string(p.offset) + " is not aligned to " +
                     std::to_string(fieldAlign));
            return;
        }
        entry->params.push_back(p);
        // A null key marks a positional parameter. It still gets an empty string, so that keys[i]
        // keeps belonging to params[i].
        if (p.key != nullptr) {
            entry->keys.emplace_back(p.key);
        } else {
            entry->keys.emplace_back();
            ++entry->positionalCount;
        }
    }
    // Until here the copied records point at the caller's key strings, which need not outlive the
    // call. They are redirected to the entry's own copies only once keys is complete, because a
    // growing vector could move its strings and leave the pointers dangling.
    for (size_t i = 0; i < entry->params.size(); ++i) {
        entry->params[i].key = entry->params[i].key ? entry->keys[i].c_str() : nullptr;
    }
    std::lock_guard<std::mutex> guard(ss.lock);
    if (ss.closures.size() >= kovaosl::kMaxClosures) {
        ss.error(where + ": more than 1000 closures registered");
        return;
    }
    if (ss.closuresByName.count(name) != 0) {
        ss.error(where + ": the name is already registered");
        return;
    }
    // The name index stores a plain pointer, so it must be filled before entry is moved into
    // closures, which owns the object. Moving the unique_ptr does not move the entry, so the
    // pointer stays good.
    ss.closuresByName[entry->name] = entry.get();
    ss.closures.push_back(std::move(entry));
}

bool ShadingSystem::LoadMemoryCompiledShader(string_view shadername, string_view buffer) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("LoadMemoryCompiledShader(" + kovaosl::quote(shadername) + ", " +
               std::to_string(buffer.size()) + " bytes)");
    }
    const std::string where = "LoadMemoryCompiledShader " + kovaosl::quote(shadername);
    if (shadername.empty()) {
        ss.error(where + ": a shader needs a name");
        return false;
    }
    // Reading, checking and preparing run before the lock is taken, so a large shader does not
    // hold up other threads, and a failure at any of these steps leaves the loaded shaders as they
    // were.
    kovaosl::OsoReadResult read = kovaosl::OsoReader::read(buffer);
    if (!read.ok) {
        ss.error(where + ": " + read.error);
        return false;
    }
    if (kovaosl::masterBytes(read.shader) > kovaosl::kMaxHeapBytes) {
        ss.error(where + ": its symbols take more than 256 MiB");
        return false;
    }
    auto master = std::make_shared<kovaosl::Master>();
    master->name = std::string(shadername);
    master->oso = std::move(read.shader);
    // types runs parallel to the symbols, so types[i] describes symbols[i]; Shader depends on that
    // when it matches values and fills the handles.
    master->types.reserve(master->oso.symbols.size());
    for (const kovaosl::OsoSymbol& sym : master->oso.symbols) {
        master->types.push_back(sym.type.typeDesc());
    }
    std::string why;
    if (!kovaosl::prepareProgram(*master, why)) {
        ss.error(where + ": " + why);
        return false;
    }
    std::lock_guard<std::mutex> guard(ss.lock);
    auto it = ss.masters.find(shadername);
    if (it == ss.masters.end()) {
        // The limit is tested only for a new name, since replacing a shader does not raise their
        // number.
        if (ss.masters.size() >= kovaosl::kMaxMasters) {
            ss.error(where + ": more than 10000 shaders loaded");
            return false;
        }
        ss.masters.emplace(std::string(shadername), std::move(master));
    } else {
        // Layers built earlier share ownership of the old master and keep using it; only later
        // Shader calls pick up the new one.
        it->second = std::move(master);
    }
    return true;
}

bool ShadingSystem::clearShaderCache(string_view shadername) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("clearShaderCache(" + kovaosl::quote(shadername) + ")");
    }
    // Declared before the guard and so destroyed after it: if this was the last reference, the
    // master is freed once the lock is released. Layers that use the master keep it alive.
    std::shared_ptr<const kovaosl::Master> dropped;
    std::lock_guard<std::mutex> guard(ss.lock);
    auto it = ss.masters.find(shadername);
    if (it == ss.masters.end()) {
        return false;
    }
    dropped = std::move(it->second);
    ss.masters.erase(it);
    return true;
}

ShaderGroupRef ShadingSystem::ShaderGroupBegin(string_view groupname) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("ShaderGroupBegin(" + kovaosl::quote(groupname) + ")");
    }
    auto group = std::make_shared<ShaderGroup>();
    group->name = std::string(groupname);
    group->owner = &ss;
    std::lock_guard<std::mutex> guard(ss.lock);
    if (ss.openGroup) {
        ss.warning("ShaderGroupBegin " + kovaosl::quote(groupname) + ": the group " +
                   kovaosl::quote(ss.openGroup->name) + " was still open and is closed");
        // The closed group stays usable for whoever holds a reference; it simply takes no further
        // layers or connections.
        ss.openGroup->open = false;
    }
    ss.openGroup = group;
    // Values queued for the previous group must not reach the first layer of this one.
    ss.pending.clear();
    return group;
}

// Only queues a copy of the value. Whether the name exists and the type fits is decided by the
// next Shader call, because the shader is not known yet; a true result here does not mean the
// value will be used.
bool ShadingSystem::Parameter(string_view name, TypeDesc type, const void* val) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    const bool known = kovaosl::storable(type) && type.basetype != TypeDesc::PTR;
    if (ss.logging()) {
        ss.log("Parameter(" + kovaosl::quote(name) + ", " + kovaosl::typeName(type) + ", " +
               (known && kovaosl::storedBytes(type) <= 4096 ? kovaosl::formatValue(type, val)
                                                            : "...") +
               ")");
    }
    const std::string where = "Parameter " + kovaosl::quote(name);
    std::lock_guard<std::mutex> guard(ss.lock);
    if (!ss.openGroup) {
        ss.error(where + ": no group is open");
        return false;
    }
    if (!known || val == nullptr) {
        ss.error(where + ": a value of type " + kovaosl::typeName(type) + " cannot be set");
        return false;
    }
    const uint64_t bytes = kovaosl::storedBytes(type);
    if (bytes > kovaosl::kMaxHeapBytes) {
        ss.error(where + ": a value beyond 256 MiB");
        return false;
    }
    kovaosl::ShadingSystemImpl::PendingValue v;
    v.name = std::string(name);
    v.type = type;
    v.bytes.resize(bytes);
    std::memcpy(v.bytes.data(), val, bytes);
    ss.pending.push_back(std::move(v));
    return true;
}

// Adds one layer to the open group in stages: bind the queued values, place each symbol in the
// heap, fill the initial image, create the handles, then append. The group itself changes only in
// the last stage, so a failed call leaves its layers and heap size as they were.
bool ShadingSystem::Shader(string_view shaderusage, string_view shadername, string_view layername) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("Shader(" + kovaosl::quote(shaderusage) + ", " + kovaosl::quote(shadername) + ", " +
               kovaosl::quote(layername) + ")");
    }
    const std::string where =
        "Shader " + kovaosl::quote(shadername) + " layer " + kovaosl::quote(layername);
    std::lock_guard<std::mutex> guard(ss.lock);
    // Taken before any check, so the queued values are used up even when the call fails and cannot
    // leak into the next layer. The clear is needed because a moved-from vector has no specified
    // content.
    std::vector<kovaosl::ShadingSystemImpl::PendingValue> pending = std::move(ss.pending);
    ss.pending.clear();
    if (!ss.openGroup) {
        ss.error(where + ": no group is open");
        return false;
    }
    ShaderGroup& group = *ss.openGroup;
    if (shaderusage != "surface" && shaderusage != "shader" && shaderusage != "displacement" &&
        shaderusage != "light" && shaderusage != "volume") {
        ss.error(where + ": unknown usage " + kovaosl::quote(shaderusage));
        return false;
    }
    const auto found = ss.masters.find(shadername);
    if (found == ss.masters.end()) {
        ss.error(where + ": no shader of that name is loaded");
        return false;
    }
    if (group.layers.size() >= kovaosl::kMaxLayers) {
        ss.error(where + ": more than 1000 layers in group " + kovaosl::quote(group.name));
        return false;
    }
    if (!layername.empty() && kovaosl::findLayer(group, layername) >= 0) {
        ss.error(where + ": the group has a layer of that name");
        return false;
    }
    auto layer = std::make_unique<kovaosl::Layer>();
    layer->name = std::string(layername);
    layer->usage = std::string(shaderusage);
    // Shared ownership: the layer keeps its master even after clearShaderCache or a reload under
    // the same name.
    layer->master = found->second;
    const kovaosl::Master& master = *layer->master;
    const std::vector<kovaosl::OsoSymbol>& symbols = master.oso.symbols;
    const size_t n = symbols.size();

    // Bind the pending values to parameters; a refused one is skipped.
    std::vector<int> valueOf(n, -1);
    // valueOf maps a symbol to its value's position in pending, -1 for none. When a parameter was
    // set twice, the later value overwrites the earlier position and wins.
    for (size_t i = 0; i < pending.size(); ++i) {
        const auto& v = pending[i];
        const int s = kovaosl::findSymbol(master.oso, v.name, true);
        if (s < 0) {
            ss.error(where + ": no parameter " + kovaosl::quote(v.name));
            continue;
        }
        const kovaosl::OsoSymbol& sym = symbols[static_cast<size_t>(s)];
        TypeDesc want = master.types[static_cast<size_t>(s)];
        bool fits = v.type == want;
        // An unsized array takes on the value's length: for a float array parameter without a
        // length, a value of 5 floats makes the wanted type 5 long, and the comparison then
        // succeeds. Base and aggregate must still match.
        if (!fits && sym.type.isVarLen() && v.type.arraylen > 0) {
            want.arraylen = v.type.arraylen;
            fits = v.type == want;
        }
        if (!fits || sym.type.base == kovaosl::OsoType::Closure ||
            sym.type.base == kovaosl::OsoType::Struct) {
            ss.error(where + ": parameter " + kovaosl::quote(v.name) + " is " +
                     sym.type.spelling() + ", the value " + kovaosl::typeName(v.type));
            continue;
        }
        valueOf[static_cast<size_t>(s)] = static_cast<int>(i);
    }

    // The layout: each symbol aligned to 8 (strings and closures are pointers).
    layer->base = kovaosl::alignUp(group.heapBytes, 16);
    layer->places.resize(n);
    uint64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        const kovaosl::OsoSymbol& sym = symbols[i];
        kovaosl::SymbolPlace& place = layer->places[i];
        const uint32_t elem = kovaosl::elementBytes(sym.type);
        uint64_t length = 0;
        // An unsized array gets its final length here, from the bound value if there is one,
        // otherwise from its defaults. With neither it has length 0 and takes no bytes.
        if (sym.type.isVarLen()) {
            if (valueOf[i] >= 0) {
                length =
                    static_cast<uint64_t>(pending[static_cast<size_t>(valueOf[i])].type.arraylen);
            } else if (sym.type.components() > 0) {
                length = sym.values.size() / static_cast<size_t>(sym.type.components());
            }
        } else if (sym.type.isArray()) {
            length = static_cast<uint64_t>(sym.type.arrayLen);
        }
        // An int at offset 0 ends at 4, so a string after it starts at 8, as its pointer needs.
        offset = kovaosl::alignUp(offset, 8);
        const uint64_t bytes = elem * (sym.type.isArray() ? length : 1);
        // Tested in 64 bits before the casts below, so the offset and size stored in a place fit
        // 32 bits.
        if (layer->base + offset + bytes > kovaosl::kMaxHeapBytes) {
            ss.error(where + ": the group's storage passes 256 MiB");
            return false;
        }
        place.offset = static_cast<uint32_t>(layer->base + offset);
        place.bytes = static_cast<uint32_t>(bytes);
        place.length = static_cast<int>(length);
        offset += bytes;
    }
    // Rounding the end to 16 makes the layer's size a multiple of its base alignment: symbols
    // ending at 20 give a layer of 32 bytes.
    layer->bytes = kovaosl::alignUp(offset, 16);
    if (layer->base + static_cast<uint64_t>(layer->bytes) > kovaosl::kMaxHeapBytes) {
        ss.error(where + ": the group's storage passes 256 MiB");
        return false;
    }

    // The image: defaults (a %initexpr parameter stays zero), constants, then instance values.
    layer->image.assign(layer->bytes, std::byte{0});
    layer->given.assign(n, 0);
    layer->connected.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const kovaosl::OsoSymbol& sym = symbols[i];
        // Places are absolute in the group heap while the image starts at the layer's first byte,
        // so the base is taken off: offset 80 in a layer based at 64 is image byte 16.
        std::byte* at = layer->image.data() + (layer->places[i].offset - layer->base);
        // Only parameters and constants carry starting values; locals and temporaries begin as
        // zero bytes.
        const bool defaults =
            (kovaosl::isParam(sym) && !sym.initExpr) || sym.kind == kovaosl::OsoSymbolKind::Const;
        if (defaults && sym.hasValues) {
            kovaosl::writeValues(sym, layer->places[i], at);
        }
        if (valueOf[i] >= 0) {
            const auto& v = pending[static_cast<size_t>(valueOf[i])];
            std::memcpy(at, v.bytes.data(),
                        std::min<size_t>(v.bytes.size(), layer->places[i].bytes));
            layer->given[i] = 1;
        }
    }
    // find_symbol returns pointers into this vector. It is not resized afterwards, and the group
    // holds its layers through unique_ptr, so adding further layers does not move it; a handle is
    // good for as long as the group lives.
    layer->symbols.resize(n);
    // The index this layer will have, read before the push_back at the end.
    const int layerIndex = static_cast<int>(group.layers.size());
    for (size_t i = 0; i < n; ++i) {
        ShaderSymbol& handle = layer->symbols[i];
        handle.group = &group;
        handle.serial = group.serial;
        handle.layer = layerIndex;
        handle.index = static_cast<int>(i);
        handle.type = master.types[i];
        // The handle reports the resolved length, so symbol_typedesc gives a sized array where the
        // shader declared an unsized one.
        if (symbols[i].type.isVarLen()) {
            handle.type.arraylen = layer->places[i].length;
        }
        handle.offset = layer->places[i].offset;
        handle.bytes = layer->places[i].bytes;
    }
    // The next layer's base is computed from this end, so layers never overlap in the heap.
    group.heapBytes = layer->base + static_cast<uint64_t>(layer->bytes);
    group.layers.push_back(std::move(layer));
    return true;
}

// Resolves both ends to byte ranges of the group heap and records the pair in the destination
// layer. Both layers must already exist, since their places are fixed when Shader adds them.
bool ShadingSystem::ConnectShaders(string_view srclayer, string_view srcparam, string_view dstlayer,
                                   string_view dstparam) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("ConnectShaders(" + kovaosl::quote(srclayer) + ", " + kovaosl::quote(srcparam) +
               ", " + kovaosl::quote(dstlayer) + ", " + kovaosl::quote(dstparam) + ")");
    }
    const std::string where = "ConnectShaders " + std::string(srclayer) + "." +
                              std::string(srcparam) + " -> " + std::string(dstlayer) + "." +
                              std::string(dstparam);
    std::lock_guard<std::mutex> guard(ss.lock);
    if (!ss.openGroup) {
        ss.error(where + ": no group is open");
        return false;
    }
    ShaderGroup& group = *ss.openGroup;
    const int src = kovaosl::findLayer(group, srclayer);
    const int dst = kovaosl::findLayer(group, dstlayer);
    if (src < 0 || dst < 0 || srclayer.empty() || dstlayer.empty()) {
        ss.error(where + ": unknown layer " +
                 kovaosl::quote(src < 0 || srclayer.empty() ? srclayer : dstlayer));
        return false;
    }
    // Connections run only from a lower layer index to a higher one, so a group cannot contain a
    // cycle.
    if (src >= dst) {
        ss.error(where + (src == dst ? ": a layer cannot feed itself"
                                     : ": a connection must go from an earlier layer to a "
                                       "later one"));
        return false;
    }
    if (group.connectionCount >= kovaosl::kMaxConnections) {
        ss.error(where + ": more than 100000 connections in group " + kovaosl::quote(group.name));
        return false;
    }
    // The part of the heap that one end of a connection covers: a whole parameter, one array
    // element or one component of a triple.
    struct Slice {
        int symbol = -1;
        uint32_t offset = 0;
        uint32_t bytes = 0;
        int typeClass = 0;
        int length = 0; // array length of the slice (0: not an array)
        std::string spelling;
    };
    // Resolves "name" or "name[i]" within a layer. For a color parameter c, "c[1]" becomes the 4
    // bytes at c's offset + 4, treated as a float. Each failure is reported here, so the caller
    // only has to return.
    auto slice = [&](const kovaosl::Layer& layer, string_view text, Slice& out) {
        std::string_view name;
        int index = -1;
        if (!kovaosl::splitIndex(std::string_view(text), name, index)) {
            ss.error(where + ": malformed parameter " + kovaosl::quote(text));
            return false;
        }
        const kovaosl::OsoShader& oso = layer.master->oso;
        out.symbol = kovaosl::findSymbol(oso, name, true);
        if (out.symbol < 0) {
            ss.error(where + ": layer " + kovaosl::quote(layer.name) + " has no parameter " +
                     kovaosl::quote(name));
            return false;
        }
        const kovaosl::OsoSymbol& sym = oso.symbols[static_cast<size_t>(out.symbol)];
        const kovaosl::SymbolPlace& place = layer.places[static_cast<size_t>(out.symbol)];
        if (sym.type.base == kovaosl::OsoType::Struct || sym.type.base == kovaosl::OsoType::Void) {
            ss.error(where + ": a " + sym.type.spelling() + " cannot be connected");
            return false;
        }
        out.offset = place.offset;
        out.bytes = place.bytes;
        out.typeClass = kovaosl::typeClass(sym.type.base);
        out.length = sym.type.isArray() ? place.length : 0;
        out.spelling = sym.type.spelling();
        if (index < 0) {
            return true;
        }
        // For an array the index selects an element: index 2 of an array of colors moves the
        // offset by 24 and leaves 12 bytes. The length drops to 0, so the element can connect to a
        // plain color.
        if (sym.type.isArray()) {
            if (index >= place.length) {
                ss.error(where + ": index " + std::to_string(index) + " outside [0, " +
                         std::to_string(place.length) + ")");
                return false;
            }
            const uint32_t elem = kovaosl::elementBytes(sym.type);
            out.offset += static_cast<uint32_t>(index) * elem;
            out.bytes = elem;
            out.length = 0;
            // A copy of the type without its array length, so that an error text names the element
            // and not the array.
            kovaosl::OsoType element = sym.type;
            element.arrayLen = 0;
            out.spelling = element.spelling();
            return true;
        }
        // A single triple is indexed by component, and the class becomes float, so the component
        // connects to a float or to another triple's component.
        if (out.typeClass == kovaosl::OsoType::Color) {
            if (index > 2) {
                ss.error(where + ": index " + std::to_string(index) + " outside [0, 3)");
                return false;
            }
            out.offset += static_cast<uint32_t>(index) * 4;
            out.bytes = 4;
            out.typeClass = kovaosl::OsoType::Float;
            out.spelling = "float";
            return true;
        }
        ss.error(where + ": a " + sym.type.spelling() + " has no components");
        return false;
    };
    Slice from;
    Slice to;
    // The second end is resolved only if the first succeeded, so a call reports at most one
    // malformed end.
    if (!slice(*group.layers[static_cast<size_t>(src)], srcparam, from) ||
        !slice(*group.layers[static_cast<size_t>(dst)], dstparam, to)) {
        return false;
    }
    // Equal class, array length and size make the connection a plain byte copy, with no conversion
    // and no widening: a float does not connect to a color, nor an array of 3 to one of 4. Unsized
    // arrays are compared by the length Shader resolved.
    if (from.typeClass != to.typeClass || from.length != to.length || from.bytes != to.bytes) {
        ss.error(where + ": cannot connect " + from.spelling + " to " + to.spelling);
        return false;
    }
    kovaosl::Connection c;
    c.srcLayer = src;
    c.srcSymbol = from.symbol;
    c.dstSymbol = to.symbol;
    c.srcOffset = from.offset;
    c.dstOffset = to.offset;
    c.bytes = from.bytes;
    kovaosl::Layer& target = *group.layers[static_cast<size_t>(dst)];
    // Stored with the receiving layer in call order. A second connection to the same place is
    // added beside the first, not refused.
    target.inputs.push_back(c);
    // The flag is set for the whole symbol, even if only one element or component is fed.
    target.connected[static_cast<size_t>(to.symbol)] = 1;
    ++group.connectionCount;
    return true;
}

bool ShadingSystem::ShaderGroupEnd() {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("ShaderGroupEnd()");
    }
    std::lock_guard<std::mutex> guard(ss.lock);
    if (!ss.openGroup) {
        ss.error("ShaderGroupEnd: no group is open");
        return false;
    }
    if (!ss.pending.empty()) {
        ss.warning("ShaderGroupEnd: " + std::to_string(ss.pending.size()) +
                   " parameter values without a Shader call are dropped");
        ss.pending.clear();
    }
    // From here on execute accepts the group, provided it has a layer. The reset drops only the
    // system's own reference, so the group lives on through the one ShaderGroupBegin returned.
    ss.openGroup->open = false;
    ss.openGroup.reset();
    return true;
}

// Does no optimization: the call is logged, and the result tells only whether a group was given.
bool ShadingSystem::optimize_group(ShaderGroup* group, ShadingContext* ctx) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("optimize_group(" + (group ? kovaosl::quote(group->name) : std::string("null")) +
               ", " + (ctx ? "context" : "null") + ")");
    }
    return group != nullptr;
}

PerThreadInfo* ShadingSystem::create_thread_info() {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("create_thread_info()");
    }
    // The caller holds a plain pointer and must give it back through destroy_thread_info; the
    // shading system keeps no list of them.
    auto* ti = new PerThreadInfo;
    ti->owner = &ss;
    return ti;
}

void ShadingSystem::destroy_thread_info(PerThreadInfo* threadinfo) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log(std::string("destroy_thread_info(") + (threadinfo ? "threadinfo" : "null") + ")");
    }
    if (threadinfo == nullptr) {
        return;
    }
    // Reads the owner through the pointer, so a thread info must not be passed in again after it
    // was destroyed.
    if (threadinfo->owner != &ss) {
        ss.error("destroy_thread_info: the thread info belongs to another shading system");
        return;
    }
    delete threadinfo;
}

ShadingContext* ShadingSystem::get_context(PerThreadInfo* threadinfo,
                                           TextureSystem::Perthread* texture_threadinfo) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log(std::string("get_context(") + (threadinfo ? "threadinfo" : "null") + ", " +
               (texture_threadinfo ? "texture_threadinfo" : "null") + ")");
    }
    if (threadinfo == nullptr || threadinfo->owner != &ss) {
        ss.error("get_context: a thread info of this shading system is needed");
        return nullptr;
    }
    auto* ctx = new ShadingContext;
    ctx->owner = &ss;
    ctx->threadInfo = threadinfo;
    // The shared flag is kept beside the plain pointer because threadInfo dangles once the thread
    // info is destroyed; execute asks the flag instead.
    ctx->threadInfoAlive = threadinfo->alive;
    return ctx;
}

void ShadingSystem::release_context(ShadingContext* ctx) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log(std::string("release_context(") + (ctx ? "context" : "null") + ")");
    }
    if (ctx == nullptr) {
        return;
    }
    if (ctx->owner != &ss) {
        ss.error("release_context: the context belongs to another shading system");
        return;
    }
    // The context's heap and arena go with it, so addresses obtained from symbol_address become
    // invalid.
    delete ctx;
}

bool ShadingSystem::execute(ShadingContext* ctx, ShaderGroup& group, ShaderGlobals& globals,
                            bool run) {
    kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("execute(" + std::string(ctx ? "context" : "null") + ", " +
               kovaosl::quote(group.name) + ", globals, " + (run ? "true" : "false") + ")");
    }
    // Built only for an error: execute itself allocates nothing.
    const auto where = [&] { return "execute " + kovaosl::quote(group.name); };
    if (ctx == nullptr || ctx->owner != &ss) {
        ss.error(where() + ": the context belongs to another shading system");
        return false;
    }
    if (!ctx->threadInfoAlive || !ctx->threadInfoAlive->load()) {
        ss.error(where() + ": the context's thread info was destroyed");
        return false;
    }
    // An open group can still gain layers and connections. Shader and ConnectShaders reach only
    // the system's open group, so the layers of a closed one stay fixed while it runs.
    if (group.open) {
        ss.error(where() + ": the group is still open");
        return false;
    }
    if (group.layers.empty()) {
        ss.error(where() + ": the group has no layers");
        return false;
    }
    if (group.owner != &ss) {
        ss.error(where() + ": the group belongs to another shading system");
        return false;
    }
    // Cleared after the checks: a refused call leaves globals untouched, while an accepted one
    // cannot return a closure from an earlier run.
    globals.Ci = nullptr;
    // The heap only grows, so a context that has run its largest group needs no new one. It is
    // replaced without a lock, so a context must not be used by two threads at once.
    if (ctx->heapCapacity < group.heapBytes) {
        // Freed before the new block is requested, so both are not held at the same time; the old
        // values are not carried over.
        ctx->heap.reset();
        ctx->heap.reset(new std::byte[group.heapBytes]);
        ctx->heapCapacity = group.heapBytes;
    }
    return kovaosl::executeGroup(ss, *ctx, group, globals, run);
}

const ShaderSymbol* ShadingSystem::find_symbol(const ShaderGroup& group, ustring symbolname) const {
    const kovaosl::ShadingSystemImpl& ss = *m_impl;
    if (ss.logging()) {
        ss.log("find_symbol(" + kovaosl::quote(group.name) + ", " +
               kovaosl::quote(symbolname.string()) + ")");
    }
    const std::string_view name = symbolname.string();
    // The longest prefix that names a layer: a struct field's symbol has dots of its own.
    for (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
        // For "a.b.c" the loop tries layer "a.b" first, then "a" with the symbol "b.c".
        const int layer = kovaosl::findLayer(group, name.substr(0, dot));
        if (layer >= 0) {
            const kovaosl::Layer& l = *group.layers[static_cast<size_t>(layer)];
            const int s = kovaosl::findSymbol(l.master->oso, name.substr(dot + 1), false);
            // The first layer name that matches settles the search: if that layer lacks the symbol
            // the result is null, and no shorter prefix or other layer is tried.
            return s < 0 ? nullptr : &l.symbols[static_cast<size_t>(s)];
        }
    }
    // Without a layer prefix the last layer is searched first, so when several layers have a
    // symbol of this name, the one furthest downstream is returned. Locals and temporaries count
    // as well as parameters.
    for (size_t i = group.layers.size(); i-- > 0;) {
        const kovaosl::Layer& l = *group.layers[i];
        const int s = kovaosl::findSymbol(l.master->oso, name, false);
        if (s >= 0) {
            return &l.symbols[static_cast<size_t>(s)];
        }
    }
    return nullptr;
}

const ShaderSymbol* ShadingSystem::find_symbol(const ShaderGroup& group, ustring layername,
                                               ustring symbolname) const {
    if (layername.empty()) {
        return find_symbol(group, symbolname);
    }
    // Joined into one dotted name, the pair follows the same longest-prefix rule, and the call is
    // logged by the other overload.
    return find_symbol(group, ustring(layername.string() + "." + symbolname.string()));
}

namespace {

// "layer.symbol" of a handle, for the call log.
std::string symbolName(const ShaderSymbol* sym) {
    if (sym == nullptr) {
        return "null";
    }
    // Follows the handle back to its group, so while calls are recorded a handle may only be
    // passed in as long as its group is alive.
    const kovaosl::Layer& layer = *sym->group->layers[static_cast<size_t>(sym->layer)];
    return kovaosl::quote(layer.name + "." +
                          layer.master->oso.symbols[static_cast<size_t>(sym->index)].name);
}

} // namespace

TypeDesc ShadingSystem::symbol_typedesc(const ShaderSymbol* sym) const {
    if (m_impl->logging()) {
        m_impl->log("symbol_typedesc(" + symbolName(sym) + ")");
    }
    return sym ? sym->type : TypeDesc();
}

const void* ShadingSystem::symbol_address(const ShadingContext& ctx,
                                          const ShaderSymbol* sym) const {
    if (m_impl->logging()) {
        m_impl->log("symbol_address(context, " + symbolName(sym) + ")");
    }
    // The heap holds the values of one group at a time. The serial shows whether that is still the
    // symbol's group, so after running another group in this context the result is null and not a
    // stray address.
    if (sym == nullptr || ctx.executedSerial != sym->serial || !ctx.heap) {
        return nullptr;
    }
    // The offset already includes the layer's base. The address serves until the context is
    // released or execute replaces its heap for a larger group.
    return ctx.heap.get() + sym->offset;
}

} // namespace OSL

namespace kovaosl::testing {

void recordCalls(bool on) {
    // Affects all shading systems in the process; entries already recorded stay in their logs.
    gRecordCalls.store(on);
}

std::vector<std::string> callLog(const OSL::ShadingSystem& ss) {
    const ShadingSystemImpl& impl = ss.impl();
    // The returned copy is made under the lock, so a test can walk it while other threads go on
    // logging.
    std::lock_guard<std::mutex> guard(impl.logLock);
    return impl.callLog;
}

void clearCallLog(OSL::ShadingSystem& ss) {
    ShadingSystemImpl& impl = ss.impl();
    std::lock_guard<std::mutex> guard(impl.logLock);
    impl.callLog.clear();
}

size_t liveMasters() {
    // This counter and the three below cover the whole process, not one shading system, so a test
    // compares them before and after its own work.
    return gMasters.load();
}

size_t liveGroups() {
    return gGroups.load();
}

size_t liveContexts() {
    return gContexts.load();
}

size_t liveThreadInfos() {
    return gThreadInfos.load();
}

} // namespace kovaosl::testing
