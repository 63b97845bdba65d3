// kova alembic gen: writes the example archives (presets) as Ogawa files.
#include "platform/alembic/writer/ogawa_writer.h"
#include "platform/alembic/writer/presets.h"
#include "tools/kova/command.h"

#include <cstdio>
#include <string>

namespace kovatool {

namespace {

// Writes one of the built-in example archives to a path given by the user. The preset name is
// checked against the known list first, then the preset fills a builder and the builder is written
// out as an Ogawa file. A library exception gives a message on stderr and exit code 1.
struct GenArgs {
    std::string preset;
    std::string out;
};

int gen(const GenArgs& a) {
    bool known = false;
    for (const auto& name : Alembic::AbcTesting::presetNames()) {
        known = known || name == a.preset;
    }
    if (!known) {
        std::string names;
        for (const auto& name : Alembic::AbcTesting::presetNames()) {
            // The separator goes before each name except the first, giving "a, b, c".
            names += (names.empty() ? "" : ", ") + name;
        }
        usageError("no preset \"" + a.preset + "\" (presets: " + names + ")");
    }
    try {
        Alembic::AbcTesting::ArchiveBuilder b;
        Alembic::AbcTesting::buildPreset(a.preset, b);
        Alembic::Ogawa::writeOgawaFile(b, a.out);
    } catch (const Alembic::Util::Exception& e) {
        std::fprintf(stderr, "kova alembic gen: %s: %s\n", a.out.c_str(), e.what());
        return 1;
    }
    // Reached only when building and writing raised no library exception.
    std::printf("%s: %s\n", a.out.c_str(), a.preset.c_str());
    return 0;
}

const kovatool::Command<GenArgs> kGen{
    "alembic gen", "write an example archive",
    "Writes the archive PRESET as an Ogawa file OUT.abc: cube-anim (a cube under a transform\n"
    "animated over 24 frames), subd-creases (a subdivision cube with creases and a corner),\n"
    "hair (curves with per-vertex widths and velocities), points (points with ids born and\n"
    "dying), instances (two equal meshes and an instance), all (everything, with face sets,\n"
    "uvs, material paths and \"kovaUser\" attributes). The same preset gives the same bytes.\n",
    [](CLI::App& app, GenArgs& a) {
        // The names here and in the help text are typed by hand, while gen() checks against
        // presetNames(); a new preset needs adding in both texts.
        app.add_option("PRESET", a.preset, "cube-anim, subd-creases, hair, points, instances, all")
            ->required();
        app.add_option("OUT", a.out, "the archive to write")->required();
    },
    gen};

} // namespace

} // namespace kovatool
