// Parameter blocks: a block is a reference target that an object holds as one of its references.
#pragma once

#include "platform/host/ref.h"

class IParamBlock2 : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override { return PARAMETER_BLOCK2_CLASS_ID; }
};
