// Parameter blocks: block descriptors (ParamBlockDesc2), the blocks that store, animate,
// validate and notify (IParamBlock2), their validators and accessors, the recorded parameter
// maps (IParamMap2) and the user dialog procedures attached to them.
//
// A descriptor is declared in a module's static data: its constructor registers it with its
// class descriptor, then AddParam adds each parameter, in declaration order, with typed tags
// (no C varargs): a value of the wrong type for its tag and the parameter's type makes the call
// fail, with a warning, storing nothing.
//
// A set runs: type and table-index check; range check (bounds included); the validator; store;
// the accessor's Set; then, unless notifications are off, REFMSG_CHANGE to the dependents with
// LastNotifyParamID set. A refused set stores nothing and answers FALSE. A read takes the stored
// value (keys blended, the validity narrowed), then the accessor's Get. A P_TRANSIENT parameter
// holds its value like any other and is left out of saves.
#pragma once

#include "platform/host/control.h"
#include "platform/host/max_math.h"
#include "platform/host/ref.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

class ClassDesc2;
class IParamBlock2;
namespace KovaHost {
class ParamControl;
}
class IParamMap2;
class ParamBlockDesc2;
class ParamMap2UserDlgProc;
class IRollupWindow;
class INode;
class Texmap;
class Mtl;
class AssetUser;

using ParamID = short;
using BlockID = short;
using MapID = short;
using StringResID = int;

// Parameter types. A table type is its element type plus TYPE_TAB.
enum ParamType2 : int {
    TYPE_FLOAT = 0,
    TYPE_INT = 1,
    TYPE_POINT3 = 3,
    TYPE_BOOL = 4,
    TYPE_WORLD = 7,
    TYPE_STRING = 8,
    TYPE_INODE = 17,
    TYPE_RGBA = 2,
    TYPE_FILENAME = 9,
    TYPE_FRGBA = 23,
    // Value types of published functions (FPValue); 46, 57, 62 and 63 are the codes modules
    // rely on, the others the host's own.
    TYPE_MTL = 14,
    TYPE_TEXMAP = 15,
    TYPE_BITMAP = 16,
    TYPE_POINT4 = 24,
    TYPE_POINT2 = 25,
    TYPE_DOUBLE = 26,
    TYPE_TIMEVALUE = 27,
    TYPE_VALUE = 28, // a script value object
    TYPE_bool = 46,
    TYPE_VOID = 46,     // a result no function fills: the call answers no value
    TYPE_TSTR = 57,     // an MSTR
    TYPE_COLOR_BV = 62, // a colour by value: three floats
    TYPE_FPVALUE = 63,
    // An FPValue of no value (the result of a call that filled none, or that threw).
    TYPE_UNSPECIFIED = -1,
    TYPE_TAB = 2048,
    TYPE_FLOAT_TAB = TYPE_FLOAT + TYPE_TAB,
    TYPE_INT_TAB = TYPE_INT + TYPE_TAB,
    TYPE_POINT3_TAB = TYPE_POINT3 + TYPE_TAB,
    TYPE_BOOL_TAB = TYPE_BOOL + TYPE_TAB,
    TYPE_WORLD_TAB = TYPE_WORLD + TYPE_TAB,
    TYPE_STRING_TAB = TYPE_STRING + TYPE_TAB,
    TYPE_INODE_TAB = TYPE_INODE + TYPE_TAB,
    TYPE_RGBA_TAB = TYPE_RGBA + TYPE_TAB,
    TYPE_FRGBA_TAB = TYPE_FRGBA + TYPE_TAB,
    TYPE_FILENAME_TAB = TYPE_FILENAME + TYPE_TAB,
    TYPE_TEXMAP_TAB = TYPE_TEXMAP + TYPE_TAB,
    TYPE_MTL_TAB = TYPE_MTL + TYPE_TAB,
    TYPE_DOUBLE_TAB = TYPE_DOUBLE + TYPE_TAB,
    TYPE_bool_TAB = TYPE_bool + TYPE_TAB,
    TYPE_TSTR_TAB = TYPE_TSTR + TYPE_TAB,
    // By reference (a pointer to the caller's value) and by value (the value's own copy).
    TYPE_BR = 0x1000,
    TYPE_BV = 0x2000,
    TYPE_POINT3_BR = TYPE_POINT3 + TYPE_BR,
    TYPE_INT_BR = TYPE_INT + TYPE_BR,
    TYPE_FLOAT_BR = TYPE_FLOAT + TYPE_BR,
    TYPE_POINT2_BV = TYPE_POINT2 + TYPE_BV,
    TYPE_POINT3_BV = TYPE_POINT3 + TYPE_BV,
    TYPE_POINT4_BV = TYPE_POINT4 + TYPE_BV,
    TYPE_RGBA_BV = TYPE_RGBA + TYPE_BV,
    TYPE_FRGBA_BV = TYPE_FRGBA + TYPE_BV,
    TYPE_INT_TAB_BV = TYPE_INT_TAB + TYPE_BV,
    TYPE_BOOL_TAB_BV = TYPE_BOOL_TAB + TYPE_BV,
    TYPE_FLOAT_TAB_BV = TYPE_FLOAT_TAB + TYPE_BV,
};
constexpr bool isTabType(int type) {
    return (type & TYPE_TAB) != 0;
}
constexpr int baseType(int type) {
    return type & ~TYPE_TAB;
}

// Block descriptor flags.
constexpr int P_CLASS_PARAMS = 0x01;
constexpr int P_AUTO_CONSTRUCT = 0x02;
constexpr int P_AUTO_UI = 0x04;
constexpr int P_USE_PARAMS = 0x08;
constexpr int P_INCLUDE_PARAMS = 0x10;
constexpr int P_MULTIMAP = 0x20;

// Parameter flags.
constexpr int P_ANIMATABLE = 0x0001;
constexpr int P_TRANSIENT = 0x0002;
constexpr int P_NO_INIT = 0x0004;
// Left out of the host's track listings (the parameter listing still shows it).
constexpr int P_INVISIBLE = 0x0010;
constexpr int P_RESET_DEFAULT = 0x0100;
constexpr int P_VARIABLE_SIZE = 0x1000;
// A map button showing the text its owner sets, never the map's name.
constexpr int P_NO_AUTO_LABELS = 0x2000;
// A legacy parameter kept for old scenes; accepted and kept, nothing reads it.
constexpr int P_OBSOLETE = 0x8000;
// A map, material or node parameter whose target the owner holds, in its reference p_refno.
constexpr int P_OWNERS_REF = 0x0040;

// Tags of AddParam and ParamOption.
enum ParamTag : unsigned {
    p_default = 0xC0000000u,
    p_range = 0xC0000002u,
    p_ui = 0xC0000003u,
    p_subtexno = 0xC0000008u, // the owner's sub-map slot of a map parameter
    p_vals = 0xC0000020u,
    p_enabled = 0xC0000009u,
    p_enable_ctrls = 0xC000000Du, // count, then the parameter ids a check box enables
    p_accessor = 0xC000000Au,
    p_validator = 0xC000000Bu,
    p_assetTypeID = 0xC0000017u,
    p_file_types = 0xC0000021u, // a file name's file types: a string resource id
    p_init_file = 0xC0000022u,  // a file name's initial file: a text
    p_refno = 0xC0000023u,      // with P_OWNERS_REF: the owner's reference slot
    p_end = 0xC0000400u,
};

// Control kinds of p_ui. 0, 2, 4, 5, 8 to 12 and 22 are the codes modules rely on; the
// combo box and the plain button are the stand-in's. A custom edit is an edit box.
enum ControlType2 : int {
    TYPE_SPINNER = 0,
    TYPE_SINGLECHECKBOX = 2,
    TYPE_SINGLECHEKBOX = TYPE_SINGLECHECKBOX, // the SDK's misspelt name
    TYPE_COLORSWATCH = 4,
    TYPE_EDITBOX = 5,
    TYPE_CUSTEDITBOX = TYPE_EDITBOX,
    TYPE_PICKNODEBUTTON = 7,
    TYPE_TEXMAPBUTTON = 8,
    TYPE_MTLBUTTON = 9,
    TYPE_BITMAPBUTTON = 10,
    TYPE_FILEOPENBUTTON = 11,
    TYPE_FILESAVEBUTTON = 12,
    TYPE_INT_COMBOBOX = 14,
    TYPE_COLORSWATCH_FRGBA = 22,
    TYPE_BUTTON = 31,
};
// A spinner's scale when none is given: the host picks one from the value.
constexpr float SPIN_AUTOSCALE = -1.0f;
// Spinner edit kinds.
enum EditSpinnerType : int { EDITTYPE_INT = 0, EDITTYPE_FLOAT = 1, EDITTYPE_UNIVERSE = 3 };

// A colour with alpha, as RGBA parameters hold it.
struct AColor {
    float r = 0, g = 0, b = 0, a = 1;
    constexpr AColor() = default;
    constexpr AColor(float r_, float g_, float b_, float a_ = 1.0f) : r(r_), g(g_), b(b_), a(a_) {}
    constexpr AColor(const Color& c) : r(c.r), g(c.g), b(c.b), a(1.0f) {}
    constexpr bool operator==(const AColor& o) const {
        return r == o.r && g == o.g && b == o.b && a == o.a;
    }
};

class Bitmap;

// A bitmap's description: its file and its size (0 until known).
class BitmapInfo {
public:
    const MCHAR* Name() const { return name_.c_str(); }
    void SetName(const MCHAR* name) { name_ = name ? name : u""; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetWidth(int w) { width_ = w; }
    void SetHeight(int h) { height_ = h; }

private:
    std::u16string name_;
    int width_ = 0, height_ = 0;
};

// The value of a bitmap parameter: the description and the bitmap (not owned), which the block
// copies when it is set.
struct PBBitmap {
    BitmapInfo bi;
    Bitmap* bm = nullptr;
};

// One parameter value, as validators and accessors see it.
struct PB2Value {
    int i = 0;
    float f = 0.0f;
    Point3 p;
    AColor c;
    std::u16string s;
    INode* n = nullptr;
    Texmap* tm = nullptr;
    Mtl* mtl = nullptr;
    std::shared_ptr<PBBitmap> bitmap; // the block's copy
};

class PBValidator {
public:
    virtual ~PBValidator() = default;
    virtual BOOL Validate(PB2Value& v) { return TRUE; }
    // The four-argument form calls the one-argument form by default.
    virtual BOOL Validate(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex) {
        return Validate(v);
    }
    virtual void DeleteThis() {}
};

class PBAccessor {
public:
    virtual ~PBAccessor() = default;
    virtual void Get(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t,
                     Interval& valid) {}
    virtual void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) {}
    virtual void DeleteThis() {}
};

// The user-interface binding of a parameter.
struct ParamUIDesc {
    bool present = false;
    MapID mapId = 0;
    ControlType2 kind = TYPE_SPINNER;
    EditSpinnerType editType = EDITTYPE_FLOAT;
    // Check box, list, edit, swatch, button: one; spinners: one to three (edit, spinner) pairs
    // (four for a table), one per component of a point (or entry of a table).
    std::vector<int> ctrlIds;
    std::vector<int> itemIds;    // drop-down items' string ids
    float step = SPIN_AUTOSCALE; // the spinners' scale
};

struct ParamDef {
    ParamID ID = -1;
    std::u16string int_name;
    int type = TYPE_FLOAT;
    int flags = 0;
    StringResID local_name = 0;
    int tableSize = 0;
    PB2Value def;
    bool hasRange = false;
    PB2Value range_low, range_high;
    ParamUIDesc ui;
    std::vector<int> vals;
    bool enabled = true;
    std::vector<ParamID> enableCtrls; // p_enable_ctrls: the parameters this check box enables
    PBAccessor* accessor = nullptr;
    PBValidator* validator = nullptr;
    int assetType = -1;
    // File names: the file types string resource (p_file_types) and the initial file
    // (p_init_file), both settable after the declaration.
    StringResID file_types = 0;
    std::u16string init_file;
    // Maps: the owner's sub-map slot the parameter stands for (p_subtexno), -1 for none.
    int sub_texmap = -1;
    // With P_OWNERS_REF: the owner's reference slot holding the target (p_refno).
    int refno = -1;
};

// A value of a tag list: the tags themselves, numbers, texts, points, colours, and the
// accessor and validator pointers.
using ParamArg =
    std::variant<ParamTag, int, unsigned, float, double, bool, const MCHAR*, Point3, Color, AColor,
                 PBAccessor*, PBValidator*, ControlType2, EditSpinnerType, std::nullptr_t>;

// A dialog template in memory (the classic header; an extended template starts with its own):
// the bytes that follow hold the rest, read as the system reads a template.
#pragma pack(push, 2)
struct DLGTEMPLATE {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x, y, cx, cy;
};
#pragma pack(pop)

// One rollout of a block: map id, dialog resource, title string, rollout flags, user procedure.
struct ParamMapSpec {
    MapID id = 0;
    int dialogId = 0;
    StringResID titleId = 0;
    int rolloutFlags = 0;
    ParamMap2UserDlgProc* proc = nullptr;
    HINSTANCE module = nullptr; // the dialog's module; null: the class descriptor's
    // In place of dialogId: a template in memory (the material editor's template form).
    const DLGTEMPLATE* dlgTemplate = nullptr;
    // The window the rollout is a child of; null: the host's main window.
    HWND parent = nullptr;
};

// Rollout flags and categories: a page appended rolled up; command-panel pages sort by
// category, then by creation.
constexpr DWORD APPENDROLL_CLOSED = 0x1;
constexpr int ROLLUP_CAT_STANDARD = 4000;

class ParamBlockDesc2 {
public:
    // Registers itself with cd (which must exist before it).
    ParamBlockDesc2(BlockID id, const MCHAR* internalName, StringResID localName, ClassDesc2* cd,
                    int flags, int refNo, std::initializer_list<ParamMapSpec> maps = {});
    virtual ~ParamBlockDesc2();

    // AddParam(id, internalName, type[, tableSize], flags, localNameId, tags..., p_end).
    // The tags travel as an array on the caller's stack: nothing is allocated on the module's
    // side of the call for the host to free.
    template <class... A>
    BOOL AddParam(ParamID id, const MCHAR* internalName, int type, A... args) {
        const ParamArg list[] = {ParamArg(args)...};
        return addParam(id, internalName, type, list, sizeof...(A));
    }
    // ParamOption(id, tag, values..., p_end).
    template <class... A>
    BOOL ParamOption(ParamID id, A... args) {
        const ParamArg list[] = {ParamArg(args)...};
        return paramOption(id, list, sizeof...(A));
    }

    int Count() const { return int(paramdefs.size()); }
    // Index in declaration order, or -1.
    int IDtoIndex(ParamID id) const;
    ParamID IndextoID(int i) const { return i >= 0 && i < Count() ? paramdefs[size_t(i)].ID : -1; }
    ParamDef& GetParamDef(ParamID id);
    // The definition at declaration index i (an empty one outside the list).
    ParamDef& GetParamDefByIndex(int i);
    // A descriptor made at run time without a class registers with cd now.
    void SetClassDesc(ClassDesc2* cd);
    // Index of the first parameter of that internal name, or -1.
    int NameToIndex(const MCHAR* name) const;
    // Refreshes that parameter on every open map.
    void InvalidateUI(ParamID id = -1, int tabIndex = -1);
    void SetUserDlgProc(MapID mapId, ParamMap2UserDlgProc* proc);
    void SetUserDlgProc(ParamMap2UserDlgProc* proc) { SetUserDlgProc(0, proc); }
    ParamMap2UserDlgProc* GetUserDlgProc(MapID mapId = 0) const;

    BlockID ID;
    std::u16string int_name;
    StringResID local_name;
    ClassDesc2* cd;
    int flags;
    int ref_no;
    std::vector<ParamMapSpec> maps;
    std::vector<ParamDef> paramdefs;

private:
    BOOL addParam(ParamID id, const MCHAR* internalName, int type, const ParamArg* list, size_t n);
    BOOL paramOption(ParamID id, const ParamArg* list, size_t n);
    bool applyTags(ParamDef& def, const std::vector<ParamArg>& args, size_t at, std::string& why);
    mutable std::unordered_map<std::u16string, int> byName_;
    mutable bool byNameBuilt_ = false;
    ParamDef none_;
};

// The host's animate mode: a set on an animatable parameter while it is on sets a key.
BOOL Animating();
void AnimateOn();
void AnimateOff();

class IParamBlock2 : public ReferenceTarget {
public:
    // Use CreateParameterBlock2.
    IParamBlock2(ParamBlockDesc2* desc, ReferenceMaker* owner);
    ~IParamBlock2() override;

    SClass_ID SuperClassID() override { return PARAMETER_BLOCK2_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B564800, 0x10); }
    void GetClassName(MSTR& s) override { s = u"ParamBlock2"; }
    int NumRefs() override;
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    // Node messages stay here: a moved or deleted node is no change of the owner.
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    // Node entries point at nodes the block does not own: the enumeration stops here.
    void EnumAuxFiles(AssetEnumCallback& assetEnum, DWORD flags) override {}

    virtual BOOL GetValue(ParamID id, TimeValue t, float& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL GetValue(ParamID id, TimeValue t, int& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL GetValue(ParamID id, TimeValue t, Point3& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL GetValue(ParamID id, TimeValue t, Color& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL GetValue(ParamID id, TimeValue t, AColor& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL GetValue(ParamID id, TimeValue t, const MCHAR*& v, Interval& ivalid,
                          int tabIndex = 0);
    virtual BOOL GetValue(ParamID id, TimeValue t, INode*& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, float v, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, int v, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, const Point3& v, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, const Color& v, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, const AColor& v, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, const MCHAR* v, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, INode* v, int tabIndex = 0);
    // Maps are references of the block, counted after its node slots.
    virtual BOOL GetValue(ParamID id, TimeValue t, Texmap*& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, Texmap* v, int tabIndex = 0);
    Texmap* GetTexmap(ParamID id, TimeValue t = 0, int tabIndex = 0);
    // Materials too, counted after the map slots; a deleted material leaves null.
    virtual BOOL GetValue(ParamID id, TimeValue t, Mtl*& v, Interval& ivalid, int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, Mtl* v, int tabIndex = 0);
    Mtl* GetMtl(ParamID id, TimeValue t = 0, int tabIndex = 0);
    // Bitmaps are values: a set stores a copy; the pointer a read answers lives until the
    // entry changes.
    virtual BOOL GetValue(ParamID id, TimeValue t, PBBitmap*& v, Interval& ivalid,
                          int tabIndex = 0);
    virtual BOOL SetValue(ParamID id, TimeValue t, PBBitmap* v, int tabIndex = 0);
    PBBitmap* GetBitmap(ParamID id, TimeValue t = 0, int tabIndex = 0);

    int GetInt(ParamID id, TimeValue t = 0, int tabIndex = 0);
    float GetFloat(ParamID id, TimeValue t = 0, int tabIndex = 0);
    Point3 GetPoint3(ParamID id, TimeValue t = 0, int tabIndex = 0);
    Color GetColor(ParamID id, TimeValue t = 0, int tabIndex = 0);
    const MCHAR* GetStr(ParamID id, TimeValue t = 0, int tabIndex = 0);
    INode* GetINode(ParamID id, TimeValue t = 0, int tabIndex = 0);
    const AssetUser& GetAssetUser(ParamID id, TimeValue t = 0, int tabIndex = 0);

    // Tables: -1 for an id the block does not hold or a parameter that is no table.
    int Count(ParamID id);
    // FALSE for a negative count or one the host heap cannot hold.
    BOOL SetCount(ParamID id, int n);
    BOOL Delete(ParamID id, int start, int num);
    BOOL Append(ParamID id, int num, const float* values);
    BOOL Append(ParamID id, int num, const int* values);
    BOOL Append(ParamID id, int num, const Point3* values);
    BOOL Append(ParamID id, int num, const MCHAR* const* values);
    BOOL Append(ParamID id, int num, INode* const* values);
    BOOL Insert(ParamID id, int at, int num, INode* const* values);
    BOOL Insert(ParamID id, int at, int num, const float* values);

    // Back to the default, keys dropped; tabIndex -1: every entry of a table.
    BOOL Reset(ParamID id, int tabIndex = -1, BOOL updateUI = TRUE, BOOL callSetHandlers = TRUE);
    void ResetAll(BOOL updateUI = TRUE, BOOL callSetHandlers = TRUE);
    ParamID LastNotifyParamID() const { return lastNotifyId_; }
    int LastNotifyTabIndex() const { return lastNotifyTab_; }
    // Switches REFMSG_CHANGE after each set off and on again.
    void EnableNotifications(BOOL onOff) { notify_ = onOff != FALSE; }
    BOOL IsNotificationEnabled() const { return notify_; }
    ParamBlockDesc2* GetDesc() { return desc_; }
    // Lets go of the descriptor (which its owner may then delete): the block keeps a copy of its
    // definitions until SetDesc binds another.
    void ReleaseDesc();
    // Binds the block to desc: parameters of the same id and type keep their values, keys and
    // references; the others take desc's defaults (references they held are dropped).
    void SetDesc(ParamBlockDesc2* desc);
    BlockID ID() const { return desc_->ID; }
    int NumParams() const { return desc_->Count(); }
    ReferenceMaker* GetOwner() { return owner_; }
    void SetOwner(ReferenceMaker* owner) { owner_ = owner; }
    // The open map of that id, or null.
    IParamMap2* GetMap(MapID mapId = 0);

    // Controllers: each animatable parameter (not a table) is sub-animatable i in declaration
    // order, its controller answering the keyed track (or the constant value).
    int NumSubs() override;
    Animatable* SubAnim(int i) override;
    MSTR SubAnimName(int i) override;
    // Every key of every parameter (TRACK_DOALL).
    void DeleteKeys(DWORD flags) override;
    // The controller of an animatable parameter entry, or null.
    Control* GetController(ParamID id, int tabIndex = 0);
    // Takes ctrl's value and keys into the entry (a controller of the parameter's kind); the
    // caller keeps ctrl.
    BOOL SetController(ParamID id, int tabIndex, Control* ctrl);
    // The source entry's value, or a copy of its keys when it is animated; FALSE for entries of
    // different types.
    BOOL Assign(ParamID id, IParamBlock2* source, ParamID sourceId, int tabIndex = 0,
                int sourceTabIndex = 0);

    // Host-side: keys of a parameter entry (frames of the listing, the scene file's keys).
    int KeyCount(ParamID id, int tabIndex = 0);
    std::vector<TimeValue> KeyTimes(ParamID id, int tabIndex = 0);
    // Sets a key at t whatever the animate mode (an animatable parameter only).
    BOOL SetKey(ParamID id, TimeValue t, const PB2Value& v, int tabIndex = 0);
    // The typed core of every set and read.
    BOOL setValue(ParamID id, TimeValue t, PB2Value v, int tabIndex, int valueType);
    BOOL getValue(ParamID id, TimeValue t, PB2Value& v, Interval& valid, int tabIndex,
                  int valueType);
    void addMap(IParamMap2* map) { maps_.push_back(map); }
    void removeMap(IParamMap2* map);

    struct Key {
        TimeValue t;
        PB2Value v;
    };
    struct Entry {
        PB2Value value;
        std::vector<Key> keys;
    };

    // Host-side, for save and load: the stored entries of each parameter in declaration order.
    // Node entries are references: load sets them null and restores them as reference slots.
    const std::vector<std::vector<Entry>>& rawValues() const { return values_; }
    // The parameter type (TYPE_INODE, TYPE_TEXMAP or TYPE_MTL) of reference slot i, or -1.
    int slotType(int i);
    void setRawEntries(size_t paramIndex, std::vector<Entry> entries);

private:
    std::vector<Entry>* entries(ParamID id, const ParamDef** def = nullptr);
    // The reference slot of a node entry, or -1.
    int slotOf(size_t paramIndex, int tabIndex);
    bool locateSlot(int slot, size_t& paramIndex, size_t& tabIndex);
    // The entry's node or map (by the parameter's type) as its reference.
    void storeRef(size_t paramIndex, int tabIndex, const PB2Value& v);
    void notifyChange(ParamID id, int tabIndex);
    friend class KovaHost::ParamControl;
    // The parameters with controllers, in declaration order.
    std::vector<size_t> animatableParams() const;

    ParamBlockDesc2* desc_;
    std::unique_ptr<ParamBlockDesc2> releasedDesc_; // the copy ReleaseDesc keeps
    ReferenceMaker* owner_;
    std::vector<std::vector<Entry>> values_; // per parameter, in declaration order
    ParamID lastNotifyId_ = -1;
    int lastNotifyTab_ = -1;
    bool notify_ = true;
    std::vector<IParamMap2*> maps_;
    std::vector<std::unique_ptr<KovaHost::ParamControl>> controls_; // per animatable parameter
};

IParamBlock2* CreateParameterBlock2(ParamBlockDesc2* desc, ReferenceMaker* owner);

namespace KovaHost {

// A keyed track: a value and keys of one kind (float, point3 or int, by its parameter type).
class KeyControl : public Control {
public:
    explicit KeyControl(int type = TYPE_FLOAT) : type_(type) {}
    SClass_ID SuperClassID() override;
    Class_ID ClassID() override { return Class_ID(0x4B564800, 0x20); }
    void GetClassName(MSTR& s) override { s = u"Keys"; }
    void GetValue(TimeValue t, void* val, Interval& valid,
                  GetSetMethod method = CTRL_ABSOLUTE) override;
    int NumKeys() override { return int(keys.size()); }
    // TRACK_DOALL: the value at the start of the animation range stays, the keys go.
    void DeleteKeys(DWORD flags) override;
    void Copy(Control* from) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    int type() const { return type_; }

    PB2Value value;
    std::vector<IParamBlock2::Key> keys;

private:
    int type_;
};

// The controller of a block parameter entry: a view of the block's own track.
class ParamControl : public Control {
public:
    ParamControl(IParamBlock2* block, size_t paramIndex) : block_(block), index_(paramIndex) {}
    SClass_ID SuperClassID() override;
    Class_ID ClassID() override { return Class_ID(0x4B564800, 0x21); }
    void GetClassName(MSTR& s) override { s = u"ParamTrack"; }
    void GetValue(TimeValue t, void* val, Interval& valid,
                  GetSetMethod method = CTRL_ABSOLUTE) override;
    int NumKeys() override;
    void DeleteKeys(DWORD flags) override;
    void Copy(Control* from) override;
    // The block owns it: a maker that referenced it and lets go does not free it.
    bool DeletedWithLastDependent() override { return false; }
    // The track's value and keys.
    IParamBlock2::Entry& entry();
    int type() const;

private:
    IParamBlock2* block_;
    size_t index_;
};

} // namespace KovaHost

// A new float track without keys, value 0.
Control* NewDefaultFloatController();

// A user dialog procedure of a rollout.
class ParamMap2UserDlgProc {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~ParamMap2UserDlgProc();
    virtual INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                            LPARAM lParam) = 0;
    virtual void DeleteThis() = 0;
    virtual void SetThing(ReferenceTarget* thing) {}
    virtual void Update(TimeValue t, Interval& valid, IParamMap2* map) {}
    // Extension points of the host; nothing here calls them.
    virtual void SetParamBlock(IParamBlock2* block) {}
    virtual void ParamMapChanged(IParamMap2* map) {}
};

// An open rollout of a block: a child dialog of the layer made from the descriptor's dialog
// resource in the class descriptor's module, its p_ui controls bound to the parameters. Enable
// and refresh calls are also recorded.
class IParamMap2 {
public:
    IParamMap2(IParamBlock2* block, const ParamMapSpec& spec);
    virtual ~IParamMap2();
    virtual IParamBlock2* GetParamBlock() { return block_; }
    virtual MapID GetMapID() { return spec_.id; }
    // Enables or disables every control of the parameter.
    virtual void Enable(ParamID id, BOOL onOff, int tabIndex = -1);
    // Writes the block's current value into the parameter's controls.
    virtual void Invalidate(ParamID id, int tabIndex = -1);
    virtual void Invalidate();
    // The rollout window, or null when its dialog could not be made.
    virtual HWND GetHWnd() { return hwnd_; }
    // Replacing a procedure deletes the one before; a procedure attached to an open map gets
    // WM_INITDIALOG at once.
    virtual void SetUserDlgProc(ParamMap2UserDlgProc* proc);
    virtual ParamMap2UserDlgProc* GetUserDlgProc() { return proc_; }

    // Host-side records.
    bool enabled(ParamID id) const;
    const std::vector<std::pair<ParamID, int>>& invalidations() const { return invalidations_; }
    const std::vector<std::pair<ParamID, BOOL>>& enableCalls() const { return enableCalls_; }
    const ParamMapSpec& spec() const { return spec_; }
    // The parameter bound to control id on this map, or null.
    const ParamDef* paramOfControl(int id) const;
    const std::u16string& title() const { return title_; }
    // A title of the caller's in place of the string resource's (the render dialog's maps).
    void setTitle(const std::u16string& title);
    // The rollout category a render dialog's map was opened in (0: none given).
    int rolloutCategory = 0;
    // Whether the rollout is open (not rolled up); APPENDROLL_CLOSED starts it rolled up.
    virtual BOOL IsRollupPanelOpen() { return open_ ? TRUE : FALSE; }
    virtual void SetRollupPanelOpen(BOOL open) { open_ = open != FALSE; }
    // The rollup window the rollout sits in (the material editor's, a tabbed dialog page's), or
    // null for a command-panel rollout.
    virtual IRollupWindow* GetIRollup() { return rollup_; }
    // Shows another block of the same descriptor (or one of the same parameters).
    virtual void SetParamBlock(IParamBlock2* block);
    // A tooltip text on the controls of parameter id (off: removed), a tool of the rollout's
    // tooltip window.
    virtual void SetTooltip(ParamID id, BOOL onOff, const MCHAR* text, int tabIndex = 0);
    // Host-side: writes the block's value of id into its controls on this map (after a set).
    void refresh(ParamID id);
    void setRollup(IRollupWindow* rollup) { rollup_ = rollup; }
    // The page height the rollup window was given for this rollout (-1: none).
    int pageHeight = -1;
    // Host-side: the order maps were made in.
    uint64_t serial() const { return serial_; }

    // How far a template in memory is read at most.
    static constexpr size_t kMaxDialogTemplateBytes = size_t(1) << 20;

private:
    static INT_PTR windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // Lists the combo items, enables and fills the p_ui controls of the map.
    void bindControls();
    void pickFile(const ParamDef& def, TimeValue t);
    void userChanged(int control, int code);
    void writeControls(const ParamDef& def);
    void applyEnableList(const ParamDef& def);

    IParamBlock2* block_;
    ParamMapSpec spec_;
    ParamMap2UserDlgProc* proc_ = nullptr;
    HWND hwnd_ = nullptr;
    std::u16string title_;
    bool writing_ = false;
    std::unordered_map<int, bool> enabled_;
    std::vector<std::pair<ParamID, int>> invalidations_;
    std::vector<std::pair<ParamID, BOOL>> enableCalls_;
    bool open_ = true;
    uint64_t serial_ = 0;
    IRollupWindow* rollup_ = nullptr;
    HWND tooltip_ = nullptr;
};

// A command-panel rollout a module makes itself (besides its descriptor's auto-UI maps): a map
// of block from dialog dialogId of instance, titled title, rolled up with APPENDROLL_CLOSED, in
// category (ROLLUP_CAT_STANDARD by default). Destroying it deletes its procedure.
IParamMap2* CreateCPParamMap2(MapID mapId, IParamBlock2* block, IObjParam* ip, HINSTANCE instance,
                              int dialogId, const MCHAR* title, DWORD flags,
                              ParamMap2UserDlgProc* proc, HWND hRollup = nullptr,
                              int category = ROLLUP_CAT_STANDARD);
void DestroyCPParamMap2(IParamMap2* map);

namespace KovaHost {
// The command panel's pages in order: the auto-UI maps of the objects being edited and the maps
// made by CreateCPParamMap2, by category (auto maps are standard), then by creation.
std::vector<IParamMap2*> commandPanelPages();
} // namespace KovaHost
