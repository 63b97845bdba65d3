// kova fluid hash, duration, paramlog and dialog: the module's small services.
#include "core/pstream.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/param_logger.h"
#include "fluid/util/trn_dlg_ctor.h"
#include "fluid/util/trn_string.h"
#include "platform/os/regular_file.h"
#include "tools/kova/fluid/fluid_commands.h"

#include "core/text_encoding.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kovatool {

// Starts from the caller's state instead of a fixed seed, so the state printed by one run can be
// fed to the next. Text wins over the file when haveText is set, and the file is then not read.
int runFluidHash(const FluidHashOptions& o) {
    TRNUtils::TrnString bytes;
    if (o.haveText) {
        bytes = o.text.c_str();
    } else if (!bytes.loadFile(o.file.c_str())) {
        return fluidFailure(o.file + ": cannot read the file");
    }
    uint32_t state = o.state;
    TRNUtils::hashValues(&state, bytes.c_str(), size_t(bytes.length()), o.fixed);
    std::printf("state 0x%08x\n", state);
    return 0;
}

int runFluidDuration(const std::vector<uint32_t>& ms) {
    for (uint32_t m : ms) {
        std::printf("%s\n", TRNUtils::formatDuration(m).c_str());
    }
    return 0;
}

namespace {

// Prints every call a logger receives; holds the values it is to log.
class PrintingLogger : public TRNUtils::BaseParamLogger {
public:
    // A single value is held as one element with array false, which keeps it distinct from an
    // array of one.
    struct Value {
        std::string name;
        std::vector<std::string> elements;
        bool array = false;
    };
    std::vector<Value> values;

    // Returning false past the last value marks the end of the list. The count is -1 for a single
    // value and the number of elements for an array, so 0 means an empty array.
    bool getParam(int index, TRNUtils::TrnString& name, int& count) override {
        if (index >= int(values.size())) {
            return false;
        }
        name = values[size_t(index)].name.c_str();
        count = values[size_t(index)].array ? int(values[size_t(index)].elements.size()) : -1;
        return true;
    }
    // Both indices must lie within what getParam reported; they are not checked here.
    void getValueText(int index, TRNUtils::TrnString& text, int element) override {
        text = values[size_t(index)].elements[size_t(element)].c_str();
    }
    bool beginBlock(const char* name, int frame) override {
        std::printf("block %s frame %d\n", name, frame);
        return true;
    }
    void setArraySize(const char* name, int count) override {
        std::printf("size %s %d\n", name, count);
    }
    void setValue(const char* name, const char* value, int element) override {
        std::printf("value %s[%d] = %s\n", name, element, value);
    }
};

// Splits at the first '=', so later ones stay in the value. "a=[1,2]" gives an array of "1" and
// "2", "a=5" a single value, and "a=[1,]" an array whose second element is empty.
PrintingLogger::Value parseAssignment(const std::string& a) {
    PrintingLogger::Value v;
    const size_t eq = a.find('=');
    v.name = a.substr(0, eq);
    std::string value = a.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        v.array = true;
        value = value.substr(1, value.size() - 2);
        size_t start = 0;
        // The text does not change inside the loop, so this test only lets "[]" through with no
        // elements; the break ends every other case.
        while (!value.empty()) {
            const size_t comma = value.find(',', start);
            // With no further comma the length is larger than what is left, and substr then stops
            // at the end of the text.
            v.elements.push_back(value.substr(start, comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    } else {
        v.elements.push_back(value);
    }
    return v;
}

} // namespace

// Reading replays a log through the printing callbacks; writing appends the given frames in order
// and tells for each whether anything was logged.
int runFluidParamlog(const FluidParamlogOptions& o) {
    PrintingLogger logger;
    if (o.read) {
        std::string why;
        // Only a path that is not a regular file is turned away here. Other reasons, such as a
        // missing file, are left for readLog to report in its own words.
        if (!KovaOS::isRegularFile(o.file.c_str(), &why) && why == KovaOS::kNotRegularFile) {
            std::fprintf(stderr, "kova fluid: %s: %s\n", o.file.c_str(), why.c_str());
            return 1;
        }
        if (!logger.readLog(o.file.c_str())) {
            std::fflush(stdout);
            std::fprintf(stderr, "kova fluid: %s: %s\n", o.file.c_str(), logger.errorText.c_str());
            return 1;
        }
        return 0;
    }
    // One logger over every frame, as the grid object logs its frames.
    std::vector<std::string> names;
    // Values carry over between frames: after a=1 and b=2 in one frame, a next frame with only b=3
    // is offered as a=1, b=3. The names list runs parallel to logger.values, so a repeated name
    // replaces its value in place and keeps its position.
    for (const auto& [frame, assignments] : o.frames) {
        for (const std::string& a : assignments) {
            PrintingLogger::Value v = parseAssignment(a);
            size_t i = 0;
            while (i < names.size() && names[i] != v.name) {
                ++i;
            }
            if (i == names.size()) {
                names.push_back(v.name);
                logger.values.push_back(v);
            } else {
                logger.values[i] = v;
            }
        }
        const bool wrote =
            logger.appendFrameLog(o.file.c_str(), o.block.c_str(), 0, 0, 0,
                                  int(logger.values.size()), frame, o.exclude.c_str());
        std::printf("frame %d: %s\n", frame, wrote ? "logged" : "unchanged");
    }
    return 0;
}

namespace {

// These are the predefined window class atoms of Win32 dialog templates; a class outside the
// listed ones prints as unknown.
const char* kindName(uint32_t atom) {
    switch (atom) {
    case 0x0082:
        return "static";
    case 0x0080:
        return "button";
    case 0x0081:
        return "edit";
    case 0x0083:
        return "listbox";
    case 0x0085:
        return "combobox";
    default:
        return "unknown";
    }
}

// The first call only measures, without the terminator. For "abc" that is 3, so the buffer gets 4
// bytes for the second call to end the string in, and is then cut back to 3.
std::string narrow(const char16_t* w) {
    const int n = KUtils::wideToUtf8(w, nullptr, 0);
    std::string s(size_t(n) + 1, '\0');
    KUtils::wideToUtf8(w, s.data(), n + 1);
    s.resize(size_t(n));
    return s;
}

} // namespace

// Builds the template in memory and prints its description from the control list rather than by
// decoding the bytes; the bytes appear only with the hex option.
int runFluidDialog(const FluidDialogOptions& o) {
    TRNUtils::TrnDlgCtor d;
    const char* labels[5];
    for (int i = 0; i < 5; ++i) {
        // Null marks a label that was not given, which an empty string could not do. The pointers
        // borrow from the options and need no release.
        labels[i] = o.haveLabel[i] ? o.labels[i].c_str() : nullptr;
    }
    TRNUtils::buildMessageBoxDialog(d, o.type, o.message.c_str(),
                                    o.haveLink ? o.linkText.c_str() : nullptr,
                                    o.haveLink ? o.linkTarget.c_str() : nullptr, o.check, labels);
    int bytes = 0;
    // The block belongs to this function and goes back through freeByteArray at the end, after the
    // dump has read it.
    unsigned char* block = d.build(&bytes);
    if (!block) {
        return fluidFailure("the dialog template could not be built");
    }
    std::printf("dialog \"%s\" %d,%d %dx%d style 0x%08x\n", narrow(d.title).c_str(), d.x, d.y, d.cx,
                d.cy, d.style);
    for (const auto& c : d.controls) {
        std::printf("control %d %s \"%s\" %d,%d %dx%d style 0x%08x\n", c.id, kindName(c.classAtom),
                    narrow(c.text).c_str(), c.x, c.y, c.cx, c.cy, c.style);
    }
    if (o.hex) {
        for (int i = 0; i < bytes; ++i) {
            // Breaks the line after every 32 bytes and after the last one, so 40 bytes print as a
            // line of 32 and a line of 8.
            std::printf("%02x%s", block[i], (i % 32 == 31 || i == bytes - 1) ? "\n" : "");
        }
    }
    TRNUtils::freeByteArray(block);
    return 0;
}

} // namespace kovatool
