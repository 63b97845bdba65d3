// The tiled level images of the 18 pixel types a tiled file can hold (not RGBE).
#include "texture/texels/tiled_level.h"

namespace KUtils {

// Explicit instantiation compiles every member of the four templates, used or not, so a pixel type
// listed below must support all the texel calls they make. The in-place transfer is the exception:
// a constexpr condition discards it for types other than the three float-valued ones.
#define KOVA_TILED_LEVEL(T)                                                                        \
    template class CTextureTile<T>;                                                                \
    template class TiledArray2D<T>;                                                                \
    template class MipMapTiledArray2D<T>;                                                          \
    template class TiledAccess<T>;

// List each type once, since a program may hold only one explicit instantiation definition of a
// specialisation.
KOVA_TILED_LEVEL(RGB32Bmp)
KOVA_TILED_LEVEL(RGB32BmpSigned)
KOVA_TILED_LEVEL(RGB24Bmp)
KOVA_TILED_LEVEL(RGB24BmpMaya)
KOVA_TILED_LEVEL(RGB24BmpSigned)
KOVA_TILED_LEVEL(RGB24BmpMayaSigned)
KOVA_TILED_LEVEL(RGB64Bmp)
KOVA_TILED_LEVEL(RGB64BmpSigned)
KOVA_TILED_LEVEL(AColorBmp)
KOVA_TILED_LEVEL(HalfBmp)
KOVA_TILED_LEVEL(MonoFPBmp)
KOVA_TILED_LEVEL(MonoFPBmpMaya)
KOVA_TILED_LEVEL(MonoHalfBmp)
KOVA_TILED_LEVEL(MonoHalfBmpMaya)
KOVA_TILED_LEVEL(MonoU8Bmp)
KOVA_TILED_LEVEL(MonoU8BmpMaya)
KOVA_TILED_LEVEL(MonoS8Bmp)
KOVA_TILED_LEVEL(MonoS8BmpMaya)

#undef KOVA_TILED_LEVEL

} // namespace KUtils
