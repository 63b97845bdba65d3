// Scene-object attributes as the renderer hands them to shaders: the record a reader fills, the
// reference-counted key a name resolves to, and the registry that resolves names. Declared here
// so that both the renderer core's objects and the OSL engine see them.
#pragma once

#include "core/char_string.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace KUtils {

// The filled record: kind 0 none, 1 float (f[0]), 2 colour (f[0..2]), 3 text, 4 text with an
// integer. A text is released with the record.
struct AttributeValue {
    static constexpr int32_t kNone = 0;
    static constexpr int32_t kFloat = 1;
    static constexpr int32_t kColor = 2;
    static constexpr int32_t kText = 3;
    static constexpr int32_t kTextInt = 4;

    int32_t kind = kNone;
    float f[3] = {0, 0, 0};
    CharString text;
    int32_t integer = 0;

    // Kinds 1 and 2 copy the floats and the integer, 3 and 4 the text and the integer; any
    // other kind makes this kind 0.
    void assign(const AttributeValue& source) {
        if (source.kind == kFloat || source.kind == kColor) {
            kind = source.kind;
            std::memcpy(f, source.f, sizeof f);
            integer = source.integer;
            text = CharString();
        } else if (source.kind == kText || source.kind == kTextInt) {
            kind = source.kind;
            text = source.text;
            integer = source.integer;
        } else {
            kind = kNone;
        }
    }
    void clear() { kind = kNone; }
};

// A resolved name: counted, carrying a non-zero integer (0 stays the readers' "no value"). A
// cache line of its own: render threads count it up and down on every attribute read.
class alignas(64) AttributeKey {
public:
    explicit AttributeKey(int32_t id) : m_id(id) {}
    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the key at 0.
    void release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int32_t id() const { return m_id; }
    int32_t refs() const { return m_refs.load(); }

private:
    ~AttributeKey() = default;
    std::atomic<int32_t> m_refs{1};
    int32_t m_id;
};

// Turns a name into its key (a reference the caller releases), or null when no object of the
// scene carries the name.
class AttributeRegistry {
public:
    virtual AttributeKey* resolve(const CharString& name) = 0;

protected:
    ~AttributeRegistry() = default;
};

} // namespace KUtils
