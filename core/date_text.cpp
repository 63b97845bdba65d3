/*
 * Turns a time value into text in two steps: localTime breaks it down in the process's zone, then
 * the matching fields function prints it. formatDate and formatTime check the size first, so that
 * buffer[0] exists when a failed conversion stores the empty text.
 */
#include "core/date_text.h"

#include <cstdio>
#include <limits>

namespace KUtils {

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What snprintf wrote: its result cut to the buffer.
int written(int n, int size) {
    if (n < 0) {
        return 0;
    }
    // snprintf answers the length of the uncut text. "2020/Apr/28" in a buffer of 5 gives 11, of
    // which 4 characters were written.
    return n < size ? n : size - 1;
}

bool localTime(int64_t time, std::tm& out) {
    // Checked before the cast, since a narrower time_t would turn the value into a different date.
    if (time < std::numeric_limits<time_t>::min() || time > std::numeric_limits<time_t>::max()) {
        return false;
    }
    const time_t t = time_t(time);
    return localtime_r(&t, &out) != nullptr;
}

} // namespace

int formatDateFields(char* buffer, int size, const std::tm& fields) {
    if (size <= 0) {
        return 0;
    }
    int month = fields.tm_mon;
    // Keeps the index inside kMonths: -1 prints Jan and 12 prints Dec.
    month = month < 0 ? 0 : (month > 11 ? 11 : month);
    // The year is computed in 64 bits: tm_year + 1900 can pass INT_MAX.
    const int n = std::snprintf(buffer, size_t(size), "%lld/%s/%i",
                                static_cast<long long>(fields.tm_year) + 1900, kMonths[month],
                                fields.tm_mday);
    return written(n, size);
}

int formatTimeFields(char* buffer, int size, const std::tm& fields) {
    if (size <= 0) {
        return 0;
    }
    const int n = std::snprintf(buffer, size_t(size), "%02i:%02i:%02i", fields.tm_hour,
                                fields.tm_min, fields.tm_sec);
    return written(n, size);
}

int formatDate(char* buffer, int size, int64_t time) {
    if (size <= 0) {
        return 0;
    }
    std::tm fields{};
    if (!localTime(time, fields)) {
        buffer[0] = 0;
        return 0;
    }
    return formatDateFields(buffer, size, fields);
}

int formatTime(char* buffer, int size, int64_t time) {
    if (size <= 0) {
        return 0;
    }
    std::tm fields{};
    if (!localTime(time, fields)) {
        buffer[0] = 0;
        return 0;
    }
    return formatTimeFields(buffer, size, fields);
}

} // namespace KUtils
