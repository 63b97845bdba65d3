// A stack of values whose first places are kept inline, so that a fresh one allocates
// nothing; deeper stacks go on in a vector. The inline places are constructed as values are
// pushed: a calculation visitor, made for every evaluation, holds one, and making and ending
// every inline value each time cost more than most evaluations themselves.
#pragma once

#include "scene/lang/value.h"

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace KUtils {

template <size_t kInline>
class ValueStack {
public:
    ValueStack() = default;
    ~ValueStack() {
        while (m_count > 0) {
            pop_back();
        }
    }
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;

    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    // The top value; the stack must not be empty.
    Value& back() { return m_count <= kInline ? place(m_count - 1) : m_more.back(); }
    const Value& back() const { return m_count <= kInline ? place(m_count - 1) : m_more.back(); }
    void push_back(Value&& v) {
        if (m_count < kInline) {
            new (m_inline + m_count * sizeof(Value)) Value(std::move(v));
        } else {
            m_more.push_back(std::move(v));
        }
        ++m_count;
    }
    // Ends the top value; the stack must not be empty.
    void pop_back() {
        if (m_count > kInline) {
            m_more.pop_back();
        } else {
            place(m_count - 1).~Value();
        }
        --m_count;
    }

private:
    Value& place(size_t i) {
        return *std::launder(reinterpret_cast<Value*>(m_inline + i * sizeof(Value)));
    }
    const Value& place(size_t i) const {
        return *std::launder(reinterpret_cast<const Value*>(m_inline + i * sizeof(Value)));
    }

    alignas(Value) unsigned char m_inline[kInline * sizeof(Value)];
    std::vector<Value> m_more;
    size_t m_count = 0;
};

} // namespace KUtils
