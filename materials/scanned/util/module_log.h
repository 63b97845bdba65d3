// The scanned-material module's log: one plain-text file, one formatted line per call, each
// line (once time stamps are on) prefixed with the local time. The file is opened for append,
// written and closed again for every line, so that it is complete up to the last line however
// the process ends. Every failure is silent: a line that cannot be written is lost.
#pragma once

#include <string>

namespace KovaScan {

// Appends the printf-formatted text to the log file; the text carries its own line end. A null
// format, or no file set, writes nothing. Lines of different threads never mix.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the module's attach does with its log: the path becomes `path`, the file is created
// empty, the line "start D.M  h:m:s" (local time) is written without a time stamp, then time
// stamps are switched on for every later line.
void setLogFile(const char* path);

// The log file's path (empty until set) and whether lines carry the time-stamp prefix
// "[D.M.YY h:m:s,ms] " (year modulo 100, nothing zero-padded).
std::string logFilePath();
void setLogFilePath(const char* path);
bool logTimeStamps();
void setLogTimeStamps(bool on);

} // namespace KovaScan
