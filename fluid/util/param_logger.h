// BaseParamLogger: appends the changed parameter values of each frame to a text log and reads
// such a log back, through five operations a subclass (the grid object's) implements. The log:
//
//     _____________________F<frame>
//     <block name>
//     <name>=<value>            a single value
//     <name>=<n> -> a,b,c,      an array of n elements, each followed by ','
//
// Also the two small services that go with logs and progress displays: formatDuration and
// hashValues (the core library's, core/hash_values.h).
#pragma once

#include "core/hash_values.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"

#include <cstddef>
#include <cstdint>

namespace TRNUtils {

class BaseParamLogger {
public:
    struct PARAM {
        int32_t index = 0;
        int32_t frame = 0; // of its last log line
        TrnString name;
        TrnString value; // last logged text
    };
    struct PB {
        TrnString name;
        uint64_t id0 = 0, id1 = 0;
        int32_t key = 0;
        TrnArray<PARAM> params;
    };

    // False skips the parameter; an array count below 0 marks a single value.
    virtual bool getParam(int index, TrnString& name, int& arrayCount) { return false; }
    virtual void getValueText(int index, TrnString& text, int element) {}
    // Whether the following lines of a log are applied.
    virtual bool beginBlock(const char* name, int frame) { return false; }
    // The count as the log gives it (negative and huge ones included): bound it.
    virtual void setArraySize(const char* name, int count) {}
    virtual void setValue(const char* name, const char* value, int element) {}
    virtual ~BaseParamLogger() = default;

    // Writes the block's parameters whose text changed since they were last logged (every one
    // for a new block, except the comma-separated exclude list). True when a parameter line
    // was written. The file is opened in mode "a", once per call at most.
    bool appendFrameLog(const char* path, const char* blockName, uint64_t id0, uint64_t id1,
                        int key, int count, int frame, const char* exclude);
    // Applies a log; false with errorText ("ERROR at line N\n" and the message) and errorLine
    // on the first error.
    bool readLog(const char* path);

    TrnArray<PB> blocks;
    TrnString errorText;
    int32_t errorLine = 0;

private:
    TrnString valueText(int index, int arrayCount);
};

// "%02i:%02i:%04.1f" hours, minutes and seconds of a tick difference in milliseconds.
TrnString formatDuration(uint32_t milliseconds);

// The core library's hash (core/hash_values.h), under the fluid library's name.
using KUtils::hashValues;

} // namespace TRNUtils
