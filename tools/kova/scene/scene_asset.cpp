// kova scene asset [--search-folder DIR]... [--show-list] PATH...: resolves asset names as the
// scene preview does (KOVA_SCENE_BASE_PATH, environment references, KOVA_ASSETS_PATH).
#include "core/table.h"
#include "core/text_utils.h"
#include "scene/preview/asset_search.h"
#include "tools/kova/command.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// Resolves asset names from the command line through the KUtils asset search and prints where each
// was found. The command's lambda binds the options to an Args, and run then works in a fixed
// order: search folders first, then the optional directory list, then the lookups. The folders go
// into search state that run does not hold itself, so the list and the lookups see them only
// because they are set beforehand.
struct Args {
    std::vector<std::string> folders;
    bool showList = false;
    std::vector<std::string> paths;
};

int run(const Args& args) {
    for (const std::string& folder : args.folders) {
        KUtils::setAssetsSearchPath(folder.c_str(), nullptr);
    }
    if (args.showList) {
        // The result can be null, in which case a null string is split instead of dereferencing
        // it.
        const auto list = KUtils::loadAssetsPathList(nullptr);
        KUtils::Table<KUtils::CharString> entries;
        KUtils::splitString(list ? list->ptr() : nullptr, ';', entries);
        for (const KUtils::CharString& entry : entries) {
            std::printf("dir %s\n", entry.c_str());
        }
    }
    int status = 0;
    for (const std::string& path : args.paths) {
        // The lookup gets a copy, so the output line can still show the name as it was given.
        KUtils::CharString resolved(path.c_str());
        if (KUtils::findAssetFile(resolved, nullptr, nullptr, 0, 0)) {
            std::printf("%s -> %s\n", path.c_str(), resolved.c_str());
        } else {
            // Flushes the lines already found, so that they stay ahead of this message when stdout
            // and stderr go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "kova scene asset: not found: %s\n", path.c_str());
            // A missing name does not end the loop; the remaining paths are still tried and only
            // the exit status remembers it.
            status = 1;
        }
    }
    return status;
}

const kovatool::Command<Args> kCommand{
    "scene asset", "resolve asset names as the scene preview does",
    "Resolves each PATH as the scene preview resolves the files a scene names: against\n"
    "KOVA_SCENE_BASE_PATH, with ${NAME} references expanded, then in every existing folder\n"
    "of KOVA_ASSETS_PATH (';'-separated). Prints PATH -> RESOLVED for each path found;\n"
    "a path not found is reported on stderr and the exit status is 1. Only regular files\n"
    "are found.\n",
    [](CLI::App& app, Args& args) {
        // Each use of the option takes one value, so in `--search-folder a b` the b is left over
        // as a PATH; TakeAll keeps the values of repeated uses.
        app.add_option("--search-folder", args.folders,
                       "put DIR first in the asset search path (repeatable; each\n"
                       "one given goes before those given earlier)")
            ->type_name("DIR")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
        app.add_flag("--show-list", args.showList,
                     "print the asset directory list first, one 'dir ENTRY' line each");
        app.add_option("PATH", args.paths, "the asset names to resolve")->required();
    },
    run};

} // namespace
} // namespace kovatool
