// The shading system's inner records, shared by the group building (shadingsys.cpp) and the
// execution (exec.cpp): masters, layers with their storage layout and connections, groups,
// thread infos and contexts.
#pragma once

#include "OSL/oslexec.h"
#include "platform/osl/oso.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovaosl {

constexpr size_t kMaxMasters = 10000;
constexpr size_t kMaxLayers = 1000;
constexpr size_t kMaxConnections = 100000;
constexpr uint64_t kMaxHeapBytes = 256ull << 20;
constexpr size_t kMaxClosures = 1000;
constexpr size_t kMaxClosureParams = 64;
constexpr uint64_t kMaxArenaBytes = 16ull << 20;

struct Program; // the decoded code of a master (exec.cpp)

// One compiled shader as loaded: the model and the type of each symbol.
struct Master {
    Master();
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    std::string name;
    OsoShader oso;
    std::vector<OIIO::TypeDesc> types; // per symbol
    std::unique_ptr<Program> program;
};

// The live counter of masters, kept by Master's constructor and destructor.
void countMasters(int delta);

// Bytes one element of a symbol takes in the heap: 4, 12, 64, 8 (string, closure) or 0.
uint32_t elementBytes(const OsoType& type);

// A value a connection moves: upstream bytes to downstream bytes, equal in size.
struct Connection {
    int srcLayer = 0;
    int srcSymbol = 0;
    int dstSymbol = 0;
    uint32_t srcOffset = 0; // absolute in the group heap
    uint32_t dstOffset = 0;
    uint32_t bytes = 0;
};

// Where a symbol lives in the group heap.
struct SymbolPlace {
    uint32_t offset = 0; // absolute
    uint32_t bytes = 0;
    int length = 0; // resolved array length (0: not an array)
};

struct Layer {
    std::string name;
    std::string usage;
    std::shared_ptr<const Master> master;
    uint32_t base = 0;  // the layer's first heap byte
    uint32_t bytes = 0; // its storage size
    std::vector<SymbolPlace> places;
    std::vector<std::byte> image;   // the layer's storage before any connection
    std::vector<uint8_t> given;     // per symbol: an instance value was bound
    std::vector<uint8_t> connected; // per symbol: a connection feeds it
    std::vector<Connection> inputs; // connections into this layer, in call order
    std::vector<OSL::ShaderSymbol> symbols;
};

// A registered closure.
struct ClosureEntry {
    std::string name;
    int id = 0;
    std::vector<OSL::ClosureParam> params; // without the finishing record
    std::vector<std::string> keys;         // the keywords, kept (params[i].key points here)
    int blockSize = 0;
    int alignment = 1;
    int positionalCount = 0;
    OSL::PrepareClosureFunc prepare = nullptr;
    OSL::SetupClosureFunc setup = nullptr;
};

// A value stored by attribute: its type and bytes (strings as ustrings).
struct StoredValue {
    OIIO::TypeDesc type;
    std::vector<std::byte> bytes;
};
using AttributeMap = std::map<std::string, StoredValue, std::less<>>;

// A chunked arena: pointers stay valid until the next reset; chunks are kept for reuse.
class Arena {
public:
    // Null when the arena would pass its limit.
    void* allocate(size_t bytes, size_t align);
    void reset();
    size_t used() const { return m_used; }

private:
    struct Chunk {
        std::unique_ptr<std::byte[]> memory;
        size_t size = 0;
    };
    std::vector<Chunk> m_chunks;
    size_t m_chunk = 0;  // the chunk being filled
    size_t m_offset = 0; // within it
    size_t m_used = 0;
};

class ShadingSystemImpl;

} // namespace kovaosl

namespace OSL {

class ShaderSymbol {
public:
    const ShaderGroup* group = nullptr;
    uint64_t serial = 0; // the group's
    int layer = 0;
    int index = 0;
    TypeDesc type;
    uint32_t offset = 0; // absolute in the group heap
    uint32_t bytes = 0;
};

class ShaderGroup {
public:
    ShaderGroup();
    ~ShaderGroup();
    ShaderGroup(const ShaderGroup&) = delete;
    ShaderGroup& operator=(const ShaderGroup&) = delete;

    std::string name;
    uint64_t serial = 0;
    const kovaosl::ShadingSystemImpl* owner = nullptr;
    bool open = true;
    std::vector<std::unique_ptr<kovaosl::Layer>> layers;
    uint64_t heapBytes = 0;
    size_t connectionCount = 0;
    kovaosl::AttributeMap attributes;
};

class PerThreadInfo {
public:
    PerThreadInfo();
    ~PerThreadInfo();
    PerThreadInfo(const PerThreadInfo&) = delete;
    PerThreadInfo& operator=(const PerThreadInfo&) = delete;

    const kovaosl::ShadingSystemImpl* owner = nullptr;
    std::shared_ptr<std::atomic<bool>> alive;
};

class ShadingContext {
public:
    ShadingContext();
    ~ShadingContext();
    ShadingContext(const ShadingContext&) = delete;
    ShadingContext& operator=(const ShadingContext&) = delete;

    const kovaosl::ShadingSystemImpl* owner = nullptr;
    const PerThreadInfo* threadInfo = nullptr;
    std::shared_ptr<std::atomic<bool>> threadInfoAlive;
    std::unique_ptr<std::byte[]> heap; // 16-byte aligned (operator new[] of max_align_t)
    size_t heapCapacity = 0;
    uint64_t executedSerial = 0; // the group whose values the heap holds; 0 for none
    kovaosl::Arena arena;
    uint64_t instructionsLeft = 0;
    bool budgetReported = false;
    std::vector<uint64_t> warned;   // the warnings given in this execute (exec.cpp)
    std::vector<std::byte> scratch; // a service call's result before it is stored
};

} // namespace OSL

namespace kovaosl {

class ShadingSystemImpl {
public:
    ShadingSystemImpl(OSL::RendererServices* renderer, OIIO::ErrorHandler* handler);

    void error(const std::string& message) const;
    void warning(const std::string& message) const;
    void message(const std::string& message) const;
    void log(std::string entry) const;
    bool logging() const;

    OSL::RendererServices* renderer = nullptr;
    OIIO::ErrorHandler* handler = nullptr;

    mutable std::mutex lock; // masters, attributes, closures, the open group
    std::map<std::string, std::shared_ptr<const Master>, std::less<>> masters;
    AttributeMap attributes;
    std::vector<std::unique_ptr<ClosureEntry>> closures; // registration order
    std::map<std::string, const ClosureEntry*, std::less<>> closuresByName;

    std::shared_ptr<OSL::ShaderGroup> openGroup;
    struct PendingValue {
        std::string name;
        OIIO::TypeDesc type;
        std::vector<std::byte> bytes;
    };
    std::vector<PendingValue> pending;

    mutable std::mutex logLock;
    mutable std::vector<std::string> callLog;

    // The attributes an execute reads, kept beside their stored values without a lock.
    std::atomic<int> rangeChecking{1};
    std::atomic<int> maxInstructions{10000000};
};

// Runs every layer of group in ctx (exec.cpp); false after an error went to the handler.
// With run false the parameters are set and no code runs.
bool executeGroup(ShadingSystemImpl& ss, OSL::ShadingContext& ctx, const OSL::ShaderGroup& group,
                  OSL::ShaderGlobals& globals, bool run);

// Decodes and checks a master's code; false with the reason (exec.cpp).
bool prepareProgram(Master& master, std::string& why);

// A value as the call log and the tool print it: numbers separated by blanks, strings quoted.
std::string formatValue(OIIO::TypeDesc type, const void* value);

} // namespace kovaosl
