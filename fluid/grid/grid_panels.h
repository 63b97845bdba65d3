// The procedures of the grid's command-panel rollouts. Each answers FALSE (the host's default
// handling) until the rollout's own behaviour is built; the maps delete them.
#pragma once

#include "platform/host/paramblock.h"

class KovaVolumeGrid;

class GridPanel : public ParamMap2UserDlgProc {
public:
    explicit GridPanel(KovaVolumeGrid* owner) : grid(owner) {}
    INT_PTR DlgProc(TimeValue, IParamMap2*, HWND, UINT, WPARAM, LPARAM) override { return FALSE; }
    void DeleteThis() override { delete this; }

    KovaVolumeGrid* grid;
};

// "Grid": the empty grid's counts and cell size.
class EmptyGridPanel : public GridPanel {
public:
    using GridPanel::GridPanel;
};

// "Input": the cache paths.
class PathPanel : public GridPanel {
public:
    PathPanel(KovaVolumeGrid* owner, int flag) : GridPanel(owner), flag(flag) {}
    int flag;
};

// "Preview".
class PreviewPanel : public GridPanel {
public:
    using GridPanel::GridPanel;
};

// "Rendering".
class RenderingPanel : public GridPanel {
public:
    using GridPanel::GridPanel;
};
