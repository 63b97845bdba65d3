// In-memory buffers of the RGBE and one-channel pixel types.
#include "texture/buffers/mip_map_buffer_impl.h"
#include "texture/buffers/reduced_copy.h"

namespace KUtils {

KOVA_TEXTURE_MEMORY_BUFFER(RGBE32Bmp<0>, )
KOVA_TEXTURE_MEMORY_BUFFER(RGBE32Bmp<1>, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoFPBmp, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoFPBmpMaya, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoHalfBmp, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoHalfBmpMaya, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoU8Bmp, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoU8BmpMaya, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoS8Bmp, )
KOVA_TEXTURE_MEMORY_BUFFER(MonoS8BmpMaya, )

} // namespace KUtils
