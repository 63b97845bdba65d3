// In-memory buffers of the colour integer, float and half pixel types.
#include "texture/buffers/mip_map_buffer_impl.h"
#include "texture/buffers/reduced_copy.h"

namespace KUtils {

KOVA_TEXTURE_MEMORY_BUFFER(RGB32Bmp, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB32BmpSigned, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB24Bmp, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB24BmpMaya, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB24BmpSigned, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB24BmpMayaSigned, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB64Bmp, )
KOVA_TEXTURE_MEMORY_BUFFER(RGB64BmpSigned, )
KOVA_TEXTURE_MEMORY_BUFFER(AColorBmp, )
KOVA_TEXTURE_MEMORY_BUFFER(HalfBmp, )

} // namespace KUtils
