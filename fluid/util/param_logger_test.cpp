/*
 * Checks the parameter logger against real files, through a subclass that keeps its parameters in
 * memory and records each reading callback as a line of text. The writing test compares the file
 * byte for byte; the reading tests compare the recorded lines, the return value and the error
 * text, so both what is applied and its order are fixed. One test feeds the writer's own output
 * back to the reader, another feeds cut, random and oversized logs. A table at the end covers the
 * duration text.
 */
#include "fluid/util/param_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using TRNUtils::BaseParamLogger;
using TRNUtils::TrnString;

namespace {

// Parameters held in maps; every call it receives is recorded as a line.
class Recording : public BaseParamLogger {
public:
    struct Param {
        std::string name;
        std::vector<std::string> values; // one value, or an array
        bool array = false;
    };
    std::vector<Param> params;
    std::vector<std::string> calls;
    bool applyBlocks = true;

    // Running past the last parameter gives false, the answer that makes the logger skip an index,
    // so a count larger than the list does no harm.
    bool getParam(int index, TrnString& name, int& arrayCount) override {
        if (index >= int(params.size())) {
            return false;
        }
        name = params[size_t(index)].name.c_str();
        // A single value reports -1, as any count below 0 means "not an array"; an array of one
        // element reports 1 and is logged with the arrow form.
        arrayCount = params[size_t(index)].array ? int(params[size_t(index)].values.size()) : -1;
        return true;
    }
    void getValueText(int index, TrnString& text, int element) override {
        text = params[size_t(index)].values[size_t(element)].c_str();
    }
    // The block is recorded before the answer is given, so refused blocks show up in calls as
    // well.
    bool beginBlock(const char* name, int frame) override {
        calls.push_back("block " + std::string(name) + " frame " + std::to_string(frame));
        return applyBlocks;
    }
    void setArraySize(const char* name, int count) override {
        calls.push_back("size " + std::string(name) + " " + std::to_string(count));
    }
    void setValue(const char* name, const char* value, int element) override {
        calls.push_back("value " + std::string(name) + "[" + std::to_string(element) +
                        "] = " + value);
    }
};

// Owns one uniquely named file for the length of a test. mkstemp creates it, and the descriptor is
// closed at once because the logger and the helpers below open the file by its path.
class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/paramlog_XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~TempFile() { std::remove(path.c_str()); }
    // Replaces the whole content. The temporary stream closes at the end of the statement, so the
    // text is on disk before the logger opens the file.
    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path;
};

} // namespace

TEST(ParamLogger, AppendWritesChangesOnly) {
    TempFile file;
    file.write("");
    Recording r;
    r.params = {{"speed", {"1.5"}}, {"colors", {"a", "b", "c"}, true}, {"secret", {"x"}}};
    // Three parameters are offered and two lines come out: "secret" is on the exclude list, and
    // "other" matches no parameter and changes nothing.
    EXPECT_TRUE(r.appendFrameLog(file.path.c_str(), "Grid", 1, 2, 0, 3, 0, "secret,other"));
    EXPECT_EQ(file.read(), "_____________________F0\nGrid\nspeed=1.5\ncolors=3 -> a,b,c,\n");
    EXPECT_FALSE(r.appendFrameLog(file.path.c_str(), "Grid", 1, 2, 0, 3, 0, "secret"));
    // A new frame number alone is no reason to write. The comparison further down has no F1
    // heading, so the heading too is left out when nothing changed.
    EXPECT_FALSE(r.appendFrameLog(file.path.c_str(), "Grid", 1, 2, 0, 3, 1, "secret"));
    r.params[0].values[0] = "2";
    EXPECT_TRUE(r.appendFrameLog(file.path.c_str(), "Grid", 1, 2, 0, 3, 5, "secret"));
    EXPECT_EQ(file.read(), "_____________________F0\nGrid\nspeed=1.5\ncolors=3 -> a,b,c,\n"
                           "_____________________F5\nGrid\nspeed=2\n");
    // A block of another identity is a new block.
    EXPECT_TRUE(r.appendFrameLog(file.path.c_str(), "Grid", 1, 3, 0, 1, 5, ""));
    // Both blocks are called "Grid"; the ids (1, 2) and (1, 3) keep them apart, so the new one
    // logs "speed" again although its text is the same.
    EXPECT_EQ(r.blocks.count, 2);
}

TEST(ParamLogger, ReadCases) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool ok;
        const char* error;
        std::vector<std::string> calls;
    };
    // Calls made before an error stay made: "a=2 -> x," announces two elements, delivers the size
    // and a[0], then fails on the missing second one. Without the arrow the rest of the line is
    // one plain value, commas included. Names lose the blanks around them while values keep
    // theirs, so " name = 3" gives "name" and " 3".
    const Case cases[] = {
        {"_____________________Fx\n", false, "ERROR at line 1\nNo frame index", {}},
        {"_____________________F99999999999\nG\n", false, "ERROR at line 1\nNo frame index", {}},
        {"_____________________F3\n", false, "ERROR at line 1\nUnexpected end", {}},
        {"a=2 -> x,\n",
         false,
         "ERROR at line 1\nMissing array arguments",
         {"size a 2", "value a[0] = x"}},
        {"a=2 x -> y,\n", false, "ERROR at line 1\nSyntax error", {}},
        {"a=b -> x\n", false, "ERROR at line 1\nSyntax error reading the array size", {}},
        {"a=2 x,y,\n", true, "", {"value a[0] = 2 x,y,"}},
        {"\nb=1\n", true, "", {}},
        {" name = 3\nno equals sign\n", true, "", {"value name[0] =  3"}},
        {"_____________________F-4\nBlock\nq=-1 -> \n",
         false,
         "ERROR at line 3\nSyntax error reading the array size",
         {"block Block frame -4"}},
        {"a=-5 -> x\n", false, "ERROR at line 1\nSyntax error reading the array size", {}},
        // Text only: a NUL would end the reading as if the file ended there.
        {"_____________________F1\nBl\0ock\na=1\n"s, false, "ERROR at line 2\nSyntax error", {}},
        {"a=1\nb=2\0\nc=3\n"s, false, "ERROR at line 2\nSyntax error", {"value a[0] = 1"}},
        {"a=1\n\x01\x7f\x02\nc=3\n", false, "ERROR at line 2\nSyntax error", {"value a[0] = 1"}},
        {"a\t=\t1\n", true, "", {"value a[0] = \t1"}},
        // A count the line cannot hold: no table is sized for it.
        {"a=5 -> x\n", false, "ERROR at line 1\nMissing array arguments", {}},
    };
    for (const Case& c : cases) {
        TempFile file;
        file.write(c.text);
        Recording r;
        EXPECT_EQ(r.readLog(file.path.c_str()), c.ok) << c.text;
        EXPECT_STREQ(r.errorText.c_str(), c.error) << c.text;
        EXPECT_EQ(r.calls, c.calls) << c.text;
    }
    // A file that can't be opened has no line to blame, so the message comes without the "ERROR at
    // line" prefix.
    Recording missing;
    EXPECT_FALSE(missing.readLog("/nonexistent/params.log"));
    EXPECT_STREQ(missing.errorText.c_str(), "Can't open the file");
}

TEST(ParamLogger, SkippedBlocksAndRoundTrip) {
    TempFile file;
    file.write("");
    Recording writer;
    writer.params = {{"speed", {"1.5"}}, {"colors", {"a", "b", "c"}, true}};
    writer.appendFrameLog(file.path.c_str(), "Grid", 0, 0, 0, 2, 0, "");
    // The array shrinks from three elements to one. The second block then holds "colors" alone,
    // since "speed" still has its logged text.
    writer.params[1].values = {"d"};
    writer.appendFrameLog(file.path.c_str(), "Grid", 0, 0, 0, 2, 1, "");
    Recording reader;
    ASSERT_TRUE(reader.readLog(file.path.c_str()));
    // The size arrives before the elements, which lets a receiver make room first.
    const std::vector<std::string> expected = {
        "block Grid frame 0",  "value speed[0] = 1.5", "size colors 3",
        "value colors[0] = a", "value colors[1] = b",  "value colors[2] = c",
        "block Grid frame 1",  "size colors 1",        "value colors[0] = d"};
    EXPECT_EQ(reader.calls, expected);
    Recording skipping;
    // With each block refused, its heading is still parsed and reported but no size or value call
    // follows, and the reading as a whole succeeds.
    skipping.applyBlocks = false;
    ASSERT_TRUE(skipping.readLog(file.path.c_str()));
    EXPECT_EQ(skipping.calls,
              (std::vector<std::string>{"block Grid frame 0", "block Grid frame 1"}));
}

TEST(ParamLogger, HostileLogsEndInAResultOrAnError) {
    TempFile file;
    std::string valid = "_____________________F1\nG\na=3 -> x,y,z,\nb=7\n";
    // Tries each prefix of a valid log, from the empty file to the full text. The result is not
    // compared; the loop only requires that the reading returns.
    for (size_t cut = 0; cut <= valid.size(); ++cut) {
        file.write(valid.substr(0, cut));
        Recording r;
        r.readLog(file.path.c_str());
    }
    std::string random;
    // The fixed start value gives the same bytes on each run, so a failure can be repeated. The
    // top byte is taken because the low bits of such a generator repeat after short periods.
    uint32_t s = 7;
    for (int i = 0; i < 20000; ++i) {
        s = s * 1103515245u + 12345u;
        random.push_back(char(s >> 24));
    }
    file.write(random);
    Recording r;
    r.readLog(file.path.c_str());
    file.write("a=2000000000 -> " + std::string(100000, 'x') + "\n");
    Recording big;
    EXPECT_FALSE(big.readLog(file.path.c_str()));
    EXPECT_STREQ(big.errorText.c_str(), "ERROR at line 1\nMissing array arguments");
}

TEST(FormatDuration, Table) {
    // 59999 ms is 59.999 s, which one decimal rounds to 60.0 without a carry into the minutes. The
    // largest input is 1193 h, 2 min and 47.295 s; the two-digit hour width is a minimum, so all
    // four digits print.
    const std::pair<uint32_t, const char*> cases[] = {{0, "00:00:00.0"},
                                                      {59999, "00:00:60.0"},
                                                      {3725500, "01:02:05.5"},
                                                      {4294967295u, "1193:02:47.3"}};
    for (auto [ms, text] : cases) {
        EXPECT_STREQ(TRNUtils::formatDuration(ms).c_str(), text) << ms;
    }
}
