// The tweak model: one editable input of a loaded shader, its value, limits and named presets,
// and its traffic with the host's parameter block.
#pragma once

#include "core/char_string.h"
#include "platform/host/function_publishing.h"
#include "platform/host/paramblock.h"
#include "platform/host/tab.h"

#include <cstdint>
#include <vector>

class Texmap;
class Mtl;

namespace KovaShader {

using KUtils::CharString;

enum TweakType : int32_t {
    TweakNone = -1,
    TweakBool = 0,
    TweakInt = 1,
    TweakFloat = 2,
    TweakBool2 = 3,
    TweakInt2 = 4,
    TweakFloat2 = 5,
    TweakBool3 = 6,
    TweakInt3 = 7,
    TweakFloat3 = 8,
    TweakBool4 = 9,
    TweakInt4 = 10,
    TweakFloat4 = 11,
    TweakColor = 12,
    TweakColorAlpha = 13,
    TweakTexture = 14,
    TweakString = 15,
    TweakMaterial = 16,
    TweakBitmap = 17,
    TweakString18 = 18,
    TweakString19 = 19,
};

enum TweakValueKind : int32_t {
    KindNone = -1,
    KindBool = 0,
    KindBoolVector = 1,
    KindInt = 2,
    KindFloat = 3,
    KindColor = 4,
    KindTexture = 5,
    KindColorAlpha = 6,
    KindString = 7,
};

// Components and value kind of a type code; 0 and -1 for codes outside the table.
int tweakComponentCount(int type);
int tweakValueKind(int type);
bool isIntVectorType(int type);    // 3, 4, 6, 7, 9, 10
bool isFloatVectorType(int type);  // 5, 8, 11
bool isStringValuedType(int type); // 15, 18, 19

// The text of a preset value: a wide text (8) or a host string (57), else empty.
MSTR fpValueToWStr(const FPValue& value);

struct TweakPreset {
    CharString name;
    // Owns its table and string payloads: FPValue copies and frees them.
    FPValue value;
};

// A growable preset array (grows by 100).
struct TweakPresetArray {
    static constexpr int kGrowBy = 100;
    std::vector<TweakPreset> items;
    int count() const { return int(items.size()); }
    void clear() { items.clear(); }
    void append(const TweakPreset& p) {
        if (items.size() == items.capacity()) {
            items.reserve(items.size() + kGrowBy);
        }
        items.push_back(p);
    }
};

// The value words: up to four ints or floats, a colour, or a host object pointer.
union TweakValue {
    int32_t i[4];
    float f[4];
    void* object;
};
static_assert(sizeof(TweakValue) == 16);

class Tweak {
public:
    virtual ~Tweak() = default;
    virtual int getType() const = 0;
    virtual const CharString& getName() const = 0;
    virtual const CharString& getUIName() const = 0;
    virtual const CharString& getDescription() const = 0;
    virtual int getIntMin() const { return -1000000000; }
    virtual int getIntMax() const { return 1000000000; }
    virtual float getFloatMin() const { return -1e9f; }
    virtual float getFloatMax() const { return 1e9f; }
    virtual void* getDefaultData() { return nullptr; }
    virtual float getSensitivity() const { return -1.0f; }
    virtual int reserved1() { return 0; }
    virtual int reserved2() { return 0; }
    virtual TweakPresetArray* getPresets() { return nullptr; }
    virtual int getCurrentPreset() const { return -1; }
    virtual void setCurrentPreset(int) {}
    virtual int getComponentCount() const = 0;
    virtual void readFromBlock(IParamBlock2* pb, ParamID id, double time, int flags) = 0;
    virtual void readFromBlock(IParamBlock2* pb, ParamID id, Interval& interval, double time,
                               int flags) = 0;
    virtual void writeToBlock(IParamBlock2* pb, ParamID id) = 0;
    virtual int getValueKind() const = 0;
    virtual int32_t* getIntData() = 0;
    virtual float* getFloatData() = 0;
    virtual Texmap* getTexmapValue() const = 0;
    virtual void* getMapInspector() const = 0;
    virtual Texmap* getMap() const = 0;
    virtual const CharString& getStringValue() const = 0;
    virtual bool storesTextureAsString() const { return false; }
};

class TweakImpl : public Tweak {
public:
    TweakImpl();
    TweakImpl(const TweakImpl& other);
    TweakImpl& operator=(const TweakImpl& other);
    ~TweakImpl() override = default;

    int getType() const override { return type; }
    const CharString& getName() const override { return name; }
    const CharString& getUIName() const override { return name; }
    const CharString& getDescription() const override { return description; }
    void* getDefaultData() override { return &value; }
    int getComponentCount() const override { return tweakComponentCount(type); }
    void readFromBlock(IParamBlock2* pb, ParamID id, double time, int flags) override;
    void readFromBlock(IParamBlock2* pb, ParamID id, Interval& interval, double time,
                       int flags) override;
    void writeToBlock(IParamBlock2* pb, ParamID id) override;
    int getValueKind() const override { return tweakValueKind(type); }
    int32_t* getIntData() override { return value.i; }
    float* getFloatData() override { return value.f; }
    Texmap* getTexmapValue() const override { return static_cast<Texmap*>(value.object); }
    void* getMapInspector() const override { return map; }
    Texmap* getMap() const override { return map; }
    const CharString& getStringValue() const override { return stringValue; }

    // The first preset whose table payload equals values (floats within one float epsilon);
    // -1 when none does.
    int findIntPreset(const Tab<int>& values);
    int findFloatPreset(const Tab<float>& values);
    // The first preset whose value, read as text, equals text exactly; -1 without presets.
    int findStringPreset(const MSTR& text);
    // Replaces the presets by copies of these (nothing for an empty list), then sets the
    // default and current preset from the value.
    void setPresets(const std::vector<TweakPreset>& list);

    int32_t type = TweakNone;
    CharString name;
    CharString description;
    TweakValue value;
    Texmap* map = nullptr;
    CharString stringValue;

protected:
    // The value writes alone; the caller switches notifications.
    void writeValue(IParamBlock2* pb, ParamID id);
    // The preset equal to the value, by type (see setPresets).
    int presetOfValue();
    int firstScalarPreset(bool isFloat);
};

class TweakWithPresets : public TweakImpl {
public:
    TweakWithPresets() = default;
    TweakWithPresets(const TweakWithPresets& other);
    TweakWithPresets& operator=(const TweakWithPresets& other);
    TweakPresetArray* getPresets() override { return &presets; }
    int getCurrentPreset() const override { return currentPreset; }
    void setCurrentPreset(int i) override { currentPreset = i; }

    TweakPresetArray presets;
    int32_t defaultPreset = -1;
    int32_t currentPreset = -1;
};

// A tweak of the OSL plug-ins: tweak k's value lives at id 2k of the run-time block and its
// companion map at 2k + 1.
class OSLTweak : public TweakWithPresets {
public:
    OSLTweak() = default;
    OSLTweak(const OSLTweak& other);
    OSLTweak& operator=(const OSLTweak& other);
    const CharString& getUIName() const override { return label.isEmpty() ? name : label; }
    int getIntMin() const override { return intMin; }
    int getIntMax() const override { return intMax; }
    float getFloatMin() const override { return floatMin; }
    float getFloatMax() const override { return floatMax; }
    float getSensitivity() const override { return sensitivity; }
    using TweakImpl::readFromBlock;
    // With either low bit of flags set, reads the value from id itself and keeps the map.
    void readFromBlock(IParamBlock2* pb, ParamID index, Interval& interval, double time,
                       int flags) override;
    void writeToBlock(IParamBlock2* pb, ParamID index) override;
    // The connected map's shader-inspection interface, else null.
    void* getMapInspector() const override;

    CharString label;
    int32_t intMin = -1000000000;
    int32_t intMax = 1000000000;
    float floatMin = -1e9f;
    float floatMax = 1e9f;
    float sensitivity = -1.0f;
};

// The interface id under which OSL maps and the output selector answer their inspector.
constexpr unsigned long kOSLInspectorInterfaceId = 0x10132017;

} // namespace KovaShader
