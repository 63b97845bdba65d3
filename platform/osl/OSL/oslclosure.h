// The closure tree a shader leaves in Ci and in its closure outputs, and the parameter layouts
// under which closures are registered with the shading system.
#pragma once

#include "OSL/oslconfig.h"

#include <cstddef>

namespace OSL {

class RendererServices;

// A node of the tree: a component (id >= 0), a weighted node (MUL) or a sum (ADD).
struct ClosureColor {
    enum ClosureID { COMPONENT_BASE_ID = 0, MUL = -1, ADD = -2 };
    int id;
};

// One registered closure: its weight and then its parameter block, laid out by the registered
// ClosureParam list. The block starts right after this header (16 bytes), which serves every
// alignment a registration may ask (at most 16).
struct alignas(16) ClosureComponent : public ClosureColor {
    Vec3 w;

    void* data() { return reinterpret_cast<char*>(this) + sizeof(ClosureComponent); }
    const void* data() const {
        return reinterpret_cast<const char*>(this) + sizeof(ClosureComponent);
    }
    template <typename T>
    T* as() {
        return static_cast<T*>(data());
    }
    template <typename T>
    const T* as() const {
        return static_cast<const T*>(data());
    }
};

struct ClosureMul : public ClosureColor {
    Color3 weight;
    const ClosureColor* closure;
};

struct ClosureAdd : public ClosureColor {
    const ClosureColor* closureA;
    const ClosureColor* closureB;
};

// One field of a parameter block: positional when key is null, a keyword argument otherwise.
// A list ends with the finishing record: an empty type, offset = the block's size, field_size =
// its alignment.
struct ClosureParam {
    TypeDesc type;
    int offset;
    const char* key;
    int field_size;
};

// Run on a fresh parameter block (prepare, before the arguments are stored) and on the block
// once the positional arguments are stored (setup).
using PrepareClosureFunc = void (*)(RendererServices*, int id, void* data);
using SetupClosureFunc = void (*)(RendererServices*, int id, void* data);

#define KOVAOSL_FIELD_OFFSET(st, fld) static_cast<int>(offsetof(st, fld))
#define CLOSURE_INT_PARAM(st, fld)                                                                 \
    { OSL::TypeInt, KOVAOSL_FIELD_OFFSET(st, fld), nullptr, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_FLOAT_PARAM(st, fld)                                                               \
    { OSL::TypeFloat, KOVAOSL_FIELD_OFFSET(st, fld), nullptr, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_COLOR_PARAM(st, fld)                                                               \
    { OSL::TypeColor, KOVAOSL_FIELD_OFFSET(st, fld), nullptr, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_VECTOR_PARAM(st, fld)                                                              \
    { OSL::TypeVector, KOVAOSL_FIELD_OFFSET(st, fld), nullptr, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_STRING_PARAM(st, fld)                                                              \
    { OSL::TypeString, KOVAOSL_FIELD_OFFSET(st, fld), nullptr, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_INT_KEYPARAM(st, fld, key)                                                         \
    { OSL::TypeInt, KOVAOSL_FIELD_OFFSET(st, fld), key, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_FLOAT_KEYPARAM(st, fld, key)                                                       \
    { OSL::TypeFloat, KOVAOSL_FIELD_OFFSET(st, fld), key, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_COLOR_KEYPARAM(st, fld, key)                                                       \
    { OSL::TypeColor, KOVAOSL_FIELD_OFFSET(st, fld), key, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_VECTOR_KEYPARAM(st, fld, key)                                                      \
    { OSL::TypeVector, KOVAOSL_FIELD_OFFSET(st, fld), key, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_STRING_KEYPARAM(st, fld, key)                                                      \
    { OSL::TypeString, KOVAOSL_FIELD_OFFSET(st, fld), key, static_cast<int>(sizeof(st::fld)) }
#define CLOSURE_FINISH_PARAM(st)                                                                   \
    { OSL::TypeDesc(), static_cast<int>(sizeof(st)), nullptr, static_cast<int>(alignof(st)) }

} // namespace OSL
