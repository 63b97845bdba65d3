// kova fluid cache preset, preset-names: the render presets applied to a recording parameter set.
#include "fluid/cache/render_presets.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cstdio>

namespace kovatool {
namespace {

// Knows every name: prints each call, one a line, as it comes.
class RecordingParams : public TorvaneParamsNarrow {
public:
    // Returns 1, as the setters below do, so the caller gets the same answer for each name.
    // Printing happens inside the call, which keeps the output in the order in which the preset
    // makes its calls.
    int resetParams(int block, int filtered) override {
        std::printf("reset %d %d\n", block, filtered);
        return 1;
    }
    // The unnamed double is ignored here and in the other setters that take one, so it does not
    // show in the output.
    int setInt(const char* name, double, int value, int tab) override {
        std::printf("setInt \"%s\" %d%s\n", name, value, element(tab));
        return 1;
    }
    int setFloat(const char* name, double, float value, int tab) override {
        std::printf("setFloat \"%s\" %g%s\n", name, double(value), element(tab));
        return 1;
    }
    int setPoint3(const char* name, double, const float* rgb, int tab) override {
        std::printf("setColor \"%s\" %g %g %g%s\n", name, double(rgb[0]), double(rgb[1]),
                    double(rgb[2]), element(tab));
        return 1;
    }
    int setCount(const char* name, int count) override {
        std::printf("setArraySize \"%s\" %d\n", name, count);
        return 1;
    }

private:
    // Element 0 gets no suffix, so it prints like a plain parameter; element 3 gives " [3]". The
    // text lives in m_text and is overwritten by the next call, so use it at most once in a
    // printf.
    const char* element(int tab) {
        if (tab == 0) {
            return "";
        }
        std::snprintf(m_text, sizeof m_text, " [%d]", tab);
        return m_text;
    }
    // The longest suffix, " [-2147483648]", needs 15 bytes with its terminator.
    char m_text[24];
};

// Ties the preset lists to a scope, so each early return below also destroys them.
struct Lists {
    PresetLists lists;
    Lists() { createPresetLists(lists); }
    ~Lists() { destroyPresetLists(lists); }
    // The order of the tests matters: the list number is checked before it is used as an index,
    // and the position before the entry is read. A null entry counts as no preset.
    bool has(int list, int index) const {
        return list >= 0 && list < 3 && index >= 0 && index < lists.lists[list].size() &&
               lists.lists[list][index];
    }
};

struct PresetArgs {
    int list = 0;
    int index = 0;
};

int preset(const PresetArgs& a) {
    Lists l;
    if (!l.has(a.list, a.index)) {
        std::printf("no preset\n");
        return 0;
    }
    RecordingParams target;
    applyPresetAt(l.lists, a.list, a.index, target);
    return 0;
}

const Command<PresetArgs> kPreset{
    "fluid cache preset", "print the parameter calls of a render preset",
    "Applies preset INDEX of list LIST to a parameter set that records every call and prints\n"
    "the calls in order, one a line (an array element in brackets), or \"no preset\".\n",
    [](CLI::App& app, PresetArgs& a) {
        app.add_option("LIST", a.list, "the preset list (0, 1 or 2)")->required();
        app.add_option("INDEX", a.index, "the preset's position in the list")->required();
    },
    preset};

struct PresetNamesArgs {
    int list = 0;
};

int presetNames(const PresetNamesArgs& a) {
    Lists l;
    // A list number out of range prints nothing and still ends with 0, like an empty list.
    if (a.list < 0 || a.list >= 3) {
        return 0;
    }
    for (int i = 0; i < l.lists.lists[a.list].size(); ++i) {
        TRNUtils::TrnString name;
        std::printf("preset %d \"%s\"\n", i, presetNameAt(l.lists, name, a.list, i).c_str());
    }
    return 0;
}

const Command<PresetNamesArgs> kPresetNames{
    "fluid cache preset-names", "list the render presets of a list",
    "Prints one line per preset of list LIST (default 0): its position and name.\n",
    [](CLI::App& app, PresetNamesArgs& a) {
        app.add_option("LIST", a.list, "the preset list (0, 1 or 2)");
    },
    presetNames};

} // namespace
} // namespace kovatool
