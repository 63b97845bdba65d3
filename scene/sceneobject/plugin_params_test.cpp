/*
 * Exercises the parameter objects mostly as the core would, fetching the settable, cloneable or
 * texture part by id and calling through it, then comparing what the getters answer. Tables of
 * cases cover setters, type conversions, interface lookup and descriptor text, with small local
 * subclasses standing in where a value, a recorded call or a time-dependent answer is needed.
 * Lists are often filled with index -1, which lies outside any list and so appends. The tests
 * share no changing state and can run in any order.
 */
#include "scene/sceneobject/plugin_params.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

using namespace KUtils;

namespace {

// Reads through getCount, so a list under a single-value hold, whose count is -1, comes out empty.
// Release holds before calling this.
std::vector<int> valuesOf(DefIntListParam& p) {
    std::vector<int> out;
    for (int i = 0; i < p.getCount(0); ++i) {
        out.push_back(p.getInt(i, 0));
    }
    return out;
}

// The cast is valid because getInterface returns a pointer to exactly this base part for the
// settable id. A class without that part yields null, which the cast keeps, so the caller must
// know or check what it passes.
KovaSettableParamInterface* settable(PluginBase* p) {
    return static_cast<KovaSettableParamInterface*>(p->getInterface(kSettableParamInterfaceId));
}

// A single value of a given type, for the conversions DefParamBase derives.
struct Typed : DefParamBase {
    // The name is a string literal that lives as long as the program, so it need not be owned.
    Typed(int type, double d, Color c, AColor a)
        : DefParamBase("typed", false), type(type), d(d), c(c), a(a) {}
    int getType() override { return type; }
    double getDouble(int, double) override { return d; }
    // Answers its own colour only when that is the declared type and otherwise falls back to the
    // base, so the base conversion is what gets tested. With type float and d = 2.5, the base
    // calls getFloat, which comes back here for 2.5 and gives {2.5, 2.5, 2.5}.
    Color getColor(int index, double time) override {
        return type == kParamTypeColor ? c : DefParamBase::getColor(index, time);
    }
    AColor getAColor(int index, double time) override {
        return type == kParamTypeAColor ? a : DefParamBase::getAColor(index, time);
    }
    float getFloat(int index, double time) override {
        return type == kParamTypeFloat ? float(d) : DefParamBase::getFloat(index, time);
    }
    int type;
    double d;
    Color c;
    AColor a;
};

} // namespace

// The typed list leaves its owner and its clone to the concrete class.
static_assert(std::is_abstract_v<DefListParamBaseTyped<int>>);
// Both lists must be concrete, because their clone creates a new object of the same class.
static_assert(!std::is_abstract_v<DefIntListParam> && !std::is_abstract_v<DefPluginListParam>);

// Holds are counted rather than flagged. The counter goes 1, 2, 1, 0 here, and the count stays -1
// until the last release, after which the one stored element is visible again.
TEST(DefIntListParam, CountAndSingleValueHolds) {
    DefIntListParam p("channels", false);
    EXPECT_EQ(p.getCount(0), 0);
    EXPECT_EQ(p.getType(), kParamTypeInt);
    p.setInt(4, 0, 0);
    EXPECT_EQ(p.beginSingleValue(0, 0), 0);
    EXPECT_EQ(p.getCount(0), -1);
    // The list does not override this call, yet it must raise the same counter: one release
    // afterwards still leaves the count at -1.
    EXPECT_EQ(p.holdSingleValue(0, 0), 0); // nested
    p.endSingleValue();
    EXPECT_EQ(p.getCount(0), -1);
    p.endSingleValue();
    EXPECT_EQ(p.getCount(0), 1);
}

// Runs each setter on a fresh list through the settable interface. An index outside the list means
// append, so the new value always follows the last element and no gap is ever filled.
TEST(DefIntListParam, SettersReplaceInsideAndAppendOutside) {
    struct Case {
        const char* what;
        std::vector<int> before;
        // A plain function pointer is enough because the lambdas capture nothing; its parameter
        // type also fixes what their auto stands for.
        void (*set)(KovaSettableParamInterface*);
        std::vector<int> after;
    };
    // The number cases cover truncation and clamping together with the index rule: -0.5 at index 3
    // of an empty list truncates to 0 and is appended, while 7.99 at index 0 replaces the 5 with
    // 7. Setters for kinds the list does not hold must leave it as it was.
    const Case cases[] = {
        {"int at 5 of 2 appends", {1, 2}, [](auto* s) { s->setInt(9, 5, 0); }, {1, 2, 9}},
        {"int at 1 replaces", {1, 2}, [](auto* s) { s->setInt(9, 1, 0); }, {1, 9}},
        {"int at -1 appends", {1, 2}, [](auto* s) { s->setInt(9, -1, 0); }, {1, 2, 9}},
        {"int at count appends", {1, 2}, [](auto* s) { s->setInt(9, 2, 0); }, {1, 2, 9}},
        {"int on empty", {}, [](auto* s) { s->setInt(7, 0, 0); }, {7}},
        {"float 2.9", {}, [](auto* s) { s->setFloat(2.9f, 0, 0); }, {2}},
        {"float -2.9", {}, [](auto* s) { s->setFloat(-2.9f, 0, 0); }, {-2}},
        {"double 7.99", {5}, [](auto* s) { s->setDouble(7.99, 0, 0); }, {7}},
        {"double -0.5", {}, [](auto* s) { s->setDouble(-0.5, 3, 0); }, {0}},
        {"float nan", {}, [](auto* s) { s->setFloat(std::nanf(""), 0, 0); }, {0}},
        {"double 1e300", {}, [](auto* s) { s->setDouble(1e300, 0, 0); }, {INT_MAX}},
        {"float -inf",
         {},
         [](auto* s) { s->setFloat(-std::numeric_limits<float>::infinity(), 0, 0); },
         {INT_MIN}},
        {"bool true", {0, 0}, [](auto* s) { s->setBool(true, 1, 0); }, {0, 1}},
        {"string is ignored", {3}, [](auto* s) { s->setString("x", 0, 0); }, {3}},
        {"plugin is ignored", {3}, [](auto* s) { s->setPlugin(nullptr, 0, 0); }, {3}},
        {"setCount grows with zeros", {1, 2}, [](auto* s) { s->setCount(4, 0); }, {1, 2, 0, 0}},
        {"setCount shrinks", {1, 2, 3}, [](auto* s) { s->setCount(1, 0); }, {1}},
        {"setCount negative", {1, 2}, [](auto* s) { s->setCount(-3, 0); }, {1, 2}},
        {"reserve empties", {1, 2}, [](auto* s) { s->reserve(10, 0); }, {}},
        {"reserve negative", {1, 2}, [](auto* s) { s->reserve(-1, 0); }, {1, 2}},
    };
    for (const Case& c : cases) {
        DefIntListParam p("l", false);
        for (int v : c.before) {
            // Index -1 is never in range, so the values are appended in the order given.
            p.setInt(v, -1, 0);
        }
        c.set(settable(&p));
        EXPECT_EQ(valuesOf(p), c.after) << c.what;
    }
}

// An explicit size is taken exactly, whereas a single append grows the table in steps. The two
// kinds of growth are checked on one list, so the order of the calls matters.
TEST(DefIntListParam, SetCountAndReserveGrowToExactlyN) {
    DefIntListParam p("l", false);
    auto* s = settable(&p);
    // Asking for 7 gives 7, not a full step of 100.
    s->reserve(7, 0);
    EXPECT_EQ(p.values().capacity(), 7);
    s->reserve(3, 0); // never shrinks
    EXPECT_EQ(p.values().capacity(), 7);
    s->setCount(250, 0);
    EXPECT_EQ(p.values().capacity(), 250);
    EXPECT_EQ(p.getCount(0), 250);
    // Appending past the capacity grows by the table's step.
    p.setInt(1, -1, 0);
    // The 251st element does not fit into 250, and the capacity goes to 300, the next multiple of
    // the step of 100, rather than to 350.
    EXPECT_EQ(p.values().capacity(), 300);
    // Elements set, dropped by a shrink and added back read 0, not their old values.
    s->setCount(0, 0);
    s->setCount(2, 0);
    EXPECT_EQ(valuesOf(p), (std::vector<int>{0, 0}));
}

// A read outside the list gives the same 0 as a stored zero, so a caller that has to tell them
// apart must look at the count.
TEST(DefIntListParam, GettersInsideAndOutsideTheList) {
    DefIntListParam p("l", false);
    for (int v : {5, 0, -3}) {
        p.setInt(v, -1, 0);
    }
    struct Case {
        int index;
        int i;
        float f;
        double d;
        int b;
    };
    // Element 1 is a stored 0 and indices from 3 on are outside, yet both rows expect the same
    // answers. The bool of -3 is 1 because any non-zero value counts as true. The extreme indices
    // check that the range test only compares and does no arithmetic that could overflow.
    const Case cases[] = {{0, 5, 5.0f, 5.0, 1},  {1, 0, 0.0f, 0.0, 0}, {2, -3, -3.0f, -3.0, 1},
                          {3, 0, 0.0f, 0.0, 0},  {7, 0, 0.0f, 0.0, 0}, {-1, 0, 0.0f, 0.0, 0},
                          {INT_MAX, 0, 0, 0, 0}, {INT_MIN, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(p.getInt(c.index, 0), c.i) << c.index;
        EXPECT_EQ(p.getFloat(c.index, 0), c.f) << c.index;
        EXPECT_EQ(p.getDouble(c.index, 0), c.d) << c.index;
        EXPECT_EQ(p.getBool(c.index, 0), c.b) << c.index;
    }
    // The view carries the table's own data pointer and count, so read it before changing the list
    // again.
    const ListView<int> view = p.getIntList(0);
    ASSERT_EQ(view.count, 3);
    EXPECT_EQ(view.data[2], -3);
    // Neutral answers of the other kinds; an int list has no colour of its own.
    EXPECT_EQ(p.getColor(0, 0), Color());
    EXPECT_EQ(p.getAColor(0, 0), AColor());
    EXPECT_EQ(p.getVector(0, 0), Vector());
    EXPECT_EQ(p.getString(0, 0), nullptr);
    EXPECT_EQ(p.getFloatList(0).count, 0);
    // The int list keeps the base answer, so asking it for a plug-in yields the parameter itself
    // instead of an element.
    EXPECT_EQ(p.getPlugin(0, 0), &p);
}

// Follows one list through its whole life: append, replace, read outside, resize, hold and
// reserve. Later checks rely on the elements left by earlier steps.
TEST(DefPluginListParam, ElementsOutputNamesAndCount) {
    PluginBase a, b, c;
    DefPluginListParam p("shaders", false);
    EXPECT_EQ(p.getType(), kParamTypePlugin);
    auto* s = settable(&p);
    ASSERT_NE(s, nullptr);
    s->setPluginAt(&a, "out", 0, 0);
    // Index 7 is outside a list of one, so the plug-in becomes element 1. setPlugin passes a null
    // output name, which is stored like any other.
    s->setPlugin(&b, 7, 0);
    EXPECT_EQ(p.getCount(0), 2);
    // A marker text tells an output name that was never written from one that was written as null.
    const char* output = "unset";
    EXPECT_EQ(p.getPlugin(0, 0, &output), &a);
    EXPECT_STREQ(output, "out");
    EXPECT_EQ(p.getPlugin(1, 0, &output), &b);
    EXPECT_EQ(output, nullptr);
    s->setPluginAt(&c, "c", 1, 0); // replaces
    EXPECT_EQ(p.getPlugin(1, 0, &output), &c);
    EXPECT_STREQ(output, "c");

    // Outside the list: null, and the output name untouched.
    for (int index : {-1, 2, INT_MIN, INT_MAX}) {
        // The marker is set again for each index, so a write made for one index cannot hide behind
        // another.
        output = "unset";
        EXPECT_EQ(p.getPlugin(index, 0, &output), nullptr) << index;
        EXPECT_STREQ(output, "unset") << index;
    }
    // A plug-in list has no number of its own.
    EXPECT_EQ(p.getInt(0, 0), 0);
    EXPECT_EQ(p.getBool(0, 0), 0);
    // Type plug-in has no case in the base getFloat, so its default answers 0.
    EXPECT_EQ(p.getFloat(0, 0), 0.0f);
    EXPECT_EQ(p.getIntList(0).count, 0);

    // setCount(1) over two plug-ins leaves one null element.
    s->setCount(1, 0);
    EXPECT_EQ(p.getCount(0), 1);
    output = "unset";
    EXPECT_EQ(p.getPlugin(0, 0, &output), nullptr);
    // A null element inside the list still writes its null output name, unlike a read outside the
    // list, which leaves the marker alone. Both return a null plug-in, so only the marker shows
    // the difference.
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(p.getPlugin(1, 0), nullptr);
    s->setCount(-1, 0);
    EXPECT_EQ(p.getCount(0), 1);

    EXPECT_EQ(p.beginSingleValue(0, 0), 0);
    EXPECT_EQ(p.getCount(0), -1);
    // Without this release the count would still be -1 and the check after reserve would fail.
    p.endSingleValue();

    s->reserve(8, 0);
    EXPECT_EQ(p.getCount(0), 0);
    // After reserve the list has room but no elements, so index 0 is outside and the plug-in is
    // appended.
    s->setPlugin(&a, 0, 0);
    EXPECT_EQ(p.getPlugin(0, 0), &a);
}

// Plug-ins and output names lie in separate tables, so each capacity is checked after each growth.
// If one table were resized without the other, an index could find a plug-in but no name.
TEST(DefPluginListParam, SetCountAndReserveGrowBothTablesToExactlyN) {
    DefPluginListParam p("shaders", false);
    auto* s = settable(&p);
    s->setCount(3, 0);
    EXPECT_EQ(p.plugins().capacity(), 3);
    EXPECT_EQ(p.outputNames().capacity(), 3);
    EXPECT_EQ(p.getCount(0), 3);
    s->reserve(8, 0);
    EXPECT_EQ(p.getCount(0), 0);
    EXPECT_EQ(p.plugins().capacity(), 8);
    EXPECT_EQ(p.outputNames().capacity(), 8);
    // Negative sizes return before either table is touched, so the capacity stays 8 and the count
    // 0.
    s->reserve(-2, 0);
    s->setCount(-2, 0);
    EXPECT_EQ(p.plugins().capacity(), 8);
    EXPECT_EQ(p.getCount(0), 0);
}

TEST(DefPluginListParam, NeverDeletesWhatItLists) {
    // Counts its living objects through a reference to the test's own counter: construction adds
    // one, destruction takes one away.
    struct Counted : PluginBase {
        explicit Counted(int& alive) : alive(alive) { ++alive; }
        ~Counted() override { --alive; }
        int& alive;
    };
    int alive = 0;
    // Lives on the stack, outside the block below, so it must still be alive once both lists are
    // gone.
    Counted listed(alive);
    {
        auto* p = new DefPluginListParam("shaders", false);
        settable(p)->setPlugin(&listed, 0, 0);
        auto* copy = static_cast<DefPluginListParam*>(p->clone());
        EXPECT_EQ(copy->getPlugin(0, 0), &listed);
        // Both the original and its clone refer to the listed object, so either destructor could
        // delete it by mistake; the counter is read after both have run.
        delete p;
        delete copy;
    }
    EXPECT_EQ(alive, 1);
}

// Checks the conversion table of the base class, one row per type, for the float, colour and
// colour-with-alpha getters.
TEST(DefParamBase, DerivedValuesFollowTheType) {
    const Color rgb{0.3f, 0.6f, 0.9f};
    const AColor rgba{0.1f, 0.2f, 0.3f, 0.5f};
    struct Case {
        int type;
        float f;
        Color c;
        AColor a;
    };
    // Uses the same float expression as the code under test. The results are about 0.6 here and
    // 0.2 below, where the alpha of 0.5 is left out of the mean.
    const float colorMean = (0.3f + 0.6f + 0.9f) * 0.33333334f;
    const float acolorMean = (0.1f + 0.2f + 0.3f) * 0.33333334f;
    // The int row expects zeros because the base switches have no int case; the int list supplies
    // its own getFloat instead. Type 3 stands for any type without a case and falls to the
    // defaults in the same way.
    const Case cases[] = {
        {kParamTypeInt, 0, {}, {}},
        {kParamTypeFloat, 2.5f, {2.5f, 2.5f, 2.5f}, {2.5f, 2.5f, 2.5f, 1}},
        {kParamTypeDouble, 2.5f, {2.5f, 2.5f, 2.5f}, {2.5f, 2.5f, 2.5f, 1}},
        {kParamTypeColor, colorMean, rgb, {0.3f, 0.6f, 0.9f, 1}},
        {kParamTypeAColor, acolorMean, {0.1f, 0.2f, 0.3f}, rgba},
        {kParamTypePlugin, 0, {}, {}},
        {kParamTypeUnspecified, 0, {}, {}},
        {3, 0, {}, {}},
    };
    for (const Case& c : cases) {
        // Every row gets the same 2.5, which a float holds exactly. Rows that expect 0 thus show
        // that the type decides, not the stored value.
        Typed p(c.type, 2.5, rgb, rgba);
        EXPECT_FLOAT_EQ(p.getFloat(0, 0), c.f) << c.type;
        EXPECT_EQ(p.getColor(0, 0), c.c) << c.type;
        EXPECT_EQ(p.getAColor(0, 0), c.a) << c.type;
    }
    // Without a subclass: no number answers anything but 0.
    DefParamBase plain("plain", false);
    EXPECT_EQ(plain.getType(), kParamTypeUnspecified);
    // A parameter that is not a list answers -1, the same count a held list gives.
    EXPECT_EQ(plain.getCount(0), -1);
    EXPECT_EQ(plain.getFloat(0, 0), 0.0f);
    EXPECT_EQ(plain.getBool(0, 0), 0);
    EXPECT_EQ(plain.getColor(0, 0), Color());
    EXPECT_EQ(plain.getPlugin(3, 0), &plain);
}

TEST(DefParamBase, TextureInterfacesReadElementZeroAtTimeZero) {
    struct Recorded : DefIntListParam {
        Recorded() : DefIntListParam("r", false) {}
        int getInt(int index, double time) override {
            asked.emplace_back(index, time);
            return DefIntListParam::getInt(index, time);
        }
        TraceTransform getTransform(int, double) override {
            TraceTransform t = TraceTransform::identity();
            t.offset = {1.5, -2.25, 1e10};
            return t;
        }
        std::vector<std::pair<int, double>> asked;
    } p;
    // The two elements differ, so a read of the wrong one would give 8 instead of 6.
    p.setInt(6, 0, 0);
    p.setInt(8, 1, 0);
    KovaContext context;
    // A time other than 0 makes it visible if the context's time were passed on by mistake.
    context.setTime(5.0);
    auto* tex = static_cast<TextureIntInterface*>(p.getInterface(kTextureIntInterfaceId));
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->getTexInt(&context), 6);
    // The setInt calls above do not read, so the one entry comes from getTexInt. This has to be
    // checked before the float calls, which add entries of their own.
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_EQ(p.asked[0], std::make_pair(0, 0.0));
    auto* texFloat = static_cast<TextureFloatInterface*>(p.getInterface(kTextureFloatInterfaceId));
    // The call runs through getFloat, which the int list answers from getInt, so 6 becomes 6.0f. A
    // null context is accepted because it is never read.
    EXPECT_EQ(texFloat->getTexFloat(nullptr), 6.0f);
    float low = 0, high = 0;
    texFloat->getTexFloatBounds(nullptr, low, high);
    EXPECT_EQ(low, 6.0f);
    EXPECT_EQ(high, 6.0f);
    auto* texColor = static_cast<TextureInterface*>(p.getInterface(kTextureInterfaceId));
    // An int list has no colour conversion, so its texture colour is the default one although
    // element 0 is 6.
    EXPECT_EQ(texColor->getTexColor(&context), AColor());
    auto* texTransform =
        static_cast<TextureTransformInterface*>(p.getInterface(kTextureTransformInterfaceId));
    const Transform t = texTransform->getTexTransform(&context);
    EXPECT_EQ(t.m, Matrix::identity());
    // All three offsets are exactly representable as float, so narrowing them loses nothing and an
    // exact comparison is possible.
    EXPECT_EQ(t.offset, Vector(1.5f, -2.25f, 1e10f));
    auto* texVector =
        static_cast<TextureVectorInterface*>(p.getInterface(kTextureVectorInterfaceId));
    // Starting from ones shows that both bounds are really written with the zero vector.
    Vector vl{1, 1, 1}, vh{1, 1, 1};
    texVector->getTexVectorBounds(&context, vl, vh);
    EXPECT_EQ(vl, Vector());
    EXPECT_EQ(vh, Vector());
    // Each interface answers its owner, the parameter.
    EXPECT_EQ(tex->getPlugin(), &p);
    EXPECT_EQ(texVector->getPlugin(), &p);
    EXPECT_EQ(settable(&p)->getPlugin(), &p);
}

// Compares which ids each class answers itself and which it leaves to the attached interfaces. The
// plug-in list differs from the others: it inherits the texture parts but does not hand them out
// by id.
TEST(DefParamBase, InterfaceLookupByClass) {
    struct Attached : PluginInterface {
        int getInterfaceID() const override { return 77; }
        PluginBase* getPlugin() const override { return nullptr; }
    } attached;
    DefParamBase single("s", false);
    DefListParamBase list("l", false);
    DefIntListParam ints("i", false);
    DefPluginListParam plugins("p", false);
    PluginBase* objects[] = {&single, &list, &ints, &plugins};
    for (PluginBase* o : objects) {
        // One stack object is attached to all four parameters, so the same pointer must come back
        // from each of them.
        o->addInterface(&attached, 0);
    }
    const int64_t texIds[] = {kTextureInterfaceId,       kTextureFloatInterfaceId,
                              kTextureIntInterfaceId,    kTextureTransformInterfaceId,
                              kTextureVectorInterfaceId, kRTTexInterfaceId};
    struct Case {
        PluginBase* object;
        bool textures, settable, cloneable;
    };
    const Case cases[] = {{&single, true, false, false},
                          {&list, true, false, false},
                          {&ints, true, true, true},
                          {&plugins, false, true, true}};
    for (const Case& c : cases) {
        for (int64_t id : texIds) {
            // Asking the returned part for its own id proves that the lookup picked the right base
            // part, since each part reports a different id.
            PluginInterface* i = c.object->getInterface(id);
            EXPECT_EQ(i != nullptr, c.textures) << id;
            if (i) {
                EXPECT_EQ(i->getInterfaceID(), id);
                EXPECT_EQ(i->getPlugin(), c.object);
            }
        }
        PluginInterface* s = c.object->getInterface(kSettableParamInterfaceId);
        EXPECT_EQ(s != nullptr, c.settable);
        if (s) {
            EXPECT_STREQ(s->getExtensionName(), "EXT_SETTABLE_PARAM");
        }
        PluginInterface* k = c.object->getInterface(kCloneableParamInterfaceId);
        EXPECT_EQ(k != nullptr, c.cloneable);
        if (k) {
            // The text comes from the part itself, so it also catches a lookup that mixes up the
            // settable and the cloneable id.
            EXPECT_STREQ(k->getExtensionName(), "EXT_CLONEABLE_PARAM");
        }
        // Anything else: the attached interfaces.
        EXPECT_EQ(c.object->getInterface(77), &attached);
        EXPECT_EQ(c.object->getInterface(78), nullptr);
    }
    // The settable id in its 32-bit signed form is not the settable id.
    EXPECT_EQ(ints.getInterface(int64_t(int32_t(uint32_t(kSettableParamInterfaceId)))), nullptr);
    for (PluginBase* o : objects) {
        // Detached before the parameters are destroyed, so no destructor meets the shared stack
        // object.
        o->removeInterface(&attached);
    }
}

// Compares the exact text written for each type and makes sure that any other kind writes nothing
// and answers 0.
TEST(DefParamBase, WriteDescriptorKindsAndTypes) {
    struct Case {
        const char* what;
        // A factory instead of an object lets each row create a different class; the loop owns the
        // result and deletes it.
        PluginBase* (*make)();
        const char* kind;
        bool withContext;
        int answer;
        const char* text;
    };
    // Static, so that the lambdas can use them without a capture and still convert to plain
    // function pointers.
    static const Color rgb{0.25f, 0.5f, 0.75f};
    static const AColor rgba{0.25f, 0.5f, 0.75f, 0.125f};
    // The kind must match to the character, so a trailing blank or different letter case is
    // refused. Plain numbers repeat in all four places, alpha included, a colour gets alpha 1 and
    // a colour with alpha keeps its 0.125. Values are not clamped: the double -2.0 is written as
    // it is.
    const Case cases[] = {
        {"plugin list", []() -> PluginBase* { return new DefPluginListParam("p", false); },
         "MaterialDescriptor", true, 1, "color 0.000000 0.000000 0.000000 0.000000\n"},
        {"trailing blank", []() -> PluginBase* { return new DefPluginListParam("p", false); },
         "MaterialDescriptor ", true, 0, ""},
        {"letter case", []() -> PluginBase* { return new DefPluginListParam("p", false); },
         "materialdescriptor", true, 0, ""},
        {"null kind", []() -> PluginBase* { return new DefIntListParam("i", false); }, nullptr,
         true, 0, ""},
        {"int list",
         []() -> PluginBase* {
             auto* p = new DefIntListParam("i", false);
             p->setInt(3, 0, 0);
             return p;
         },
         "MaterialDescriptor", false, 1, "color 3.000000 3.000000 3.000000 3.000000\n"},
        {"empty int list", []() -> PluginBase* { return new DefIntListParam("i", false); },
         "MaterialDescriptor", false, 1, "color 0.000000 0.000000 0.000000 0.000000\n"},
        {"float", []() -> PluginBase* { return new Typed(kParamTypeFloat, 0.5, {}, {}); },
         "MaterialDescriptor", true, 1, "color 0.500000 0.500000 0.500000 0.500000\n"},
        {"double", []() -> PluginBase* { return new Typed(kParamTypeDouble, -2.0, {}, {}); },
         "MaterialDescriptor", true, 1, "color -2.000000 -2.000000 -2.000000 -2.000000\n"},
        {"color", []() -> PluginBase* { return new Typed(kParamTypeColor, 0, rgb, {}); },
         "MaterialDescriptor", true, 1, "color 0.250000 0.500000 0.750000 1.000000\n"},
        {"acolor", []() -> PluginBase* { return new Typed(kParamTypeAColor, 0, {}, rgba); },
         "MaterialDescriptor", true, 1, "color 0.250000 0.500000 0.750000 0.125000\n"},
        {"unspecified", []() -> PluginBase* { return new DefParamBase("u", false); },
         "MaterialDescriptor", true, 1, "color 0.000000 0.000000 0.000000 0.000000\n"},
    };
    for (const Case& c : cases) {
        PluginBase* p = c.make();
        // Uses a dynamic cast because the plug-in list has this part but does not answer its id,
        // so getInterface would return null for those rows.
        auto* rttex = dynamic_cast<RTTexInterface*>(p);
        ASSERT_NE(rttex, nullptr) << c.what;
        ShaderSource source;
        KovaContext context;
        context.setTime(2.0);
        EXPECT_EQ(rttex->writeDescriptor(c.kind, source, c.withContext ? &context : nullptr),
                  c.answer)
            << c.what;
        EXPECT_EQ(source.text(), c.text) << c.what;
        delete p;
    }
}

TEST(DefParamBase, WriteDescriptorReadsAtTheContextsTime) {
    struct Timed : DefIntListParam {
        Timed() : DefIntListParam("t", false) {}
        // The answer depends on the time alone: 0.5 gives 5, while a read at time 0 would give 0.
        // The fives in the text therefore prove that the context's time reached the getter.
        int getInt(int index, double time) override { return int(time * 10); }
    } p;
    KovaContext context;
    context.setTime(0.5);
    ShaderSource source;
    EXPECT_EQ(p.writeDescriptor("MaterialDescriptor", source, &context), 1);
    EXPECT_EQ(source.text(), "color 5.000000 5.000000 5.000000 5.000000\n");
}

// A clone takes over the elements, the name and its ownership flag, and also any open holds. The
// loop compares an owned name with a borrowed one, which differ only in whether the clones share
// the text.
TEST(PluginParams, CloneCopiesNamesCountersAndElements) {
    // A local array gives the name a known address, so comparing pointers shows whether the text
    // was duplicated.
    char text[] = "channels";
    struct Case {
        bool owns;
        bool shared;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        auto* ints = new DefIntListParam(text, c.owns);
        EXPECT_EQ(ints->getName() == text, !c.owns);
        EXPECT_STREQ(ints->getName(), "channels");
        for (int v : {4, 5, 6}) {
            ints->setInt(v, -1, 0);
        }
        // The hold is taken before cloning so that the copied counter can be seen in the copy.
        ints->beginSingleValue(0, 0);
        auto* cloneable = static_cast<KovaCloneableParamInterface*>(
            ints->getInterface(kCloneableParamInterfaceId));
        auto* copy = static_cast<DefIntListParam*>(cloneable->clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->ownsName(), c.owns);
        EXPECT_EQ(copy->getName() == ints->getName(), c.shared);
        EXPECT_STREQ(copy->getName(), "channels");
        EXPECT_EQ(copy->holdCount(), 1);
        EXPECT_EQ(copy->getCount(0), -1);
        // The copy has its own counter and needs its own release. Until then its count is -1 and
        // valuesOf would return nothing.
        copy->endSingleValue();
        EXPECT_EQ(valuesOf(*copy), (std::vector<int>{4, 5, 6}));
        // The copy constructor reserves exactly the three elements it copies, so no growth step
        // applies.
        EXPECT_EQ(copy->values().capacity(), 3);
        // The copy is independent of the original.
        copy->setInt(9, 0, 0);
        EXPECT_EQ(ints->values()[0], 4);
        // The original goes first, so the name read next cannot depend on it: an owned name is the
        // copy's own text, and a borrowed one is the array above, which is still in scope.
        delete ints;
        EXPECT_STREQ(copy->getName(), "channels");
        delete copy;
    }

    PluginBase a, b;
    DefPluginListParam plugins("shaders", true);
    settable(&plugins)->setPluginAt(&a, "x", 0, 0);
    settable(&plugins)->setPlugin(&b, 1, 0);
    auto* copy = static_cast<DefPluginListParam*>(
        static_cast<KovaCloneableParamInterface*>(plugins.getInterface(kCloneableParamInterfaceId))
            ->clone());
    // The name is owned, so the clone holds a second text with the same content at another
    // address.
    EXPECT_NE(copy->getName(), plugins.getName());
    EXPECT_STREQ(copy->getName(), "shaders");
    const char* output = nullptr;
    // The plug-ins are the same objects, not copies, and each keeps its output name at the same
    // index.
    EXPECT_EQ(copy->getPlugin(0, 0, &output), &a);
    EXPECT_STREQ(output, "x");
    EXPECT_EQ(copy->getPlugin(1, 0), &b);
    EXPECT_EQ(copy->getCount(0), 2);
    delete copy;

    // A null name stays null, owned or not.
    DefIntListParam unnamed(nullptr, true);
    EXPECT_EQ(unnamed.getName(), nullptr);
    // Cloning passes the null name through the duplicating path again, and both destructors then
    // release a null array, which does nothing.
    delete static_cast<DefIntListParam*>(unnamed.clone());
}

// An interface pointer refers to a part inside the object, so deleting through it works only if
// the destructor is virtual and leads back to the whole object.
TEST(PluginParams, DestroyingThroughAnyInterfaceDestroysTheObject) {
    // Under the address sanitizer a partial or mismatched delete is reported.
    using Getter = PluginInterface* (*)(PluginBase*);
    // The first three parts come from the base class and the last two from the typed list, so
    // parts added at both levels are covered.
    const Getter getters[] = {
        [](PluginBase* p) { return p->getInterface(kTextureInterfaceId); },
        [](PluginBase* p) { return p->getInterface(kTextureVectorInterfaceId); },
        [](PluginBase* p) { return p->getInterface(kRTTexInterfaceId); },
        [](PluginBase* p) { return p->getInterface(kSettableParamInterfaceId); },
        [](PluginBase* p) { return p->getInterface(kCloneableParamInterfaceId); },
    };
    for (const Getter get : getters) {
        // The owned name and the stored element give the destructors something to release, so an
        // incomplete destruction would leave memory behind.
        auto* p = new DefIntListParam("owned name", true);
        p->setInt(1, 0, 0);
        PluginInterface* i = get(p);
        ASSERT_NE(i, nullptr);
        delete i;
    }
    auto* list = new DefPluginListParam("owned name", true);
    // The plug-in list does not answer texture ids, so it is destroyed through its settable part
    // instead.
    delete list->getInterface(kSettableParamInterfaceId);
    auto* single = new DefParamBase("owned name", true);
    // A single parameter has neither a settable nor a cloneable part, so a texture part is used
    // here.
    delete single->getInterface(kTextureIntInterfaceId);
}
