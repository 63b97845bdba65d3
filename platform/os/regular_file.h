// Opening files for reading without ever blocking, and refusing what is not a regular file
// (a folder, FIFO, socket or device): open itself waits for a writer on a FIFO, and reads from a
// FIFO or device may never end. file.h's openCFile takes this path for the modes that only
// read ("r", "rb", "rt"), so every reader through it refuses such files at once as well.
#pragma once

#include <cstdint>
#include <string>

namespace KovaOS {

// What the functions below say of a folder, FIFO, socket or device.
constexpr const char* kNotRegularFile = "not a regular file";

// Opens an existing regular file for reading: the descriptor (blocking reads from then on,
// closed on exec), or -1 with errno and the last error set (EACCES and ERROR_ACCESS_DENIED for a
// folder, EINVAL and ERROR_INVALID_FUNCTION for anything else that is not a regular file);
// `why`, when given, then holds kNotRegularFile or the system's reason (strerror).
int openRegularFile(const char* name, std::string* why = nullptr);

// Whether openRegularFile would open the file (opened and closed again), for readers whose own
// open call lies in a library that would block; why and the errors as openRegularFile sets them.
bool isRegularFile(const char* name, std::string* why = nullptr);

// A whole regular file read into `bytes` (at most maxBytes, or false with why "larger than N
// bytes"); false with `why` as openRegularFile gives it or the reading's reason.
bool readRegularFile(const char* name, std::string& bytes, std::string& why,
                     uint64_t maxBytes = UINT64_MAX);

} // namespace KovaOS
