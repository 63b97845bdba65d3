// One cache frame filled from one resolved file, the reader chosen by the file's extension
// ("ixt" native, "f3d" and "vdb" through the importers), with the file's path and modification
// time (nanoseconds) and size recorded so the frame list can recognise the same file unchanged.
#pragma once

#include <cstdint>

class TorvaneFrameData;

// 0 on success; 3 without a path or for another extension; otherwise the reader's result. On
// failure the frame is left cleared with an empty filePath and fileTime 0. An imported frame
// that does not carry its own time (flags bit 4 clear) gets frameTime = frameNumber.
int32_t importFrameByExtension(TorvaneFrameData* frame, const char* path, const char* mapping,
                               double frameNumber, bool noOpenRetry, bool headerOnly,
                               bool spareFlag);
