/*
 * Turns script calls, identified by function number, into calls on particle objects, particle
 * systems and action lists. Each interface has a static table giving its functions' ids, argument
 * types and result types, and a _dispatch_fn whose switch uses the same ids, so a row and its case
 * must change together. Small helpers read the arguments by their stored type, and the answer
 * travels back in an FPValue beside a status code. The update type is a single value for the whole
 * host, which particle systems answer unless they override it.
 */
#include "platform/host/particles.h"

namespace {

int pfUpdateType = 0;

// Stands in for a missing argument block so that the helpers never dereference null. Every such
// call shares it, so nothing may write to it.
FPParams noParams;

FPParams& paramsOf(FPParams* p) {
    return p ? *p : noParams;
}

// Reads an argument as an integer whatever number type the script passed. A float is cut toward
// zero, so 2.9 gives 2 and -2.9 gives -2; a bool gives 1 or 0. Time arguments also come through
// here, and the dispatchers cast the result to TimeValue.
int intArg(FPParams* p, size_t i) {
    const FPValue& v = paramsOf(p).params[i];
    switch (v.type) {
    case TYPE_FLOAT:
        return int(v.f);
    case TYPE_bool:
        return v.b ? 1 : 0;
    default:
        return v.i;
    }
}

// Accepts an integer in place of a bool: 0 is false and any other value, negative ones included,
// is true.
bool boolArg(FPParams* p, size_t i) {
    const FPValue& v = paramsOf(p).params[i];
    return v.type == TYPE_bool ? v.b : v.i != 0;
}

// An argument of another type becomes null instead of being reinterpreted as a pointer, so
// implementations must be ready for a null node.
INode* nodeArg(FPParams* p, size_t i) {
    const FPValue& v = paramsOf(p).params[i];
    return v.type == TYPE_INODE ? v.n : nullptr;
}

// The per-particle queries may answer null, as their defaults do. The result then stays as the
// caller passed it in, and the dispatcher still reports FPS_OK.
void pointResult(FPValue& result, const Point3* p) {
    if (p) {
        result.SetPoint3(*p);
    }
}

using S = FPParamSpec;

// Ids 0 to 11 are the case labels of IParticleObjectExt::_dispatch_fn, and the order of the
// parameters is the order in which that function reads them. GetParticleSpinByIndex has no row, so
// scripts cannot reach it through this table.
FPInterfaceDesc particleExtDesc(
    PARTICLEOBJECTEXT_INTERFACE, u"particles", 0, nullptr, FP_MIXIN,
    {
        {0,
         u"updateParticles",
         0,
         TYPE_VOID,
         0,
         {S{u"node", 0, TYPE_INODE}, S{u"time", 0, TYPE_TIMEVALUE}}},
        {1, u"numParticles", 0, TYPE_INT, 0, {}},
        {2, u"numParticlesGenerated", 0, TYPE_INT, 0, {}},
        {3, u"getParticleBornIndex", 0, TYPE_INT, 0, {S{u"index", 0, TYPE_INT}}},
        {4, u"getParticleGroup", 0, TYPE_INODE, 0, {S{u"index", 0, TYPE_INT}}},
        {5, u"getParticleAge", 0, TYPE_TIMEVALUE, 0, {S{u"index", 0, TYPE_INT}}},
        {6, u"getParticleLifeSpan", 0, TYPE_TIMEVALUE, 0, {S{u"index", 0, TYPE_INT}}},
        {7, u"getParticlePosition", 0, TYPE_POINT3_BV, 0, {S{u"index", 0, TYPE_INT}}},
        {8, u"getParticleSpeed", 0, TYPE_POINT3_BV, 0, {S{u"index", 0, TYPE_INT}}},
        {9, u"getParticleOrientation", 0, TYPE_POINT3_BV, 0, {S{u"index", 0, TYPE_INT}}},
        {10, u"getParticleScale", 0, TYPE_FLOAT, 0, {S{u"index", 0, TYPE_INT}}},
        {11, u"getParticleScaleXYZ", 0, TYPE_POINT3_BV, 0, {S{u"index", 0, TYPE_INT}}},
    });

// IsRunningScript and NumParticlesSelected are left out of the table and can be called from C++
// only.
FPInterfaceDesc
    pfSystemDesc(PFSYSTEM_INTERFACE, u"pfSystem", 0, nullptr, FP_MIXIN,
                 {
                     {0, u"getMultiplier", 0, TYPE_FLOAT, 0, {S{u"time", 0, TYPE_TIMEVALUE}}},
                     {1, u"getBornAllowance", 0, TYPE_INT, 0, {}},
                     {2, u"setRenderState", 0, TYPE_VOID, 0, {S{u"on", 0, TYPE_bool}}},
                     {3, u"isRenderState", 0, TYPE_bool, 0, {}},
                     {4, u"getIntegrationStep", 0, TYPE_TIMEVALUE, 0, {}},
                     {5, u"getUpdateType", 0, TYPE_INT, 0, {}},
                 });

// insertAction takes the node first and the index second, matching arguments 0 and 1 in the
// dispatcher. isActionActive and activateAction carry the state as an integer, unlike isActivated
// and activate, which use a bool.
FPInterfaceDesc
    pfActionListDesc(PFACTIONLIST_INTERFACE, u"pfActionList", 0, nullptr, FP_MIXIN,
                     {
                         {0, u"numActions", 0, TYPE_INT, 0, {}},
                         {1, u"getAction", 0, TYPE_INODE, 0, {S{u"index", 0, TYPE_INT}}},
                         {2, u"appendAction", 0, TYPE_bool, 0, {S{u"action", 0, TYPE_INODE}}},
                         {3,
                          u"insertAction",
                          0,
                          TYPE_bool,
                          0,
                          {S{u"action", 0, TYPE_INODE}, S{u"index", 0, TYPE_INT}}},
                         {4, u"removeAction", 0, TYPE_bool, 0, {S{u"index", 0, TYPE_INT}}},
                         {5, u"hasAction", 0, TYPE_bool, 0, {S{u"action", 0, TYPE_INODE}}},
                         {6, u"isActivated", 0, TYPE_bool, 0, {}},
                         {7, u"activate", 0, TYPE_VOID, 0, {S{u"on", 0, TYPE_bool}}},
                         {8, u"isActionActive", 0, TYPE_INT, 0, {S{u"index", 0, TYPE_INT}}},
                         {9,
                          u"activateAction",
                          0,
                          TYPE_VOID,
                          0,
                          {S{u"index", 0, TYPE_INT}, S{u"state", 0, TYPE_INT}}},
                         {10, u"getListWidth", 0, TYPE_INT, 0, {}},
                     });

} // namespace

int GetPFUpdateType() {
    return pfUpdateType;
}

void SetPFUpdateType(int type) {
    pfUpdateType = type;
}

// Defined out of line so that the interface has one file that holds its destructor.
IObject::~IObject() = default;

FPInterfaceDesc* IParticleObjectExt::GetDesc() {
    return &particleExtDesc;
}

// The parameter t is not used: the update time is the script's own second argument. Void functions
// and unknown ids leave result untouched, and an unknown id is told apart by its status. For
// example, id 5 with argument 3 calls GetParticleAgeByIndex(3) and stores the answer as a time.
// Index ranges are left to the implementation.
FPStatus IParticleObjectExt::_dispatch_fn(FunctionID fid, TimeValue t, FPValue& result,
                                          FPParams* p) {
    switch (fid) {
    case 0:
        UpdateParticles(nodeArg(p, 0), TimeValue(intArg(p, 1)));
        break;
    case 1:
        result.SetInt(NumParticles());
        break;
    case 2:
        result.SetInt(NumParticlesGenerated());
        break;
    case 3:
        result.SetInt(GetParticleBornIndex(intArg(p, 0)));
        break;
    case 4:
        result.SetNode(GetParticleGroup(intArg(p, 0)));
        break;
    case 5:
        result.SetTime(GetParticleAgeByIndex(intArg(p, 0)));
        break;
    case 6:
        result.SetTime(GetParticleLifeSpanByIndex(intArg(p, 0)));
        break;
    case 7:
        pointResult(result, GetParticlePositionByIndex(intArg(p, 0)));
        break;
    case 8:
        pointResult(result, GetParticleSpeedByIndex(intArg(p, 0)));
        break;
    case 9:
        pointResult(result, GetParticleOrientationByIndex(intArg(p, 0)));
        break;
    case 10:
        result.SetFloat(GetParticleScaleByIndex(intArg(p, 0)));
        break;
    case 11:
        pointResult(result, GetParticleScaleXYZByIndex(intArg(p, 0)));
        break;
    default:
        return FPS_NO_SUCH_FUNCTION;
    }
    return FPS_OK;
}

FPInterfaceDesc* IPFSystem::GetDesc() {
    return &pfSystemDesc;
}

// As with the particle table, the time for getMultiplier comes from argument 0 and not from t.
FPStatus IPFSystem::_dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) {
    switch (fid) {
    case 0:
        result.SetFloat(GetMultiplier(TimeValue(intArg(p, 0))));
        break;
    case 1:
        result.SetInt(GetBornAllowance());
        break;
    case 2:
        SetRenderState(boolArg(p, 0));
        break;
    case 3:
        result.Setbool(IsRenderState());
        break;
    case 4:
        result.SetTime(GetIntegrationStep());
        break;
    case 5:
        // Goes through the virtual call, so a system that overrides GetUpdateType answers its own
        // value instead of the host's.
        result.SetInt(GetUpdateType());
        break;
    default:
        return FPS_NO_SUCH_FUNCTION;
    }
    return FPS_OK;
}

FPInterfaceDesc* IPFActionList::GetDesc() {
    return &pfActionListDesc;
}

FPStatus IPFActionList::_dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) {
    // Receives the position HasAction reports through its reference parameter. The script gets the
    // bool alone, and the position is dropped.
    int index = -1;
    switch (fid) {
    case 0:
        result.SetInt(GetNumActions());
        break;
    case 1:
        result.SetNode(GetAction(intArg(p, 0)));
        break;
    case 2:
        result.Setbool(AppendAction(nodeArg(p, 0)));
        break;
    case 3:
        result.Setbool(InsertAction(nodeArg(p, 0), intArg(p, 1)));
        break;
    case 4:
        result.Setbool(RemoveAction(intArg(p, 0)));
        break;
    case 5:
        result.Setbool(HasAction(nodeArg(p, 0), index));
        break;
    case 6:
        result.Setbool(IsActivated());
        break;
    case 7:
        Activate(boolArg(p, 0));
        break;
    case 8:
        result.SetInt(IsActionActive(intArg(p, 0)));
        break;
    case 9:
        // Both arguments are passed explicitly, so the default of -1 declared for the state does
        // not apply to script calls.
        ActivateAction(intArg(p, 0), intArg(p, 1));
        break;
    case 10:
        result.SetInt(GetListWidth());
        break;
    default:
        return FPS_NO_SUCH_FUNCTION;
    }
    return FPS_OK;
}
