// Checks of the loader tests over the committed fixtures: decoding against the encoder's own
// samples, and loads of truncated copies.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"
#include "core/image/testing/image_testing.h"

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace KUtils::imageTesting {

using FileLoader = ErrorCode (*)(const char* path, ImgBuffer* sink, IMGINFO* info);

// Pixels of the sink that differ from the encoder's samples in `samplesFile` (.rgba: 8 bits a
// sample; .rgba16: 16 bits big-endian) by more than `tolerance` in any channel (channels as
// floats 0..1). With highBytes, 16-bit samples are compared by their high byte with the
// sink's 8-bit pixels.
int countMismatches(const RecordingSink& sink, const std::string& samplesFile, float tolerance,
                    bool highBytes = false);

// Offsets at which to cut a file of n bytes: its first bytes, the given ones, and a spread over
// the rest up to n - 1.
std::set<size_t> cutOffsets(size_t n, std::initializer_list<size_t> extra = {});

// Loads copies of the fixture cut at each offset: every load ends in an error code, with no
// pixel outside the size it set, and every file is closed. The last `unread` bytes of the
// fixture are not needed for the image (such as the end mark of a run-length row that is
// already full), so cuts among them are left out.
void expectTruncatedLoadsFail(const std::string& fixture, FileLoader load,
                              std::initializer_list<size_t> extra = {}, size_t unread = 0);
// The same over the bytes of a file built by the test, written as `name`.
void expectTruncatedCopiesFail(const std::string& name, const std::vector<uint8_t>& bytes,
                               FileLoader load, std::initializer_list<size_t> extra = {},
                               size_t unread = 0);

} // namespace KUtils::imageTesting
