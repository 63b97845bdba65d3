// The volume-grid module's diagnostic sink. Lines follow the module's prefixes: "[ERROR] ",
// "[WARNING] ", "[INFO] ", and "#" for debug traces. In the start state (no log file, no date
// prefix, no echo) only '#' lines become visible, on the debugger output.
//
// Every call runs under one process-wide lock, so lines of different threads never interleave.
#pragma once

namespace TRNUtils {

// Formats one line. With a log file set, the line is appended to it (the file is opened and
// closed for each call; a file that cannot be opened is skipped); with the date prefix on,
// "[2020/Apr/28|09:05:31] " of the os clock's local time goes before it in the file and on
// standard output; with echo on, the line also goes to standard output. A format beginning with
// '#' is also sent, cut to 1023 characters, to the debugger output. A null format does nothing.
// The format is the caller's own text: outside text goes through "%s".
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Switches the module never changes; for tests and the kova tool. The path keeps at most 511
// bytes; null or "" means no log file.
void setLogFile(const char* path);
void setLogDatePrefix(bool on);
void setLogEcho(bool on);

} // namespace TRNUtils
