/*
 * Folds both zeros and NaNs to +0 before hashing raw bytes, since equal keys with different bits
 * would otherwise miss each other's entry.
 */
#include "scene/alembic/time_interval_hash_map.h"

#include "scene/lang/farmhash64.h"

namespace KUtils {

uint32_t TimeIntervalHash::operator()(const TimeInterval& key) const noexcept {
    const double time = (key.time == 0.0 || std::isnan(key.time)) ? 0.0 : key.time;
    const float interval = (key.interval == 0.0f || std::isnan(key.interval)) ? 0.0f : key.interval;
    return uint32_t(hashString64(&time, sizeof time) ^ hashString64(&interval, sizeof interval));
}

} // namespace KUtils
