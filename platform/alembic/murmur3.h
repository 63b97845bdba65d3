// MurmurHash3 x64 128: the sample keys of Ogawa archives are this hash (seed 0) of the bytes
// after the key.
#pragma once

#include "platform/alembic/util.h"

namespace Alembic::Util {

Digest murmur3_x64_128(const void* data, size_t size, uint64_t seed = 0);

} // namespace Alembic::Util
