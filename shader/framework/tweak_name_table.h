// The tweak name table: an open-addressing hash map from a name to an 8-byte record, with
// hopscotch placement (every key within `neighbourhood` buckets of its home).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace KovaShader {

// The record of a tweak name: where its value lies (low 16 bits) and its type (upper 32).
constexpr uint64_t makeTweakRecord(int index, int type) {
    return (uint64_t(uint32_t(type)) << 32) | uint64_t(uint16_t(index));
}
constexpr int recordIndex(uint64_t record) {
    return int(record & 0xFFFF);
}
constexpr int recordType(uint64_t record) {
    return int(int32_t(uint32_t(record >> 32)));
}

class TweakNameTable {
public:
    using HashFn = uint32_t (*)(std::string_view key);
    struct Bucket {
        std::unique_ptr<char[]> key; // null when free
        size_t keyLength = 0;
        uint32_t hash = 0;
        uint64_t record = 0;
    };

    // hash: the key hash (a fixed one by default; tests pass colliding ones).
    explicit TweakNameTable(HashFn hash = nullptr);
    ~TweakNameTable();
    TweakNameTable(const TweakNameTable&) = delete;
    TweakNameTable& operator=(const TweakNameTable&) = delete;

    // Sizes the table for requestedSize keys; recreating after clear reuses the last values.
    void create(int requestedSize, double load, double minimum);
    void recreate();
    void clear();
    // The bucket holding key: an existing one unchanged, else a new one with record.
    Bucket* insert(std::string_view key, uint64_t record);
    const Bucket* find(std::string_view key) const;

    int capacity() const { return capacity_; }
    int size() const { return size_; }
    int neighbourhood() const { return neighbourhood_; }
    double maxLoad() const { return maxLoad_; }
    double minLoad() const { return minLoad_; }

    static uint32_t defaultHash(std::string_view key);

private:
    void rebuild(int newCapacity);
    Bucket* place(std::unique_ptr<char[]> key, size_t length, uint32_t hash, uint64_t record);
    int homeOf(uint32_t hash) const { return int(hash & uint32_t(capacity_ - 1)); }
    const Bucket* lookup(std::string_view key, uint32_t hash) const;

    HashFn hashFn_;
    std::unique_ptr<Bucket[]> buckets_;
    int capacity_ = 0;
    int size_ = 0;
    int neighbourhood_ = 4;
    double minLoad_ = 0.25;
    double maxLoad_ = 0.8;
    int requestedSize_ = 10;
};

} // namespace KovaShader
