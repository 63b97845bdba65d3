// The module's start-up: everything module-wide is made here, in one translation unit, so that
// construction follows the order of declaration (and destruction at unload the reverse): the
// preview cache and the axis-flip matrix, the module handle and resources, the create-mouse
// callback, the light-select record of the render side, the class descriptor and last the block
// descriptor, which registers with the class descriptor.
#include "platform/host/module_globals.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/window.h"
#include "scene/alembic/alembic_mesh_file.h"
#include "scene/sceneobject/kova_scene_object.h"
#include "scene/sceneobject/kova_scene_rollouts.h"
#include "scene/sceneobject/light_select.h"

// C linkage keeps the names unmangled, as dlsym looks them up, and default visibility keeps them
// in the dynamic symbol table even where the build hides symbols.
#define KOVA_SCENE_EXPORT extern "C" __attribute__((visibility("default")))

namespace KovaScene {
namespace {

// First made, last gone: the cache deletes the preview scenes it still holds after the
// descriptors are gone.
KUtils::Kvscene::Preview::KvscenePreviewCache thePreviewCache;

// The first three rows are the images of the x, y and z axes, and the last holds no translation: x
// stays, y goes to z and z to minus y. Multiplied as a row vector, (1, 2, 3) becomes (1, -3, 2).
// ValidateFlags comes after the last SetRow, when the matrix has its final content.
Matrix3 makeAxisFlip() {
    Matrix3 m;
    m.SetRow(0, Point3(1, 0, 0));
    m.SetRow(1, Point3(0, 0, 1));
    m.SetRow(2, Point3(0, -1, 0));
    m.SetRow(3, Point3(0, 0, 0));
    m.ValidateFlags();
    return m;
}
const Matrix3 theAxisFlip = makeAxisFlip();

KovaOS::HINSTANCE osHandle(HINSTANCE handle) {
    return reinterpret_cast<KovaOS::HINSTANCE>(handle);
}

// The address of a function in this module is enough to find the module it lies in, so the handle
// is there during static construction, before any entry point is called. It has to be declared
// above the resources, which register under it.
const HINSTANCE theModuleHandle =
    static_cast<HINSTANCE>(KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&osHandle)));

// The string table and the three dialogs, registered under the module's handle while it is
// loaded.
struct Resources {
    // Built inside dlopen, where a throw would end the process: a failure is noted instead and
    // the loader refuses the module.
    Resources() {
        try {
            registerAll();
        } catch (...) {
            KovaHost::noteFailedStaticConstruction();
        }
    }
    static void registerAll() {
        const KovaOS::HINSTANCE module = osHandle(theModuleHandle);
        // The ids tie these texts to their users: 1 is read by LibDescription, 2 and 3 title the
        // two rollouts, 4 to 6 fill the flip-axis list, 201 to 204 the playback list, 205 and 206
        // the load list. Renumbering one means changing its user too.
        KovaOS::registerStrings(module, {{1, u"KovaScene: imports Kova scene files"},
                                         {2, u"Parameters"},
                                         {3, u"Viewport preview"},
                                         {4, u"None"},
                                         {5, u"Auto"},
                                         {6, u"Flip"},
                                         {201, u"Play once"},
                                         {202, u"Loop"},
                                         {203, u"Still"},
                                         {204, u"Ping-pong"},
                                         {205, u"All"},
                                         {206, u"Geometry only"}});
        using K = KovaOS::ControlKind;
        // The rollout for map 0. declareParams binds parameters to these controls by id, so an id
        // changed here has to change there. The buttons 1419, 1420 and 1421 are bound to no
        // parameter.
        KovaOS::registerDialog(module, {101,
                                        108,
                                        275,
                                        true,
                                        u"",
                                        {{1131, K::CheckBox, 2, 7, 102, 9, u"On"},
                                         {1003, K::Static, 3, 22, 51, 10, u"File (.kvscene):"},
                                         {1419, K::Button, 60, 21, 46, 12, u"Browse"},
                                         {1106, K::CustomEdit, 2, 35, 104, 12, u""},
                                         {20357, K::Static, 3, 53, 33, 9, u"Load:"},
                                         {1130, K::DropDown, 54, 52, 51, 129, u""},
                                         {20356, K::Static, 3, 67, 33, 9, u"Flip axis:"},
                                         {1129, K::DropDown, 54, 66, 51, 129, u""},
                                         {1000, K::CheckBox, 2, 80, 102, 9, u"Add lights"},
                                         {20345, K::GroupBox, 2, 95, 104, 100, u"Animation"},
                                         {1001, K::CheckBox, 5, 106, 95, 9, u"Override"},
                                         {20344, K::Static, 6, 121, 33, 9, u"Playback:"},
                                         {999, K::DropDown, 42, 120, 60, 129, u""},
                                         {20359, K::Static, 10, 140, 44, 10, u"Start:"},
                                         {20353, K::CustomEdit, 59, 139, 31, 10, u""},
                                         {20354, K::Spinner, 93, 139, 7, 10, u""},
                                         {20358, K::Static, 10, 152, 44, 10, u"Length:"},
                                         {20351, K::CustomEdit, 59, 152, 31, 10, u""},
                                         {20352, K::Spinner, 93, 152, 7, 10, u""},
                                         {20347, K::Static, 19, 165, 35, 10, u"Offset:"},
                                         {20343, K::CustomEdit, 59, 165, 31, 10, u""},
                                         {20346, K::Spinner, 93, 165, 7, 10, u""},
                                         {20348, K::Static, 24, 178, 30, 10, u"Speed:"},
                                         {20349, K::CustomEdit, 59, 178, 31, 10, u""},
                                         {20350, K::Spinner, 93, 178, 7, 10, u""},
                                         {20355, K::GroupBox, 2, 200, 104, 73, u"Overrides"},
                                         {1002, K::CheckBox, 5, 210, 91, 9, u"Use overrides"},
                                         {1004, K::Static, 7, 226, 70, 10, u"File (.kvscene):"},
                                         {1420, K::Button, 82, 224, 22, 12, u"..."},
                                         {1107, K::CustomEdit, 5, 239, 98, 12, u""},
                                         {1421, K::Button, 6, 256, 96, 12, u"Edit snippet"}}});
        KovaOS::registerDialog(module, {103,
                                        108,
                                        38,
                                        true,
                                        u"",
                                        {{1008, K::CheckBox, 2, 7, 102, 9, u"Draw lights"},
                                         {1009, K::CheckBox, 2, 21, 102, 9, u"Draw hair"}}});
        // Built apart from the dialog call because multiline is set as a field after construction.
        // The edit box leaves a margin of 7 on each side: 7 + 447 + 7 = 461 wide and 7 + 318 + 7 =
        // 332 high, the size of the dialog.
        KovaOS::ControlTemplate editor{20360, K::Edit, 7, 7, 447, 318, u""};
        editor.multiline = true;
        KovaOS::registerDialog(module, {102, 461, 332, false, u"Snippet editor", {editor}});
    }
    // Runs at unload, while theModuleHandle, declared earlier, is still there.
    ~Resources() { KovaOS::unregisterResources(osHandle(theModuleHandle)); }
};
const Resources resources;

KovaSceneGeomObjectCreateCallBack createCallBack;

LightSelectInfo lightSelectInfo;

KovaSceneClassDesc classDesc;

// One block shown in two rollouts: map 0 uses dialog 101 with string 2 as its title, map 1 uses
// dialog 103 with string 3. The number after p_ui in an AddParam call picks the map.
ParamBlockDesc2 paramsDesc(0, u"KovaSceneParams", 0, &classDesc,
                           P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP, 0,
                           {{0, 101, 2, 0, nullptr}, {1, 103, 3, 0, nullptr}});

// Each call gives a parameter's id, name and type and then tagged settings up to p_end. The result
// carries no information: it lets the constant below run the function during static construction.
bool declareParams() {
    auto& d = paramsDesc;
    d.AddParam(pb_enabled, u"enabled", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 0,
               TYPE_SINGLECHECKBOX, 1131, p_end);
    d.AddParam(pb_scenefilePath, u"scenefilePath", TYPE_FILENAME, 0, 0, p_default, u"",
               p_assetTypeID, SCENE_FILE_ASSET_TYPE, p_ui, 0, TYPE_EDITBOX, 1106, p_end);
    // After the control id come the number of items, their string ids and then, under p_vals, the
    // stored value for each in the same order: None 0, Auto 1, Flip 2. The default of 1 shows
    // Auto.
    d.AddParam(pb_flipAxis, u"flipAxis", TYPE_INT, 0, 0, p_default, 1, p_range, 0, 3, p_ui, 0,
               TYPE_INT_COMBOBOX, 1129, 3, 4, 5, 6, p_vals, 0, 1, 2, p_end);
    // The check box starts disabled, so it can't be ticked until other code enables it.
    d.AddParam(pb_addLights, u"addLights", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 0,
               TYPE_SINGLECHECKBOX, 1000, p_enabled, FALSE, p_end);
    d.AddParam(pb_useAnimOverrides, u"useAnimOverrides", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, 0,
               TYPE_SINGLECHECKBOX, 1001, p_end);
    // The strings stand out of numeric order, and the values go by position: Loop 0, Play once 1,
    // Ping-pong 2, Still 3. Reordering one list without the other changes what a stored number
    // means.
    d.AddParam(pb_animType, u"animType", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 4, p_ui, 0,
               TYPE_INT_COMBOBOX, 999, 4, 202, 201, 204, 203, p_vals, 0, 1, 2, 3, p_end);
    // A spinner parameter names two controls, the edit field and then the arrows, followed by the
    // step: here 20349, 20350 and 0.1.
    d.AddParam(pb_animSpeed, u"animSpeed", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_range, -100000.0f,
               100000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 20349, 20350, 0.1f, p_end);
    d.AddParam(pb_animOffset, u"animOffset", TYPE_FLOAT, 0, 0, p_default, 0.0f, p_range, -100000.0f,
               100000.0f, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 20343, 20346, 1.0f, p_end);
    d.AddParam(pb_animStart, u"animStart", TYPE_INT, 0, 0, p_default, 1, p_range, -100000, 100000,
               p_ui, 0, TYPE_SPINNER, EDITTYPE_INT, 20353, 20354, 1.0f, p_end);
    d.AddParam(pb_animLength, u"animLength", TYPE_INT, 0, 0, p_default, 100, p_range, -100000,
               100000, p_ui, 0, TYPE_SPINNER, EDITTYPE_INT, 20351, 20352, 1.0f, p_end);
    d.AddParam(pb_useSceneOverrides, u"useSceneOverrides", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui,
               0, TYPE_SINGLECHECKBOX, 1002, p_end);
    d.AddParam(pb_overrideFilePath, u"overrideFilePath", TYPE_FILENAME, 0, 0, p_default, u"",
               p_assetTypeID, SCENE_FILE_ASSET_TYPE, p_ui, 0, TYPE_EDITBOX, 1107, p_end);
    // Without p_ui, no rollout control is bound to this text.
    d.AddParam(pb_overrideSnippet, u"overrideSnippet", TYPE_STRING, 0, 0, p_default, u"", p_end);
    d.AddParam(pb_drawLights, u"drawLights", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 1,
               TYPE_SINGLECHECKBOX, 1008, p_enabled, TRUE, p_end);
    d.AddParam(pb_drawHair, u"drawHair", TYPE_BOOL, 0, 0, p_default, TRUE, p_ui, 1,
               TYPE_SINGLECHECKBOX, 1009, p_end);
    d.AddParam(pb_loadMode, u"loadMode", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 2, p_ui, 0,
               TYPE_INT_COMBOBOX, 1130, 2, 205, 206, p_vals, 0, 1, p_end);
    return true;
}
// Standing below paramsDesc guarantees that the descriptor is constructed before parameters are
// added to it.
const bool paramsDeclared = declareParams();

// Proxies named by .abc paths open through the Alembic reader from the module's start.
const bool alembicReaderRegistered = (KUtils::registerAlembicMeshFiles(), true);

// The description, loaded once into a module-wide buffer.
char16_t descriptionBuffer[256];

} // namespace

// The accessors from here on let other translation units reach the objects above. A static
// initialiser in another unit must not use them: the order between units is not fixed, so the
// object may not be built yet.
KUtils::Kvscene::Preview::KvscenePreviewCache& previewCache() {
    return thePreviewCache;
}

const Matrix3& axisFlipMatrix() {
    return theAxisFlip;
}

KovaSceneClassDesc& kovaSceneClassDesc() {
    return classDesc;
}

ParamBlockDesc2& kovaSceneParamsDesc() {
    return paramsDesc;
}

HINSTANCE moduleHandle() {
    return theModuleHandle;
}

KovaSceneGeomObjectCreateCallBack& kovaSceneCreateCallBack() {
    return createCallBack;
}

LightSelectInfo& LightSelectInfo::instance() {
    return lightSelectInfo;
}

} // namespace KovaScene

// The pointer leads into the module's own buffer, so it is good only while the module stays
// loaded, and each call reads the string into that buffer again. Null means that there is no
// handle or no string 1.
KOVA_SCENE_EXPORT const MCHAR* LibDescription() {
    using namespace KovaScene;
    if (!theModuleHandle) {
        return nullptr;
    }
    if (KovaOS::loadString(osHandle(theModuleHandle), 1, descriptionBuffer, 256) <= 0) {
        return nullptr;
    }
    return descriptionBuffer;
}

KOVA_SCENE_EXPORT int LibNumberClasses() {
    return 1;
}

// Any index but 0, negative ones included, gives null. The descriptor is a static object, so the
// caller must not delete it.
KOVA_SCENE_EXPORT ClassDesc* LibClassDesc(int i) {
    return i == 0 ? &KovaScene::kovaSceneClassDesc() : nullptr;
}

KOVA_SCENE_EXPORT ULONG LibVersion() {
    return 0x55F03700;
}
