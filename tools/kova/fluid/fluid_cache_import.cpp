// kova fluid cache mapping, parse-mapping, importers: the outside cache importers and their
// channel mappings.
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/importers.h"
#include "fluid/cache/native_reader.h"
#include "fluid/util/cache_file_filter.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kovatool {

// Binds the outside cache importers for the program and prints what they and the mapping parsers
// make of a cache path or a mapping text. bindCacheImporters does its loading once per process;
// the mapping and importers commands call it before they put any question to CacheIO, so the
// answers reflect the loaded libraries. The parse-mapping command works on its text alone and
// skips that step. Each command is a constant that ties an argument struct, a lambda declaring the
// options and a run function.
const std::string& bindCacheImporters() {
    // The importers lie in the build's modules folder, two levels above the program
    // (<build>/tools/kova/kova); only that folder is searched.
    static const std::string folder = [] {
        // The address of a function linked into the program tells moduleFolderOf which module to
        // look up, so the result does not depend on the working directory.
        std::string f = CacheIO::moduleFolderOf(reinterpret_cast<const void*>(&fluidFailure));
        f += "/../../modules";
        char resolved[PATH_MAX];
        // realpath folds the ".." steps, so /b/tools/kova/../../modules becomes /b/modules. It
        // fails when the folder does not exist; the unfolded path is then kept, so there is still
        // a path to try and to print.
        if (realpath(f.c_str(), resolved)) {
            f = resolved;
        }
        CacheIO::loadImporterDlls(3, f.c_str(), "kova");
        return f;
    }();
    // The static is initialised on the first call only. Later callers get the same string without
    // loading again, and the reference stays valid while the program runs its commands.
    return folder;
}

namespace {

struct MappingArgs {
    std::string pattern;
};

int mapping(const MappingArgs& a) {
    bindCacheImporters();
    TRNUtils::TrnString text;
    CacheIO::getCacheChannelList(text, a.pattern.c_str());
    std::printf("%s\n", text.c_str());
    CacheIO::ChannelList channels;
    CacheIO::enumThirdPartyChannels(a.pattern.c_str(), channels);
    for (int i = 0; i < channels.size(); ++i) {
        std::printf("channel \"%s\": flag %d\n", channels[i].name.c_str(),
                    int(channels[i].importerFlag));
    }
    // The list goes back to CacheIO only after the last name has been printed from it.
    CacheIO::freeChannelList(channels);
    return 0;
}

const Command<MappingArgs> kMapping{
    "fluid cache mapping", "print the default channel mapping of a cache sequence",
    "Prints the default mapping text of the cache template PATTERN (a frame file or a\n"
    "sequence with # or <frameN> fields), then one line per channel found in its Field3D or\n"
    "OpenVDB frame files, in order of first appearance.\n",
    [](CLI::App& app, MappingArgs& a) {
        app.add_option("PATTERN", a.pattern, "the cache file or template")->required();
    },
    mapping};

struct ParseMappingArgs {
    std::string text;
    bool native = false;
};

int parseMapping(const ParseMappingArgs& a) {
    if (a.native) {
        // Zeroed first, so that a slot the parser leaves alone prints as 0 and not as stray
        // memory.
        int32_t map[26] = {};
        const bool ok = parseNativeChannelMap(a.text.c_str(), map);
        for (int i = 0; i < 26; ++i) {
            std::printf("map %d: %d\n", i, map[i]);
        }
        std::printf("result %s\n", ok ? "true" : "false");
        // A "false" result is an answer to print, not a failure of the command, so the exit value
        // stays 0.
        return 0;
    }
    CacheIO::GridMappingList mappings;
    CacheIO::parseGridMappings(a.text.c_str(), mappings);
    for (int i = 0; i < mappings.size(); ++i) {
        std::printf("mapping %d \"%s\" %g\n", mappings[i].channel, mappings[i].name.c_str(),
                    double(mappings[i].scale));
    }
    return 0;
}

const Command<ParseMappingArgs> kParseMapping{
    "fluid cache parse-mapping", "parse a channel mapping text",
    "Prints one line per mapping of TEXT (ID,NAME;...): the native channel id, the foreign\n"
    "name and the scale. With --native, the native channel map the text gives and whether any\n"
    "entry was stored.\n",
    [](CLI::App& app, ParseMappingArgs& a) {
        app.add_option("TEXT", a.text, "the mapping text")->required();
        app.add_flag("--native", a.native, "parse as a native channel map");
    },
    parseMapping};

struct ImportersArgs {};

// The state comes from two facts: a bound importer is usable; otherwise an empty path means that
// no library was loaded, and a path without binding means unbound. With no path to show, the place
// where the file was expected is printed instead.
void printImporter(const char* label, int which, bool bound, const std::string& folder,
                   const char* file) {
    const std::string path = CacheIO::importerPath(which);
    const char* state = bound ? "usable" : path.empty() ? "not loaded" : "unbound";
    std::printf("%s: %s (%s)\n", label, state,
                path.empty() ? (folder + "/" + file).c_str() : path.c_str());
}

int importers(const ImportersArgs&) {
    const std::string& folder = bindCacheImporters();
    printImporter("field3d", 0, CacheIO::isField3DImporterLoaded(), folder, "field3dio_kova.so");
    printImporter("openvdb", 1, CacheIO::isOpenVDBImporterLoaded(), folder, "openvdbio_kova.so");
    // The cache-file dialog's filter: the importers bound above add their entries.
    char16_t filter[512];
    TRNUtils::TrnArray<int> codes;
    const int units = TRNUtils::buildCacheFileFilter(
        TRNUtils::kCacheIxt | TRNUtils::kCacheField3D | TRNUtils::kCacheOpenVDB, codes, filter,
        int(sizeof filter / sizeof filter[0]));
    // Reads one zero-terminated piece of the filter, starting at the given unit.
    auto text = [](const char16_t* at) {
        std::string out;
        for (; *at; ++at) {
            out += char(*at); // the filter's texts are ASCII
        }
        return out;
    };
    int at = 0;
    // The filter is a run of label and pattern pairs, each piece ended by a zero unit, hence the +
    // 1 after each size. With a label of 5 units and a pattern of 5, the offset goes 0, 6, 12. The
    // test against units stops the walk when the text ends before the codes do.
    for (int i = 0; i < codes.count && at < units; ++i) {
        const std::string label = text(filter + at);
        at += int(label.size()) + 1;
        const std::string pattern = text(filter + at);
        at += int(pattern.size()) + 1;
        std::printf("filter %d \"%s\" \"%s\"\n", codes[i], label.c_str(), pattern.c_str());
    }
    return 0;
}

const Command<ImportersArgs> kImporters{
    "fluid cache importers", "show whether the cache importers are bound",
    "Binds the Field3D and OpenVDB importers from the build's modules folder and prints their\n"
    "state: usable, not loaded (no library there) or unbound (loaded, but an entry is missing\n"
    "or its Initialize failed), with the library's path; then the cache-file dialog's filter\n"
    "entries (code, text, patterns), which offer what the bound importers read.\n",
    [](CLI::App&, ImportersArgs&) {}, importers};

} // namespace
} // namespace kovatool
