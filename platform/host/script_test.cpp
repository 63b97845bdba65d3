/*
 * Runs published functions on a probe object by name through callPublished and directly through
 * Invoke, checking status, result type, fault, message and listener lines. A static descriptor
 * table declares the functions, and the probe's dispatch switch answers them by id, computing a
 * value, throwing or refusing. The class descriptor must be registered before a by-name call can
 * find the interface. The listener is one shared object, so tests clear it before reading what a
 * call printed.
 */
#include "platform/host/script.h"

#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using KovaHost::ScriptArg;
using KovaHost::ScriptCallFault;
using KovaHost::ScriptListener;

// The descriptor and the probe both return this id; it ties the object to the descriptor whose
// mixin interfaces are searched.
constexpr Class_ID kProbeClass(0x4B56FB20, 1);
constexpr Interface_ID kProbeInterface(0x4B56FB20, 2);

class ProbeDesc : public ClassDesc {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"ScriptProbe"; }
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    Class_ID ClassID() override { return kProbeClass; }
    const MCHAR* Category() override { return u""; }
};
// Defined ahead of its registration and of the interface table, which both take its address;
// statics in one file initialise in order of definition.
ProbeDesc probeDesc;
const bool probeRegistered = KovaHost::ClassDirectory::instance().add(&probeDesc, nullptr, 0);

using S = FPParamSpec;
// The leading numbers are the ids _dispatch_fn switches on, so both must change together. Id 8,
// "served", is declared here but has no case there, which yields a function found by name yet
// refused by the callee.
FPInterfaceDesc
    probeInterface(kProbeInterface, u"probe", 0, &probeDesc, FP_MIXIN,
                   {
                       {0, u"half", 0, TYPE_FLOAT, 0, {S{u"value", 0, TYPE_FLOAT}}},
                       {1, u"isLong", 0, TYPE_bool, 0, {S{u"path", 0, TYPE_TSTR}}},
                       {2, u"keep", 0, TYPE_POINT3_BV, 0, {S{u"point", 0, TYPE_POINT3_BR}}},
                       {3, u"first", 0, TYPE_INT, 0, {S{u"value", 0, TYPE_INT}}},
                       {4, u"scriptError", 0, TYPE_VOID, 0, {}},
                       {5, u"errMsg", 0, TYPE_VOID, 0, {}},
                       {6, u"other", 0, TYPE_VOID, 0, {}},
                       {7, u"unknownThrow", 0, TYPE_VOID, 0, {}},
                       {8, u"served", 0, TYPE_VOID, 0, {}},
                       {9, u"text", 0, TYPE_STRING, 0, {S{u"t", 0, TYPE_STRING}}},
                   });

// Leaves the base's strings empty, so the expected listener line can only come from this override.
class ProbeError : public MAXScriptException {
public:
    void sprin1(CharStream* s) override { s->printf("%s\n", "probe: went wrong"); }
};

// Records what reached it; GetInterface counts the requests, as an object refreshing its state.
class Probe : public ReferenceTarget, public FPMixinInterface {
public:
    Class_ID ClassID() override { return kProbeClass; }
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    // Counts before comparing ids, so requests for other interfaces count too.
    BaseInterface* GetInterface(Interface_ID id) override {
        ++asked;
        return id == kProbeInterface ? static_cast<FPMixinInterface*>(this) : nullptr;
    }
    FPInterfaceDesc* GetDesc() override { return &probeInterface; }
    FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) override {
        switch (fid) {
        case 0:
            result.SetFloat(p->params[0].f / 2);
            break;
        case 1:
            // Recorded so a test can see which parameter type the converted argument arrived with.
            lastType = p->params[0].type;
            result.Setbool(p->params[0].tstr->Length() > 3);
            break;
        case 2:
            lastType = p->params[0].type;
            // Kept past the return only for comparing addresses. After a by-name call it points
            // into storage that call owned, so it must not be dereferenced.
            pointer = p->params[0].p;
            result.SetPoint3(*pointer);
            break;
        case 3:
            // Called with no arguments, the index itself throws the array's range error, so the
            // result is never set.
            result.SetInt(p->params[0].i);
            break;
        case 4:
            throw ProbeError();
        case 5:
            throw ErrMsg("an 8-bit message");
        case 6:
            throw std::runtime_error("a plain failure");
        case 7:
            // Not derived from std::exception, so it has no text to report; the fault test expects
            // a fixed message instead.
            throw 42;
        case 9:
            result.SetString(p->params[0].s);
            break;
        // Reached by the declared id 8 and by ids outside the table, such as 99.
        default:
            return FPS_NO_SUCH_FUNCTION;
        }
        return FPS_OK;
    }
    int asked = 0;
    int lastType = -1;
    const Point3* pointer = nullptr;
};

// The kind stays at its default, Number.
ScriptArg number(double v) {
    ScriptArg a;
    a.number = v;
    return a;
}
ScriptArg triple(float x, float y, float z) {
    ScriptArg a;
    a.kind = ScriptArg::Kind::Triple;
    a.triple = Point3(x, y, z);
    return a;
}
ScriptArg text(const std::u16string& t) {
    ScriptArg a;
    a.kind = ScriptArg::Kind::Text;
    a.text = t;
    return a;
}

class ScriptCalls : public ::testing::Test {
protected:
    // Failed registration stops the test here instead of showing up later as a missing interface.
    void SetUp() override {
        ASSERT_TRUE(probeRegistered);
        ScriptListener::instance().clear();
    }
    // Reading also ends a line left open, and the returned copy is unaffected by a later clear.
    std::vector<std::string> listened() { return ScriptListener::instance().lines(); }
    Probe probe;
};

TEST_F(ScriptCalls, DispatchTable) {
    struct Case {
        const char* function;
        std::vector<ScriptArg> args;
        FPStatus status;
        int resultType;
        std::vector<std::string> listener;
    };
    const std::string range =
        "Argument index out of bounds, passed into a MaxSDK::Array::operator[]";
    // Every row expects fault None, because script and range errors count as the function having
    // run; only the status and the listener tell them apart. "first" is given fewer arguments than
    // declared, which the call lets through to the callee.
    const Case cases[] = {
        {"half", {number(3)}, FPS_OK, TYPE_FLOAT, {}},
        {"isLong", {text(u"a path")}, FPS_OK, TYPE_bool, {}},
        {"first", {}, FPS_FAIL, TYPE_UNSPECIFIED, {range}},
        {"scriptError", {}, FPS_FAIL, TYPE_UNSPECIFIED, {"probe: went wrong"}},
        {"errMsg", {}, FPS_FAIL, TYPE_UNSPECIFIED, {"an 8-bit message"}},
        {"served", {}, FPS_NO_SUCH_FUNCTION, TYPE_UNSPECIFIED, {}},
        {"text", {text(u"x")}, FPS_OK, TYPE_STRING, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Without this, the line printed by one throwing row would still be there when the next
        // row is compared.
        ScriptListener::instance().clear();
        const std::u16string fn = KovaHost::utf8ToUtf16(c.function);
        const KovaHost::ScriptCallResult r =
            KovaHost::callPublished(&probe, u"probe", fn.c_str(), c.args);
        EXPECT_EQ(r.fault, ScriptCallFault::None) << r.message;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(int(r.result.type), c.resultType);
        EXPECT_EQ(listened(), c.listener);
    }
    // At least one request per row, so seven or more; the exact number is left open.
    EXPECT_GE(probe.asked, int(std::size(cases)));
    // Left by the "isLong" row, as no later row reaches a case that records a type.
    EXPECT_EQ(probe.lastType, TYPE_TSTR);
}

TEST_F(ScriptCalls, UnknownFunctionIdAndValues) {
    FPValue result;
    EXPECT_EQ(probe.Invoke(99, 0, result), FPS_NO_SUCH_FUNCTION);
    EXPECT_EQ(KovaHost::callPublished(&probe, u"probe", u"half", {number(5)}, result), FPS_OK);
    // 5 / 2 is exact in a float, so plain equality holds.
    EXPECT_EQ(result.f, 2.5f);
    EXPECT_EQ(KovaHost::callPublished(&probe, u"probe", u"isLong", {text(u"ab")}, result), FPS_OK);
    EXPECT_EQ(result.type, TYPE_bool);
    // "ab" has length 2, not above 3. The type check before it tells a real false from a result
    // never filled.
    EXPECT_FALSE(result.b);
}

TEST_F(ScriptCalls, ByReferencePointsReachTheCallee) {
    // Directly: the callee gets the caller's own point.
    Point3 mine(1, 2, 3);
    FPParams params;
    FPValue v;
    v.SetPoint3Ref(&mine);
    params.params.append(v);
    FPValue result;
    ASSERT_EQ(probe.Invoke(2, 0, result, &params), FPS_OK);
    EXPECT_EQ(probe.pointer, &mine);
    EXPECT_EQ(probe.lastType, TYPE_POINT3_BR);
    // By name: a pointer to the call's copy of the triple.
    const KovaHost::ScriptCallResult r =
        KovaHost::callPublished(&probe, u"probe", u"keep", {triple(4, 5, 6)});
    EXPECT_EQ(r.status, FPS_OK);
    // Must hold before GetPoint3 is dereferenced below.
    ASSERT_EQ(r.result.type, TYPE_POINT3_BV);
    EXPECT_EQ(*r.result.GetPoint3(), Point3(4, 5, 6));
    // The returned point has storage of its own, apart from the argument's.
    EXPECT_NE(probe.pointer, r.result.p);
}

TEST_F(ScriptCalls, FaultsAreReportedNotThrown) {
    struct Case {
        const char16_t* interfaceName;
        const char16_t* function;
        std::vector<ScriptArg> args;
        ScriptCallFault fault;
        const char* message;
    };
    // The first five rows fail before the callee runs: unknown names, a wrong kind, too many
    // arguments, and 0.5 for an integer. The last two are thrown by the callee.
    const Case cases[] = {
        {u"kvg", u"half", {}, ScriptCallFault::NoInterface, "no interface \"kvg\""},
        {u"probe", u"nope", {}, ScriptCallFault::NoFunction, "no function \"nope\" in \"probe\""},
        {u"probe",
         u"keep",
         {text(u"p")},
         ScriptCallFault::BadArgument,
         "argument \"point\": expected a point, not a text"},
        {u"probe",
         u"half",
         {number(1), number(2)},
         ScriptCallFault::BadArgument,
         "2 arguments given, \"half\" takes 1"},
        {u"probe",
         u"first",
         {number(0.5)},
         ScriptCallFault::BadArgument,
         "argument \"value\": expected a whole number"},
        {u"probe", u"other", {}, ScriptCallFault::Exception, "a plain failure"},
        {u"probe", u"unknownThrow", {}, ScriptCallFault::Exception, "an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const KovaHost::ScriptCallResult r =
            KovaHost::callPublished(&probe, c.interfaceName, c.function, c.args);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.result.type, TYPE_UNSPECIFIED);
    }
    // Faults travel back in the message only; nothing is printed.
    EXPECT_TRUE(listened().empty());
}

TEST(ScriptErrors, BaseStringsAndListenerLines) {
    ScriptListener& l = ScriptListener::instance();
    // No fixture here, so the test clears the shared listener itself, before and after.
    l.clear();
    MAXScriptException empty;
    EXPECT_TRUE(empty.message().isNull());
    EXPECT_TRUE(empty.source().isNull());
    MAXScriptException filled(u"first", u"second");
    // Prints "first" alone; the second string never reaches the listener.
    filled.sprin1(&l);
    ErrMsg copied(ErrMsg("copied text"));
    EXPECT_EQ(copied.text(), "copied text");
    EXPECT_TRUE(copied.message().isNull());
    copied.sprin1(&l);
    // Has no line end; lines() closes it, which makes it the third entry.
    l.puts("open line");
    EXPECT_EQ(l.lines(), (std::vector<std::string>{"first", "copied text", "open line"}));
    l.clear();
}

} // namespace
