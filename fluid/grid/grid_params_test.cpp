/*
 * Checks the grid's class descriptor, the layout of its two parameter blocks and the by-name
 * defaults against values written out by hand. The expected parameters stand in a table of Row
 * entries; checkRows takes the block's definition at each row's position and compares its id,
 * name, type, defaults, range and control data. Labels and combo items are held in the definitions
 * as string ids, so they go through GridStrings::text before the comparison. valueOf turns typed
 * values into plain doubles, which lets one table describe ints, floats and colours.
 */
#include "fluid/grid/grid_params.h"

#include "fluid/grid/grid_strings.h"
#include "platform/host/mstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row as the Parts give it. Defaults and ranges as numbers (points: three); kind -1: no
// control.
struct Row {
    // Index into the block's paramdefs, which is separate from the parameter id: position 0 holds
    // id 35.
    int position;
    int id;
    const char* name;
    int type;
    int flags;
    std::vector<double> def = {}; // empty: none declared
    std::vector<double> range = {};
    int map = -1;
    int kind = -1;
    // Compared for spinners only; rows with another kind leave it at 0.
    int edit = 0;
    std::vector<int> ctrls = {};
    std::vector<std::u16string> items = {}; // combo items; empty text: ours (not checked)
    // Stored value of each combo item, in item order. The seventh item of "earg" stores 10, not
    // its index 6; "sampler" declares no values and leaves this empty.
    std::vector<int> vals = {};
    std::u16string label = {}; // given label; empty: none or ours
    // Checked apart from the label text, so a row can demand a label without fixing its wording.
    bool labelled = false;     // the row has a local name
};

const std::u16string kOurs;

// "Rend PB", rows 0 to 19: marching, sources, opacity, legacy scalars.
const std::vector<Row> kRendRows = {
    {0, 35, "rendstep", TYPE_INT, 0, {90}, {1, 10000}, 0, TYPE_SPINNER, EDITTYPE_INT, {1048, 1049}},
    {1,
     442,
     "rendshadstep",
     TYPE_INT,
     0,
     {200},
     {1, 10000},
     0,
     TYPE_SPINNER,
     EDITTYPE_INT,
     {1062, 1066}},
    {2, 25, "softb", TYPE_FLOAT, 0x1, {}, {}, -1, -1, 0, {}, {}, {}, u"Soft boundaries", true},
    {3,
     26,
     "borderFade",
     TYPE_WORLD,
     0x1,
     {0},
     {0, 10000},
     0,
     TYPE_SPINNER,
     EDITTYPE_UNIVERSE,
     {1560, 1561},
     {},
     {},
     u"Border Opacity Fade",
     true},
    {4,
     36,
     "sampler",
     TYPE_INT,
     0,
     {1},
     {},
     0,
     TYPE_INT_COMBOBOX,
     0,
     {1094},
     {u"Box", u"Linear", u"Spherical"}},
    {5,
     30,
     "simple_color",
     TYPE_POINT3,
     0x1,
     {0.2, 0.2, 0.2},
     {},
     2,
     TYPE_COLORSWATCH,
     0,
     {1116},
     {},
     {},
     u"Constant color",
     true},
    {6,
     49,
     "earg",
     TYPE_INT,
     0,
     {1},
     {},
     1,
     TYPE_INT_COMBOBOX,
     0,
     {1089},
     {u"Disabled", kOurs, kOurs, kOurs, kOurs, u"RGB", kOurs},
     {0, 1, 2, 3, 4, 5, 10}},
    {7,
     50,
     "darg",
     TYPE_INT,
     0,
     {5},
     {},
     2,
     TYPE_INT_COMBOBOX,
     0,
     {1089},
     {u"Disabled", kOurs, kOurs, kOurs, kOurs, u"Constant color", u"RGB", kOurs},
     {0, 1, 2, 3, 4, 5, 6, 10}},
    {8,
     51,
     "targ",
     TYPE_INT,
     0,
     {0},
     {},
     3,
     TYPE_INT_COMBOBOX,
     0,
     {1089},
     {u"Simple Smoke", kOurs, kOurs, kOurs, kOurs, kOurs},
     {0, 1, 2, 3, 4, 10}},
    {9,
     68,
     "smoketransp",
     TYPE_FLOAT,
     0x1,
     {0.5},
     {0, 1},
     3,
     TYPE_SPINNER,
     EDITTYPE_FLOAT,
     {1081, 1082},
     {},
     {},
     kOurs,
     true},
    {10, 67, "alphaunitscale", TYPE_BOOL, 0, {1}, {}, 3, TYPE_SINGLECHEKBOX, 0, {1167}},
    {11, 66, "basedensityscale", TYPE_FLOAT, 0, {1}, {}},
    {12, 65, "optvolpass", TYPE_BOOL, 0, {1}, {}, 3, TYPE_SINGLECHEKBOX, 0, {1168}},
    {13, 406, "usrchmap", TYPE_STRING, 0, {}, {}},
    {14,
     20,
     "stoptransp",
     TYPE_FLOAT,
     0x1,
     {0.999},
     {0, 1},
     -1,
     -1,
     0,
     {},
     {},
     {},
     u"Stop transp",
     true},
    {15,
     14,
     "skiptransp",
     TYPE_FLOAT,
     0x1,
     {0.001},
     {0, 1},
     3,
     TYPE_SPINNER,
     EDITTYPE_FLOAT,
     {1121, 1057},
     {},
     {},
     u"Skip transp",
     true},
    {16, 108, "ex", TYPE_FLOAT, 0x8000, {}, {}},
    {17, 109, "ey", TYPE_FLOAT, 0x8000, {}, {}},
    {18, 110, "tx", TYPE_FLOAT, 0x8000, {}, {}},
    {19, 111, "ty", TYPE_FLOAT, 0x8000, {}, {}},
};

// Masks out the table bit first, so a table of ints is read like a single int. A point gives three
// numbers, other types one.
std::vector<double> valueOf(int type, const PB2Value& v) {
    switch (type & ~TYPE_TAB) {
    case TYPE_INT:
    case TYPE_BOOL:
        return {double(v.i)};
    case TYPE_POINT3:
        return {v.p.x, v.p.y, v.p.z};
    default:
        return {double(v.f)};
    }
}

// The ASSERT checks leave this function at the first failure, but not the test that called it;
// rows after the failing one are then not compared.
void checkRows(ParamBlockDesc2& block, const std::vector<Row>& rows) {
    ASSERT_GE(block.Count(), int(rows.size()));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The count check above covers this index as long as the positions stay below the number
        // of rows, as 0 to 19 do for 20 rows.
        const ParamDef& d = block.paramdefs[size_t(r.position)];
        EXPECT_EQ(d.ID, r.id);
        EXPECT_EQ(KovaHost::toUtf8(MSTR(d.int_name)), r.name);
        EXPECT_EQ(d.type, r.type);
        EXPECT_EQ(d.flags, r.flags);
        EXPECT_EQ(d.local_name != 0, r.labelled);
        if (!r.label.empty()) {
            EXPECT_EQ(GridStrings::text(d.local_name), r.label);
        }
        const std::vector<double> def = valueOf(d.type, d.def);
        // A row without a declared default still expects zeros, so a stray default in the block
        // fails here.
        if (r.def.empty()) {
            for (double v : def) {
                EXPECT_EQ(v, 0.0);
            }
        } else {
            ASSERT_EQ(def.size(), r.def.size());
            for (size_t k = 0; k < def.size(); ++k) {
                // Both sides are narrowed to float because 0.999 stored as a float and widened
                // again is not equal to the double 0.999.
                EXPECT_FLOAT_EQ(float(def[k]), float(r.def[k]));
            }
        }
        EXPECT_EQ(d.hasRange, !r.range.empty());
        if (!r.range.empty()) {
            // Ranges are compared by their first component, so a row's range is one low and one
            // high number.
            EXPECT_FLOAT_EQ(float(valueOf(d.type, d.range_low)[0]), float(r.range[0]));
            EXPECT_FLOAT_EQ(float(valueOf(d.type, d.range_high)[0]), float(r.range[1]));
        }
        EXPECT_EQ(d.ui.present, r.kind >= 0);
        if (r.kind >= 0) {
            EXPECT_EQ(int(d.ui.mapId), r.map);
            EXPECT_EQ(int(d.ui.kind), r.kind);
            if (r.kind == TYPE_SPINNER) {
                EXPECT_EQ(int(d.ui.editType), r.edit);
            }
            EXPECT_EQ(d.ui.ctrlIds, r.ctrls);
            // The sizes must agree before the loop, which indexes both lists with the same k.
            ASSERT_EQ(d.ui.itemIds.size(), r.items.size());
            for (size_t k = 0; k < r.items.size(); ++k) {
                const std::u16string text = GridStrings::text(d.ui.itemIds[k]);
                EXPECT_FALSE(text.empty()) << k;
                if (!r.items[k].empty()) {
                    EXPECT_EQ(text, r.items[k]) << k;
                }
            }
        }
        EXPECT_EQ(d.vals, r.vals);
    }
}

TEST(GridParams, DescriptorAndBlocks) {
    KovaVolumeGridDescriptor* d = getVolumeGridClassDesc();
    ASSERT_NE(d, nullptr);
    // Grids and tests reach the blocks through this one object, so a second call has to return the
    // same pointer.
    EXPECT_EQ(getVolumeGridClassDesc(), d) << "one object";
    EXPECT_EQ(d->IsPublic(), 1);
    EXPECT_EQ(d->ClassID(), Class_ID(0x7a100fac, 0x92fb1bcc));
    EXPECT_EQ(d->SuperClassID(), SClass_ID(0x10));
    EXPECT_EQ(std::u16string(d->ClassName()), u"KovaVolumeGrid");
    EXPECT_EQ(std::u16string(d->InternalName()), u"KovaVolumeGrid");
    EXPECT_EQ(std::u16string(d->Category()), u"Kova");
    EXPECT_EQ(d->Create(FALSE), nullptr);
    ASSERT_EQ(d->NumParamBlockDescs(), 2);

    ParamBlockDesc2& rend = d->rendBlock;
    EXPECT_EQ(rend.ID, 0x1234);
    EXPECT_EQ(rend.int_name, u"Rend PB");
    EXPECT_EQ(rend.flags, 0x26);
    EXPECT_EQ(rend.ref_no, 0);
    // Pairs of map id and dialog id. BeginEditParams opens rollouts with the same pairs, 0 with
    // 108 and 4 with 119, so a change here has to be made there too.
    const std::vector<std::pair<int, int>> rendMaps = {
        {0, 108}, {1, 109}, {2, 112}, {3, 111}, {4, 119}};
    ASSERT_EQ(rend.maps.size(), rendMaps.size());
    for (size_t i = 0; i < rendMaps.size(); ++i) {
        EXPECT_EQ(int(rend.maps[i].id), rendMaps[i].first);
        EXPECT_EQ(rend.maps[i].dialogId, rendMaps[i].second);
        EXPECT_EQ(rend.maps[i].titleId, 0);
    }
    ParamBlockDesc2& preview = d->previewBlock;
    EXPECT_EQ(preview.ID, 0x1236);
    EXPECT_EQ(preview.int_name, u"preview PB");
    EXPECT_EQ(preview.flags, 0x26);
    // Block id and reference number move together: GetParamBlockByID subtracts 0x1234, and 0x1236
    // - 0x1234 gives this 2.
    EXPECT_EQ(preview.ref_no, 2);
    ASSERT_EQ(preview.maps.size(), 1u);
    EXPECT_EQ(int(preview.maps[0].id), 5);
    EXPECT_EQ(preview.maps[0].dialogId, 1274);
}

TEST(GridParams, RenderRowsAsThePartsGiveThem) {
    checkRows(getVolumeGridClassDesc()->rendBlock, kRendRows);
}

TEST(GridParams, DefaultsHolder) {
    TorvaneDefaultsMax h;
    EXPECT_EQ(std::u16string(h.getString("rendinput", u"$(same_as_output)")), u"");
    EXPECT_EQ(std::u16string(h.getString("inpathraw", u"$(same_as_output)")), u"");
    // Differs from the expected (1, 1, 0) in all three components, so a holder that merely
    // returned the fallback would fail.
    const float fallback[3] = {0, 0, 1};
    float c[3];
    h.getPoint3("prv_t_color2", fallback, c);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], 1.0f);
    EXPECT_EQ(c[2], 0.0f);
    EXPECT_EQ(h.getInt("prv_particles", 1), 0);
    EXPECT_EQ(h.getInt("sampler", 1), 1);
    // Exact equality works because the fallback comes back without arithmetic.
    EXPECT_EQ(h.getFloat("surflevel", 0.1f), 0.1f);
    // c[2] was 0 after the previous call, so reading 1 shows that the fallback was really written
    // for an unlisted name.
    h.getPoint3("other", fallback, c);
    EXPECT_EQ(c[2], 1.0f);
    TorvaneDefaults base;
    // The base class has no entry of its own for this name: it returns the fallback 1 where the
    // derived holder answered 0.
    EXPECT_EQ(base.getInt("prv_particles", 1), 1);
}

} // namespace
