// JSON parsing with a check of every parse event before the values are built.
//
// nlohmann's callback parser would do, but at the end of every object it scans the enclosing
// container for a discarded value, so a list of n objects costs n^2. The builder here also keeps
// the library's destructor from meeting a non-empty container while memory runs out: that
// destructor allocates, and an allocation failure inside it ends the process.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kovatool {

namespace jsondetail {

template <class Json>
Json* lastChild(Json& j) {
    if (auto* a = j.template get_ptr<typename Json::array_t*>()) {
        return a->empty() ? nullptr : &a->back();
    }
    if (auto* o = j.template get_ptr<typename Json::object_t*>()) {
        return o->empty() ? nullptr : &std::prev(o->end())->second;
    }
    return nullptr;
}

template <class Json>
void popLast(Json& j) {
    if (auto* a = j.template get_ptr<typename Json::array_t*>()) {
        a->pop_back();
    } else if (auto* o = j.template get_ptr<typename Json::object_t*>()) {
        if constexpr (requires { o->pop_back(); }) {
            o->pop_back();
        } else {
            o->erase(std::prev(o->end()));
        }
    }
}

} // namespace jsondetail

// Empties j without allocating: each step removes a last element that is a scalar or an empty
// container, whose destruction allocates nothing. Leaves j a scalar or an empty container.
template <class Json>
void dismantleJson(Json& j) noexcept {
    constexpr int kWindow = 64;
    Json* path[kWindow]; // the nearest ancestors of node, outermost first
    int depth = 0;
    Json* node = &j;
    for (;;) {
        if (Json* last = jsondetail::lastChild(*node)) {
            if (depth == kWindow) {
                std::move(path + 1, path + kWindow, path);
                --depth;
            }
            path[depth++] = node;
            node = last;
            continue;
        }
        if (depth == 0) {
            if (node == &j) {
                return;
            }
            node = &j; // the window lost this node's parent: walk down again
            continue;
        }
        node = path[--depth];
        jsondetail::popLast(*node);
    }
}

// Dismantles a document when it goes out of scope, whatever the way out.
template <class Json>
class ScopedJsonDismantle {
public:
    explicit ScopedJsonDismantle(Json& j) : j_(j) {}
    ScopedJsonDismantle(const ScopedJsonDismantle&) = delete;
    ScopedJsonDismantle& operator=(const ScopedJsonDismantle&) = delete;
    ~ScopedJsonDismantle() { dismantleJson(j_); }

private:
    Json& j_;
};

namespace jsondetail {

template <class Json, class Check>
struct CheckedBuilder {
    using Event = typename Json::parse_event_t;
    using String = typename Json::string_t;
    using Array = typename Json::array_t;
    using Object = typename Json::object_t;

    CheckedBuilder(Json& root, Check& check) : root(root), check(check) {}

    // An object's storage grows with its values moved, not copied: the library's ordered map
    // keeps const keys, so its own growth copies every value and destroys the originals.
    static void makeRoom(Object& o) {
        if constexpr (requires { o.capacity(); }) {
            if (o.size() == o.capacity()) {
                grow(o);
            }
        }
    }
    static void grow(Object& o) {
        Object grown;
        grown.reserve(std::max<std::size_t>(8, 2 * o.size()));
        std::size_t moved = 0;
        try {
            for (auto& [key, value] : o) {
                grown.emplace_back(key, std::move(value));
                ++moved;
            }
        } catch (...) {
            for (std::size_t i = 0; i < moved; ++i) {
                (o.begin() + std::ptrdiff_t(i))->second =
                    std::move((grown.begin() + std::ptrdiff_t(i))->second);
            }
            throw;
        }
        o.swap(grown);
    }
    Json* place(Json&& v) {
        if (stack.empty()) {
            root = std::move(v);
            return &root;
        }
        if (auto* a = stack.back()->template get_ptr<Array*>()) {
            a->push_back(std::move(v));
            return &a->back();
        }
        *element = std::move(v); // a fresh null, or a repeated key's emptied value
        return element;
    }
    bool value(Json&& v) {
        check(open, Event::value, static_cast<const String*>(nullptr));
        place(std::move(v));
        return true;
    }
    bool open_(Json&& v, Event e) {
        check(open++, e, static_cast<const String*>(nullptr));
        Json* container = place(std::move(v));
        stack.push_back(container);
        return true;
    }
    bool close_(Event e) {
        check(--open, e, static_cast<const String*>(nullptr));
        stack.pop_back();
        return true;
    }

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(typename Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(typename Json::number_float_t v, const String&) { return value(Json(v)); }
    bool string(String& v) { return value(Json(v)); }
    bool binary(typename Json::binary_t& v) { return value(Json(std::move(v))); }
    bool start_object(std::size_t) {
        return open_(Json(Json::value_t::object), Event::object_start);
    }
    bool start_array(std::size_t) { return open_(Json(Json::value_t::array), Event::array_start); }
    bool end_object() { return close_(Event::object_end); }
    bool end_array() { return close_(Event::array_end); }
    bool key(String& k) {
        check(open, Event::key, &k);
        Object& o = *stack.back()->template get_ptr<Object*>();
        auto it = o.find(k);
        if (it != o.end()) {
            // A repeated key: the later value replaces the earlier one in its place.
            dismantleJson(it->second);
            element = &it->second;
            return true;
        }
        makeRoom(o);
        element = &o.emplace(k, Json()).first->second;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

    Json& root;
    Check& check;
    std::vector<Json*> stack;
    Json* element = nullptr;
    int open = 0;
};

} // namespace jsondetail

// check(depth, event, key) is called as nlohmann's parser callback would be (depth: the
// containers around the event; key: the name, for key events only) and throws to refuse the
// document; syntax errors throw the library's parse_error as Json::parse does. Whatever throws,
// the partial document is dismantled first.
template <class Json, class Check>
Json parseJsonChecked(const std::string& text, Check check) {
    Json out;
    {
        ScopedJsonDismantle<Json> onThrow(out);
        jsondetail::CheckedBuilder<Json, Check> sax(out, check);
        Json::sax_parse(text, &sax);
        Json done = std::move(out); // the guard then finds out null
        return done;
    }
}

} // namespace kovatool
