/*
 * Carries typed values between scripts and published functions, and registers the descriptors that
 * say which functions exist. An FPValue pairs a type code with a union and an ownership flag; its
 * setters, copies and Free keep the three in step. A descriptor's constructor or LoadDescriptor
 * goes through publish, which has build check and copy the tables, then adds the descriptor to its
 * class descriptor or, without one, to the list behind hostPublishedInterfaces. The destructor
 * takes it out again. Invoke hands calls to the interface's _dispatch_fn without consulting the
 * descriptor.
 */
#include "platform/host/function_publishing.h"

#include "platform/host/module.h"
#include "platform/host/module_globals.h"

#include <set>

namespace KovaHost {
// The host's own descriptors (hostPublishedInterfaces), in registration order.
std::vector<FPInterfaceDesc*>& publishedList();
} // namespace KovaHost

namespace {

// Owned payloads live on the host heap (counted by the host's tests).
template <class T, class... A>
T* hostNew(A&&... args) {
    void* block = KovaHost::hostHeapAlloc(sizeof(T));
    if (!block) {
        throw std::bad_alloc();
    }
    try {
        return new (block) T(std::forward<A>(args)...);
    } catch (...) {
        // The constructor of T threw, so there is no object to destroy; the raw block goes back
        // before the exception travels on.
        KovaHost::hostHeapFree(block);
        throw;
    }
}

// Undoes hostNew: the destructor is run by hand because the block came from hostHeapAlloc, not
// from operator new. T must be the type the block was made with, since its destructor frees what
// the object holds.
template <class T>
void hostDelete(T* p) {
    if (p) {
        p->~T();
        KovaHost::hostHeapFree(p);
    }
}

// Copies s up to and including its terminating zero; s must not be null. For a text of three units
// n is 3, and four units are allocated and copied.
MCHAR* copyText(const MCHAR* s) {
    size_t n = 0;
    while (s[n]) {
        ++n;
    }
    auto* out = static_cast<MCHAR*>(KovaHost::hostHeapAlloc((n + 1) * sizeof(MCHAR)));
    if (!out) {
        throw std::bad_alloc();
    }
    for (size_t i = 0; i <= n; ++i) {
        out[i] = s[i];
    }
    return out;
}

// The table holds bare pointers, so the texts are freed one by one first; once the table is gone
// their addresses are lost.
void freeStringTab(Tab<const MCHAR*>* tab) {
    if (!tab) {
        return;
    }
    for (int i = 0; i < tab->Count(); ++i) {
        KovaHost::hostHeapFree(const_cast<MCHAR*>((*tab)[i]));
    }
    hostDelete(tab);
}

Tab<const MCHAR*>* copyStringTab(const Tab<const MCHAR*>& from) {
    auto* tab = hostNew<Tab<const MCHAR*>>();
    try {
        for (int i = 0; i < from.Count(); ++i) {
            // A null entry stays null, so the copy keeps the indices of from.
            const MCHAR* copy = from[i] ? copyText(from[i]) : nullptr;
            tab->Append(1, &copy);
        }
    } catch (...) {
        // Gives back the texts appended so far together with the table.
        freeStringTab(tab);
        throw;
    }
    return tab;
}

// Has static storage, so the pointer GetMessage returns outlives the exception object.
const std::u16string kRangeText16 =
    u"Argument index out of bounds, passed into a MaxSDK::Array::operator[]";

} // namespace

namespace MaxSDK::Util {

// Defined out of line as the first non-inline virtual function, which under the Itanium C++ ABI
// places the class's vtable and type info in this object file.
OutOfRangeException::~OutOfRangeException() = default;

const char* OutOfRangeException::what() const noexcept {
    return "Argument index out of bounds, passed into a MaxSDK::Array::operator[]";
}

const MCHAR* OutOfRangeException::GetMessage() const noexcept {
    return kRangeText16.c_str();
}

} // namespace MaxSDK::Util

// ---- FPValue ----

FPValue::FPValue(const FPValue& other) {
    copyFrom(other);
}

// Takes the payload over without allocating, so it can be noexcept. other ends unspecified and
// unowned, and its destructor does not free the same payload again.
FPValue::FPValue(FPValue&& other) noexcept : type(other.type), ptr(nullptr), owned_(other.owned_) {
    dbl = other.dbl; // the widest member carries every payload
    other.type = TYPE_UNSPECIFIED;
    other.ptr = nullptr;
    other.owned_ = false;
}

FPValue& FPValue::operator=(const FPValue& other) {
    if (this != &other) {
        // Copying first keeps the old value if an allocation throws. It also lets other be a value
        // nested in this one, which the Free inside the move assignment destroys.
        FPValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FPValue& FPValue::operator=(FPValue&& other) noexcept {
    if (this != &other) {
        // Must come before the union is overwritten, or the pointer to the old payload would be
        // lost.
        Free();
        type = other.type;
        dbl = other.dbl;
        owned_ = other.owned_;
        other.type = TYPE_UNSPECIFIED;
        other.ptr = nullptr;
        other.owned_ = false;
    }
    return *this;
}

FPValue::~FPValue() {
    Free();
}

// Chooses the deleter by type, so type and owned_ have to change together. A new owned type needs
// a case here and one in copyFrom, otherwise its payload leaks. The value ends in its default
// state, so a second call frees nothing.
void FPValue::Free() {
    if (owned_) {
        switch (type) {
        case TYPE_POINT3_BV:
            hostDelete(p);
            break;
        case TYPE_POINT4_BV:
            hostDelete(p4);
            break;
        case TYPE_COLOR_BV:
            hostDelete(clr);
            break;
        case TYPE_FRGBA_BV:
            hostDelete(aclr);
            break;
        case TYPE_STRING:
        case TYPE_FILENAME:
            // A text is a plain block from copyText, with no destructor to run.
            KovaHost::hostHeapFree(const_cast<MCHAR*>(s));
            break;
        case TYPE_TSTR:
            hostDelete(tstr);
            break;
        case TYPE_FLOAT_TAB:
            hostDelete(f_tab);
            break;
        case TYPE_INT_TAB:
        case TYPE_BOOL_TAB:
            hostDelete(i_tab);
            break;
        case TYPE_STRING_TAB:
            freeStringTab(s_tab);
            break;
        case TYPE_FPVALUE:
            // Runs the nested value's destructor, which calls Free in turn, once for each level of
            // nesting.
            hostDelete(fpv);
            break;
        default:
            break;
        }
    }
    type = TYPE_UNSPECIFIED;
    ptr = nullptr;
    owned_ = false;
}

void FPValue::copyFrom(const FPValue& o) {
    // Stays empty until the duplicate exists: type and owned_ are set after the allocation, so one
    // that throws never leaves an owned type without its payload.
    type = TYPE_UNSPECIFIED;
    ptr = nullptr;
    owned_ = false;
    if (!o.owned_) {
        // Scalars, by-reference values, objects and texts that stay their caller's: a copy of
        // a borrowed text still owns its own copy, so it never dangles.
        if ((o.type == TYPE_STRING || o.type == TYPE_FILENAME) && o.s) {
            s = copyText(o.s);
            type = o.type;
            owned_ = true;
            return;
        }
        // The widest member copies whatever the union holds. For a pointer, both values then share
        // the pointee and neither frees it.
        dbl = o.dbl;
        type = o.type;
        return;
    }
    switch (o.type) {
    case TYPE_POINT3_BV:
        p = hostNew<Point3>(*o.p);
        break;
    case TYPE_POINT4_BV:
        p4 = hostNew<Point4>(*o.p4);
        break;
    case TYPE_COLOR_BV:
        clr = hostNew<Color>(*o.clr);
        break;
    case TYPE_FRGBA_BV:
        aclr = hostNew<AColor>(*o.aclr);
        break;
    case TYPE_STRING:
    case TYPE_FILENAME:
        s = copyText(o.s);
        break;
    case TYPE_TSTR:
        tstr = hostNew<MSTR>(*o.tstr);
        break;
    case TYPE_FLOAT_TAB:
        f_tab = hostNew<Tab<float>>(*o.f_tab);
        break;
    case TYPE_INT_TAB:
    case TYPE_BOOL_TAB:
        i_tab = hostNew<Tab<int>>(*o.i_tab);
        break;
    case TYPE_STRING_TAB:
        s_tab = copyStringTab(*o.s_tab);
        break;
    case TYPE_FPVALUE:
        // Recurses through the copy constructor, so each nested level is duplicated, and a
        // borrowed text inside becomes an owned one in the copy.
        fpv = hostNew<FPValue>(*o.fpv);
        break;
    default:
        dbl = o.dbl;
        break;
    }
    type = o.type;
    owned_ = true;
}

// The scalar setters can free first because nothing after it can throw. They leave owned_ as Free
// set it, false.
void FPValue::SetFloat(float v) {
    Free();
    type = TYPE_FLOAT;
    f = v;
}
void FPValue::SetInt(int v) {
    Free();
    type = TYPE_INT;
    i = v;
}
void FPValue::SetBOOL(BOOL v) {
    Free();
    type = TYPE_BOOL;
    i = v;
}
// Writes b where SetBOOL writes i: the two codes differ in the member they use, so a reader has to
// pick the member by type.
void FPValue::Setbool(bool v) {
    Free();
    type = TYPE_bool;
    b = v;
}
void FPValue::SetDouble(double v) {
    Free();
    type = TYPE_DOUBLE;
    dbl = v;
}
// Shares the member i with SetInt and SetBOOL; the type code tells the three apart.
void FPValue::SetTime(TimeValue v) {
    Free();
    type = TYPE_TIMEVALUE;
    i = v;
}
void FPValue::SetPoint3(const Point3& v) {
    // Copied before Free for two reasons: v may be this value's own payload, as in
    // x.SetPoint3(*x.p), and an allocation that throws leaves the old value whole. The other
    // owning setters keep this order.
    Point3* copy = hostNew<Point3>(v);
    Free();
    type = TYPE_POINT3_BV;
    p = copy;
    owned_ = true;
}
void FPValue::SetPoint4(const Point4& v) {
    Point4* copy = hostNew<Point4>(v);
    Free();
    type = TYPE_POINT4_BV;
    p4 = copy;
    owned_ = true;
}
void FPValue::SetColor(const Color& v) {
    Color* copy = hostNew<Color>(v);
    Free();
    type = TYPE_COLOR_BV;
    clr = copy;
    owned_ = true;
}
void FPValue::SetAColor(const AColor& v) {
    AColor* copy = hostNew<AColor>(v);
    Free();
    type = TYPE_FRGBA_BV;
    aclr = copy;
    owned_ = true;
}
// owned_ stays false, so v is never deleted here, while GetPoint3 reads it just like an owned
// point.
void FPValue::SetPoint3Ref(Point3* v) {
    Free();
    type = TYPE_POINT3_BR;
    p = v;
}
void FPValue::SetString(const MCHAR* v) {
    // copyText needs a real text, so a null v is replaced by the literal; the stored pointer is
    // never null.
    MCHAR* copy = copyText(v ? v : u"");
    Free();
    type = TYPE_STRING;
    s = copy;
    owned_ = true;
}
// Uses the same type code as SetString; owned_ alone records that the text is borrowed. Copying
// the value makes an owned text, see copyFrom.
void FPValue::SetStringRef(const MCHAR* v) {
    Free();
    type = TYPE_STRING;
    s = v;
}
void FPValue::SetTSTR(const MSTR& v) {
    MSTR* copy = hostNew<MSTR>(v);
    Free();
    type = TYPE_TSTR;
    tstr = copy;
    owned_ = true;
}
void FPValue::SetFloatTab(const Tab<float>& v) {
    auto* copy = hostNew<Tab<float>>(v);
    Free();
    type = TYPE_FLOAT_TAB;
    f_tab = copy;
    owned_ = true;
}
void FPValue::SetIntTab(const Tab<int>& v, bool bools) {
    auto* copy = hostNew<Tab<int>>(v);
    Free();
    // Both codes store into i_tab and bools picks the label: a table of 1, 0, 1 becomes
    // TYPE_BOOL_TAB with it and TYPE_INT_TAB without.
    type = bools ? TYPE_BOOL_TAB : TYPE_INT_TAB;
    i_tab = copy;
    owned_ = true;
}
void FPValue::SetStringTab(const Tab<const MCHAR*>& v) {
    // Copying the table alone would copy just the pointers and leave the texts with the caller,
    // yet Free releases every text of an owned table.
    Tab<const MCHAR*>* copy = copyStringTab(v);
    Free();
    type = TYPE_STRING_TAB;
    s_tab = copy;
    owned_ = true;
}
// As in SetMtl and SetNode, owned_ stays false: Free drops the pointer without touching the
// object, and copies of the value share it.
void FPValue::SetTexmap(Texmap* v) {
    Free();
    type = TYPE_TEXMAP;
    tex = v;
}
void FPValue::SetMtl(Mtl* v) {
    Free();
    type = TYPE_MTL;
    mtl = v;
}
void FPValue::SetNode(INode* v) {
    Free();
    type = TYPE_INODE;
    n = v;
}
void FPValue::SetFPValue(const FPValue& v) {
    // v may be this value itself: the copy is complete before Free, so x.SetFPValue(x) on an int 5
    // leaves x holding a nested int 5.
    FPValue* copy = hostNew<FPValue>(v);
    Free();
    type = TYPE_FPVALUE;
    fpv = copy;
    owned_ = true;
}

const Point3* FPValue::GetPoint3() const {
    return type == TYPE_POINT3_BV || type == TYPE_POINT3_BR ? p : nullptr;
}

// The pointer is not a copy. For an owned text it is good until the value is changed or destroyed.
const MCHAR* FPValue::GetText() const {
    if (type == TYPE_STRING || type == TYPE_FILENAME) {
        return s;
    }
    return type == TYPE_TSTR && tstr ? tstr->data() : nullptr;
}

// ---- interfaces ----

Interface_ID FPInterface::GetID() {
    FPInterfaceDesc* d = GetDesc();
    return d ? d->ID() : Interface_ID();
}

// For callers that want just the status: the result lands in a local, whose destructor frees
// whatever the function stored there as owned.
FPStatus FPInterface::Invoke(FunctionID fid, TimeValue t, FPParams* params) {
    FPValue ignored;
    return _dispatch_fn(fid, t, ignored, params);
}

FPStatus FPInterface::Invoke(FunctionID fid, TimeValue t, FPValue& result, FPParams* params) {
    return _dispatch_fn(fid, t, result, params);
}

FunctionID FPInterface::FindFn(const MCHAR* name) {
    FPInterfaceDesc* d = GetDesc();
    return d ? d->GetFnID(name) : FP_NO_FUNCTION;
}

// ---- descriptors ----

KOVA_HOST_HEAP_OPERATORS_DEFINE(FPInterfaceDesc)

FPInterfaceDesc::FPInterfaceDesc(Interface_ID id, const MCHAR* internalName,
                                 StringResID description, ClassDesc* cd, ULONG flags,
                                 std::initializer_list<FPFunctionSpec> functions,
                                 std::initializer_list<FPPropertySpec> properties)
    : FPInterfaceDesc(id, internalName, description, cd, flags, functions.begin(), functions.size(),
                      properties.begin(), properties.size()) {}

FPInterfaceDesc::FPInterfaceDesc(Interface_ID id, const MCHAR* internalName,
                                 StringResID description, ClassDesc* cd, ULONG flags,
                                 const FPFunctionSpec* functions, size_t functionCount,
                                 const FPPropertySpec* properties, size_t propertyCount)
    : id_(id), description_(description), cd_(cd), flags_(flags) {
    // A refusal does not throw, so the constructor completes either way and IsValid tells the
    // outcome.
    publish(internalName, functions, functionCount, properties, propertyCount);
}

void FPInterfaceDesc::LoadDescriptor(Interface_ID id, const MCHAR* internalName,
                                     StringResID description, ClassDesc* cd, ULONG flags) {
    // publish sets loaded_ before it checks anything, so a refused load counts as well and cannot
    // be repeated.
    if (loaded_) {
        KovaHost::warn("error: interface \"" + KovaHost::utf16ToUtf8(internalName_) +
                       "\": loaded twice; the second load is ignored");
        return;
    }
    id_ = id;
    description_ = description;
    cd_ = cd;
    flags_ = flags;
    // The zero counts keep build from reading the null tables. The descriptor gets its id and name
    // but no functions or properties.
    publish(internalName, nullptr, 0, nullptr, 0);
}

void FPInterfaceDesc::publish(const MCHAR* internalName, const FPFunctionSpec* functions,
                              size_t functionCount, const FPPropertySpec* properties,
                              size_t propertyCount) {
    loaded_ = true;
    // Built inside dlopen, where a throw would end the process.
    try {
        std::string why;
        if (!internalName) {
            why = "no internal name";
        } else {
            internalName_ = internalName;
            build(functions, functionCount, properties, propertyCount, why);
        }
        // Judged by why and not by build's return value, so every path in build that returns false
        // has to fill why first.
        if (!why.empty()) {
            // build may stop halfway with earlier entries already stored: a repeated id in the
            // third function leaves two behind.
            functions_.clear();
            props_.clear();
            KovaHost::warn("error: interface \"" + KovaHost::utf16ToUtf8(internalName_) +
                           "\": " + why + "; the interface is not published");
            return;
        }
        // Set once the tables are complete and just before registering, so the destructor knows
        // there is an entry to remove.
        valid_ = true;
        if (cd_) {
            cd_->AddInterface(this);
        } else {
            // The host's own (its particle interfaces): found by the script calls.
            KovaHost::publishedList().push_back(this);
        }
    } catch (...) {
        KovaHost::noteFailedStaticConstruction();
    }
}

FPInterfaceDesc::~FPInterfaceDesc() {
    // A refused descriptor was never listed, so there is nothing to take out.
    if (!valid_) {
        return;
    }
    if (cd_) {
        cd_->RemoveInterface(this);
    } else {
        std::erase(KovaHost::publishedList(), this);
    }
}

bool FPInterfaceDesc::build(const FPFunctionSpec* functions, size_t functionCount,
                            const FPPropertySpec* properties, size_t propertyCount,
                            std::string& why) {
    constexpr size_t kMaxFunctions = 65536;
    // The largest count accepted is 65,535. FunctionID is a short, and the ids must also differ
    // from one another.
    if (functionCount >= kMaxFunctions) {
        why = "65,536 functions or more";
        return false;
    }
    // These sets serve to catch duplicates: insert answers false in second when the key is already
    // there. Names are compared exactly, so two that differ in case are both accepted.
    std::set<FunctionID> ids;
    std::set<std::u16string> names;
    for (size_t k = 0; k < functionCount; ++k) {
        const FPFunctionSpec& f = functions[k];
        const std::string at = "function " + std::to_string(f.id);
        if (!f.name) {
            why = at + ": no name";
            return false;
        }
        const std::string named = at + " \"" + KovaHost::utf16ToUtf8(f.name) + "\"";
        if (!ids.insert(f.id).second) {
            why = named + ": the function id is used twice";
            return false;
        }
        if (!names.insert(f.name).second) {
            why = named + ": the function name is used twice";
            return false;
        }
        // The spec carries the type as a plain int, so it is checked before the cast to ParamType2
        // below. Parameters and properties get the same check.
        if (!KovaHost::isKnownFPType(f.resultType)) {
            why = named + ": result type " + std::to_string(f.resultType) + " is unknown";
            return false;
        }
        FPFunctionDef def;
        def.ID = f.id;
        def.internal_name = f.name;
        def.description = f.description;
        def.result_type = ParamType2(f.resultType);
        def.flags = f.flags;
        for (const FPParamSpec& p : f.params) {
            if (!p.name) {
                why = named + ": a parameter without a name";
                return false;
            }
            if (!KovaHost::isKnownFPType(p.type)) {
                why = named + ": parameter \"" + KovaHost::utf16ToUtf8(p.name) + "\": type " +
                      std::to_string(p.type) + " is unknown";
                return false;
            }
            FPParamDef pd;
            pd.internal_name = p.name;
            pd.description = p.description;
            pd.type = ParamType2(p.type);
            pd.flags = p.flags;
            // Assigning an FPValue copies deeply and the names are copied into strings, so the
            // definition does not depend on the spec tables after the build.
            pd.defaultValue = p.defaultValue;
            def.params.push_back(std::move(pd));
        }
        // Stored after all its parameters have passed, so functions_ never holds a half-built
        // definition.
        functions_.push_back(std::move(def));
    }
    for (size_t k = 0; k < propertyCount; ++k) {
        const FPPropertySpec& p = properties[k];
        if (!p.name) {
            why = "a property without a name";
            return false;
        }
        if (!KovaHost::isKnownFPType(p.type)) {
            why = "property \"" + KovaHost::utf16ToUtf8(p.name) + "\": type " +
                  std::to_string(p.type) + " is unknown";
            return false;
        }
        FPPropDef def;
        def.getter_ID = p.getter;
        def.setter_ID = p.setter;
        def.internal_name = p.name;
        def.prop_type = ParamType2(p.type);
        props_.push_back(std::move(def));
    }
    return true;
}

// Searches in table order for an exact match. A null name matches nothing and gives
// FP_NO_FUNCTION.
FunctionID FPInterfaceDesc::GetFnID(const MCHAR* name) const {
    for (const FPFunctionDef& f : functions_) {
        if (name && f.internal_name == name) {
            return f.ID;
        }
    }
    return FP_NO_FUNCTION;
}

// The pointer leads into functions_, which is not changed after publishing, so it holds for as
// long as the descriptor lives.
const FPFunctionDef* FPInterfaceDesc::GetFuncDef(FunctionID id) const {
    for (const FPFunctionDef& f : functions_) {
        if (f.ID == id) {
            return &f;
        }
    }
    return nullptr;
}

// With two properties of one name, the first in table order is found. A null name finds none.
const FPPropDef* FPInterfaceDesc::GetPropDef(const MCHAR* name) const {
    for (const FPPropDef& p : props_) {
        if (name && p.internal_name == name) {
            return &p;
        }
    }
    return nullptr;
}

namespace KovaHost {

namespace {

// The codes a descriptor may use for results, parameters and properties. One code outside this
// table gets the whole descriptor refused, so a new type has to be added here before it can be
// published.
constexpr int kTypes[] = {
    TYPE_FLOAT,      TYPE_INT,        TYPE_POINT3,      TYPE_BOOL,         TYPE_WORLD,
    TYPE_STRING,     TYPE_MTL,        TYPE_TEXMAP,      TYPE_BITMAP,       TYPE_INODE,
    TYPE_RGBA,       TYPE_FRGBA,      TYPE_FILENAME,    TYPE_POINT4,       TYPE_POINT2,
    TYPE_DOUBLE,     TYPE_TIMEVALUE,  TYPE_VALUE,       TYPE_bool,         TYPE_TSTR,
    TYPE_COLOR_BV,   TYPE_FPVALUE,    TYPE_FLOAT_TAB,   TYPE_INT_TAB,      TYPE_POINT3_TAB,
    TYPE_BOOL_TAB,   TYPE_STRING_TAB, TYPE_INODE_TAB,   TYPE_TEXMAP_TAB,   TYPE_MTL_TAB,
    TYPE_DOUBLE_TAB, TYPE_bool_TAB,   TYPE_TSTR_TAB,    TYPE_POINT3_BR,    TYPE_INT_BR,
    TYPE_FLOAT_BR,   TYPE_POINT2_BV,  TYPE_POINT3_BV,   TYPE_POINT4_BV,    TYPE_RGBA_BV,
    TYPE_FRGBA_BV,   TYPE_INT_TAB_BV, TYPE_BOOL_TAB_BV, TYPE_FLOAT_TAB_BV,
};

} // namespace

bool isKnownFPType(int code) {
    for (const int t : kTypes) {
        if (t == code) {
            return true;
        }
    }
    return false;
}

// A local static, built on first use, so descriptors in other files' static data can register
// whatever the order of initialization. As publish reaches it inside a descriptor's constructor, a
// static descriptor is finished after the list and destroyed before it, and its destructor can
// still erase its entry.
std::vector<FPInterfaceDesc*>& publishedList() {
    static std::vector<FPInterfaceDesc*> list;
    return list;
}

// Returns the live list, not a snapshot: building or destroying a descriptor without a class
// descriptor changes it and can invalidate iterators.
const std::vector<FPInterfaceDesc*>& hostPublishedInterfaces() {
    return publishedList();
}

} // namespace KovaHost
