/*
 * Writes parameter values to a text log, frame by frame, and reads such a log back. appendFrameLog
 * remembers the last text of each parameter per block, writes a block in full the first time and
 * afterwards only what changed. readLog goes the other way and hands each block, array size and
 * value to the logger's beginBlock, setArraySize and setValue. The two must agree on the format: a
 * marker line with the frame number, a line with the block name, then name=value lines.
 */
#include "fluid/util/param_logger.h"

#include "fluid/util/text_tokenizer.h"
#include "platform/os/file.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace TRNUtils {

namespace {

// readLog compares the first 22 characters with this, and header spells the same text out in its
// format string, so the two must change together.
constexpr char kMarker[] = "_____________________F"; // 21 underscores and F

// Opens the log once per call, in append mode.
class LogFile {
public:
    // Keeps the pointer, not a copy, so the path must outlive the object.
    explicit LogFile(const char* path) : m_path(path) {}
    ~LogFile() {
        if (m_file) {
            std::fclose(m_file);
        }
    }
    FILE* get() {
        // Opening waits for the first write, so a call with no changes leaves the file alone. The
        // flag stops a failed open from being tried again for each line.
        if (!m_file && !m_tried) {
            m_tried = true;
            m_file = KovaOS::openCFile(m_path, "a");
        }
        return m_file;
    }

private:
    const char* m_path;
    FILE* m_file = nullptr;
    bool m_tried = false;
};

void header(LogFile& f, int frame, const char* block) {
    if (FILE* file = f.get()) {
        std::fprintf(file, "_____________________F%d\n%s\n", frame, block);
    }
}

void line(LogFile& f, const char* name, const char* value) {
    if (FILE* file = f.get()) {
        std::fprintf(file, "%s=%s\n", name, value);
    }
}

// An optionally signed decimal run that fits int32.
bool readFrame(const char* p, int* frame) {
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Stopping here keeps a long run of digits from overflowing the 64-bit value. The limit is
        // one above INT_MAX because -2147483648 is valid.
        if (v > int64_t(INT_MAX) + 1) {
            return false;
        }
    }
    v = negative ? -v : v;
    // Refuses 2147483648 without a minus, which the loop let through. Text after the digits is
    // ignored, so "12abc" gives 12.
    if (v > INT_MAX || v < INT_MIN) {
        return false;
    }
    *frame = int(v);
    return true;
}

} // namespace

TrnString BaseParamLogger::valueText(int index, int arrayCount) {
    TrnString text;
    // A negative count marks a plain value. An array is written as its size, an arrow and the
    // elements, each followed by a comma: two elements a and b give "2 -> a,b,".
    if (arrayCount < 0) {
        getValueText(index, text, 0);
        return text;
    }
    text.format("%d -> ", arrayCount);
    for (int i = 0; i < arrayCount; ++i) {
        TrnString element;
        getValueText(index, element, i);
        text.appendString(element);
        text.appendChar(',');
    }
    return text;
}

bool BaseParamLogger::appendFrameLog(const char* path, const char* blockName, uint64_t id0,
                                     uint64_t id1, int key, int count, int frame,
                                     const char* exclude) {
    LogFile file(path);
    bool wrote = false;
    // Key, name and both ids must all match for a block to count as known. In a known block count
    // and exclude are not used: the parameters stored at the first call decide what is looked at,
    // so one skipped then is not logged later.
    for (PB& block : blocks) {
        if (block.key != key || !(block.name == blockName) || block.id0 != id0 ||
            block.id1 != id1) {
            continue;
        }
        bool headerWritten = false;
        for (PARAM& p : block.params) {
            // A parameter is logged at most once per frame; a further change within the same frame
            // is not written.
            if (p.frame == frame) {
                continue;
            }
            TrnString name;
            int arrayCount = -1;
            if (!getParam(p.index, name, arrayCount)) {
                continue;
            }
            const TrnString text = valueText(p.index, arrayCount);
            // A C string ends at its first NUL, so the lengths are compared too.
            if (text == p.value.c_str() && text.length() == p.value.length()) {
                continue;
            }
            // The header waits for the first changed value, so a frame without changes adds
            // nothing to the log.
            if (!headerWritten) {
                header(file, frame, blockName);
                headerWritten = true;
            }
            p.value = text;
            p.frame = frame;
            line(file, p.name.c_str(), text.c_str());
            // Tells that a value was new or changed, not that it reached the disk: when the file
            // cannot be opened, the text is dropped but the stored values are still updated.
            wrote = true;
        }
        return wrote;
    }

    // A new block gets its header even if no parameter follows.
    header(file, frame, blockName);
    PB block;
    block.name = blockName;
    block.id0 = id0;
    block.id1 = id1;
    block.key = key;
    TrnArray<TrnString> excluded;
    TextTokenizer split(exclude ? exclude : "");
    for (TrnString token; split.nextToken(token, ",");) {
        excluded.append(token);
    }
    for (int i = 0; i < count; ++i) {
        TrnString name;
        int arrayCount = -1;
        if (!getParam(i, name, arrayCount)) {
            continue;
        }
        const TrnString text = valueText(i, arrayCount);
        bool skip = false;
        for (const TrnString& e : excluded) {
            skip |= name == e.c_str();
        }
        if (skip) {
            continue;
        }
        PARAM p;
        p.index = i;
        p.frame = frame;
        p.name = name;
        p.value = text;
        block.params.append(std::move(p));
        line(file, name.c_str(), text.c_str());
        wrote = true;
    }
    // Stored even when empty, so the next call with the same identity takes the changes-only path
    // above.
    blocks.append(std::move(block));
    return wrote;
}

bool BaseParamLogger::readLog(const char* path) {
    TextTokenizer t;
    if (!t.text.loadFile(path)) {
        errorText = "Can't open the file";
        errorLine = 0;
        return false;
    }
    errorText = "";
    errorLine = 0;
    const char* error = nullptr;
    // Starts true, so value lines ahead of the first marker are passed on. When beginBlock refuses
    // a block, its lines are skipped up to the next marker.
    bool applied = true;
    TrnString l;
    // A log is text: a NUL (which would end the reading early, as if the file ended there) or
    // another control byte means binary input.
    auto readTextLine = [&t, &error](TrnString& line) {
        const int32_t number = t.line + 1; // the line about to be read
        const bool read = t.readLine(line);
        if (error) {
            return false;
        }
        // The reader stopped at a NUL with text still behind it.
        const bool cut = t.position < t.text.length() && t.text.c_str()[t.position] == 0;
        bool control = false;
        for (int i = 0; i < line.length() && !control; ++i) {
            // Unsigned, so bytes from 0x80 up are not taken for control characters.
            const unsigned char c = static_cast<unsigned char>(line.c_str()[i]);
            control = c < 0x20 && c != '\t';
        }
        if (cut || control) {
            t.line = number; // the error names the line the byte is on
            error = "Syntax error";
            return false;
        }
        return read;
    };
    while (!error && readTextLine(l)) {
        if (std::strncmp(l.c_str(), kMarker, sizeof kMarker - 1) == 0) {
            int frame = 0;
            // The matched prefix has only underscores before its F, so the first F found is the
            // marker's and the number starts right after it.
            if (!readFrame(std::strchr(l.c_str(), 'F') + 1, &frame)) {
                error = "No frame index";
                break;
            }
            TrnString name;
            if (!readTextLine(name)) {
                // Keeps a syntax error that readTextLine already set; otherwise the file ended
                // after the marker.
                if (!error) {
                    error = "Unexpected end";
                }
                break;
            }
            applied = beginBlock(name.c_str(), frame);
            continue;
        }
        if (!applied) {
            continue;
        }
        // Splits at the first equals sign, so the value may contain more of them. Only the name is
        // trimmed; the value keeps its spaces.
        const int eq = l.findChar('=');
        if (eq < 0) {
            continue;
        }
        TrnString name = l.left(eq);
        name.trimLeft();
        name.trimRight();
        const TrnString rest = l.mid(eq + 1);
        if (rest.find("->") < 0) {
            setValue(name.c_str(), rest.c_str(), 0);
            continue;
        }
        TextTokenizer values(rest.c_str());
        int n = 0;
        if (!values.readInt(&n, "=,") || n < 0) {
            error = "Syntax error reading the array size";
            break;
        }
        TrnString arrow;
        if (!values.nextToken(arrow) || !(arrow == "->")) {
            error = "Syntax error";
            break;
        }
        // Each element after the first needs its comma: a count the line cannot hold is
        // refused before the logger sizes a table for it.
        if (int64_t(n) > int64_t(values.text.length() - values.position) + 1) {
            error = "Missing array arguments";
            break;
        }
        // The size goes to the logger before the elements, and a size of 0 ends there. If the line
        // then runs short, the elements already set stay set.
        setArraySize(name.c_str(), n);
        for (int i = 0; i < n; ++i) {
            if (values.position >= values.text.length()) {
                error = "Missing array arguments";
                break;
            }
            TrnString field;
            values.readField(field);
            setValue(name.c_str(), field.c_str(), i);
        }
    }
    if (error) {
        // The error stops the reading but undoes nothing: blocks and values handed over before
        // this line remain applied.
        errorLine = t.line;
        errorText.format("ERROR at line %d\n%s", t.line, error);
        return false;
    }
    return true;
}

TrnString formatDuration(uint32_t ms) {
    const double s = double(ms) * 0.001;
    TrnString text;
    // Hours, minutes and seconds with one decimal: 3661500 ms is 3661.5 s and gives 01:01:01.5.
    // Hours are not wrapped at 24 and take more digits when needed, up to 1193 for the largest
    // input.
    text.format("%02i:%02i:%04.1f", int(std::floor(s / 3600.0)),
                int(std::floor(std::fmod(s / 60.0, 60.0))), std::fmod(s, 60.0));
    return text;
}

} // namespace TRNUtils
