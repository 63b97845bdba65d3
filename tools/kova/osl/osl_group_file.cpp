/*
 * Turns a JSON group description into a closed, optimized OSL shader group, and formats single
 * symbols of an executed one. buildGroupFromFile drives the work: it checks and parses the text,
 * registers closures, loads the shaders into the shading system, then declares the layers with
 * their values and joins them by connections. The JSON helpers report trouble by throwing
 * GroupError with the place of the fault, which buildGroupFromFile catches and prints. Some
 * refusals show only as a grown error count, so the CountingHandler passed in must be the one the
 * shading system reports to.
 */
#include "tools/kova/osl/osl_group_file.h"

#include "OSL/oslcomp.h"
#include "OSL/oslquery.h"
#include "kovaosl/inspect.h"

#include "platform/os/regular_file.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace kovatool {

namespace {

using json = nlohmann::ordered_json;

// The refusal message in buildGroupFromFile spells this limit out as 64, so the two must change
// together.
constexpr int kMaxDepth = 64;
// The shift happens in 32-bit unsigned arithmetic before it is widened: 16u << 20 is 16777216, but
// 4096u << 20 would wrap to 0.
constexpr uint64_t kMaxGroupFileBytes = 16u << 20;
// Bounds .osl sources as well as OSO files, since the same call reads both.
constexpr uint64_t kMaxOsoBytes = 256u << 20;

// Not derived from std::exception, so a handler for that type does not stop it; helpers that throw
// it must run inside buildGroupFromFile's try block.
struct GroupError {
    std::string message;
};

// Joins place and message as in "layers[0].shader: expected a text"; an empty place drops the
// prefix. It never returns, so callers use the checked value right after the test.
[[noreturn]] void fail(const std::string& place, const std::string& message) {
    throw GroupError{(place.empty() ? "" : place + ": ") + message};
}

// Refuses surplus keys only; a missing one passes and is left to the code that reads it. It also
// guarantees an object, which the later value() calls need because they throw on other JSON types.
void onlyKeys(const json& j, const std::string& place, std::initializer_list<const char*> keys) {
    if (!j.is_object()) {
        fail(place, "expected an object");
    }
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (const char* k : keys) {
            known = known || key == k;
        }
        if (!known) {
            fail(place.empty() ? key : place + "." + key, "unknown key");
        }
    }
}

std::string text(const json& j, const std::string& place) {
    if (!j.is_string()) {
        fail(place, "expected a text");
    }
    return j.get<std::string>();
}

// Keeps the slash so a relative name can be appended directly: "sets/a.json" gives "sets/", and
// "a.json" gives "".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Drops the folder and the last extension only: "lib/wood.v2.oso" gives "wood.v2". A name whose
// only dot comes first, such as ".oso", stays whole.
std::string stemOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The bytes of a JSON value as a parameter of type t: a number, a text, or a list of as many
// numbers (or texts) as the type holds; an unsized array takes the list's length.
std::vector<std::byte> valueBytes(const json& j, OIIO::TypeDesc& t, const std::string& place) {
    // A lone value counts as a list of one, so 0.5 and [0.5] give a float the same bytes. The
    // pointers refer into j and are used only during this call.
    std::vector<const json*> items;
    if (j.is_array()) {
        for (const json& e : j) {
            items.push_back(&e);
        }
    } else {
        items.push_back(&j);
    }
    const size_t per = t.aggregate;
    // A negative arraylen marks an unsized array. For a color[] given 6 numbers, per is 3 and
    // arraylen becomes 2; 7 numbers are refused. The caller's t is changed, so the type it passes
    // on matches the bytes.
    if (t.arraylen < 0) {
        if (items.empty() || items.size() % per != 0 || items.size() / per > (1u << 20)) {
            fail(place, "expected a list of whole elements");
        }
        t.arraylen = static_cast<int>(items.size() / per);
    }
    // arraylen is 0 for a type that is no array, hence the floor of 1: a color needs 3 items, a
    // color[2] needs 6.
    const size_t count = per * static_cast<size_t>(std::max(1, t.arraylen));
    if (items.size() != count) {
        fail(place, "expected " + std::to_string(count) +
                        (t.basetype == OIIO::TypeDesc::STRING ? " texts" : " numbers"));
    }
    std::vector<std::byte> bytes(count * (t.basetype == OIIO::TypeDesc::STRING ? 8 : 4));
    for (size_t i = 0; i < count; ++i) {
        const json& e = *items[i];
        if (t.basetype == OIIO::TypeDesc::STRING) {
            // The buffer holds the pointer, not the characters. The ustring object ends with this
            // statement, but its characters stay in the ustring table, so the stored pointer
            // remains good.
            const char* chars = OIIO::ustring(text(e, place)).c_str();
            std::memcpy(bytes.data() + i * 8, &chars, 8);
        } else if (t.basetype == OIIO::TypeDesc::INT) {
            // The range is tested in 64 bits before narrowing, so 3000000000 is refused instead of
            // turning negative. A JSON 1.0 is not an integer and is refused too.
            if (!e.is_number_integer() || e.get<int64_t>() < INT32_MIN ||
                e.get<int64_t>() > INT32_MAX) {
                fail(place, "expected whole numbers");
            }
            const int v = static_cast<int>(e.get<int64_t>());
            std::memcpy(bytes.data() + i * 4, &v, 4);
        } else {
            // The test is on the narrowed value: 1e39 is a finite double but infinite as a float,
            // so it is refused. Whole numbers pass, as is_number covers them.
            if (!e.is_number() || !std::isfinite(static_cast<float>(e.get<double>()))) {
                fail(place, "expected numbers");
            }
            const float v = static_cast<float>(e.get<double>());
            std::memcpy(bytes.data() + i * 4, &v, 4);
        }
    }
    return bytes;
}

// The match is exact and case-sensitive, and the table holds no array types, so each closure
// parameter is a single value.
OIIO::TypeDesc closureParamType(const std::string& name, const std::string& place) {
    static const std::map<std::string, OIIO::TypeDesc> kTypes = {
        {"int", OIIO::TypeInt},      {"float", OIIO::TypeFloat},   {"color", OIIO::TypeColor},
        {"point", OIIO::TypePoint},  {"vector", OIIO::TypeVector}, {"normal", OIIO::TypeNormal},
        {"string", OIIO::TypeString}};
    const auto it = kTypes.find(name);
    if (it == kTypes.end()) {
        fail(place, "unknown type \"" + name + "\"");
    }
    return it->second;
}

// The deepest nesting of brackets outside strings: the document is refused before it is parsed.
int nestingDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // An escape takes the next character with it; otherwise the quote in \" would end the
            // string early and brackets inside it would be counted.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // {"a": [[1]]} reaches 3 here: one brace and two brackets.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Callers must keep lo and hi within the range of int, since the result is cast to it. An absent
// key arrives as null and fails the integer test, so it gets the same message as a wrong type.
int integer(const json& j, const std::string& place, int64_t lo, int64_t hi) {
    if (!j.is_number_integer() || j.get<int64_t>() < lo || j.get<int64_t>() > hi) {
        fail(place,
             "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return static_cast<int>(j.get<int64_t>());
}

void readClosures(const json& list, GroupFile& file) {
    if (!list.is_array()) {
        fail("closures", "expected a list");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string place = "closures[" + std::to_string(i) + "]";
        const json& c = list[i];
        onlyKeys(c, place, {"name", "id", "params", "size", "align"});
        ClosureSpec spec;
        // value() yields null for an absent key, which text() then refuses; this is how required
        // keys are enforced.
        spec.name = text(c.value("name", json()), place + ".name");
        spec.id = integer(c.value("id", json()), place + ".id", 0, INT32_MAX);
        const json& params = c.contains("params") ? c["params"] : json::array();
        if (!params.is_array() || params.size() > 64) {
            fail(place + ".params", "expected a list of at most 64 parameters");
        }
        for (size_t k = 0; k < params.size(); ++k) {
            const std::string at = place + ".params[" + std::to_string(k) + "]";
            const json& p = params[k];
            if (!p.is_array() || p.size() != 3) {
                fail(at, "expected [TYPE, OFFSET, KEY or null]");
            }
            OSL::ClosureParam param{};
            param.type = closureParamType(text(p[0], at), at);
            param.offset = integer(p[1], at, 0, 1 << 20);
            param.field_size = static_cast<int>(param.type.size());
            // A null key and an empty text are stored alike, and both end up as a null key
            // pointer, meaning a positional parameter.
            spec.keys.push_back(p[2].is_null() ? "" : text(p[2], at));
            spec.params.push_back(param);
        }
        // register_closure receives no count, so this record ends the list. It carries the
        // closure's size in offset and its alignment in field_size. Two parameters therefore give
        // three records but only two keys.
        OSL::ClosureParam finish{};
        finish.offset = integer(c.value("size", json()), place + ".size", 0, 1 << 20);
        finish.field_size = integer(c.value("align", json()), place + ".align", 1, 16);
        spec.params.push_back(finish);
        file.closures.push_back(std::move(spec));
    }
    // Key pointers are set only once the lists are complete: a short string keeps its characters
    // inside itself, so growing keys would move them. The pointers hold while file.closures stays
    // unchanged; a copied ClosureSpec would still point at the original's keys.
    for (ClosureSpec& spec : file.closures) {
        for (size_t k = 0; k + 1 < spec.params.size(); ++k) {
            spec.params[k].key = spec.keys[k].empty() ? nullptr : spec.keys[k].c_str();
        }
    }
}

} // namespace

// Only errors and severe errors raise the count; warnings and plain messages are printed without
// affecting the callers that compare it.
void CountingHandler::operator()(int code, const std::string& message) {
    const char* kind = "";
    if (code == EH_ERROR || code == EH_SEVERE) {
        ++errors;
        kind = "error: ";
    } else if (code == EH_WARNING) {
        kind = "warning: ";
    }
    std::fprintf(stderr, "kova osl: %s%s\n", kind, message.c_str());
}

std::string toolStdoslPath() {
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length. If the
    // link can't be read, the current folder is used.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string folder = ".";
    if (n > 0) {
        const std::string exe(buf, static_cast<size_t>(n));
        const size_t slash = exe.rfind('/');
        folder = slash == std::string::npos ? "." : exe.substr(0, slash);
    }
    return folder + "/kovaosl/stdosl.h";
}

// After false, group may already hold a begun but unclosed group and file.closures may be filled,
// so the caller must use neither.
bool buildGroupFromFile(OSL::ShadingSystem& ss, CountingHandler& handler, const std::string& path,
                        bool allowClosures, GroupFile& file, OSL::ShaderGroupRef& group) {
    file.path = path;
    std::string contents;
    std::string why;
    if (!KovaOS::readRegularFile(path.c_str(), contents, why, kMaxGroupFileBytes)) {
        std::fprintf(stderr, "kova osl: %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    try {
        if (nestingDepth(contents) > kMaxDepth) {
            fail("", "nesting deeper than 64 levels");
        }
        const json root = json::parse(contents);
        if (allowClosures) {
            onlyKeys(root, "", {"format", "version", "layers", "connections", "closures"});
        } else {
            onlyKeys(root, "", {"format", "version", "layers", "connections"});
        }
        if (!root.contains("format") || !root["format"].is_string() ||
            root["format"].get<std::string>() != "kova-osl-group") {
            fail("format", "expected \"kova-osl-group\"");
        }
        if (!root.contains("version") || integer(root["version"], "version", 0, 1000) != 1) {
            fail("version", "expected 1");
        }
        // No test of allowClosures is needed: without it, onlyKeys has already refused this key.
        if (root.contains("closures")) {
            readClosures(root["closures"], file);
            for (const ClosureSpec& c : file.closures) {
                // register_closure returns nothing, so a refusal can be seen only by comparing the
                // error count before and after.
                const int before = handler.errors;
                ss.register_closure(c.name, c.id, c.params.data(), nullptr, nullptr);
                if (handler.errors != before) {
                    fail("closures", "closure \"" + c.name + "\" was refused");
                }
            }
        }
        const json& layers = root.contains("layers") ? root["layers"] : json::array();
        if (!layers.is_array() || layers.empty()) {
            fail("layers", "expected a list of at least one layer");
        }
        // Each OSO file is loaded once, under its stem; its query types the parameter values.
        std::map<std::string, std::unique_ptr<OSL::OSLQuery>> queries;
        std::map<std::string, std::string> stemFile;
        struct Pending {
            std::string stem;
            std::string layer;
            // Points into layers, which lives until the end of the try block, past the loop that
            // reads these values.
            const json* params;
        };
        std::vector<Pending> pending;
        for (size_t i = 0; i < layers.size(); ++i) {
            const std::string place = "layers[" + std::to_string(i) + "]";
            const json& l = layers[i];
            onlyKeys(l, place, {"shader", "layer", "params"});
            const std::string shader = text(l.value("shader", json()), place + ".shader");
            const std::string layer = text(l.value("layer", json()), place + ".layer");
            // Relative shader names are resolved against the group file's folder, not the working
            // directory.
            const std::string osoPath =
                shader.empty() || shader[0] == '/' ? shader : folderOf(path) + shader;
            const std::string stem = stemOf(shader);
            if (!queries.count(stem)) {
                std::string oso;
                if (!KovaOS::readRegularFile(osoPath.c_str(), oso, why, kMaxOsoBytes)) {
                    fail(place + ".shader", osoPath + ": " + why);
                }
                if (osoPath.size() > 4 && osoPath.compare(osoPath.size() - 4, 4, ".osl") == 0) {
                    // An OSL source: compiled with the tool's standard header, its diagnostics
                    // on stderr through the handler.
                    const std::string source = std::move(oso);
                    OSL::OSLCompiler compiler(&handler);
                    if (!compiler.compile_buffer(source, oso, {}, toolStdoslPath(), osoPath)) {
                        fail(place + ".shader", osoPath + ": compilation failed");
                    }
                }
                auto q = std::make_unique<OSL::OSLQuery>();
                if (!q->open_bytecode(oso)) {
                    fail(place + ".shader", osoPath + ": " + q->geterror());
                }
                if (!ss.LoadMemoryCompiledShader(stem, oso)) {
                    fail(place + ".shader", osoPath + ": the shading system refused it");
                }
                queries[stem] = std::move(q);
                stemFile[stem] = osoPath;
            } else if (stemFile[stem] != osoPath) {
                fail(place + ".shader", "another file of the stem \"" + stem + "\" is loaded");
            }
            pending.push_back({stem, layer, l.contains("params") ? &l["params"] : nullptr});
        }
        // Begun only after all shaders have loaded, so an unreadable file fails before any group
        // exists.
        group = ss.ShaderGroupBegin(stemOf(path));
        for (size_t i = 0; i < pending.size(); ++i) {
            const std::string place = "layers[" + std::to_string(i) + "]";
            const OSL::OSLQuery& q = *queries[pending[i].stem];
            if (pending[i].params != nullptr) {
                const json& params = *pending[i].params;
                if (!params.is_object()) {
                    fail(place + ".params", "expected an object");
                }
                for (const auto& [name, value] : params.items()) {
                    const std::string at = place + ".params." + name;
                    const OSL::OSLQuery::Parameter* p = q.getparam(name);
                    if (p == nullptr) {
                        fail(at, "the shader has no such parameter");
                    }
                    if (p->isclosure || p->isstruct) {
                        fail(at, "a closure or struct takes no value");
                    }
                    // A copy, because valueBytes may set its array length; the query is shared by
                    // all layers of this stem and must keep the declared type.
                    OIIO::TypeDesc type = p->type;
                    const std::vector<std::byte> bytes = valueBytes(value, type, at);
                    if (!ss.Parameter(name, type, bytes.data())) {
                        fail(at, "refused");
                    }
                }
            }
            // Shader() takes up the values given by the Parameter() calls before it, so a layer's
            // values must come first. Both its result and the error count are checked.
            const int before = handler.errors;
            if (!ss.Shader(q.shadertype().string(), pending[i].stem, pending[i].layer) ||
                handler.errors != before) {
                fail(place, "the layer was refused");
            }
        }
        if (root.contains("connections")) {
            const json& list = root["connections"];
            if (!list.is_array()) {
                fail("connections", "expected a list");
            }
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string place = "connections[" + std::to_string(i) + "]";
                const json& c = list[i];
                if (!c.is_array() || c.size() != 4) {
                    fail(place, "expected [srcLayer, srcParam, dstLayer, dstParam]");
                }
                if (!ss.ConnectShaders(text(c[0], place), text(c[1], place), text(c[2], place),
                                       text(c[3], place))) {
                    fail(place, "the connection was refused");
                }
            }
        }
        if (!ss.ShaderGroupEnd()) {
            fail("", "the group could not be closed");
        }
        ss.optimize_group(group.get(), nullptr);
    } catch (const GroupError& e) {
        std::fprintf(stderr, "kova osl: %s: %s\n", path.c_str(), e.message.c_str());
        return false;
    } catch (const json::exception& e) {
        std::fprintf(stderr, "kova osl: %s: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

bool symbolLine(const OSL::ShadingSystem& ss, const OSL::ShadingContext& ctx,
                const OSL::ShaderGroup& group, const std::string& name, bool jsonForm,
                std::string& line) {
    const OSL::ShaderSymbol* sym = ss.find_symbol(group, OIIO::ustring(name));
    if (sym == nullptr) {
        std::fprintf(stderr, "kova osl: the group has no symbol \"%s\"\n", name.c_str());
        return false;
    }
    const std::string type = kovaosl::symbolTypeName(sym);
    const std::string value = kovaosl::symbolValueText(ss, ctx, sym);
    if (!jsonForm) {
        line = name + " " + type + " " + value;
        return true;
    }
    // The braces make an object with one member, not a list; the ordered JSON type keeps "type"
    // ahead of "value".
    json entry = {{"type", type}};
    const void* at = ss.symbol_address(ctx, sym);
    const OIIO::TypeDesc t = ss.symbol_typedesc(sym);
    // A closure, or a symbol without storage, has no plain numbers to read, so its text form
    // becomes the value.
    if (kovaosl::symbolIsClosure(sym) || at == nullptr) {
        entry["value"] = value;
    } else {
        json values = json::array();
        // A float gives 1 element and a color[2] gives 6; even a single value is written as a
        // list.
        const size_t n = static_cast<size_t>(t.aggregate) * std::max(1, t.arraylen);
        for (size_t i = 0; i < n; ++i) {
            const auto* b = static_cast<const std::byte*>(at);
            if (t.basetype == OIIO::TypeDesc::INT) {
                int v;
                std::memcpy(&v, b + i * 4, 4);
                values.push_back(v);
            } else if (t.basetype == OIIO::TypeDesc::STRING) {
                const char* chars;
                std::memcpy(&chars, b + i * 8, 8);
                values.push_back(chars ? chars : "");
            } else {
                float v;
                std::memcpy(&v, b + i * 4, 4);
                // The float is widened to double, so 0.1 appears as 0.10000000149011612; a value
                // that isn't finite is written as null.
                values.push_back(v);
            }
        }
        entry["value"] = values;
    }
    line = json(name).dump() + ": " + entry.dump();
    return true;
}

} // namespace kovatool
