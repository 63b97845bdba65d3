#include "fluid/cache/trilinear.h"

#include "fluid/cache/vdb_access.h"

namespace {

bool takesPart(const ChannelSlot& s, const int32_t size[3]) {
    if (!s.present || !s.data) {
        return false;
    }
    const ChannelData& d = *s.data;
    if (d.size[0] != size[0] || d.size[1] != size[1] || d.size[2] != size[2]) {
        return false;
    }
    return d.external || d.values.count >= d.cellCount();
}

bool bit(uint32_t mask, int32_t i) {
    return (mask >> (uint32_t(i) & 31u)) & 1u;
}

float cornerSum(const ChannelData& d, const int64_t index[8], const int32_t lower[3],
                const float w[8]) {
    if (d.external) {
        return CacheIO::sumVDBcube2x2(d.gridHandle, d.gridId, lower, w);
    }
    const float* v = d.values.data;
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        sum += w[k] * v[index[k]];
    }
    return sum;
}

} // namespace

void sampleChannelsTrilinear(const ChannelSlot* slots, const float point[3], float* values,
                             int32_t count, uint32_t plainMask, uint32_t weightedMask,
                             int32_t weightSlot) {
    const ChannelData* first = nullptr;
    for (int32_t i = 0; i < count && !first; ++i) {
        if (slots[i].present && slots[i].data) {
            first = slots[i].data;
        }
    }
    if (!first) {
        return;
    }
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    if (size[0] <= 0 || size[1] <= 0 || size[2] <= 0) {
        return;
    }
    int32_t lower[3];
    int32_t upper[3];
    float f[3];
    const bool inside = point[0] >= 0.0f && point[0] < float(size[0] - 1) && point[1] >= 0.0f &&
                        point[1] < float(size[1] - 1) && point[2] >= 0.0f &&
                        point[2] < float(size[2] - 1);
    for (int a = 0; a < 3; ++a) {
        float p = point[a];
        if (!inside) {
            // Written so that NaN clamps to 0.
            p = p > 0.0f ? p : 0.0f;
            p = p < float(size[a] - 1) ? p : float(size[a] - 1);
        }
        lower[a] = int32_t(p);
        if (lower[a] > size[a] - 1) {
            lower[a] = size[a] - 1;
        }
        upper[a] = lower[a] < size[a] - 1 ? lower[a] + 1 : lower[a];
        f[a] = p - float(lower[a]);
    }
    float w[8];
    int64_t index[8];
    for (int k = 0; k < 8; ++k) {
        const int32_t x = (k & 1) ? upper[0] : lower[0];
        const int32_t y = (k & 2) ? upper[1] : lower[1];
        const int32_t z = (k & 4) ? upper[2] : lower[2];
        w[k] = ((k & 1) ? f[0] : 1.0f - f[0]) * ((k & 2) ? f[1] : 1.0f - f[1]) *
               ((k & 4) ? f[2] : 1.0f - f[2]);
        index[k] = (int64_t(z) * size[1] + y) * size[0] + x;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (bit(plainMask, i) && takesPart(slots[i], size)) {
            values[i] = cornerSum(*slots[i].data, index, lower, w);
        }
    }
    if (weightedMask == 0) {
        return;
    }
    const bool density =
        weightSlot >= 0 && weightSlot < count && takesPart(slots[weightSlot], size);
    if (!density) {
        for (int32_t i = 0; i < count; ++i) {
            if (bit(weightedMask, i) && takesPart(slots[i], size)) {
                values[i] = cornerSum(*slots[i].data, index, lower, w);
            }
        }
        return;
    }
    const ChannelData& d = *slots[weightSlot].data;
    float weighted[8];
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        weighted[k] = w[k] * d.valueAt(index[k]);
        sum += weighted[k];
    }
    if (sum > 1e-6f) {
        const float inverse = 1.0f / sum;
        for (int32_t i = 0; i < count; ++i) {
            if (bit(weightedMask, i) && takesPart(slots[i], size)) {
                values[i] = cornerSum(*slots[i].data, index, lower, weighted) * inverse;
            }
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            if (bit(weightedMask, i)) {
                values[i] = 0.0f;
            }
        }
    }
}
