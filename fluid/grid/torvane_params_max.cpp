/*
 * Reads, writes, appends to and resets host parameter block entries that callers address by name.
 * A call first resolves its name with findParam, which supplies the block and the id inside it; a
 * block that stays null means the name is unknown, and the call ends with a neutral result.
 * Wide-name forms convert to UTF-8 and forward to the narrow ones. Times arrive as doubles and
 * become whole ticks just before the host call, rounded for reads and truncated for writes. Two
 * macros hold the common body of the setters and of most appenders.
 */
#include "fluid/grid/torvane_params_max.h"

#include "fluid/util/trn_string.h"
#include "platform/host/mstr.h"

#include <climits>
#include <cmath>
#include <string>

using TRNUtils::TrnString;

namespace {

// Arguments are the name and then the index. The formats without [%d] use the name alone, and
// their callers pass 0 as the index.
constexpr const char* kGetFailed = "Get %s[%d]:NOT FOUND\n";
constexpr const char* kCountFailed = "Count %s:NOT FOUND\n";
constexpr const char* kSetFailed = "Set %s[%d]:NOT FOUND\n";
constexpr const char* kSetCountFailed = "Set Count %s:NOT FOUND\n";
constexpr const char* kDeleteFailed = "Delete %s:NOT FOUND\n";
constexpr const char* kAppendFailed = "Append %s:NOT FOUND\n";
constexpr const char* kResetFailed = "Reset %s[%d]:NOT FOUND\n";

// The UTF-8 form of a wide name on the heap, so a name of any length converts; a lone surrogate
// becomes the replacement character. Null stays null.
struct NarrowName {
    // The separate flag keeps a null name distinct from an empty one, which the string alone could
    // not do.
    explicit NarrowName(const MCHAR* wide)
        : text(wide ? KovaHost::utf16ToUtf8(wide) : std::string()), null(wide == nullptr) {}
    // The pointer belongs to this object's string, so it must not be kept after the object is
    // gone.
    const char* get() const { return null ? nullptr : text.c_str(); }
    std::string text;
    bool null;
};

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast: NaN gives 0, and values beyond either end give INT_MIN or INT_MAX.
TimeValue clampTick(double v) {
    // Only a NaN differs from itself.
    if (!(v == v)) {
        return 0;
    }
    if (v <= double(INT_MIN)) {
        return INT_MIN;
    }
    if (v >= double(INT_MAX)) {
        return INT_MAX;
    }
    return TimeValue(v);
}

} // namespace

TimeValue TorvaneParamsMax::readTick(double t) {
    // Rounds to the nearest tick with halves going up: 10.6 gives 11, 2.5 gives 3 and -2.5 gives
    // -2.
    return clampTick(std::floor(t + 0.5));
}

TimeValue TorvaneParamsMax::writeTick(double t) {
    // Drops the fraction towards zero: 10.6 gives 10 and -10.6 gives -10. A fractional time can
    // therefore be written at one tick and read at the next.
    return clampTick(std::trunc(t));
}

// Does nothing with the report, so a caller learns of an unknown name only from the value
// returned.
void TorvaneParamsMax::reportFailure(const char*, const char*, int) {}

// Wide forms.

int TorvaneParamsMax::getInt(const MCHAR* name, double t, int index) {
    // The temporary NarrowName lives until the end of the full expression, so its text stays valid
    // for the whole inner call. The other wide forms rely on the same.
    return getInt(NarrowName(name).get(), t, index);
}
float TorvaneParamsMax::getFloat(const MCHAR* name, double t, int index) {
    return getFloat(NarrowName(name).get(), t, index);
}
float* TorvaneParamsMax::getPoint3(float out[3], const MCHAR* name, double t, int index) {
    return getPoint3(out, NarrowName(name).get(), t, index);
}
Texmap* TorvaneParamsMax::getTexmap(const MCHAR* name, double t, int index) {
    return getTexmap(NarrowName(name).get(), t, index);
}
INode* TorvaneParamsMax::getNode(const MCHAR* name, double t, int index) {
    return getNode(NarrowName(name).get(), t, index);
}
int TorvaneParamsMax::count(const MCHAR* name) {
    return count(NarrowName(name).get());
}

// The same value at any time; no block is consulted.
float TorvaneParamsMax::getPhysicalScale(double) {
    return 1500.0f;
}
float TorvaneParamsMax::getDensityScale() {
    return 1.0f;
}

// Getters.

int TorvaneParamsMax::getInt(const char* name, double t, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    // An unknown name gives 0 without a call to reportFailure, unlike in the getters below. A
    // stored 0 looks the same to the caller.
    return block ? block->GetInt(id, readTick(t), index) : 0;
}

float TorvaneParamsMax::getFloat(const char* name, double t, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kGetFailed, name, index);
        return 0.0f;
    }
    return block->GetFloat(id, readTick(t), index);
}

float* TorvaneParamsMax::getPoint3(float out[3], const char* name, double t, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kGetFailed, name, index);
        // out is written on this path too, so the caller can use it without checking for failure.
        out[0] = out[1] = out[2] = 0.0f;
        return out;
    }
    const Point3 p = block->GetPoint3(id, readTick(t), index);
    out[0] = p.x, out[1] = p.y, out[2] = p.z;
    return out;
}

TrnString& TorvaneParamsMax::getString(TrnString& out, const char* name, double t, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kGetFailed, name, index);
        out.assign("");
        return out;
    }
    const MCHAR* wide = block->GetStr(id, readTick(t), index);
    // A null string from the host becomes an empty one, so out is replaced in every case.
    out.assignWide(wide ? wide : u"");
    return out;
}

Texmap* TorvaneParamsMax::getTexmap(const char* name, double t, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kGetFailed, name, index);
        return nullptr;
    }
    return block->GetTexmap(id, readTick(t), index);
}

INode* TorvaneParamsMax::getNode(const char* name, double t, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kGetFailed, name, index);
        return nullptr;
    }
    return block->GetINode(id, readTick(t), index);
}

int TorvaneParamsMax::count(const char* name) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        // An unknown name counts as an empty table, so a loop up to count() simply does not run.
        reportFailure(kCountFailed, name, 0);
        return 0;
    }
    return block->Count(id);
}

// Setters.

#define KOVA_SET_VALUE(value)                                                                      \
    IParamBlock2* block = nullptr;                                                                 \
    const ParamID id = findParam(name, block);                                                     \
    if (!block) {                                                                                  \
        reportFailure(kSetFailed, name, index);                                                    \
        return 0;                                                                                  \
    }                                                                                              \
    return block->SetValue(id, writeTick(t), value, index) ? 1 : 0

// In the setters, the macro uses the enclosing function's name, t and index and also returns from
// it, so it has to be the last statement. The result is 1 when the host accepts the value, and 0
// when it refuses or the name is unknown.
int TorvaneParamsMax::setNode(const char* name, double t, INode* node, int index) {
    KOVA_SET_VALUE(node);
}
int TorvaneParamsMax::setTexmap(const char* name, double t, Texmap* map, int index) {
    KOVA_SET_VALUE(map);
}
int TorvaneParamsMax::setString(const char* name, double t, const char* text, int index) {
    // A named local keeps the converted text alive until SetValue has returned.
    TrnString converted(text);
    const MCHAR* wide = converted.wstr();
    KOVA_SET_VALUE(wide);
}
int TorvaneParamsMax::setPoint3(const char* name, double t, const float* value, int index) {
    // All three components are read before the name is looked up, so value must point to three
    // floats even if the name turns out to be unknown.
    const Point3 p(value[0], value[1], value[2]);
    KOVA_SET_VALUE(p);
}
int TorvaneParamsMax::setFloat(const char* name, double t, float value, int index) {
    KOVA_SET_VALUE(value);
}
int TorvaneParamsMax::setInt(const char* name, double t, int value, int index) {
    KOVA_SET_VALUE(value);
}

#undef KOVA_SET_VALUE

int TorvaneParamsMax::setCount(const char* name, int n) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kSetCountFailed, name, 0);
        return 0;
    }
    return block->SetCount(id, n) ? 1 : 0;
}

int TorvaneParamsMax::deleteEntries(const char* name, int first, int number) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kDeleteFailed, name, 0);
        return 0;
    }
    // The host's result is passed on as it is, not reduced to 1 or 0 as in setCount.
    return block->Delete(id, first, number);
}

// Appends: the count read first, then one Append per time until the host refuses one.

#define KOVA_APPEND(element)                                                                       \
    IParamBlock2* block = nullptr;                                                                 \
    const ParamID id = findParam(name, block);                                                     \
    if (!block) {                                                                                  \
        reportFailure(kAppendFailed, name, 0);                                                     \
        return 0;                                                                                  \
    }                                                                                              \
    const int before = block->Count(id);                                                           \
    for (int i = 0; i < times; ++i) {                                                              \
        if (!block->Append(id, 1, &(element))) {                                                   \
            break;                                                                                 \
        }                                                                                          \
    }                                                                                              \
    return before

// The appenders return the count from before the call, which is the index of the first new entry:
// with 3 entries and times = 2, the result is 3 and the new ones are 3 and 4. An early refusal
// does not change the result, so compare count() afterwards to learn how many were added. An
// unknown name gives 0, the same as an empty table.
int TorvaneParamsMax::appendNode(const char* name, int times, INode* node) {
    KOVA_APPEND(node);
}
int TorvaneParamsMax::appendString(const char* name, int times, const char* text) {
    TrnString converted(text);
    // The macro takes the address of its argument, so the pointer needs a variable of its own.
    const MCHAR* wide = converted.wstr();
    KOVA_APPEND(wide);
}
int TorvaneParamsMax::appendPoint3(const char* name, int times, const float* value) {
    const Point3 p(value[0], value[1], value[2]);
    KOVA_APPEND(p);
}
int TorvaneParamsMax::appendFloat(const char* name, int times, float value) {
    KOVA_APPEND(value);
}
int TorvaneParamsMax::appendInt(const char* name, int times, int32_t value) {
    const int element = value;
    KOVA_APPEND(element);
}

#undef KOVA_APPEND

// Returns the earlier count like the other appenders, but grows the table by hand.
int TorvaneParamsMax::appendTexmap(const char* name, int times, Texmap* map) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kAppendFailed, name, 0);
        return 0;
    }
    // The host block has no map-table append: one more entry, then the map set into it.
    const int before = block->Count(id);
    for (int i = 0; i < times; ++i) {
        // Read again on each pass, because n is both the old size and the index of the entry about
        // to be added.
        const int n = block->Count(id);
        if (n < 0 || !block->SetCount(id, n + 1)) {
            break;
        }
        if (!block->SetValue(id, 0, map, n)) {
            // Takes back the entry just added, so a refused map leaves no empty slot at the end.
            // With 2 entries and a third pass that fails, the table ends at 4 and the result is
            // still 2.
            block->SetCount(id, n);
            break;
        }
    }
    return before;
}

void TorvaneParamsMax::reset(const char* name, int index) {
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        reportFailure(kResetFailed, name, index);
        return;
    }
    block->Reset(id, index, TRUE, TRUE);
}

// Answers 0 whatever the arguments and touches no parameter.
int TorvaneParamsMax::resetParams(int, int) {
    return 0;
}
int TorvaneParamsMax::isResettableParam(const char*) {
    return 0;
}

// Goes from name to position in the descriptor, then from position to id, since block calls take
// the id and the two need not be equal. A null block, name or descriptor gives -1, as does a name
// the descriptor does not know.
ParamID TorvaneParamsMax::getParamIdByName(IParamBlock2* block, const char* name) {
    ParamBlockDesc2* desc = block && name ? block->GetDesc() : nullptr;
    if (!desc) {
        return -1;
    }
    const MSTR wide = KovaHost::toMSTR(name);
    const int index = desc->NameToIndex(wide.data());
    return index >= 0 && index < desc->Count() ? desc->IndextoID(index) : -1;
}

int TorvaneParamsMax::findNodeInTable(const char* name, INode* node) {
    // For an unknown name this reports the failure and gives 0; the lookup below then returns -1.
    const int n = count(name);
    IParamBlock2* block = nullptr;
    const ParamID id = findParam(name, block);
    if (!block) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // Entries are compared by pointer at time 0, and the first match wins when a node is
        // listed twice.
        if (block->GetINode(id, 0, i) == node) {
            return i;
        }
    }
    return -1;
}
