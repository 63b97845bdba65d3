/*
 * Holds a shader parameter's typed value and moves it between memory and a parameter block,
 * keeping track of which preset the value matches. The numeric type chooses the path: a table
 * gives the component count, and the type predicates pick int, float or string handling. Reading
 * fills the value and, for scalars, vectors and strings with presets, looks up the current preset
 * again; writing goes through writeValue with the block's notifications off. OSLTweak adds a
 * connected map by giving each tweak two neighbouring block ids, one for the value and one for the
 * map.
 */
#include "shader/framework/tweak.h"

#include "platform/host/texmap.h"

#include <cstring>

namespace KovaShader {

namespace {

struct TypeRow {
    int components;
    int kind;
};

// Indexed by the tweak type, so the order of rows is fixed and a new type must go at its own
// number. Type 7, for example, has three int components. Types 18 and 19 count zero components
// although they are strings, so string code tests isStringValuedType and not the count.
constexpr TypeRow kTypes[] = {
    {1, KindBool},   {1, KindInt},        {1, KindFloat}, {2, KindBoolVector}, {2, KindInt},
    {2, KindFloat},  {3, KindBoolVector}, {3, KindInt},   {3, KindFloat},      {4, KindBoolVector},
    {4, KindInt},    {4, KindFloat},      {3, KindColor}, {4, KindColorAlpha}, {1, KindTexture},
    {1, KindString}, {0, KindNone},       {0, KindNone},  {0, KindString},     {0, KindString},
};
constexpr int kTypeCount = int(sizeof(kTypes) / sizeof(kTypes[0]));

// An absolute limit, and the comparison is strict. From 1.0 upwards neighbouring floats are at
// least this far apart, so only equal values match there; close to zero, slightly different values
// match too.
constexpr float kFloatTolerance = 1.1920929e-7f;

// Restores the block's notifications however the writes end.
class NotificationsOff {
public:
    explicit NotificationsOff(IParamBlock2* pb) : pb_(pb) { pb_->EnableNotifications(FALSE); }
    ~NotificationsOff() { pb_->EnableNotifications(TRUE); }
    NotificationsOff(const NotificationsOff&) = delete;
    NotificationsOff& operator=(const NotificationsOff&) = delete;

private:
    IParamBlock2* pb_;
};

// Bool and int presets are interchangeable for scalar tweaks, as both keep their value in the int
// member.
bool isIntPreset(const FPValue& v) {
    return v.type == TYPE_INT || v.type == TYPE_BOOL;
}

} // namespace

int tweakComponentCount(int type) {
    return type >= 0 && type < kTypeCount ? kTypes[type].components : 0;
}

int tweakValueKind(int type) {
    return type >= 0 && type < kTypeCount ? kTypes[type].kind : KindNone;
}

// Bool vectors count as int vectors because their components are stored and written as ints.
bool isIntVectorType(int type) {
    return type == 3 || type == 4 || type == 6 || type == 7 || type == 9 || type == 10;
}

bool isFloatVectorType(int type) {
    return type == 5 || type == 8 || type == 11;
}

bool isStringValuedType(int type) {
    return type == TweakString || type == TweakString18 || type == TweakString19;
}

// Values that are not strings, and null string pointers, come out as empty text, so
// findStringPreset sees such presets as empty.
MSTR fpValueToWStr(const FPValue& value) {
    if (value.type == TYPE_STRING) {
        return MSTR(value.s ? value.s : u"");
    }
    if (value.type == TYPE_TSTR) {
        return value.tstr ? *value.tstr : MSTR();
    }
    return MSTR();
}

TweakImpl::TweakImpl() {
    // Clears the whole storage, not one member, so whichever view the type later selects starts at
    // zero.
    std::memset(&value, 0, sizeof(value));
}

TweakImpl::TweakImpl(const TweakImpl& other) : TweakImpl() {
    *this = other;
}

TweakImpl& TweakImpl::operator=(const TweakImpl& other) {
    if (this != &other) {
        type = other.type;
        name = other.name;
        description = other.description;
        value = other.value;
        stringValue = other.stringValue;
        // A copy starts with no map: the block holds the reference, not the tweak.
        map = nullptr;
    }
    return *this;
}

TweakWithPresets::TweakWithPresets(const TweakWithPresets& other) : TweakImpl(other) {
    defaultPreset = other.defaultPreset;
    currentPreset = other.currentPreset;
    presets = other.presets;
}

TweakWithPresets& TweakWithPresets::operator=(const TweakWithPresets& other) {
    // Also protects the preset list: on self-assignment, clear() would empty the source before it
    // is copied.
    if (this != &other) {
        TweakImpl::operator=(other);
        defaultPreset = other.defaultPreset;
        currentPreset = other.currentPreset;
        presets.clear();
        for (const TweakPreset& p : other.presets.items) {
            presets.append(p);
        }
    }
    return *this;
}

OSLTweak::OSLTweak(const OSLTweak& other) : TweakWithPresets(other) {
    label = other.label;
    intMin = other.intMin;
    intMax = other.intMax;
    floatMin = other.floatMin;
    floatMax = other.floatMax;
    sensitivity = other.sensitivity;
}

// The copy constructor repeats this member list, so a new field has to be added in both places.
// The connected map is not carried over by either; it comes back with the next readFromBlock that
// reads the paired ids.
OSLTweak& OSLTweak::operator=(const OSLTweak& other) {
    if (this != &other) {
        TweakWithPresets::operator=(other);
        label = other.label;
        intMin = other.intMin;
        intMax = other.intMax;
        floatMin = other.floatMin;
        floatMax = other.floatMax;
        sensitivity = other.sensitivity;
    }
    return *this;
}

// Returns the first preset whose tab has the same length and the same elements, or -1. A preset
// (1, 2) never matches a value (1, 2, 3), since the length is compared before any element is read.
int TweakImpl::findIntPreset(const Tab<int>& values) {
    TweakPresetArray* list = getPresets();
    if (!list) {
        return -1;
    }
    for (int p = 0; p < list->count(); ++p) {
        const FPValue& v = list->items[size_t(p)].value;
        if ((v.type != TYPE_INT_TAB && v.type != TYPE_BOOL_TAB) || !v.i_tab) {
            continue;
        }
        const Tab<int>& t = *v.i_tab;
        if (t.Count() != values.Count()) {
            continue;
        }
        bool same = true;
        for (int i = 0; i < t.Count() && same; ++i) {
            same = t[i] == values[i];
        }
        if (same) {
            return p;
        }
    }
    return -1;
}

// Works like findIntPreset, but lets each component differ by less than kFloatTolerance. A NaN
// component never matches, because the comparison with it is false.
int TweakImpl::findFloatPreset(const Tab<float>& values) {
    TweakPresetArray* list = getPresets();
    if (!list) {
        return -1;
    }
    for (int p = 0; p < list->count(); ++p) {
        const FPValue& v = list->items[size_t(p)].value;
        if (v.type != TYPE_FLOAT_TAB || !v.f_tab) {
            continue;
        }
        const Tab<float>& t = *v.f_tab;
        if (t.Count() != values.Count()) {
            continue;
        }
        bool same = true;
        for (int i = 0; i < t.Count() && same; ++i) {
            const float d = t[i] - values[i];
            same = (d < 0 ? -d : d) < kFloatTolerance;
        }
        if (same) {
            return p;
        }
    }
    return -1;
}

int TweakImpl::findStringPreset(const MSTR& text) {
    TweakPresetArray* list = getPresets();
    if (!list) {
        return -1;
    }
    for (int p = 0; p < list->count(); ++p) {
        if (fpValueToWStr(list->items[size_t(p)].value) == text) {
            return p;
        }
    }
    return -1;
}

// Compares the stored value itself, so value must be filled before the call. Unlike the float
// vector search this is an exact comparison, and a float preset is never considered for an int
// tweak or the reverse.
int TweakImpl::firstScalarPreset(bool isFloat) {
    TweakPresetArray* list = getPresets();
    if (!list) {
        return -1;
    }
    for (int p = 0; p < list->count(); ++p) {
        const FPValue& v = list->items[size_t(p)].value;
        if (isFloat ? (v.type == TYPE_FLOAT && v.f == value.f[0])
                    : (isIntPreset(v) && v.i == value.i[0])) {
            return p;
        }
    }
    return -1;
}

// Chooses the search by type and returns the first match or -1. Vectors are first gathered into a
// tab of n components: type 8 compares value.f[0] to value.f[2] with three-element float tabs.
// Types without a branch here, such as TweakMaterial and TweakBitmap, give -1.
int TweakImpl::presetOfValue() {
    TweakPresetArray* list = getPresets();
    if (!list) {
        return -1;
    }
    const int n = tweakComponentCount(type);
    if (type == TweakBool || type == TweakInt) {
        return firstScalarPreset(false);
    }
    if (type == TweakFloat) {
        return firstScalarPreset(true);
    }
    if (isIntVectorType(type)) {
        Tab<int> t;
        t.Append(n, value.i);
        return findIntPreset(t);
    }
    if (isFloatVectorType(type)) {
        Tab<float> t;
        t.Append(n, value.f);
        return findFloatPreset(t);
    }
    // Colours are compared exactly, channel by channel, and only with presets of the matching
    // colour type; a preset with alpha never matches a TweakColor.
    if (type == TweakColor || type == TweakColorAlpha) {
        for (int p = 0; p < list->count(); ++p) {
            const FPValue& v = list->items[size_t(p)].value;
            if (type == TweakColor && v.type == TYPE_COLOR_BV && v.clr && v.clr->r == value.f[0] &&
                v.clr->g == value.f[1] && v.clr->b == value.f[2]) {
                return p;
            }
            if (type == TweakColorAlpha && v.type == TYPE_FRGBA_BV && v.aclr &&
                v.aclr->r == value.f[0] && v.aclr->g == value.f[1] && v.aclr->b == value.f[2] &&
                v.aclr->a == value.f[3]) {
                return p;
            }
        }
        return -1;
    }
    if (type == TweakTexture || type == TweakString) {
        // Without this check an empty string could match a preset that holds no text at all.
        if (stringValue.isEmpty()) {
            return -1;
        }
        return findStringPreset(KovaHost::toMSTR(stringValue.c_str()));
    }
    return -1;
}

// The value must already be set, because both the default and the current preset are taken from
// it. An empty list leaves the existing presets as they are. The list must not be the tweak's own
// storage, which is cleared before copying starts.
void TweakImpl::setPresets(const std::vector<TweakPreset>& list) {
    TweakPresetArray* own = getPresets();
    if (list.empty() || !own) {
        return;
    }
    own->clear();
    for (const TweakPreset& p : list) {
        own->append(p);
    }
    const int found = presetOfValue();
    // Only tweaks derived from TweakWithPresets have a default to record. Later reads from a block
    // change the current preset but not this one, so it keeps the match found here.
    if (auto* withPresets = dynamic_cast<TweakWithPresets*>(this)) {
        withPresets->defaultPreset = found;
    }
    setCurrentPreset(found);
}

void TweakImpl::readFromBlock(IParamBlock2* pb, ParamID id, double time, int flags) {
    // For callers that need no validity: the interval is passed along and then dropped.
    Interval all = FOREVER;
    readFromBlock(pb, id, all, time, flags);
}

// The same interval goes into every component read, so whatever each of them narrows adds up.
// Vector components are read from tab indexes 0 to n - 1 of one parameter, type 11 using 0 to 3.
// Colours, textures, materials and bitmaps leave the current preset alone.
void TweakImpl::readFromBlock(IParamBlock2* pb, ParamID id, Interval& interval, double time, int) {
    if (!pb) {
        return;
    }
    const TimeValue t = TimeValue(time);
    TweakPresetArray* list = getPresets();
    const bool hasPresets = list && list->count() > 0;
    const int n = tweakComponentCount(type);
    if (type == TweakBool || type == TweakInt) {
        pb->GetValue(id, t, value.i[0], interval, 0);
        if (hasPresets) {
            setCurrentPreset(firstScalarPreset(false));
        }
    } else if (type == TweakFloat) {
        pb->GetValue(id, t, value.f[0], interval, 0);
        if (hasPresets) {
            setCurrentPreset(firstScalarPreset(true));
        }
    } else if (isIntVectorType(type)) {
        Tab<int> gathered;
        for (int i = 0; i < n; ++i) {
            pb->GetValue(id, t, value.i[i], interval, i);
            gathered.Append(1, &value.i[i]);
        }
        if (hasPresets) {
            setCurrentPreset(findIntPreset(gathered));
        }
    } else if (isFloatVectorType(type)) {
        Tab<float> gathered;
        for (int i = 0; i < n; ++i) {
            pb->GetValue(id, t, value.f[i], interval, i);
            gathered.Append(1, &value.f[i]);
        }
        if (hasPresets) {
            setCurrentPreset(findFloatPreset(gathered));
        }
    } else if (type == TweakColor) {
        // Starts from the present value, so the tweak keeps its colour if the block does not fill
        // c in.
        Color c(value.f[0], value.f[1], value.f[2]);
        pb->GetValue(id, t, c, interval, 0);
        value.f[0] = c.r;
        value.f[1] = c.g;
        value.f[2] = c.b;
    } else if (type == TweakColorAlpha) {
        AColor c(value.f[0], value.f[1], value.f[2], value.f[3]);
        pb->GetValue(id, t, c, interval, 0);
        value.f[0] = c.r;
        value.f[1] = c.g;
        value.f[2] = c.b;
        value.f[3] = c.a;
    } else if (type == TweakTexture) {
        Texmap* m = getTexmapValue();
        pb->GetValue(id, t, m, interval, 0);
        value.object = m;
    } else if (type == TweakMaterial) {
        Mtl* m = static_cast<Mtl*>(value.object);
        pb->GetValue(id, t, m, interval, 0);
        value.object = m;
    } else if (type == TweakBitmap) {
        PBBitmap* b = static_cast<PBBitmap*>(value.object);
        pb->GetValue(id, t, b, interval, 0);
        value.object = b;
    } else if (isStringValuedType(type)) {
        const MCHAR* text = nullptr;
        pb->GetValue(id, t, text, interval, 0);
        if (text) {
            stringValue = KovaHost::toUtf8(text).c_str();
        } else {
            // A null text clears the stored string, so no earlier text survives the read.
            stringValue.release();
        }
        if (hasPresets) {
            setCurrentPreset(findStringPreset(MSTR(text ? text : u"")));
        }
    }
}

// Writes at time 0 and sets no notification guard, which is left to the callers. The type must fit
// the parameter behind id, since it alone selects the SetValue overload and the number of tab
// entries written.
void TweakImpl::writeValue(IParamBlock2* pb, ParamID id) {
    const int n = tweakComponentCount(type);
    if (type == TweakBool) {
        pb->SetValue(id, 0, value.i[0], 0);
    } else if (type == TweakInt || isIntVectorType(type)) {
        for (int i = 0; i < n; ++i) {
            pb->SetValue(id, 0, value.i[i], i);
        }
    } else if (type == TweakFloat || isFloatVectorType(type)) {
        for (int i = 0; i < n; ++i) {
            pb->SetValue(id, 0, value.f[i], i);
        }
    } else if (type == TweakColor) {
        pb->SetValue(id, 0, Color(value.f[0], value.f[1], value.f[2]), 0);
    } else if (type == TweakColorAlpha) {
        pb->SetValue(id, 0, AColor(value.f[0], value.f[1], value.f[2], value.f[3]), 0);
    } else if (type == TweakTexture) {
        pb->SetValue(id, 0, getTexmapValue(), 0);
    } else if (type == TweakMaterial) {
        pb->SetValue(id, 0, static_cast<Mtl*>(value.object), 0);
    } else if (type == TweakBitmap) {
        pb->SetValue(id, 0, static_cast<PBBitmap*>(value.object), 0);
    } else if (isStringValuedType(type)) {
        const std::u16string wide = KovaHost::utf8ToUtf16(stringValue.c_str());
        pb->SetValue(id, 0, wide.c_str(), 0);
    }
}

void TweakImpl::writeToBlock(IParamBlock2* pb, ParamID id) {
    if (!pb) {
        return;
    }
    NotificationsOff quiet(pb);
    writeValue(pb, id);
}

void OSLTweak::readFromBlock(IParamBlock2* pb, ParamID index, Interval& interval, double time,
                             int flags) {
    if (!pb) {
        return;
    }
    // With either low flag bit set, index is used directly as the parameter id and map keeps its
    // old value. Otherwise ids come in pairs: index 3 reads its value from id 6 and its map from
    // id 7. writeToBlock takes no flags and always uses the pairs.
    if ((flags & 3) != 0) {
        TweakImpl::readFromBlock(pb, index, interval, time, flags);
        return;
    }
    TweakImpl::readFromBlock(pb, ParamID(2 * index), interval, time, flags);
    map = pb->GetTexmap(ParamID(2 * index + 1), 0);
}

void OSLTweak::writeToBlock(IParamBlock2* pb, ParamID index) {
    if (!pb) {
        return;
    }
    NotificationsOff quiet(pb);
    // Calls writeValue and not TweakImpl::writeToBlock, whose own guard would switch notifications
    // on again before the map is written.
    writeValue(pb, ParamID(2 * index));
    // A null map is written as well, so disconnecting a map in the tweak also clears the block's
    // entry.
    pb->SetValue(ParamID(2 * index + 1), 0, map, 0);
}

// Gives null both without a connected map and when the map does not answer to this interface id,
// so callers need just one check.
void* OSLTweak::getMapInspector() const {
    return map ? map->GetInterface(kOSLInspectorInterfaceId) : nullptr;
}

} // namespace KovaShader
