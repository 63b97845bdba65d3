// Which format a file's first bytes show.
#pragma once

#include "core/error_code.h"
#include <cstddef>
#include <cstdint>

namespace KUtils {

// Bytes of the header window the content tests look at.
constexpr size_t kImageHeaderWindow = 1024;

// The format id the first n bytes show, or -1. Bytes beyond n (and beyond the window) read as
// zero. There is no content test for DDS.
int detectImageFormatId(const uint8_t* header, size_t n);

// The ImageFormatTable row of the file's content, or -1 with the reason in *error (when error
// is not null): code 1 when the file cannot be opened, 2 when nothing could be read, and an
// entry of code 3 put in front of what *error holds when no format matches.
int detectImageTypeInternal(ErrorCode* error, const char* path);

// The format id of the file's content, or -1.
int getImageFormatId(const char* path);

} // namespace KUtils
