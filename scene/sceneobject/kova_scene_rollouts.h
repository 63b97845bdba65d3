// The scene object's rollout procedure, the file chooser of its two file-name parameters, the
// modeless snippet editor of overrideSnippet and the create-mouse callback.
#pragma once

#include "scene/sceneobject/kova_scene_object.h"

namespace KovaScene {

// Controls of the Parameters rollout that the procedure handles.
constexpr int IDC_BROWSE_SCENE = 1419;
constexpr int IDC_BROWSE_OVERRIDE = 1420;
constexpr int IDC_EDIT_SNIPPET = 1421;
constexpr int IDD_SNIPPET_EDITOR = 102;
constexpr int IDC_SNIPPET_TEXT = 20360;

class KovaSceneGeomObjectDlgProc : public ParamMap2UserDlgProc {
public:
    explicit KovaSceneGeomObjectDlgProc(KovaSceneGeomObject* object) : object_(object) {}
    INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                    LPARAM lParam) override;
    void DeleteThis() override { delete this; }

private:
    KovaSceneGeomObject* object_;
};

// Enables the rollouts' controls by the switches; nothing unless the block and both maps exist
// with their windows.
void updateControls(KovaSceneGeomObject* object);

// Asks for a scene file for parameter id and sets it when the dialog is confirmed.
void chooseFile(KovaSceneGeomObject* object, ParamID id);

// Opens a snippet editor for the object's overrideSnippet, its parent the window parent.
// Answers the editor's window (null when it could not be made).
HWND openSnippetEditor(KovaSceneGeomObject* object, HWND parent);

// The object's create-mouse callback: one click places the object and asks for its file.
class KovaSceneGeomObjectCreateCallBack : public CreateMouseCallBack {
public:
    int proc(ViewExp* vpt, int msg, int point, int flags, IPoint2 m, Matrix3& mat) override;
    KovaSceneGeomObject* object = nullptr;
};

KovaSceneGeomObjectCreateCallBack& kovaSceneCreateCallBack();

} // namespace KovaScene
