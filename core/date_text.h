// Date and time texts of log lines: "2020/Apr/28" and "09:05:31" of a time value in the
// process's local time zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace KUtils {

// The date "%i/%s/%i" (year, English month abbreviation, day of the month) of a time value in
// seconds since 1970. Writes at most size - 1 characters and always terminates (nothing for
// size <= 0); answers the characters written. An empty text and 0 when the local-time
// conversion fails.
int formatDate(char* buffer, int size, int64_t time);
// The time "%02i:%02i:%02i" (hours, minutes, seconds); otherwise as formatDate.
int formatTime(char* buffer, int size, int64_t time);

// The formatting steps over a broken-down time; a month outside 0..11 is clamped into it.
int formatDateFields(char* buffer, int size, const std::tm& fields);
int formatTimeFields(char* buffer, int size, const std::tm& fields);

} // namespace KUtils
