// JSON parsing with a check of every parse event before the values are built.
//
// nlohmann's callback parser would do, but at the end of every object it scans the enclosing
// container for a discarded value, so a list of n objects costs n^2; this builds the document
// with the library's plain DOM builder and reports the same events on the way.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace kovatool {

// check(depth, event, key) is called as nlohmann's parser callback would be (depth: the
// containers around the event; key: the name, for key events only) and throws to refuse the
// document; syntax errors throw the library's parse_error as Json::parse does.
template <class Json, class Check>
Json parseJsonChecked(const std::string& text, Check check) {
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;
    using Event = typename Json::parse_event_t;
    using String = typename Json::string_t;
    struct Checked : Builder {
        Checked(Json& out, Check& check) : Builder(out, true), check(check) {}
        void value() { check(open, Event::value, static_cast<const String*>(nullptr)); }
        bool start_object(std::size_t n) {
            check(open++, Event::object_start, static_cast<const String*>(nullptr));
            return Builder::start_object(n);
        }
        bool start_array(std::size_t n) {
            check(open++, Event::array_start, static_cast<const String*>(nullptr));
            return Builder::start_array(n);
        }
        bool end_object() {
            check(--open, Event::object_end, static_cast<const String*>(nullptr));
            return Builder::end_object();
        }
        bool end_array() {
            check(--open, Event::array_end, static_cast<const String*>(nullptr));
            return Builder::end_array();
        }
        bool key(String& k) { return check(open, Event::key, &k), Builder::key(k); }
        bool null() { return value(), Builder::null(); }
        bool boolean(bool v) { return value(), Builder::boolean(v); }
        bool number_integer(typename Json::number_integer_t v) {
            return value(), Builder::number_integer(v);
        }
        bool number_unsigned(typename Json::number_unsigned_t v) {
            return value(), Builder::number_unsigned(v);
        }
        bool number_float(typename Json::number_float_t v, const String& s) {
            return value(), Builder::number_float(v, s);
        }
        bool string(String& v) { return value(), Builder::string(v); }
        bool binary(typename Json::binary_t& v) { return value(), Builder::binary(v); }
        int open = 0;
        Check& check;
    };
    Json out;
    Checked sax(out, check);
    Json::sax_parse(text, &sax);
    return out;
}

} // namespace kovatool
