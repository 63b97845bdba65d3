#include "fluid/grid/grid_params.h"

#include "fluid/grid/grid_strings.h"
#include "fluid/util/log_message.h"

#include <mutex>

using namespace GridStrings;

namespace {

constexpr int kBlockFlags = P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP; // 0x26
constexpr int kLegacy = 0x8000; // old scalars that only let old scenes load

} // namespace

void ParamChangeAccessor::Set(PB2Value&, ReferenceMaker*, ParamID, int, TimeValue) {}

KovaVolumeGridDescriptor::KovaVolumeGridDescriptor()
    : rendBlock(kRendBlockId, u"Rend PB", 0, this, kBlockFlags, 0,
                {{0, 108, 0, 0, nullptr},
                 {1, 109, 0, 0, nullptr},
                 {2, 112, 0, 0, nullptr},
                 {3, 111, 0, 0, nullptr},
                 {4, 119, 0, 0, nullptr}}),
      previewBlock(kPreviewBlockId, u"preview PB", 0, this, kBlockFlags, 2,
                   {{5, 1274, 0, 0, nullptr}}) {}

KovaVolumeGridDescriptor::~KovaVolumeGridDescriptor() = default;

void* KovaVolumeGridDescriptor::Create(BOOL) {
    static std::once_flag warned;
    std::call_once(warned, [] {
        TRNUtils::logMessage("[WARNING] KovaVolumeGrid: the object class is not built in\n");
    });
    return nullptr;
}

void KovaVolumeGridDescriptor::setMap0DlgProc(ParamBlockDesc2* block, ParamMap2UserDlgProc* proc) {
    SetUserDlgProc(block, 0, proc);
}

KovaVolumeGridDescriptor* getVolumeGridClassDesc() {
    static KovaVolumeGridDescriptor* const descriptor = [] {
        static KovaVolumeGridDescriptor d;
        TorvaneDefaultsMax defaults;
        addRenderParams(d.rendBlock, defaults);
        addEmptyGridParams(d.rendBlock);
        addPreviewParams(d.previewBlock, defaults);
        addPreviewFuelGpuParams(d.previewBlock);
        return &d;
    }();
    return descriptor;
}

void addRenderParams(ParamBlockDesc2& b, TorvaneDefaultsMax& defaults) {
    // Marching, sources, opacity, legacy scalars.
    b.AddParam(35, u"rendstep", TYPE_INT, 0, 0, p_default, 90, p_range, 1, 10000, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_INT, 1048, 1049, p_end);
    b.AddParam(442, u"rendshadstep", TYPE_INT, 0, 0, p_default, 200, p_range, 1, 10000, p_ui, 0,
               TYPE_SPINNER, EDITTYPE_INT, 1062, 1066, p_end);
    b.AddParam(25, u"softb", TYPE_FLOAT, P_ANIMATABLE, SoftBoundaries, p_end);
    b.AddParam(26, u"borderFade", TYPE_WORLD, P_ANIMATABLE, BorderOpacityFade, p_default, 0.0f,
               p_range, 0.0f, 10000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_UNIVERSE, 1560, 1561,
               p_end);
    b.AddParam(36, u"sampler", TYPE_INT, 0, 0, p_default, defaults.getInt("sampler", 1), p_ui, 0,
               TYPE_INT_COMBOBOX, 1094, 3, ItemBox, ItemLinear, ItemSpherical, p_end);
    b.AddParam(30, u"simple_color", TYPE_POINT3, P_ANIMATABLE, ConstantColor, p_default,
               Point3(0.2f, 0.2f, 0.2f), p_ui, 2, TYPE_COLORSWATCH, 1116, p_end);
    b.AddParam(49, u"earg", TYPE_INT, 0, 0, p_default, 1, p_ui, 1, TYPE_INT_COMBOBOX, 1089, 7,
               ItemDisabled, ItemTemperature, ItemSmoke, ItemSpeed, ItemTextureMap, ItemRGB,
               ItemFuel, p_vals, 0, 1, 2, 3, 4, 5, 10, p_end);
    b.AddParam(50, u"darg", TYPE_INT, 0, 0, p_default, 5, p_ui, 2, TYPE_INT_COMBOBOX, 1089, 8,
               ItemDisabled, ItemTemperature, ItemSmoke, ItemSpeed, ItemTextureMap,
               ItemConstantColor, ItemRGB, ItemFuel, p_vals, 0, 1, 2, 3, 4, 5, 6, 10, p_end);
    b.AddParam(51, u"targ", TYPE_INT, 0, 0, p_default, 0, p_ui, 3, TYPE_INT_COMBOBOX, 1089, 6,
               ItemSimpleSmoke, ItemTemperature, ItemSmoke, ItemSpeed, ItemTextureMap, ItemFuel,
               p_vals, 0, 1, 2, 3, 4, 10, p_end);
    b.AddParam(68, u"smoketransp", TYPE_FLOAT, P_ANIMATABLE, SmokeTransparency, p_default, 0.5f,
               p_range, 0.0f, 1.0f, p_ui, 3, TYPE_SPINNER, EDITTYPE_FLOAT, 1081, 1082, p_end);
    b.AddParam(67, u"alphaunitscale", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 3, TYPE_SINGLECHEKBOX,
               1167, p_end);
    b.AddParam(66, u"basedensityscale", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_end);
    b.AddParam(65, u"optvolpass", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 3, TYPE_SINGLECHEKBOX,
               1168, p_end);
    b.AddParam(406, u"usrchmap", TYPE_STRING, 0, 0, p_default, defaults.getString("usrchmap", u""),
               p_end);
    b.AddParam(20, u"stoptransp", TYPE_FLOAT, P_ANIMATABLE, StopTransp, p_default, 0.999f, p_range,
               0.0f, 1.0f, p_end);
    b.AddParam(14, u"skiptransp", TYPE_FLOAT, P_ANIMATABLE, SkipTransp, p_default, 0.001f, p_range,
               0.0f, 1.0f, p_ui, 3, TYPE_SPINNER, EDITTYPE_FLOAT, 1121, 1057, p_end);
    b.AddParam(108, u"ex", TYPE_FLOAT, kLegacy, 0, p_end);
    b.AddParam(109, u"ey", TYPE_FLOAT, kLegacy, 0, p_end);
    b.AddParam(110, u"tx", TYPE_FLOAT, kLegacy, 0, p_end);
    b.AddParam(111, u"ty", TYPE_FLOAT, kLegacy, 0, p_end);
}

void addEmptyGridParams(ParamBlockDesc2&) {}

void addPreviewParams(ParamBlockDesc2&, TorvaneDefaultsMax&) {}

void addPreviewFuelGpuParams(ParamBlockDesc2&) {}
