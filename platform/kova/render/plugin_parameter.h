// The renderer core's parameter interfaces, as the modules implement and the core reads them.
// Interface and plug-in type ids are 64-bit: several do not fit in 32 bits.
#pragma once

#include "core/plugin_base.h"
#include "core/trace_types.h"
#include "platform/kova/render/kova_context.h"

#include <cstdint>
#include <string>

namespace KUtils {

// getType codes.
constexpr int kParamTypeInt = 0;
constexpr int kParamTypeFloat = 1;
constexpr int kParamTypeDouble = 2;
constexpr int kParamTypeColor = 5;
constexpr int kParamTypeAColor = 6;
constexpr int kParamTypePlugin = 10;
constexpr int kParamTypeUnspecified = 10000;

constexpr int64_t kSettableParamInterfaceId = 0xbabaded3;
constexpr int64_t kCloneableParamInterfaceId = 2011041500;
constexpr int64_t kTextureInterfaceId = 2004353026;
constexpr int64_t kTextureFloatInterfaceId = 2005072101;
constexpr int64_t kTextureIntInterfaceId = 2005072106;
constexpr int64_t kTextureTransformInterfaceId = 2005072105;
constexpr int64_t kTextureVectorInterfaceId = 2005072102;
constexpr int64_t kRTTexInterfaceId = 2010120102;
// The scene parser's interface ("EXT_SCENE_PARSER"), carried by plug-ins the core did not make.
constexpr int64_t kSceneParserInterfaceId = 0x7857F455;

// A view of a list value: the elements and their count (null and 0 when empty).
template <class T>
struct ListView {
    const T* data = nullptr;
    int count = 0;
};

// A parameter value the core reads by element index and time. The base answers the neutral
// values.
class KovaPluginParameter : public PluginBase {
public:
    ~KovaPluginParameter() override = default;
    virtual const char* getName() = 0;
    // -1 for a single value, else the number of elements.
    virtual int getCount(double time) { return -1; }
    virtual int holdSingleValue(int index, double time) { return beginSingleValue(index, time); }
    virtual int beginSingleValue(int index, double time) { return 0; }
    virtual void endSingleValue() {}
    virtual int getInt(int index, double time) { return 0; }
    virtual float getFloat(int index, double time) { return 0.0f; }
    virtual double getDouble(int index, double time) { return 0.0; }
    virtual int getBool(int index, double time) { return 0; }
    virtual Vector getVector(int index, double time) { return Vector(); }
    virtual Color getColor(int index, double time) { return Color(); }
    virtual AColor getAColor(int index, double time) { return AColor(); }
    virtual Matrix getMatrix(int index, double time) { return Matrix(); }
    virtual TraceTransform getTransform(int index, double time) { return TraceTransform(); }
    virtual const char* getString(int index, double time) { return nullptr; }
    virtual PluginBase* getPlugin(int index, double time, const char** outputName = nullptr) {
        return nullptr;
    }
    virtual ListView<int> getIntList(double time) { return {}; }
    virtual ListView<float> getFloatList(double time) { return {}; }
    virtual ListView<double> getDoubleList(double time) { return {}; }
    virtual ListView<Vector> getVectorList(double time) { return {}; }
    virtual int getType() { return kParamTypeUnspecified; }
    virtual void lastOperation() {}
};

// Setters of a parameter the core refreshes; the base leaves them all empty.
class KovaSettableParamInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(uint32_t(kSettableParamInterfaceId)); }
    const char* getExtensionName() const override { return "EXT_SETTABLE_PARAM"; }
    virtual void setInt(int value, int index, double time) {}
    virtual void setFloat(float value, int index, double time) {}
    virtual void setDouble(double value, int index, double time) {}
    virtual void setBool(bool value, int index, double time) {}
    virtual void setColor(const Color& value, int index, double time) {}
    virtual void setAColor(const AColor& value, int index, double time) {}
    virtual void setString(const char* value, int index, double time) {}
    virtual void setPluginAt(PluginBase* plugin, const char* outputName, int index, double time) {}
    virtual void setPlugin(PluginBase* plugin, int index, double time) {}
    virtual void setVector(const Vector& value, int index, double time) {}
    virtual void setMatrix(const Matrix& value, int index, double time) {}
    virtual void setTransform(const TraceTransform& value, int index, double time) {}
    virtual void setIntList(const int* values, int count, double time) {}
    virtual void setFloatList(const float* values, int count, double time) {}
    virtual void setVectorList(const Vector* values, int count, double time) {}
    virtual void setStringList(const char* const* values, int count, double time) {}
    virtual void setCount(int count, double time) {}
    virtual void reserve(int count, double time) {}
};

class KovaCloneableParamInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kCloneableParamInterfaceId); }
    const char* getExtensionName() const override { return "EXT_CLONEABLE_PARAM"; }
    virtual PluginBase* clone() { return nullptr; }
};

// Shader text built with printf.
class ShaderSource {
public:
    // Appends formatted text.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The texture interfaces the core plugs wherever it takes a texture. Each operation takes the
// shading context (null outside shading); the bases answer neutral values.
class TextureInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kTextureInterfaceId); }
    const char* getExtensionName() const override { return "EXT_TEXTURE"; }
    virtual AColor getTexColor(const KovaContext* context) { return AColor(); }
    virtual void getTexColorBounds(const KovaContext* context, AColor& low, AColor& high) {
        low = high = AColor();
    }
    virtual AColor getTexColorDerivative(const KovaContext* context) { return AColor(); }
    virtual int getTexColorFlags(const KovaContext* context) { return 0; }
};
class TextureFloatInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kTextureFloatInterfaceId); }
    const char* getExtensionName() const override { return "EXT_TEXTURE_FLOAT"; }
    virtual float getTexFloat(const KovaContext* context) { return 0.0f; }
    virtual void getTexFloatBounds(const KovaContext* context, float& low, float& high) {
        low = high = 0.0f;
    }
    virtual float getTexFloatDerivative(const KovaContext* context) { return 0.0f; }
    virtual int getTexFloatFlags(const KovaContext* context) { return 0; }
};
class TextureIntInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kTextureIntInterfaceId); }
    const char* getExtensionName() const override { return "EXT_TEXTURE_INT"; }
    virtual int getTexInt(const KovaContext* context) { return 0; }
};
class TextureTransformInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kTextureTransformInterfaceId); }
    const char* getExtensionName() const override { return "EXT_TEXTURE_TRANSFORM"; }
    // A texture transform carries its translation in floats.
    virtual Transform getTexTransform(const KovaContext* context) { return Transform(); }
};
class TextureVectorInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kTextureVectorInterfaceId); }
    const char* getExtensionName() const override { return "EXT_TEXTURE_VECTOR"; }
    virtual Vector getTexVector(const KovaContext* context) { return Vector(); }
    virtual void getTexVectorBounds(const KovaContext* context, Vector& low, Vector& high) {
        low = high = Vector();
    }
    virtual Vector getTexVectorDerivative(const KovaContext* context) { return Vector(); }
};
// A texture that can describe itself to the core's shader compiler.
class RTTexInterface : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kRTTexInterfaceId); }
    const char* getExtensionName() const override { return "EXT_RTTEX"; }
    // Writes the description of the given kind into source; 1 when it wrote one, else 0.
    virtual int writeDescriptor(const char* kind, ShaderSource& source,
                                const KovaContext* context) {
        return 0;
    }
};

} // namespace KUtils
