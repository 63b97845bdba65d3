/*
 * Walks from an object up through its parents until a memo entry or a value other than -1 settles
 * the answer; past the top it stays 1. The memo is keyed by full name alone, without the selector,
 * so one memo can serve only one sample time.
 */
#include "scene/alembic/visibility.h"

#include <vector>

namespace KUtils {

int32_t getInheritedVisibility(const Alembic::Abc::IObject& object,
                               const Alembic::Abc::ISampleSelector& selector,
                               StringHashMap<int32_t>* memo, bool useMemo) {
    const bool memoised = useMemo && memo;
    std::vector<Alembic::Abc::IObject> undecided;
    int32_t result = 1;
    for (Alembic::Abc::IObject o = object; o.valid(); o = o.getParent()) {
        if (memoised) {
            if (const int32_t* known = memo->lookup(o.getFullName().c_str())) {
                result = *known;
                break;
            }
        }
        const auto visible = Alembic::AbcGeom::GetVisibilityProperty(o);
        if (visible.valid() && visible.getNumSamples() > 0) {
            const int8_t v = visible.getValue(selector);
            if (v != -1) {
                // The deciding object is stored as well, so later walks from its children stop
                // here.
                undecided.push_back(o);
                result = v;
                break;
            }
        }
        undecided.push_back(o);
    }
    if (memoised) {
        for (const auto& o : undecided) {
            memo->insert(o.getFullName().c_str(), result);
        }
    }
    return result;
}

} // namespace KUtils
