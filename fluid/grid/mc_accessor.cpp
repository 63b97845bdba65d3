/*
 * Copies values between parameters of one block when its selector or its face is set. Set looks
 * the stored names up in the block's descriptor on each call, so an accessor can be built before
 * its parameters are declared. It turns the selector's value into a position in channelNames,
 * copies in the direction that id calls for, then hands the same arguments down the chain.
 */
#include "fluid/grid/mc_accessor.h"

#include "fluid/grid/param_utils.h"
#include "platform/host/mstr.h"

using TRNUtils::TrnString;

namespace {

ParamID idOf(ParamBlockDesc2* desc, const TrnString& name) {
    const MSTR wide = KovaHost::toMSTR(name.c_str());
    const int index = desc->NameToIndex(wide.data());
    return index >= 0 && index < desc->Count() ? desc->IndextoID(index) : -1;
}

void redraw(IParamBlock2* block, int mapId) {
    if (IParamMap2* map = block->GetMap(MapID(mapId))) {
        map->Invalidate();
    }
}

} // namespace

MCAccessor::MCAccessor(const char* selector, const char* face,
                       std::initializer_list<const char*> channels, int first, int block, int map,
                       MCAccessor* nextAccessor)
    : selectorName(selector), faceName(face), firstValue(first), blockIndex(block), mapId(map),
      next(nextAccessor) {
    for (const char* c : channels) {
        channelNames.append(TrnString(c));
    }
}

void MCAccessor::Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) {
    // 1.
    IParamBlock2* block = objectParamBlock(owner, blockIndex);
    ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
    if (desc) {
        // 2.
        const ParamID selectorId = idOf(desc, selectorName);
        const ParamID faceId = idOf(desc, faceName);
        // 3.
        const int n = channelNames.size();
        // The 64-bit sum cannot overflow near INT_MAX. An empty channel list gives last =
        // firstValue - 1, so nothing is in range.
        const int64_t last = int64_t(firstValue) + n - 1;
        int64_t l = selectorId >= 0 ? block->GetInt(selectorId, 0) : int64_t(last) + 1;
        if (selectorId >= 0) {
            // With a value list the position counts, not the value: for 1, 2, 101, 10, 100 and
            // firstValue 0, a selector of 100 gives l = 4. A repeated value takes its first
            // position.
            const std::vector<int>& values = desc->GetParamDef(selectorId).vals;
            if (!values.empty()) {
                const int selected = int(l);
                l = last + 1;
                for (int k = 0; k < int(values.size()); ++k) {
                    if (values[size_t(k)] == selected) {
                        l = int64_t(firstValue) + k;
                        break;
                    }
                }
            }
        }
        const bool inRange = l >= firstValue && l <= last;
        const ParamID channelId =
            inRange ? idOf(desc, channelNames[int(l - firstValue)]) : ParamID(-1);
        // 4. and 5.
        if (inRange && channelId >= 0 && faceId >= 0) {
            if (id == faceId) {
                // The copy reads the block, not v, so the block must already hold the edited value
                // here.
                block->Assign(channelId, block, faceId);
                redraw(block, mapId);
            } else if (id == selectorId) {
                block->Assign(faceId, block, channelId);
                redraw(block, mapId);
            }
        }
    }
    // 6.
    if (next) {
        next->Set(v, owner, id, tabIndex, t);
    }
}
