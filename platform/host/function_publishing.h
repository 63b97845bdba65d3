// Function publishing: the values scripts and published functions exchange (FPValue), the
// range-checked array of a call's parameters (MaxSDK::Array, FPParams), the interfaces that
// publish functions (FPInterface, FPMixinInterface) and their descriptors (FPInterfaceDesc).
//
// An FPValue is a ParamType2 code and a payload. What it owns (a by-value point, a copied text,
// a table, a nested value) is on the host heap; a copy is deep and Free releases what the value
// owns exactly once; a by-reference value (TYPE_..._BR) and an object pointer (a node, a map, a
// material) are never owned. Every allocation and free is in kovahost, whichever side of a call
// copies the value.
//
// A descriptor is built in a module's static data: a descriptor with a function id or name
// twice, a parameter or result type of no known code, a null name or 65,536 functions or more
// is refused with one warning, holds no functions and is not listed by its class descriptor.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/max_math.h"
#include "platform/host/paramblock.h"
#include "platform/host/tab.h"

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

class Texmap;
class Mtl;
class INode;
class FPInterfaceDesc;

namespace MaxSDK {
namespace Util {

// What an out-of-range MaxSDK::Array index throws.
class OutOfRangeException : public std::exception {
public:
    OutOfRangeException() = default;
    ~OutOfRangeException() override;
    // "Argument index out of bounds, passed into a MaxSDK::Array::operator[]"
    const char* what() const noexcept override;
    const MCHAR* GetMessage() const noexcept;
};

} // namespace Util

// A growable array whose operator[] checks its index.
template <class T>
class Array {
public:
    Array() = default;
    size_t length() const { return items_.size(); }
    bool isEmpty() const { return items_.empty(); }
    Array& append(const T& v) {
        items_.push_back(v);
        return *this;
    }
    Array& append(T&& v) {
        items_.push_back(std::move(v));
        return *this;
    }
    void removeAll() { items_.clear(); }
    T& operator[](size_t i) {
        if (i >= items_.size()) {
            throw Util::OutOfRangeException();
        }
        return items_[i];
    }
    const T& operator[](size_t i) const {
        if (i >= items_.size()) {
            throw Util::OutOfRangeException();
        }
        return items_[i];
    }

private:
    std::vector<T> items_;
};

} // namespace MaxSDK

// A value of a published function: a type code (int32) and its payload.
class FPValue {
public:
    FPValue() = default;
    // Deep: what other owns is duplicated, by-reference and object payloads are shared.
    FPValue(const FPValue& other);
    FPValue(FPValue&& other) noexcept;
    FPValue& operator=(const FPValue& other);
    FPValue& operator=(FPValue&& other) noexcept;
    ~FPValue();
    // Releases what the value owns and leaves it TYPE_UNSPECIFIED.
    void Free();

    // Scalars.
    void SetFloat(float v);
    void SetInt(int v);
    void SetBOOL(BOOL v); // TYPE_BOOL
    void Setbool(bool v); // TYPE_bool
    void SetDouble(double v);
    void SetTime(TimeValue v);
    // By value, owned.
    void SetPoint3(const Point3& v); // TYPE_POINT3_BV
    void SetPoint4(const Point4& v); // TYPE_POINT4_BV
    void SetColor(const Color& v);   // TYPE_COLOR_BV (62)
    void SetAColor(const AColor& v); // TYPE_FRGBA_BV
    // By reference: the pointee stays the caller's and must outlive every use of the value.
    void SetPoint3Ref(Point3* v); // TYPE_POINT3_BR
    // Texts: SetString copies (owned); SetStringRef points at the caller's text (a module's
    // static text a function answers), which is not freed.
    void SetString(const MCHAR* v);
    void SetStringRef(const MCHAR* v);
    void SetTSTR(const MSTR& v); // TYPE_TSTR: an MSTR on the host heap, owned
    // Tables, copied (owned): TYPE_FLOAT_TAB, TYPE_INT_TAB (or TYPE_BOOL_TAB with bools set),
    // TYPE_STRING_TAB (every text copied).
    void SetFloatTab(const Tab<float>& v);
    void SetIntTab(const Tab<int>& v, bool bools = false);
    void SetStringTab(const Tab<const MCHAR*>& v);
    // Objects, never owned.
    void SetTexmap(Texmap* v);
    void SetMtl(Mtl* v);
    void SetNode(INode* v);
    // A nested value: a deep copy of v, owned (TYPE_FPVALUE).
    void SetFPValue(const FPValue& v);

    bool IsSpecified() const { return type != TYPE_UNSPECIFIED; }
    // The point of a by-value or by-reference point (TYPE_POINT3, _BV, _BR), else null.
    const Point3* GetPoint3() const;
    // The text of TYPE_STRING, TYPE_FILENAME and TYPE_TSTR, else null.
    const MCHAR* GetText() const;

    ParamType2 type = TYPE_UNSPECIFIED;
    union {
        float f;
        int i;
        bool b;
        double dbl;
        Point3* p;
        Point4* p4;
        Color* clr;
        AColor* aclr;
        const MCHAR* s;
        MSTR* tstr;
        Tab<float>* f_tab;
        Tab<int>* i_tab;
        Tab<const MCHAR*>* s_tab;
        Texmap* tex;
        Mtl* mtl;
        INode* n;
        FPValue* fpv;
        void* ptr = nullptr;
    };

private:
    void copyFrom(const FPValue& other);
    bool owned_ = false;
};

// The parameters of one call, params[i] throwing OutOfRangeException past the last.
class FPParams {
public:
    FPParams() = default;
    int Count() const { return int(params.length()); }
    MaxSDK::Array<FPValue> params;
};

enum FPStatus : int {
    FPS_FAIL = 0,
    FPS_NO_SUCH_FUNCTION = -1,
    FPS_ACTION_DISABLED = 2,
    FPS_OK = 1,
};

using FunctionID = short;
constexpr FunctionID FP_NO_FUNCTION = -1;

// Descriptor flags: a mixin interface lives in its object; core and static interfaces are the
// host's own.
constexpr ULONG FP_CORE = 0x1;
constexpr ULONG FP_MIXIN = 0x2;
constexpr ULONG FP_STATIC = 0x4;
// A parameter flag: an optional keyword argument with its default.
constexpr int f_keyArgDefault = 0x1;

enum LifetimeType { noRelease, immediateRelease, wantsRelease, serverControl };

class FPInterface : public BaseInterface {
public:
    virtual FPInterfaceDesc* GetDesc() = 0;
    // The descriptor's id (an empty id without a descriptor).
    Interface_ID GetID() override;
    virtual LifetimeType LifetimeControl() { return noRelease; }
    // Runs function fid; answers FPS_NO_SUCH_FUNCTION for an id the interface does not serve.
    virtual FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) {
        return FPS_NO_SUCH_FUNCTION;
    }
    FPStatus Invoke(FunctionID fid, TimeValue t = 0, FPParams* params = nullptr);
    FPStatus Invoke(FunctionID fid, TimeValue t, FPValue& result, FPParams* params = nullptr);
    // The id of the function of that name, or FP_NO_FUNCTION.
    FunctionID FindFn(const MCHAR* name);
};

// An interface that lives in its object: the object answers it from GetInterface.
class FPMixinInterface : public FPInterface {
public:
    LifetimeType LifetimeControl() override { return serverControl; }
    // Its own id answers itself; any other id null.
    virtual BaseInterface* GetInterface(Interface_ID id) { return id == GetID() ? this : nullptr; }
};

struct FPParamDef {
    std::u16string internal_name;
    StringResID description = 0;
    ParamType2 type = TYPE_FLOAT;
    int flags = 0;
    FPValue defaultValue; // TYPE_UNSPECIFIED: none
};

struct FPFunctionDef {
    FunctionID ID = FP_NO_FUNCTION;
    std::u16string internal_name;
    StringResID description = 0;
    ParamType2 result_type = TYPE_VOID;
    int flags = 0;
    std::vector<FPParamDef> params;
};

struct FPPropDef {
    FunctionID getter_ID = FP_NO_FUNCTION;
    FunctionID setter_ID = FP_NO_FUNCTION;
    std::u16string internal_name;
    ParamType2 prop_type = TYPE_INT;
};

// The builder's records, as a module writes them in its static data.
struct FPParamSpec {
    const MCHAR* name;
    StringResID description;
    int type;
    int flags = 0;
    FPValue defaultValue = FPValue();
};
struct FPFunctionSpec {
    FunctionID id;
    const MCHAR* name;
    StringResID description;
    int resultType;
    int flags;
    std::initializer_list<FPParamSpec> params;
};
struct FPPropertySpec {
    FunctionID getter;
    FunctionID setter; // FP_NO_FUNCTION: read-only
    const MCHAR* name;
    int type;
};

class FPInterfaceDesc : public FPInterface {
public:
    KOVA_HOST_HEAP_OPERATORS;
    // Naming cd appends the interface to cd's list; a refused descriptor is not appended.
    FPInterfaceDesc(Interface_ID id, const MCHAR* internalName, StringResID description,
                    ClassDesc* cd, ULONG flags, std::initializer_list<FPFunctionSpec> functions,
                    std::initializer_list<FPPropertySpec> properties = {});
    // The same from tables built at run time.
    FPInterfaceDesc(Interface_ID id, const MCHAR* internalName, StringResID description,
                    ClassDesc* cd, ULONG flags, const FPFunctionSpec* functions,
                    size_t functionCount, const FPPropertySpec* properties = nullptr,
                    size_t propertyCount = 0);
    ~FPInterfaceDesc() override;
    FPInterfaceDesc(const FPInterfaceDesc&) = delete;
    FPInterfaceDesc& operator=(const FPInterfaceDesc&) = delete;

    FPInterfaceDesc* GetDesc() override { return this; }
    Interface_ID GetID() override { return id_; }
    // The function id of a name, or FP_NO_FUNCTION.
    FunctionID GetFnID(const MCHAR* name) const;
    // Null for an id the descriptor lacks.
    const FPFunctionDef* GetFuncDef(FunctionID id) const;
    const FPPropDef* GetPropDef(const MCHAR* name) const;
    // False when the construction was refused.
    bool IsValid() const { return valid_; }

    Interface_ID ID() const { return id_; }
    const std::u16string& internal_name() const { return internalName_; }
    StringResID description() const { return description_; }
    ClassDesc* cd() const { return cd_; }
    ULONG flags() const { return flags_; }
    const std::vector<FPFunctionDef>& functions() const { return functions_; }
    const std::vector<FPPropDef>& props() const { return props_; }

protected:
    // A descriptor loaded later, once (a mix-in of a class descriptor, whose owner is built
    // first): LoadDescriptor publishes it as the constructor above would. A second load, or one
    // of a descriptor built with its tables, is refused with a warning.
    FPInterfaceDesc() = default;
    void LoadDescriptor(Interface_ID id, const MCHAR* internalName, StringResID description,
                        ClassDesc* cd, ULONG flags);

private:
    bool build(const FPFunctionSpec* functions, size_t functionCount,
               const FPPropertySpec* properties, size_t propertyCount, std::string& why);
    void publish(const MCHAR* internalName, const FPFunctionSpec* functions, size_t functionCount,
                 const FPPropertySpec* properties, size_t propertyCount);

    Interface_ID id_;
    std::u16string internalName_;
    StringResID description_ = 0;
    ClassDesc* cd_ = nullptr;
    ULONG flags_ = 0;
    bool loaded_ = false;
    bool valid_ = false;
    std::vector<FPFunctionDef> functions_;
    std::vector<FPPropDef> props_;
};

namespace KovaHost {

// Whether code is a type the function-publishing system knows.
bool isKnownFPType(int code);
// Descriptors without a class descriptor that the host itself publishes (its particle
// interfaces), in registration order.
const std::vector<FPInterfaceDesc*>& hostPublishedInterfaces();

} // namespace KovaHost
