/*
 * Checks the render presets by comparing the calls they make on a recording fake of TorvaneParams
 * with expected call lists. The fixture builds the preset lists before each test and destroys them
 * afterwards, so a test may alter an entry without touching its neighbours. One group of tests
 * uses a target that accepts unknown names, where the exact text and order of the calls matter.
 * Another applies several presets in turn to a single target with declared parameters, where the
 * values left behind matter and each step builds on the state left by the one before.
 */
#include "fluid/cache/render_presets.h"
#include "fluid/cache/testing/fake_torvane_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cacheTesting::FakeTorvaneParams;
using Calls = std::vector<std::string>;

namespace {

class RenderPresets : public ::testing::Test {
protected:
    void SetUp() override { createPresetLists(lists); }
    void TearDown() override { destroyPresetLists(lists); }

    // Returns what one preset did to a fresh target. With acceptUnknown set, names that were never
    // declared are recorded too, so the list shows the preset's full sequence; an empty result
    // means that the target was not touched, not even by a reset.
    Calls applied(int list, int index) {
        FakeTorvaneParams target;
        target.acceptUnknown = true;
        applyPresetAt(lists, list, index, target);
        return target.calls;
    }
    // The text starts as "stale" so that a lookup which leaves out untouched shows up as a
    // mismatch; the empty name expected outside the lists has to be written, not merely left over.
    std::string nameAt(int list, int index) {
        TRNUtils::TrnString out("stale");
        return presetNameAt(lists, out, list, index).c_str();
    }

    PresetLists lists;
};

// Curve and gradient calls as a ramp setter makes them: the three sizes, then per point the
// three elements (element 0 carries no index in the record).
void curve(Calls& c, const std::string& n, const std::vector<std::vector<std::string>>& pts) {
    for (const char* s : {"_p", "_v", "_i"})
        c.push_back("setArraySize \"" + n + s + "\" " + std::to_string(pts.size()));
    // Point 0 gives an empty tab, so a position of 0.01 at index 0 is recorded as setFloat "N_p"
    // 0.01, while point 1 ends in " [1]". Values are compared as text, so they must be spelled as
    // the fake prints them: "0.5", not "0.50".
    for (size_t i = 0; i < pts.size(); ++i) {
        const std::string tab = i ? " [" + std::to_string(i) + "]" : "";
        c.push_back("setFloat \"" + n + "_p\" " + pts[i][0] + tab);
        c.push_back("setFloat \"" + n + "_v\" " + pts[i][1] + tab);
        c.push_back("setInt \"" + n + "_i\" " + pts[i][2] + tab);
    }
}
// Differs from curve in the suffixes, which have no underscore, and in the middle element, which
// is a colour written as three numbers in one string, such as "1 0.33 0".
void gradient(Calls& c, const std::string& n, const std::vector<std::vector<std::string>>& pts) {
    for (const char* s : {"p", "c", "i"})
        c.push_back("setArraySize \"" + n + s + "\" " + std::to_string(pts.size()));
    for (size_t i = 0; i < pts.size(); ++i) {
        const std::string tab = i ? " [" + std::to_string(i) + "]" : "";
        c.push_back("setFloat \"" + n + "p\" " + pts[i][0] + tab);
        c.push_back("setColor \"" + n + "c\" " + pts[i][1] + tab);
        c.push_back("setInt \"" + n + "i\" " + pts[i][2] + tab);
    }
}

} // namespace

TEST_F(RenderPresets, NamesOfListZeroAndEmptyOutside) {
    const std::vector<std::string> names = {
        "Fire/Smoke from Torvane", "Fire/Smoke from FumeFX", "Fire/Smoke .vdb from Houdini",
        "Liquid .vdb from Houdini", "Fire/Smoke .vdb from Maya Fluids"};
    // The exact size also fixes where the list ends: index 5 in the table below is the first one
    // past it.
    ASSERT_EQ(lists.lists[0].size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(nameAt(0, i), names[size_t(i)]) << i;
    }
    EXPECT_EQ(lists.lists[1].size(), 0);
    EXPECT_EQ(lists.lists[2].size(), 0);
    struct Outside {
        int list, index;
    };
    // Covers both ends of both arguments: one past the last preset, a negative index, the two
    // empty lists, and list numbers 3 and -1 on either side of the array. For each, the name must
    // come back empty and the target must see no call.
    for (Outside o : {Outside{0, 5}, {0, -1}, {1, 0}, {2, 0}, {3, 0}, {-1, 0}}) {
        EXPECT_EQ(nameAt(o.list, o.index), "") << o.list << "," << o.index;
        EXPECT_TRUE(applied(o.list, o.index).empty()) << o.list << "," << o.index;
    }
}

TEST_F(RenderPresets, NullEntryIsSkipped) {
    delete lists.lists[0][2];
    // The slot is nulled straight after the delete because TearDown still hands the lists to
    // destroyPresetLists, which must not meet a dangling pointer. Other slots keep their places,
    // so index 2 is still inside the list but has no preset.
    lists.lists[0][2] = nullptr;
    EXPECT_EQ(nameAt(0, 2), "");
    EXPECT_TRUE(applied(0, 2).empty());
}

TEST_F(RenderPresets, CallListsOfEveryPreset) {
    // The selective reset opens the expected list of each preset: 0 is the block and 1 the
    // selective flag. The defaults preset stops there, while the others go on with values that
    // would be lost if the reset came after them.
    Calls defaults = {"reset 0 1"};

    Calls field3d = {"reset 0 1",
                     "setInt \"rendMode\" 0",
                     "setFloat \"blackbody\" 0",
                     "setInt \"rendstep\" 50",
                     "setInt \"earg\" 10",
                     "setInt \"al_enable\" 1",
                     "setInt \"al_decay\" 1",
                     "setFloat \"gridreduct\" 1",
                     "setInt \"fire_opacity_mode\" 2",
                     "setFloat \"transfext\" 0.5",
                     "setFloat \"transfown\" 0.8"};
    gradient(field3d, "ecolor_f.ecolor_f", {{"0.1", "1 0.33 0", "3"}});
    field3d.push_back("setFloat \"emult\" 0.4");
    // The curve comes between emult and simple_color because the lists are compared in order;
    // moving a setter in the preset fails the test even when the final values would be the same.
    curve(field3d, "epower_f.epower_f",
          {{"0.01", "0", "1"}, {"0.1", "1", "1"}, {"0.2", "0.13", "1"}, {"1", "0.1", "1"}});
    field3d.insert(field3d.end(), {"setColor \"simple_color\" 1 1 1",
                                   "setFloat \"smoketransp\" 0.5", "setInt \"alphaunitscale\" 0",
                                   "setInt \"showmesh\" 0", "setInt \"prv_particles\" 0"});

    // This list and the last one fill the ramps ending in _t, with positions up to 14 here,
    // whereas the one above fills the _f ramps with positions from 0.01 to 1. The gradient and the
    // curve of a preset may have different point counts: four and two here.
    Calls atmos = {"reset 0 1",
                   "setInt \"ifyz\" 1",
                   "setInt \"rendMode\" 0",
                   "setFloat \"blackbody\" 0",
                   "setInt \"earg\" 1",
                   "setInt \"al_enable\" 1",
                   "setFloat \"gridreduct\" 1",
                   "setInt \"fire_opacity_mode\" 1"};
    gradient(atmos, "ecolor_t.ecolor_t",
             {{"0", "0 0 0", "3"},
              {"8", "1 0.65 0", "3"},
              {"13", "1 0.88 0", "3"},
              {"14", "1 1 1", "3"}});
    atmos.push_back("setFloat \"emult\" 0.1");
    curve(atmos, "epower_t.epower_t", {{"0.01", "0", "3"}, {"14", "1", "3"}});
    atmos.insert(atmos.end(), {"setColor \"simple_color\" 1 1 1", "setFloat \"smoketransp\" 0.02",
                               "setInt \"alphaunitscale\" 0", "setInt \"showmesh\" 0",
                               "setInt \"prv_particles\" 0"});

    // The one list without ramps. It also ends with showmesh 1 where the three other import
    // presets set 0, which the test on declared parameters relies on further down.
    Calls liquid = {"reset 0 1",
                    "setInt \"ifyz\" 1",
                    "setInt \"liquid\" 1",
                    "setInt \"advtype\" 0",
                    "setInt \"rendMode\" 4",
                    "setInt \"sarg\" 1",
                    "setFloat \"surflevel\" 0",
                    "setInt \"showmesh\" 1"};

    // Has a third ramp, tpower_s, after transfext and targ, and unlike the two lists above it
    // never sets simple_color or smoketransp.
    Calls alt = {"reset 0 1",
                 "setInt \"ifyz\" 1",
                 "setInt \"rendMode\" 0",
                 "setFloat \"blackbody\" 0",
                 "setInt \"earg\" 1",
                 "setInt \"al_enable\" 1",
                 "setFloat \"gridreduct\" 1",
                 "setFloat \"lightsmultself\" 0.1",
                 "setInt \"fire_opacity_mode\" 0"};
    gradient(alt, "ecolor_t.ecolor_t",
             {{"0", "0 0 0", "3"},
              {"3", "1 0.25 0.1", "3"},
              {"3.5", "1.37 1 0", "3"},
              {"4", "1.56 1.56 0.98", "3"}});
    alt.push_back("setFloat \"emult\" 31");
    curve(alt, "epower_t.epower_t", {{"0.2", "0", "3"}, {"4.5", "1", "3"}});
    alt.insert(alt.end(), {"setFloat \"transfext\" 0.6", "setInt \"targ\" 2"});
    curve(alt, "tpower_s.tpower_s",
          {{"0.002", "0", "3"},
           {"0.008", "0.4", "3"},
           {"0.04", "0.7", "3"},
           {"0.11", "0.83", "3"},
           {"0.44", "0.95", "3"}});
    alt.insert(alt.end(), {"setInt \"alphaunitscale\" 0", "setInt \"showmesh\" 0",
                           "setInt \"prv_particles\" 0"});

    // The order must match the menu order of list 0, since the position in this vector is the
    // index passed to applied.
    const std::vector<Calls> expected = {defaults, field3d, atmos, liquid, alt};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(applied(0, i), expected[size_t(i)]) << "preset " << i;
    }
}

// A target that knows its parameters: the selective reset restores only what its filter accepts,
// unknown names are ignored and the preset goes on, a ramp is resized before its points.
TEST_F(RenderPresets, AppliedToDeclaredParameters) {
    // acceptUnknown is left alone here, so only the names declared below can take a value.
    FakeTorvaneParams t;
    t.declareInt("rendMode", 3);
    // Declared outside the reset filter, so showmesh changes only when a preset writes it, which
    // shows the difference between a reset value and one left over.
    t.declareInt("showmesh", 0, /*resettable*/ false);
    // Six points are declared on purpose, more than the two that the preset writes: a setter that
    // skipped the resize would leave the size at 6. The old position at index 1 is 1 and the new
    // one 14, so the overwrite shows as well.
    t.declare("epower_t.epower_t_p", FakeTorvaneParams::Kind::Float, {0, 1, 2, 3, 4, 5});
    t.declare("epower_t.epower_t_v", FakeTorvaneParams::Kind::Float, {0, 0, 0, 0, 0, 0});
    t.declare("epower_t.epower_t_i", FakeTorvaneParams::Kind::Int, {1, 1, 1, 1, 1, 1});
    t.declareColor("simple_color", 0.5f, 0.5f, 0.5f);

    applyPresetAt(lists, 0, 2, t); // atmos: two-point curve
    EXPECT_EQ(t.value("rendMode"), 0.0f);
    EXPECT_EQ(t.value("showmesh"), 0.0f);
    EXPECT_EQ(t.arraySize("epower_t.epower_t_p"), 2);
    EXPECT_EQ(t.value("epower_t.epower_t_p", 1), 14.0f);
    EXPECT_EQ(t.value("epower_t.epower_t_i", 1), 3.0f);
    EXPECT_EQ(t.value("simple_color", 0, 2), 1.0f);
    EXPECT_EQ(t.arraySize("ecolor_t.ecolor_tp"), -1); // unknown: ignored

    // Applied on top of the previous result. The reset brings the ramp back from 2 points to its
    // declared 6 and the colour back to 0.5, and this preset writes neither, so both must still be
    // there at the end.
    applyPresetAt(lists, 0, 3, t); // liquid: resets, ramps stay as the reset left them
    EXPECT_EQ(t.value("showmesh"), 1.0f);
    EXPECT_EQ(t.value("rendMode"), 4.0f);
    EXPECT_EQ(t.arraySize("epower_t.epower_t_p"), 6);
    EXPECT_EQ(t.value("epower_t.epower_t_p", 5), 5.0f);
    EXPECT_EQ(t.value("simple_color", 0, 0), 0.5f);

    // rendMode goes from 4 back to its declared 3, but showmesh keeps the 1 written by the preset
    // before it.
    applyPresetAt(lists, 0, 0, t); // defaults: the reset alone; showmesh is outside the filter
    EXPECT_EQ(t.value("rendMode"), 3.0f);
    EXPECT_EQ(t.value("showmesh"), 1.0f);
    // Three presets were applied to this target, each causing one follow-up update, however many
    // parameters it set.
    EXPECT_EQ(t.followUpUpdates, 3);
}

TEST_F(RenderPresets, OtherResetBlockDoesTheResetOnly) {
    // Entry 1 normally goes on with a long list of values after its reset. With a block other than
    // 0 the number is passed through to the reset and the preset stops there.
    lists.lists[0][1]->resetBlock = 2;
    EXPECT_EQ(applied(0, 1), Calls{"reset 2 1"});
}
