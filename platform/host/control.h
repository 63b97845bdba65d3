// Controllers: the animation tracks of values. Matrix controllers drive modifiers; float, point
// and int controllers are the tracks of animatable block parameters.
#pragma once

#include "platform/host/ref.h"

constexpr SClass_ID CTRL_FLOAT_CLASS_ID = 0x9003;
constexpr SClass_ID CTRL_INT_CLASS_ID = 0x9004;
constexpr SClass_ID CTRL_MATRIX3_CLASS_ID = 0x9008;
constexpr SClass_ID CTRL_POINT3_CLASS_ID = 0x900B;

// DeleteKeys flags: the selected keys, every key.
constexpr DWORD TRACK_DOSEL = 1;
constexpr DWORD TRACK_DOALL = 2;

enum GetSetMethod { CTRL_RELATIVE, CTRL_ABSOLUTE };

// A controller. GetValue writes through val the value's own type (a float, a Point3, an int
// or, for matrix controllers, a Matrix3 that CTRL_RELATIVE pre-multiplies); valid narrows to
// the time the value holds.
class Control : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override { return CTRL_MATRIX3_CLASS_ID; }
    virtual void GetValue(TimeValue t, void* val, Interval& valid,
                          GetSetMethod method = CTRL_ABSOLUTE) = 0;
    virtual int NumKeys() { return 0; }
    virtual BOOL IsAnimated() { return NumKeys() > 0; }
    // Takes over from's value and keys (a controller of the same kind).
    virtual void Copy(Control* from) {}
};
