// MCAccessor: keeps a rollout's face parameter and a set of per-channel parameters in step. An
// int selector picks the channel; choosing a channel copies its parameter into the face, editing
// the face copies it into the chosen channel's parameter (the value, or the controller of an
// animated one). Accessors chain: the next one always runs after this one.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"
#include "platform/host/paramblock.h"

class MCAccessor : public PBAccessor {
public:
    MCAccessor(const char* selector, const char* face, std::initializer_list<const char*> channels,
               int firstValue, int blockIndex, int mapId, MCAccessor* next = nullptr);

    void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) override;

    TRNUtils::TrnString selectorName;
    TRNUtils::TrnString faceName;
    TRNUtils::TrnArray<TRNUtils::TrnString> channelNames;
    int32_t firstValue;
    int32_t blockIndex; // which of the owner's parameter blocks
    int32_t mapId;      // the rollout redrawn after a copy
    MCAccessor* next;
};
