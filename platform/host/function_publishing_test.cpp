/*
 * Tests the host's function publishing layer: the FPValue variant, the bounds check of its
 * parameter array, interface descriptors and the defaults of a mixin interface. The value tests
 * compare the host heap's live block count before and after, so a leak or a double release shows
 * up as a number. The descriptor tests run on a fixture that routes host warnings into a shared
 * list, build descriptors against a local class descriptor, and then query that class descriptor
 * to see what was registered.
 */
#include "platform/host/function_publishing.h"

#include "platform/host/module.h"
#include "platform/host/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared by collect and the descriptor tests. The fixture empties it before a test, and the
// faulty-descriptor test also empties it after each case so that its count of one holds.
std::vector<std::string> warnings;
void collect(const std::string& m) {
    warnings.push_back(m);
}

class WarningsCollected : public ::testing::Test {
protected:
    // The list is cleared before the sink is installed, so a test starts from zero warnings
    // whatever ran before it. TearDown takes the sink out again, which keeps later tests from
    // appending here.
    void SetUp() override {
        warnings.clear();
        KovaHost::setWarningSink(collect);
    }
    void TearDown() override { KovaHost::setWarningSink(nullptr); }
};

// Minimal class descriptor for interfaces to attach to. Create may return nullptr because these
// tests look up interfaces and make no instance.
class TestDesc : public ClassDesc {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"FPTestClass"; }
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB10, 1); }
    const MCHAR* Category() override { return u""; }
};

TEST(FPValue, DeepCopiesOwnPayloadsAndFreeReleasesThemOnce) {
    // Taken before the inner block and compared after it, when the destructors of the values
    // inside have run. A payload still held, or released twice, would shift the count.
    const long start = KovaHost::testing::hostHeapLiveBlocks();
    {
        Tab<float> floats;
        const float values[] = {1.5f, -2.0f, 3.25f};
        floats.Append(3, values);
        FPValue table;
        table.SetFloatTab(floats);
        FPValue text;
        text.SetTSTR(MSTR(u"a host string"));
        FPValue inner;
        inner.SetPoint3(Point3(1, 2, 3));
        FPValue nested;
        nested.SetFPValue(inner);

        // The checks below compare pointers as well as contents: equal contents behind different
        // pointers prove a deep copy. For the nested value this is checked on two levels, the
        // inner FPValue and the Point3 it holds.
        FPValue tableCopy(table), textCopy(text), nestedCopy(nested);
        ASSERT_EQ(tableCopy.type, TYPE_FLOAT_TAB);
        EXPECT_NE(tableCopy.f_tab, table.f_tab);
        EXPECT_EQ((*tableCopy.f_tab)[2], 3.25f);
        ASSERT_EQ(textCopy.type, TYPE_TSTR);
        EXPECT_NE(textCopy.tstr, text.tstr);
        EXPECT_EQ(textCopy.tstr->str(), u"a host string");
        ASSERT_EQ(nestedCopy.type, TYPE_FPVALUE);
        EXPECT_NE(nestedCopy.fpv, nested.fpv);
        EXPECT_NE(nestedCopy.fpv->p, nested.fpv->p);
        EXPECT_EQ(*nestedCopy.fpv->GetPoint3(), Point3(1, 2, 3));

        // Freeing the copies leaves the originals whole; freeing twice frees nothing more.
        const long beforeFree = KovaHost::testing::hostHeapLiveBlocks();
        tableCopy.Free();
        textCopy.Free();
        nestedCopy.Free();
        nestedCopy.Free();
        // Four blocks go: two for the nested value and its point, and two for the table and text
        // copies. The second Free of nestedCopy adds nothing, since the first reset it.
        EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), beforeFree - 4); // the nested two
        EXPECT_EQ(tableCopy.type, TYPE_UNSPECIFIED);
        EXPECT_EQ((*table.f_tab)[0], 1.5f);
        EXPECT_EQ(text.tstr->str(), u"a host string");
        EXPECT_EQ(nested.fpv->p->z, 3.0f);

        // A moved-from value owns nothing.
        FPValue moved(std::move(table));
        EXPECT_EQ(table.type, TYPE_UNSPECIFIED);
        EXPECT_EQ(table.ptr, nullptr);
        EXPECT_EQ((*moved.f_tab)[1], -2.0f);
        FPValue assigned;
        assigned = moved;
        // Self-assignment must keep the payload. An assignment that freed its target before
        // copying would read released memory here.
        assigned = assigned;
        EXPECT_EQ((*assigned.f_tab)[1], -2.0f);
    }
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), start);
}

TEST(FPValue, ReferencesAndObjectsAreSharedBorrowedTextIsCopied) {
    const long start = KovaHost::testing::hostHeapLiveBlocks();
    Point3 mine(4, 5, 6);
    FPValue ref;
    ref.SetPoint3Ref(&mine);
    FPValue refCopy(ref);
    // A reference value carries the caller's address, so its copy points at the same Point3 and no
    // block is allocated for it.
    EXPECT_EQ(refCopy.p, &mine);
    const MCHAR* staticText = u"module text";
    FPValue borrowed;
    borrowed.SetStringRef(staticText);
    EXPECT_EQ(borrowed.s, staticText);
    {
        FPValue copy(borrowed);
        // Copying a borrowed string gives the copy its own text, which is released when this inner
        // block ends. The source keeps pointing at the static text.
        EXPECT_NE(copy.s, staticText);
        EXPECT_EQ(std::u16string(copy.GetText()), u"module text");
    }
    borrowed.Free(); // the module's text is not the host's to free
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), start);
}

TEST(MaxSDKArray, OutOfRangeThrowsWithItsText) {
    FPParams none;
    EXPECT_EQ(none.Count(), 0);
    // Caught by hand instead of with EXPECT_THROW because the message is checked too, once as
    // narrow and once as UTF-16 text.
    try {
        (void)none.params[0];
        FAIL() << "no exception";
    } catch (const MaxSDK::Util::OutOfRangeException& e) {
        EXPECT_STREQ(e.what(),
                     "Argument index out of bounds, passed into a MaxSDK::Array::operator[]");
        EXPECT_EQ(std::u16string(e.GetMessage()),
                  u"Argument index out of bounds, passed into a MaxSDK::Array::operator[]");
    }
    FPParams one;
    FPValue v;
    v.SetInt(3);
    one.params.append(v);
    EXPECT_EQ(one.params[0].i, 3);
    EXPECT_THROW((void)one.params[1], MaxSDK::Util::OutOfRangeException);
}

using FPDescriptors = WarningsCollected;

TEST_F(FPDescriptors, NamingAClassDescriptorListsTheInterface) {
    // Declared before the descriptors, so it is destroyed after them; they are given its address.
    TestDesc cd;
    using S = FPParamSpec;
    // Two functions with ids 0 and 7, and a read-only property whose getter is function 0 and
    // whose setter is FP_NO_FUNCTION. The gap in the ids lets the checks below tell an id from a
    // position.
    FPInterfaceDesc first(Interface_ID(0x4B56FB10, 1), u"first", 0, &cd, FP_MIXIN,
                          {{0, u"get", 0, TYPE_FLOAT, 0, {}},
                           {7, u"put", 0, TYPE_bool, 0, {S{u"value", 0, TYPE_TSTR}}}},
                          {{0, FP_NO_FUNCTION, u"value", TYPE_FLOAT}});
    FPInterfaceDesc second(Interface_ID(0x4B56FB10, 2), u"second", 0, &cd, FP_MIXIN, {});
    EXPECT_TRUE(warnings.empty());
    ASSERT_EQ(cd.NumInterfaces(), 2);
    EXPECT_EQ(cd.GetInterfaceAt(0), &first);
    EXPECT_EQ(cd.GetInterfaceAt(1), &second);
    EXPECT_EQ(cd.GetInterfaceAt(2), nullptr);
    EXPECT_EQ(cd.GetInterface(Interface_ID(0x4B56FB10, 2)), &second);
    EXPECT_EQ(cd.GetInterface(Interface_ID(0x4B56FB10, 3)), nullptr);
    EXPECT_EQ(cd.GetInterface(u"first"), &first);
    EXPECT_EQ(cd.GetInterface(u"third"), nullptr);
    EXPECT_EQ(first.GetID(), Interface_ID(0x4B56FB10, 1));
    EXPECT_EQ(first.GetFnID(u"put"), 7);
    EXPECT_EQ(first.GetFnID(u"missing"), FP_NO_FUNCTION);
    ASSERT_NE(first.GetFuncDef(7), nullptr);
    EXPECT_EQ(first.GetFuncDef(7)->params[0].type, TYPE_TSTR);
    // The argument is an id, not an index: "put" sits at position 1 but answers to 7, so asking
    // for 1 finds nothing.
    EXPECT_EQ(first.GetFuncDef(1), nullptr);
    ASSERT_NE(first.GetPropDef(u"value"), nullptr);
    EXPECT_EQ(first.GetPropDef(u"value")->setter_ID, FP_NO_FUNCTION);
    EXPECT_EQ(first.FindFn(u"get"), 0);
}

TEST_F(FPDescriptors, AFaultyDescriptorIsRefusedWithOneWarning) {
    TestDesc cd;
    // A valid interface on the same class descriptor. The refused ones must neither replace it nor
    // raise the count above 1.
    FPInterfaceDesc kept(Interface_ID(0x4B56FB11, 1), u"kept", 0, &cd, FP_MIXIN, {});
    // Shared verdict for a refused descriptor: invalid, without functions, one warning with the
    // expected text, and the class descriptor unchanged. It clears the warnings at the end, ready
    // for the next case.
    auto check = [&](const FPInterfaceDesc& d, const char* expected) {
        EXPECT_FALSE(d.IsValid());
        EXPECT_TRUE(d.functions().empty());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(expected), std::string::npos) << warnings[0];
        EXPECT_EQ(cd.NumInterfaces(), 1);
        EXPECT_EQ(cd.GetInterfaceAt(0), &kept);
        warnings.clear();
    };
    {
        FPInterfaceDesc d(Interface_ID(0x4B56FB11, 2), u"twiceId", 0, &cd, FP_MIXIN,
                          {{3, u"a", 0, TYPE_INT, 0, {}}, {3, u"b", 0, TYPE_INT, 0, {}}});
        check(d, "the function id is used twice");
    }
    {
        FPInterfaceDesc d(Interface_ID(0x4B56FB11, 3), u"twiceName", 0, &cd, FP_MIXIN,
                          {{1, u"a", 0, TYPE_INT, 0, {}}, {2, u"a", 0, TYPE_INT, 0, {}}});
        check(d, "the function name is used twice");
    }
    {
        FPInterfaceDesc d(Interface_ID(0x4B56FB11, 4), u"badType", 0, &cd, FP_MIXIN,
                          {{1, u"a", 0, TYPE_INT, 0, {FPParamSpec{u"x", 0, 999}}}});
        check(d, "type 999 is unknown");
    }
    {
        FPInterfaceDesc d(Interface_ID(0x4B56FB11, 5), u"noName", 0, &cd, FP_MIXIN,
                          {{1, nullptr, 0, TYPE_INT, 0, {}}});
        check(d, "no name");
    }
    {
        FPInterfaceDesc d(Interface_ID(0x4B56FB11, 6), nullptr, 0, &cd, FP_MIXIN, {});
        check(d, "no internal name");
    }
    {
        // 65,536 functions, from a table: the count alone refuses it.
        std::vector<FPFunctionSpec> many;
        // The entries also share the name "f", which is a fault of its own. Expecting the count
        // message shows that the size is reported and not the duplicate name.
        for (int i = 0; i < 65536; ++i) {
            many.push_back({FunctionID(i), u"f", 0, TYPE_INT, 0, {}});
        }
        FPInterfaceDesc d(Interface_ID(0x4B56FB11, 7), u"many", 0, &cd, FP_MIXIN, many.data(),
                          many.size());
        check(d, "65,536 functions or more");
    }
}

TEST(FPInterfaces, MixinDefaults) {
    // Implements just GetDesc and GetID, so the other calls below reach the base class defaults:
    // GetInterface answers its own id with itself, and Invoke knows no function.
    class Mixin : public FPMixinInterface {
    public:
        FPInterfaceDesc* GetDesc() override { return nullptr; }
        Interface_ID GetID() override { return Interface_ID(0x4B56FB12, 1); }
    } mixin;
    EXPECT_EQ(mixin.LifetimeControl(), serverControl);
    EXPECT_EQ(mixin.GetInterface(Interface_ID(0x4B56FB12, 1)), &mixin);
    EXPECT_EQ(mixin.GetInterface(Interface_ID(0x4B56FB12, 2)), nullptr);
    FPValue result;
    EXPECT_EQ(mixin.Invoke(0, 0, result), FPS_NO_SUCH_FUNCTION);
    // Pins the numeric values, so inserting or reordering an enumerator fails here.
    EXPECT_EQ(FPS_OK, 1);
    EXPECT_EQ(FPS_NO_SUCH_FUNCTION, -1);
    EXPECT_EQ(TYPE_bool, 46);
    EXPECT_EQ(TYPE_TSTR, 57);
    EXPECT_EQ(TYPE_COLOR_BV, 62);
    EXPECT_EQ(TYPE_FPVALUE, 63);
    EXPECT_EQ(TYPE_POINT3_BR, 0x1003);
    EXPECT_EQ(TYPE_POINT3_BV, 0x2003);
    EXPECT_EQ(TYPE_FLOAT_TAB, 2048);
    EXPECT_EQ(FP_MIXIN, 2u);
}

} // namespace
