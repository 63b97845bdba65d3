// SpecialFX: the base of the render's effects (atmospherics, render elements): its name string
// and the host's on/off switch.
#pragma once

#include "platform/host/ref.h"

class SpecialFX : public ReferenceTarget {
public:
    virtual MSTR GetName() { return MSTR(); }
    // Whether the effect takes part in a render at t; the host's switch turns it off.
    virtual BOOL Active(TimeValue t) { return !disabled_; }
    // Brings the effect up to time t before a frame; valid shrinks to where it holds.
    virtual void Update(TimeValue t, Interval& valid) {}
    // The host's on/off switch of the effect.
    void SetActive(bool on) { disabled_ = !on; }
    // The effect's name string.
    MSTR name;

private:
    bool disabled_ = false;
};
