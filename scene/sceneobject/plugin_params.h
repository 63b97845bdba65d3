// Parameter objects the scene object builds itself when the core's parameter factory cannot
// express a value: lists of integers (the light-select channel lists) and lists of plug-ins (the
// material wrappers of "shaders"). The single-value classes also act as constant textures, so
// the core may plug one wherever it takes a texture.
//
// The interfaces a parameter answers are base parts of the object: destroying it through any
// of them destroys the whole object. Objects are made with new and freed with delete; a name
// is duplicated and freed only when the owns-name flag is set, else the caller's text must
// outlive the object. A plug-in list holds references only and never deletes what it lists.
#pragma once

#include "core/table.h"
#include "platform/kova/render/plugin_parameter.h"

namespace KUtils {

// A parameter with a name and the texture interfaces, which read element 0 at time 0.0 and
// ignore the shading context. Its float and colour answers are derived from the others by
// getType, so a subclass that answers a type gets the conversions.
class DefParamBase : public KovaPluginParameter,
                     public RTTexInterface,
                     public TextureInterface,
                     public TextureFloatInterface,
                     public TextureIntInterface,
                     public TextureTransformInterface,
                     public TextureVectorInterface {
public:
    DefParamBase(const char* name, bool ownsName);
    DefParamBase(const DefParamBase& other);
    DefParamBase& operator=(const DefParamBase&) = delete;
    ~DefParamBase() override;

    // The six texture ids; anything else goes to the attached interfaces.
    PluginInterface* getInterface(int64_t id) override;
    // The carrier of every interface part.
    PluginBase* getPlugin() const override { return const_cast<DefParamBase*>(this); }

    const char* getName() override { return name_; }
    bool ownsName() const { return ownsName_; }

    int getBool(int index, double time) override { return getInt(index, time); }
    // Type 2: the double narrowed; 5 and 6: the mean of red, green and blue; else 0.
    float getFloat(int index, double time) override;
    // Type 1 and 2: the value in each component; 6: the colour without alpha; else black.
    Color getColor(int index, double time) override;
    // Type 1 and 2: the value in each component, alpha 1; 5: the colour, alpha 1; else zero.
    AColor getAColor(int index, double time) override;
    // The parameter itself; no output name is written.
    PluginBase* getPlugin(int index, double time, const char** outputName = nullptr) override;

    AColor getTexColor(const KovaContext* context) override;
    void getTexColorBounds(const KovaContext* context, AColor& low, AColor& high) override;
    float getTexFloat(const KovaContext* context) override;
    void getTexFloatBounds(const KovaContext* context, float& low, float& high) override;
    int getTexInt(const KovaContext* context) override;
    Transform getTexTransform(const KovaContext* context) override;
    Vector getTexVector(const KovaContext* context) override;
    void getTexVectorBounds(const KovaContext* context, Vector& low, Vector& high) override;

    // For exactly "MaterialDescriptor": one line "color R G B A" of the value at element 0 and
    // the context's time (0 without a context), answer 1; any other kind writes nothing, 0.
    int writeDescriptor(const char* kind, ShaderSource& source,
                        const KovaContext* context) override;

private:
    const char* name_;
    bool ownsName_;
};

// A list parameter: while a single value is held (beginSingleValue without its
// endSingleValue) it answers a count of -1.
class DefListParamBase : public DefParamBase {
public:
    DefListParamBase(const char* name, bool ownsName) : DefParamBase(name, ownsName) {}
    DefListParamBase(const DefListParamBase& other) = default;

    int beginSingleValue(int index, double time) override {
        ++holds_;
        return 0;
    }
    void endSingleValue() override { --holds_; }
    int holdCount() const { return holds_; }

protected:
    bool held() const { return holds_ > 0; }

private:
    int holds_ = 0;
};

// A list of values of type T that the core may set and clone.
template <class T>
class DefListParamBaseTyped : public DefListParamBase,
                              public KovaSettableParamInterface,
                              public KovaCloneableParamInterface {
public:
    static constexpr int kGrowStep = 100;

    DefListParamBaseTyped(const char* name, bool ownsName) : DefListParamBase(name, ownsName) {}
    // The values are copied into a table of exactly the other's count.
    DefListParamBaseTyped(const DefListParamBaseTyped& other) : DefListParamBase(other) {
        values_.reserve(other.values_.count(), true);
        for (const T& v : other.values_) {
            values_.append(v);
        }
    }

    // The texture ids, the settable and the cloneable id; anything else goes to the attached
    // interfaces.
    PluginInterface* getInterface(int64_t id) override {
        if (id == kSettableParamInterfaceId) {
            return static_cast<KovaSettableParamInterface*>(this);
        }
        if (id == kCloneableParamInterfaceId) {
            return static_cast<KovaCloneableParamInterface*>(this);
        }
        return DefListParamBase::getInterface(id);
    }
    PluginBase* getPlugin() const override = 0;
    PluginBase* clone() override = 0;
    using DefParamBase::getPlugin;

    int getCount(double time) override { return held() ? -1 : values_.count(); }

    // The count becomes n, the table growing to exactly n; added elements are T(). A negative
    // n changes nothing.
    void setCount(int n, double time) override {
        if (n < 0) {
            return;
        }
        const int kept = values_.count();
        values_.setCount(n, true);
        for (int i = kept; i < n; ++i) {
            values_[i] = T();
        }
    }
    // Room for n values (exactly n when the table grows), and no values. A negative n changes
    // nothing.
    void reserve(int n, double time) override {
        if (n < 0) {
            return;
        }
        values_.reserve(n, true);
        values_.setCount(0);
    }

    const Table<T, kGrowStep>& values() const { return values_; }

protected:
    bool inRange(int index) const { return index >= 0 && index < values_.count(); }
    // Replaces the element at index, or appends when index is outside the list.
    void put(int index, const T& value) {
        if (inRange(index)) {
            values_[index] = value;
        } else {
            values_.append(value);
        }
    }

    Table<T, kGrowStep> values_;
};

// A list of integers (type 0). Reads outside the list answer 0.
class DefIntListParam : public DefListParamBaseTyped<int> {
public:
    DefIntListParam(const char* name, bool ownsName) : DefListParamBaseTyped(name, ownsName) {}
    DefIntListParam(const DefIntListParam& other) = default;

    PluginBase* getPlugin() const override { return const_cast<DefIntListParam*>(this); }
    using DefParamBase::getPlugin;
    PluginBase* clone() override { return new DefIntListParam(*this); }

    int getInt(int index, double time) override { return inRange(index) ? values_[index] : 0; }
    float getFloat(int index, double time) override { return float(getInt(index, time)); }
    double getDouble(int index, double time) override { return double(getInt(index, time)); }
    int getBool(int index, double time) override { return getInt(index, time) != 0; }
    ListView<int> getIntList(double time) override { return {values_.data(), values_.count()}; }
    int getType() override { return kParamTypeInt; }

    // An index within the list replaces that element; any other (negative too) appends.
    void setInt(int value, int index, double time) override { put(index, value); }
    // Truncated toward zero, as a C conversion does; values outside the int range are clamped.
    void setFloat(float value, int index, double time) override;
    void setDouble(double value, int index, double time) override;
    void setBool(bool value, int index, double time) override { setInt(value, index, time); }
};

// A list of plug-ins with their output names (type 10), both referenced, never freed.
class DefPluginListParam : public DefListParamBase,
                           public KovaSettableParamInterface,
                           public KovaCloneableParamInterface {
public:
    static constexpr int kGrowStep = 100;

    DefPluginListParam(const char* name, bool ownsName) : DefListParamBase(name, ownsName) {}
    DefPluginListParam(const DefPluginListParam& other);

    // Only the settable and the cloneable id; anything else, the texture ids too, goes to the
    // attached interfaces.
    PluginInterface* getInterface(int64_t id) override;
    PluginBase* getPlugin() const override { return const_cast<DefPluginListParam*>(this); }
    PluginBase* clone() override { return new DefPluginListParam(*this); }

    int getCount(double time) override { return held() ? -1 : plugins_.count(); }
    // The element and its output name; null outside the list, with nothing written.
    PluginBase* getPlugin(int index, double time, const char** outputName = nullptr) override;
    int getType() override { return kParamTypePlugin; }

    // An index within the list replaces plug-in and output name there; any other appends both.
    void setPluginAt(PluginBase* plugin, const char* outputName, int index, double time) override;
    void setPlugin(PluginBase* plugin, int index, double time) override {
        setPluginAt(plugin, nullptr, index, time);
    }
    // Both tables hold n null elements, growing to exactly n. A negative n changes nothing.
    void setCount(int n, double time) override;
    // Room for n elements in both tables (exactly n when they grow), and no elements. A
    // negative n changes nothing.
    void reserve(int n, double time) override;

    const Table<PluginBase*, kGrowStep>& plugins() const { return plugins_; }
    const Table<const char*, kGrowStep>& outputNames() const { return outputs_; }

private:
    Table<PluginBase*, kGrowStep> plugins_;
    Table<const char*, kGrowStep> outputs_;
};

} // namespace KUtils
