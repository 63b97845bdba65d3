/*
 * Resets a TexelConverter's fields before binding, so that rebinding to null leaves no earlier
 * inverse or table behind and decoding disabled.
 */
#include "texture/texels/texel_converter.h"

namespace KUtils {

const GammaLookupTable* TexelConverter::bind(GammaConverter* converter, int kind) {
    forward = converter;
    inverse = nullptr;
    lookupTable = nullptr;
    enabled = 0;
    if (!converter) {
        return nullptr;
    }
    inverse = converter->getInverse();
    lookupTable = converter->getLookupTable(kind);
    enabled = 1;
    return lookupTable;
}

} // namespace KUtils
