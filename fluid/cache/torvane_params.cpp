/*
 * Supplies the empty default for string reads and routes each wide-name call through a temporary
 * UTF-8 copy to the virtual narrow overload.
 */
#include "fluid/cache/torvane_params.h"

#include "fluid/util/trn_string.h"

using TRNUtils::TrnString;

TrnString& TorvaneParams::getString(TrnString& out, const char*, double, int) {
    // Clears what a reused string held before, whereas the default getPoint3 leaves its output
    // untouched.
    out.assign("");
    return out;
}

namespace {

// The UTF-8 form of a wide name on the heap (names of any length); null stays null.
struct NarrowName {
    // The flag keeps a null name distinct from an empty one, since both give an empty text.
    explicit NarrowName(const MCHAR* wide) : text(wide ? wide : u""), null(wide == nullptr) {}
    const char* get() const { return null ? nullptr : text.c_str(); }
    TrnString text;
    bool null;
};

} // namespace

int TorvaneParamsNarrow::getInt(const MCHAR* name, double t, int index) {
    // The temporary lives until the narrow call returns, so an override must not keep the name
    // pointer.
    return getInt(NarrowName(name).get(), t, index);
}
float TorvaneParamsNarrow::getFloat(const MCHAR* name, double t, int index) {
    return getFloat(NarrowName(name).get(), t, index);
}
float* TorvaneParamsNarrow::getPoint3(float out[3], const MCHAR* name, double t, int index) {
    return getPoint3(out, NarrowName(name).get(), t, index);
}
Texmap* TorvaneParamsNarrow::getTexmap(const MCHAR* name, double t, int index) {
    return getTexmap(NarrowName(name).get(), t, index);
}
INode* TorvaneParamsNarrow::getNode(const MCHAR* name, double t, int index) {
    return getNode(NarrowName(name).get(), t, index);
}
int TorvaneParamsNarrow::count(const MCHAR* name) {
    return count(NarrowName(name).get());
}
