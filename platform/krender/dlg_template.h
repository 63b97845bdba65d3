// The render plug-in's dialog-template constructor: rollout templates built in memory, row by
// row, in the classic DLGTEMPLATE layout the window layer reads (DS_SETFONT, "MS Shell Dlg" 8
// points), allocated on the host heap and given back with ReleaseDlgTemplate.
#pragma once

#include "platform/host/paramblock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KUtils {

// AddCtrl's kinds: a static text, a button, an edit, a combo box.
enum CtrlType : int { kCtrlStatic = 0, kCtrlButton = 1, kCtrlEdit = 2, kCtrlComboBox = 4 };

// One control of a template under construction; its id is settable after AddCtrl.
struct CtrlDesc {
    int kind = kCtrlStatic;
    std::u16string title;
    std::u16string className; // empty: the kind's system class
    DWORD style = 0;
    int x = 0, y = 0, width = 0, height = 0;
    int extra = -1; // creation data (a drop-down list's height in items), -1 for none
    WORD id = 0xFFFF;
};

class DlgTemplateConstructor {
public:
    // Texts longer than this many units are cut.
    static constexpr size_t kMaxText = 255;
    // At most this many controls a template.
    static constexpr size_t kMaxControls = 4096;

    DlgTemplateConstructor() = default;
    // Frees the templates it made and has not been given back.
    virtual ~DlgTemplateConstructor();
    DlgTemplateConstructor(const DlgTemplateConstructor&) = delete;
    DlgTemplateConstructor& operator=(const DlgTemplateConstructor&) = delete;

    // Starts an empty template (dropping controls of one not finished).
    virtual void BeginDlgTemplate(const MCHAR* title, int x, int y, int width, int height,
                                  DWORD style, DWORD exStyle, WORD value);
    // The y of the next row: 4 before any control, else the lowest bottom so far plus 3.
    virtual int getMaxY();
    // The new control's index; -1 (nothing added) for another kind, a negative size, too many
    // controls or after FinishDlgTemplate.
    virtual int AddCtrl(int kind, const MCHAR* title, DWORD style, const MCHAR* className, int x,
                        int y, int width, int height, int extra);
    // The record of control index; outside the list a scratch record nothing reads.
    virtual CtrlDesc& ControlDesc(int index);
    // The finished template (classic layout, its height the lowest bottom plus margin), or null
    // after a finish without a new begin or when the host heap is out of memory.
    virtual DLGTEMPLATE* FinishDlgTemplate(bool setFont, int margin);
    // Frees a template this constructor made; any other pointer is left alone.
    virtual void ReleaseDlgTemplate(DLGTEMPLATE* t);

    // Host-side.
    const std::vector<CtrlDesc>& controls() const { return controls_; }

private:
    std::u16string title_;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    DWORD style_ = 0, exStyle_ = 0;
    bool open_ = false;
    std::vector<CtrlDesc> controls_;
    CtrlDesc scratch_;
    std::vector<void*> made_;
};

// A control a generated rollout adds below its parameter rows (3 operations).
class Pb2ExtraControl {
public:
    virtual ~Pb2ExtraControl() = default;
    virtual int kind() = 0; // an AddCtrl kind
    virtual const MCHAR* caption() = 0;
    virtual int controlId() = 0;
};

// A push button of a generated rollout.
class Pb2ButtonControl : public Pb2ExtraControl {
public:
    int kind() override { return kCtrlButton; }
};

} // namespace KUtils

namespace KUtils {

// Rollout templates of a block's parameter map, one row per parameter whose p_ui names the map
// (a table: one row per entry), in declaration order: rows at getMaxY, 11 high; the label (the
// local name string, else the internal name) at x 4, ending 2 before the control; the control
// at the right edge, width - 4 (spinners as edit 28 and spinner 8 pairs from the right, 2
// apart; check box 8; colour swatch 38; edit box, combo box, map, material and bitmap buttons
// 72; file buttons 108). Extra controls follow, one row each, 14 high and 100 wide, centred.
class Pb2TemplateGenerator {
public:
    Pb2TemplateGenerator() = default;
    virtual ~Pb2TemplateGenerator() = default;
    // Null for a block without a descriptor or a map no parameter names.
    virtual DLGTEMPLATE* GenerateTemplate(MapID mapId, IParamBlock2* block, const MCHAR* caption,
                                          int width, int flags);
    virtual DLGTEMPLATE* GenerateTemplate(IParamBlock2* block, const MCHAR* caption, int width,
                                          int flags);
    virtual DLGTEMPLATE* GenerateTemplateEx(MapID mapId, IParamBlock2* block, const MCHAR* caption,
                                            int width, Pb2ExtraControl** extras, int count,
                                            int flags);
    virtual void ReleaseDlgTemplate(DLGTEMPLATE* t) { constructor_.ReleaseDlgTemplate(t); }

    // Host-side: the constructor's controls of the last template.
    const DlgTemplateConstructor& constructor() const { return constructor_; }

private:
    DlgTemplateConstructor constructor_;
};

} // namespace KUtils
