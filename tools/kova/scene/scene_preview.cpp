// kova scene preview FILE...: what the viewport preview makes of scene files: the preview
// scene the cache builds for each (objects, materials, shared geometry, units, range,
// scene-name trees, assets), with what the load reported, one item a line.
#include "scene/lang/parser.h"
#include "scene/preview/asset_record.h"
#include "scene/preview/preview_cache.h"
#include "scene/preview/preview_geometry.h"
#include "scene/preview/preview_model.h"
#include "tools/kova/command.h"
#include "tools/kova/common/texture_picture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils::Kvscene::Preview;

// Loads scene files through a KvscenePreviewCache and prints what the resulting preview scenes
// contain. run checks the options, requests each file, then calls list for the static contents,
// listAtTime when a time was given and drawWireframe when a picture was asked for. The cache and
// its settings are shared by all files, while each file gets its own ToolLog, which the settings
// point to during its turn. Lines taken from maps are sorted by key, so that two listings can be
// compared.
struct Args {
    std::vector<std::string> files;
    bool verbose = false;
    // The whole-number options are doubles because they are read through addNumber like the time;
    // run converts them with whole(), which refuses fractions.
    double repeat = 1;
    double maxFaces = 100000;
    double maxInstances = 10000;
    double previewMode = 2;
    double loadMask = 18;
    double animationMode = 2;
    bool keepUserAttributes = false;
    double time = 0.0;
    bool records = false;
    std::string arrays;
    std::string png;
    // Tells `--time 0` from no --time at all, which the value alone cannot, as its default is 0
    // too.
    bool timeGiven = false;
};

// What the preview load reports, kept in order.
class ToolLog : public PreviewLog {
public:
    void printDetail(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep("detail", format, args);
        va_end(args);
    }
    void printMessage(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep("message", format, args);
        va_end(args);
    }
    void printSummary(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep("summary", format, args);
        va_end(args);
    }

    std::vector<std::pair<std::string, std::string>> lines;

private:
    // Stores one message as one entry. Text beyond 4095 characters is cut by vsnprintf, and line
    // ends at the back are removed because the printing code adds its own.
    void keep(const char* kind, const char* format, va_list args) {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.emplace_back(kind, line);
    }
};

// The cache's own messages go to stderr at once.
class CacheLog : public ToolLog {
public:
    void flush() {
        for (const auto& [kind, line] : lines) {
            std::fprintf(stderr, "kova scene preview: %s\n", line.c_str());
        }
        // Emptied after printing, as the one CacheLog serves all files and would otherwise repeat
        // earlier messages under the next file.
        lines.clear();
    }
};

// Without a precision, to_chars writes the shortest text that reads back as the same float, so
// 0.1f gives "0.1". It adds no terminating zero, hence the end pointer in the return.
std::string number(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// An empty list gives "-" so that the field after its label is not blank. The list is taken by
// value, so sorting leaves the caller's order alone: {"b", "a"} gives "a,b" sorted and "b,a"
// unsorted.
std::string joined(std::vector<std::string> names, bool sort) {
    if (names.empty()) {
        return "-";
    }
    if (sort) {
        std::sort(names.begin(), names.end());
    }
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ",") + name;
    }
    return out;
}

// A null object, an object without a plugin and a plugin without a name all give an empty string,
// so callers can pass pointers unchecked.
std::string pluginName(KvsceneNodeBase* object) {
    const char* name = object && object->plugin ? object->plugin->getName() : nullptr;
    return name ? name : "";
}

// The most derived class of a preview object.
const char* className(KvsceneNodeBase* object) {
// `#T` turns the class name into the returned text, so the printed name and the tested type cannot
// drift apart.
#define KOVA_CLASS(T)                                                                              \
    if (dynamic_cast<T*>(object)) {                                                                \
        return #T;                                                                                 \
    }
    // The first match wins, so a derived class has to stand above its base: with
    // KvsceneObjectLight first, a sphere light would be reported as a plain light. A null object
    // fails every cast and gets the fallback name.
    KOVA_CLASS(KvsceneObjectLightRectangle)
    KOVA_CLASS(KvsceneObjectLightSphere)
    KOVA_CLASS(KvsceneObjectLightDirect)
    KOVA_CLASS(KvsceneObjectLightSpot)
    KOVA_CLASS(KvsceneObjectLightSun)
    KOVA_CLASS(KvsceneObjectLightIES)
    KOVA_CLASS(KvsceneObjectLightDome)
    KOVA_CLASS(KvsceneObjectLight)
    KOVA_CLASS(KvsceneObjectMtlMulti)
    KOVA_CLASS(KvsceneObjectMaterial)
    KOVA_CLASS(KvsceneObjectNode)
    KOVA_CLASS(KvsceneObjectKovaScene)
    KOVA_CLASS(KvsceneObjectInstancer)
    KOVA_CLASS(KvsceneRayserverInstancer)
    KOVA_CLASS(KvsceneGeomStaticMesh)
    KOVA_CLASS(KvsceneGeomMeshFile)
    KOVA_CLASS(KvsceneGeomPlane)
    KOVA_CLASS(KvsceneGeomMayaHair)
    KOVA_CLASS(KvsceneGeomParticleSystem)
#undef KOVA_CLASS
    return "KvsceneNodeBase";
}

// Puts a map's entries in key order, whatever order forEach visits them in. The key is used only
// for sorting; a line shows it only if the callback writes it. Entries with equal keys are ordered
// by their text.
template <class Map, class Line>
std::vector<std::string> sortedLines(const Map& map, Line line) {
    std::vector<std::pair<std::string, std::string>> entries;
    map.forEach(
        [&](const char* key, const auto& value) { entries.emplace_back(key, line(value)); });
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> lines;
    for (auto& entry : entries) {
        lines.push_back(std::move(entry.second));
    }
    return lines;
}

void printLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::printf("%s\n", line.c_str());
    }
}

// Prints the part of the preview that does not depend on a time: stamp, units, frame range, then
// the maps one after another. The order of the sections is fixed, and within each map section
// sortedLines sets the order.
void list(KvsceneDesc& desc) {
    std::printf("scene %s parsers %d\n", desc.fileStamp.path.c_str(), desc.parseCount);
    const char* up = desc.upAxis == 0 ? "Z" : (desc.upAxis == 1 ? "Y" : "none");
    std::printf("units up %s meters %s photometric %s seconds %s frames %s\n", up,
                number(desc.metersScale).c_str(), number(desc.photometricScale).c_str(),
                number(desc.secondsScale).c_str(), number(desc.framesScale).c_str());
    std::printf("range %d %d fps %d\n", desc.animStartFrame, desc.animEndFrame,
                desc.framesPerSecond);
    printLines(sortedLines(desc.objectMap, [](KvsceneObjectBase* object) {
        std::string line = "object " + pluginName(object) + " class " + className(object) +
                           " full " + object->fullName.c_str();
        // Only nodes refer to separate geometry. A node without any still prints the label,
        // followed by an empty name.
        if (auto* node = dynamic_cast<KvsceneObjectNode*>(object)) {
            line += " geometry " + pluginName(node->geometryObject);
        }
        return line;
    }));
    printLines(sortedLines(desc.materialMap, [](KvsceneObjectMaterial* material) {
        std::string line = "material " + pluginName(material) + " class " + className(material);
        if (auto* multi = dynamic_cast<KvsceneObjectMtlMulti*>(material)) {
            std::vector<std::string> names;
            for (const KUtils::CharString& name : multi->subMaterialNames) {
                names.push_back(name.c_str());
            }
            // The names stay in their stored order, because sorting would hide which position each
            // submaterial holds.
            line += " submaterials " + joined(names, false);
        }
        return line;
    }));
    printLines(sortedLines(desc.geometryMap, [](KvsceneObjectDataBase* geometry) {
        std::string line = "geometry " + pluginName(geometry) + " class " + className(geometry) +
                           " data " + std::to_string(geometry->getDataType());
        if (auto* rs = dynamic_cast<KvsceneRayserverInstancer*>(geometry)) {
            std::vector<std::string> names;
            for (KvsceneNodeBase* object : rs->containedObjects) {
                names.push_back(pluginName(object));
            }
            // Contained objects are also listed in stored order, not sorted.
            line += " contained " + joined(names, false);
        }
        return line;
    }));
    // Builds the callback for both path maps, which differ only in two labels. The labels are
    // captured by value: they are pointers to string literals and stay valid after pathLine has
    // returned, where references to its parameters would not.
    const auto pathLine = [](const char* kind, const char* what) {
        return [kind, what](ScenePathNode* node) {
            std::vector<std::string> names;
            for (KvsceneNodeBase* object : node->objects) {
                names.push_back(pluginName(object));
            }
            return std::string(kind) + " " + node->path.c_str() + " " + what + " " +
                   joined(names, false);
        };
    };
    printLines(sortedLines(desc.objectPaths, pathLine("scenepath", "objects")));
    printLines(sortedLines(desc.materialPaths, pathLine("materialpath", "materials")));
    printLines(sortedLines(desc.assetRecords, [](KUtils::Kvscene::Assets::AssetRecord* record) {
        std::vector<std::string> plugins;
        for (KUtils::Object* plugin : record->plugins) {
            plugins.push_back(plugin && plugin->getName() ? plugin->getName() : "");
        }
        std::vector<std::string> parameters;
        // These names come out of a map, so they are sorted when joined below, while the plugins
        // keep the order of the record.
        record->parameters.forEach(
            [&](const char* key, KUtils::Property*) { parameters.push_back(key); });
        return "asset " + std::string(record->name.c_str()) + " type " +
               std::to_string(record->type) + " plugins " + joined(plugins, false) +
               " definitions " + std::to_string(record->definitions.count()) + " parameters " +
               joined(parameters, true);
    }));
}

// An empty box has no corners worth printing, so it gets a fixed phrase. A valid one prints its
// minimum corner and then its maximum.
std::string boxText(const Box& box) {
    if (!box.isValid()) {
        return "box empty";
    }
    return "box " + number(box.pmin.x) + " " + number(box.pmin.y) + " " + number(box.pmin.z) + " " +
           number(box.pmax.x) + " " + number(box.pmax.y) + " " + number(box.pmax.z);
}

std::string vectorText(const KUtils::Vector& v) {
    return number(v.x) + " " + number(v.y) + " " + number(v.z);
}

// Copies a map into a vector ordered by key, keeping the values themselves where sortedLines keeps
// only text. The value type is read from entry(0) inside decltype, which is not evaluated, so an
// empty map is fine. Comparing keys alone keeps pointer addresses out of the order.
template <class Map>
std::vector<std::pair<
    std::string, typename std::remove_reference_t<decltype(std::declval<Map>().entry(0).value)>>>
sortedEntries(const Map& map) {
    std::vector<std::pair<std::string, std::remove_cv_t<std::remove_reference_t<
                                           decltype(std::declval<Map>().entry(0).value)>>>>
        entries;
    map.forEach([&](const char* key, const auto& value) { entries.emplace_back(key, value); });
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

// Prints a summary line for one instancer and, if asked, a line for each record. It serves
// instancers found in the object map as well as those in the geometry map.
void listInstances(const std::string& name, KvsceneInstancer* instancer, double t, bool records) {
    const Box box = instancer->getBoundingBox(t);
    InstanceList list;
    instancer->getInstances(list, t);
    std::printf("instances %s records %d %s\n", name.c_str(), list.count(), boxText(box).c_str());
    if (!records) {
        return;
    }
    for (int i = 0; i < list.count(); ++i) {
        const InstanceRecord& r = list[i];
        const KUtils::DVector& o = r.transform.offset;
        // The offset is stored in double precision and narrowed to float only for printing. A
        // record without a material says "none", which differs from a material whose name is
        // empty.
        std::printf("record %s %d object %s id %d material %s offset %s\n", name.c_str(), i,
                    pluginName(r.object).c_str(), r.id,
                    r.material ? pluginName(r.material).c_str() : "none",
                    vectorText(KUtils::Vector(float(o.x), float(o.y), float(o.z))).c_str());
    }
}

// Prints what the scene shows at args.time, in a fixed order: totals, object bounds, mesh sizes,
// instancers, light sizes and last the arrays of one chosen geometry. The two sorted copies are
// made once and reused by the loops below.
void listAtTime(KvsceneDesc& desc, const Args& args) {
    const double t = args.time;
    std::printf("time %s key %d\n", number(float(t)).c_str(), timeKey(t));
    const SceneTotals totals = getSceneTotals(&desc, t);
    std::printf("totals meshes %lld triangles %lld\n", static_cast<long long>(totals.meshes),
                static_cast<long long>(totals.triangles));
    const auto objects = sortedEntries(desc.objectMap);
    for (const auto& [name, object] : objects) {
        std::printf("bounds %s visible %d %s\n", name.c_str(), isVisible(object, t),
                    boxText(object->getBoundingBox(t)).c_str());
    }
    const auto geometries = sortedEntries(desc.geometryMap);
    for (const auto& [name, geometry] : geometries) {
        auto* mesh = dynamic_cast<KvsceneObjectDataMesh*>(geometry);
        // Geometry that is not a mesh has no arrays to count and is passed over; instancers among
        // it get their own lines further down.
        if (!mesh) {
            continue;
        }
        const Box box = mesh->getBoundingBox(t);
        // The face array is flat, three point indices to a triangle, so 12 entries print as 4
        // faces.
        std::printf("mesh %s data %d points %d faces %d strands %d strandpoints %d radii %d %s\n",
                    name.c_str(), mesh->getDataType(), mesh->getPoints(t).count(),
                    mesh->getFaces(t).count() / 3, mesh->getStrandCounts(t).count(),
                    mesh->getStrandPoints(t).count(), mesh->getRadii(t).count(),
                    boxText(box).c_str());
    }
    for (const auto& [name, object] : objects) {
        if (auto* instancer = dynamic_cast<KvsceneObjectInstancer*>(object)) {
            listInstances(name, instancer, t, args.records);
        }
    }
    // Instancers also occur as the geometry of a node, and those are reached through the geometry
    // map and not the object map.
    for (const auto& [name, geometry] : geometries) {
        if (auto* instancer = dynamic_cast<KvsceneInstancer*>(geometry)) {
            listInstances(name, instancer, t, args.records);
        }
    }
    for (const auto& [name, object] : objects) {
        // Stays empty for an object that is none of the light types tested below, and such an
        // object prints no line.
        std::string sizes;
        if (auto* l = dynamic_cast<KvsceneObjectLightSphere*>(object)) {
            sizes = number(l->getRadius(t));
        } else if (auto* l = dynamic_cast<KvsceneObjectLightRectangle*>(object)) {
            // The two sizes are printed U first, then V.
            sizes = number(l->getUSize(t)) + " " + number(l->getVSize(t));
        } else if (auto* l = dynamic_cast<KvsceneObjectLightDome*>(object)) {
            sizes = number(l->getDomeTargetRadius(t)) + " " + number(l->getDomeEmitRadius(t));
        } else if (auto* l = dynamic_cast<KvsceneObjectLightDirect*>(object)) {
            sizes = number(l->getSizeParam(t));
        } else if (auto* l = dynamic_cast<KvsceneObjectLightSpot*>(object)) {
            sizes = number(l->getSizeParam(t));
        }
        if (!sizes.empty()) {
            std::printf("light %s sizes %s\n", name.c_str(), sizes.c_str());
        }
    }
    if (!args.arrays.empty()) {
        // lookup gives a pointer to the stored value, or null for an unknown name. That case and a
        // geometry without mesh arrays end in the same message.
        KvsceneObjectDataBase** found = desc.geometryMap.lookup(args.arrays.c_str());
        auto* mesh = found ? dynamic_cast<KvsceneObjectDataMesh*>(*found) : nullptr;
        if (!mesh) {
            std::fprintf(stderr, "kova scene preview: no geometry with arrays named %s\n",
                         args.arrays.c_str());
            return;
        }
        const auto points = mesh->getPoints(t);
        for (int i = 0; i < points.count(); ++i) {
            std::printf("point %d %s\n", i, vectorText(points[i]).c_str());
        }
        const auto faces = mesh->getFaces(t);
        // The bound i + 2 leaves out an incomplete triangle at the end: 7 indices give faces 0 and
        // 1, and the seventh index is ignored.
        for (int i = 0; i + 2 < faces.count(); i += 3) {
            std::printf("face %d %d %d %d\n", i / 3, faces[i], faces[i + 1], faces[i + 2]);
        }
        const auto radii = mesh->getRadii(t);
        for (int i = 0; i < radii.count(); ++i) {
            std::printf("radius %d %s\n", i, number(radii[i]).c_str());
        }
        const auto counts = mesh->getStrandCounts(t);
        for (int i = 0; i < counts.count(); ++i) {
            std::printf("strand %d %d\n", i, counts[i]);
        }
        const auto strandPoints = mesh->getStrandPoints(t);
        for (int i = 0; i < strandPoints.count(); ++i) {
            std::printf("strandpoint %d %s\n", i, vectorText(strandPoints[i]).c_str());
        }
    }
}

// --- the wireframe picture ---

struct Segment {
    // Both ends are already in world space, so the drawing code only has to project them. Colour
    // components run from 0 to 1.
    KUtils::Vector a;
    KUtils::Vector b;
    float rgb[3];
};

// Adds the triangle edges and strands of a mesh, moved to world space. Null geometry and geometry
// of other kinds fail the cast and add nothing.
void addMesh(std::vector<Segment>& out, KvsceneObjectDataBase* geometry,
             const KUtils::TraceTransform& world, double t, const float* rgb) {
    auto* mesh = dynamic_cast<KvsceneObjectDataMesh*>(geometry);
    if (!mesh) {
        return;
    }
    const auto points = mesh->getPoints(t);
    const auto faces = mesh->getFaces(t);
    const int n = points.count();
    for (int i = 0; i + 2 < faces.count(); i += 3) {
        for (int e = 0; e < 3; ++e) {
            const int a = faces[i + e];
            // The remainder closes the triangle: for e = 0, 1, 2 the edges join corners 0-1, 1-2
            // and 2-0.
            const int b = faces[i + (e + 1) % 3];
            // Indices are tested edge by edge, so one bad index drops the two edges touching it
            // and keeps the third. An edge shared by two triangles is added twice.
            if (a >= 0 && a < n && b >= 0 && b < n) {
                out.push_back({transformPoint(world, points[a]),
                               transformPoint(world, points[b]),
                               {rgb[0], rgb[1], rgb[2]}});
            }
        }
    }
    const auto counts = mesh->getStrandCounts(t);
    const auto strands = mesh->getStrandPoints(t);
    // Strand points lie end to end in one array, and `at` is where the current strand starts.
    // Counts {3, 2} give segments 0-1, 1-2 and 3-4, with none between points 2 and 3, which belong
    // to different strands.
    int at = 0;
    for (int c : counts) {
        // Each start is the sum of the counts before it, so after a count that does not fit no
        // later strand can be placed, and the loop ends.
        if (c < 0 || at + c > strands.count()) {
            break;
        }
        for (int i = at + 1; i < at + c; ++i) {
            out.push_back({transformPoint(world, strands[i - 1]),
                           transformPoint(world, strands[i]),
                           {0.9f, 0.75f, 0.3f}});
        }
        at += c;
    }
}

// Declared ahead because addInstancer and addObject call each other: an instanced object may
// itself be an instancer.
void addObject(std::vector<Segment>& out, KvsceneNodeBase* object,
               const KUtils::TraceTransform& outer, double t, int depth);

// Draws each instanced object under outer combined with its record's transform. addObject does not
// apply an object's own world transform, so it has to be included here where the record lacks it.
void addInstancer(std::vector<Segment>& out, KvsceneInstancer* instancer,
                  const KUtils::TraceTransform& outer, double t, int depth) {
    InstanceList list;
    instancer->getInstances(list, t);
    const bool rayserver = dynamic_cast<KvsceneRayserverInstancer*>(instancer) != nullptr;
    for (const InstanceRecord& record : list) {
        // A record may have no object, and then there is nothing to draw.
        if (!record.object) {
            continue;
        }
        // Rayserver records carry the object's own transform already.
        KUtils::TraceTransform placed = composeTransforms(outer, record.transform);
        if (!rayserver) {
            placed = composeTransforms(placed, getWorldTransform(record.object, t));
        }
        // The greater depth counts towards the nesting limit in addObject and gives the mesh its
        // instance colour.
        addObject(out, record.object, placed, t, depth + 1);
    }
}

// An object drawn under outer, its own world transform not applied again.
void addObject(std::vector<Segment>& out, KvsceneNodeBase* object,
               const KUtils::TraceTransform& outer, double t, int depth) {
    static const float kMesh[3] = {0.35f, 0.85f, 1.0f};
    static const float kInstance[3] = {0.55f, 1.0f, 0.55f};
    // Depths 0 to 4 are drawn, which also ends the recursion if instancers contain each other. The
    // segment limit is tested on entering an object, so the mesh that crosses 4000000 is still
    // added whole.
    if (depth > 4 || out.size() > 4000000) {
        return;
    }
    if (auto* node = dynamic_cast<KvsceneObjectNode*>(object)) {
        // A node can hold an instancer in place of a mesh, and then its records are drawn under
        // the node's transform.
        if (auto* instancer = dynamic_cast<KvsceneInstancer*>(node->geometryObject)) {
            addInstancer(out, instancer, outer, t, depth);
        } else {
            // Depth 0 means the object came straight from the object map; anything deeper was
            // reached through an instancer and gets the other colour. Strands keep a colour of
            // their own.
            addMesh(out, node->geometryObject, outer, t, depth ? kInstance : kMesh);
        }
    } else if (auto* instancer = dynamic_cast<KvsceneObjectInstancer*>(object)) {
        addInstancer(out, instancer, outer, t, depth);
    }
}

// Works in two passes, because the scale is known only when all segments are collected: gather
// them in world space, measure their extent, then draw them fitted to the picture. Returns false
// only if the file cannot be written; a scene without edges gives a picture of plain background.
bool drawWireframe(KvsceneDesc& desc, double t, const std::string& path) {
    std::vector<Segment> segments;
    desc.objectMap.forEach([&](const char*, KvsceneObjectBase* object) {
        // Visibility is tested here for the objects of the map only; objects reached through
        // instancers are drawn without asking.
        if (isVisible(object, t)) {
            addObject(segments, object, getWorldTransform(object, t), t, 0);
        }
    });
    // Seen from above: x to the right and the horizontal axis up (y for Z-up, z for Y-up).
    const bool yUp = desc.upAxis == 1;
    const auto project = [&](const KUtils::Vector& p) {
        return std::pair<float, float>(p.x, yUp ? p.z : p.y);
    };
    // The limits start inside out, so the first finite point replaces all four.
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (const Segment& s : segments) {
        for (const KUtils::Vector& p : {s.a, s.b}) {
            const auto [x, y] = project(p);
            // An infinite coordinate would stretch the extent until nothing else could be seen, so
            // such points do not count.
            if (std::isfinite(x) && std::isfinite(y)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    RgbaPicture picture;
    picture.width = 640;
    picture.height = 640;
    picture.rgba.assign(size_t(picture.width) * size_t(picture.height) * 4, 0.0f);
    // Fills the background with an opaque, nearly black blue; assign alone would leave it
    // transparent.
    for (size_t i = 0; i < picture.rgba.size(); i += 4) {
        picture.rgba[i] = picture.rgba[i + 1] = 0.08f;
        picture.rgba[i + 2] = 0.1f;
        picture.rgba[i + 3] = 1.0f;
    }
    // The larger extent sets one scale for both axes, which keeps proportions. The floor of 1e-6
    // prevents a division by zero when all points coincide, and a negative extent when there are
    // none.
    const float span = std::max({x1 - x0, y1 - y0, 1e-6f});
    // Leaves 20 pixels free on each side: an extent of 10 units gives 600 / 10 = 60 pixels a unit,
    // so the leftmost point lands at 320 - 5 * 60 = 20.
    const float scale = float(picture.width - 40) / span;
    const float cx = (x0 + x1) * 0.5f;
    const float cy = (y0 + y1) * 0.5f;
    const auto pixel = [&](const KUtils::Vector& p) {
        const auto [x, y] = project(p);
        // The centre of the extent goes to the middle of the picture. The vertical term is
        // subtracted because row numbers grow downwards while the axis points up.
        return std::pair<float, float>(float(picture.width) * 0.5f + (x - cx) * scale,
                                       float(picture.height) * 0.5f - (y - cy) * scale);
    };
    for (const Segment& s : segments) {
        const auto [ax, ay] = pixel(s.a);
        const auto [bx, by] = pixel(s.b);
        // A segment with an end that is not finite has no pixels to round to and is left out,
        // though it still counts in the number of edges printed.
        if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) {
            continue;
        }
        // One step more than the longer side in pixels puts samples less than a pixel apart and
        // leaves no gaps: a segment 10 across and 4 down takes 11 steps, so 12 samples. The added
        // 1 also keeps the division below from dividing by zero for a segment that falls on one
        // point.
        const int steps =
            int(std::min(2000.0f, std::max(std::fabs(bx - ax), std::fabs(by - ay)))) + 1;
        for (int i = 0; i <= steps; ++i) {
            const float f = float(i) / float(steps);
            const int x = int(std::lround(ax + (bx - ax) * f));
            const int y = int(std::lround(ay + (by - ay) * f));
            // Keeps writes inside the pixel buffer. Where segments cross, the one drawn later
            // replaces the colour, as nothing is blended.
            if (x >= 0 && y >= 0 && x < picture.width && y < picture.height) {
                float* texel = picture.texel(x, y);
                texel[0] = s.rgb[0];
                texel[1] = s.rgb[1];
                texel[2] = s.rgb[2];
            }
        }
    }
    std::string error;
    if (!writePicturePng(path, picture, error)) {
        std::fprintf(stderr, "kova scene preview: %s\n", error.c_str());
        return false;
    }
    std::printf("wrote %s (%zu edges)\n", path.c_str(), segments.size());
    return true;
}

int whole(double value, const char* name) {
    if (value != double(int(value))) {
        usageError(std::string(name) + " expects a whole number");
    }
    return int(value);
}

// Checks the options before any file is loaded, then handles the files one by one. A file without
// a preview or a picture that cannot be written sets status 1, and the remaining files are still
// processed.
int run(const Args& args) {
    PreviewSettings settings;
    settings.animationMode = whole(args.animationMode, "--animation-mode");
    settings.maxFaces = whole(args.maxFaces, "--max-faces");
    settings.maxPreviewInstances = whole(args.maxInstances, "--max-instances");
    settings.previewMode = whole(args.previewMode, "--preview-mode");
    settings.loadMask = whole(args.loadMask, "--load-mask");
    settings.keepUserAttributes = args.keepUserAttributes ? 1 : 0;
    const int repeat = whole(args.repeat, "--repeat");
    if (repeat < 1) {
        usageError("--repeat expects a count of at least 1");
    }
    if (settings.animationMode < 0 || settings.animationMode > 2) {
        usageError("--animation-mode expects 0, 1 or 2");
    }
    if (settings.previewMode != 1 && settings.previewMode != 2) {
        usageError("--preview-mode expects 1 or 2");
    }
    // Declared before the cache that is given its address, so it is also destroyed after it.
    CacheLog cacheLog;
    KvscenePreviewCache cache(&cacheLog);
    int status = 0;
    for (const std::string& file : args.files) {
        ToolLog log;
        // The settings are shared by all files, so the log pointer has to be set anew for each
        // one.
        settings.logSink = &log;
        KvsceneDesc* desc = nullptr;
        // Each round makes the same request and the last answer is listed. Comparing requests with
        // loads in the line printed below shows how many rounds were met from the cache.
        for (int i = 0; i < repeat; ++i) {
            desc = cache.getPreviewScene(KUtils::CharString(file.c_str()), &settings);
        }
        // Pushes out the previous file's listing before the cache's messages go to stderr, so the
        // two keep their order on a shared terminal.
        std::fflush(stdout);
        cacheLog.flush();
        if (!desc) {
            std::fprintf(stderr, "kova scene preview: no preview for %s\n", file.c_str());
            status = 1;
            continue;
        }
        list(*desc);
        for (const auto& [kind, line] : log.lines) {
            // Detail lines are collected in any case and filtered only here, so --verbose does not
            // change how the load runs.
            if (kind != "detail" || args.verbose) {
                std::printf("log %s %s\n", kind.c_str(), line.c_str());
            }
        }
        std::printf("cache requests %d loads %d\n", repeat, cache.loadCount(file.c_str()));
        if (args.timeGiven) {
            listAtTime(*desc, args);
        }
        // The picture does not need --time; without it the scene is drawn at time 0.
        if (!args.png.empty() && !drawWireframe(*desc, args.time, args.png)) {
            status = 1;
        }
        // The scene stays with the cache after this round while log ends with it, so the scene's
        // copy of the pointer is cleared. Anything that may still report through it, such as the
        // listing at a time, has to come before this line.
        desc->settings.logSink = nullptr;
    }
    return status;
}

const kovatool::Command<Args> kCommand{
    "scene preview", "list the viewport preview of kvscene files",
    "Asks a preview cache for each FILE, as the scene object does for the viewport, and\n"
    "lists the preview scene, one item a line: scene, units, range, then object,\n"
    "material, geometry, scenepath, materialpath and asset lines sorted by name, the\n"
    "load's log lines in order, and the cache's request and load counts. A file that\n"
    "gives no preview is reported on stderr and the exit status is 1.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.files, "the scene files")->required();
        app.add_flag("--verbose", args.verbose, "also list the load's detail lines");
        addNumber(app, "--repeat", args.repeat, "ask the cache N times (default 1)")
            ->type_name("N");
        addNumber(app, "--max-faces", args.maxFaces, "face budget (default 100000)")
            ->type_name("N");
        addNumber(app, "--max-instances", args.maxInstances,
                  "particle and instance limit (default 10000)")
            ->type_name("N");
        addNumber(app, "--preview-mode", args.previewMode, "1 boxes, 2 budgeted (default 2)")
            ->type_name("1|2");
        // The values are bits to be added up: the default 18 is 2 + 16, mesh-file meshes and hair,
        // and 22 would add the file bounds.
        addNumber(app, "--load-mask", args.loadMask,
                  "2 mesh-file meshes, 4 file bounds, 8 voxel bounds, 16 hair (default 18)")
            ->type_name("M");
        addNumber(app, "--animation-mode", args.animationMode,
                  "0 time 0 only, 1 no caching, 2 cached per time (default 2)")
            ->type_name("0|1|2");
        app.add_flag("--keep-user-attributes", args.keepUserAttributes,
                     "instance records keep their user attributes");
        // The callback runs when the option is parsed and records its presence, which the default
        // value cannot show. It holds args by reference, so args has to live until parsing is
        // done.
        addNumber(app, "--time", args.time,
                  "also list what each object shows at time T (counts, boxes, instances)")
            ->type_name("T")
            ->each([&args](const std::string&) { args.timeGiven = true; });
        app.add_flag("--records", args.records, "with --time, list every instance record");
        app.add_option("--arrays", args.arrays, "with --time, list that geometry's arrays")
            ->type_name("NAME");
        // Takes its time from --time but does not set timeGiven, so a picture alone does not bring
        // the listing at a time with it.
        app.add_option("--png", args.png,
                       "draw the preview geometry at --time (default 0) seen from above as a "
                       "wireframe PNG")
            ->type_name("FILE");
    },
    run};

} // namespace
} // namespace kovatool
