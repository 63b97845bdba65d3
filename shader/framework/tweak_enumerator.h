// Walking a plug-in's tweaks: the abstract enumerator and the one over an ObjectArray.
#pragma once

#include "shader/framework/object_array.h"
#include "shader/framework/tweak.h"

namespace KovaShader {

class TweakEnumerator {
public:
    virtual ~TweakEnumerator() = default;
    virtual bool next() = 0;
    virtual bool seek(int i) = 0;
    virtual int reset() = 0;
    virtual Tweak* current() = 0;
    virtual int index() = 0;
};

// Covers the tweaks that exist when it is made; the element is looked up at every call, so it
// must not outlive a rebuild of the list.
template <class T>
class TweakEnumeratorImpl : public TweakEnumerator {
public:
    explicit TweakEnumeratorImpl(ObjectArray<T>* array)
        : array_(array), count_(array ? array->count() : 0) {}
    bool next() override {
        ++position_;
        return names(position_);
    }
    bool seek(int i) override {
        position_ = first_ + i;
        return names(position_);
    }
    int reset() override {
        position_ = first_ - 1;
        return position_;
    }
    Tweak* current() override { return names(position_) ? &(*array_)[position_] : nullptr; }
    int index() override { return position_; }

private:
    bool names(int p) const {
        return array_ && p >= first_ && p < first_ + count_ && p < array_->count();
    }
    ObjectArray<T>* array_;
    int first_ = 0;
    int count_;
    int position_ = -1;
};

} // namespace KovaShader
