/*
 * Checks the host's particle interfaces from both sides. One half loads the fixture module, builds
 * nodes that hold its particle objects, updates them to a time and compares the answers with a
 * simple formula. The other half needs no module: small stand-alone classes implement the group,
 * system and action-list interfaces with empty answers, so that whatever they don't override shows
 * the interfaces' own defaults. Published functions are also called by name, which checks that the
 * function tables reach the same implementations as direct C++ calls.
 */
#include "platform/host/particles.h"

#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/script.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using KovaHost::HostCore;

// Has to be the class ID under which the fixture module registers its particle object, since
// CreateInstance finds the class by it.
constexpr Class_ID kFixtureParticles(0x4B564601, 3);

// Loads the fixture module for each test and unloads it afterwards. The registry is a process-wide
// singleton, so a module left loaded would carry over into the next test.
class FixtureParticleSystems : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal assertion in SetUp keeps the test body from running, so no test goes on without
        // the module's classes.
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr)
            << error;
    }
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    // A node of a particle object of count particles, moved by offset.
    INode* system(int count, const Point3& offset) {
        // CreateInstance hands back an untyped pointer. The superclass ID passed here is what
        // justifies the cast to Object.
        auto* obj = static_cast<Object*>(
            HostCore::instance().CreateInstance(GEOMOBJECT_CLASS_ID, kFixtureParticles));
        EXPECT_NE(obj, nullptr);
        auto* block = static_cast<IParamBlock2*>(obj->GetReference(0));
        // Parameter 0 of the block at reference 0 is the particle count, written at time 0.
        EXPECT_TRUE(block->SetValue(0, 0, count));
        INode* node = HostCore::instance().CreateObjectNode(obj);
        // The offset goes into the node, not the object, so positions show it only if the object
        // applies the node's transform.
        node->SetNodeTM(0, TransMatrix(offset));
        return node;
    }
    // Asks the object for its extended particle interface on each call and gives null when the
    // object doesn't offer it, which the tests check before the first use.
    static IParticleObjectExt* ext(INode* node) {
        return static_cast<IParticleObjectExt*>(
            node->GetObjectRef()->GetInterface(PARTICLEOBJECTEXT_INTERFACE));
    }
};

TEST_F(FixtureParticleSystems, CountsPositionsAndDefaults) {
    INode* three = system(3, Point3(0, 0, 0));
    INode* five = system(5, Point3(0, 10, 0));
    const TimeValue t = TIME_TICKSPERSEC; // 1 s
    // The queries below carry no time of their own, so each object must first be updated to t with
    // its own node.
    for (INode* n : {three, five}) {
        ASSERT_NE(ext(n), nullptr);
        ext(n)->UpdateParticles(n, t);
    }
    EXPECT_EQ(ext(three)->NumParticles(), 3);
    EXPECT_EQ(ext(five)->NumParticlesGenerated(), 5);
    // At 1 s particle i lies at x = i + 1, in world space under the node's transform.
    EXPECT_EQ(*ext(five)->GetParticlePositionByIndex(4), Point3(5, 10, 0));
    // Indexes just outside 0..2 still give a pointer that can be dereferenced, to the origin
    // rather than to the nearest particle.
    EXPECT_EQ(*ext(three)->GetParticlePositionByIndex(-1), Point3(0, 0, 0));
    EXPECT_EQ(*ext(three)->GetParticlePositionByIndex(3), Point3(0, 0, 0));
    // A particle moves one unit per second. The speed is counted per frame, so at 30 frames per
    // second it is 1/30.
    EXPECT_FLOAT_EQ(ext(three)->GetParticleSpeedByIndex(1)->x, 1.0f / 30);
    // Particle 2 answers 4800 here and particle 1 answers 2400 further down, so both ages fit 2400
    // ticks times the index.
    EXPECT_EQ(ext(three)->GetParticleAgeByIndex(2), 4800);
    // The born index is offset from the particle index by 100, so particle 2 gives 102 and the two
    // can't be confused. An index past the end gives -1.
    EXPECT_EQ(ext(three)->GetParticleBornIndex(2), 102);
    EXPECT_EQ(ext(three)->GetParticleBornIndex(3), -1);
    // The interface's own defaults.
    EXPECT_EQ(ext(three)->GetParticleLifeSpanByIndex(0), TIME_PosInfinity);
    EXPECT_EQ(ext(three)->GetParticleScaleByIndex(0), 1.0f);
    EXPECT_EQ(ext(three)->GetParticleGroup(0), nullptr);
    EXPECT_EQ(ext(three)->GetParticleSpinByIndex(0), nullptr);
    // The older particle interface is fetched from the same object by its own ID and has to agree
    // with the extended one.
    auto* po = static_cast<ParticleObject*>(three->GetObjectRef()->GetInterface(I_PARTICLEOBJ));
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->ParticleCenter(0, 0), PARTCENTER_CENTER);
    EXPECT_EQ(po->ParticleLife(0, 0), -1);
    EXPECT_EQ(po->HasConstantTopology(), FALSE);
    EXPECT_EQ(po->ApplyCollisionObject(nullptr), FALSE);
    EXPECT_EQ(po->ParticleAge(0, 1), 2400);
    // The host's table reaches the implementation.
    FPValue result;
    // Calls through the published names instead of the C++ interface. The five-particle node is
    // used so that the answer differs from the other node's 3.
    EXPECT_EQ(
        KovaHost::callPublished(five->GetObjectRef(), u"particles", u"numParticles", {}, result),
        FPS_OK);
    EXPECT_EQ(result.i, 5);
}

// The group's 29 operations by kind, as the placeholder of a particle-system object answers
// them: a getter answers a value or a pointer, a setter nothing, a predicate a bool.
enum class Kind { Getter, Setter, Server, Validity, Predicate };

// Sorts an operation by its return type alone, at compile time. IObject* and Interval& get kinds
// of their own. Everything else that is neither void nor bool counts as a getter, so int,
// TimeValue and INode* all land there.
template <class R>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<R, void>) {
        return Kind::Setter;
    } else if constexpr (std::is_same_v<R, bool>) {
        return Kind::Predicate;
    } else if constexpr (std::is_same_v<R, IObject*>) {
        return Kind::Server;
    } else if constexpr (std::is_same_v<R, Interval&>) {
        return Kind::Validity;
    } else {
        return Kind::Getter;
    }
}
// Deduces the return type from a member pointer, so the operation is never called. Const and
// non-const members have different pointer types, hence the second overload below.
template <class C, class R, class... A>
constexpr Kind kindOfMember(R (C::*)(A...)) {
    return kindOf<R>();
}
template <class C, class R, class... A>
constexpr Kind kindOfMember(R (C::*)(A...) const) {
    return kindOf<R>();
}

// The smallest concrete group. Because each method is marked override, a changed signature in the
// interface stops this from compiling.
class GroupPlaceholder : public IParticleGroup {
public:
    INode* GetParticleContainer() const override { return nullptr; }
    void SetParticleContainer(INode*) override {}
    INode* GetParticleSystem() const override { return nullptr; }
    void SetParticleSystem(INode*) override {}
    INode* GetActionList() const override { return nullptr; }
    void SetActionList(INode*) override {}
    INode* GetParentGroup() const override { return nullptr; }
    void SetParentGroup(INode*) override {}
    int GetParticleCount() const override { return 0; }
    INode* GetGlobalActionList() const override { return nullptr; }
    IObject* GetParticleInterfaceServer() override { return &server; }
    Interval& GetValidityInterval() override { return valid; }
    void InvalidateCaches() override {}
    void SetCurrentTime(TimeValue) override {}
    TimeValue GetCurrentTime() const override { return 0; }
    bool IsActive() const override { return false; }
    bool IsRenderable() const override { return false; }
    bool IsViewportVisible() const override { return false; }
    bool IsUpdateEnabled() const override { return false; }
    bool IsCacheValid(TimeValue) const override { return false; }
    bool HasSelection() const override { return false; }
    bool IsGlobal() const override { return false; }
    bool IsMarkedForUpdate() const override { return false; }
    void NotifyParticlesChanged() override {}
    void NotifyActionsChanged() override {}
    void SetUpdateEnabled(bool) override {}
    bool IsEmitterAnimated() const override { return false; }
    bool HasPendingUpdate() const override { return false; }
    void ClearPendingUpdate() override {}
    // A bare IObject, which publishes no interfaces. It is a member so that the pointer handed out
    // stays valid as long as the group does.
    IObject server;
    // NEVER is the empty interval, so nothing counts as valid at any time.
    Interval valid = NEVER;
};

TEST(ParticleGroup, OperationKindsInDeclarationOrder) {
    using G = IParticleGroup;
    // A 30th entry would not compile, but a missing one would become Getter, the enumerator with
    // value 0. Position 29 is expected to be a Setter, so a short list fails the comparison.
    constexpr Kind declared[29] = {
        kindOfMember(&G::GetParticleContainer),
        kindOfMember(&G::SetParticleContainer),
        kindOfMember(&G::GetParticleSystem),
        kindOfMember(&G::SetParticleSystem),
        kindOfMember(&G::GetActionList),
        kindOfMember(&G::SetActionList),
        kindOfMember(&G::GetParentGroup),
        kindOfMember(&G::SetParentGroup),
        kindOfMember(&G::GetParticleCount),
        kindOfMember(&G::GetGlobalActionList),
        kindOfMember(&G::GetParticleInterfaceServer),
        kindOfMember(&G::GetValidityInterval),
        kindOfMember(&G::InvalidateCaches),
        kindOfMember(&G::SetCurrentTime),
        kindOfMember(&G::GetCurrentTime),
        kindOfMember(&G::IsActive),
        kindOfMember(&G::IsRenderable),
        kindOfMember(&G::IsViewportVisible),
        kindOfMember(&G::IsUpdateEnabled),
        kindOfMember(&G::IsCacheValid),
        kindOfMember(&G::HasSelection),
        kindOfMember(&G::IsGlobal),
        kindOfMember(&G::IsMarkedForUpdate),
        kindOfMember(&G::NotifyParticlesChanged),
        kindOfMember(&G::NotifyActionsChanged),
        kindOfMember(&G::SetUpdateEnabled),
        kindOfMember(&G::IsEmitterAnimated),
        kindOfMember(&G::HasPendingUpdate),
        kindOfMember(&G::ClearPendingUpdate),
    };
    // The table of the placeholder's answers, position by position (1-based).
    Kind expected[29];
    // Starts from Predicate and overrides it for the listed positions. Seven getters, ten setters,
    // the server and the validity leave ten predicates: 16 to 23, 27 and 28. Position 20, for
    // example, is in no list and stays Predicate, as IsCacheValid requires.
    for (int pos = 1; pos <= 29; ++pos) {
        Kind k = Kind::Predicate;
        for (int g : {1, 3, 5, 7, 9, 10, 15}) {
            k = pos == g ? Kind::Getter : k;
        }
        for (int s : {2, 4, 6, 8, 13, 14, 24, 25, 26, 29}) {
            k = pos == s ? Kind::Setter : k;
        }
        k = pos == 11 ? Kind::Server : pos == 12 ? Kind::Validity : k;
        expected[pos - 1] = k;
    }
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(declared[i], expected[i]) << "position " << i + 1;
    }
    GroupPlaceholder group;
    EXPECT_EQ(group.GetParticleInterfaceServer()->NumInterfaces(), 0);
    EXPECT_EQ(group.GetParticleInterfaceServer()->GetInterfaceAt(0), nullptr);
    EXPECT_TRUE(group.GetValidityInterval().Empty());
    // Asked for its own interface ID, the group answers with itself, without any override in the
    // placeholder.
    EXPECT_EQ(group.GetInterface(PARTICLEGROUP_INTERFACE), &group);
    FPValue result;
    // The placeholder adds no function table, so even function 0 is unknown and the call reports
    // that in its status.
    EXPECT_EQ(group.Invoke(0, 0, result), FPS_NO_SUCH_FUNCTION);
}

// A particle-system object with the placeholders of a system without actions.
class DummySystem : public IPFSystem {
public:
    float GetMultiplier(TimeValue) override { return 0.0f; }
    int GetBornAllowance() override { return 0; }
    void SetRenderState(bool) override {}
    bool IsRenderState() const override { return false; }
    TimeValue GetIntegrationStep() const override { return 0; }
};
// An action list that stays empty: adding and removing answer false, and output parameters are
// left as the caller set them. GetListWidth is not overridden, so the test sees the interface's
// default.
class DummyActions : public IPFActionList {
public:
    int GetNumActions() const override { return 0; }
    INode* GetAction(int) const override { return nullptr; }
    bool AppendAction(INode*) override { return false; }
    bool InsertAction(INode*, int) override { return false; }
    bool RemoveAction(int) override { return false; }
    bool HasAction(INode*, int&) const override { return false; }
    bool IsActivated() const override { return false; }
    void Activate(bool) override {}
    int IsActionActive(int) const override { return 0; }
    void ActivateAction(int, int) override {}
    void GetPViewLocation(int&, int&) override {}
};
class FlowObject : public HelperObject {
public:
    // Hands out the two member interfaces by ID and null for anything else. The pointers are valid
    // only while this object lives.
    BaseInterface* GetInterface(Interface_ID id) override {
        if (id == PFSYSTEM_INTERFACE) {
            return &system;
        }
        return id == PFACTIONLIST_INTERFACE ? &actions : nullptr;
    }
    DummySystem system;
    DummyActions actions;
};

TEST(ParticleFlowPlaceholders, HostDefaultsAndTheHostsFunctionTables) {
    FlowObject flow;
    // This is a host-wide setting. DummySystem doesn't override GetUpdateType, so the system has
    // to report the value set here. The last line of the test puts it back to 0.
    SetPFUpdateType(3);
    EXPECT_EQ(flow.system.GetUpdateType(), GetPFUpdateType());
    EXPECT_EQ(flow.actions.GetListWidth(), 180);
    EXPECT_EQ(flow.system.GetID(), PFSYSTEM_INTERFACE);
    EXPECT_EQ(flow.actions.GetID(), PFACTIONLIST_INTERFACE);
    // One call by published name with its expected result type and value. Booleans are written as
    // 0 or 1 so that one int field serves both types.
    struct Case {
        const char16_t* interfaceName;
        const char16_t* function;
        std::vector<KovaHost::ScriptArg> args;
        int type;
        int value;
    };
    KovaHost::ScriptArg zero;
    const Case cases[] = {
        {u"pfSystem", u"getUpdateType", {}, TYPE_INT, 3},
        {u"pfSystem", u"isRenderState", {}, TYPE_bool, 0},
        {u"pfSystem", u"getBornAllowance", {}, TYPE_INT, 0},
        {u"pfActionList", u"getListWidth", {}, TYPE_INT, 180},
        {u"pfActionList", u"removeAction", {zero}, TYPE_bool, 0},
        {u"pfActionList", u"numActions", {}, TYPE_INT, 0},
    };
    for (const Case& c : cases) {
        FPValue result;
        ASSERT_EQ(KovaHost::callPublished(&flow, c.interfaceName, c.function, c.args, result),
                  FPS_OK);
        // The type is checked first because it decides which field of the result holds the answer,
        // b or i.
        ASSERT_EQ(int(result.type), c.type);
        EXPECT_EQ(c.type == TYPE_bool ? int(result.b) : result.i, c.value);
    }
    // A function read without its parameter: the array's range error, uncaught outside a call.
    FPValue m;
    EXPECT_THROW(flow.system.Invoke(0, 0, m, nullptr), MaxSDK::Util::OutOfRangeException);
    SetPFUpdateType(0);
}

} // namespace
