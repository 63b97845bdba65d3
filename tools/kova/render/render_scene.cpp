/*
 * Turns the JSON text of a scene into a RenderSceneDesc, refusing it with a message that names the
 * path of the offending value. parseRenderScene checks the header and then hands each section to
 * its reader, which copies checked values into the shared description and leaves its defaults
 * where a key is absent. The sections build on one another: materials fill a name-to-index map
 * that objects look their materials up in, and lights look up names that settings listed. So
 * camera, settings, materials, objects and lights are read in a fixed order, whatever their order
 * in the text. A reader reports trouble by throwing SceneError, which parseRenderScene turns into
 * a false return and an error string.
 */
#include "tools/kova/render/render_scene.h"

#include "platform/kova/render/render_channel_list.h"
#include "tools/kova/common/render/closure_members.h"
#include "tools/kova/common/render/json_depth.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace kovatool {

namespace {

using json = nlohmann::ordered_json;

// Carries a finished message from wherever a check fails up to parseRenderScene, which catches it.
// Being local to this namespace, it must not be let out of that function's try block, since
// callers have no name to catch it by.
struct SceneError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds the message as "path: reason", or the bare reason when the path is empty, as it is for
// the root object. Being noreturn, it lets callers go on after a failed check as if the check had
// held, with no else branch.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw SceneError(where.empty() ? what : where + ": " + what);
}

// The deepest nesting the parse callback accepts: a value reported at depth 64 passes, one at 65
// stops the parse.
constexpr int kMaxDepth = 64;

// Establishes two things the readers rely on: the value is an object, so contains and lookups by
// key make sense on it, and a misspelt key is an error instead of being silently ignored. An empty
// object passes, so required keys are the caller's to check. A new key has to be added to the
// caller's set before it can be read.
void onlyKeys(const json& object, const std::string& where, const std::set<std::string>& keys) {
    if (!object.is_object()) {
        fail(where, "expected an object");
    }
    for (const auto& [key, value] : object.items()) {
        if (!keys.count(key)) {
            fail(where, "unknown key \"" + key + "\"");
        }
    }
}

// Accepts integers and floating-point values alike and returns both as double. Since infinities
// and NaN stop here, the range checks built on it only have to deal with ordinary numbers.
double number(const json& v, const std::string& where) {
    if (!v.is_number()) {
        fail(where, "expected a number");
    }
    double d = v.get<double>();
    if (!std::isfinite(d)) {
        fail(where, "expected a finite number");
    }
    return d;
}

// Takes any JSON number with a whole value, so 3.0 is read as 3 while 3.5 is refused. Both bounds
// are inclusive.
int integer(const json& v, const std::string& where, int lo, int hi) {
    double d = number(v, where);
    // The range is tested while the value is still a double; casting first would be undefined for
    // something like 1e12, which does not fit an int.
    if (d != std::floor(d) || d < lo || d > hi) {
        fail(where, "expected a whole number in " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return int(d);
}

std::string text(const json& v, const std::string& where) {
    if (!v.is_string()) {
        fail(where, "expected a string");
    }
    return v.get<std::string>();
}

// Exactly three numbers, kept in double precision. The error path is that of the whole array, so a
// bad component is reported under the vector's name without its index.
KUtils::DVector vector3(const json& v, const std::string& where) {
    if (!v.is_array() || v.size() != 3) {
        fail(where, "expected [x, y, z]");
    }
    return {number(v[0], where), number(v[1], where), number(v[2], where)};
}

// The same reading as vector3, narrowed to float for fields that hold single precision.
KUtils::Vector vectorF(const json& v, const std::string& where) {
    KUtils::DVector d = vector3(v, where);
    return {float(d.x), float(d.y), float(d.z)};
}

// Puts no limit on the components, so values above 1 or below 0 pass. Callers that need a range go
// through unitColour or nonNegative instead.
KUtils::Color colour(const json& v, const std::string& where) {
    KUtils::DVector d = vector3(v, where);
    return {float(d.x), float(d.y), float(d.z)};
}

// NAME: number (a float), [r, g, b] (a colour), "text", or {"text": T, "int": N}.
std::shared_ptr<KUtils::ObjectAttributes> attributes(const json& v, const std::string& where) {
    if (!v.is_object()) {
        fail(where, "expected an object of named values");
    }
    auto out = std::make_shared<KUtils::ObjectAttributes>();
    for (auto it = v.begin(); it != v.end(); ++it) {
        // The path includes the attribute's own name, for example objects[2].attributes.wear, so
        // that the message points at one entry among many.
        const std::string at = where + "." + it.key();
        if (it.key().empty()) {
            fail(at, "an attribute needs a name");
        }
        KUtils::AttributeValue value;
        const json& a = it.value();
        // The JSON type alone picks the kind of attribute, so 1 becomes a float and "1" a text.
        // Booleans and null match no branch and are refused at the end.
        if (a.is_number()) {
            value.kind = KUtils::AttributeValue::kFloat;
            value.f[0] = float(number(a, at));
        } else if (a.is_array()) {
            // A colour attribute is three plain floats with no range check, stored in the first
            // three slots of f.
            const KUtils::Vector c = vectorF(a, at);
            value.kind = KUtils::AttributeValue::kColor;
            value.f[0] = c.x, value.f[1] = c.y, value.f[2] = c.z;
        } else if (a.is_string()) {
            value.kind = KUtils::AttributeValue::kText;
            value.text = text(a, at).c_str();
        } else if (a.is_object()) {
            onlyKeys(a, at, {"text", "int"});
            // Both parts are required together: onlyKeys has ruled out other keys but says nothing
            // about missing ones, and the lookups below need the keys to exist.
            if (!a.contains("text") || !a.contains("int")) {
                fail(at, "expected {\"text\": T, \"int\": N}");
            }
            value.kind = KUtils::AttributeValue::kTextInt;
            value.text = text(a["text"], at + ".text").c_str();
            value.integer = integer(a["int"], at + ".int", -2147483647, 2147483647);
        } else {
            fail(at, "expected a number, [r, g, b], a string or {\"text\": T, \"int\": N}");
        }
        out->set(it.key(), value);
    }
    return out;
}

// Each key is optional and overwrites one field, so a camera giving only "eye" keeps the default
// target, up and field of view. Projection is stored as a flag, and fov and orthoWidth may both be
// given, whichever projection is chosen.
void readCamera(const json& c, RenderSceneDesc& s) {
    onlyKeys(c, "camera", {"projection", "eye", "target", "up", "fov", "orthoWidth"});
    if (c.contains("projection")) {
        std::string p = text(c["projection"], "camera.projection");
        if (p != "perspective" && p != "ortho") {
            fail("camera.projection", "expected \"perspective\" or \"ortho\"");
        }
        s.perspective = p == "perspective";
    }
    if (c.contains("eye")) {
        s.eye = vector3(c["eye"], "camera.eye");
    }
    if (c.contains("target")) {
        s.target = vector3(c["target"], "camera.target");
    }
    if (c.contains("up")) {
        s.up = vector3(c["up"], "camera.up");
    }
    if (c.contains("fov")) {
        s.fov = number(c["fov"], "camera.fov");
        // Both ends are excluded: 0 and 180 degrees are refused, 179.5 is accepted.
        if (!(s.fov > 0 && s.fov < 180)) {
            fail("camera.fov", "expected degrees in (0, 180)");
        }
    }
    if (c.contains("orthoWidth")) {
        s.orthoWidth = number(c["orthoWidth"], "camera.orthoWidth");
        if (!(s.orthoWidth > 0)) {
            fail("camera.orthoWidth", "expected a positive width");
        }
    }
}

// The order of the blocks matters in one place: size has to be read before region, whose margins
// are checked against the picture's width and height.
void readSettings(const json& c, RenderSceneDesc& s) {
    onlyKeys(c, "settings",
             {"size",
              "spp",
              "threads",
              "maxDepth",
              "seed",
              "gi",
              "giDepth",
              "giSamples",
              "lightSelect",
              "channels",
              "originOffset",
              "metersScale",
              "rayBias",
              "secondaryRays",
              "region",
              "flakes",
              "oldBumpReflection",
              "giCache",
              "colorSpace",
              "depthMode"});
    // The three booleans share one path: each pair ties a key to the field it sets, so another
    // plain flag needs a pair here and its key in the list above.
    for (auto [name, field] :
         {std::pair{"flakes", &s.flakes}, std::pair{"oldBumpReflection", &s.oldBumpReflection},
          std::pair{"giCache", &s.giCache}}) {
        if (c.contains(name)) {
            if (!c[name].is_boolean()) {
                fail(std::string("settings.") + name, "expected true or false");
            }
            *field = c[name].get<bool>();
        }
    }
    if (c.contains("colorSpace")) {
        s.colorSpace = integer(c["colorSpace"], "settings.colorSpace", 0, 7);
    }
    if (c.contains("depthMode")) {
        s.depthMode = integer(c["depthMode"], "settings.depthMode", -1, 0);
    }
    if (c.contains("giDepth")) {
        s.giDepth = integer(c["giDepth"], "settings.giDepth", 0, 64);
    }
    if (c.contains("giSamples")) {
        s.giSamples = integer(c["giSamples"], "settings.giSamples", 1, 64);
    }
    // Appends the names of a list to out in their written order and refuses a repeat. Order and
    // uniqueness matter for lightSelect, because a light later stores the position of its name in
    // that list.
    auto names = [&](const char* key, std::vector<std::string>& out) {
        const json& list = c[key];
        if (!list.is_array()) {
            fail(std::string("settings.") + key, "expected a list of names");
        }
        for (const json& n : list) {
            std::string name = text(n, std::string("settings.") + key);
            if (std::find(out.begin(), out.end(), name) != out.end()) {
                fail(std::string("settings.") + key, "\"" + name + "\" is named twice");
            }
            out.push_back(name);
        }
    };
    if (c.contains("lightSelect")) {
        names("lightSelect", s.lightSelect);
        if (s.lightSelect.size() > 64) {
            fail("settings.lightSelect", "at most 64 light-select channels");
        }
    }
    if (c.contains("channels")) {
        names("channels", s.channels);
        for (const std::string& n : s.channels) {
            // Built-in names are accepted first, whatever number their alias has, so the range
            // check below applies only to names that are not built in.
            if (KUtils::builtInChannelAlias(n) != 0) {
                continue;
            }
            const int alias = KUtils::aliasOfChannelName(n);
            // A nonzero alias outside the channel range gets its own message, since the name was
            // understood but its number does not fit. Zero means the name gave no alias, and the
            // longer message below then lists what is allowed.
            if (alias != 0 &&
                (alias < KUtils::kFirstChannelAlias || alias > KUtils::kLastChannelAlias)) {
                fail("settings.channels", "\"" + n + "\" is not a channel alias (ch100 .. ch145)");
            }
            if (alias == 0) {
                fail("settings.channels", "\"" + n +
                                              "\" is not one of normal, zdepth, velocity, "
                                              "objectid, diffuse, lighting, gi, reflection, or "
                                              "an alias ch100 .. ch145");
            }
        }
    }
    if (c.contains("size")) {
        const json& size = c["size"];
        if (!size.is_array() || size.size() != 2) {
            fail("settings.size", "expected [W, H]");
        }
        s.width = integer(size[0], "settings.size", 1, 16384);
        s.height = integer(size[1], "settings.size", 1, 16384);
    }
    if (c.contains("spp")) {
        s.spp = integer(c["spp"], "settings.spp", 1, 65536);
    }
    if (c.contains("threads")) {
        s.threads = integer(c["threads"], "settings.threads", 1, 64);
    }
    if (c.contains("maxDepth")) {
        s.maxDepth = integer(c["maxDepth"], "settings.maxDepth", 0, 64);
    }
    if (c.contains("seed")) {
        // The upper bound is the largest int, because integer works in int; the cast to unsigned
        // therefore never sees a negative value.
        s.seed = uint32_t(integer(c["seed"], "settings.seed", 0, 2147483647));
    }
    if (c.contains("gi")) {
        if (!c["gi"].is_boolean()) {
            fail("settings.gi", "expected true or false");
        }
        s.gi = c["gi"].get<bool>();
    }
    if (c.contains("originOffset")) {
        s.originOffset = vector3(c["originOffset"], "settings.originOffset");
    }
    if (c.contains("metersScale")) {
        s.metersScale = number(c["metersScale"], "settings.metersScale");
        if (!(s.metersScale > 0.0)) {
            fail("settings.metersScale", "expected a positive number");
        }
        // Records that the scene itself gave a scale, which the value alone could not show if it
        // happened to equal the default.
        s.hasMetersScale = true;
    }
    if (c.contains("rayBias")) {
        const double bias = number(c["rayBias"], "settings.rayBias");
        if (bias < 0.0 || bias > 1.0) {
            fail("settings.rayBias", "expected a number in 0..1");
        }
        s.rayBias = float(bias);
    }
    if (c.contains("secondaryRays")) {
        if (!c["secondaryRays"].is_boolean()) {
            fail("settings.secondaryRays", "expected true or false");
        }
        s.secondaryRays = c["secondaryRays"].get<bool>();
    }
    // Four margins counted inward from the picture's edges, not the corners of a rectangle.
    // Capping each at 16384 keeps the sum of two opposite margins at 32768 or less, far from
    // overflowing an int.
    if (c.contains("region")) {
        const json& r = c["region"];
        if (!r.is_array() || r.size() != 4) {
            fail("settings.region", "expected [left, top, right, bottom] margins in pixels");
        }
        for (size_t i = 0; i < 4; ++i) {
            s.region[i] = integer(r[i], "settings.region", 0, 16384);
        }
        // Must be set before the call below, because regionProblem reports no problem at all for a
        // scene without a region.
        s.hasRegion = true;
        // Width and height are final by now, being either the defaults or the size read above.
        if (std::string why = regionProblem(s, s.width, s.height); !why.empty()) {
            fail("settings.region", why);
        }
    }
}

// Leaves the parsing to readClosureMembers and rethrows its error as a SceneError, the type
// parseRenderScene catches; the message text is kept as it is.
void readMembers(const json& list, const std::string& where, RenderSceneMaterial& mat) {
    try {
        mat.members = readClosureMembers(list, where);
    } catch (const ClosureMemberError& e) {
        throw SceneError(e.what());
    }
}

// A colour whose components lie in [0, 1].
KUtils::Color unitColour(const json& v, const std::string& where) {
    const KUtils::Color c = colour(v, where);
    // Tests the components after narrowing to float, so the bounds hold for the values that are
    // stored.
    for (float x : {c.r, c.g, c.b}) {
        if (!(x >= 0.0f && x <= 1.0f)) {
            fail(where, "expected components in 0..1");
        }
    }
    return c;
}

// A layered material's layers, top first: 1 to 8 of {"material": NAME, "color": [r, g, b]};
// the names are resolved once every material is read.
void readLayers(const json& list, const std::string& where, RenderSceneMaterial& mat,
                std::vector<std::string>& names) {
    if (!list.is_array() || list.empty() || list.size() > 8) {
        fail(where, "expected a list of 1 to 8 layers");
    }
    for (size_t j = 0; j < list.size(); ++j) {
        const std::string at = where + "[" + std::to_string(j) + "]";
        const json& l = list[j];
        onlyKeys(l, at, {"material", "color"});
        if (!l.contains("material")) {
            fail(at, "a layer names its material");
        }
        // names and mat.layers grow by one entry each per turn, so names[j] always belongs to
        // layers[j]. resolveLayers depends on that pairing when it fills in the indices.
        names.push_back(text(l["material"], at + ".material"));
        RenderSceneMaterial::Layer layer;
        if (l.contains("color")) {
            layer.color = unitColour(l["color"], at + ".color");
        }
        mat.layers.push_back(layer);
    }
}

// The layers' names as material indices: every name known, no material its own layer through
// any path, and stacks nested at most 4 deep.
void resolveLayers(RenderSceneDesc& s, const std::map<std::string, int>& byName,
                   const std::map<size_t, std::vector<std::string>>& layerNames) {
    // First pass: every layer name becomes an index into s.materials. It has to finish for all
    // materials before any depth is measured, since the walk below follows these indices.
    for (const auto& [i, names] : layerNames) {
        for (size_t j = 0; j < names.size(); ++j) {
            const std::string at =
                "materials[" + std::to_string(i) + "].layers[" + std::to_string(j) + "].material";
            auto it = byName.find(names[j]);
            if (it == byName.end()) {
                fail(at, "no material \"" + names[j] + "\"");
            }
            s.materials[i].layers[j].material = it->second;
        }
    }
    // The depth of each stack (1: it holds no stack), 0 while it is being measured.
    std::vector<int> depth(s.materials.size(), -1);
    // Walks down the layers depth first and returns how many stacks are nested at material i,
    // remembering each result. If A has layers B and a lambert, and B has only a lambert, then B
    // measures 1 and A measures 2.
    std::function<int(size_t, const std::string&)> measure = [&](size_t i, const std::string& at) {
        // Any other kind ends the walk and adds nothing to the depth.
        if (s.materials[i].kind != "layered") {
            return 0;
        }
        // Meeting a stack that is still being measured means the path has come back to it. A
        // material that lists itself goes in with 0 set, reaches itself again and fails here;
        // without this test the recursion would not end.
        if (depth[i] == 0) {
            fail(at, "the layers loop back to \"" + s.materials[i].name + "\"");
        }
        // A stack shared by several others is measured once and its depth reused.
        if (depth[i] > 0) {
            return depth[i];
        }
        // Marks the stack as in progress before going into its layers, which is what makes the
        // loop test above work.
        depth[i] = 0;
        int deepest = 0;
        const auto& layers = s.materials[i].layers;
        for (size_t j = 0; j < layers.size(); ++j) {
            deepest = std::max(deepest, measure(size_t(layers[j].material),
                                                "materials[" + std::to_string(i) + "].layers[" +
                                                    std::to_string(j) + "].material"));
        }
        depth[i] = deepest + 1;
        return depth[i];
    };
    // Second pass, starting from each layered material in turn, so that loops are found wherever
    // they lie. Four nested stacks pass; a fifth around them measures 5 and is refused.
    for (const auto& [i, names] : layerNames) {
        if (measure(i, "materials[" + std::to_string(i) + "].layers") > 4) {
            fail("materials[" + std::to_string(i) + "].layers", "stacks nest at most 4 deep");
        }
    }
}

// Appends one material per list entry, or throws, so an entry's position in the list is also its
// index in s.materials. byName receives the same index for the objects to use. Layer names are
// only collected during the loop, because a layer may name a material that comes later in the
// list.
void readMaterials(const json& list, RenderSceneDesc& s, std::map<std::string, int>& byName) {
    if (!list.is_array()) {
        fail("materials", "expected a list");
    }
    std::map<size_t, std::vector<std::string>> layerNames;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = "materials[" + std::to_string(i) + "]";
        const json& m = list[i];
        onlyKeys(m, where,
                 {"name", "kind", "color", "color2", "scale", "ior", "absorption", "radiance",
                  "temperature", "intensity", "exponent", "members", "file", "material", "layers",
                  "transparency"});
        RenderSceneMaterial mat;
        if (!m.contains("name") || !m.contains("kind")) {
            fail(where, "a material needs a name and a kind");
        }
        mat.name = text(m["name"], where + ".name");
        mat.kind = text(m["kind"], where + ".kind");
        if (mat.kind != "lambert" && mat.kind != "checker" && mat.kind != "mirror" &&
            mat.kind != "glass" && mat.kind != "emitter" && mat.kind != "glossy" &&
            mat.kind != "closures" && mat.kind != "kvmat" && mat.kind != "layered") {
            fail(where + ".kind", "expected lambert, checker, mirror, glass, glossy, emitter, "
                                  "closures, kvmat or layered");
        }
        // The comparison fails in both wrong cases: a layered material without layers, and layers
        // on any other kind. After it, a layered material is known to have the key that is looked
        // up below.
        if (m.contains("layers") != (mat.kind == "layered")) {
            fail(where + ".layers", "a layered material, and only one, lists its layers");
        }
        if (m.contains("transparency") && mat.kind != "layered") {
            fail(where + ".transparency", "only a layered material has a transparency");
        }
        if (mat.kind == "layered") {
            // Indexing layerNames creates the entry for this material, so the map ends up holding
            // exactly the layered ones, keyed by their index.
            readLayers(m["layers"], where + ".layers", mat, layerNames[i]);
            if (m.contains("transparency")) {
                mat.transparency = unitColour(m["transparency"], where + ".transparency");
            }
        }
        if (mat.kind == "kvmat") {
            if (!m.contains("file")) {
                fail(where, "a kvmat material needs a file");
            }
            mat.file = text(m["file"], where + ".file");
            if (m.contains("material")) {
                mat.libraryName = text(m["material"], where + ".material");
                // Tells a library name that was given from one that was left out, even when the
                // given name is empty.
                mat.hasLibraryName = true;
            }
        } else if (m.contains("file") || m.contains("material")) {
            fail(where + (m.contains("file") ? ".file" : ".material"),
                 "only a kvmat material names a library");
        }
        // The same two-way test as for layers: members are required for closures and refused
        // elsewhere.
        if (m.contains("members") != (mat.kind == "closures")) {
            fail(where + ".members", "a closures material, and only one, lists its members");
        }
        if (mat.kind == "closures") {
            readMembers(m["members"], where + ".members", mat);
        }
        if (m.contains("exponent")) {
            if (mat.kind != "glossy") {
                fail(where + ".exponent", "only a glossy material has an exponent");
            }
            mat.exponent = float(number(m["exponent"], where + ".exponent"));
            if (!(mat.exponent >= 0.0f && mat.exponent <= 1e6f)) {
                fail(where + ".exponent", "expected 0..1e6");
            }
        }
        // Keys from here on that have no test of the kind, such as color, scale, ior or radiance,
        // are accepted on every kind of material and checked for range all the same.
        if (m.contains("color")) {
            mat.color = colour(m["color"], where + ".color");
        }
        if (m.contains("color2")) {
            mat.color2 = colour(m["color2"], where + ".color2");
        }
        if (m.contains("scale")) {
            mat.scale = float(number(m["scale"], where + ".scale"));
            if (!(mat.scale > 0.0f && mat.scale <= 1e6f)) {
                fail(where + ".scale", "expected squares per unit in (0, 1e6]");
            }
        }
        if (m.contains("absorption")) {
            if (mat.kind != "glass") {
                fail(where + ".absorption", "only glass holds an absorbing volume");
            }
            mat.absorption = colour(m["absorption"], where + ".absorption");
            // Set by the presence of the key, so a glass given an absorption of [0, 0, 0] still
            // counts as absorbing.
            mat.absorbs = true;
        }
        if (m.contains("ior")) {
            mat.ior = float(number(m["ior"], where + ".ior"));
            if (!(mat.ior >= 1.0f && mat.ior <= 10.0f)) {
                fail(where + ".ior", "expected 1..10");
            }
        }
        if (m.contains("radiance")) {
            mat.radiance = colour(m["radiance"], where + ".radiance");
        }
        if (m.contains("temperature")) {
            mat.temperature = float(number(m["temperature"], where + ".temperature"));
            if (!(mat.temperature >= 500.0f && mat.temperature <= 100000.0f)) {
                fail(where + ".temperature", "expected kelvin in 500..100000");
            }
        }
        if (m.contains("intensity")) {
            mat.intensity = float(number(m["intensity"], where + ".intensity"));
        }
        // The index is the size before the push below, so the third material gets 2. emplace
        // leaves the first entry alone and reports false when the name is taken, which keeps names
        // unique for every lookup.
        if (!byName.emplace(mat.name, int(s.materials.size())).second) {
            fail(where + ".name", "the material \"" + mat.name + "\" is named twice");
        }
        s.materials.push_back(mat);
    }
    // Runs only when all materials are in place, so that forward references resolve and the
    // indices cover the full list.
    resolveLayers(s, byName, layerNames);
}

// Each object is built up in a local value and appended once all its checks have passed. Material
// names turn into indices through byName, which must therefore be complete; a name that is not in
// it is an error, while an object without a material keeps the default index.
void readObjects(const json& list, RenderSceneDesc& s, const std::map<std::string, int>& byName) {
    if (!list.is_array()) {
        fail("objects", "expected a list");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = "objects[" + std::to_string(i) + "]";
        const json& o = list[i];
        onlyKeys(o, where,
                 {"kind", "obj", "vertices", "triangles", "transform", "center", "radius",
                  "material", "uvs", "normals", "motion", "faceMaterials", "attributes"});
        RenderSceneObject obj;
        if (o.contains("attributes")) {
            obj.attributes = attributes(o["attributes"], where + ".attributes");
        }
        if (!o.contains("kind")) {
            fail(where, "an object needs a kind");
        }
        obj.kind = text(o["kind"], where + ".kind");
        if (o.contains("material")) {
            std::string name = text(o["material"], where + ".material");
            auto it = byName.find(name);
            if (it == byName.end()) {
                fail(where + ".material", "no material is named \"" + name + "\"");
            }
            obj.material = it->second;
        }
        if (obj.kind == "sphere") {
            // Keys that belong to a mesh are known to onlyKeys, so they need refusing here by
            // kind; otherwise they would be dropped without a word.
            for (const char* k : {"obj", "vertices", "triangles", "transform", "uvs", "normals",
                                  "motion", "faceMaterials"}) {
                if (o.contains(k)) {
                    fail(where + "." + k, "a sphere has no " + std::string(k));
                }
            }
            if (o.contains("center")) {
                obj.center = vectorF(o["center"], where + ".center");
            }
            if (o.contains("radius")) {
                obj.radius = float(number(o["radius"], where + ".radius"));
            }
            // Stands outside the block above so that a radius left at its default is tested as
            // well.
            if (!(obj.radius > 0.0f)) {
                fail(where + ".radius", "expected a positive radius");
            }
        } else if (obj.kind == "mesh") {
            for (const char* k : {"center", "radius"}) {
                if (o.contains(k)) {
                    fail(where + "." + k, "a mesh has no " + std::string(k));
                }
            }
            // Reads an optional list of vectors into out. With uv set, an entry may have two
            // numbers, and [0.25, 0.5] becomes (0.25, 0.5, 0); a three-number entry is taken whole
            // in either mode.
            auto vectors = [&](const char* key, std::vector<KUtils::Vector>& out, bool uv) {
                if (!o.contains(key)) {
                    return;
                }
                const json& list = o[key];
                if (!list.is_array()) {
                    fail(where + "." + key, "expected a list");
                }
                for (size_t k = 0; k < list.size(); ++k) {
                    const json& e = list[k];
                    const std::string w = where + "." + key + "[" + std::to_string(k) + "]";
                    if (uv && e.is_array() && e.size() == 2) {
                        out.emplace_back(float(number(e[0], w)), float(number(e[1], w)), 0.0f);
                    } else {
                        out.push_back(vectorF(e, w));
                    }
                }
            };
            vectors("uvs", obj.uvs, true);
            vectors("normals", obj.normals, false);
            if (o.contains("faceMaterials")) {
                const json& fm = o["faceMaterials"];
                if (!fm.is_array()) {
                    fail(where + ".faceMaterials", "expected a list of material names");
                }
                // The result keeps the order of the list, one material index per name, with the
                // same lookup as the object's own material.
                for (size_t k = 0; k < fm.size(); ++k) {
                    const std::string w = where + ".faceMaterials[" + std::to_string(k) + "]";
                    const std::string name = text(fm[k], w);
                    auto it = byName.find(name);
                    if (it == byName.end()) {
                        fail(w, "no material is named \"" + name + "\"");
                    }
                    obj.faceMaterials.push_back(it->second);
                }
            }
            if (o.contains("motion")) {
                const json& m = o["motion"];
                if (!m.is_array() || m.size() < 2 || m.size() > 16) {
                    fail(where + ".motion", "expected 2 to 16 motion samples");
                }
                for (size_t k = 0; k < m.size(); ++k) {
                    const std::string w = where + ".motion[" + std::to_string(k) + "]";
                    onlyKeys(m[k], w, {"translate"});
                    // A sample without a translate still takes its place in the list, as a default
                    // vector, so the positions of the other samples do not shift.
                    obj.motion.push_back(m[k].contains("translate")
                                             ? vectorF(m[k]["translate"], w + ".translate")
                                             : KUtils::Vector());
                }
            }
            // Fails when both sides agree: obj together with inline geometry, or neither of them.
            // Vertices without triangles get past this line and are caught by the fuller test
            // below.
            if (o.contains("obj") == (o.contains("vertices") || o.contains("triangles"))) {
                fail(where, "a mesh needs either obj or vertices and triangles");
            }
            if (o.contains("obj")) {
                // Only the text is stored; the named geometry is not opened here, so the checks on
                // vertices and indices below apply to inline meshes alone.
                obj.obj = text(o["obj"], where + ".obj");
            } else {
                if (!o.contains("vertices") || !o.contains("triangles") ||
                    !o["vertices"].is_array() || !o["triangles"].is_array()) {
                    fail(where, "a mesh needs lists of vertices and triangles");
                }
                for (size_t v = 0; v < o["vertices"].size(); ++v) {
                    const std::string w = where + ".vertices[" + std::to_string(v) + "]";
                    // Read as doubles so that the size can be tested before narrowing. The limit
                    // lies just under the largest float, about 3.4028e38, so the stored
                    // coordinates stay finite.
                    const KUtils::DVector d = vector3(o["vertices"][v], w);
                    for (double c : {d.x, d.y, d.z}) {
                        if (std::fabs(c) > 3.4e38) {
                            fail(w, "a coordinate beyond single precision (the ray kernel's)");
                        }
                    }
                    obj.vertices.emplace_back(float(d.x), float(d.y), float(d.z));
                }
                // Indices run from 0 to count - 1, so four vertices allow 0..3. With no vertices
                // the range is 0..-1, which no index satisfies. This is why the vertices are read
                // before the triangles.
                int count = int(obj.vertices.size());
                for (size_t t = 0; t < o["triangles"].size(); ++t) {
                    const json& tri = o["triangles"][t];
                    const std::string w = where + ".triangles[" + std::to_string(t) + "]";
                    if (!tri.is_array() || tri.size() != 3) {
                        fail(w, "expected [a, b, c]");
                    }
                    for (const json& index : tri) {
                        // The indices are stored flat, three to a triangle, so triangle t occupies
                        // entries 3t to 3t + 2.
                        obj.triangles.push_back(integer(index, w, 0, count - 1));
                    }
                }
                if (obj.triangles.empty()) {
                    fail(where + ".triangles", "a mesh needs a triangle");
                }
            }
            // Translation, rotation and scale are stored as separate fields and not combined here,
            // and any of them may be missing.
            if (o.contains("transform")) {
                const json& t = o["transform"];
                const std::string w = where + ".transform";
                onlyKeys(t, w, {"translate", "rotate", "scale"});
                if (t.contains("translate")) {
                    obj.translate = vectorF(t["translate"], w + ".translate");
                }
                if (t.contains("rotate")) {
                    const json& r = t["rotate"];
                    if (!r.is_array() || r.size() != 4) {
                        fail(w + ".rotate", "expected [axis x, y, z, degrees]");
                    }
                    obj.rotateAxis = {float(number(r[0], w + ".rotate")),
                                      float(number(r[1], w + ".rotate")),
                                      float(number(r[2], w + ".rotate"))};
                    obj.rotateDegrees = float(number(r[3], w + ".rotate"));
                    // A zero axis gives no direction to turn about. The axis is otherwise kept at
                    // the length it was written with, so [0, 0, 2, 90] stores (0, 0, 2) and 90
                    // degrees.
                    if (dot(obj.rotateAxis, obj.rotateAxis) == 0.0f) {
                        fail(w + ".rotate", "the axis has no length");
                    }
                }
                if (t.contains("scale")) {
                    obj.scale = vectorF(t["scale"], w + ".scale");
                }
            }
        } else {
            fail(where + ".kind", "expected mesh or sphere");
        }
        s.objects.push_back(obj);
    }
}

// Allows values above 1, unlike unitColour, since it reads amounts of light: the lights'
// intensity, irradiance and radiance, and the environment.
KUtils::Color nonNegative(const json& v, const std::string& where) {
    KUtils::Color c = colour(v, where);
    if (c.r < 0 || c.g < 0 || c.b < 0) {
        fail(where, "expected no negative component");
    }
    return c;
}

// A key is checked whenever it is given, whichever kind of light it is on, so a point light may
// carry a size and that size must still be valid.
void readLights(const json& list, RenderSceneDesc& s) {
    if (!list.is_array()) {
        fail("lights", "expected a list");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = "lights[" + std::to_string(i) + "]";
        const json& l = list[i];
        onlyKeys(l, where,
                 {"kind", "position", "direction", "intensity", "irradiance", "radiance", "size",
                  "normal", "radius", "cone", "falloff", "subdivs", "castShadows", "lightSelect"});
        RenderSceneLight light;
        if (!l.contains("kind")) {
            fail(where, "a light needs a kind");
        }
        light.kind = text(l["kind"], where + ".kind");
        static const std::set<std::string> kinds = {"point", "spot",   "directional",
                                                    "rect",  "sphere", "dome"};
        if (!kinds.count(light.kind)) {
            fail(where + ".kind", "expected point, spot, directional, rect, sphere or dome");
        }
        if (l.contains("position")) {
            light.position = vectorF(l["position"], where + ".position");
        }
        // Only refuses a zero vector; it does not normalise, so [0, 0, -2] is stored with length
        // 2.
        auto unit = [&](const char* key, KUtils::Vector& out) {
            if (l.contains(key)) {
                out = vectorF(l[key], where + "." + key);
                if (dot(out, out) == 0.0f) {
                    fail(where + "." + key, "the direction has no length");
                }
            }
        };
        unit("direction", light.direction);
        unit("normal", light.normal);
        if (l.contains("intensity")) {
            light.intensity = nonNegative(l["intensity"], where + ".intensity");
        }
        if (l.contains("irradiance")) {
            light.irradiance = nonNegative(l["irradiance"], where + ".irradiance");
        }
        if (l.contains("radiance")) {
            light.radiance = nonNegative(l["radiance"], where + ".radiance");
        }
        if (l.contains("size")) {
            const json& size = l["size"];
            if (!size.is_array() || size.size() != 2) {
                fail(where + ".size", "expected [w, h]");
            }
            light.width = float(number(size[0], where + ".size"));
            light.height = float(number(size[1], where + ".size"));
            if (!(light.width > 0 && light.height > 0)) {
                fail(where + ".size", "the rectangle has no area");
            }
        }
        if (l.contains("radius")) {
            light.radius = float(number(l["radius"], where + ".radius"));
            if (!(light.radius > 0)) {
                fail(where + ".radius", "expected a positive radius");
            }
        }
        if (l.contains("cone")) {
            light.cone = float(number(l["cone"], where + ".cone"));
            if (!(light.cone > 0 && light.cone <= 90)) {
                fail(where + ".cone", "expected degrees in (0, 90]");
            }
        }
        if (l.contains("falloff")) {
            light.falloff = float(number(l["falloff"], where + ".falloff"));
            // Compared with the cone already in place, so the cone has to be read first. With a
            // cone of 30, a falloff of 30 passes and 40 is refused; with no cone key, the default
            // cone is the limit.
            if (!(light.falloff >= 0 && light.falloff <= light.cone)) {
                fail(where + ".falloff", "expected degrees in 0..cone");
            }
        }
        if (l.contains("subdivs")) {
            light.subdivs = integer(l["subdivs"], where + ".subdivs", 1, 64);
        }
        if (l.contains("castShadows")) {
            if (!l["castShadows"].is_boolean()) {
                fail(where + ".castShadows", "expected true or false");
            }
            light.castShadows = l["castShadows"].get<bool>();
        }
        if (l.contains("lightSelect")) {
            std::string name = text(l["lightSelect"], where + ".lightSelect");
            // Depends on the settings having been read. The light keeps the position of the name:
            // with a list of "key" and "fill", a light naming "fill" gets 1.
            auto it = std::find(s.lightSelect.begin(), s.lightSelect.end(), name);
            if (it == s.lightSelect.end()) {
                fail(where + ".lightSelect", "\"" + name + "\" is not in settings.lightSelect");
            }
            light.lightSelect = int(it - s.lightSelect.begin());
        }
        s.lights.push_back(light);
    }
}

} // namespace

// Returns an empty string when the region is usable or there is none, otherwise the reason it is
// not. The picture size comes in as arguments, so a region can be tested against a size other than
// the scene's own.
std::string regionProblem(const RenderSceneDesc& scene, int width, int height) {
    if (!scene.hasRegion) {
        return "";
    }
    const int* m = scene.region;
    // The margins are left, top, right, bottom, so opposite sides are added in pairs. On a picture
    // 100 wide, left 10 and right 90 leave nothing and are refused, while right 89 leaves one
    // column.
    if (m[0] + m[2] >= width || m[1] + m[3] >= height) {
        return "the margins [" + std::to_string(m[0]) + ", " + std::to_string(m[1]) + ", " +
               std::to_string(m[2]) + ", " + std::to_string(m[3]) + "] leave no pixel of the " +
               std::to_string(width) + "x" + std::to_string(height) + " picture";
    }
    return "";
}

// Returns true with the scene filled in, or false with error set. After a failure the scene holds
// whatever was read before the bad value and should not be used; after success, error is left as
// the caller passed it.
bool parseRenderScene(const std::string& contents, RenderSceneDesc& scene, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse into the same object remains. The
    // lists that the readers append to rely on starting empty.
    scene = RenderSceneDesc();
    try {
        // Deep nesting is refused while parsing, before the values are built.
        json root = parseJsonChecked<json>(contents, [](int depth, json::parse_event_t, auto) {
            if (depth > kMaxDepth) {
                throw SceneError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            }
        });
        // Emptied from the inside before it goes: see parseJsonChecked.
        ScopedJsonDismantle<json> tearDown(root);
        onlyKeys(root, "",
                 {"format", "version", "camera", "settings", "materials", "objects", "lights",
                  "background", "environment"});
        // Format and version are checked before any section, so text meant for something else is
        // reported as such instead of by its first odd value.
        if (!root.contains("format") || !root["format"].is_string() ||
            root["format"].get<std::string>() != "kova-render-scene") {
            fail("format", "expected \"kova-render-scene\"");
        }
        // Any whole number up to 1000 other than 1 gets the plain message below, while 1.5 or 2000
        // is already refused inside integer with the range in its message. 1.0 counts as 1.
        if (!root.contains("version") || integer(root["version"], "version", 0, 1000) != 1) {
            fail("version", "expected 1");
        }
        if (root.contains("camera")) {
            readCamera(root["camera"], scene);
        }
        if (root.contains("settings")) {
            readSettings(root["settings"], scene);
        }
        // Lives only for this parse and stays empty when there are no materials, in which case an
        // object that names one is refused.
        std::map<std::string, int> byName;
        if (root.contains("materials")) {
            readMaterials(root["materials"], scene, byName);
        }
        if (root.contains("objects")) {
            readObjects(root["objects"], scene, byName);
        }
        if (root.contains("lights")) {
            readLights(root["lights"], scene);
        }
        if (root.contains("background")) {
            scene.background = colour(root["background"], "background");
        }
        if (root.contains("environment")) {
            scene.environment = nonNegative(root["environment"], "environment");
        }
    } catch (const json::parse_error& e) {
        error = std::string("not JSON at byte ") + std::to_string(e.byte);
        return false;
    } catch (const SceneError& e) {
        error = e.what();
        return false;
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

} // namespace kovatool
