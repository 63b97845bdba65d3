/*
 * Stores typed, optionally animated parameters and ties them to dialog controls. Descriptors are
 * filled from tag lists, blocks hold one list of entries per declared parameter, and maps connect
 * entries to windows. Typed reads go through getValue and typed writes through setValue, which
 * checks, stores, calls the accessor, refreshes open maps and tells dependents, in that order.
 * Entries share the descriptor's index, so it must be complete before a block is built from it.
 * Nodes, maps and materials are references in slots of the block or its owner.
 */
#include "platform/host/paramblock.h"

#include "platform/host/asset.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/module.h"
#include "platform/host/module_globals.h"
#include "platform/host/mtl.h"
#include "platform/host/tab_dialog.h"
#include "platform/host/texmap.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/tooltip.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// One flag for the whole process: setValue consults it to choose between writing a key and
// changing the plain value or the keys already there.
bool animateMode = false;

// Entries a table may hold: beyond this a count is refused as more than the host heap gives.
constexpr int kMaxTableCount = 1 << 24;

std::string nameOf(const std::u16string& s) {
    return KovaHost::utf16ToUtf8(s);
}

// The kinds that may carry keys; for the others setValue makes no key even with P_ANIMATABLE set
// and the animate flag on. The test looks at the base type, so a table of floats passes too, and
// callers that cannot deal with tables check isTabType themselves.
bool isAnimatableType(int type) {
    const int b = baseType(type);
    return b == TYPE_FLOAT || b == TYPE_WORLD || b == TYPE_INT || b == TYPE_BOOL ||
           b == TYPE_POINT3 || b == TYPE_RGBA || b == TYPE_FRGBA;
}

bool isStepType(int type) {
    const int b = baseType(type);
    return b == TYPE_INT || b == TYPE_BOOL;
}

// Parameters whose entries are references of the block: nodes (slots first), then maps, then
// materials.
bool isRefType(int type) {
    const int b = baseType(type);
    return b == TYPE_INODE || b == TYPE_TEXMAP || b == TYPE_MTL;
}

// A map, material or node parameter held in a slot of the block's owner.
bool ownersRef(const ParamDef& d) {
    // A table does not qualify, since one refno names one slot and could not hold several entries;
    // a table with P_OWNERS_REF therefore keeps its targets in the block's own slots.
    return (d.flags & P_OWNERS_REF) && d.refno >= 0 && isRefType(d.type) && !isTabType(d.type);
}

// A reference parameter whose entries are slots of the block itself.
bool blockSlot(const ParamDef& d) {
    return isRefType(d.type) && !ownersRef(d);
}

// A value holding target r in the field of a reference parameter of type.
PB2Value refValue(int type, RefTargetHandle r) {
    PB2Value v;
    switch (baseType(type)) {
    case TYPE_INODE:
        v.n = static_cast<INode*>(r);
        break;
    case TYPE_TEXMAP:
        v.tm = static_cast<Texmap*>(r);
        break;
    case TYPE_MTL:
        v.mtl = static_cast<Mtl*>(r);
        break;
    default:
        break;
    }
    return v;
}

// The order of the reference kinds among the block's slots.
int slotRank(int type) {
    // Gives the same order as the list of kinds in locateSlot. slotOf and locateSlot must stay
    // inverse to each other, so a new reference kind has to be added in both places at the same
    // rank.
    switch (baseType(type)) {
    case TYPE_INODE:
        return 0;
    case TYPE_TEXMAP:
        return 1;
    case TYPE_MTL:
        return 2;
    default:
        return -1;
    }
}

RefTargetHandle refOf(int type, const PB2Value& v) {
    switch (baseType(type)) {
    case TYPE_INODE:
        return static_cast<RefTargetHandle>(v.n);
    case TYPE_TEXMAP:
        return static_cast<RefTargetHandle>(v.tm);
    case TYPE_MTL:
        return static_cast<RefTargetHandle>(v.mtl);
    default:
        return nullptr;
    }
}

// Whether a value of C++ kind valueType may be stored in a parameter of type.
bool compatible(int type, int valueType) {
    // valueType says which field of PB2Value the caller filled or wants to read, so letting a
    // mismatch through would use the wrong field. Int and float do not mix: SetValue with 1 on a
    // float parameter answers FALSE, while 1.0f is taken. Colour parameters accept a Point3 as
    // well, which normalise turns into a colour on writes.
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return valueType == TYPE_FLOAT;
    case TYPE_INT:
    case TYPE_BOOL:
        return valueType == TYPE_INT;
    case TYPE_POINT3:
        return valueType == TYPE_POINT3;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        return valueType == TYPE_RGBA || valueType == TYPE_POINT3;
    case TYPE_STRING:
    case TYPE_FILENAME:
        return valueType == TYPE_STRING;
    case TYPE_INODE:
        return valueType == TYPE_INODE;
    case TYPE_TEXMAP:
        return valueType == TYPE_TEXMAP;
    case TYPE_MTL:
        return valueType == TYPE_MTL;
    case TYPE_BITMAP:
        return valueType == TYPE_BITMAP;
    default:
        return false;
    }
}

// Colours given as a Point3 are kept as colours.
void normalise(PB2Value& v, int type, int valueType) {
    // Without this a colour set from a Point3 would leave v.c at its initial value, and blending
    // works on v.c. The alpha becomes 1, so Point3(0.2, 0.4, 0.6) is stored as (0.2, 0.4, 0.6, 1).
    const int b = baseType(type);
    if ((b == TYPE_RGBA || b == TYPE_FRGBA) && valueType == TYPE_POINT3) {
        v.c = AColor(v.p.x, v.p.y, v.p.z, 1.0f);
    }
}

PB2Value blend(const PB2Value& a, const PB2Value& b, double w, int type) {
    PB2Value r = a;
    const auto lerp = [w](float x, float y) { return float(x + (y - x) * w); };
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        r.f = lerp(a.f, b.f);
        break;
    case TYPE_POINT3:
        r.p = Point3(lerp(a.p.x, b.p.x), lerp(a.p.y, b.p.y), lerp(a.p.z, b.p.z));
        break;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        r.c =
            AColor(lerp(a.c.r, b.c.r), lerp(a.c.g, b.c.g), lerp(a.c.b, b.c.b), lerp(a.c.a, b.c.a));
        break;
    default:
        break;
    }
    return r;
}

bool sameValue(const PB2Value& a, const PB2Value& b, int type) {
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return a.f == b.f;
    case TYPE_INT:
    case TYPE_BOOL:
        return a.i == b.i;
    case TYPE_POINT3:
        return a.p == b.p;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        return a.c == b.c;
    default:
        return false;
    }
}

// The value of keyed entry at t, narrowing valid: linear kinds blend between neighbouring keys
// (the instant between keys that differ), steps take the key at or before t; outside the keys
// the end values hold.
PB2Value keyedValue(const std::vector<IParamBlock2::Key>& keys, TimeValue t, Interval& valid,
                    int type) {
    // The keys must be in ascending time order with at least one present: the searches below are
    // binary, and front and back are read unguarded. Callers test for an empty list first, and
    // setValue keeps the order when it inserts.
    const size_t n = keys.size();
    if (isStepType(type)) {
        const auto after =
            std::upper_bound(keys.begin(), keys.end(), t,
                             [](TimeValue v, const IParamBlock2::Key& k) { return v < k.t; });
        // With keys at 0 and 100, t = 50 finds the second key as the first later one, so i is 0
        // and the interval ends at 99, one tick before the next key takes over; t = 100 gives i =
        // 1 and an interval from 100 on. A t before the first key also uses key 0, which is why
        // that interval reaches back to TIME_NegInfinity.
        const size_t i = after == keys.begin() ? 0 : size_t(after - keys.begin()) - 1;
        const TimeValue start = (i == 0) ? TIME_NegInfinity : keys[i].t;
        const TimeValue end = (i + 1 < n) ? keys[i + 1].t - 1 : TIME_PosInfinity;
        valid &= Interval(start, end);
        return keys[i].v;
    }
    // The comparison includes the key's own time. Together with the test below it leaves only
    // times strictly between two keys, and it also deals with a list of one key, where one of the
    // two tests catches any t.
    if (t <= keys.front().t) {
        valid &= Interval(TIME_NegInfinity, keys.front().t);
        return keys.front().v;
    }
    if (t >= keys.back().t) {
        valid &= Interval(keys.back().t, TIME_PosInfinity);
        return keys.back().v;
    }
    // keys.front().t < t < keys.back().t: the last key at or before t.
    const auto after =
        std::upper_bound(keys.begin(), keys.end(), t,
                         [](TimeValue v, const IParamBlock2::Key& k) { return v < k.t; });
    const size_t i = size_t(after - keys.begin()) - 1;
    const IParamBlock2::Key& a = keys[i];
    const IParamBlock2::Key& b = keys[i + 1];
    // Between two equal keys the curve is flat, so the whole span is valid and a caller that
    // caches by interval need not ask again at each instant.
    if (sameValue(a.v, b.v, type)) {
        valid &= Interval(a.t, b.t);
        return a.v;
    }
    // A blend may differ from one tick to the next, so it is valid for t alone: keys (0, 0) and
    // (100, 10) at t = 25 give weight 0.25, value 2.5 and the interval 25 to 25. A longer interval
    // would leave caches with a stale value.
    valid &= Interval(t, t);
    return blend(a.v, b.v, double(t - a.t) / double(b.t - a.t), type);
}

// Applies the change from old to now to every key: a shift for blended kinds, the value itself
// for steps.
void shiftKeys(std::vector<IParamBlock2::Key>& keys, const PB2Value& old, const PB2Value& now,
               int type) {
    // The shape of the curve survives the shift: keys 2 at time 0 and 6 at time 100 read 4 at 50,
    // and setting 7 there adds 3 to both, giving 5 and 9 and the wanted 7 at 50.
    for (IParamBlock2::Key& k : keys) {
        switch (baseType(type)) {
        case TYPE_FLOAT:
        case TYPE_WORLD:
            k.v.f += now.f - old.f;
            break;
        case TYPE_POINT3:
            k.v.p += now.p - old.p;
            break;
        case TYPE_RGBA:
        case TYPE_FRGBA:
            k.v.c = AColor(k.v.c.r + now.c.r - old.c.r, k.v.c.g + now.c.g - old.c.g,
                           k.v.c.b + now.c.b - old.c.b, k.v.c.a + now.c.a - old.c.a);
            break;
        default:
            k.v = now;
            break;
        }
    }
}

bool outsideRange(const ParamDef& def, const PB2Value& v) {
    // The range is optional, inclusive at both ends, and tested for the float kinds and ints only;
    // other kinds pass. A value outside is refused by setValue, not clamped: with a range of 0 to
    // 10, setting 12 answers FALSE and the old value stays.
    if (!def.hasRange) {
        return false;
    }
    switch (baseType(def.type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return !(v.f >= def.range_low.f && v.f <= def.range_high.f); // NaN is outside
    case TYPE_INT:
        return v.i < def.range_low.i || v.i > def.range_high.i;
    default:
        return false;
    }
}

// What an argument can stand for.
bool asInt(const ParamArg& a, int& out) {
    if (const int* i = std::get_if<int>(&a)) {
        out = *i;
        return true;
    }
    if (const unsigned* u = std::get_if<unsigned>(&a)) {
        out = int(*u);
        return true;
    }
    if (const bool* b = std::get_if<bool>(&a)) {
        out = *b ? 1 : 0;
        return true;
    }
    return false;
}

bool asFloat(const ParamArg& a, float& out) {
    // A double is accepted because an unsuffixed literal such as 0.5 is one. Leaving out alone on
    // failure matters to the spinner scale in applyTags, which keeps SPIN_AUTOSCALE when this
    // answers false.
    if (const float* f = std::get_if<float>(&a)) {
        out = *f;
        return true;
    }
    if (const double* d = std::get_if<double>(&a)) {
        out = float(*d);
        return true;
    }
    return false;
}

// A value of the parameter's type: floats for float parameters (an int is refused), ints or
// bools for int and bool parameters, a Point3 for points, a Color, AColor or Point3 for colours,
// a text for strings and file names.
bool asValue(const ParamArg& a, int type, PB2Value& v) {
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return asFloat(a, v.f);
    case TYPE_INT:
    case TYPE_BOOL:
        return asInt(a, v.i);
    case TYPE_POINT3:
        if (const Point3* p = std::get_if<Point3>(&a)) {
            v.p = *p;
            return true;
        }
        return false;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        if (const Color* c = std::get_if<Color>(&a)) {
            v.c = AColor(*c);
            return true;
        }
        if (const AColor* c = std::get_if<AColor>(&a)) {
            v.c = *c;
            return true;
        }
        if (const Point3* p = std::get_if<Point3>(&a)) {
            v.c = AColor(p->x, p->y, p->z, 1.0f);
            return true;
        }
        return false;
    case TYPE_STRING:
    case TYPE_FILENAME:
        if (const MCHAR* const* s = std::get_if<const MCHAR*>(&a)) {
            v.s = *s ? *s : u"";
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool isTag(const ParamArg& a) {
    return std::holds_alternative<ParamTag>(a);
}

} // namespace

BOOL Animating() {
    return animateMode;
}
void AnimateOn() {
    animateMode = true;
}
void AnimateOff() {
    animateMode = false;
}

// ---- descriptors ----

ParamBlockDesc2::ParamBlockDesc2(BlockID id, const MCHAR* internalName, StringResID localName,
                                 ClassDesc2* cd, int flags, int refNo,
                                 std::initializer_list<ParamMapSpec> maps)
    : ID(id), local_name(localName), cd(cd), flags(flags), ref_no(refNo) {
    // Descriptors are module globals, built inside dlopen where an exception ends the process:
    // a failed allocation is noted for the loader, which then refuses the module. Only
    // allocations throw here, with whatever type the program's operator new throws.
    try {
        int_name = internalName ? internalName : u"";
        this->maps.assign(maps);
        if (cd) {
            cd->AddParamBlockDesc(this);
        }
    } catch (...) {
        KovaHost::noteFailedStaticConstruction();
    }
}

ParamBlockDesc2::~ParamBlockDesc2() = default;

int ParamBlockDesc2::IDtoIndex(ParamID id) const {
    // A linear search; the answer also indexes a block's values_, which is laid out in the same
    // order. Indices follow declaration order and need not equal the ids: ids 5 and 9 declared in
    // that order are at 0 and 1.
    for (size_t i = 0; i < paramdefs.size(); ++i) {
        if (paramdefs[i].ID == id) {
            return int(i);
        }
    }
    return -1;
}

ParamDef& ParamBlockDesc2::GetParamDef(ParamID id) {
    // The reference points into a vector, so declaring a further parameter can leave it dangling.
    // An unknown id yields the shared none_ rather than a failure, so a caller that must know asks
    // IDtoIndex.
    const int i = IDtoIndex(id);
    return i < 0 ? none_ : paramdefs[size_t(i)];
}

ParamDef& ParamBlockDesc2::GetParamDefByIndex(int i) {
    if (i < 0 || size_t(i) >= paramdefs.size()) {
        none_ = ParamDef();
        return none_;
    }
    return paramdefs[size_t(i)];
}

void ParamBlockDesc2::SetClassDesc(ClassDesc2* owner) {
    cd = owner;
    if (cd) {
        cd->AddParamBlockDesc(this);
    }
}

int ParamBlockDesc2::NameToIndex(const MCHAR* name) const {
    if (!name) {
        return -1;
    }
    // The name index is built on the first lookup and again after addParam has cleared
    // byNameBuilt_. paramOption need not clear it, since tags change neither names nor positions.
    if (!byNameBuilt_) {
        byName_.clear();
        for (size_t i = 0; i < paramdefs.size(); ++i) {
            byName_.emplace(paramdefs[i].int_name, int(i)); // the first of a name stays
        }
        byNameBuilt_ = true;
    }
    auto it = byName_.find(name);
    return it == byName_.end() ? -1 : it->second;
}

bool ParamBlockDesc2::applyTags(ParamDef& def, const std::vector<ParamArg>& args, size_t at,
                                std::string& why) {
    const bool multimap = (flags & P_MULTIMAP) != 0;
    auto need = [&](bool ok, const char* what) {
        if (!ok) {
            why = what;
        }
        return ok;
    };
    // Reads one tag per turn, then the values that tag owns, leaving at on the next tag. Each read
    // is checked against the end of the list. def may be half changed when this answers false:
    // addParam and paramOption both pass a definition of their own and drop it then.
    while (at < args.size()) {
        if (!isTag(args[at])) {
            why = "a value where a tag was expected";
            return false;
        }
        const ParamTag tag = std::get<ParamTag>(args[at++]);
        auto more = [&] { return at < args.size() && !isTag(args[at]); };
        switch (tag) {
        case p_end:
            return need(at == args.size(), "values after p_end");
        case p_default:
            if (!need(more() && asValue(args[at], def.type, def.def),
                      "p_default: a value of the parameter's type")) {
                return false;
            }
            ++at;
            break;
        case p_range:
            if (!need(at + 1 < args.size() && asValue(args[at], def.type, def.range_low) &&
                          asValue(args[at + 1], def.type, def.range_high),
                      "p_range: two values of the parameter's type")) {
                return false;
            }
            at += 2;
            def.hasRange = true;
            break;
        case p_ui: {
            ParamUIDesc ui;
            ui.present = true;
            int mapId = 0;
            if (multimap) {
                if (!need(more() && asInt(args[at], mapId), "p_ui: the map id")) {
                    return false;
                }
                ++at;
            }
            ui.mapId = MapID(mapId);
            const ControlType2* kind =
                at < args.size() ? std::get_if<ControlType2>(&args[at]) : nullptr;
            if (!need(kind != nullptr, "p_ui: the control kind")) {
                return false;
            }
            ui.kind = *kind;
            ++at;
            if (ui.kind == TYPE_SPINNER) {
                // The edit kind, one to three (edit, spinner) id pairs (four for a table), then the
                // scale (a float, or an odd last integer; SPIN_AUTOSCALE without one).
                const EditSpinnerType* et =
                    at < args.size() ? std::get_if<EditSpinnerType>(&args[at]) : nullptr;
                if (!need(et != nullptr, "p_ui: spinner edit kind, edit and spinner ids")) {
                    return false;
                }
                ++at;
                std::vector<int> ids;
                int id = 0;
                // Takes integers as long as they come; a float, a tag or the end stops the loop.
                // With 101, 102, 0.5f the ids are 101 and 102 and the step is 0.5; with 101, 102,
                // 1 the count is odd, so the last integer becomes the step and two ids remain.
                while (at < args.size() && !std::holds_alternative<ParamTag>(args[at]) &&
                       asInt(args[at], id)) {
                    ids.push_back(id);
                    ++at;
                }
                float step = SPIN_AUTOSCALE;
                if (ids.size() % 2 == 1) {
                    step = float(ids.back());
                    ids.pop_back();
                } else if (at < args.size() && asFloat(args[at], step)) {
                    ++at;
                }
                // At least one pair is needed; three pairs serve a point's components, and a table
                // may have a fourth. The count is even by now, since an odd last id became the
                // step.
                if (!need(!ids.empty() && ids.size() <= (isTabType(def.type) ? 8u : 6u),
                          "p_ui: spinner edit kind, edit and spinner ids")) {
                    return false;
                }
                ui.editType = *et;
                ui.ctrlIds = ids;
                ui.step = step;
            } else if (ui.kind == TYPE_INT_COMBOBOX) {
                int ctrl = 0, count = 0;
                // For 201, 2, 301, 302 the list control is 201, the count 2 and the items 301 and
                // 302, four arguments in all. The count is tested for its sign before it is
                // converted to size_t, where a negative one would become huge and defeat the
                // bound.
                if (!need(at + 1 < args.size() && asInt(args[at], ctrl) &&
                              asInt(args[at + 1], count) && count >= 0 &&
                              at + 2 + size_t(count) <= args.size(),
                          "p_ui: list id, item count and item string ids")) {
                    return false;
                }
                ui.ctrlIds = {ctrl};
                for (int k = 0; k < count; ++k) {
                    int item = 0;
                    if (!need(asInt(args[at + 2 + size_t(k)], item), "p_ui: an item string id")) {
                        return false;
                    }
                    ui.itemIds.push_back(item);
                }
                at += 2 + size_t(count);
            } else {
                int ctrl = 0;
                if (!need(more() && asInt(args[at], ctrl), "p_ui: the control id")) {
                    return false;
                }
                ui.ctrlIds = {ctrl};
                ++at;
            }
            def.ui = ui;
            break;
        }
        case p_vals:
            // Clearing first lets a later ParamOption replace the list. The values match combo box
            // items by position: with 10, 20, 30 the second item stands for 20, see writeControls
            // and userChanged.
            def.vals.clear();
            while (more()) {
                int v = 0;
                if (!need(asInt(args[at], v), "p_vals: integer values")) {
                    return false;
                }
                def.vals.push_back(v);
                ++at;
            }
            break;
        case p_enable_ctrls: {
            int count = 0;
            if (!need(more() && asInt(args[at], count) && count >= 0 &&
                          at + 1 + size_t(count) <= args.size(),
                      "p_enable_ctrls: a count and that many parameter ids")) {
                return false;
            }
            def.enableCtrls.clear();
            for (int k = 0; k < count; ++k) {
                int id = 0;
                if (!need(asInt(args[at + 1 + size_t(k)], id), "p_enable_ctrls: a parameter id")) {
                    return false;
                }
                def.enableCtrls.push_back(ParamID(id));
            }
            at += 1 + size_t(count);
            break;
        }
        case p_enabled: {
            int on = 0;
            if (!need(more() && asInt(args[at], on), "p_enabled: TRUE or FALSE")) {
                return false;
            }
            def.enabled = on != 0;
            ++at;
            break;
        }
        case p_accessor: {
            PBAccessor* const* a = at < args.size() ? std::get_if<PBAccessor*>(&args[at]) : nullptr;
            if (!need(a != nullptr, "p_accessor: an accessor")) {
                return false;
            }
            // Only the pointer is kept, and copies of the definition share it: the accessor has to
            // outlive them, or be cleared as ReleaseDesc does.
            def.accessor = *a;
            ++at;
            break;
        }
        case p_validator: {
            PBValidator* const* v =
                at < args.size() ? std::get_if<PBValidator*>(&args[at]) : nullptr;
            if (!need(v != nullptr, "p_validator: a validator")) {
                return false;
            }
            def.validator = *v;
            ++at;
            break;
        }
        case p_file_types: {
            int id = 0;
            if (!need(more() && asInt(args[at], id) && baseType(def.type) == TYPE_FILENAME,
                      "p_file_types: a string resource id, for a file name")) {
                return false;
            }
            def.file_types = id;
            ++at;
            break;
        }
        case p_init_file: {
            const MCHAR* const* text =
                at < args.size() ? std::get_if<const MCHAR*>(&args[at]) : nullptr;
            if (!need(text != nullptr && baseType(def.type) == TYPE_FILENAME,
                      "p_init_file: a text, for a file name")) {
                return false;
            }
            def.init_file = *text ? *text : u"";
            ++at;
            break;
        }
        case p_refno: {
            int slot = 0;
            if (!need(more() && asInt(args[at], slot) && slot >= 0,
                      "p_refno: the owner's reference slot")) {
                return false;
            }
            def.refno = slot;
            ++at;
            break;
        }
        case p_subtexno: {
            int slot = 0;
            if (!need(more() && asInt(args[at], slot) && slot >= 0 &&
                          baseType(def.type) == TYPE_TEXMAP,
                      "p_subtexno: a sub-map slot, for a map")) {
                return false;
            }
            def.sub_texmap = slot;
            ++at;
            break;
        }
        case p_assetTypeID: {
            int type = 0;
            if (!need(more() && asInt(args[at], type) && baseType(def.type) == TYPE_FILENAME,
                      "p_assetTypeID: an asset type, for a file name")) {
                return false;
            }
            def.assetType = type;
            ++at;
            break;
        }
        default:
            why = "an unknown tag";
            return false;
        }
    }
    why = "no p_end";
    return false;
}

BOOL ParamBlockDesc2::addParam(ParamID id, const MCHAR* internalName, int type,
                               const ParamArg* list, size_t n) {
    // Declarations run among a module's globals too (see the constructor): a failed
    // allocation is noted for the loader and answered FALSE.
    try {
        return [&]() -> BOOL {
            // The list starts with the flags and the local name id, preceded by the size for a
            // table, and then come the tags: 4, flags, name id, p_end declares a table of four
            // entries.
            const std::vector<ParamArg> args(list, list + n);
            ParamDef def;
            def.ID = id;
            def.int_name = internalName ? internalName : u"";
            def.type = type;
            std::string why;
            size_t at = 0;
            bool ok = true;
            // A duplicate would not be found by IDtoIndex, which stops at the first match, yet it
            // would still take a place in each block.
            if (IDtoIndex(id) >= 0) {
                ok = false;
                why = "the id is already declared";
            }
            if (ok && isTabType(type)) {
                ok = at < args.size() && asInt(args[at], def.tableSize) && def.tableSize >= 0;
                ++at;
                if (!ok) {
                    why = "a table size";
                }
            }
            if (ok) {
                ok = at + 1 < args.size() && asInt(args[at], def.flags) &&
                     asInt(args[at + 1], def.local_name);
                at += 2;
                if (!ok) {
                    why = "flags and the local name id";
                }
            }
            if (ok) {
                ok = applyTags(def, args, at, why);
            }
            if (!ok) {
                KovaHost::warn("error: parameter block \"" + nameOf(int_name) + "\": AddParam " +
                               std::to_string(id) + " \"" + nameOf(def.int_name) + "\": " + why);
                return FALSE;
            }
            // The definition goes in only after the whole list was read, so a refused declaration
            // leaves the descriptor as it was. Adding one makes the name index stale.
            paramdefs.push_back(std::move(def));
            byNameBuilt_ = false;
            return TRUE;
        }();
    } catch (...) {
        KovaHost::noteFailedStaticConstruction();
        return FALSE;
    }
}

BOOL ParamBlockDesc2::paramOption(ParamID id, const ParamArg* list, size_t n) {
    try {
        return [&]() -> BOOL {
            const std::vector<ParamArg> args(list, list + n);
            const int i = IDtoIndex(id);
            std::string why = "no parameter of this id";
            if (i >= 0) {
                // Works on a copy and stores it back on success alone, so a bad tag halfway
                // through cannot leave the parameter with some options applied. Id, name, type and
                // flags stay, as no tag changes them; blocks already built keep the defaults they
                // were filled with.
                ParamDef def = paramdefs[size_t(i)];
                if (applyTags(def, args, 0, why)) {
                    paramdefs[size_t(i)] = std::move(def);
                    return TRUE;
                }
            }
            KovaHost::warn("error: parameter block \"" + nameOf(int_name) + "\": ParamOption " +
                           std::to_string(id) + ": " + why);
            return FALSE;
        }();
    } catch (...) {
        KovaHost::noteFailedStaticConstruction();
        return FALSE;
    }
}

void ParamBlockDesc2::InvalidateUI(ParamID id, int tabIndex) {
    if (cd) {
        cd->InvalidateUI(this, id, tabIndex);
    }
}

void ParamBlockDesc2::SetUserDlgProc(MapID mapId, ParamMap2UserDlgProc* proc) {
    if (cd) {
        cd->SetUserDlgProc(this, mapId, proc);
    }
}

ParamMap2UserDlgProc* ParamBlockDesc2::GetUserDlgProc(MapID mapId) const {
    for (const ParamMapSpec& m : maps) {
        if (m.id == mapId) {
            return m.proc;
        }
    }
    return nullptr;
}

// ---- blocks ----

IParamBlock2::IParamBlock2(ParamBlockDesc2* desc, ReferenceMaker* owner)
    : desc_(desc), owner_(owner) {
    // values_[i] belongs to paramdefs[i], and the methods below rely on that pairing. A plain
    // parameter gets a list of one entry, so tables and single values share the same code, the
    // latter with tab index 0.
    values_.resize(desc->paramdefs.size());
    for (size_t i = 0; i < desc->paramdefs.size(); ++i) {
        const ParamDef& def = desc->paramdefs[i];
        const size_t count = isTabType(def.type) ? size_t(def.tableSize) : 1;
        values_[i].resize(count);
        for (Entry& e : values_[i]) {
            e.value = def.def;
            e.value.n = nullptr;
        }
    }
}

IParamBlock2::~IParamBlock2() {
    // Takes each map off the list before deleting it, so the list does not hold a deleted map. The
    // map's destructor does not take itself off, which is why a map destroyed on its own needs
    // removeMap first.
    while (!maps_.empty()) {
        IParamMap2* m = maps_.back();
        maps_.pop_back();
        delete m;
    }
}

std::vector<size_t> IParamBlock2::animatableParams() const {
    // Lists parameter indices, not ids, in declaration order, and SubAnim numbers count within
    // this list. With an animatable float, a string and an animatable point declared, sub-anim 1
    // is the parameter at index 2.
    std::vector<size_t> out;
    for (size_t i = 0; i < desc_->paramdefs.size(); ++i) {
        const ParamDef& def = desc_->paramdefs[i];
        if ((def.flags & P_ANIMATABLE) && isAnimatableType(def.type) && !isTabType(def.type)) {
            out.push_back(i);
        }
    }
    return out;
}

int IParamBlock2::NumSubs() {
    return int(animatableParams().size());
}

Animatable* IParamBlock2::SubAnim(int i) {
    const std::vector<size_t> params = animatableParams();
    if (i < 0 || size_t(i) >= params.size()) {
        return nullptr;
    }
    return GetController(desc_->paramdefs[params[size_t(i)]].ID, 0);
}

MSTR IParamBlock2::SubAnimName(int i) {
    const std::vector<size_t> params = animatableParams();
    return i >= 0 && size_t(i) < params.size() ? MSTR(desc_->paramdefs[params[size_t(i)]].int_name)
                                               : MSTR();
}

void IParamBlock2::DeleteKeys(DWORD flags) {
    for (size_t i : animatableParams()) {
        if (Control* c = GetController(desc_->paramdefs[i].ID, 0)) {
            c->DeleteKeys(flags);
        }
    }
}

Control* IParamBlock2::GetController(ParamID id, int tabIndex) {
    // Controllers exist for single animatable values, hence tab index 0 alone. One is made on the
    // first request and reused on later ones; the block owns it, so a caller must not delete it.
    const int index = desc_->IDtoIndex(id);
    if (index < 0 || tabIndex != 0) {
        return nullptr;
    }
    const ParamDef& def = desc_->paramdefs[size_t(index)];
    if (!(def.flags & P_ANIMATABLE) || !isAnimatableType(def.type) || isTabType(def.type)) {
        return nullptr;
    }
    if (controls_.size() < values_.size()) {
        controls_.resize(values_.size());
    }
    auto& c = controls_[size_t(index)];
    if (!c) {
        c.reset(new KovaHost::ParamControl(this, size_t(index)));
    }
    return c.get();
}

namespace {

// The value and keys of a track of the parameter's kind; false for another kind of controller.
bool trackOf(Control* c, int type, PB2Value& value, std::vector<IParamBlock2::Key>& keys) {
    // Both classes hold their value and keys in the same form, so one can be copied into the
    // other. dynamic_cast yields null for a null or foreign controller, which falls through to
    // false. Int and bool tracks are interchangeable for a KeyControl, as both use field i.
    if (auto* k = dynamic_cast<KovaHost::KeyControl*>(c)) {
        if (baseType(k->type()) != baseType(type) && !(isStepType(k->type()) && isStepType(type))) {
            return false;
        }
        value = k->value;
        keys = k->keys;
        return true;
    }
    if (auto* p = dynamic_cast<KovaHost::ParamControl*>(c)) {
        if (baseType(p->type()) != baseType(type)) {
            return false;
        }
        value = p->entry().value;
        keys = p->entry().keys;
        return true;
    }
    return false;
}

} // namespace

BOOL IParamBlock2::SetController(ParamID id, int tabIndex, Control* ctrl) {
    // Takes over the contents of ctrl, not the object: the block's own controller stays and
    // receives a copy of value and keys, and ctrl is not attached. A controller of another kind is
    // refused with nothing changed.
    Control* mine = GetController(id, tabIndex);
    if (!mine || !ctrl) {
        return FALSE;
    }
    auto* own = static_cast<KovaHost::ParamControl*>(mine);
    PB2Value value;
    std::vector<Key> keys;
    if (!trackOf(ctrl, own->type(), value, keys)) {
        return FALSE;
    }
    if (ctrl != mine) {
        own->entry().value = value;
        own->entry().keys = std::move(keys);
    }
    notifyChange(id, tabIndex);
    return TRUE;
}

BOOL IParamBlock2::Assign(ParamID id, IParamBlock2* source, ParamID sourceId, int tabIndex,
                          int sourceTabIndex) {
    const int index = desc_->IDtoIndex(id);
    const int from = source ? source->desc_->IDtoIndex(sourceId) : -1;
    if (index < 0 || from < 0) {
        return FALSE;
    }
    const ParamDef& def = desc_->paramdefs[size_t(index)];
    const ParamDef& sdef = source->desc_->paramdefs[size_t(from)];
    // The base types must agree, so a table entry may feed a single value and the other way round:
    // entry 2 of a float table goes into a plain float with sourceTabIndex 2. Both tab indices are
    // checked before either list is read.
    if (baseType(def.type) != baseType(sdef.type) || baseType(def.type) == TYPE_INODE ||
        tabIndex < 0 || size_t(tabIndex) >= values_[size_t(index)].size() || sourceTabIndex < 0 ||
        size_t(sourceTabIndex) >= source->values_[size_t(from)].size()) {
        return FALSE;
    }
    // A copy, so that a later change of the source's keys leaves this entry alone.
    Entry copy = source->values_[size_t(from)][size_t(sourceTabIndex)];
    // With keys left in, getValue would follow them while setValue, for such a parameter, writes
    // the plain value, so a later set would have no effect.
    if (!(def.flags & P_ANIMATABLE)) {
        copy.keys.clear();
    }
    values_[size_t(index)][size_t(tabIndex)] = std::move(copy);
    notifyChange(id, tabIndex);
    return TRUE;
}

namespace KovaHost {

namespace {

SClass_ID trackSuperClass(int type) {
    switch (baseType(type)) {
    case TYPE_POINT3:
    case TYPE_RGBA:
    case TYPE_FRGBA:
        return CTRL_POINT3_CLASS_ID;
    case TYPE_INT:
    case TYPE_BOOL:
        return CTRL_INT_CLASS_ID;
    default:
        return CTRL_FLOAT_CLASS_ID;
    }
}

void writeTrackValue(int type, const PB2Value& v, void* val) {
    // val must point to a Point3, an int or a float according to the controller's SuperClassID;
    // nothing here can check it. A colour loses its alpha on the way.
    switch (trackSuperClass(type)) {
    case CTRL_POINT3_CLASS_ID:
        *static_cast<Point3*>(val) =
            baseType(type) == TYPE_POINT3 ? v.p : Point3(v.c.r, v.c.g, v.c.b);
        break;
    case CTRL_INT_CLASS_ID:
        *static_cast<int*>(val) = v.i;
        break;
    default:
        *static_cast<float*>(val) = v.f;
        break;
    }
}

// TRACK_DOALL: the value at the start of the animation range stays.
void deleteAllKeys(std::vector<IParamBlock2::Key>& keys, PB2Value& value, int type) {
    if (keys.empty()) {
        return;
    }
    Interval ignored = FOREVER;
    // Keys 0 at time 0 and 10 at time 100, with a range starting at 50, leave the constant 5.
    const PB2Value start =
        keyedValue(keys, GetCOREInterface()->GetAnimRange().Start(), ignored, type);
    const std::u16string text = value.s;
    INode* node = value.n;
    value = start;
    value.s = text;
    value.n = node;
    keys.clear();
}

} // namespace

SClass_ID KeyControl::SuperClassID() {
    return trackSuperClass(type_);
}

void KeyControl::GetValue(TimeValue t, void* val, Interval& valid, GetSetMethod) {
    if (val) {
        writeTrackValue(type_, keys.empty() ? value : keyedValue(keys, t, valid, type_), val);
    }
}

void KeyControl::DeleteKeys(DWORD flags) {
    if (flags & TRACK_DOALL) {
        deleteAllKeys(keys, value, type_);
    }
}

void KeyControl::Copy(Control* from) {
    PB2Value v;
    std::vector<IParamBlock2::Key> k;
    if (from && from != this && trackOf(from, type_, v, k)) {
        value = v;
        keys = std::move(k);
    }
}

RefTargetHandle KeyControl::Clone(RemapDir& remap) {
    auto* copy = new KeyControl(type_);
    copy->value = value;
    copy->keys = keys;
    BaseClone(this, copy, remap);
    return copy;
}

IParamBlock2::Entry& ParamControl::entry() {
    // Index 0 is enough because GetController refuses tables. The controller reaches its data
    // through block and index, so edits through the block and through the track meet in the same
    // entry.
    return block_->values_[index_][0];
}

int ParamControl::type() const {
    return block_->desc_->paramdefs[index_].type;
}

SClass_ID ParamControl::SuperClassID() {
    return trackSuperClass(type());
}

void ParamControl::GetValue(TimeValue t, void* val, Interval& valid, GetSetMethod) {
    const IParamBlock2::Entry& e = entry();
    if (val) {
        writeTrackValue(type(), e.keys.empty() ? e.value : keyedValue(e.keys, t, valid, type()),
                        val);
    }
}

int ParamControl::NumKeys() {
    return int(entry().keys.size());
}

void ParamControl::DeleteKeys(DWORD flags) {
    if ((flags & TRACK_DOALL) && !entry().keys.empty()) {
        deleteAllKeys(entry().keys, entry().value, type());
        block_->notifyChange(block_->desc_->paramdefs[index_].ID, 0);
    }
}

void ParamControl::Copy(Control* from) {
    if (from && from != this) {
        block_->SetController(block_->desc_->paramdefs[index_].ID, 0, from);
    }
}

} // namespace KovaHost

Control* NewDefaultFloatController() {
    return new KovaHost::KeyControl(TYPE_FLOAT);
}

IParamBlock2* CreateParameterBlock2(ParamBlockDesc2* desc, ReferenceMaker* owner) {
    return desc ? new IParamBlock2(desc, owner) : nullptr;
}

int IParamBlock2::NumRefs() {
    // Counts entries, not parameters, and counts afresh on each call, so slot numbers follow a
    // table as it grows or shrinks with no stored numbers to update.
    int n = 0;
    for (size_t i = 0; i < values_.size(); ++i) {
        if (blockSlot(desc_->paramdefs[i])) {
            n += int(values_[i].size());
        }
    }
    return n;
}

// Slots: every node entry in declaration order, then every map entry.
bool IParamBlock2::locateSlot(int slot, size_t& paramIndex, size_t& tabIndex) {
    if (slot < 0) {
        return false;
    }
    // Walks the lists while s counts down what is left to skip. With a map A, a node table N of
    // two and a material M declared in that order, slots 0 and 1 are N's entries, 2 is A and 3 is
    // M: slot 2 passes N (2 - 2 = 0) and lands on A's entry 0.
    size_t s = size_t(slot);
    for (const int kind : {int(TYPE_INODE), int(TYPE_TEXMAP), int(TYPE_MTL)}) {
        for (size_t i = 0; i < values_.size(); ++i) {
            if (baseType(desc_->paramdefs[i].type) != kind || !blockSlot(desc_->paramdefs[i])) {
                continue;
            }
            if (s < values_[i].size()) {
                paramIndex = i;
                tabIndex = s;
                return true;
            }
            s -= values_[i].size();
        }
    }
    return false;
}

int IParamBlock2::slotOf(size_t paramIndex, int tabIndex) {
    // The way back from locateSlot: adds up the entries of lower kinds and of the same kind
    // declared earlier. In the example there A has rank 1, so N's two entries come first and the
    // slot is 2. Growing a node table thereby moves the slots of later nodes, maps and materials.
    const int rank = slotRank(desc_->paramdefs[paramIndex].type);
    int slot = 0;
    for (size_t i = 0; i < values_.size(); ++i) {
        const int r = blockSlot(desc_->paramdefs[i]) ? slotRank(desc_->paramdefs[i].type) : -1;
        if (r >= 0 && (r < rank || (r == rank && i < paramIndex))) {
            slot += int(values_[i].size());
        }
    }
    return slot + tabIndex;
}

int IParamBlock2::slotType(int i) {
    size_t p, t;
    return locateSlot(i, p, t) ? baseType(desc_->paramdefs[p].type) : -1;
}

RefTargetHandle IParamBlock2::GetReference(int i) {
    size_t p, t;
    if (!locateSlot(i, p, t)) {
        return nullptr;
    }
    return refOf(desc_->paramdefs[p].type, values_[p][t].value);
}

void IParamBlock2::SetReference(int i, RefTargetHandle rtarg) {
    size_t p, t;
    if (!locateSlot(i, p, t)) {
        return;
    }
    PB2Value& v = values_[p][t].value;
    switch (baseType(desc_->paramdefs[p].type)) {
    case TYPE_INODE:
        v.n = static_cast<INode*>(rtarg);
        break;
    case TYPE_TEXMAP:
        v.tm = static_cast<Texmap*>(rtarg);
        break;
    default:
        v.mtl = static_cast<Mtl*>(rtarg);
        break;
    }
}

void IParamBlock2::storeRef(size_t paramIndex, int tabIndex, const PB2Value& v) {
    const ParamDef& def = desc_->paramdefs[paramIndex];
    // The block keeps no pointer of its own for such a parameter; getValue asks the owner for it
    // each time. With no owner set there is no place to store the target and the call does
    // nothing.
    if (ownersRef(def)) {
        if (owner_) {
            owner_->ReplaceReference(def.refno, refOf(def.type, v));
        }
        return;
    }
    // ReplaceReference rather than a plain assignment, so that the reference system knows of the
    // dependency; the target behind a bare pointer could go without the block hearing of it.
    ReplaceReference(slotOf(paramIndex, tabIndex), refOf(desc_->paramdefs[paramIndex].type, v));
}

RefResult IParamBlock2::NotifyRefChanged(const Interval&, RefTargetHandle hTarget, PartID&,
                                         RefMessage message, BOOL) {
    // A map's change is a change of the owner's parameters; a node's is not.
    for (int i = 0; i < NumRefs(); ++i) {
        size_t p, t;
        if (GetReference(i) == hTarget && locateSlot(i, p, t) &&
            (baseType(desc_->paramdefs[p].type) == TYPE_TEXMAP ||
             baseType(desc_->paramdefs[p].type) == TYPE_MTL)) {
            // REF_SUCCEED lets a change of a map or material travel on to the owner; REF_STOP ends
            // the message here for nodes, unknown targets and other messages.
            return message == REFMSG_CHANGE ? REF_SUCCEED : REF_STOP;
        }
    }
    return REF_STOP;
}

std::vector<IParamBlock2::Entry>* IParamBlock2::entries(ParamID id, const ParamDef** def) {
    const int i = desc_->IDtoIndex(id);
    if (i < 0) {
        return nullptr;
    }
    if (def) {
        *def = &desc_->paramdefs[size_t(i)];
    }
    return &values_[size_t(i)];
}

void IParamBlock2::notifyChange(ParamID id, int tabIndex) {
    if (!notify_) {
        return;
    }
    // Recorded before dependents are told, so that one of them can ask which parameter changed
    // while it handles the message. A tab index of -1 stands for the table as a whole.
    lastNotifyId_ = id;
    lastNotifyTab_ = tabIndex;
    NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
}

BOOL IParamBlock2::setValue(ParamID id, TimeValue t, PB2Value v, int tabIndex, int valueType) {
    // The typed SetValue overloads meet here. Each check comes before anything is stored, so FALSE
    // means that value, keys, accessor, rollouts and dependents were left alone.
    const int index = desc_->IDtoIndex(id);
    if (index < 0) {
        return FALSE;
    }
    // Copies, not references: the accessor below may change the descriptor's tables.
    const ParamDef def = desc_->paramdefs[size_t(index)];
    if (!compatible(def.type, valueType) || tabIndex < 0 ||
        size_t(tabIndex) >= values_[size_t(index)].size()) {
        return FALSE;
    }
    normalise(v, def.type, valueType);
    if (outsideRange(def, v)) {
        return FALSE;
    }
    if (def.validator && !def.validator->Validate(v, owner_, id, tabIndex)) {
        return FALSE;
    }
    if (isRefType(def.type)) {
        storeRef(size_t(index), tabIndex, v);
    } else {
        Entry& e = values_[size_t(index)][size_t(tabIndex)];
        const bool animatable = (def.flags & P_ANIMATABLE) && isAnimatableType(def.type);
        if (animatable && Animating()) {
            // Without that key the new one would be alone and its value would hold at all times. A
            // float of 5 set to 9 at time 100 gives keys (0, 5) and (100, 9), so time 0 still
            // reads 5 and time 50 blends to 7. At t = 0 the new key itself covers the start.
            if (e.keys.empty() && t != 0) {
                e.keys.push_back({0, e.value}); // the value so far becomes the key at 0
            }
            // The first key not before t: an equal time is overwritten, so no two keys share a
            // time, and otherwise the insert lands in order, at the end if the other keys are
            // earlier.
            auto it =
                std::find_if(e.keys.begin(), e.keys.end(), [t](const Key& k) { return k.t >= t; });
            if (it != e.keys.end() && it->t == t) {
                it->v = v;
            } else {
                e.keys.insert(it, {t, v});
            }
        } else if (animatable && !e.keys.empty()) {
            // Animate mode is off but the parameter has keys: getValue follows those and not the
            // plain value, so the change is applied to the keys instead.
            Interval ignored = FOREVER;
            const PB2Value old = keyedValue(e.keys, t, ignored, def.type);
            shiftKeys(e.keys, old, v, def.type);
        } else {
            e.value = v;
        }
        if (baseType(def.type) == TYPE_FILENAME) {
            e.value.s = v.s;
        }
    }
    // Runs after the store, so an accessor that reads the block back finds the new value.
    if (def.accessor) {
        def.accessor->Set(v, owner_, id, tabIndex, t);
    }
    // Open rollouts show the new value (a copy of the list: a refresh may not change it).
    const std::vector<IParamMap2*> maps = maps_;
    for (IParamMap2* m : maps) {
        m->refresh(id);
    }
    notifyChange(id, tabIndex);
    return TRUE;
}

BOOL IParamBlock2::getValue(ParamID id, TimeValue t, PB2Value& v, Interval& valid, int tabIndex,
                            int valueType) {
    const int index = desc_->IDtoIndex(id);
    if (index < 0) {
        return FALSE;
    }
    // Descriptors do not change while blocks are used; the block's own tables may, inside the
    // accessor, so nothing of them is held across that call.
    const ParamDef& def = desc_->paramdefs[size_t(index)];
    if (!compatible(def.type, valueType) || tabIndex < 0 ||
        size_t(tabIndex) >= values_[size_t(index)].size()) {
        return FALSE;
    }
    PB2Value got;
    {
        const Entry& e = values_[size_t(index)][size_t(tabIndex)];
        // Only keys narrow valid at this point; a constant leaves it as it came in, and the
        // accessor below may still change it.
        if (e.keys.empty()) {
            got = e.value;
        } else {
            got = keyedValue(e.keys, t, valid, def.type);
            got.n = e.value.n;
            got.tm = e.value.tm;
            got.mtl = e.value.mtl;
            got.bitmap = e.value.bitmap;
            got.s = e.value.s;
        }
    }
    if (ownersRef(def)) {
        // The owner's slot is the only record of the target. dynamic_cast turns a target of
        // another class into null instead of a wrong pointer, and without an owner the result is
        // null as well.
        ReferenceTarget* r = owner_ ? owner_->GetReference(def.refno) : nullptr;
        got.n = nullptr;
        got.tm = nullptr;
        got.mtl = nullptr;
        switch (baseType(def.type)) {
        case TYPE_INODE:
            got.n = dynamic_cast<INode*>(r);
            break;
        case TYPE_TEXMAP:
            got.tm = dynamic_cast<Texmap*>(r);
            break;
        default:
            got.mtl = dynamic_cast<Mtl*>(r);
            break;
        }
    }
    // The accessor has the last word on the value and its validity. The scope above ended the
    // reference to the entry first, because the accessor may resize the table.
    if (def.accessor) {
        def.accessor->Get(got, owner_, id, tabIndex, t, valid);
    }
    v = std::move(got);
    return TRUE;
}

// Generates one typed getter per line below: valueType is what compatible checks, field is the
// expression that takes the result out of got. On FALSE v keeps what the caller had in it.
#define KOVA_PB_GET(Type, valueType, field)                                                        \
    BOOL IParamBlock2::GetValue(ParamID id, TimeValue t, Type& v, Interval& ivalid,                \
                                int tabIndex) {                                                    \
        PB2Value got;                                                                              \
        if (!getValue(id, t, got, ivalid, tabIndex, valueType)) {                                  \
            return FALSE;                                                                          \
        }                                                                                          \
        v = field;                                                                                 \
        return TRUE;                                                                               \
    }
KOVA_PB_GET(float, TYPE_FLOAT, got.f)
KOVA_PB_GET(int, TYPE_INT, got.i)
KOVA_PB_GET(Point3, TYPE_POINT3, got.p)
KOVA_PB_GET(Color, TYPE_RGBA, Color(got.c.r, got.c.g, got.c.b))
KOVA_PB_GET(AColor, TYPE_RGBA, got.c)
KOVA_PB_GET(INode*, TYPE_INODE, got.n)
KOVA_PB_GET(Texmap*, TYPE_TEXMAP, got.tm)
KOVA_PB_GET(Mtl*, TYPE_MTL, got.mtl)
KOVA_PB_GET(PBBitmap*, TYPE_BITMAP, got.bitmap.get())
#undef KOVA_PB_GET

BOOL IParamBlock2::GetValue(ParamID id, TimeValue t, const MCHAR*& v, Interval& ivalid,
                            int tabIndex) {
    // The caller receives a pointer into a string the block holds, not into the local got, which
    // is gone on return. It stays good until that entry is next written, removed or read through
    // an accessor.
    const int index = desc_->IDtoIndex(id);
    PB2Value got;
    if (index < 0 || !getValue(id, t, got, ivalid, tabIndex, TYPE_STRING)) {
        return FALSE;
    }
    const ParamDef& def = desc_->paramdefs[size_t(index)];
    if (def.accessor) {
        // The accessor's text lives in the block until the next read of this entry.
        values_[size_t(index)][size_t(tabIndex)].value.s = got.s;
    }
    v = values_[size_t(index)][size_t(tabIndex)].value.s.c_str();
    return TRUE;
}

// The overloads differ in the PB2Value field they fill and the kind they name; the two must match,
// since setValue goes by the kind to know which field was meant.
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, float v, int tabIndex) {
    PB2Value p;
    p.f = v;
    return setValue(id, t, p, tabIndex, TYPE_FLOAT);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, int v, int tabIndex) {
    PB2Value p;
    p.i = v;
    return setValue(id, t, p, tabIndex, TYPE_INT);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, const Point3& v, int tabIndex) {
    PB2Value p;
    p.p = v;
    return setValue(id, t, p, tabIndex, TYPE_POINT3);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, const Color& v, int tabIndex) {
    PB2Value p;
    p.c = AColor(v);
    return setValue(id, t, p, tabIndex, TYPE_RGBA);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, const AColor& v, int tabIndex) {
    PB2Value p;
    p.c = v;
    return setValue(id, t, p, tabIndex, TYPE_RGBA);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, const MCHAR* v, int tabIndex) {
    PB2Value p;
    p.s = v ? v : u"";
    return setValue(id, t, p, tabIndex, TYPE_STRING);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, INode* v, int tabIndex) {
    PB2Value p;
    p.n = v;
    return setValue(id, t, p, tabIndex, TYPE_INODE);
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, PBBitmap* v, int tabIndex) {
    PB2Value p;
    if (v) {
        // The block stores its own copy, so the caller's bitmap may change or go afterwards. Null
        // stores an empty pointer.
        p.bitmap = std::make_shared<PBBitmap>(*v);
    }
    return setValue(id, t, p, tabIndex, TYPE_BITMAP);
}
PBBitmap* IParamBlock2::GetBitmap(ParamID id, TimeValue t, int tabIndex) {
    PBBitmap* v = nullptr;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, Mtl* v, int tabIndex) {
    PB2Value p;
    p.mtl = v;
    return setValue(id, t, p, tabIndex, TYPE_MTL);
}
Mtl* IParamBlock2::GetMtl(ParamID id, TimeValue t, int tabIndex) {
    Mtl* v = nullptr;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}
BOOL IParamBlock2::SetValue(ParamID id, TimeValue t, Texmap* v, int tabIndex) {
    PB2Value p;
    p.tm = v;
    return setValue(id, t, p, tabIndex, TYPE_TEXMAP);
}
Texmap* IParamBlock2::GetTexmap(ParamID id, TimeValue t, int tabIndex) {
    Texmap* v = nullptr;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}

// The short getters drop both the success flag and the validity. A wrong id, index or kind leaves
// the initial value, so GetInt on a float parameter answers 0; use GetValue where 0 must be told
// from a failure or where the result is cached over time.
int IParamBlock2::GetInt(ParamID id, TimeValue t, int tabIndex) {
    int v = 0;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}
float IParamBlock2::GetFloat(ParamID id, TimeValue t, int tabIndex) {
    float v = 0;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}
Point3 IParamBlock2::GetPoint3(ParamID id, TimeValue t, int tabIndex) {
    Point3 v;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}
Color IParamBlock2::GetColor(ParamID id, TimeValue t, int tabIndex) {
    Color v;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}
const MCHAR* IParamBlock2::GetStr(ParamID id, TimeValue t, int tabIndex) {
    const MCHAR* v = nullptr;
    Interval valid = FOREVER;
    return GetValue(id, t, v, valid, tabIndex) ? v : nullptr;
}
INode* IParamBlock2::GetINode(ParamID id, TimeValue t, int tabIndex) {
    INode* v = nullptr;
    Interval valid = FOREVER;
    GetValue(id, t, v, valid, tabIndex);
    return v;
}

const AssetUser& IParamBlock2::GetAssetUser(ParamID id, TimeValue t, int tabIndex) {
    static const AssetUser none;
    static std::map<std::pair<const IParamBlock2*, std::pair<int, int>>, AssetUser> held;
    const ParamDef* def = nullptr;
    std::vector<Entry>* list = entries(id, &def);
    if (!list || baseType(def->type) != TYPE_FILENAME || tabIndex < 0 ||
        size_t(tabIndex) >= list->size()) {
        return none;
    }
    // Reads the stored text directly, past the accessor. The elements of a std::map do not move
    // when others are added, so the reference returned holds; the next call for the same entry
    // overwrites what it refers to.
    AssetUser& a = held[{this, {id, tabIndex}}];
    a = AssetUser((*list)[size_t(tabIndex)].value.s.c_str(), def->assetType);
    return a;
}

int IParamBlock2::Count(ParamID id) {
    const ParamDef* def = nullptr;
    std::vector<Entry>* list = entries(id, &def);
    return list && isTabType(def->type) ? int(list->size()) : -1;
}

BOOL IParamBlock2::SetCount(ParamID id, int n) {
    const ParamDef* def = nullptr;
    std::vector<Entry>* list = entries(id, &def);
    if (!list || !isTabType(def->type) || n < 0 || n > kMaxTableCount) {
        return FALSE;
    }
    const int have = int(list->size());
    // Shrinking goes through Delete, which releases the references of the entries cut off; resize
    // alone would leave them registered.
    if (n < have) {
        return Delete(id, n, have - n);
    }
    PB2Value fresh = def->def;
    fresh.n = nullptr;
    list->resize(size_t(n), Entry{fresh, {}});
    notifyChange(id, -1);
    return TRUE;
}

BOOL IParamBlock2::Delete(ParamID id, int start, int num) {
    const int index = desc_->IDtoIndex(id);
    const ParamDef* def = nullptr;
    std::vector<Entry>* list = entries(id, &def);
    // Added as size_t, since start + num could overflow an int. For a table of 4, start 2 with num
    // 2 passes and num 3 does not; num 0 passes and still notifies.
    if (!list || !isTabType(def->type) || start < 0 || num < 0 ||
        size_t(start) + size_t(num) > list->size()) {
        return FALSE;
    }
    // References are cleared while the entries still exist, because storeRef works out slots from
    // the present sizes; after the erase the same numbers would mean the entries that followed.
    if (isRefType(def->type)) {
        for (int k = 0; k < num; ++k) {
            storeRef(size_t(index), start + k, PB2Value());
        }
    }
    list->erase(list->begin() + start, list->begin() + start + num);
    notifyChange(id, -1);
    return TRUE;
}

namespace {
// Pairs with kindOf below: for a C++ type one gives the PB2Value holding it and the other the kind
// that names the field. insertValues needs both, so a new element type needs a specialisation of
// each.
template <class T>
PB2Value valueOf(const T& v);
template <>
PB2Value valueOf(const float& v) {
    PB2Value p;
    p.f = v;
    return p;
}
template <>
PB2Value valueOf(const int& v) {
    PB2Value p;
    p.i = v;
    return p;
}
template <>
PB2Value valueOf(const Point3& v) {
    PB2Value p;
    p.p = v;
    return p;
}
template <>
PB2Value valueOf(const MCHAR* const& v) {
    PB2Value p;
    p.s = v ? v : u"";
    return p;
}
template <>
PB2Value valueOf(INode* const& v) {
    PB2Value p;
    p.n = v;
    return p;
}
template <class T>
constexpr int kindOf();
template <>
constexpr int kindOf<float>() {
    return TYPE_FLOAT;
}
template <>
constexpr int kindOf<int>() {
    return TYPE_INT;
}
template <>
constexpr int kindOf<Point3>() {
    return TYPE_POINT3;
}
template <>
constexpr int kindOf<const MCHAR*>() {
    return TYPE_STRING;
}
template <>
constexpr int kindOf<INode*>() {
    return TYPE_INODE;
}
} // namespace

// Inserts num default entries at at, then sets each through the ordinary set (each set checks,
// validates and notifies); entries a set refuses keep the default.
template <class T>
static BOOL insertValues(IParamBlock2* block, ParamID id, int at, int num, const T* values) {
    // Count is -1 for a plain parameter or unknown id, so both are refused. Comparing num with
    // kMaxTableCount - count keeps count + num from overflowing, and the kind is checked up front
    // so that a table of the wrong type does not grow before its sets fail.
    const int count = block->Count(id);
    const ParamDef& def = block->GetDesc()->GetParamDef(id);
    if (count < 0 || at < 0 || at > count || num < 0 || !values ||
        !compatible(def.type, kindOf<T>()) || num > kMaxTableCount - count) {
        return FALSE;
    }
    // Grow at the end, then move the tail down through sets: simple and keeps node references
    // consistent.
    std::vector<PB2Value> tail;
    Interval valid = FOREVER;
    // With three entries, at = 1 and num = 2, entries 1 and 2 go into tail, the table grows to
    // five, the new values land on 1 and 2 and the tail on 3 and 4.
    for (int k = at; k < count; ++k) {
        PB2Value v;
        block->getValue(id, 0, v, valid, k, kindOf<T>());
        tail.push_back(v);
    }
    if (!block->SetCount(id, count + num)) {
        return FALSE;
    }
    BOOL ok = TRUE;
    for (int k = 0; k < num; ++k) {
        // One refused value turns the answer to FALSE, but the others are still set and the table
        // stays grown.
        ok &= block->setValue(id, 0, valueOf<T>(values[k]), at + k, kindOf<T>());
    }
    for (size_t k = 0; k < tail.size(); ++k) {
        block->setValue(id, 0, tail[k], at + num + int(k), kindOf<T>());
    }
    return ok;
}

BOOL IParamBlock2::Append(ParamID id, int num, const float* values) {
    return insertValues(this, id, std::max(Count(id), 0), num, values);
}
BOOL IParamBlock2::Append(ParamID id, int num, const int* values) {
    return insertValues(this, id, std::max(Count(id), 0), num, values);
}
BOOL IParamBlock2::Append(ParamID id, int num, const Point3* values) {
    return insertValues(this, id, std::max(Count(id), 0), num, values);
}
BOOL IParamBlock2::Append(ParamID id, int num, const MCHAR* const* values) {
    return insertValues(this, id, std::max(Count(id), 0), num, values);
}
BOOL IParamBlock2::Append(ParamID id, int num, INode* const* values) {
    return insertValues(this, id, std::max(Count(id), 0), num, values);
}
BOOL IParamBlock2::Insert(ParamID id, int at, int num, INode* const* values) {
    return insertValues(this, id, at, num, values);
}
BOOL IParamBlock2::Insert(ParamID id, int at, int num, const float* values) {
    return insertValues(this, id, at, num, values);
}

BOOL IParamBlock2::Reset(ParamID id, int tabIndex, BOOL updateUI, BOOL callSetHandlers) {
    const int index = desc_->IDtoIndex(id);
    if (index < 0) {
        return FALSE;
    }
    // A copy, and the size is read again on each turn below: the accessor called in the loop may
    // change the tables.
    const ParamDef def = desc_->paramdefs[size_t(index)];
    const int count = int(values_[size_t(index)].size());
    if (tabIndex < -1 || tabIndex >= count) {
        return FALSE;
    }
    // An index of -1 means all entries: a table of three gives first 0 and last 3, while index 1
    // gives 1 and 2.
    const int first = tabIndex < 0 ? 0 : tabIndex;
    const int last = tabIndex < 0 ? count : tabIndex + 1;
    for (int k = first; k < last && size_t(k) < values_[size_t(index)].size(); ++k) {
        if (isRefType(def.type)) {
            storeRef(size_t(index), k, PB2Value());
        } else {
            Entry& e = values_[size_t(index)][size_t(k)];
            e.keys.clear();
            e.value = def.def;
            e.value.n = nullptr;
        }
        if (callSetHandlers && def.accessor) {
            PB2Value v = def.def;
            v.n = nullptr;
            def.accessor->Set(v, owner_, id, k, 0);
        }
    }
    if (updateUI) {
        desc_->InvalidateUI(id, tabIndex);
    }
    notifyChange(id, tabIndex);
    return TRUE;
}

void IParamBlock2::ResetAll(BOOL updateUI, BOOL callSetHandlers) {
    for (size_t i = 0; i < desc_->paramdefs.size(); ++i) {
        Reset(desc_->paramdefs[i].ID, -1, updateUI, callSetHandlers);
    }
}

int IParamBlock2::KeyCount(ParamID id, int tabIndex) {
    std::vector<Entry>* list = entries(id);
    if (!list || tabIndex < 0 || size_t(tabIndex) >= list->size()) {
        return 0;
    }
    return int((*list)[size_t(tabIndex)].keys.size());
}

std::vector<TimeValue> IParamBlock2::KeyTimes(ParamID id, int tabIndex) {
    std::vector<TimeValue> times;
    std::vector<Entry>* list = entries(id);
    if (list && tabIndex >= 0 && size_t(tabIndex) < list->size()) {
        for (const Key& k : (*list)[size_t(tabIndex)].keys) {
            times.push_back(k.t);
        }
    }
    return times;
}

BOOL IParamBlock2::SetKey(ParamID id, TimeValue t, const PB2Value& v, int tabIndex) {
    const ParamDef* def = nullptr;
    std::vector<Entry>* list = entries(id, &def);
    if (!list || !(def->flags & P_ANIMATABLE) || !isAnimatableType(def->type) || tabIndex < 0 ||
        size_t(tabIndex) >= list->size()) {
        return FALSE;
    }
    // setValue makes keys only in animate mode, so the mode is switched on for the call and put
    // back to what the caller had.
    const bool wasOn = Animating();
    AnimateOn();
    PB2Value value = v;
    const int kind = baseType(def->type) == TYPE_FLOAT || baseType(def->type) == TYPE_WORLD
                         ? TYPE_FLOAT
                     : isStepType(def->type)              ? TYPE_INT
                     : baseType(def->type) == TYPE_POINT3 ? TYPE_POINT3
                                                          : TYPE_RGBA;
    // Keys from a file start the curve themselves: no key at 0 is made for the value before.
    Entry& e = (*list)[size_t(tabIndex)];
    // With a key already at t, setValue skips its key at 0 and overwrites this one. A curve read
    // as keys at 100 and 200 so keeps those two and gains none at 0.
    if (e.keys.empty()) {
        e.keys.push_back({t, value});
    }
    const BOOL ok = setValue(id, t, value, tabIndex, kind);
    if (!wasOn) {
        AnimateOff();
    }
    return ok;
}

void IParamBlock2::setRawEntries(size_t paramIndex, std::vector<Entry> list) {
    if (paramIndex >= values_.size()) {
        return;
    }
    // Drop the node references the entries held before (the owner keeps its own slots).
    if (blockSlot(desc_->paramdefs[paramIndex])) {
        for (size_t k = 0; k < values_[paramIndex].size(); ++k) {
            storeRef(paramIndex, int(k), PB2Value());
        }
    }
    // Incoming pointers are not registered references, so they are cleared; targets have to be set
    // afterwards through the slots. Values and keys are taken as given, with no range test,
    // validator or accessor.
    for (Entry& e : list) {
        e.value.n = nullptr;
        e.value.tm = nullptr;
        e.value.mtl = nullptr;
    }
    values_[paramIndex] = std::move(list);
}

namespace {

// Holds targets while a block's slots are laid out again, so that none goes for lack of a
// dependent in between.
class SlotHolder : public ReferenceMaker {
public:
    int NumRefs() override { return int(slots.size()); }
    RefTargetHandle GetReference(int i) override { return slots[size_t(i)]; }
    void SetReference(int i, RefTargetHandle r) override { slots[size_t(i)] = r; }
    void hold(ReferenceTarget* t) {
        slots.push_back(nullptr);
        ReplaceReference(int(slots.size()) - 1, t);
    }
    std::vector<RefTargetHandle> slots;
};

} // namespace

void IParamBlock2::ReleaseDesc() {
    // Lets the block outlive its descriptor by moving it to a copy of its own; a second call finds
    // that copy in place and returns.
    if (!desc_ || desc_ == releasedDesc_.get()) {
        return;
    }
    auto copy =
        std::make_unique<ParamBlockDesc2>(desc_->ID, desc_->int_name.c_str(), desc_->local_name,
                                          nullptr, desc_->flags, desc_->ref_no);
    // The copy has the same parameters in the same order, so values_ still fits. It is made with a
    // null class descriptor and so registers with none; code that goes through cd has to cope with
    // null.
    copy->paramdefs = desc_->paramdefs;
    for (ParamDef& d : copy->paramdefs) {
        // The owner's accessors and validators may go with its descriptor.
        d.accessor = nullptr;
        d.validator = nullptr;
    }
    releasedDesc_ = std::move(copy);
    desc_ = releasedDesc_.get();
}

void IParamBlock2::SetDesc(ParamBlockDesc2* desc) {
    if (!desc || desc == desc_) {
        return;
    }
    // Parameters are matched by id and type. Going from float 1 and node 2 to node 2 and int 3
    // gives keptFrom = 1, -1: the node's list moves from index 1 to 0, parameter 3 starts at its
    // default and float 1 is dropped. A kept table keeps its present size, whatever the new
    // tableSize says.
    std::vector<std::vector<Entry>> next(desc->paramdefs.size());
    std::vector<int> keptFrom(desc->paramdefs.size(), -1);
    for (size_t j = 0; j < desc->paramdefs.size(); ++j) {
        const ParamDef& def = desc->paramdefs[j];
        const int i = desc_->IDtoIndex(def.ID);
        if (i >= 0 && desc_->paramdefs[size_t(i)].type == def.type) {
            next[j] = values_[size_t(i)];
            keptFrom[j] = i;
        } else {
            next[j].resize(isTabType(def.type) ? size_t(def.tableSize) : 1);
            for (Entry& e : next[j]) {
                e.value = def.def;
            }
        }
        // Pointers are left out of the new lists; the targets are put back through storeRef, so
        // that each is a registered reference of its new slot.
        for (Entry& e : next[j]) {
            e.value.n = nullptr;
            e.value.tm = nullptr;
            e.value.mtl = nullptr;
        }
    }
    // The kept references are held elsewhere while every old slot is dropped.
    SlotHolder holder;
    std::vector<std::vector<RefTargetHandle>> keptRefs(next.size());
    for (size_t j = 0; j < next.size(); ++j) {
        if (keptFrom[j] >= 0 && blockSlot(desc->paramdefs[j]) &&
            blockSlot(desc_->paramdefs[size_t(keptFrom[j])])) {
            for (const Entry& e : values_[size_t(keptFrom[j])]) {
                keptRefs[j].push_back(refOf(desc->paramdefs[j].type, e.value));
                holder.hold(keptRefs[j].back());
            }
        }
    }
    // The old slots are released while desc_ and values_ still describe them; after the switch
    // their numbers would mean other entries.
    for (size_t i = 0; i < values_.size(); ++i) {
        if (blockSlot(desc_->paramdefs[i])) {
            for (size_t k = 0; k < values_[i].size(); ++k) {
                storeRef(i, int(k), PB2Value());
            }
        }
    }
    desc_ = desc;
    values_ = std::move(next);
    for (size_t j = 0; j < values_.size(); ++j) {
        for (size_t k = 0; k < keptRefs[j].size() && k < values_[j].size(); ++k) {
            storeRef(j, int(k), refValue(desc->paramdefs[j].type, keptRefs[j][k]));
        }
    }
    holder.DeleteAllRefs();
    // The old desc_ may have been this private copy, so it is freed only after its last use.
    releasedDesc_.reset();
}

void IParamBlock2::removeMap(IParamMap2* map) {
    maps_.erase(std::remove(maps_.begin(), maps_.end(), map), maps_.end());
}

IParamMap2* IParamBlock2::GetMap(MapID mapId) {
    for (IParamMap2* m : maps_) {
        if (m->GetMapID() == mapId) {
            return m;
        }
    }
    return nullptr;
}

RefTargetHandle IParamBlock2::Clone(RemapDir& remap) {
    // The copy starts without an owner: parameters with P_OWNERS_REF read as null until it is
    // given one, as SimpleObject2::SetReference does through SetOwner.
    auto* copy = new IParamBlock2(desc_, nullptr);
    copy->values_ = values_;
    copy->notify_ = notify_;
    // Node values keep pointing at the same nodes: the copy references them itself.
    for (size_t i = 0; i < copy->values_.size(); ++i) {
        if (blockSlot(desc_->paramdefs[i])) {
            for (size_t k = 0; k < copy->values_[i].size(); ++k) {
                const PB2Value v = copy->values_[i][k].value;
                // The pointers copied along with values_ are ones the copy has no registered
                // reference for. The slots are emptied first and then filled through storeRef, so
                // each target has the copy among its dependents.
                copy->values_[i][k].value.n = nullptr;
                copy->values_[i][k].value.tm = nullptr;
                copy->values_[i][k].value.mtl = nullptr;
                copy->storeRef(i, int(k), v);
            }
        }
    }
    BaseClone(this, copy, remap);
    return copy;
}

// ---- maps ----

KOVA_HOST_HEAP_OPERATORS_DEFINE(ParamMap2UserDlgProc)

ParamMap2UserDlgProc::~ParamMap2UserDlgProc() = default;

namespace {
std::map<HWND, IParamMap2*>& openWindows() {
    static std::map<HWND, IParamMap2*> m;
    return m;
}
IParamMap2* creating = nullptr; // the map whose window is being made (WM_INITDIALOG)
uint64_t nextMapSerial = 1;
// The maps CreateCPParamMap2 made, in creation order.
std::vector<IParamMap2*>& cpMaps() {
    static std::vector<IParamMap2*> maps;
    return maps;
}
} // namespace

IParamMap2::IParamMap2(IParamBlock2* block, const ParamMapSpec& spec)
    : block_(block), spec_(spec), serial_(nextMapSerial++) {
    spec_.proc = nullptr;
    for (const ParamDef& def : block->GetDesc()->paramdefs) {
        if (def.ui.present && def.ui.mapId == spec.id) {
            enabled_[def.ID] = def.enabled;
        }
    }
    ClassDesc2* cd = block->GetDesc()->cd;
    const auto module = reinterpret_cast<KovaOS::HINSTANCE>(spec.module ? spec.module
                                                            : cd        ? cd->HInstance()
                                                                        : nullptr);
    const auto parent = reinterpret_cast<KovaOS::HWND>(
        spec.parent ? spec.parent : GetCOREInterface()->GetMainWindow());
    // Messages arrive while the dialog is still being created, before hwnd_ is known, and
    // windowProc uses this pointer to attach the window at WM_INITDIALOG. It is cleared straight
    // after, so that a later dialog is not attached to this map.
    creating = this;
    if (spec.dlgTemplate) {
        hwnd_ = reinterpret_cast<HWND>(KovaOS::createDialogIndirectParam(
            module, spec.dlgTemplate, kMaxDialogTemplateBytes, parent, &windowProc, LPARAM(this)));
    } else {
        hwnd_ = reinterpret_cast<HWND>(
            KovaOS::createDialogParam(module, spec.dialogId, parent, &windowProc, LPARAM(this)));
    }
    creating = nullptr;
    if (!hwnd_) {
        return;
    }
    char16_t title[256] = {};
    KovaOS::loadString(module, UINT(spec.titleId), title, 256);
    title_ = title;
    KovaOS::setWindowText(reinterpret_cast<KovaOS::HWND>(hwnd_), title_);
    bindControls();
}

void IParamMap2::bindControls() {
    const ParamMapSpec& spec = spec_;
    IParamBlock2* block = block_;
    ClassDesc2* cd = block->GetDesc()->cd;
    const auto module = reinterpret_cast<KovaOS::HINSTANCE>(spec.module ? spec.module
                                                            : cd        ? cd->HInstance()
                                                                        : nullptr);
    for (const ParamDef& def : block->GetDesc()->paramdefs) {
        if (!def.ui.present || def.ui.mapId != spec.id) {
            continue;
        }
        for (int id : def.ui.ctrlIds) {
            KovaOS::HWND c = KovaOS::getDlgItem(reinterpret_cast<KovaOS::HWND>(hwnd_), id);
            if (!c) {
                KovaHost::warn("warning: dialog " + std::to_string(spec.dialogId) +
                               ": no control " + std::to_string(id) + " for parameter \"" +
                               nameOf(def.int_name) + "\"");
                continue;
            }
            KovaOS::enableWindow(c, def.enabled);
            if (def.ui.kind == TYPE_INT_COMBOBOX) {
                std::vector<std::u16string> items;
                for (int item : def.ui.itemIds) {
                    char16_t text[256] = {};
                    KovaOS::loadString(module, UINT(item), text, 256);
                    items.emplace_back(text);
                }
                // The items go in before writeControls below, which selects one of them by index.
                KovaOS::setItems(c, items);
            }
        }
        writeControls(def);
    }
    // The enable lists last: every control of the map exists and shows its value.
    for (const ParamDef& def : block->GetDesc()->paramdefs) {
        if (def.ui.present && def.ui.mapId == spec.id) {
            applyEnableList(def);
        }
    }
}

void IParamMap2::setTitle(const std::u16string& title) {
    title_ = title;
    if (hwnd_) {
        KovaOS::setWindowText(reinterpret_cast<KovaOS::HWND>(hwnd_), title_);
    }
}

void IParamMap2::SetParamBlock(IParamBlock2* block) {
    if (!block || block == block_) {
        return;
    }
    // The map leaves the old block's list before it joins the new one, since each block refreshes,
    // and on destruction deletes, the maps on its list; being on two would have it deleted twice.
    // The window stays and its controls are bound again from the new block's descriptor.
    block_->removeMap(this);
    block_ = block;
    block_->addMap(this);
    enabled_.clear();
    for (const ParamDef& def : block_->GetDesc()->paramdefs) {
        if (def.ui.present && def.ui.mapId == spec_.id) {
            enabled_[def.ID] = def.enabled;
        }
    }
    if (hwnd_) {
        bindControls();
    }
}

void IParamMap2::SetTooltip(ParamID id, BOOL onOff, const MCHAR* text, int tabIndex) {
    const int index = block_->GetDesc()->IDtoIndex(id);
    if (!hwnd_ || index < 0) {
        return;
    }
    const ParamDef& def = block_->GetDesc()->paramdefs[size_t(index)];
    if (!def.ui.present || def.ui.mapId != spec_.id || def.ui.ctrlIds.empty()) {
        return;
    }
    const auto dialog = reinterpret_cast<KovaOS::HWND>(hwnd_);
    if (!tooltip_ && onOff) {
        tooltip_ = reinterpret_cast<HWND>(KovaOS::createWindowEx(
            0, u"tooltips_class32", u"", KovaOS::WS_POPUP | KovaOS::TTS_ALWAYSTIP, 0, 0, 0, 0,
            dialog, nullptr, nullptr, nullptr));
    }
    if (!tooltip_) {
        return;
    }
    // A spinner's pair of the entry (its edit), else the parameter's one control.
    const size_t at = def.ui.kind == TYPE_SPINNER && tabIndex > 0
                          ? std::min(size_t(tabIndex) * 2, def.ui.ctrlIds.size() - 1)
                          : 0;
    // Ids alternate edit and spinner, so entry 2 has its edit at position 4; an index past the end
    // falls on the last id.
    const KovaOS::HWND c = KovaOS::getDlgItem(dialog, def.ui.ctrlIds[at]);
    if (!c) {
        return;
    }
    KovaOS::TOOLINFOW ti;
    ti.uFlags = KovaOS::TTF_IDISHWND | KovaOS::TTF_SUBCLASS;
    ti.hwnd = dialog;
    ti.uId = reinterpret_cast<uintptr_t>(c);
    const auto tip = reinterpret_cast<KovaOS::HWND>(tooltip_);
    // Removing first makes a repeated call replace the text rather than add a second tool for the
    // same control; it is also all that turning off needs.
    KovaOS::sendMessage(tip, KovaOS::TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    if (onOff) {
        std::u16string copy = text ? text : u"";
        ti.lpszText = copy.data();
        KovaOS::sendMessage(tip, KovaOS::TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
}

IParamMap2::~IParamMap2() {
    // Does not touch the block's list of maps: the block's destructor and DestroyCPParamMap2 take
    // the map off before they delete it.
    if (rollup_) {
        rollup_->remove(this);
    }
    std::erase(cpMaps(), this);
    if (hwnd_) {
        // Destroying the window still sends messages, WM_DESTROY among them, which windowProc
        // passes to proc_. So the window goes first and the procedure last; the erase below does
        // nothing if WM_DESTROY has removed the entry already.
        KovaOS::destroyWindow(reinterpret_cast<KovaOS::HWND>(hwnd_));
        openWindows().erase(hwnd_);
    }
    if (proc_) {
        proc_->DeleteThis();
    }
}

const ParamDef* IParamMap2::paramOfControl(int id) const {
    for (const ParamDef& def : block_->GetDesc()->paramdefs) {
        if (def.ui.present && def.ui.mapId == spec_.id &&
            std::find(def.ui.ctrlIds.begin(), def.ui.ctrlIds.end(), id) != def.ui.ctrlIds.end()) {
            return &def;
        }
    }
    return nullptr;
}

void IParamMap2::writeControls(const ParamDef& def) {
    if (!hwnd_ || !def.ui.present || def.ui.ctrlIds.empty()) {
        return;
    }
    // Setting an edit's text makes it report a change just as typing does. The flag makes
    // userChanged ignore such echoes, which would otherwise set the parameter again, rounded to
    // the digits shown.
    writing_ = true;
    const auto dialog = reinterpret_cast<KovaOS::HWND>(hwnd_);
    KovaOS::HWND c = KovaOS::getDlgItem(dialog, def.ui.ctrlIds[0]);
    const TimeValue t = GetCOREInterface()->GetTime();
    char buf[64];
    switch (def.ui.kind) {
    case TYPE_SINGLECHECKBOX:
        KovaOS::setCheck(c, block_->GetInt(def.ID, t) != 0);
        break;
    case TYPE_INT_COMBOBOX: {
        const int v = block_->GetInt(def.ID, t);
        int sel = v;
        // With values 10, 20 and 30 a parameter of 20 selects item 1, and one not listed gives -1,
        // no selection. Without a list the value is the item index itself.
        if (!def.vals.empty()) {
            auto it = std::find(def.vals.begin(), def.vals.end(), v);
            sel = it == def.vals.end() ? -1 : int(it - def.vals.begin());
        }
        KovaOS::setSelection(c, sel);
        break;
    }
    case TYPE_SPINNER:
        // Pair i shows component i of a point, entry i of a table, or the value itself.
        for (size_t pair = 0; pair * 2 < def.ui.ctrlIds.size(); ++pair) {
            KovaOS::HWND edit = KovaOS::getDlgItem(dialog, def.ui.ctrlIds[pair * 2]);
            const int entry = isTabType(def.type) ? int(pair) : 0;
            if (baseType(def.type) == TYPE_POINT3) {
                std::snprintf(buf, sizeof buf, "%.6g",
                              double(block_->GetPoint3(def.ID, t)[int(pair)]));
            } else if (baseType(def.type) == TYPE_INT) {
                std::snprintf(buf, sizeof buf, "%d", block_->GetInt(def.ID, t, entry));
            } else {
                std::snprintf(buf, sizeof buf, "%.6g", block_->GetFloat(def.ID, t, entry));
            }
            KovaOS::setWindowText(edit, std::u16string(buf, buf + std::strlen(buf)));
        }
        break;
    case TYPE_COLORSWATCH:
    case TYPE_COLORSWATCH_FRGBA: {
        Point3 v;
        if (baseType(def.type) == TYPE_POINT3) {
            v = block_->GetPoint3(def.ID, t);
        } else {
            const Color col = block_->GetColor(def.ID, t);
            v = Point3(col.r, col.g, col.b);
        }
        KovaOS::setSwatchColor(c, v.x, v.y, v.z);
        break;
    }
    case TYPE_TEXMAPBUTTON: {
        if (def.flags & P_NO_AUTO_LABELS) {
            break; // the owner labels it
        }
        Texmap* m = block_->GetTexmap(def.ID, t);
        KovaOS::setWindowText(c, m ? m->GetName().str() : std::u16string(u"None"));
        break;
    }
    case TYPE_PICKNODEBUTTON: {
        INode* n = block_->GetINode(def.ID, t);
        KovaOS::setWindowText(c, n ? std::u16string(n->GetName()) : std::u16string(u"None"));
        break;
    }
    case TYPE_MTLBUTTON: {
        Mtl* m = block_->GetMtl(def.ID, t);
        KovaOS::setWindowText(c, m ? m->GetName().str() : std::u16string(u"None"));
        break;
    }
    case TYPE_FILEOPENBUTTON:
    case TYPE_FILESAVEBUTTON:
    case TYPE_BITMAPBUTTON: {
        const MCHAR* s = baseType(def.type) == TYPE_FILENAME ? block_->GetStr(def.ID, t) : nullptr;
        KovaOS::setWindowText(c, s && *s ? std::u16string(s) : std::u16string(u"None"));
        break;
    }
    case TYPE_EDITBOX: {
        const MCHAR* s = block_->GetStr(def.ID, t);
        KovaOS::setWindowText(c, s ? s : u"");
        break;
    }
    default:
        break;
    }
    writing_ = false;
    applyEnableList(def);
}

// A check box with p_enable_ctrls enables the listed parameters' controls while it is on.
void IParamMap2::applyEnableList(const ParamDef& def) {
    if (def.enableCtrls.empty()) {
        return;
    }
    // Any value but 0 counts as on. The effect goes one level deep: Enable does not look at the
    // enable lists of the parameters it switches.
    const bool on = block_->GetInt(def.ID, GetCOREInterface()->GetTime()) != 0;
    for (ParamID id : def.enableCtrls) {
        Enable(id, on ? TRUE : FALSE);
    }
}

// A user action on a bound control sets its parameter at the current time.
void IParamMap2::userChanged(int control, int code) {
    const ParamDef* def = paramOfControl(control);
    if (!def || writing_) {
        return;
    }
    const ParamID id = def->ID;
    const auto c = KovaOS::getDlgItem(reinterpret_cast<KovaOS::HWND>(hwnd_), control);
    const TimeValue t = GetCOREInterface()->GetTime();
    switch (def->ui.kind) {
    case TYPE_SINGLECHECKBOX:
        if (code == KovaOS::BN_CLICKED) {
            block_->SetValue(id, t, KovaOS::getCheck(c) ? 1 : 0);
            // Looked up again rather than reusing def, since the accessor run by the set may
            // change the descriptor's tables.
            if (const ParamDef* now = paramOfControl(control)) {
                applyEnableList(*now);
            }
        }
        break;
    case TYPE_INT_COMBOBOX:
        if (code == KovaOS::CBN_SELCHANGE) {
            const int sel = KovaOS::getSelection(c);
            if (sel >= 0) {
                const std::vector<int> vals = def->vals;
                // The reverse of writeControls: with values 10, 20 and 30, item 1 sets 20. An item
                // beyond the list sets its own index.
                block_->SetValue(id, t, size_t(sel) < vals.size() ? vals[size_t(sel)] : sel);
            }
        }
        break;
    case TYPE_SPINNER: {
        const auto it = std::find(def->ui.ctrlIds.begin(), def->ui.ctrlIds.end(), control);
        const size_t at = size_t(it - def->ui.ctrlIds.begin());
        // Edits stand at even positions and spinners at odd ones; only an edit's text is read. The
        // edit at position 4 is pair 2: the z of a point, or entry 2 of a table.
        if (code == KovaOS::EN_CHANGE && it != def->ui.ctrlIds.end() && at % 2 == 0) {
            const int pair = int(at / 2);
            const std::string text = KovaHost::utf16ToUtf8(KovaOS::getWindowText(c));
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // The whole text must be one finite number. While the user types, an empty field or a
            // lone minus sign is skipped and the parameter keeps its value.
            if (end != text.c_str() && *end == 0 && std::isfinite(v)) {
                const int type = baseType(def->type);
                const int entry = isTabType(def->type) ? pair : 0;
                BOOL ok;
                if (type == TYPE_POINT3) {
                    // A point is set as a whole, so the other two components are read back and
                    // kept.
                    Point3 p = block_->GetPoint3(id, t);
                    p[pair] = float(v);
                    ok = block_->SetValue(id, t, p);
                } else if (type == TYPE_INT) {
                    ok = block_->SetValue(id, t, int(v), entry);
                } else {
                    ok = block_->SetValue(id, t, float(v), entry);
                }
                if (!ok) {
                    Invalidate(id); // refused: the control shows the value kept
                }
            }
        }
        break;
    }
    case TYPE_COLORSWATCH:
    case TYPE_COLORSWATCH_FRGBA:
        if (code == KovaOS::CC_COLOR_CHANGE) {
            float rgb[3] = {0, 0, 0};
            KovaOS::getSwatchColor(c, rgb);
            const BOOL ok = baseType(def->type) == TYPE_POINT3
                                ? block_->SetValue(id, t, Point3(rgb[0], rgb[1], rgb[2]))
                                : block_->SetValue(id, t, Color(rgb[0], rgb[1], rgb[2]));
            if (!ok) {
                Invalidate(id);
            }
        }
        break;
    case TYPE_EDITBOX:
        if (code == KovaOS::EN_CHANGE) {
            block_->SetValue(id, t, KovaOS::getWindowText(c).c_str());
        }
        break;
    case TYPE_FILEOPENBUTTON:
    case TYPE_FILESAVEBUTTON:
        if (code == KovaOS::BN_CLICKED && baseType(def->type) == TYPE_FILENAME) {
            pickFile(*def, t);
        }
        break;
    default:
        break;
    }
}

// A file button asks the open-file (or save-file) dialog with the parameter's file types and
// its value, else its initial file, and sets the answer.
void IParamMap2::pickFile(const ParamDef& def, TimeValue t) {
    ClassDesc2* cd = block_->GetDesc()->cd;
    const auto module = reinterpret_cast<KovaOS::HINSTANCE>(spec_.module ? spec_.module
                                                            : cd         ? cd->HInstance()
                                                                         : nullptr);
    // The types text holds '|' where the dialog's filter holds its separating zeros.
    std::u16string filter;
    if (def.file_types) {
        char16_t types[1024] = {};
        KovaOS::loadString(module, UINT(def.file_types), types, 1024);
        filter = types;
    }
    std::replace(filter.begin(), filter.end(), u'|', u'\0');
    // A filter is a run of zero-terminated strings closed by an empty one: Text|*.txt becomes
    // Text, zero, *.txt, and the two zeros added here end the last string and the list.
    filter.push_back(u'\0');
    filter.push_back(u'\0');
    const MCHAR* now = block_->GetStr(def.ID, t);
    std::u16string file(now && *now ? now : def.init_file.c_str());
    // The dialog writes its answer into this buffer, so it is enlarged to at least 1024
    // characters; resize fills with zeros, which end the starting text. A longer present name gets
    // its own length plus one for the terminator.
    file.resize(std::max<size_t>(file.size() + 1, 1024), u'\0');
    KovaOS::OpenFileName ofn;
    ofn.owner = reinterpret_cast<KovaOS::HWND>(hwnd_);
    ofn.filter = filter.c_str();
    ofn.filterIndex = 1;
    ofn.file = file.data();
    ofn.maxFile = uint32_t(file.size());
    const ParamID id = def.ID;
    const bool save = def.ui.kind == TYPE_FILESAVEBUTTON;
    if (save ? KovaOS::getSaveFileName(&ofn) : KovaOS::getOpenFileName(&ofn)) {
        block_->SetValue(id, t, file.c_str());
    }
}

INT_PTR IParamMap2::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // creating names the map under construction; from here on the window is in openWindows.
    // Messages before that, and those for windows of no map, answer 0.
    if (msg == KovaOS::WM_INITDIALOG && creating) {
        openWindows()[hwnd] = creating;
    }
    auto it = openWindows().find(hwnd);
    if (it == openWindows().end()) {
        return 0;
    }
    IParamMap2* map = it->second;
    // map was read from the iterator first, so the erase leaves it usable and the user's procedure
    // still gets WM_DESTROY.
    if (msg == KovaOS::WM_DESTROY) {
        openWindows().erase(it);
    }
    if (msg == KovaOS::WM_COMMAND) {
        // Runs before the user's procedure, which therefore finds an accepted edit already stored
        // in the block.
        map->userChanged(KovaOS::loWord(wParam), KovaOS::hiWord(wParam));
    }
    if (map->proc_) {
        return map->proc_->DlgProc(GetCOREInterface()->GetTime(), map, hwnd, msg, wParam, lParam);
    }
    return 0;
}

void IParamMap2::Enable(ParamID id, BOOL onOff, int tabIndex) {
    enabled_[id] = onOff != FALSE;
    enableCalls_.emplace_back(id, onOff);
    const int index = block_->GetDesc()->IDtoIndex(id);
    if (index < 0 || !hwnd_) {
        return;
    }
    for (int c : block_->GetDesc()->paramdefs[size_t(index)].ui.ctrlIds) {
        KovaOS::enableWindow(KovaOS::getDlgItem(reinterpret_cast<KovaOS::HWND>(hwnd_), c),
                             onOff != FALSE);
    }
}

void IParamMap2::refresh(ParamID id) {
    const int index = block_->GetDesc()->IDtoIndex(id);
    if (index >= 0 && !writing_) {
        const ParamDef& def = block_->GetDesc()->paramdefs[size_t(index)];
        if (def.ui.present && def.ui.mapId == spec_.id) {
            writeControls(def);
        }
    }
}

void IParamMap2::Invalidate(ParamID id, int tabIndex) {
    invalidations_.emplace_back(id, tabIndex);
    const int index = block_->GetDesc()->IDtoIndex(id);
    if (index >= 0) {
        writeControls(block_->GetDesc()->paramdefs[size_t(index)]);
    }
}

void IParamMap2::Invalidate() {
    invalidations_.emplace_back(ParamID(-1), -1);
    for (const ParamDef& def : block_->GetDesc()->paramdefs) {
        if (def.ui.present && def.ui.mapId == spec_.id) {
            writeControls(def);
        }
    }
}

void IParamMap2::SetUserDlgProc(ParamMap2UserDlgProc* proc) {
    // The map owns the procedure: a replaced one goes through DeleteThis, and the comparison keeps
    // one that is set twice alive.
    if (proc_ && proc_ != proc) {
        proc_->DeleteThis();
    }
    proc_ = proc;
    // The dialog was created in the constructor, before a procedure could be set, so this one
    // missed WM_INITDIALOG and gets it now by hand. Without a window it gets none.
    if (proc_ && hwnd_) {
        proc_->DlgProc(GetCOREInterface()->GetTime(), this, hwnd_, KovaOS::WM_INITDIALOG, 0, 0);
    }
}

bool IParamMap2::enabled(ParamID id) const {
    auto it = enabled_.find(id);
    return it == enabled_.end() || it->second;
}

IParamMap2* CreateCPParamMap2(MapID mapId, IParamBlock2* block, IObjParam*, HINSTANCE instance,
                              int dialogId, const MCHAR* title, DWORD flags,
                              ParamMap2UserDlgProc* proc, HWND, int category) {
    if (!block) {
        return nullptr;
    }
    ParamMapSpec spec;
    spec.id = mapId;
    spec.dialogId = dialogId;
    spec.rolloutFlags = int(flags);
    spec.module = instance;
    auto* map = new IParamMap2(block, spec);
    map->setTitle(title ? title : u"");
    map->rolloutCategory = category;
    map->SetRollupPanelOpen((flags & APPENDROLL_CLOSED) ? FALSE : TRUE);
    // Joined to the block before the procedure is set, since SetUserDlgProc calls it at once with
    // WM_INITDIALOG and the procedure may look the map up or set values.
    block->addMap(map);
    cpMaps().push_back(map);
    if (proc) {
        map->SetUserDlgProc(proc);
    }
    return map;
}

void DestroyCPParamMap2(IParamMap2* map) {
    if (!map) {
        return;
    }
    // The block's destructor deletes the maps still on its list, so one left there would be
    // deleted a second time.
    map->GetParamBlock()->removeMap(map);
    delete map; // leaves the command panel's list
}

namespace KovaHost {

std::vector<IParamMap2*> commandPanelPages() {
    std::vector<IParamMap2*> pages;
    // Walks the objects under edit and those of their references that are parameter blocks; the
    // SuperClassID test comes first because the static cast below depends on it.
    for (Object* obj : HostCore::instance().editing()) {
        for (int i = 0; i < obj->NumRefs(); ++i) {
            RefTargetHandle r = obj->GetReference(i);
            if (!r || r->SuperClassID() != PARAMETER_BLOCK2_CLASS_ID) {
                continue;
            }
            auto* block = static_cast<IParamBlock2*>(r);
            for (const ParamMapSpec& spec : block->GetDesc()->maps) {
                IParamMap2* m = block->GetMap(spec.id);
                // Two edited objects can share a block, so a map already listed is skipped, and
                // those from CreateCPParamMap2 are left for the insert below, which adds each
                // once.
                if (m && std::find(pages.begin(), pages.end(), m) == pages.end() &&
                    std::find(cpMaps().begin(), cpMaps().end(), m) == cpMaps().end()) {
                    pages.push_back(m);
                }
            }
        }
    }
    pages.insert(pages.end(), cpMaps().begin(), cpMaps().end());
    auto category = [](IParamMap2* m) {
        return m->rolloutCategory ? m->rolloutCategory : ROLLUP_CAT_STANDARD;
    };
    std::stable_sort(pages.begin(), pages.end(), [&](IParamMap2* a, IParamMap2* b) {
        // Within a category the older map comes first: serials 5 and 2 of one category give 2,
        // then 5.
        return category(a) != category(b) ? category(a) < category(b) : a->serial() < b->serial();
    });
    return pages;
}

} // namespace KovaHost
