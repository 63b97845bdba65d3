/*
 * Drives the rollout UI of the scene object: greying controls, picking scene files and editing the
 * override snippet in a separate window. The object's parameter block is the shared state; the
 * dialog procedure finds the object through it, and the file chooser and snippet editor write
 * results back to it. Each open snippet window has a heap record and an entry in the object's
 * editor list, both of which go when the window is destroyed. Placing a new object in a viewport
 * reuses the same file chooser.
 */
#include "scene/sceneobject/kova_scene_rollouts.h"

#include "core/text_encoding.h"
#include "platform/host/interface.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace KovaScene {
namespace {

// The file dialog's buffer, terminator included.
constexpr int kFileBufferSize = 512;

KovaOS::HWND osWindow(HWND hwnd) {
    return reinterpret_cast<KovaOS::HWND>(hwnd);
}

// Switches plain dialog items by resource id, for controls that are not reached through a
// parameter map's own Enable.
void enableItems(HWND dialog, std::initializer_list<int> ids, bool on) {
    for (const int id : ids) {
        KovaOS::enableWindow(KovaOS::getDlgItem(osWindow(dialog), id), on);
    }
}

std::string toUtf8(const MCHAR* text) {
    if (!text) {
        return std::string();
    }
    // The first call has no buffer and only measures; the second gets one extra character for the
    // terminator, which the resize then drops so that size() counts text alone.
    const int length = KUtils::wideToUtf8(text, nullptr, 0);
    std::string out(size_t(length) + 1, '\0');
    KUtils::wideToUtf8(text, out.data(), length + 1);
    out.resize(size_t(length));
    return out;
}

// What a snippet editor window holds.
struct SnippetEditorRecord {
    KovaSceneGeomObject* object;
    IParamBlock2* block;
    std::u16string title;
};

INT_PTR snippetEditorDlgProc(KovaOS::HWND hwnd, KovaOS::UINT msg, KovaOS::WPARAM wParam,
                             KovaOS::LPARAM lParam) {
    // Null for messages that arrive before WM_INITDIALOG has stored the pointer, and again after
    // WM_DESTROY has cleared it, hence the checks below.
    auto* record = reinterpret_cast<SnippetEditorRecord*>(
        KovaOS::getWindowLongPtr(hwnd, KovaOS::GWLP_USERDATA));
    switch (msg) {
    case KovaOS::WM_INITDIALOG: {
        // The creation parameter arrives only with this message, so it is saved in the window's
        // user data for later ones to find.
        record = reinterpret_cast<SnippetEditorRecord*>(lParam);
        KovaOS::setWindowLongPtr(hwnd, KovaOS::GWLP_USERDATA, lParam);
        KovaOS::setWindowText(hwnd, record->title);
        const MCHAR* snippet = record->block->GetStr(pb_overrideSnippet, 0);
        KovaOS::setDlgItemText(hwnd, IDC_SNIPPET_TEXT, snippet ? snippet : u"");
        GetCOREInterface()->DisableAccelerators();
        return 1;
    }
    case KovaOS::WM_SHOWWINDOW:
        // A start of -1 clears the selection, so the first key typed does not replace the whole
        // snippet.
        KovaOS::sendMessage(KovaOS::getDlgItem(hwnd, IDC_SNIPPET_TEXT), KovaOS::EM_SETSEL,
                            KovaOS::WPARAM(-1), 0);
        return 1;
    case KovaOS::WM_COMMAND: {
        const int code = KovaOS::hiWord(wParam);
        // The host's accelerators stay off while a control here has focus; otherwise typed letters
        // could fire host shortcuts instead of reaching the text.
        if (code == KovaOS::EN_SETFOCUS) {
            GetCOREInterface()->DisableAccelerators();
        } else if (code == KovaOS::EN_KILLFOCUS) {
            GetCOREInterface()->EnableAccelerators();
        } else if (code == KovaOS::EN_CHANGE && KovaOS::loWord(wParam) == IDC_SNIPPET_TEXT &&
                   record) {
            // Every edit goes straight into the parameter block, so closing the window has nothing
            // left to save.
            const std::u16string text =
                KovaOS::getWindowText(KovaOS::getDlgItem(hwnd, IDC_SNIPPET_TEXT));
            record->block->SetValue(pb_overrideSnippet, 0, text.c_str());
        }
        return 1;
    }
    case KovaOS::WM_CLOSE:
        KovaOS::endDialog(hwnd, 1);
        GetCOREInterface()->EnableAccelerators();
        return 1;
    case KovaOS::WM_DESTROY:
        // Closed by the user or destroyed with its object: the record goes with the window.
        if (record) {
            // The handle leaves the list before the record is freed, because the list is reached
            // through the record.
            auto& editors = record->object->snippetEditors();
            editors.erase(std::remove(editors.begin(), editors.end(), reinterpret_cast<HWND>(hwnd)),
                          editors.end());
            KovaOS::setWindowLongPtr(hwnd, KovaOS::GWLP_USERDATA, 0);
            delete record;
        }
        return 0;
    default:
        return 0;
    }
}

// Finds the handle of the node holding the object: the node answers the request.
class NodeName {
public:
    static std::u16string of(KovaSceneGeomObject* object) {
        // Passed by address inside the PartID argument for the node to fill in. If none does, it
        // stays 0; a lookup that finds no node gives an empty name, and the editor title then ends
        // in "[]".
        ULONG handle = 0;
        object->NotifyDependents(FOREVER, reinterpret_cast<PartID>(&handle),
                                 REFMSG_GET_NODE_HANDLE);
        INode* node = GetCOREInterface()->GetINodeByHandle(handle);
        const MCHAR* name = node ? node->GetName() : nullptr;
        return name ? std::u16string(name) : std::u16string();
    }
};

} // namespace

INT_PTR KovaSceneGeomObjectDlgProc::DlgProc(TimeValue, IParamMap2* map, HWND hWnd, UINT msg,
                                            WPARAM wParam, LPARAM) {
    // The cast relies on this procedure being attached only to maps whose block belongs to a
    // KovaSceneGeomObject. Without a map or block the object is null and the messages are ignored.
    KovaSceneGeomObject* object =
        map && map->GetParamBlock()
            ? static_cast<KovaSceneGeomObject*>(map->GetParamBlock()->GetOwner())
            : nullptr;
    if (msg == KovaOS::WM_INITDIALOG) {
        if (object) {
            updateControls(object);
        }
    } else if (msg == KovaOS::WM_COMMAND && KovaOS::hiWord(wParam) == KovaOS::BN_CLICKED &&
               object) {
        const int control = KovaOS::loWord(wParam);
        if (control == IDC_BROWSE_SCENE) {
            chooseFile(object, pb_scenefilePath);
        } else if (control == IDC_BROWSE_OVERRIDE) {
            chooseFile(object, pb_overrideFilePath);
        } else if (control == IDC_EDIT_SNIPPET) {
            openSnippetEditor(object, reinterpret_cast<HWND>(
                                          KovaOS::getDlgItem(osWindow(hWnd), IDC_EDIT_SNIPPET)));
        }
    }
    return 0;
}

// Greys controls from the current parameter values. It returns early until both the main map (0)
// and the preview map (1) have windows, since it sets controls in both.
void updateControls(KovaSceneGeomObject* object) {
    IParamBlock2* block = object ? object->pblock2 : nullptr;
    if (!block) {
        return;
    }
    IParamMap2* main = block->GetMap(0);
    IParamMap2* preview = block->GetMap(1);
    if (!main || !preview || !main->GetHWnd() || !preview->GetHWnd()) {
        return;
    }
    // Each flag narrows the one before. With pb_enabled 1 and pb_loadMode 1, on is true but full
    // is false, so lights, animation and overrides are greyed even if their own boxes are ticked,
    // while the path and load mode stay usable.
    const bool on = block->GetInt(pb_enabled, 0) != 0;
    const bool full = on && block->GetInt(pb_loadMode, 0) == 0;
    const bool lights = full && block->GetInt(pb_addLights, 0) != 0;
    const bool anim = full && block->GetInt(pb_useAnimOverrides, 0) != 0;
    const bool overrides = full && block->GetInt(pb_useSceneOverrides, 0) != 0;
    const HWND dialog = main->GetHWnd();

    for (const ParamID id : {pb_scenefilePath, pb_flipAxis, pb_loadMode}) {
        main->Enable(id, on);
    }
    enableItems(dialog, {1003, 20357, 20356, 1106, 1419}, on);
    for (const ParamID id : {pb_addLights, pb_useAnimOverrides, pb_useSceneOverrides}) {
        main->Enable(id, full);
    }
    enableItems(dialog, {20345, 20355}, full);
    for (const ParamID id :
         {pb_animType, pb_animSpeed, pb_animLength, pb_animOffset, pb_animStart}) {
        main->Enable(id, anim);
    }
    enableItems(dialog, {20344, 20348, 20358, 20347, 20359}, anim);
    main->Enable(pb_overrideFilePath, overrides);
    enableItems(dialog, {1004, 1107, 1420, 1421}, overrides);
    preview->Enable(pb_drawLights, lights);
    preview->Enable(pb_drawHair, on);
}

// Runs the open dialog and stores the choice in parameter id, which is either the scene or the
// override path. Cancelling leaves the parameter as it was.
void chooseFile(KovaSceneGeomObject* object, ParamID id) {
    if (!object || !object->pblock2) {
        return;
    }
    IParamBlock2* block = object->pblock2;
    char16_t file[kFileBufferSize] = {};
    const std::string current = toUtf8(block->GetStr(id, 0));
    // A current value containing '<' or '#' is not offered as a starting name; the buffer stays
    // empty.
    if (current.find_first_of("<#") == std::string::npos) {
        // The dialog reads a terminated name: at most 511 characters of it.
        KUtils::utf8ToWide(current.c_str(), file, kFileBufferSize - 1);
        file[kFileBufferSize - 1] = 0;
    }
    // Pairs of label and pattern, each ended by a null. The list ends at a double null, made of
    // the last written \0 and the literal's own terminator.
    static const char16_t filter[] = u"Kova Scene File (*.kvscene)\0*.kvscene\0"
                                     u"All files(*.*)\0*.*\0";
    KovaOS::OpenFileName ofn;
    ofn.owner = osWindow(GetCOREInterface()->GetMainWindow());
    ofn.filter = filter;
    ofn.filterIndex = 1;
    // The buffer works both ways: it supplies the initial name and receives the chosen one.
    ofn.file = file;
    ofn.maxFile = kFileBufferSize;
    ofn.title = u"Choose Kova Scene File";
    ofn.defExt = u"kvscene";
    ofn.flags = 0;
    const bool confirmed = KovaOS::getOpenFileName(&ofn);
    file[kFileBufferSize - 1] = 0;
    MSTR chosen(file);
    IFileResolutionManager::GetInstance()->MakeRelativePath(chosen);
    if (!confirmed) {
        return;
    }
    block->SetValue(id, 0, chosen.data());
    if (IParamMap2* map = block->GetMap(0)) {
        // Makes the path control show the new value.
        map->Invalidate(id);
    }
}

// Opens a modeless editor and returns its handle, or null if there is no block or creation fails.
// Each call makes a new window, so one object may have several.
HWND openSnippetEditor(KovaSceneGeomObject* object, HWND parent) {
    IParamBlock2* block = object ? object->GetParamBlockByID(0) : nullptr;
    if (!block) {
        return nullptr;
    }
    std::u16string title = u"KovaScene Snippet Editor [" + NodeName::of(object) + u"]";
    // A title of at most 511 characters, as the window layer's fixed buffers take it.
    if (title.size() > size_t(kFileBufferSize - 1)) {
        title.resize(size_t(kFileBufferSize - 1));
    }
    auto* record = new SnippetEditorRecord{object, block, std::move(title)};
    KovaOS::HWND window = KovaOS::createDialogParam(
        reinterpret_cast<KovaOS::HINSTANCE>(moduleHandle()), IDD_SNIPPET_EDITOR, osWindow(parent),
        snippetEditorDlgProc, reinterpret_cast<KovaOS::LPARAM>(record));
    // With no window to own it, the record is freed here.
    if (!window) {
        delete record;
        return nullptr;
    }
    object->snippetEditors().push_back(reinterpret_cast<HWND>(window));
    KovaOS::showWindow(window, KovaOS::SW_SHOW);
    return reinterpret_cast<HWND>(window);
}

int KovaSceneGeomObjectCreateCallBack::proc(ViewExp*, int msg, int point, int, IPoint2,
                                            Matrix3& mat) {
    switch (msg) {
    case MOUSE_ABORT:
        return CREATE_ABORT;
    case MOUSE_POINT:
    case MOUSE_MOVE:
        // Only the first point matters: one click places the object, asks for its file and ends
        // creation. Cancelling the file dialog still returns CREATE_STOP, so the object stays with
        // its path unchanged.
        if (point != 0) {
            return CREATE_CONTINUE;
        }
        // The snap to the viewport's construction plane joins with the viewport layer; until
        // then the object is placed at the creation matrix's own position.
        mat.ClearIdentFlag(POS_IDENT);
        if (msg == MOUSE_POINT) {
            chooseFile(object, pb_scenefilePath);
            return CREATE_STOP;
        }
        return CREATE_CONTINUE;
    default:
        return CREATE_CONTINUE;
    }
}

} // namespace KovaScene
