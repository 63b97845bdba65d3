/*
 * Parses an options text into named items and answers queries on them. The parser splits the text,
 * reads the numbers of mapper items once and moves the list into a heap object, whose queries then
 * only look values up. One flag, fixed at construction, decides whether an item's value is its
 * index or its own numbers. The caller ends with release(), after which the name and value texts
 * it was given are gone.
 */
#include "kovaosl/mapper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace kovaosl {

namespace {

struct Item {
    std::string name;
    std::string value;
    std::vector<float> numbers; // the value's numbers, read once
};

// The leading numbers of text, separated by blanks or commas; reading stops at the first
// field that is not a number.
std::vector<float> readNumbers(const std::string& text) {
    std::vector<float> out;
    const char* p = text.c_str();
    while (true) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r' || *p == '\n') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        char* end = nullptr;
        // end stays at p when there is no number to read. The finite test also stops at "inf",
        // "nan" and overflow such as 1e99, so numbers holds finite values only; "12:30" yields 12
        // and stops at the ':'.
        const float v = std::strtof(p, &end);
        if (end == p || !std::isfinite(v)) {
            break;
        }
        out.push_back(v);
        p = end;
    }
    return out;
}

class Values final : public MapperValues {
public:
    Values(std::vector<Item> items, bool mapper) : m_items(std::move(items)), m_mapper(mapper) {}

    int count() const override { return static_cast<int>(m_items.size()); }

    const char* name(int i) const override { return valid(i) ? m_items[i].name.c_str() : nullptr; }

    int intValue(int i) const override {
        if (!valid(i)) {
            return 0;
        }
        if (!m_mapper) {
            return i;
        }
        const float f = floatValue(i);
        // Truncated toward zero, saturated where an int cannot hold it.
        if (f >= 2147483647.0f) {
            // The literal 2147483647.0f rounds to 2147483648.0f, the first float above int's
            // range, so only values whose cast would be undefined end here.
            return std::numeric_limits<int>::max();
        }
        if (f <= -2147483648.0f) {
            return std::numeric_limits<int>::min();
        }
        return static_cast<int>(f);
    }

    void values(int i, int n, float* out) const override {
        if (out == nullptr || n <= 0) {
            return;
        }
        for (int k = 0; k < n; ++k) {
            float v = 0.0f;
            if (valid(i)) {
                if (!m_mapper) {
                    v = static_cast<float>(i);
                } else if (!m_items[i].numbers.empty()) {
                    const std::vector<float>& numbers = m_items[i].numbers;
                    // The subtraction relies on the test for empty numbers above; with it, k stops
                    // at the last number.
                    v = numbers[std::min<size_t>(static_cast<size_t>(k), numbers.size() - 1)];
                }
            }
            out[k] = v;
        }
    }

    float floatValue(int i) const override {
        if (!valid(i)) {
            return 0.0f;
        }
        if (!m_mapper) {
            return static_cast<float>(i);
        }
        return m_items[i].numbers.empty() ? 0.0f : m_items[i].numbers.front();
    }

    const char* stringValue(int i) const override {
        return valid(i) && m_mapper ? m_items[i].value.c_str() : nullptr;
    }

    // The interface's destructor is protected, so this is the callers' way to free the object; it
    // must come from new, as below.
    void release() override { delete this; }

private:
    bool valid(int i) const { return i >= 0 && static_cast<size_t>(i) < m_items.size(); }

    std::vector<Item> m_items;
    bool m_mapper;
};

} // namespace

MapperValues* parseMapperMetadata(const char* options, int isMapper) {
    if (options == nullptr || *options == '\0') {
        return nullptr;
    }
    std::vector<Item> items;
    const std::string text(options);
    size_t pos = 0;
    // Without a further '|', bar becomes the size and pos ends one past it, which stops the loop;
    // pos equal to the size is just an empty last part, as in "a|".
    while (pos <= text.size()) {
        size_t bar = text.find('|', pos);
        if (bar == std::string::npos) {
            bar = text.size();
        }
        std::string part = text.substr(pos, bar - pos);
        pos = bar + 1;
        if (part.empty()) {
            continue;
        }
        Item item;
        if (isMapper) {
            const size_t colon = part.find(':');
            if (colon == std::string::npos) {
                item.name = part;
                item.value = part;
            } else {
                item.name = part.substr(0, colon);
                item.value = part.substr(colon + 1);
            }
            item.numbers = readNumbers(item.value);
        } else {
            item.name = std::move(part);
        }
        items.push_back(std::move(item));
    }
    if (items.empty()) {
        return nullptr;
    }
    return new Values(std::move(items), isMapper != 0);
}

} // namespace kovaosl
