// The globals of one shading point: what execute reads and the Ci it writes.
#pragma once

#include "OSL/oslconfig.h"

namespace OSL {

struct ClosureColor;
class ShadingContext;
class RendererServices;

// An opaque transformation handed back to the renderer services' get_matrix.
using TransformationPtr = const void*;

// The fields in OSL's order.
struct ShaderGlobals {
    Vec3 P, dPdx, dPdy;
    Vec3 dPdz;
    Vec3 I, dIdx, dIdy;
    Vec3 N;
    Vec3 Ng;
    float u, dudx, dudy;
    float v, dvdx, dvdy;
    Vec3 dPdu, dPdv;
    float time;
    float dtime;
    Vec3 dPdtime;
    Vec3 Ps, dPsdx, dPsdy;
    void* renderstate;
    void* tracedata;
    void* objdata;
    ShadingContext* context;
    RendererServices* renderer;
    TransformationPtr object2common;
    TransformationPtr shader2common;
    ClosureColor* Ci;
    float surfacearea;
    int raytype;
    int flipHandedness;
    int backfacing;
};

} // namespace OSL
