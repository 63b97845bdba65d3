/*
 * Implements parameter objects that hold their own values and answer the core's typed getters,
 * texture calls and interface lookups. The base class converts between number and colour types by
 * switching on getType and calling the virtual getter of that type, so a subclass supplies one
 * kind of value and the texture and descriptor calls build on the same getters. The plug-in list
 * keeps plug-ins and output names in two tables that must stay the same length, so its setters
 * change both together.
 */
#include "scene/sceneobject/plugin_params.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace KUtils {

namespace {

// Returns an array the caller must release with delete[], or null for null text, so an unnamed
// parameter can still be flagged as owning its name.
char* duplicate(const char* text) {
    if (!text) {
        return nullptr;
    }
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

// Three times this value rounds to 1.0f, so the mean of white stays exactly 1.
constexpr float kThird = 0.33333334f;

// A C conversion toward zero that stays defined for every double: NaN gives 0, values beyond
// the int range its nearest end.
int truncateToInt(double value) {
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= double(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= double(INT_MIN)) {
        return INT_MIN;
    }
    return int(value);
}

} // namespace

DefParamBase::DefParamBase(const char* name, bool ownsName)
    : name_(ownsName ? duplicate(name) : name), ownsName_(ownsName) {}

// A copy of an owning parameter gets its own text, so each destructor frees a different array;
// otherwise both point to the caller's text. The base parts are default-constructed, not copied
// from other.
DefParamBase::DefParamBase(const DefParamBase& other)
    : name_(other.ownsName_ ? duplicate(other.name_) : other.name_), ownsName_(other.ownsName_) {}

DefParamBase::~DefParamBase() {
    if (ownsName_) {
        delete[] name_;
    }
}

// Each cast selects the base part the returned pointer refers to. Callers cast that pointer back
// to the type belonging to the id, so id and cast must stay paired.
PluginInterface* DefParamBase::getInterface(int64_t id) {
    switch (id) {
    case kRTTexInterfaceId:
        return static_cast<RTTexInterface*>(this);
    case kTextureInterfaceId:
        return static_cast<TextureInterface*>(this);
    case kTextureFloatInterfaceId:
        return static_cast<TextureFloatInterface*>(this);
    case kTextureIntInterfaceId:
        return static_cast<TextureIntInterface*>(this);
    case kTextureTransformInterfaceId:
        return static_cast<TextureTransformInterface*>(this);
    case kTextureVectorInterfaceId:
        return static_cast<TextureVectorInterface*>(this);
    default:
        return PluginBase::getInterface(id);
    }
}

// The conversions cannot recurse endlessly: a getter only calls the getter of the current type,
// and no switch here has a case for its own type. A float parameter must therefore override
// getFloat, or it answers 0.
float DefParamBase::getFloat(int index, double time) {
    switch (getType()) {
    case kParamTypeDouble:
        return float(getDouble(index, time));
    case kParamTypeColor: {
        const Color c = getColor(index, time);
        return (c.r + c.g + c.b) * kThird;
    }
    case kParamTypeAColor: {
        const AColor c = getAColor(index, time);
        return (c.r + c.g + c.b) * kThird;
    }
    default:
        return 0.0f;
    }
}

Color DefParamBase::getColor(int index, double time) {
    switch (getType()) {
    case kParamTypeFloat: {
        const float f = getFloat(index, time);
        return {f, f, f};
    }
    case kParamTypeDouble: {
        const float d = float(getDouble(index, time));
        return {d, d, d};
    }
    case kParamTypeAColor: {
        const AColor c = getAColor(index, time);
        return {c.r, c.g, c.b};
    }
    default:
        return Color();
    }
}

AColor DefParamBase::getAColor(int index, double time) {
    switch (getType()) {
    case kParamTypeFloat: {
        const float f = getFloat(index, time);
        return {f, f, f, 1.0f};
    }
    case kParamTypeDouble: {
        const float d = float(getDouble(index, time));
        return {d, d, d, 1.0f};
    }
    case kParamTypeColor: {
        const Color c = getColor(index, time);
        return {c.r, c.g, c.b, 1.0f};
    }
    default:
        return AColor();
    }
}

PluginBase* DefParamBase::getPlugin(int index, double time, const char** outputName) {
    return this;
}

AColor DefParamBase::getTexColor(const KovaContext* context) {
    return getAColor(0, 0.0);
}

void DefParamBase::getTexColorBounds(const KovaContext* context, AColor& low, AColor& high) {
    low = high = getAColor(0, 0.0);
}

float DefParamBase::getTexFloat(const KovaContext* context) {
    return getFloat(0, 0.0);
}

void DefParamBase::getTexFloatBounds(const KovaContext* context, float& low, float& high) {
    low = high = getFloat(0, 0.0);
}

int DefParamBase::getTexInt(const KovaContext* context) {
    return getInt(0, 0.0);
}

Transform DefParamBase::getTexTransform(const KovaContext* context) {
    const TraceTransform t = getTransform(0, 0.0);
    return {t.m, Vector(float(t.offset.x), float(t.offset.y), float(t.offset.z))};
}

Vector DefParamBase::getTexVector(const KovaContext* context) {
    return getVector(0, 0.0);
}

void DefParamBase::getTexVectorBounds(const KovaContext* context, Vector& low, Vector& high) {
    low = high = getVector(0, 0.0);
}

int DefParamBase::writeDescriptor(const char* kind, ShaderSource& source,
                                  const KovaContext* context) {
    if (!kind || std::strcmp(kind, "MaterialDescriptor") != 0) {
        return 0;
    }
    const double time = context ? context->getTime() : 0.0;
    AColor c;
    switch (getType()) {
    case kParamTypeInt: {
        const float v = float(getInt(0, time));
        // Plain numbers fill alpha as well, unlike getAColor, which sets it to 1: a float of 0.5
        // writes 0.5 four times.
        c = {v, v, v, v};
        break;
    }
    case kParamTypeFloat: {
        const float v = getFloat(0, time);
        c = {v, v, v, v};
        break;
    }
    case kParamTypeDouble: {
        const float v = float(getDouble(0, time));
        c = {v, v, v, v};
        break;
    }
    case kParamTypeColor: {
        const Color rgb = getColor(0, time);
        c = {rgb.r, rgb.g, rgb.b, 1.0f};
        break;
    }
    case kParamTypeAColor:
        c = getAColor(0, time);
        break;
    // Types without a colour or number keep the default-constructed c, and the line is still
    // written and answered with 1.
    default:
        break;
    }
    source.printf("color %f %f %f %f\n", double(c.r), double(c.g), double(c.b), double(c.a));
    return 1;
}

// Widening to double is exact, so both setters share one truncation: -2.9f stores -2. Going
// through setInt keeps its replace-or-append rule.
void DefIntListParam::setFloat(float value, int index, double time) {
    setInt(truncateToInt(double(value)), index, time);
}

void DefIntListParam::setDouble(double value, int index, double time) {
    setInt(truncateToInt(value), index, time);
}

// Only pointers are copied, so both lists refer to the same plug-ins and name texts, which must
// outlive them. The base copy carries over the hold count.
DefPluginListParam::DefPluginListParam(const DefPluginListParam& other) : DefListParamBase(other) {
    for (PluginBase* p : other.plugins_) {
        plugins_.append(p);
    }
    for (const char* o : other.outputs_) {
        outputs_.append(o);
    }
}

PluginInterface* DefPluginListParam::getInterface(int64_t id) {
    if (id == kSettableParamInterfaceId) {
        return static_cast<KovaSettableParamInterface*>(this);
    }
    if (id == kCloneableParamInterfaceId) {
        return static_cast<KovaCloneableParamInterface*>(this);
    }
    // Skips DefParamBase on purpose of the lookup: its switch would answer the texture ids, since
    // this class inherits those parts too.
    return PluginBase::getInterface(id);
}

PluginBase* DefPluginListParam::getPlugin(int index, double time, const char** outputName) {
    if (index < 0 || index >= plugins_.count()) {
        return nullptr;
    }
    if (outputName) {
        *outputName = index < outputs_.count() ? outputs_[index] : nullptr;
    }
    return plugins_[index];
}

// An appended element lands at the end, not at index: index 7 on a list of one becomes element 1.
void DefPluginListParam::setPluginAt(PluginBase* plugin, const char* outputName, int index,
                                     double time) {
    if (index >= 0 && index < plugins_.count() && index < outputs_.count()) {
        plugins_[index] = plugin;
        outputs_[index] = outputName;
    } else {
        plugins_.append(plugin);
        outputs_.append(outputName);
    }
}

void DefPluginListParam::setCount(int n, double time) {
    if (n < 0) {
        return;
    }
    plugins_.setCount(n, true);
    outputs_.setCount(n, true);
    // Every element is cleared, including those that were there before, whereas the typed list
    // keeps its first values.
    for (int i = 0; i < n; ++i) {
        plugins_[i] = nullptr;
        outputs_[i] = nullptr;
    }
}

void DefPluginListParam::reserve(int n, double time) {
    if (n < 0) {
        return;
    }
    plugins_.reserve(n, true);
    outputs_.reserve(n, true);
    // Emptying comes after the growth and leaves the reserved room in place for the appends that
    // follow.
    plugins_.setCount(0);
    outputs_.setCount(0);
}

} // namespace KUtils
