#include "shader/osl/engine/attribute_names.h"

namespace KovaOSL {

const AttributeNames& attributeNames() {
    static const AttributeNames names;
    return names;
}

// Made while the module loads, as the services expect them to be.
[[maybe_unused]] static const AttributeNames& kMadeAtLoad = attributeNames();

} // namespace KovaOSL
