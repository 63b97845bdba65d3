/*
 * Turns a bit stream into integers, and entry tables into prefix codes. init resets the state,
 * reads the header through readBits and, in table mode, hands the entries to build, which lays out
 * the tree that decode walks from its root. Every bit passes through readBits, which calls
 * nextByte when no byte is loaded, so buffers and files share one bounds check. m_damaged is
 * sticky until init or buildTree clears it. buildTree uses the same build when encoding, so equal
 * entries give equal codes on both sides.
 */
#include "fluid/cache/symbol_stream.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"

namespace TRNUtils {

namespace {

// A run of entries still to be placed under node. bits is the path from the root with its first
// step in bit 0, and depth is that path's length.
struct BuildTask {
    int32_t first;
    int32_t count;
    SymbolStream::Node* node;
    uint32_t bits;
    int32_t depth;
};

} // namespace

SymbolStream::~SymbolStream() {
    release();
}

void SymbolStream::release() {
    freeArray(table);
    freeArray(nodes);
    table = nullptr;
    nodes = nullptr;
    nextNode = nullptr;
}

// In file mode the new byte lands in the member byte, where cursor keeps pointing; in buffer mode
// cursor already stands on it and only the count changes. The budget is checked first, so a file
// is not read past the stream's share even when more data follows.
bool SymbolStream::nextByte() {
    if (m_damaged || m_bytesLeft <= 0) {
        m_damaged = true;
        return false;
    }
    --m_bytesLeft;
    if (file) {
        if (std::fread(&byte, 1, 1, file) != 1) {
            m_damaged = true;
            return false;
        }
    }
    m_haveByte = true;
    return true;
}

int32_t SymbolStream::readBits(int32_t k) {
    if (k <= 0 || m_damaged) {
        return 0;
    }
    if (k > 32) {
        m_damaged = true;
        return 0;
    }
    // A field may straddle bytes. With bitPosition 6 and k = 5, the first pass takes 2 bits from
    // the top of the byte and the second takes 3 from the next, shifted left by 2.
    uint64_t value = 0;
    int32_t got = 0;
    while (got < k) {
        if (!m_haveByte && !nextByte()) {
            return 0;
        }
        const int32_t avail = 8 - bitPosition;
        const int32_t take = k - got < avail ? k - got : avail;
        const uint32_t bits = (uint32_t(*cursor) >> bitPosition) & ((1u << take) - 1u);
        value |= uint64_t(bits) << got;
        got += take;
        bitPosition += take;
        if (bitPosition == 8) {
            bitPosition = 0;
            m_haveByte = false;
            if (!file) {
                ++cursor;
            }
        }
    }
    return int32_t(uint32_t(value));
}

int32_t SymbolStream::decode() {
    if (m_damaged) {
        return base;
    }
    if (!m_tableMode) {
        return int32_t(uint32_t(readBits(widthOrCount)) + uint32_t(base));
    }
    if (!nodes) {
        // A table without entries has nothing to decode.
        m_damaged = true;
        return base;
    }
    const Node* node = nodes;
    // build sets both children or neither, so testing child[0] is enough to spot a leaf. With a
    // single entry the root is the leaf and no bit is used.
    while (node->child[0]) {
        const int32_t bit = readBits(1);
        if (m_damaged) {
            return base;
        }
        node = node->child[bit];
    }
    return int32_t(uint32_t(node->value) + uint32_t(base));
}

bool SymbolStream::init(const void* source, bool fileMode, int64_t available) {
    release();
    file = fileMode ? static_cast<FILE*>(const_cast<void*>(source)) : nullptr;
    cursor = fileMode ? &byte : static_cast<const uint8_t*>(source);
    byte = 0;
    bitPosition = 0;
    m_bytesLeft = available < 0 ? 0 : available;
    m_haveByte = false;
    m_damaged = false;
    m_tableMode = false;
    codeTable = nullptr;
    m_codeCount = 0;
    widthOrCount = 0;
    base = 0;

    const int32_t a = readBits(8);
    const int32_t word = readBits(32);
    if (m_damaged) {
        return true;
    }
    if (a != 0) {
        widthOrCount = a;
        base = word;
        if (a > 32) {
            m_damaged = true;
        }
        return true;
    }
    m_tableMode = true;
    widthOrCount = word;
    base = readBits(32);
    const int32_t c = readBits(6);
    const int32_t v = readBits(6);
    if (m_damaged) {
        return true;
    }
    const int32_t n = word;
    // The table header takes 84 bits, so half of the eleventh byte is still unread here and adds 4
    // bits to the whole bytes left.
    const int64_t bitsLeft = m_bytesLeft * 8 + (m_haveByte ? 8 - bitPosition : 0);
    // An entry needs at least its flag and v value bits, so the division bounds n before n sizes
    // an allocation. With v = 4 and 68 bits left, at most 13 entries pass.
    if (c > 32 || v > 32 || n < 0 || int64_t(n) > bitsLeft / (1 + v)) {
        m_damaged = true;
        return true;
    }
    if (n == 0) {
        return true;
    }
    table = allocArray<Entry>(size_t(n));
    if (!table) {
        logMessage("Encode InitDecoder srt failed!\n");
        return false;
    }
    int32_t weight = 0;
    bool zeroWeight = false;
    for (int32_t i = 0; i < n && !m_damaged; ++i) {
        if (readBits(1)) {
            weight = readBits(c);
        }
        table[i].weight = weight;
        table[i].value = readBits(v);
        zeroWeight = zeroWeight || weight == 0;
    }
    if (m_damaged) {
        return true;
    }
    // Writers list only values that occur: a zero weight beside others marks a damaged table.
    if (n > 1 && zeroWeight) {
        m_damaged = true;
        return true;
    }
    return build(table, n);
}

bool SymbolStream::buildTree(const Entry* entries, int32_t n, Code* codes, int32_t codeCount) {
    freeArray(nodes);
    nodes = nullptr;
    nextNode = nullptr;
    codeTable = codes;
    m_codeCount = codes ? codeCount : 0;
    m_tableMode = true;
    m_damaged = false;
    widthOrCount = n;
    if (n <= 0) {
        return true;
    }
    return build(entries, n);
}

// Splits the entries top down into parts of near equal weight, keeping their order. Weights 1, 1,
// 2 split into {1, 1} and {2}, then {1} and {1}, giving the codes 00, 01 and 1.
bool SymbolStream::build(const Entry* entries, int32_t n) {
    nodes = allocArray<Node>(size_t(n) * 2);
    int64_t* prefix = allocArray<int64_t>(size_t(n) + 1);
    // The waiting ranges are disjoint and hold at least one entry each, so n slots are enough.
    BuildTask* stack = allocArray<BuildTask>(size_t(n));
    if (!nodes || !prefix || !stack) {
        logMessage("Encode InitDecoder tree failed!\n");
        freeArray(nodes);
        freeArray(prefix);
        freeArray(stack);
        nodes = nullptr;
        return false;
    }
    // Weights are read as unsigned c-bit fields; prefix sums make each split a binary search,
    // so a skewed table costs n log n rather than n squared.
    prefix[0] = 0;
    for (int32_t i = 0; i < n; ++i) {
        prefix[i + 1] = prefix[i] + int64_t(uint32_t(entries[i].weight));
    }
    nodes[0] = Node{0, {nullptr, nullptr}};
    nextNode = nodes + 1;
    int32_t depthTop = 0;
    stack[depthTop++] = BuildTask{0, n, nodes, 0, 0};
    while (depthTop > 0) {
        BuildTask t = stack[--depthTop];
        while (t.count > 1) {
            const int64_t origin = prefix[t.first];
            const int64_t w = prefix[t.first + t.count] - origin;
            const int64_t half = w / 2;
            // The first entry count whose accumulated weight reaches half.
            int32_t lo = 1;
            int32_t hi = t.count;
            while (lo < hi) {
                const int32_t mid = lo + (hi - lo) / 2;
                if (prefix[t.first + mid] - origin >= half) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            int32_t f = lo;
            const int64_t before = prefix[t.first + f - 1] - origin;
            const int64_t including = prefix[t.first + f] - origin;
            // Step back when stopping one entry earlier lands closer to half. Weights 3, 6, 1 give
            // half = 5 and f = 2 with sums 3 and 9, so f becomes 1; a tie keeps f.
            if (half - before < including - half) {
                --f;
            }
            // Each side keeps at least one entry, so every split makes progress and the pool of
            // 2n nodes suffices (2n - 1 are used).
            if (f < 1) {
                f = 1;
            }
            if (f > t.count - 1) {
                f = t.count - 1;
            }
            Node* c0 = nextNode++;
            Node* c1 = nextNode++;
            *c0 = Node{0, {nullptr, nullptr}};
            *c1 = Node{0, {nullptr, nullptr}};
            t.node->child[0] = c0;
            t.node->child[1] = c1;
            stack[depthTop++] = BuildTask{t.first, f, c0, t.bits, t.depth + 1};
            // Codes deeper than 32 keep only their first 32 bits, while length still counts them
            // all; shifting by 32 or more would be undefined.
            const uint32_t bit = t.depth < 32 ? (1u << t.depth) : 0u;
            t = BuildTask{t.first + f, t.count - f, c1, t.bits | bit, t.depth + 1};
        }
        const Entry& e = entries[t.first];
        t.node->value = e.value;
        t.node->child[0] = nullptr;
        t.node->child[1] = nullptr;
        if (codeTable && e.value >= 0 && e.value < m_codeCount) {
            codeTable[e.value] = Code{int32_t(t.bits), t.depth};
        }
    }
    freeArray(prefix);
    freeArray(stack);
    return true;
}

} // namespace TRNUtils
