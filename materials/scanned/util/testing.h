// Test controls of the scanned module's utility library: the clock of the log's time stamps.
#pragma once

namespace KovaScan::testing {

// A local time as the log's time stamp prints it.
struct LogTime {
    int year;  // e.g. 2020
    int month; // 1 .. 12
    int day;   // 1 .. 31
    int hour;
    int minute;
    int second;
    int millisecond;
};
using LogClock = LogTime (*)();

// Replaces the local time the log reads (null: the system's). Set it before threads log.
void setLogClock(LogClock clock);

} // namespace KovaScan::testing
