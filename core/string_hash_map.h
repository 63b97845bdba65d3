// StringHashMap: the hash-map family's member with C-string keys. A slot (HashEntry) holds the
// key pointer (null: empty), the key's lookup3 hash and the value; lookups compare the stored
// hash before the characters. With StringKeys::Copied (the default) the map copies each key
// with operator new[] and frees it with its entry; with StringKeys::Borrowed it stores the
// caller's pointer, which must outlive the entry. A null key counts as the empty text. A find
// may take the text with its length (a std::string_view), which spares the pass to its end.
#pragma once

#include "core/hash_map.h"
#include "core/lookup3.h"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace KUtils {

template <class T>
struct HashEntry {
    const char* key = nullptr;
    uint32_t hash = 0;
    T value{};

    // Takes over source's key, hash and value; source is left empty.
    void moveFrom(HashEntry& source) noexcept {
        key = source.key;
        hash = source.hash;
        value = std::move(source.value);
        source.key = nullptr;
        source.hash = 0;
        source.value = T();
    }
};

enum class StringKeys { Copied, Borrowed };

namespace hashDetail {

// A text as the lookups take it: its characters and their count, known once. A terminated
// text (from a C string) has a NUL at text[length]; another may hold NULs and ends at length.
struct TextKey {
    const char* text;
    size_t length;
    bool terminated;

    // True when the stored C string is this text.
    bool equals(const char* stored) const noexcept {
        if (terminated) {
            return std::strcmp(stored, text) == 0;
        }
        // strncmp stops at the stored key's end and reads no further than length characters
        // of the text; a text holding a NUL matches it up to there only, and strlen tells.
        if (length == 0) { // the text may have no characters at all
            return *stored == '\0';
        }
        return std::strncmp(stored, text, length) == 0 && std::strlen(stored) == length;
    }
};

// lookup3 of the text, its length taken as hashLookup3 takes it (through int), so that every
// form of a key hashes as it always has.
inline uint32_t hashText(const char* text, size_t length) noexcept {
    return hashLookup3(text, int(length));
}

template <class T, StringKeys Keys>
struct StringSlotPolicy {
    static_assert(std::is_nothrow_move_assignable_v<T> &&
                      std::is_nothrow_default_constructible_v<T>,
                  "map values must move and default-construct without throwing");

    using Slot = HashEntry<T>;
    using LookupKey = TextKey;

    static uint32_t hashKey(const TextKey& key) noexcept { return hashText(key.text, key.length); }
    static uint32_t slotHash(const Slot& slot) noexcept { return slot.hash; }
    static bool isEmpty(const Slot& slot) noexcept { return slot.key == nullptr; }
    static bool matches(const Slot& slot, const TextKey& key, uint32_t hash) noexcept {
        return slot.hash == hash && key.equals(slot.key);
    }
    static void move(Slot& to, Slot& from) noexcept { to.moveFrom(from); }
    static void release(Slot& slot) noexcept {
        if constexpr (Keys == StringKeys::Copied) {
            delete[] slot.key;
        }
        slot.key = nullptr;
        slot.hash = 0;
        slot.value = T();
    }
    static const char* keyFor(const char* key, size_t length) {
        if constexpr (Keys == StringKeys::Copied) {
            char* copy = new char[length + 1];
            std::memcpy(copy, key, length + 1);
            return copy;
        } else {
            return key;
        }
    }
    template <class V>
    static void store(Slot& to, const char* key, size_t length, uint32_t hash, V&& value) {
        const char* stored = keyFor(key, length);
        try {
            to.value = std::forward<V>(value);
        } catch (...) {
            if constexpr (Keys == StringKeys::Copied) {
                delete[] stored;
            }
            throw;
        }
        to.key = stored;
        to.hash = hash;
    }
    static void copy(Slot& to, const Slot& from) {
        store(to, from.key, std::strlen(from.key), from.hash, from.value);
    }
};

} // namespace hashDetail

template <class T, StringKeys Keys = StringKeys::Copied>
class StringHashMap : public HashTableCore<hashDetail::StringSlotPolicy<T, Keys>> {
    using Base = HashTableCore<hashDetail::StringSlotPolicy<T, Keys>>;
    using Policy = hashDetail::StringSlotPolicy<T, Keys>;

public:
    using Base::Base;

    // The slot of key, or capacity() when it is absent.
    uint32_t find(const char* key) const { return Base::find(textKey(key)); }
    // The same for a text of known length, which needs no pass to find its end; a text that
    // holds a NUL is no stored key.
    uint32_t find(std::string_view key) const {
        return Base::find(hashDetail::TextKey{key.data(), key.size(), false});
    }

    // The slot of key, inserting it with a copy of value when absent; a present key keeps
    // its value (the caller may replace it through entry()).
    uint32_t insert(const char* key, const T& value, bool* inserted = nullptr) {
        if (this->ownsAddress(&value)) {
            const T copy(value);
            return insert(key, copy, inserted);
        }
        const hashDetail::TextKey text = textKey(key);
        bool placed = false;
        const uint32_t slot = this->insertKey(text, placed, [&](auto& s, uint32_t hash) {
            Policy::store(s, text.text, text.length, hash, value);
        });
        if (inserted) {
            *inserted = placed;
        }
        return slot;
    }

    // Removes a slot found by find (backward shift, then the shrink rule).
    void remove(uint32_t slot) noexcept { this->removeAt(slot); }
    bool erase(const char* key) noexcept {
        const uint32_t slot = find(key);
        if (slot >= this->capacity()) {
            return false;
        }
        remove(slot);
        return true;
    }

    // The value of key, or null when absent.
    T* lookup(const char* key) noexcept {
        const uint32_t slot = find(key);
        return slot < this->capacity() ? &this->slotAt(slot).value : nullptr;
    }

    HashEntry<T>& entry(uint32_t slot) noexcept { return this->slotAt(slot); }
    const HashEntry<T>& entry(uint32_t slot) const noexcept { return this->slotAt(slot); }

    // Frees every copied key, releases every value and frees the slot array; the next insert
    // rebuilds the table.
    void freeStorage() noexcept { this->clear(); }

    // Calls f(key, value) for every entry in slot order.
    template <class F>
    void forEach(F&& f) const {
        for (uint32_t i = 0; i < this->capacity(); ++i) {
            if (this->isOccupied(i)) {
                f(this->slotAt(i).key, this->slotAt(i).value);
            }
        }
    }

private:
    static hashDetail::TextKey textKey(const char* key) noexcept {
        if (!key) {
            key = "";
        }
        return {key, std::strlen(key), true};
    }
};

// The set form of StringHashMap with borrowed keys: the caller's key pointers are stored as
// they are and must outlive their entries.
class StringHashSet {
public:
    explicit StringHashSet(uint32_t initialSize = 10, float highLoad = 0.8f, float lowLoad = 0.25f)
        : m_map(initialSize, highLoad, lowLoad) {}

    // True when key was not in the set before.
    bool insert(const char* key) {
        bool inserted = false;
        m_map.insert(key, 1, &inserted);
        return inserted;
    }
    bool contains(const char* key) const { return m_map.find(key) < m_map.capacity(); }
    bool erase(const char* key) noexcept { return m_map.erase(key); }
    uint32_t count() const noexcept { return m_map.count(); }
    // Drops every entry and the slot storage.
    void clear() noexcept { m_map.clear(); }

private:
    StringHashMap<char, StringKeys::Borrowed> m_map;
};

} // namespace KUtils
