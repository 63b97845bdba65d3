// kova kvmat list: the names of a library's materials, through the outside reader.
#include "materials/kvmat/mtlkvmat_binding.h"
#include "platform/krender/krender.h"
#include "tools/kova/command.h"
#include "tools/kova/kvmat/kvmat_text.h"

#include <cstdio>
#include <string>

namespace {

using namespace KUtils;

struct Args {
    std::string file;
};

// Finding no materials is not a failure: when the table stays empty, nothing is printed and the
// exit code is 0. Only a missing reader gives 1.
int run(const Args& args) {
    MtlKvmatBinding binding;
    binding.open();
    // open's outcome is judged by whether the entry point was filled in. It must be tested before
    // the call below, which goes through it.
    if (!binding.getMaterialList) {
        std::fprintf(stderr, "kova kvmat: kova_mtlkvmat.so was not found in \"%s\"\n",
                     kovatool::cEscaped(getKovaPluginsPath().c_str()).c_str());
        return 1;
    }
    Table<CharString> names;
    // Fills the table in one call, and the loop then prints the names in the table's order.
    binding.getMaterialList(args.file.c_str(), &names);
    for (const CharString& name : names) {
        std::printf("material \"%s\"\n", kovatool::cEscaped(name.c_str()).c_str());
    }
    return 0;
}

const kovatool::Command<Args> kCommand{
    "kvmat list", "print the names of a material library's materials",
    "Loads kova_mtlkvmat.so from the renderer's plug-ins path (KOVA_PLUGINS_PATH, else the\n"
    "build's plugins folder) and prints material \"NAME\" for each material of FILE, in the\n"
    "order of the file. A file the reader refuses lists nothing.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the material library (.kvmat, .kvsmat, .kvscene)")
            ->required();
    },
    run};

} // namespace
