/*
 * Describes the volume grid's parameters to the host and reacts when some of them change. The
 * first call of getVolumeGridClassDesc builds the single class descriptor and fills its two
 * parameter blocks through the add functions, taking some defaults from a TorvaneDefaultsMax
 * holder. Later writes to the input paths, cell counts and cell size pass through
 * ParamChangeAccessor::Set, which keeps counts, cell size and stored box size in step. Its own
 * writes can come back to it, so bits in the component's flags stop one update from undoing
 * another.
 */
#include "fluid/grid/grid_params.h"

#include "fluid/cache/cache_paths.h"
#include "fluid/cache/channel_mappings.h"
#include "fluid/grid/grid_strings.h"
#include "fluid/util/log_message.h"
#include "platform/host/hold.h"
#include "platform/os/module_handle.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

using namespace GridStrings;

namespace {

// P_AUTO_CONSTRUCT has the host create the blocks together with each object, P_AUTO_UI has it
// build the controls from the p_ui tags, and P_MULTIMAP allows a block several rollouts. With
// P_MULTIMAP each p_ui tag has to name its map number first.
constexpr int kBlockFlags = P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP; // 0x26
// The holder's point of that name, else the fallback.
Point3 holderPoint(TorvaneDefaultsMax& defaults, const char* name, float x, float y, float z) {
    // The holder takes and returns plain float triples, so the point is unpacked for the call and
    // packed again after it.
    const float fallback[3] = {x, y, z};
    float out[3];
    defaults.getPoint3(name, fallback, out);
    return Point3(out[0], out[1], out[2]);
}

} // namespace

// Handles a write to any parameter that names this accessor. The id is compared with ids looked up
// by parameter name, and each matching branch returns, so one call deals with one parameter. The
// branches write other parameters through the component, and where those name this accessor too,
// the call nests: a raw path sets the render path, and a cell size sets the three counts. Keep
// that nesting in mind before adding a write here.
void ParamChangeAccessor::Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex,
                              TimeValue t) {
    // The interface answers with a TorvaneParams pointer, which is why the cast names that type.
    // It is null while the object has no component, and the write then has no side effects.
    auto* params =
        owner ? static_cast<TorvaneParams*>(owner->GetInterface(ULONG(kGridParamsInterface)))
              : nullptr;
    // The flags and findParam are used through the component class. A dynamic_cast of a null
    // pointer gives null, so the single test below covers a missing owner, a missing component and
    // a different kind of parameter holder.
    auto* component = dynamic_cast<RendComponentMaxGUI*>(params);
    if (!component) {
        return;
    }
    // Matches only when findParam also reports a block, so a name that is not found cannot match
    // through its returned id alone.
    const auto is = [&](const char* name) {
        IParamBlock2* block = nullptr;
        return component->findParam(name, block) == id && block;
    };
    const double time = double(t);
    if (is("rendinput")) {
        TRNUtils::TrnString mapping;
        // The channel mapping is derived from the cache only while it is empty. A mapping that was
        // typed, loaded or derived earlier survives a change of path; clearing "usrchmap" and then
        // setting the path again derives a new one.
        if (component->getString(mapping, "usrchmap", 0.0, 0).length() == 0) {
            TRNUtils::TrnString path;
            component->getString(path, "rendinput", 0.0, 0);
            TRNUtils::TrnString channels;
            CacheIO::getCacheChannelList(channels, path.c_str());
            component->setString("usrchmap", 0.0, channels.c_str(), 0);
        }
        return;
    }
    if (is("inpathraw")) {
        TRNUtils::TrnString raw;
        component->getString(raw, "inpathraw", time, 0);
        // The raw path is turned into a pattern for the frame range, and the pattern is what
        // "rendinput" stores. That write comes back through this accessor into the branch above,
        // so one change of the raw path can also fill an empty channel mapping.
        const TRNUtils::TrnString pattern = findCacheFrameRange(raw.c_str());
        component->setString("rendinput", time, pattern.c_str(), 0);
        return;
    }
    static const char* const cells[3] = {"empszx", "empszy", "empszz"};
    for (int axis = 0; axis < 3; ++axis) {
        if (!is(cells[axis])) {
            continue;
        }
        // Stored counts stay within 0..99999 (the readers clamp to 1..10000).
        int n = v.i;
        // For example, -5 becomes 0 and 150000 becomes 99999. The box size is not touched in this
        // call: setInt starts a nested call with the value in range, and that one goes on to the
        // box size.
        if (n < 0 || n > 99999) {
            n = n < 0 ? 0 : 99999;
            component->setInt(cells[axis], time, n, 0);
            return; // the clamped value comes back through this accessor
        }
        // A count that changes by itself resizes the box: 150 cells of 0.2 store 30 for this axis.
        // This is skipped while a cell-size change is setting the counts, because the box is then
        // the fixed quantity, and during undo or redo, where the host restores the stored values
        // itself.
        if ((component->flags & kBoxSizeGuard) == 0 && !theHold.RestoreOrRedoing()) {
            component->setFloat("empboxsz", 0.0,
                                component->getFloat("empcell_size", 0.0, 0) * float(n), axis);
        }
        return;
    }
    if (is("empcell_size")) {
        // The counts are left alone in three cases: undo and redo bring the old counts back
        // themselves, a merge delivers counts that already belong to the new cell size, and the
        // lock bit asks for the counts to be kept.
        if (theHold.RestoreOrRedoing() || gridSceneMerging() ||
            (component->flags & kCellSizeLock) != 0) {
            return;
        }
        // Must be set before the first setInt below and cleared after the last. Suppose the box is
        // 20 wide and the cell becomes 0.3: the count rounds to 67, and without the bit the nested
        // call would replace the 20 with 67 cells' worth. The box would then creep with every
        // change of the cell size.
        component->flags |= kBoxSizeGuard;
        for (int axis = 0; axis < 3; ++axis) {
            const int n = getEmptyGridCells(*component, axis, time);
            const float b = component->getFloat("empboxsz", 0.0, axis);
            // Rounds to the nearest whole count: a box of 20 with cells of 0.5 gives 40, with
            // cells of 0.3 it gives 67. An axis of one cell stays at one, so a flat grid does not
            // gain thickness when its cells shrink. A box under half a cell rounds to 0, which
            // getEmptyGridCells reads as 1.
            const int count = n == 1 ? 1 : int(std::floor(b / v.f + 0.5f));
            component->setInt(cells[axis], time, count, 0);
        }
        component->flags &= ~kBoxSizeGuard;
        return;
    }
    // "ifyz" turns the loaded frame's axes; frames come with the cache playback.
    (void)tabIndex;
}

// Sets up both blocks without parameters; getVolumeGridClassDesc adds those afterwards. The number
// after the flags is the reference slot, 0 for the render block and 2 for the preview block. Each
// row starts with a map number and its dialog template, and the map number is what the p_ui tags
// refer to: p_ui, 2 places a control on template 112, p_ui, 3 on template 111. The templates do
// not follow the order of the maps, so check the row before moving a control.
KovaVolumeGrid::Descriptor::Descriptor()
    : rendBlock(kRendBlockId, u"Rend PB", 0, this, kBlockFlags, 0,
                {{0, 108, 0, 0, nullptr},
                 {1, 109, 0, 0, nullptr},
                 {2, 112, 0, 0, nullptr},
                 {3, 111, 0, 0, nullptr},
                 {4, 119, 0, 0, nullptr}}),
      previewBlock(kPreviewBlockId, u"preview PB", 0, this, kBlockFlags, 2,
                   {{5, 1274, 0, 0, nullptr}}) {}

KovaVolumeGrid::Descriptor::~Descriptor() = default;

// A failed allocation gives the host a null pointer instead of an exception crossing into its
// code.
void* KovaVolumeGrid::Descriptor::Create(BOOL loading) {
    return new (std::nothrow) KovaVolumeGrid(loading);
}

// Finds the module by the address of a function that lives in it, so the handle is right whichever
// program loaded the module and no start-up code has to store it first.
HINSTANCE KovaVolumeGrid::Descriptor::HInstance() {
    return static_cast<HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&getVolumeGridClassDesc)));
}

// Attaches the procedure to map 0 of the given block; in the render block that is the rollout with
// template 108.
void KovaVolumeGrid::Descriptor::setMap0DlgProc(ParamBlockDesc2* block,
                                                ParamMap2UserDlgProc* proc) {
    SetUserDlgProc(block, 0, proc);
}

// Builds the descriptor on the first call and returns the same pointer from then on. Both statics
// are initialised once even if several threads arrive together. The holder exists only during that
// first call, so its defaults are read once and a later change to them does not reach parameters
// already described. The empty-grid parameters go into the render block, and both preview
// functions fill the preview block, so ids must be unique across each pair of functions.
KovaVolumeGrid::Descriptor* getVolumeGridClassDesc() {
    static KovaVolumeGrid::Descriptor* const descriptor = [] {
        static KovaVolumeGrid::Descriptor d;
        TorvaneDefaultsMax defaults;
        addRenderParams(d.rendBlock, defaults);
        addEmptyGridParams(d.rendBlock);
        addPreviewParams(d.previewBlock, defaults);
        addPreviewFuelGpuParams(d.previewBlock);
        return &d;
    }();
    return descriptor;
}

// The common reader of the cell counts for the boxes, the pick test and the accessor. A stored 0
// reads as 1 and a stored 50000 as 10000, so a valid axis always gives at least one cell. An axis
// outside 0 to 2 gives 0.
int getEmptyGridCells(TorvaneParams& params, int axis, double t) {
    static const char* const kNames[] = {"empszx", "empszy", "empszz"};
    if (axis < 0 || axis > 2) {
        return 0;
    }
    return std::clamp(params.getInt(kNames[axis], t, 0), 1, 10000);
}

// Derives the stored box size from the counts and the cell size at time 0; 100 cells of 0.2 give
// 20 per axis. The table gets its three entries before they are written. Without these values the
// first change of the cell size would have no box to work the new counts out from.
void initEmptyGridBoxSize(TorvaneParams& params) {
    const float cell = params.getFloat("empcell_size", 0.0, 0);
    params.setCount("empboxsz", 3);
    for (int i = 0; i < 3; ++i) {
        params.setFloat("empboxsz", 0.0, cell * float(getEmptyGridCells(params, i, 0.0)), i);
    }
}

// The struct counts years from 1900 and months from 0, so tm_year 100 is logged as 2000 and tm_mon
// 0 as 01. The remaining fields are padded to two digits.
void logHostClose(const std::tm& local) {
    TRNUtils::logMessage("Host close %d.%.2d.%.2d %.2d:%.2d\n", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

// Fills the render block. Each call gives an id, the internal name, the type, flags and a label,
// then tags up to p_end; every tag must have exactly the arguments it calls for, or the ones after
// it are misread. Code reads the parameters by name, and the host identifies them by id, so
// neither should change for an existing parameter. In a spinner's p_ui tag the map comes first,
// then the control kind, the edit type, the edit field and the spinner.
void addRenderParams(ParamBlockDesc2& b, TorvaneDefaultsMax& defaults) {
    b.AddParam(35, u"rendstep", TYPE_INT, 0, 0, p_default, 90, p_range, 1, 10000, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_INT, 1048, 1049, p_end);
    b.AddParam(442, u"rendshadstep", TYPE_INT, 0, 0, p_default, 200, p_range, 1, 10000, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_INT, 1062, 1066, p_end);
    b.AddParam(25, u"softb", TYPE_FLOAT, 0x1, Label::SoftBoundaries, p_end);
    b.AddParam(26, u"borderFade", TYPE_WORLD, 0x1, Label::BorderOpacityFade, p_default, 0.0f,
               p_range, 0.0f, 10000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_UNIVERSE, 1560, 1561,
               p_end);
    // The default comes from the holder, with 1 as the fallback. A combo box without p_vals stores
    // the position of its item counted from 0, so 1 is Linear. Inserting an item in the middle
    // would change the meaning of saved values.
    b.AddParam(36, u"sampler", TYPE_INT, 0, 0, p_default, defaults.getInt("sampler", 1), p_ui, 0,
               TYPE_INT_COMBOBOX, 1094, 3, Item::Box, Item::Linear, Item::Spherical, p_end);
    b.AddParam(30, u"simple_color", TYPE_POINT3, 0x1, Label::ConstantColor, p_default,
               Point3(0.2f, 0.2f, 0.2f), p_ui, 2, TYPE_COLORSWATCH, 1116, p_end);
    // p_vals gives each item its stored value in the same order as the items, so here RGB stores 5
    // and Fuel stores 10. The count before the items must equal the number of items and of values,
    // 7 in this case.
    b.AddParam(49, u"earg", TYPE_INT, 0, 0, p_default, 1, p_ui, 1, TYPE_INT_COMBOBOX, 1089, 7,
               Item::Disabled, Item::Temperature, Item::Smoke, Item::Speed, Item::TextureMap,
               Item::RGB, Item::Fuel, p_vals, 0, 1, 2, 3, 4, 5, 10, p_end);
    // The numbers differ from "earg" above: 5 is ConstantColor here and RGB is 6, so a value
    // cannot be copied from one to the other without translating it. The default 5 makes a new
    // grid use the constant colour.
    b.AddParam(50, u"darg", TYPE_INT, 0, 0, p_default, 5, p_ui, 2, TYPE_INT_COMBOBOX, 1089, 8,
               Item::Disabled, Item::Temperature, Item::Smoke, Item::Speed, Item::TextureMap,
               Item::ConstantColor, Item::RGB, Item::Fuel, p_vals, 0, 1, 2, 3, 4, 5, 6, 10, p_end);
    // Value 0 is SimpleSmoke here, not Disabled as in the two lists above, and it is the default.
    // There is no RGB item, while Fuel keeps the value 10 that it has in all three lists.
    b.AddParam(51, u"targ", TYPE_INT, 0, 0, p_default, 0, p_ui, 3, TYPE_INT_COMBOBOX, 1089, 6,
               Item::SimpleSmoke, Item::Temperature, Item::Smoke, Item::Speed, Item::TextureMap,
               Item::Fuel, p_vals, 0, 1, 2, 3, 4, 10, p_end);
    b.AddParam(68, u"smoketransp", TYPE_FLOAT, 0x1, Label::SampledSmokeTransparency, p_default,
               0.5f, p_range, 0.0f, 1.0f, p_ui, 3, TYPE_SPINNER, EDITTYPE_FLOAT, 1081, 1082, p_end);
    b.AddParam(67, u"alphaunitscale", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 3, TYPE_SINGLECHEKBOX,
               1167, p_end);
    // A parameter without a p_ui tag has no control on a rollout, but it is stored in the block
    // and can be read and written by name like the others.
    b.AddParam(66, u"basedensityscale", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_end);
    b.AddParam(65, u"optvolpass", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 3, TYPE_SINGLECHEKBOX,
               1168, p_end);
    // Filled by ParamChangeAccessor::Set when it is empty and "rendinput" changes. A non-empty
    // default from the holder therefore switches that derivation off for new grids until the
    // string is cleared.
    b.AddParam(406, u"usrchmap", TYPE_STRING, 0, 0, p_default, defaults.getString("usrchmap", u""),
               p_end);
    b.AddParam(20, u"stoptransp", TYPE_FLOAT, 0x1, Label::StopTransp, p_default, 0.999f, p_range,
               0.0f, 1.0f, p_end);
    b.AddParam(14, u"skiptransp", TYPE_FLOAT, 0x1, Label::SkipTransp, p_default, 0.001f, p_range,
               0.0f, 1.0f, p_ui, 3, TYPE_SPINNER, EDITTYPE_FLOAT, 1121, 1057, p_end);
    b.AddParam(108, u"ex", TYPE_FLOAT, 0x8000, 0, p_end);
    b.AddParam(109, u"ey", TYPE_FLOAT, 0x8000, 0, p_end);
    b.AddParam(110, u"tx", TYPE_FLOAT, 0x8000, 0, p_end);
    b.AddParam(111, u"ty", TYPE_FLOAT, 0x8000, 0, p_end);
    // Table types take one more argument than single values: the initial number of entries comes
    // before the flags. These tables start with no entries, so a reader has to ask for the count
    // before it takes an element.
    b.AddParam(301, u"epower_t", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissivePower, p_end);
    b.AddParam(302, u"epower_s", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissivePower, p_end);
    b.AddParam(303, u"epower_v", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissivePower, p_end);
    b.AddParam(304, u"epower_f", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissivePower, p_end);
    b.AddParam(322, u"ecolorx_t", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(323, u"ecolory_t", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(324, u"ecolorx_s", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(325, u"ecolory_s", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(326, u"ecolorx_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(327, u"ecolory_v", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(328, u"ecolorx_f", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(329, u"ecolory_f", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(342, u"dcolorx_t", TYPE_FLOAT_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(343, u"dcolory_t", TYPE_POINT3_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(344, u"dcolorx_s", TYPE_FLOAT_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(345, u"dcolory_s", TYPE_POINT3_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(346, u"dcolorx_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(347, u"dcolory_v", TYPE_POINT3_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(348, u"dcolorx_f", TYPE_FLOAT_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(349, u"dcolory_f", TYPE_POINT3_TAB, 0, 0x1001, Label::DiffuseColor, p_end);
    b.AddParam(311, u"transp_t", TYPE_POINT3_TAB, 0, 0x1001, Label::Transparency, p_end);
    b.AddParam(312, u"transp_s", TYPE_POINT3_TAB, 0, 0x1001, Label::Transparency, p_end);
    b.AddParam(313, u"transp_v", TYPE_POINT3_TAB, 0, 0x1001, Label::Transparency, p_end);
    b.AddParam(314, u"transp_f", TYPE_POINT3_TAB, 0, 0x1001, Label::Transparency, p_end);
    // From here to id 495 the tables come in threes: a float table, a value table and an int table
    // for each curve. For the colour curves the value table holds points. The three belong
    // together, so a change in the length of one should be made in the other two.
    b.AddParam(448, u"ecolor_t.ecolor_tp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(449, u"ecolor_t.ecolor_tc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(450, u"ecolor_t.ecolor_ti", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(451, u"ecolor_s.ecolor_sp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(452, u"ecolor_s.ecolor_sc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(453, u"ecolor_s.ecolor_si", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(454, u"ecolor_v.ecolor_vp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(455, u"ecolor_v.ecolor_vc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(456, u"ecolor_v.ecolor_vi", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(457, u"ecolor_f.ecolor_fp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(458, u"ecolor_f.ecolor_fc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(459, u"ecolor_f.ecolor_fi", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(460, u"dcolor_t.dcolor_tp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(461, u"dcolor_t.dcolor_tc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(462, u"dcolor_t.dcolor_ti", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(463, u"dcolor_s.dcolor_sp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(464, u"dcolor_s.dcolor_sc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(465, u"dcolor_s.dcolor_si", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(466, u"dcolor_v.dcolor_vp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(467, u"dcolor_v.dcolor_vc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(468, u"dcolor_v.dcolor_vi", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(469, u"dcolor_f.dcolor_fp", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(470, u"dcolor_f.dcolor_fc", TYPE_POINT3_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(471, u"dcolor_f.dcolor_fi", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    // From here on the middle table of each group holds single floats instead of points, because
    // these curves give one number per entry.
    b.AddParam(472, u"epower_t.epower_t_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(473, u"epower_t.epower_t_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(474, u"epower_t.epower_t_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(475, u"epower_s.epower_s_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(476, u"epower_s.epower_s_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(477, u"epower_s.epower_s_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(478, u"epower_v.epower_v_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(479, u"epower_v.epower_v_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(480, u"epower_v.epower_v_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(481, u"epower_f.epower_f_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(482, u"epower_f.epower_f_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(483, u"epower_f.epower_f_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(484, u"tpower_t.tpower_t_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(485, u"tpower_t.tpower_t_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(486, u"tpower_t.tpower_t_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(487, u"tpower_s.tpower_s_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(488, u"tpower_s.tpower_s_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(489, u"tpower_s.tpower_s_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(490, u"tpower_v.tpower_v_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(491, u"tpower_v.tpower_v_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(492, u"tpower_v.tpower_v_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(493, u"tpower_f.tpower_f_p", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(494, u"tpower_f.tpower_f_v", TYPE_FLOAT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(495, u"tpower_f.tpower_f_i", TYPE_INT_TAB, 0, 0x1001, Label::EmissiveColor, p_end);
    b.AddParam(124, u"mod_e", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 1, TYPE_SINGLECHEKBOX, 1498,
               p_end);
    b.AddParam(125, u"mod_d", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 2, TYPE_SINGLECHEKBOX, 1499,
               p_end);
    b.AddParam(126, u"mod_t", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 3, TYPE_SINGLECHEKBOX, 1166,
               p_end);
    // Stores the item's position: 0 leaves the opacity texture out, 1 multiplies by it and 2 takes
    // the opacity from it.
    b.AddParam(82, u"mod_et", TYPE_INT, 0, 0, p_default, 0, p_ui, 1, TYPE_INT_COMBOBOX, 1167, 3,
               Item::DonTUseOpacityTexture, Item::MultiplyOpacityByTexture,
               Item::FireOpacityFromTexture, p_end);
    // The number after p_enable_ctrls is the count of ids that follow, 10 here, and the checkbox
    // enables or greys out the controls of those parameters. A new dependent control needs both
    // its id in the list and a higher count. The ids may belong to parameters that are added
    // further down.
    b.AddParam(265, u"al_enable", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 1, TYPE_SINGLECHEKBOX,
               1210, p_enable_ctrls, 10, 266, 41, 444, 42, 183, 228, 229, 272, 429, 405, p_end);
    b.AddParam(40, u"lights", TYPE_INT, 0, 0, p_default, 500, p_end);
    b.AddParam(266, u"al_cutoff", TYPE_FLOAT, 0, 0, p_default, 0.001f, p_range, 0.0f, 1.0f, p_ui, 1,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1125, 1126, p_end);
    b.AddParam(41, u"lightsmult", TYPE_FLOAT, 0x1, Label::LightPowerOnWorld, p_default, 1.0f,
               p_range, 0.0f, 1000.0f, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 1109, 1111, p_end);
    b.AddParam(444, u"lightsmultself", TYPE_FLOAT, 0x1, Label::LightPowerOnSelf, p_default, 1.0f,
               p_range, 0.0f, 1000.0f, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 1293, 1294, p_end);
    b.AddParam(168, u"radmult", TYPE_FLOAT, 0x1, Label::RadiusMultiplier, p_default, 1.0f, p_range,
               0.0001f, 100.0f, p_end);
    b.AddParam(405, u"gridreduct", TYPE_FLOAT, 0x1, Label::RadiusMultiplier, p_default, 5.0f,
               p_range, 0.01f, 100.0f, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 1129, 1130, p_end);
    // Positions again: 0 is none, 1 is ray traced, and the default 2 is grid based.
    b.AddParam(42, u"selfshadow", TYPE_INT, 0x1, Label::SelfShadowing, p_default, 2, p_ui, 1,
               TYPE_INT_COMBOBOX, 1080, 3, Item::NoneText, Item::RayTraced, Item::GridBased, p_end);
    b.AddParam(127, u"al_placing", TYPE_INT, 0, 0, p_default, 2, p_end);
    // The default 2 is the inverse square item; 0 switches the decay off and 1 is plain inverse.
    b.AddParam(429, u"al_decay", TYPE_INT, 0, 0, p_default, 2, p_ui, 1, TYPE_INT_COMBOBOX, 1082, 3,
               Item::NoneText, Item::Inverse, Item::InverseSquare, p_end);
    b.AddParam(183, u"persistlights", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 1,
               TYPE_SINGLECHEKBOX, 1081, p_end);
    b.AddParam(407, u"self_illum_map_min_pow", TYPE_FLOAT, 0, 0, p_default, 0.1f, p_end);
    b.AddParam(228, u"subdivs", TYPE_INT, 0, 0, p_default, 8, p_range, 0, 20000, p_ui, 1,
               TYPE_SPINNER, EDITTYPE_INT, 1113, 1114, p_end);
    b.AddParam(229, u"csubdivs", TYPE_INT, 0, 0, p_default, 1000, p_range, 0, 2000000, p_ui, 1,
               TYPE_SPINNER, EDITTYPE_INT, 1121, 1124, p_end);
    b.AddParam(272, u"gisubdivs", TYPE_INT, 0, 0, p_default, 100, p_range, 0, 2000000, p_ui, 1,
               TYPE_SPINNER, EDITTYPE_INT, 1127, 1128, p_end);
    b.AddParam(131, u"no_alpha_e", TYPE_BOOL, 0, 0, p_end);
    b.AddParam(428, u"fire_has_alpha", TYPE_BOOL, 0, 0, p_end);
    // Stores 0 for the smoke's opacity, 1 for fully visible and 2 for the fire's own opacity; new
    // grids start fully visible.
    b.AddParam(431, u"fire_opacity_mode", TYPE_INT, 0, 0, p_default, 1, p_ui, 1, TYPE_INT_COMBOBOX,
               1083, 3, Item::UseSmokeOpacity, Item::FullyVisible, Item::UseOwnOpacity, p_end);
    b.AddParam(433, u"mbgrid", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    b.AddParam(432, u"mbsmooth", TYPE_INT, 0, 0, p_default, 3, p_end);
    b.AddParam(218, u"emult", TYPE_FLOAT, 0x1, Label::EmissiveMultiplier, p_default, 1.0f, p_range,
               0.0f, 10000000.0f, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 1119, 1120, p_end);
    b.AddParam(430, u"etmult", TYPE_FLOAT, 0x1, Label::FireOpacityMult, p_default, 1.0f, p_range,
               0.0f, 10000000.0f, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 1132, 1133, p_end);
    b.AddParam(446, u"blackbody", TYPE_FLOAT, 0x1, Label::PhysicallyBasedFire, p_default, 1.0f,
               p_range, 0.0f, 1.0f, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 1134, 1135, p_end);
    b.AddParam(132, u"pmbounces", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    b.AddParam(38, u"lightcache", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 2, TYPE_SINGLECHEKBOX,
               1234, p_enable_ctrls, 1, 267, p_end);
    // Starts enabled, which matches the TRUE default of "lightcache", the checkbox that controls
    // it. The range ends at 0.999, so a full 1.0 cannot be entered.
    b.AddParam(267, u"subred", TYPE_FLOAT, 0, 0, p_default, 0.9f, p_range, 0.0f, 0.999f, p_ui, 2,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1119, 1120, p_enabled, TRUE, p_end);
    // Disabled is the second item and so stores 1, not 0; 0 means ray-traced GI only. Code that
    // tests this parameter for zero would not be testing for off. The default 3 is the last item,
    // approximate with shadows.
    b.AddParam(52, u"noscatter", TYPE_INT, 0, 0, p_default, 3, p_ui, 2, TYPE_INT_COMBOBOX, 1090, 4,
               Item::RayTracedGIOnly, Item::Disabled, Item::Approximate, Item::ApproximateShadows,
               p_end);
    b.AddParam(22, u"difmul", TYPE_FLOAT, 0x1, Label::DiffuseMultiplier, p_default, 1.0f, p_range,
               0.0f, 20.0f, p_ui, 2, TYPE_SPINNER, EDITTYPE_FLOAT, 1117, 1118, p_end);
    b.AddParam(426, u"transfext", TYPE_FLOAT, 0x1, Label::ExternalLightTransfer, p_default, 1.0f,
               p_range, 0.1f, 10.0f, p_ui, 2, TYPE_SPINNER, EDITTYPE_FLOAT, 1121, 1123, p_end);
    b.AddParam(427, u"transfown", TYPE_FLOAT, 0x1, Label::OwnLightTransfer, p_default, 1.0f,
               p_range, 0.1f, 10.0f, p_ui, 2, TYPE_SPINNER, EDITTYPE_FLOAT, 1126, 1127, p_end);
    b.AddParam(439, u"shad_strength", TYPE_FLOAT, 0x1, Label::ShadowStrength, p_default, 1.0f,
               p_range, 0.0f, 100.0f, p_ui, 2, TYPE_SPINNER, EDITTYPE_FLOAT, 1124, 1125, p_end);
    b.AddParam(23, u"jitter", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    b.AddParam(173, u"usebias", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    b.AddParam(174, u"bias", TYPE_FLOAT, 0x1, Label::Bias, p_default, 1.0f, p_end);
    b.AddParam(53, u"heathaze", TYPE_BOOL, 0, 0, p_end);
    b.AddParam(64, u"hhfactor", TYPE_FLOAT, 0x1, Label::HeatHaze, p_default, 1.0f, p_range,
               -1000.0f, 1000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1050, 1053, p_enabled,
               TRUE, p_end);
    b.AddParam(54, u"rendsolid", TYPE_BOOL, 0, 0, p_end);
    b.AddParam(57, u"solidbelow", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1073, p_end);
    // The values are not the ones "earg" uses: 0 is the texture map here, then temperature 1,
    // smoke 2, speed 3 and fuel 10. The fallback default 2 is therefore smoke. The cast gives the
    // p_accessor tag the same pointer type whatever the accessor's own class is.
    b.AddParam(55, u"sarg", TYPE_INT, 0, 0, p_default, defaults.getInt("sarg", 2), p_ui, 0,
               TYPE_INT_COMBOBOX, 1089, 5, Item::TextureMap, Item::Temperature, Item::Smoke,
               Item::Speed, Item::Fuel, p_vals, 0, 1, 2, 3, 10, p_accessor,
               static_cast<PBAccessor*>(&gSurfaceFaceAccessor), p_end);
    // The threshold shown on the rollout. It shares its accessor with "sarg", so a change of the
    // source and a change of the level both arrive there. Its fallback of 0.1 equals the default
    // of "surflevel_s" below, in line with smoke being the fallback source.
    b.AddParam(56, u"surflevel", TYPE_FLOAT, 0x1, Label::ThresholdLevel, p_default,
               defaults.getFloat("surflevel", 0.1f), p_range, -10000.0f, 10000.0f, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1051, 1052, p_accessor,
               static_cast<PBAccessor*>(&gSurfaceFaceAccessor), p_end);
    b.AddParam(235, u"mbmult", TYPE_FLOAT, 0x1, Label::VelocityMultiplier, p_default, 1.0f, p_range,
               -10000.0f, 10000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1060, 1061, p_end);
    // This and the next four hold one level for each of the five sources of "sarg". They have no
    // control of their own, and their defaults differ because the channels have different scales:
    // 0.5 for the temperature level and 20 for the speed level.
    b.AddParam(290, u"surflevel_m", TYPE_FLOAT, 0x1, Label::ThresholdLevelMap, p_default, 0.5f,
               p_end);
    b.AddParam(291, u"surflevel_t", TYPE_FLOAT, 0x1, Label::ThresholdLevelT, p_default, 0.5f,
               p_end);
    b.AddParam(292, u"surflevel_s", TYPE_FLOAT, 0x1, Label::ThresholdLevelSm, p_default, 0.1f,
               p_end);
    b.AddParam(293, u"surflevel_v", TYPE_FLOAT, 0x1, Label::ThresholdLevelV, p_default, 20.0f,
               p_end);
    b.AddParam(294, u"surflevel_fl", TYPE_FLOAT, 0x1, Label::Internal, p_default, 0.1f, p_end);
    b.AddParam(69, u"geommode", TYPE_INT, 0, 0, p_end);
    // The default comes from the holder, with 0 as the fallback. Without p_vals the stored value
    // is the item's position, so the second to fourth items are 1 to 3, the modes that
    // BaseObjMax::GetInterface treats as a volume. Reordering this list would break that test as
    // well as saved scenes.
    b.AddParam(289, u"rendMode", TYPE_INT, 0, 0, p_default, defaults.getInt("rendMode", 0), p_ui, 0,
               TYPE_INT_COMBOBOX, 1091, 7, Item::Volumetric, Item::VolumetricGeometryKova,
               Item::VolumetricHeatHazeKova, Item::IsosurfaceKova, Item::Mesh, Item::OceanMesh,
               Item::CapMesh, p_end);
    b.AddParam(376, u"uwglasses", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1090, p_end);
    b.AddParam(377, u"mbself", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX, 1096,
               p_end);
    b.AddParam(236, u"mesher", TYPE_BOOL, 0, 0, p_end);
    b.AddParam(237, u"ocean", TYPE_BOOL, 0, 0, p_end);
    // The edit field is 1385 and the spinner 1384. The order of the arguments decides which is
    // which, not the order of the numbers.
    b.AddParam(250, u"smoothmesh", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 1000, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_INT, 1385, 1384, p_end);
    // Enables "prtsz" alone, hence the count of 1.
    b.AddParam(386, u"useprt", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX, 1382,
               p_enable_ctrls, 1, 387, p_end);
    b.AddParam(387, u"prtsz", TYPE_FLOAT, 0, 0, p_default, 0.5f, p_range, 0.0f, 1.0f, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1381, 1383, p_end);
    b.AddParam(251, u"oceanlevel", TYPE_FLOAT, 0x1, Label::OceanLevel, p_default, 50.0f, p_range,
               0.0f, 100.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1078, 1064, p_end);
    b.AddParam(274, u"meshsubdiv", TYPE_FLOAT, 0, 0, p_default, 2.0f, p_range, 0.0f, 100.0f, p_ui,
               0, TYPE_SPINNER, EDITTYPE_FLOAT, 1079, 1065, p_end);
    b.AddParam(275, u"oceanhorizrough", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, 0.0f, 1.0f,
               p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1461, 1460, p_end);
    b.AddParam(278, u"oceanextramargin", TYPE_FLOAT, 0, 0, p_default, 0.0f, p_range, 0.0f, 200.0f,
               p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1462, 1463, p_end);
    b.AddParam(276, u"oceanflickersuppr", TYPE_FLOAT, 0, 0, p_default, 10.0f, p_end);
    b.AddParam(277, u"oceanminpolysize", TYPE_FLOAT, 0, 0, p_default, 0.0f, p_end);
    b.AddParam(279, u"oceantransitionzone", TYPE_FLOAT, 0, 0, p_default, 0.1f, p_end);
    b.AddParam(280, u"cachestretchzone", TYPE_FLOAT, 0, 0, p_default, 0.06f, p_end);
    b.AddParam(281, u"oceanforcerenddetail", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    b.AddParam(273, u"pureocean", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1075, p_end);
    // Controls 11 parameters, from the displacement maps to the fade settings, most of them added
    // below this line. They start greyed out, as the default is FALSE.
    b.AddParam(70, u"displacement", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1072, p_enable_ctrls, 11, 71, 72, 73, 129, 382, 384, 385, 383, 262, 260, 261, p_end);
    // The default 1 is the surface-driven item; gradient driven is 0, vector 2 and advection 3.
    b.AddParam(354, u"displ2d", TYPE_INT, 0, 0, p_default, 1, p_ui, 0, TYPE_INT_COMBOBOX, 1095, 4,
               Item::GradientDriven, Item::SurfaceDriven, Item::Vector, Item::Advection, p_end);
    b.AddParam(71, u"displ0", TYPE_TEXMAP, 0, 0, p_end);
    b.AddParam(72, u"displ1", TYPE_TEXMAP, 0, 0, p_end);
    b.AddParam(73, u"displ2", TYPE_TEXMAP, 0, 0, p_ui, 0, TYPE_TEXMAPBUTTON, 1092, p_end);
    b.AddParam(129, u"displmul", TYPE_FLOAT, 0x1, Label::DisplacementMult, p_default, 1.0f, p_range,
               -1000.0f, 1000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1055, 1057, p_end);
    b.AddParam(382, u"fadebylevel", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1405, p_end);
    b.AddParam(384, u"displfade", TYPE_FLOAT, 0, 0, p_default, 20.0f, p_range, 0.0f, 100.0f, p_ui,
               0, TYPE_SPINNER, EDITTYPE_FLOAT, 1058, 1059, p_end);
    // An int shown as a checkbox, so it holds 0 or 1 but has to be treated as an int by type,
    // unlike the neighbouring switches.
    b.AddParam(385, u"fadebyvel", TYPE_INT, 0, 0, p_default, 0, p_ui, 0, TYPE_SINGLECHEKBOX, 1478,
               p_end);
    b.AddParam(383, u"displvelfade", TYPE_FLOAT, 0, 0, p_default, 20.0f, p_range, 0.0f, 10000.0f,
               p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1489, 1490, p_end);
    b.AddParam(260, u"usefadeobj", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1404, p_end);
    // The host asks the validator before it accepts a picked node. The "gizmo" parameter below
    // uses the same validator, so a change to its rule affects both pickers.
    b.AddParam(261, u"fadeobj", TYPE_INODE, 0, 0, p_ui, 0, TYPE_PICKNODEBUTTON, 1403, p_validator,
               static_cast<PBValidator*>(&gMeshNodeValidator), p_end);
    b.AddParam(262, u"displgeomfade", TYPE_WORLD, 0, 0, p_default, 20.0f, p_range, 0.0f, 10000.0f,
               p_ui, 0, TYPE_SPINNER, EDITTYPE_UNIVERSE, 1062, 1063, p_end);
    b.AddParam(77, u"stex", TYPE_TEXMAP, 0, 0, p_ui, 0, TYPE_TEXMAPBUTTON, 1093, p_end);
    b.AddParam(74, u"etxt", TYPE_TEXMAP, 0, 0, p_ui, 1, TYPE_TEXMAPBUTTON, 1496, p_end);
    b.AddParam(75, u"dtxt", TYPE_TEXMAP, 0, 0, p_ui, 2, TYPE_TEXMAPBUTTON, 1497, p_end);
    b.AddParam(76, u"ttxt", TYPE_TEXMAP, 0, 0, p_ui, 3, TYPE_TEXMAPBUTTON, 1086, p_end);
    b.AddParam(81, u"ettxt", TYPE_TEXMAP, 0, 0, p_ui, 1, TYPE_TEXMAPBUTTON, 1497, p_end);
    b.AddParam(39, u"transpmode", TYPE_INT, 0, 0, p_default, 1, p_end);
    b.AddParam(37, u"inDontOfferPresets", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    // Every write reaches ParamChangeAccessor::Set, which may derive the channel mapping from the
    // new path. The text can be edited directly here, or it is written for the user when
    // "inpathraw" changes.
    b.AddParam(43, u"rendinput", TYPE_STRING, 0, 0, p_default,
               defaults.getString("rendinput", u"$(same_as_output)"), p_ui, 4, TYPE_EDITBOX, 1067,
               p_accessor, static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    // Has no control. Writing it makes the accessor work out the frame pattern and store that in
    // "rendinput", so the two should not be set independently in the wrong order: a raw path
    // written last replaces an edited render path.
    b.AddParam(44, u"inpathraw", TYPE_STRING, 0, 0, p_default,
               defaults.getString("inpathraw", u"$(same_as_output)"), p_accessor,
               static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    b.AddParam(87, u"inpoffset", TYPE_INT, 0, 0, p_default, 0, p_range, -1000000, 1000000, p_ui, 4,
               TYPE_SPINNER, EDITTYPE_INT, 1152, 1153, p_end);
    b.AddParam(88, u"inplength", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 1000000, p_ui, 4,
               TYPE_SPINNER, EDITTYPE_INT, 1135, 1136, p_end);
    b.AddParam(89, u"playat", TYPE_INT, 0, 0, p_default, 0, p_range, -1000000, 1000000, p_ui, 4,
               TYPE_SPINNER, EDITTYPE_INT, 1133, 1134, p_end);
    // The range includes negative speeds and 0, so code that uses this value cannot assume that
    // playback moves forward or divide by it unchecked.
    b.AddParam(8, u"play_speed", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, -10.0f, 10.0f, p_ui, 4,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1139, 1140, p_end);
    b.AddParam(116, u"frmblend", TYPE_INT, 0, 0, p_default, 0, p_ui, 4, TYPE_INT_COMBOBOX, 1127, 3,
               Item::Interpolation, Item::Speed, Item::PreciseTracing, p_end);
    b.AddParam(496, u"ifyz", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 4, TYPE_SINGLECHEKBOX, 1469,
               p_accessor, static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    b.AddParam(447, u"brdfscatter", TYPE_FLOAT, 0, 0, p_default, 0.25f, p_range, 0.0f, 1.0f, p_end);
    b.AddParam(499, u"brdfscatternogi", TYPE_FLOAT, 0, 0, p_default, 0.25f, p_range, 0.0f, 1.0f,
               p_end);
    b.AddParam(118, u"t2f", TYPE_FLOAT, 0x1, Label::CacheIndex, p_default, 0.0f, p_range,
               -1000000.0f, 1000000.0f, p_ui, 4, TYPE_SPINNER, EDITTYPE_FLOAT, 1141, 1142, p_end);
    b.AddParam(288, u"loopjnt", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 1000, p_ui, 4,
               TYPE_SPINNER, EDITTYPE_INT, 1137, 1138, p_end);
    // Stores 0 for linear playback, 1 for the cache index and 2 for the loop.
    b.AddParam(117, u"animmode", TYPE_INT, 0x1, Label::PlaybackMode, p_default, 0, p_ui, 4,
               TYPE_INT_COMBOBOX, 1244, 3, Item::Linear, Item::CacheIndex, Item::Loop, p_end);
    b.AddParam(373, u"loadnearest", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 4, TYPE_SINGLECHEKBOX,
               1080, p_end);
    // Selects the channel that the smoothing controls below refer to. The stored values are
    // channel numbers and not positions: temperature 1, smoke 2, RGB 101, fuel 10 and speed 100.
    // Each of the five has its own switch and its own settings further down.
    b.AddParam(268, u"sm_ch", TYPE_INT, 0, 0, p_default, 1, p_ui, 4, TYPE_INT_COMBOBOX, 1225, 5,
               Item::Temperature, Item::Smoke, Item::RGB, Item::Fuel, Item::Speed, p_vals, 1, 2,
               101, 10, 100, p_accessor, static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    // The visible switch for the channel chosen in "sm_ch". The five per-channel switches below
    // name the same accessor, so writes on either side arrive in one place.
    b.AddParam(270, u"smoothenable_face", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 4,
               TYPE_SINGLECHEKBOX, 1081, p_accessor,
               static_cast<PBAccessor*>(&gSmoothEnableFaceAccessor), p_end);
    // One point value edited through three spinners: the six control ids are three pairs of edit
    // field and spinner, one pair per component, and the final 0.1 is the spinner step. The range
    // is given as two points and limits each component separately, from 0 to 100000.
    b.AddParam(269, u"smoothprm_face", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.5f, 0.1f),
               p_range, Point3(0.0f, 0.0f, 0.0f), Point3(100000.0f, 100000.0f, 100000.0f), p_ui, 4,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1143, 1144, 1148, 1149, 1150, 1151, 0.1f, p_accessor,
               static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    // These five switches have no controls; they keep the state of each channel while
    // "smoothenable_face" shows one of them. A new channel in "sm_ch" needs a switch here and a
    // settings point in the group below.
    b.AddParam(252, u"enablesmoothtemp", TYPE_BOOL, 0, 0, p_default, FALSE, p_accessor,
               static_cast<PBAccessor*>(&gSmoothEnableFaceAccessor), p_end);
    b.AddParam(253, u"enablesmoothsmoke", TYPE_BOOL, 0, 0, p_default, FALSE, p_accessor,
               static_cast<PBAccessor*>(&gSmoothEnableFaceAccessor), p_end);
    b.AddParam(254, u"enablesmoothuvw", TYPE_BOOL, 0, 0, p_default, FALSE, p_accessor,
               static_cast<PBAccessor*>(&gSmoothEnableFaceAccessor), p_end);
    b.AddParam(255, u"enablesmoothfuel", TYPE_BOOL, 0, 0, p_default, FALSE, p_accessor,
               static_cast<PBAccessor*>(&gSmoothEnableFaceAccessor), p_end);
    b.AddParam(434, u"enablesmoothvel", TYPE_BOOL, 0, 0, p_default, FALSE, p_accessor,
               static_cast<PBAccessor*>(&gSmoothEnableFaceAccessor), p_end);
    // The per-channel settings start with the same point as "smoothprm_face", so the rollout of a
    // new grid shows what the selected channel really holds. Change the defaults together.
    b.AddParam(256, u"smoothtemp", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.5f, 0.1f),
               p_accessor, static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    b.AddParam(257, u"smoothsmoke", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.5f, 0.1f),
               p_accessor, static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    b.AddParam(258, u"smoothuvw", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.5f, 0.1f),
               p_accessor, static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    b.AddParam(259, u"smoothfuel", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.5f, 0.1f),
               p_accessor, static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    b.AddParam(435, u"smoothvel", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.5f, 0.1f),
               p_accessor, static_cast<PBAccessor*>(&gSmoothFaceAccessor), p_end);
    b.AddParam(209, u"usegizmo", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1087, p_end);
    b.AddParam(210, u"gizmo", TYPE_INODE, 0, 0, p_ui, 0, TYPE_PICKNODEBUTTON, 1201, p_validator,
               static_cast<PBValidator*>(&gMeshNodeValidator), p_end);
    b.AddParam(219, u"invgizmo", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0, TYPE_SINGLECHEKBOX,
               1088, p_end);
    b.AddParam(0, u"gamma_mult", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_end);
    b.AddParam(404, u"exportasvolgrid", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    b.AddParam(380, u"prob_rend", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    b.AddParam(378, u"prob_samples", TYPE_INT, 0, 0, p_default, -1, p_end);
    b.AddParam(379, u"prob_samples_gi", TYPE_INT, 0, 0, p_default, -1, p_end);
}

// Adds the size of the empty container to the render block, with its controls on map 10. The block
// is shared with addRenderParams, which already uses the neighbouring ids 77, 81, 496 and 499. All
// of these except the box size name ParamChangeAccessor, so editing a count resizes the box and
// editing the cell size recalculates the counts.
void addEmptyGridParams(ParamBlockDesc2& b) {
    // Three limits apply to a count. The spinner allows 1 to 100000, the accessor stores at most
    // 99999, and getEmptyGridCells hands out at most 10000. An entry of 100000 is thus stored as
    // 99999 and used as 10000 cells.
    b.AddParam(78, u"empszx", TYPE_INT, 0x1, Label::GridXCells, p_default, 100, p_range, 1, 100000,
               p_ui, 10, TYPE_SPINNER, EDITTYPE_INT, 1018, 1019, p_accessor,
               static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    b.AddParam(79, u"empszy", TYPE_INT, 0x1, Label::GridYCells, p_default, 100, p_range, 1, 100000,
               p_ui, 10, TYPE_SPINNER, EDITTYPE_INT, 1020, 1021, p_accessor,
               static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    b.AddParam(80, u"empszz", TYPE_INT, 0x1, Label::GridZCells, p_default, 100, p_range, 1, 100000,
               p_ui, 10, TYPE_SPINNER, EDITTYPE_INT, 1022, 1023, p_accessor,
               static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    // With the default counts of 100 this gives a box of 20 per axis. The lower end of the range
    // is above 0, which keeps the spinner from sending a zero into the division that the accessor
    // does with this value.
    b.AddParam(497, u"empcell_size", TYPE_WORLD, 0, 0, p_default, 0.2f, p_range, 1e-05f, 1000.0f,
               p_ui, 10, TYPE_SPINNER, EDITTYPE_UNIVERSE, 1016, 1017, p_accessor,
               static_cast<PBAccessor*>(&gParamChangeAccessor), p_end);
    // Three floats, one per axis: the box size that stays fixed while the cell size changes. It
    // has no default and no control; initEmptyGridBoxSize fills it, and the accessor updates an
    // entry when its count changes. It is kept apart from the counts because rounding them loses
    // the exact size.
    b.AddParam(498, u"empboxsz", TYPE_FLOAT_TAB, 3, 0x12, 0, p_end);
}

// Fills the preview block, whose controls sit on map 5 apart from "exportas". Ids are unique only
// within a block: 44 is "prv_t_threshold" here and "inpathraw" in the render block, and 273 is
// "showmesh" here and "pureocean" there. An id therefore says nothing without its block, while the
// names differ between the two blocks and can be looked up alone.
void addPreviewParams(ParamBlockDesc2& b, TorvaneDefaultsMax& defaults) {
    b.AddParam(27, u"prv_temperature", TYPE_BOOL, 0, 0, p_default,
               defaults.getInt("prv_temperature", 1), p_ui, 5, TYPE_SINGLECHEKBOX, 1040, p_end);
    // The lower and upper temperature thresholds, 1000 and 10000 unless the holder has other
    // values. The ranges allow negative numbers, and nothing in the description forces the first
    // to stay below the second.
    b.AddParam(44, u"prv_t_threshold", TYPE_FLOAT, 0, 0, p_default,
               defaults.getFloat("prv_t_threshold", 1000.0f), p_range, -100000.0f, 100000.0f, p_ui,
               5, TYPE_SPINNER, EDITTYPE_FLOAT, 1120, 1121, p_end);
    b.AddParam(156, u"prv_t_threshold2", TYPE_FLOAT, 0, 0, p_default,
               defaults.getFloat("prv_t_threshold2", 10000.0f), p_range, -100000.0f, 100000.0f,
               p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1132, 1133, p_end);
    b.AddParam(159, u"prv_plank_t", TYPE_BOOL, 0, 0, p_default, defaults.getInt("prv_plank_t", 1),
               p_ui, 5, TYPE_SINGLECHEKBOX, 1055, p_end);
    b.AddParam(157, u"prv_t_color", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.0f, 0.0f), p_ui, 5,
               TYPE_COLORSWATCH, 1053, p_end);
    // Only this second colour asks the holder; the first one above is always black by default. The
    // fallback is pure blue.
    b.AddParam(158, u"prv_t_color2", TYPE_POINT3, 0, 0, p_default,
               holderPoint(defaults, "prv_t_color2", 0.0f, 0.0f, 1.0f), p_ui, 5, TYPE_COLORSWATCH,
               1054, p_end);
    b.AddParam(28, u"prv_smoke", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1042, p_end);
    b.AddParam(30, u"prv_smoke_color", TYPE_POINT3, 0, 0, p_default, Point3(0.2f, 0.2f, 0.2f), p_ui,
               5, TYPE_COLORSWATCH, 1043, p_end);
    b.AddParam(161, u"prv_smoke_color2", TYPE_POINT3, 0, 0, p_default, Point3(0.8f, 0.8f, 0.8f),
               p_ui, 5, TYPE_COLORSWATCH, 1056, p_end);
    b.AddParam(33, u"prv_smoke_threshold", TYPE_FLOAT, 0, 0, p_default, 0.001f, p_range, -10000.0f,
               10000.0f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1122, 1123, p_end);
    b.AddParam(160, u"prv_smoke_threshold2", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, -10000.0f,
               10000.0f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1134, 1135, p_end);
    b.AddParam(47, u"prv_uvw", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX, 1044,
               p_end);
    b.AddParam(34, u"prv_uvw_threshold", TYPE_FLOAT, 0, 0, p_default, 0.01f, p_range, 0.0f,
               1000000.0f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1124, 1125, p_end);
    b.AddParam(164, u"prv_uvw_threshold2", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, 0.0f,
               10000000.0f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1136, 1137, p_end);
    // Also read by BaseObjMax::GetWorldBoundBox, which enlarges the box by 4 units on every side
    // while this is on.
    b.AddParam(46, u"prv_velocity", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1046, p_end);
    b.AddParam(32, u"prv_v_color", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.0f, 0.0f), p_ui, 5,
               TYPE_COLORSWATCH, 1047, p_end);
    b.AddParam(167, u"prv_v_color2", TYPE_POINT3, 0, 0, p_default, Point3(0.5f, 0.0f, 0.5f), p_ui,
               5, TYPE_COLORSWATCH, 1059, p_end);
    b.AddParam(45, u"prv_v_threshold", TYPE_FLOAT, 0, 0, p_default, 10.0f, p_range, 0.0f, 10000.0f,
               p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1126, 1127, p_end);
    b.AddParam(166, u"prv_v_threshold2", TYPE_FLOAT, 0, 0, p_default, 1000.0f, p_range, 0.0f,
               1e+20f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1140, 1141, p_end);
    b.AddParam(48, u"prv_viscosity", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1483, p_end);
    b.AddParam(49, u"prv_visc_color1", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.0f, 0.0f), p_ui,
               5, TYPE_COLORSWATCH, 1051, p_end);
    b.AddParam(50, u"prv_visc_color2", TYPE_POINT3, 0, 0, p_default, Point3(1.0f, 0.25f, 0.0f),
               p_ui, 5, TYPE_COLORSWATCH, 1065, p_end);
    b.AddParam(51, u"prv_visc_threshold1", TYPE_FLOAT, 0, 0, p_default, 0.0f, p_range, 0.0f, 1.0f,
               p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1130, 1131, p_end);
    b.AddParam(52, u"prv_visc_threshold2", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, 0.0f, 1.0f,
               p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1494, 1495, p_end);
    b.AddParam(189, u"prv_foam", TYPE_BOOL, 0, 0, p_end);
    b.AddParam(191, u"prv_foam_color", TYPE_POINT3, 0, 0, p_end);
    b.AddParam(190, u"prv_splashes", TYPE_BOOL, 0, 0, p_end);
    b.AddParam(192, u"prv_splashes_color", TYPE_POINT3, 0, 0, p_end);
    b.AddParam(213, u"prv_particles", TYPE_BOOL, 0, 0, p_default,
               defaults.getInt("prv_particles", 1), p_ui, 5, TYPE_SINGLECHEKBOX, 1060, p_end);
    // Starts a set of tables, with no entries at first, next to single parameters whose names end
    // in _face. The _face ones carry the controls, and the table of the same name without that
    // ending holds the values as a list. Types match within a pair, for example a bool with a bool
    // table.
    b.AddParam(212, u"prv_prt_name", TYPE_STRING_TAB, 0, 0x1000, 0, p_end);
    b.AddParam(206, u"show_prt_face", TYPE_BOOL, 0, 0, p_ui, 5, TYPE_SINGLECHEKBOX, 1066, p_end);
    b.AddParam(209, u"show_prt", TYPE_BOOL_TAB, 0, 0x1000, 0, p_end);
    b.AddParam(207, u"prv_prt_color_face", TYPE_POINT3, 0, 0, p_ui, 5, TYPE_COLORSWATCH, 1067,
               p_end);
    b.AddParam(210, u"prv_prt_color", TYPE_POINT3_TAB, 0, 0x1000, 0, p_end);
    b.AddParam(444, u"prv_prt_awspeed_face", TYPE_BOOL, 0, 0, p_ui, 5, TYPE_SINGLECHEKBOX, 1464,
               p_end);
    b.AddParam(445, u"prv_prt_awspeed", TYPE_BOOL_TAB, 0, 0x1000, 0, p_end);
    b.AddParam(208, u"prv_prt_wspeed_face", TYPE_FLOAT, 0, 0, p_range, 0.0f, 100000.0f, p_ui, 5,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1150, 1151, p_end);
    b.AddParam(211, u"prv_prt_wspeed", TYPE_FLOAT_TAB, 0, 0x1000, 0, p_end);
    // The values do not follow the order of the items: speed is 1, particle channel 3 is 3, size
    // is 2 and viscosity is 17. The default 1 is speed.
    b.AddParam(204, u"prv_prt_colscale_chan_face", TYPE_INT, 0, 0, p_default, 1, p_ui, 5,
               TYPE_INT_COMBOBOX, 1309, 4, Item::Speed, Item::ParticleChannel3, Item::Size,
               Item::Viscosity, p_vals, 1, 3, 2, 17, p_end);
    b.AddParam(205, u"prv_prt_colscale_chan", TYPE_INT_TAB, 0, 0x1000, 0, p_end);
    // Enables the axis and the level of the section, which are the two parameters that follow.
    b.AddParam(419, u"prv_sect", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1057, p_enable_ctrls, 2, 420, 421, p_end);
    b.AddParam(420, u"prv_sect_axis", TYPE_INT, 0, 0, p_default, 0, p_ui, 5, TYPE_INT_COMBOBOX,
               1261, 3, Item::XAxis, Item::YAxis, Item::ZAxis, p_end);
    // The trailing 1.0 is the spinner step, so one click moves the section by one. Negative levels
    // can be entered.
    b.AddParam(421, u"prv_sect_lvl", TYPE_INT, 0, 0, p_default, 0, p_range, -100000, 100000, p_ui,
               5, TYPE_SPINNER, EDITTYPE_INT, 1142, 1143, 1.0f, p_end);
    b.AddParam(406, u"prv_dwnsmp", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 100, p_ui, 5,
               TYPE_SPINNER, EDITTYPE_INT, 1128, 1129, p_end);
    b.AddParam(122, u"prv_reduct", TYPE_FLOAT, 0, 0, p_default, 100.0f, p_end);
    b.AddParam(124, u"prv_autoreduct", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5,
               TYPE_SINGLECHEKBOX, 1072, p_end);
    b.AddParam(123, u"prv_avonly", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1049, p_end);
    b.AddParam(170, u"prv_and", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1061, p_end);
    b.AddParam(443, u"prv_autorange", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1045, p_end);
    b.AddParam(26, u"show_only_sel", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1041, p_end);
    b.AddParam(119, u"gridcells", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1048, p_end);
    // On by default and read by BaseObjMax::HitTest: with it off, the container is drawn for
    // picking with zero size, so the grid cannot be picked by its outline. It also enables
    // "gridcells".
    b.AddParam(264, u"showgrid", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1070, p_enable_ctrls, 1, 119, p_end);
    // When on, BaseObjMax::HitTest adds the base class's mesh test, so a click on the mesh selects
    // the grid as well as one on the container.
    b.AddParam(273, u"showmesh", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1071, p_end);
    b.AddParam(81, u"iemode", TYPE_INT, 0, 0, p_default, 1, p_end);
    b.AddParam(82, u"ielist", TYPE_INODE_TAB, 0, 0x1000, 0, p_end);
    b.AddParam(130, u"exclhidden", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    b.AddParam(425, u"dontask", TYPE_INT, 0, 0, p_default, 0, p_end);
    b.AddParam(427, u"dontshow", TYPE_INT_TAB, 0, 0x1000, 0, p_end);
    // The literal has to equal kGridDataVersion, which is also 53. New objects take it from here,
    // while updateNodeVersion writes the constant into this parameter for loaded ones, so raise
    // both together.
    b.AddParam(511, u"version", TYPE_INT, 0, 0, p_default, 53, p_end);
    // Only 0 and 2 are offered: always, and do not preview caches. The value 1 has no item, so
    // code should compare with the two values and not treat this as a switch.
    b.AddParam(452, u"prv_read_cache", TYPE_INT, 0, 0, p_default, 0, p_ui, 5, TYPE_INT_COMBOBOX,
               1308, 2, Item::Always, Item::DonTPreviewCaches, p_vals, 0, 2, p_end);
    b.AddParam(374, u"exportas", TYPE_INT, 0, 0, p_default, 0, p_ui, 19, TYPE_INT_COMBOBOX, 1420, 3,
               Item::Disabled, Item::Particles, Item::Mesh, p_end);
}

// Continues the preview block after addPreviewParams, with fuel and GPU settings on the same map
// 5. It takes no holder, so all its defaults are fixed here. New ids must be checked against both
// functions.
void addPreviewFuelGpuParams(ParamBlockDesc2& b) {
    b.AddParam(141, u"prv_fuel", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1050, p_end);
    b.AddParam(143, u"prv_fuel_color", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.0f, 0.0f), p_ui,
               5, TYPE_COLORSWATCH, 1051, p_end);
    b.AddParam(163, u"prv_fuel_color2", TYPE_POINT3, 0, 0, p_default, Point3(1.0f, 1.0f, 0.0f),
               p_ui, 5, TYPE_COLORSWATCH, 1058, p_end);
    b.AddParam(142, u"prv_fuel_threshold", TYPE_FLOAT, 0, 0, p_default, 0.01f, p_range, -10000.0f,
               10000.0f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1130, 1131, p_end);
    b.AddParam(162, u"prv_fuel_threshold2", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, -10000.0f,
               10000.0f, p_ui, 5, TYPE_SPINNER, EDITTYPE_FLOAT, 1138, 1139, p_end);
    // Enables the lighting switch 214 and the ambient colour 216. Since 214 lists 216 as well, the
    // ambient colour depends on two checkboxes. Both counts must follow any change to these lists.
    b.AddParam(432, u"gpu_viewport", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1073, p_enabled, TRUE, p_enable_ctrls, 2, 216, 214, p_end);
    b.AddParam(147, u"prv_gpu_color", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.0f, 0.0f), p_ui,
               5, TYPE_COLORSWATCH, 1052, p_end);
    b.AddParam(214, u"gpu_lighting", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1068, p_enable_ctrls, 1, 216, p_end);
    b.AddParam(215, u"gpu_lightnode", TYPE_INODE, 0, 0, p_end);
    b.AddParam(437, u"gpu_lightnodes", TYPE_INODE_TAB, 0, 0x1000, 0, p_end);
    b.AddParam(438, u"gpu_light_incl", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    b.AddParam(216, u"gpu_ambient", TYPE_POINT3, 0, 0, p_default, Point3(0.0f, 0.0f, 0.0f), p_ui, 5,
               TYPE_COLORSWATCH, 1069, p_end);
    b.AddParam(217, u"gpudown", TYPE_INT, 0, 0, p_default, 1, p_end);
    b.AddParam(224, u"gpu_save", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1080, p_end);
    b.AddParam(225, u"gpu_img_rend_sz", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 5,
               TYPE_SINGLECHEKBOX, 1081, p_end);
    b.AddParam(263, u"gpu_alpha", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 5, TYPE_SINGLECHEKBOX,
               1224, p_end);
    // The range starts at 0.01, so a gamma of 0 cannot be entered and its reciprocal stays finite.
    b.AddParam(262, u"gpu_gamma", TYPE_FLOAT, 0, 0, p_default, 2.2f, p_range, 0.01f, 10.0f, p_ui, 5,
               TYPE_SPINNER, EDITTYPE_FLOAT, 1144, 1145, p_end);
    // The first and last frame use interleaved control ids: the edit fields are 1146 and 1147, the
    // spinners 1148 and 1149. The two limits are independent, so the end can be set before the
    // start.
    b.AddParam(402, u"gpu_save_from", TYPE_INT, 0, 0, p_default, 0, p_range, -10000, 10000, p_ui, 5,
               TYPE_SPINNER, EDITTYPE_INT, 1146, 1148, 1.0f, p_end);
    b.AddParam(403, u"gpu_save_to", TYPE_INT, 0, 0, p_default, 0, p_range, -10000, 10000, p_ui, 5,
               TYPE_SPINNER, EDITTYPE_INT, 1147, 1149, 1.0f, p_end);
}
