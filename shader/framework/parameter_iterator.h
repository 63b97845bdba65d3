// How a shader engine reads a plug-in's current tweak values: the abstract iterator, its
// results, and the iterators over a plug-in's tweaks.
#pragma once

#include "core/error_code.h"
#include "shader/framework/shader_mtl_interface.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

namespace KovaShader {

// A value, or the error that took its place.
template <class T>
class ErrorResult {
public:
    // Neither constructor is explicit, so a getter can return a plain value or an ErrorCode
    // directly. T cannot be ErrorCode itself, as the two constructors would then be the same.
    ErrorResult(T value) : state_(std::move(value)) {}
    ErrorResult(KUtils::ErrorCode error) : state_(std::move(error)) {}
    bool isValue() const { return state_.index() == 0; }
    // std::get throws std::bad_variant_access when the other alternative is held, so ask isValue()
    // before calling value() or error().
    const T& value() const { return std::get<0>(state_); }
    const KUtils::ErrorCode& error() const { return std::get<1>(state_); }

private:
    std::variant<T, KUtils::ErrorCode> state_;
};

// The getters read the current entry without moving on, so one entry can be read several times
// between calls of next().
class ParameterIterator {
public:
    virtual bool next() = 0;
    virtual void reset() = 0;
    virtual int index() = 0;
    virtual CharString getParameterName() = 0;
    virtual ErrorResult<int32_t> getInt() = 0;
    virtual ErrorResult<uint32_t> getUInt() = 0;
    virtual ErrorResult<float> getFloat() = 0;
    virtual ErrorResult<double> getDouble() = 0;
    virtual ErrorResult<CharString> getString() = 0;
    virtual ErrorResult<void*> getObject() = 0;
    // The pointer's real type depends on kind and on the iterator, so the caller has to know what
    // it asked for before casting it back.
    virtual ErrorResult<void*> getTexture(int kind) = 0;
    virtual ErrorResult<std::array<int32_t, 2>> getInt2() = 0;
    virtual ErrorResult<std::array<int32_t, 3>> getInt3() = 0;
    virtual ErrorResult<std::array<int32_t, 4>> getInt4() = 0;
    virtual ErrorResult<std::array<uint32_t, 2>> getUInt2() = 0;
    virtual ErrorResult<std::array<uint32_t, 3>> getUInt3() = 0;
    virtual ErrorResult<std::array<uint32_t, 4>> getUInt4() = 0;
    virtual ErrorResult<std::array<float, 2>> getFloat2() = 0;
    virtual ErrorResult<std::array<float, 3>> getFloat3() = 0;
    virtual ErrorResult<std::array<float, 4>> getFloat4() = 0;
    virtual ~ParameterIterator() = default;
};

// Over the tweaks a plug-in has when the iterator is made; getters need a current tweak.
class HostParameterIterator : public ParameterIterator {
public:
    // The enumerator may be null. Then next() is false, index() is -1 and reset() does nothing, so
    // a loop on next() simply ends.
    explicit HostParameterIterator(ShaderMtlInterface& plugin)
        : tweaks_(plugin.createTweakEnumerator()) {}
    bool next() override { return tweaks_ && tweaks_->next(); }
    void reset() override {
        if (tweaks_) {
            tweaks_->reset();
        }
    }
    int index() override { return tweaks_ ? tweaks_->index() : -1; }
    CharString getParameterName() override { return tweak().getName(); }
    // The numeric getters, from here to getFloat4(), never return an error. They do not look at
    // the tweak's type, so the caller must pick the getter that suits it.
    ErrorResult<int32_t> getInt() override { return tweak().getIntData()[0]; }
    // The bits are kept, so -1 reads as 4294967295.
    ErrorResult<uint32_t> getUInt() override { return uint32_t(tweak().getIntData()[0]); }
    ErrorResult<float> getFloat() override { return tweak().getFloatData()[0]; }
    // Widened from the stored float, so no precision is gained: 0.1f comes out as about
    // 0.100000001.
    ErrorResult<double> getDouble() override { return double(tweak().getFloatData()[0]); }
    ErrorResult<CharString> getString() override;
    ErrorResult<void*> getObject() override;
    ErrorResult<void*> getTexture(int kind) override;
    ErrorResult<std::array<int32_t, 2>> getInt2() override { return words<int32_t, 2>(); }
    ErrorResult<std::array<int32_t, 3>> getInt3() override { return words<int32_t, 3>(); }
    ErrorResult<std::array<int32_t, 4>> getInt4() override { return words<int32_t, 4>(); }
    ErrorResult<std::array<uint32_t, 2>> getUInt2() override { return words<uint32_t, 2>(); }
    ErrorResult<std::array<uint32_t, 3>> getUInt3() override { return words<uint32_t, 3>(); }
    ErrorResult<std::array<uint32_t, 4>> getUInt4() override { return words<uint32_t, 4>(); }
    ErrorResult<std::array<float, 2>> getFloat2() override { return floats<2>(); }
    ErrorResult<std::array<float, 3>> getFloat3() override { return floats<3>(); }
    ErrorResult<std::array<float, 4>> getFloat4() override { return floats<4>(); }

protected:
    // Dereferences the enumerator and its current entry without a test; call it only after next()
    // has returned true.
    Tweak& tweak() { return *tweaks_->current(); }

private:
    // Copies the first N integers, converting each to W: 1, -1, 2 read as uint32_t become 1,
    // 4294967295, 2. The tweak's data must hold at least N of them.
    template <class W, size_t N>
    std::array<W, N> words() {
        std::array<W, N> out{};
        const int32_t* data = tweak().getIntData();
        for (size_t i = 0; i < N; ++i) {
            out[i] = W(data[i]);
        }
        return out;
    }
    // The float counterpart of words(), with the same demand on the length of the data but no
    // conversion.
    template <size_t N>
    std::array<float, N> floats() {
        std::array<float, N> out{};
        const float* data = tweak().getFloatData();
        for (size_t i = 0; i < N; ++i) {
            out[i] = data[i];
        }
        return out;
    }
    // Owned by the iterator and released with it.
    std::unique_ptr<TweakEnumerator> tweaks_;
};

// Kind 1, or a tweak that is not a texture map: the connected map's inspector, never failing.
class OSLParameterIterator : public HostParameterIterator {
public:
    using HostParameterIterator::HostParameterIterator;
    // For a texture tweak, kind 0 gives the map itself and kind 1 its inspector. For a float tweak
    // both kinds give the inspector.
    ErrorResult<void*> getTexture(int kind) override;
};

} // namespace KovaShader
