// Parameter-block descriptors built at run time for a shader's tweaks, the run-time block ids,
// and the two static tweak blocks kept for scenes of the earlier slot scheme.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"
#include "shader/framework/tweak.h"

#include <cstdint>
#include <random>
#include <vector>

namespace KovaShader {

// The used run-time block ids: bit i stands for id i + 8.
class BlockIdSet {
public:
    static constexpr int kFirstId = 8;
    static constexpr int kIdCount = 32752;
    BlockIdSet();
    bool isUsed(int id) const;
    void clear();
    // A random free id in 8 ... 32759, marked used; 0 when every id is in use.
    BlockID take();
    void release(int id);
    int usedCount() const { return used_; }

private:
    std::vector<bool> bits_;
    std::minstd_rand generator_;
    int used_ = 0;
};

// The process-wide set the material and the map share.
BlockIdSet& runtimeBlockIds();

class DynamicPB2Desc {
public:
    // The descriptor is made here and never deleted by the builder.
    DynamicPB2Desc(BlockID blockId, const MCHAR* internalName, ClassDesc2* classDesc, int flags,
                   ParamID firstParamId, int firstControlId);

    void addParam(const MCHAR* internalName, int type, int flags, int tableSize = 0);
    // The sub-texture number n, or currentId for a negative n.
    void setSubTexNo(int n);
    // The p_ui entry that suits currentType, its controls from nextControlId.
    void addUI(float scale, int fileHint);
    void nextParam();
    void attachClassDesc();

    static BlockID newBlockId(BlockIdSet& set) { return set.take(); }
    static void releaseBlockId(BlockIdSet& set, int id) { set.release(id); }

    ParamBlockDesc2* desc;
    ClassDesc2* classDesc;
    ParamID currentId;
    int currentType = 255;
    int nextControlId;
};

// Declares tweak k's value parameter (id 2k) and its companion map (2k + 1).
void addTweakParams(DynamicPB2Desc& builder, const OSLTweak& tweak, int k);

// The internal names: the static block's, and the run-time block's (the reverse).
const MCHAR* staticTweakBlockName(bool material);
const MCHAR* runtimeTweakBlockName(bool material);

// The static block (id 1) of 24 slots of nine parameters, registered with cd.
ParamBlockDesc2* declareStaticTweakBlock(ClassDesc2* cd, bool material);

} // namespace KovaShader
