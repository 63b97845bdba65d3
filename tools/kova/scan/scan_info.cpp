// kova scan info | image | settings: a kvscan file loaded through the holder cache, its
// information text and model as JSON, one of its images or fields, its settings block.
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/util/module_log.h"
#include "tools/kova/command.h"
#include "tools/kova/common/rgb_png.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using KovaScan::DataHolder;
using KovaScan::MatScanned;
// Floats printed as the shortest text that reads back as the same float.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, int64_t,
                                  uint64_t, float>;

// The module log pointed at a temporary file while the command runs.
class TempLog {
public:
    TempLog() {
        std::string name = (std::filesystem::temp_directory_path() / "kova_scan_XXXXXX").string();
        // mkdtemp replaces the X's in name in place, hence the mutable data(). On failure both
        // members stay empty and the module log is left as it was.
        if (mkdtemp(name.data())) {
            m_folder = name;
            m_path = m_folder + "/scan.log";
            KovaScan::setLogTimeStamps(false);
            KovaScan::setLogFilePath(m_path.c_str());
        }
    }
    ~TempLog() {
        // The log is turned away from the file before the folder that holds it is removed.
        KovaScan::setLogFilePath(nullptr);
        if (!m_folder.empty()) {
            // With the error_code form a failed removal is ignored instead of throwing out of the
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }
    // Reads what has been logged so far, so it must be called while the object lives, before the
    // folder goes. If no folder could be made, the path is empty and so is the answer.
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string m_folder, m_path;
};

Json vec3(const KUtils::Vector& v) {
    return Json::array({v.x, v.y, v.z});
}
Json rgb(const KUtils::Color& c) {
    return Json::array({c.r, c.g, c.b});
}
// The caller answers for v holding at least n floats; the length is not checked here.
Json floats(const float* v, int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i) {
        a.push_back(v[i]);
    }
    return a;
}
Json points(const KovaScan::iArray<KovaScan::PointF>& p) {
    Json a = Json::array();
    for (int i = 0; i < p.count; ++i) {
        a.push_back(Json::array({p[i].x, p[i].y}));
    }
    return a;
}
// Takes any field type with cells(), width and height. A field without cells becomes null, so a
// reader can tell a map that is not there from one that has a size.
template <class F>
Json sizeOrNull(const F& field) {
    return field.cells() > 0 ? Json::array({field.width, field.height}) : Json(nullptr);
}

// words must hold kSettingsWords entries of 32 bits, each an integer or the bits of a float as
// isIntegerSettingsWord decides. The word 0xFFFFFFFF prints as -1 in an integer place, and
// 0x3F800000 prints as 1.0 in a float place.
Json settingsJson(const uint32_t* words) {
    Json a = Json::array();
    for (int w = 0; w < KovaScan::kSettingsWords; ++w) {
        if (KovaScan::isIntegerSettingsWord(w)) {
            a.push_back(int64_t(int32_t(words[w])));
        } else {
            float f;
            // Copies the bits rather than converting the number; a pointer cast would break the
            // aliasing rules. A word whose bits make a NaN or an infinity is dumped as null by the
            // JSON library.
            std::memcpy(&f, &words[w], 4);
            a.push_back(f);
        }
    }
    return a;
}

// The ordered map keeps keys as they are inserted, so the order of the assignments below is the
// order of the output. Images, blend tables and maps are described by their sizes and a few
// figures, not by their contents, which runImage prints.
Json holderJson(const std::string& file, const DataHolder& h) {
    Json j;
    j["file"] = file;
    j["version"] = h.version;
    j["calibrationVersion"] = h.calibrationVersion;
    j["lightCount"] = h.lightCount;
    Json views = Json::array();
    for (int i = 0; i < h.views.count; ++i) {
        views.push_back(vec3(h.views[i]));
    }
    j["views"] = views;
    Json lights = Json::array();
    for (int i = 0; i < h.lights.count; ++i) {
        const KovaScan::LightInfo& l = h.lights[i];
        // One flat row of six numbers per light, so a reader depends on this order.
        lights.push_back(Json::array({l.direction.x, l.direction.y, l.direction.z, l.rotationCos,
                                      l.rotationSin, l.symmetry}));
    }
    j["lights"] = lights;
    // In this pair and the next the light table comes first and the view table second.
    j["weightScale"] = Json::array({h.lightBlendTable.weightScale, h.viewBlendTable.weightScale});
    j["tableEntries"] =
        Json::array({h.lightBlendTable.entries.count, h.viewBlendTable.entries.count});
    j["Uangle"] = h.Uangle;
    Json shots = Json::array();
    for (int s = 0; s < h.lightShots.count; ++s) {
        const KovaScan::LightShot& shot = h.lightShots[s];
        Json images = Json::array(), averages = Json::array(), symmetric = Json::array();
        for (int i = 0; i < shot.images.count; ++i) {
            const KovaScan::Img& img = shot.images[i];
            // The empty test comes first, so an image with a size but no data is called empty too,
            // and isPalette is asked only of an image that has both.
            const char* kind = img.cells() == 0 || !img.data ? "empty"
                               : img.isPalette()             ? "palette"
                                                             : "float";
            images.push_back(Json::array({img.width, img.height, kind}));
        }
        for (int i = 0; i < shot.averageColors.count; ++i) {
            averages.push_back(rgb(shot.averageColors[i]));
        }
        for (int i = 0; i < shot.symmetricColors.count; ++i) {
            symmetric.push_back(rgb(shot.symmetricColors[i]));
        }
        Json one;
        one["images"] = images;
        one["averages"] = averages;
        one["symmetric"] = symmetric;
        shots.push_back(one);
    }
    j["shots"] = shots;
    j["settings"] = settingsJson(h.settings.words);
    j["texelSize"] = h.texelSize;
    j["previewLight"] = h.previewLight;
    j["colorMatrix"] = floats(h.colorMatrix, 9);
    j["colorMatrixInverse"] = floats(h.colorMatrixInverse, 9);
    j["compactViews"] = h.compactViews();
    j["sampleRotation"] = h.sampleRotation();
    // Width, height, then the lowest and highest value the map records; null when it has no cells.
    j["heightMap"] = h.heightMap.cells() > 0
                         ? Json::array({h.heightMap.width, h.heightMap.height, h.heightMap.minValue,
                                        h.heightMap.maxValue})
                         : Json(nullptr);
    j["valueMap"] = sizeOrNull(h.valueMap);
    j["enlargementMap"] = h.enlargementMap.cells() > 0
                              ? Json::array({h.enlargementMap.width, h.enlargementMap.height,
                                             h.enlargementMap.shortCells()})
                              : Json(nullptr);
    j["referenceImage"] = sizeOrNull(h.referenceImage);
    // Only the first horizon map's size stands for the set; runImage reaches the others by sector.
    j["horizonMaps"] = sizeOrNull(h.horizonMaps[0]);
    j["rtePoints"] = points(h.rtePoints);
    j["uvMatrix"] = floats(h.uvMatrix, 4);
    j["uvMatrixInverse"] = floats(h.uvMatrixInverse, 4);
    j["ccs"] = points(h.ccs);
    j["zoneMap"] = sizeOrNull(h.smoothModel.zoneMap);
    Json zones = Json::array();
    for (int z = 0; z < h.smoothModel.zones.count; ++z) {
        const KovaScan::ZONE& zone = h.smoothModel.zones[z];
        Json one;
        one["model"] = zone.model;
        one["exponent"] = zone.exponent;
        one["mix"] = zone.mix;
        one["baseColor"] = rgb(zone.baseColor);
        one["brdf"] = Json::array({zone.brdf.width, zone.brdf.height});
        one["divisor"] = Json::array({zone.divisor.width, zone.divisor.height});
        Json vectors = Json::array();
        for (int i = 0; i < zone.vectors.count; ++i) {
            vectors.push_back(vec3(zone.vectors[i]));
        }
        one["vectors"] = vectors;
        one["unscrambled"] = zone.unscrambled;
        zones.push_back(one);
    }
    j["zones"] = zones;
    j["lightRotations"] = h.smoothModel.lightRotations.count;
    j["stamps"] = Json::array({h.buildStamp, h.lastStamp});
    j["keyChunk"] = h.keyChunkBytes;
    std::string info;
    // The same text that runInfo prints without --json, here as one string value.
    h.infoText(info);
    j["info"] = info;
    // Shared by colorKey and colorKey2, so both objects have the same members in the same order.
    auto key = [&](const KovaScan::ColorKey& k) {
        Json one;
        one["color"] = rgb(k.color);
        one["minChannel"] = k.minChannel;
        one["maxChannel"] = k.maxChannel;
        one["range"] = k.range;
        one["softness"] = k.softness;
        one["mode"] = k.mode;
        return one;
    };
    j["keyLight"] = h.keyLight;
    j["colorKey"] = key(h.colorKey);
    j["colorKey2"] = key(h.colorKey2);
    j["lightFade"] = h.lightFade;
    Json inverse = Json::array();
    // Without a light probability buffer the array stays empty instead of holding a record per
    // light. Otherwise the loop stops at the smaller count: 5 lights and 7 shots give 5 records,
    // in light order.
    if (h.lightProbabilityBuffer.count > 0) {
        for (int i = 0; i < h.lightCount && i < h.lightShots.count; ++i) {
            const KovaScan::LightShot& shot = h.lightShots[i];
            Json one;
            one["entries"] = shot.inverseTable.count;
            one["norm"] = shot.inverseNorm;
            // An empty table has no last entry; the null also avoids an index of -1.
            one["last"] = shot.inverseTable.count > 0
                              ? Json(shot.inverseTable[shot.inverseTable.count - 1].weight)
                              : Json(nullptr);
            inverse.push_back(one);
        }
    }
    j["inverse"] = inverse;
    j["probabilityEntries"] = h.lightProbabilityBuffer.count;
    j["ccn"] = h.ccn.cells() > 0 ? Json::array({h.ccn.width, h.ccn.height}) : Json(nullptr);
    return j;
}

// why may be empty, and then the line ends after "not loaded" without a second colon.
void reportNotLoaded(const std::string& file, const std::string& why) {
    std::cerr << "kova scan: " << file << ": not loaded";
    if (!why.empty()) {
        std::cerr << ": " << why;
    }
    std::cerr << '\n';
}

struct InfoArgs {
    std::vector<std::string> files;
    bool json = false;
    bool log = false;
};

// Results are gathered in out and printed after the loop, because the log of all the loads has to
// come before them. A file that fails sets the status to 1, but the files after it are still
// loaded and printed.
int runInfo(const InfoArgs& a) {
    // Declared before cores and so destroyed after them: the log still points at the temporary
    // file while the cores are torn down.
    TempLog log;
    std::vector<std::unique_ptr<MatScanned>> cores;
    std::vector<std::string> out;
    int status = 0;
    for (const std::string& file : a.files) {
        auto core = std::make_unique<MatScanned>();
        if (!core->attachFile(file.c_str())) {
            // Goes to stderr at once, ahead of the gathered output, and the file adds nothing to
            // out.
            reportNotLoaded(file, core->lastLoadError);
            status = 1;
            // A failed core is kept to the end like a loaded one.
            cores.push_back(std::move(core));
            continue;
        }
        if (a.json) {
            // dump() without an indent puts the whole object on one line, so the added newline
            // makes the output one object per line. The information text below is passed on
            // without an added newline.
            out.push_back(holderJson(file, *core->holder).dump() + "\n");
        } else {
            std::string info;
            core->holder->infoText(info);
            out.push_back(info);
        }
        cores.push_back(std::move(core));
    }
    // Read here, after the last load and before the TempLog goes out of scope.
    if (a.log) {
        std::cout << log.text();
    }
    for (const std::string& text : out) {
        std::cout << text;
    }
    return status;
}

const Command<InfoArgs> kInfo{
    "scan info", "load kvscan files and print their information text",
    "Attaches each FILE in turn to a render core of its own (kept to the end, so that a\n"
    "repeated name shares its holder) and prints the material's information text. --json\n"
    "prints one JSON object per file instead (the loaded model: calibration, lights, shots,\n"
    "settings, maps, zones, then what the passes computed: keyLight, colorKey, colorKey2,\n"
    "lightFade, inverse, probabilityEntries, ccn); --log first prints the module log lines of the "
    "loads. A file\n"
    "that does not load: exit 1 and 'kova scan: FILE: not loaded[: why]' on stderr.\n",
    [](CLI::App& app, InfoArgs& a) {
        app.add_option("FILE", a.files, "kvscan files")->required();
        app.add_flag("--json", a.json, "one JSON object per file");
        app.add_flag("--log", a.log, "print the module log of the loads first");
    },
    runInfo};

struct ImageArgs {
    std::string file, out;
    // Optional rather than a plain int because 0 is a valid index and has to differ from an option
    // that was not given.
    std::optional<int> shot, view, brdf, divisor, horizon;
    bool reference = false, height = false, value = false, zoneMap = false, enlargement = false;
};

// Encodes a linear channel with the sRGB curve: 0.002 lies on the straight part and gives 0.02584,
// so 7; 0.5 lies on the power part and gives about 0.7354, so 188.
uint8_t srgb8(float linear) {
    // Written as a negated comparison so that a NaN gives 0 too, instead of reaching lround.
    if (!(linear > 0.0f)) {
        return 0;
    }
    if (linear >= 1.0f) {
        return 255;
    }
    const float s =
        linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return uint8_t(std::lround(s * 255.0f));
}

int runImage(const ImageArgs& a) {
    // Each choice counts as 0 or 1, and the sum must be exactly 1. --view is left out of the sum
    // because it only completes --shot.
    const int chosen = int(a.shot.has_value()) + a.reference + a.height + a.value +
                       int(a.brdf.has_value()) + int(a.divisor.has_value()) + a.zoneMap +
                       a.enlargement + int(a.horizon.has_value());
    // The second test catches half a pair: --height with --view gives a sum of 1 but is still
    // refused, as is --shot alone.
    if (chosen != 1 || a.shot.has_value() != a.view.has_value()) {
        std::cerr << "kova scan: name one of --shot L --view K, --reference, --height, --value, "
                     "--brdf Z, --divisor Z, --zone-map, --enlargement, --horizon S\n";
        return 1;
    }
    // Keeps the module log of this load in a temporary file; its lines are not printed by this
    // command.
    TempLog log;
    MatScanned core;
    if (!core.attachFile(a.file.c_str())) {
        reportNotLoaded(a.file, core.lastLoadError);
        return 1;
    }
    const DataHolder& h = *core.holder;
    // The chain below sets one of these four pointers or fills missing. Later steps choose how to
    // read and print a cell by which pointer is set, so a new kind of field needs a branch in each
    // of them.
    const KovaScan::Img* image = nullptr;
    const KovaScan::R2Field<float>* scalar = nullptr;
    const KovaScan::R2Field<KovaScan::uchar>* bytes = nullptr;
    const KovaScan::WMAP* map = nullptr;
    // Null for a negative index or one past the last zone; the caller turns that into the message.
    auto zone = [&](int z) -> const KovaScan::ZONE* {
        return z >= 0 && z < h.smoothModel.zones.count ? &h.smoothModel.zones[z] : nullptr;
    };
    std::string missing;
    if (a.shot) {
        // The shot is checked before the view because the view's limit is read from that shot.
        if (*a.shot >= 0 && *a.shot < h.lightShots.count && *a.view >= 0 &&
            *a.view < h.lightShots[*a.shot].images.count) {
            image = &h.lightShots[*a.shot].images[*a.view];
        } else {
            missing = "no image of shot " + std::to_string(*a.shot) + " and view " +
                      std::to_string(*a.view);
        }
    } else if (a.reference) {
        image = &h.referenceImage;
    } else if (a.height) {
        scalar = &h.heightMap;
    } else if (a.value) {
        scalar = &h.valueMap;
    } else if (a.brdf || a.divisor) {
        // Exactly one of the two options is set here, so when brdf has no value divisor has one.
        const KovaScan::ZONE* z = zone(a.brdf ? *a.brdf : *a.divisor);
        if (z) {
            image = a.brdf ? &z->brdf : &z->divisor;
        } else {
            missing = "no zone " + std::to_string(a.brdf ? *a.brdf : *a.divisor);
        }
    } else if (a.zoneMap) {
        bytes = &h.smoothModel.zoneMap;
    } else if (a.enlargement) {
        map = &h.enlargementMap;
    } else if (*a.horizon >= 0 && *a.horizon < 16) {
        // Only --horizon can be left at this point, since one choice was made and the others were
        // tested above; that is why the condition may read its value unasked.
        bytes = &h.horizonMaps[*a.horizon];
    } else {
        missing = "the horizon sector must be 0 to 15";
    }
    int w = 0, hgt = 0;
    if (image) {
        w = image->width, hgt = image->height;
    } else if (scalar) {
        w = scalar->width, hgt = scalar->height;
    } else if (bytes) {
        w = bytes->width, hgt = bytes->height;
    } else if (map) {
        w = map->width, hgt = map->height;
    }
    // Looked at only when nothing is missing. A field can have a size and still no data, so both
    // are tested before any cell is read.
    const bool empty = missing.empty() && (w <= 0 || hgt <= 0 || (image && !image->data) ||
                                           (scalar && !scalar->data) || (bytes && !bytes->data) ||
                                           (map && !map->data));
    if (!missing.empty() || empty) {
        std::cerr << "kova scan: " << a.file << ": "
                  << (missing.empty() ? "the requested image is empty" : missing) << '\n';
        return 1;
    }
    // Widened before the multiplication: 46341 x 46341 no longer fits in a 32-bit int.
    const int64_t n = int64_t(w) * hgt;
    // Reads a cell of a scalar field, a byte map or the enlargement map as a double. It must not
    // be called for an image, where all three pointers are null.
    auto value = [&](int64_t i) -> double {
        if (scalar) {
            return scalar->Get(i);
        }
        if (bytes) {
            return bytes->Get(i);
        }
        return map->Get(i);
    };
    if (!a.out.empty()) {
        std::vector<uint8_t> rgbBytes(size_t(n) * 3);
        // Start values outside any float, so the first ordinary cell replaces both.
        double low = 1e300, high = -1e300;
        // The whole range has to be known before the first cell can be scaled, hence a pass of its
        // own. Colours skip it, as they are clamped and not stretched.
        if (!image) {
            for (int64_t i = 0; i < n; ++i) {
                low = std::min(low, value(i));
                high = std::max(high, value(i));
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            uint8_t* p = &rgbBytes[size_t(i) * 3];
            if (image) {
                const KUtils::Color c = image->Get(i);
                p[0] = srgb8(c.r);
                p[1] = srgb8(c.g);
                p[2] = srgb8(c.b);
            } else {
                // With a range of 2 to 6 the value 3 gives 0.25, so grey 64. A field with the same
                // value everywhere has no range to divide by and comes out black.
                const double t = high > low ? (value(i) - low) / (high - low) : 0.0;
                p[0] = p[1] = p[2] = uint8_t(std::lround(std::clamp(t, 0.0, 1.0) * 255.0));
            }
        }
        // Cells are stored x fastest from row 0, which is the order of rows the writer expects, so
        // no reordering is needed.
        const std::string why = writeRgbPng(a.out, w, hgt, rgbBytes);
        if (!why.empty()) {
            std::cerr << "kova scan: " << a.out << ": " << why << '\n';
            return 1;
        }
        return 0;
    }
    // The whole listing is built in memory and written in one go.
    std::string text = std::to_string(w) + " " + std::to_string(hgt) + "\n";
    char line[128];
    for (int64_t i = 0; i < n; ++i) {
        if (image) {
            const KUtils::Color c = image->Get(i);
            // Nine significant digits are enough to read back the same float.
            std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", double(c.r), double(c.g),
                          double(c.b));
        } else if (scalar) {
            std::snprintf(line, sizeof line, "%.9g\n", value(i));
        } else {
            // value answers a double for the maps as well; the cast back gives whole numbers
            // without a decimal point or exponent.
            std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(value(i)));
        }
        text += line;
    }
    std::cout << text;
    return 0;
}

const Command<ImageArgs> kImage{
    "scan image", "print or write one image or field of a kvscan file",
    "Loads FILE and prints 'WIDTH HEIGHT', then one line per cell, x fastest: three numbers\n"
    "for colours, one for scalar fields, integers for the maps. -o writes a PNG instead\n"
    "(colours as 8-bit sRGB of the clamped values, fields and maps scaled to their range).\n",
    [](CLI::App& app, ImageArgs& a) {
        // The parser insists only on FILE. Which of the other options may stand together is
        // decided in runImage, so a new choice has to join the count there.
        app.add_option("FILE", a.file, "a kvscan file")->required();
        app.add_option("--shot", a.shot, "the light shot")->type_name("L");
        app.add_option("--view", a.view, "the view image of the shot")->type_name("K");
        app.add_flag("--reference", a.reference, "the reference image");
        app.add_flag("--height", a.height, "the height field");
        app.add_flag("--value", a.value, "the value map");
        app.add_option("--brdf", a.brdf, "zone Z's brdf table")->type_name("Z");
        app.add_option("--divisor", a.divisor, "zone Z's divisors")->type_name("Z");
        app.add_flag("--zone-map", a.zoneMap, "the zone map");
        app.add_flag("--enlargement", a.enlargement, "the enlargement map");
        app.add_option("--horizon", a.horizon, "horizon map S (0 to 15)")->type_name("S");
        app.add_option("-o", a.out, "write a PNG")->type_name("OUT.png");
    },
    runImage};

struct SettingsArgs {
    std::string file;
};

int runSettings(const SettingsArgs& a) {
    TempLog log;
    KovaScan::ScanSettings settings;
    // The defaults go in first because the words read from the file are laid over them.
    settings.setDefaults();
    if (!KovaScan::readFileSettings(a.file.c_str(), settings.words)) {
        std::cerr << "kova scan: " << a.file << ": no settings chunk in its last 512 bytes\n";
        return 1;
    }
    // Goes through the same conversion as the settings in scan info --json, so a word is shown as
    // an integer or a float alike in both.
    const Json words = settingsJson(settings.words);
    for (int w = 0; w < KovaScan::kSettingsWords; ++w) {
        // dump() gives the shortest text that reads back as the same float.
        std::cout << w << ' ' << words[size_t(w)].dump() << '\n';
    }
    return 0;
}

const Command<SettingsArgs> kSettings{
    "scan settings", "print the settings block at the end of a kvscan file",
    "Reads FILE's settings block as the host does without loading the file (a sized settings\n"
    "chunk in its last 512 bytes, over the defaults) and prints 30 lines 'WORD VALUE'. Exit 1\n"
    "when no such chunk is found.\n",
    [](CLI::App& app, SettingsArgs& a) {
        app.add_option("FILE", a.file, "a kvscan file")->required();
    },
    runSettings};

} // namespace

} // namespace kovatool
