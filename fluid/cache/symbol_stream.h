// SymbolStream: integer sequences of the cache files, read from a memory buffer or an open file.
// A stream is a small header, then fixed-width raw values or the prefix codes of a binary code
// tree that the header describes by a table of (value, weight) entries.
//
// Bits come from the least significant end of each byte; a k-bit field is assembled least
// significant bit first. Header: raw width a (8 bits; 0 = table mode), a 32-bit word (raw mode:
// base; table mode: entry count n), then in table mode base (32), weight width c (6), value
// width v (6) and n entries of {flag (1), weight (c bits when the flag is 1, else the previous
// entry's weight), value (v bits)}.
//
// The reader is bounded: it never reads past the bytes it was given. Any bit needed past them,
// a width above 32, an entry count that is negative or larger than the remaining bits could
// hold, or a table of several entries with a zero weight makes the stream damaged;
// readBits and decode then answer 0 (decode: base) without reading, and damaged() says so.
#pragma once

#include <cstdint>
#include <cstdio>

namespace TRNUtils {

class SymbolStream {
public:
    struct Code {
        int32_t bits;
        int32_t length;
    };
    struct Entry {
        int32_t value;
        int32_t weight;
    };
    struct Node {
        int32_t value;
        Node* child[2];
    };

    SymbolStream() = default;
    ~SymbolStream();
    SymbolStream(const SymbolStream&) = delete;
    SymbolStream& operator=(const SymbolStream&) = delete;

    // Starts reading: fileMode set, source is a FILE* whose next `available` bytes belong to the
    // stream; otherwise source is the first of `available` bytes in memory. Frees any previous
    // table and tree, reads the header and in table mode builds the tree. False only when the
    // table or the node pool cannot be allocated (logged); a damaged header answers true with
    // damaged() set.
    bool init(const void* source, bool fileMode, int64_t available);
    // The next k bits (0 for k <= 0; k above 32 damages the stream).
    int32_t readBits(int32_t k);
    // The next value (including base).
    int32_t decode();
    bool damaged() const { return m_damaged; }

    // Encoding side: builds the code tree over n entries in their order (the total weight is
    // their sum) into an owned pool of 2n nodes, filling codes[value] for every leaf whose
    // value lies in [0, codeCount). False (logged) when the pool cannot be allocated, or when
    // the entries' weights are unusable (damaged() set).
    bool buildTree(const Entry* entries, int32_t n, Code* codes, int32_t codeCount);

    int32_t widthOrCount = 0;
    int32_t base = 0;
    Code* codeTable = nullptr; // not owned; null when decoding
    Entry* table = nullptr;    // owned
    Node* nodes = nullptr;     // owned pool; null in raw mode
    Node* nextNode = nullptr;
    FILE* file = nullptr;
    const uint8_t* cursor = nullptr;
    uint8_t byte = 0;
    int32_t bitPosition = 0;

private:
    void release();
    bool build(const Entry* entries, int32_t n);
    // Makes the next byte current; false (damaged) when none is left.
    bool nextByte();

    int32_t m_codeCount = 0;
    int64_t m_bytesLeft = 0; // bytes after the current one
    bool m_haveByte = false; // the current byte is loaded
    bool m_damaged = false;
    bool m_tableMode = false;
};

} // namespace TRNUtils
