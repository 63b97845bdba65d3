/*
 * Builds a node's render flags and multipliers by starting from the defaults and changing only
 * what a host setting or a user property states. Both readers report a missing value through their
 * result and leave the output alone, so an absent or unparsable property keeps its default. A null
 * node yields the plain defaults.
 */
#include "fluid/render/node_properties.h"

#include "platform/host/inode.h"
#include "platform/host/mstr.h"

#include <clocale>
#include <cstdlib>
#include <string>

namespace TrnRender {

namespace {

bool readBool(INode* node, const char* name, bool& out) {
    BOOL b = FALSE;
    if (!node->GetUserPropBool(KovaHost::toMSTR(name), b)) {
        return false;
    }
    out = b != FALSE;
    return true;
}

// The value text as a decimal number whatever the process's locale; a comma counts as the
// decimal point, as users type it.
bool readFloat(INode* node, const char* name, float& out) {
    MSTR text;
    if (!node->GetUserPropString(KovaHost::toMSTR(name), text)) {
        return false;
    }
    std::string s = KovaHost::toUtf8(text);
    for (char& c : s) {
        if (c == ',') {
            c = '.';
        }
    }
    const char* begin = s.c_str();
    char* end = nullptr;
    // strtod follows the current locale, which may expect a decimal comma. uselocale switches this
    // thread only, and the old locale must be back in place before the temporary one is freed.
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    locale_t old = uselocale(c);
    const double v = std::strtod(begin, &end);
    uselocale(old);
    freelocale(c);
    // An end still at begin means no number was found, as with "soon". Text after a number is
    // ignored, so "2,25x" gives 2.25.
    if (end == begin) {
        return false;
    }
    out = float(v);
    return true;
}

void setBit(uint32_t& flags, uint32_t bit, bool on) {
    flags = on ? (flags | bit) : (flags & ~bit);
}

} // namespace

NodeProperties readNodeProperties(INode* node) {
    NodeProperties p;
    if (!node) {
        return p;
    }
    if (!node->GetPrimaryVisibility()) {
        p.flags |= kObjNotCamera;
    }
    bool b = false;
    if (readBool(node, kPropGIGenerate, b)) {
        setBit(p.flags, kObjGIGenerate, b);
    }
    if (readBool(node, kPropGIReceive, b)) {
        setBit(p.flags, kObjGIReceive, b);
    }
    readFloat(node, kPropGIMultiplier, p.giMultiplier);
    readFloat(node, kPropGIGenerateMultiplier, p.giGenerateMultiplier);
    if (!node->CastShadows()) {
        p.flags |= kObjNoShadows;
    }
    if (readBool(node, kPropCausticsGenerate, b)) {
        setBit(p.flags, kObjCausticsGenerate, b);
    }
    if (readBool(node, kPropCausticsReceive, b)) {
        setBit(p.flags, kObjCausticsReceive, b);
    }
    // The property says visible but the bit says hidden, hence the inverted value: 0 sets 0x40 and
    // turns the default 0x1B into 0x5B. The next two properties work the same way.
    if (readBool(node, kPropVisibleToReflections, b)) {
        setBit(p.flags, kObjNotReflections, !b);
    }
    if (readBool(node, kPropVisibleToRefractions, b)) {
        setBit(p.flags, kObjNotRefractions, !b);
    }
    if (readBool(node, kPropVisibleToGI, b)) {
        setBit(p.flags, kObjNotGI, !b);
    }
    readFloat(node, kPropCausticsMultiplier, p.causticsMultiplier);
    return p;
}

} // namespace TrnRender
