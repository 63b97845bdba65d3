// The particle interfaces: ParticleObject (a geometric object whose particles the host reads),
// the extended particle interface IParticleObjectExt, and the particle-system interfaces
// IPFSystem, IParticleGroup and IPFActionList with the interface server IObject.
//
// The host publishes the function tables of IParticleObjectExt, IPFSystem and IPFActionList
// (mixins without a class descriptor, found by their names "particles", "pfSystem" and
// "pfActionList"): a script call reaches the implementation's operations. Particle indices of
// the tables count from 0. IParticleGroup publishes no functions.
//
// A reader calls UpdateParticles(node, t) first, then the counts and the per-particle queries;
// an implementation must answer the queries from several threads at once after an update.
#pragma once

#include "platform/host/function_publishing.h"
#include "platform/host/object.h"

class ForceField;
class CollisionObject;

// The numbered interface of a particle object (GetInterface(ULONG)).
constexpr ULONG I_PARTICLEOBJ = 0x10D0;
// Where a particle's position lies on it.
constexpr int PARTCENTER_HEAD = 1;
constexpr int PARTCENTER_CENTER = 2;
constexpr int PARTCENTER_TAIL = 3;

class ParticleObject : public GeomObject {
public:
    virtual void ApplyForceField(ForceField* ff) = 0;
    virtual BOOL ApplyCollisionObject(CollisionObject* co) = 0;
    // Velocities in units per tick, ages and lives in ticks.
    virtual Point3 ParticlePosition(TimeValue t, int i) { return Point3(0, 0, 0); }
    virtual Point3 ParticleVelocity(TimeValue t, int i) { return Point3(0, 0, 0); }
    virtual float ParticleSize(TimeValue t, int i) { return 0.0f; }
    virtual int ParticleCenter(TimeValue t, int i) { return PARTCENTER_CENTER; }
    virtual TimeValue ParticleAge(TimeValue t, int i) { return -1; }
    virtual TimeValue ParticleLife(TimeValue t, int i) { return -1; }
    virtual BOOL HasConstantTopology() { return FALSE; }
};

constexpr Interface_ID PARTICLEOBJECTEXT_INTERFACE(0x66c2429a, 0x38d60a0b);
constexpr Interface_ID PFSYSTEM_INTERFACE(0x74f93d00, 0x1eb34700);
constexpr Interface_ID PARTICLEGROUP_INTERFACE(0x2c712d9f, 0x7bc54cb0);
constexpr Interface_ID PFACTIONLIST_INTERFACE(0x74f93d04, 0x1eb34500);

class IParticleObjectExt : public FPMixinInterface {
public:
    FPInterfaceDesc* GetDesc() override;
    FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) override;

    // Makes the particles of time t on node current.
    virtual void UpdateParticles(INode* node, TimeValue t) = 0;
    virtual int NumParticles() = 0;
    virtual int NumParticlesGenerated() { return NumParticles(); }
    virtual int GetParticleBornIndex(int i) { return 0; }
    virtual INode* GetParticleGroup(int i) { return nullptr; }
    virtual TimeValue GetParticleAgeByIndex(int i) { return -1; }
    virtual TimeValue GetParticleLifeSpanByIndex(int i) { return TIME_PosInfinity; }
    // Pointers into the implementation's storage, valid until the next update; null when the
    // implementation has none.
    virtual Point3* GetParticlePositionByIndex(int i) { return nullptr; }
    // Units per frame.
    virtual Point3* GetParticleSpeedByIndex(int i) { return nullptr; }
    virtual Point3* GetParticleOrientationByIndex(int i) { return nullptr; }
    virtual AngAxis* GetParticleSpinByIndex(int i) { return nullptr; }
    virtual float GetParticleScaleByIndex(int i) { return 1.0f; }
    virtual Point3* GetParticleScaleXYZByIndex(int i) { return nullptr; }
};

// The host's particle-system update type, which IPFSystem::GetUpdateType answers by default.
int GetPFUpdateType();
void SetPFUpdateType(int type);

class IPFSystem : public FPMixinInterface {
public:
    FPInterfaceDesc* GetDesc() override;
    FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) override;

    virtual float GetMultiplier(TimeValue t) = 0;
    virtual int GetBornAllowance() = 0;
    virtual void SetRenderState(bool on) = 0;
    virtual bool IsRenderState() const = 0;
    virtual TimeValue GetIntegrationStep() const = 0;
    virtual int GetUpdateType() const { return GetPFUpdateType(); }
    virtual bool IsRunningScript() const { return false; }
    virtual int NumParticlesSelected() const { return 0; }
};

class IPFActionList : public FPMixinInterface {
public:
    FPInterfaceDesc* GetDesc() override;
    FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) override;

    virtual int GetNumActions() const = 0;
    virtual INode* GetAction(int index) const = 0;
    virtual bool AppendAction(INode* action) = 0;
    virtual bool InsertAction(INode* action, int indexAt) = 0;
    virtual bool RemoveAction(int index) = 0;
    virtual bool HasAction(INode* action, int& index) const = 0;
    virtual bool IsActivated() const = 0;
    virtual void Activate(bool active) = 0;
    virtual int IsActionActive(int index) const = 0;
    virtual void ActivateAction(int index, int active = -1) = 0;
    virtual void GetPViewLocation(int& x, int& y) = 0;
    virtual int GetListWidth() { return 180; }
};

// An interface server: the interfaces an object holds, by index and by id.
class IObject {
public:
    virtual ~IObject();
    virtual int NumInterfaces() const { return 0; }
    virtual BaseInterface* GetInterfaceAt(int i) const { return nullptr; }
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
};

// A particle group: its 29 operations in this fixed order, by kind (getters answer a value or a
// pointer; setters and notifications answer nothing; predicates answer a bool):
//   1 getter, 2 setter, 3 getter, 4 setter, 5 getter, 6 setter, 7 getter, 8 setter, 9 getter,
//   10 getter, 11 the group's IObject server, 12 its validity (Interval&), 13 and 14 setters,
//   15 getter, 16 to 23 predicates, 24 to 26 notifications, 27 and 28 predicates,
//   29 notification.
class IParticleGroup : public FPMixinInterface {
public:
    FPInterfaceDesc* GetDesc() override { return nullptr; }

    virtual INode* GetParticleContainer() const = 0;         // 1
    virtual void SetParticleContainer(INode* container) = 0; // 2
    virtual INode* GetParticleSystem() const = 0;            // 3
    virtual void SetParticleSystem(INode* system) = 0;       // 4
    virtual INode* GetActionList() const = 0;                // 5
    virtual void SetActionList(INode* list) = 0;             // 6
    virtual INode* GetParentGroup() const = 0;               // 7
    virtual void SetParentGroup(INode* group) = 0;           // 8
    virtual int GetParticleCount() const = 0;                // 9
    virtual INode* GetGlobalActionList() const = 0;          // 10
    virtual IObject* GetParticleInterfaceServer() = 0;       // 11
    virtual Interval& GetValidityInterval() = 0;             // 12
    virtual void InvalidateCaches() = 0;                     // 13
    virtual void SetCurrentTime(TimeValue t) = 0;            // 14
    virtual TimeValue GetCurrentTime() const = 0;            // 15
    virtual bool IsActive() const = 0;                       // 16
    virtual bool IsRenderable() const = 0;                   // 17
    virtual bool IsViewportVisible() const = 0;              // 18
    virtual bool IsUpdateEnabled() const = 0;                // 19
    virtual bool IsCacheValid(TimeValue t) const = 0;        // 20
    virtual bool HasSelection() const = 0;                   // 21
    virtual bool IsGlobal() const = 0;                       // 22
    virtual bool IsMarkedForUpdate() const = 0;              // 23
    virtual void NotifyParticlesChanged() = 0;               // 24
    virtual void NotifyActionsChanged() = 0;                 // 25
    virtual void SetUpdateEnabled(bool on) = 0;              // 26
    virtual bool IsEmitterAnimated() const = 0;              // 27
    virtual bool HasPendingUpdate() const = 0;               // 28
    virtual void ClearPendingUpdate() = 0;                   // 29

    // Its own id: the group publishes no functions, so a call answers FPS_NO_SUCH_FUNCTION.
    Interface_ID GetID() override { return PARTICLEGROUP_INTERFACE; }
};
