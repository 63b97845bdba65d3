// The host's own classes: the "Dummy" helper (no geometry) that serves nodes without an object
// of their own and group heads, and the host material.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/object.h"

#include <vector>

namespace KovaHost {

constexpr Class_ID DUMMY_CLASS_ID(0x4B564800, 0x00000002);

class DummyObject : public HelperObject {
public:
    Class_ID ClassID() override { return DUMMY_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Dummy"; }
    RefTargetHandle Clone(RemapDir& remap) override;
};

// The descriptors of the host's own classes, registered first in the class directory.
const std::vector<ClassDesc*>& builtinClassDescs();

} // namespace KovaHost
