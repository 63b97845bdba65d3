// kova scene preview FILE...: what the viewport preview makes of scene files: the preview
// scene the cache builds for each (objects, materials, shared geometry, units, range,
// scene-name trees, assets), with what the load reported, one item a line.
#include "scene/lang/parser.h"
#include "scene/preview/asset_record.h"
#include "scene/preview/preview_cache.h"
#include "scene/preview/preview_model.h"
#include "tools/kova/command.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils::Kvscene::Preview;

// The numeric options are doubles because addNumber fills them; run() turns each into an int
// through whole(). The initial values are the defaults, and the option texts in kCommand repeat
// them by hand, so both must change together.
struct Args {
    std::vector<std::string> files;
    bool verbose = false;
    double repeat = 1;
    double maxFaces = 100000;
    double maxInstances = 10000;
    double previewMode = 2;
    // 18 is 2 + 16, which in the terms of the --load-mask text means mesh-file meshes and hair,
    // without the two kinds of bounds (4 and 8).
    double loadMask = 18;
    double animationMode = 2;
    bool keepUserAttributes = false;
};

// What the preview load reports, kept in order.
class ToolLog : public PreviewLog {
public:
    // A va_list has to be started and ended in the variadic function itself, so each print method
    // does that and leaves the shared formatting to keep(). The kind given here is the word that
    // follows "log" in the listing.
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

    // Pairs of kind and text in order of arrival. run() filters on the kind, and CacheLog::flush()
    // empties the list.
    std::vector<std::pair<std::string, std::string>> lines;

private:
    // Formats into a fixed buffer, so a text longer than 4095 characters is cut there. Line ends
    // at the tail are dropped because the printing code adds its own; "done\r\n" is kept as
    // "done". Line ends inside the text stay.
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
    // Prints the kept lines whatever their kind, so --verbose has no effect on them. Clearing
    // afterwards matters because one CacheLog serves all files: without it the messages of the
    // first file would appear again under the second.
    void flush() {
        for (const auto& [kind, line] : lines) {
            std::fprintf(stderr, "kova scene preview: %s\n", line.c_str());
        }
        lines.clear();
    }
};

// to_chars gives the shortest text that reads back as the same float, so 0.1f prints as 0.1 and
// not 0.100000001, whatever the locale. It writes no terminating null, hence the string is built
// from the end pointer.
std::string number(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// An empty list gives "-", so the field after a label is still filled and the line can be split at
// its blanks. The names are taken by value because sorting must not reorder the caller's list.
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

// A null object, an object without a plugin and a plugin without a name all give an empty text, so
// callers can pass pointers such as geometryObject unchecked.
std::string pluginName(KvsceneNodeBase* object) {
    const char* name = object && object->plugin ? object->plugin->getName() : nullptr;
    return name ? name : "";
}

// The most derived class of a preview object.
const char* className(KvsceneNodeBase* object) {
// The first cast that succeeds decides the name, so a class must be tested above any class it
// derives from; otherwise the base's name would be returned for it. A null object fails each cast
// and ends at the fallback name. #T turns the class name into the returned text.
#define KOVA_CLASS(T)                                                                              \
    if (dynamic_cast<T*>(object)) {                                                                \
        return #T;                                                                                 \
    }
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

// Turns a map into printable lines whose order does not depend on how forEach walks the map. Each
// value's line is paired with its key, the pairs are sorted, and then the key is dropped: keys "b"
// and "a" with lines X and Y give Y, X. Equal keys fall back to the order of the lines. The key
// itself is not printed unless the line callback puts it there.
template <class Map, class Line>
std::vector<std::string> sortedLines(const Map& map, Line line) {
    std::vector<std::pair<std::string, std::string>> entries;
    map.forEach([&](const char* key, const auto& value) { entries.emplace_back(key, line(value)); });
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

// Writes the whole listing of one scene to stdout, header lines first and then one sorted section
// per map. It only reads the description, and the caller must have checked that there is one.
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
        // Only nodes carry a geometry field; it is present but empty when the node has no geometry
        // object or that object has no plugin.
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
            // The sub-material names keep the order of the material's own list; sorting them would
            // hide which place each one holds.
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
            line += " contained " + joined(names, false);
        }
        return line;
    }));
    // Makes the line callback for both path trees, which differ only in their two words. The inner
    // lambda copies the two pointers, which is enough because they point at string literals that
    // outlive it. A node with objects a and b under path P gives "scenepath P objects a,b".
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
            // A null plugin entry or a plugin without a name is listed as an empty name, since a
            // std::string must not be built from a null pointer.
            plugins.push_back(plugin && plugin->getName() ? plugin->getName() : "");
        }
        std::vector<std::string> parameters;
        // The parameter keys come out of a map, so joined() sorts them to keep the line stable,
        // while the plugins above stay in recorded order.
        record->parameters.forEach(
            [&](const char* key, KUtils::Property*) { parameters.push_back(key); });
        return "asset " + std::string(record->name.c_str()) + " type " +
               std::to_string(record->type) + " plugins " + joined(plugins, false) +
               " definitions " + std::to_string(record->definitions.count()) + " parameters " +
               joined(parameters, true);
    }));
}

// Converts an option to int and reports a fraction as a usage error: for 2.5 the cast gives 2, and
// 2 differs from 2.5. The name is only for the message.
int whole(double value, const char* name) {
    if (value != double(int(value))) {
        usageError(std::string(name) + " expects a whole number");
    }
    return int(value);
}

// Checks the options before the cache is made, then lists the files in the order given. A file
// without a preview sets the status to 1 but does not stop the files after it.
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
    // The log is declared before the cache that gets its address, so it is destroyed after it. One
    // cache serves all files and repeats, which is what makes the load count at the end of each
    // listing telling.
    CacheLog cacheLog;
    KvscenePreviewCache cache(&cacheLog);
    int status = 0;
    for (const std::string& file : args.files) {
        // A fresh log for each file keeps the reports of one load out of the next listing. It
        // collects over all repeats of the file, while only the description from the last request
        // is listed.
        ToolLog log;
        settings.logSink = &log;
        KvsceneDesc* desc = nullptr;
        for (int i = 0; i < repeat; ++i) {
            desc = cache.getPreviewScene(KUtils::CharString(file.c_str()), &settings);
        }
        // stdout is buffered and stderr is not, so the listing so far is pushed out first to keep
        // the two in order on a shared terminal.
        std::fflush(stdout);
        cacheLog.flush();
        if (!desc) {
            std::fprintf(stderr, "kova scene preview: no preview for %s\n", file.c_str());
            status = 1;
            continue;
        }
        list(*desc);
        for (const auto& [kind, line] : log.lines) {
            if (kind != "detail" || args.verbose) {
                std::printf("log %s %s\n", kind.c_str(), line.c_str());
            }
        }
        // The requests are those made for this file in this turn. With --repeat 3 and a single
        // load the line reads "cache requests 3 loads 1".
        std::printf("cache requests %d loads %d\n", repeat, cache.loadCount(file.c_str()));
        // The description stays with the cache after this turn, but log is destroyed at the end of
        // it, so the pointer to it must be cleared here.
        desc->settings.logSink = nullptr;
    }
    return status;
}

// Nothing here calls kCommand by name: it carries the help texts, the function that binds the
// options to Args, and run, which receives the filled Args.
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
        addNumber(app, "--load-mask", args.loadMask,
                  "2 mesh-file meshes, 4 file bounds, 8 voxel bounds, 16 hair (default 18)")
            ->type_name("M");
        addNumber(app, "--animation-mode", args.animationMode,
                  "0 time 0 only, 1 no caching, 2 cached per time (default 2)")
            ->type_name("0|1|2");
        app.add_flag("--keep-user-attributes", args.keepUserAttributes,
                     "instance records keep their user attributes");
    },
    run};

} // namespace
} // namespace kovatool
