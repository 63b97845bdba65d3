// File-backed buffers of tiled OpenEXR textures.
#include "texture/buffers/mip_map_buffer_impl.h"

namespace KUtils {

KOVA_TEXTURE_EXR_BUFFER(AColorBmp, )
KOVA_TEXTURE_EXR_BUFFER(HalfBmp, )
KOVA_TEXTURE_EXR_BUFFER(MonoFPBmp, )
KOVA_TEXTURE_EXR_BUFFER(MonoFPBmpMaya, )
KOVA_TEXTURE_EXR_BUFFER(MonoHalfBmp, )
KOVA_TEXTURE_EXR_BUFFER(MonoHalfBmpMaya, )

} // namespace KUtils
