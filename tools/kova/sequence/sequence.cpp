// kova sequence: frame-sequence file names, their arguments and registrations; their work is in
// sequence_commands.cpp.
#include "tools/kova/command.h"
#include "tools/kova/sequence/sequence_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// The group name is also the first word of each command name below, as in "sequence expand".
const kovatool::Group kGroup{"sequence", "frame-sequence file names (expand, find, list, ...)"};

// Reads a whole decimal int32 or reports a usage error. errno is cleared first because strtoll
// sets it on overflow but does not reset it on success. The wide type lets 2147483648 be read and
// then refused, where 2147483647 passes. "12x" is refused because end stops at the x; an empty
// text needs its own test, as there end already points at the terminating null.
int frameNumber(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        usageError("frame '" + text + "' must be an int32 number");
    }
    return int(v);
}

struct ExpandArgs {
    // The frame is kept as typed and converted by frameNumber only when the command runs, as in
    // the other commands here. The text stays empty when TEXT is left out.
    std::string pattern, frame, text;
};
// Frame 2147483647 with the text "*" is the way to get the wildcard that "sequence match" takes as
// its second argument.
const kovatool::Command<ExpandArgs> kExpand{
    "sequence expand", "a template's name for a frame",
    "Prints TEMPLATE with its frame fields replaced by FRAME (2147483647: by TEXT).\n",
    [](CLI::App& app, ExpandArgs& a) {
        app.add_option("TEMPLATE", a.pattern, "the path template")->required();
        app.add_option("FRAME", a.frame, "the frame")->required();
        app.add_option("TEXT", a.text, "the text for frame 2147483647");
    },
    [](const ExpandArgs& a) { return runSequenceExpand(a.pattern, frameNumber(a.frame), a.text); }};

// The vector takes any number of names, and required() makes sure there is at least one; they are
// answered in the order given.
struct NumberArgs {
    std::vector<std::string> names;
};
const kovatool::Command<NumberArgs> kNumber{
    "sequence number", "the frame numbers of file names",
    "Prints NAME: N, the frame number of each file name, or NAME: none.\n",
    [](CLI::App& app, NumberArgs& a) { app.add_option("NAME", a.names, "file names")->required(); },
    [](const NumberArgs& a) { return runSequenceNumber(a.names); }};

struct MatchArgs {
    std::string file, wildcard;
};
// File and wildcard are both plain strings, so swapping them would still compile; the order is the
// same in the options, in runSequenceMatch and in the call it makes.
const kovatool::Command<MatchArgs> kMatch{
    "sequence match", "the frame a wildcard's '*' stands for in a file",
    "Prints the frame number that the '*' of WILDCARD stands for in FILE, or none.\n",
    [](CLI::App& app, MatchArgs& a) {
        app.add_option("FILE", a.file, "a file path")->required();
        app.add_option("WILDCARD", a.wildcard, "the wildcard, as expand gives it with '*'")
            ->required();
    },
    [](const MatchArgs& a) { return runSequenceMatch(a.file, a.wildcard); }};

struct ExtensionArgs {
    std::string path;
};
// Folders count too, so by the rule in the help text a path like x.Y/z prints "y/z".
const kovatool::Command<ExtensionArgs> kExtension{
    "sequence extension", "the lower-case extension of a path",
    "Prints what follows the last '.' of PATH (of the whole path, the folders included) with\n"
    "A to Z lowered; an empty line when PATH has no '.'.\n",
    [](CLI::App& app, ExtensionArgs& a) { app.add_option("PATH", a.path, "the path")->required(); },
    [](const ExtensionArgs& a) { return runSequenceExtension(a.path); }};

struct PatternArgs {
    std::string path, type;
};
// TYPE is converted by frameNumber as well, so it must be a whole int32 number and not a name such
// as png.
const kovatool::Command<PatternArgs> kPattern{
    "sequence pattern", "an image sequence's name for saving frames",
    "Prints the sequence pattern of PATH for image type TYPE (0 png, 1 jpg, 2 bmp, 3 tiff).\n",
    [](CLI::App& app, PatternArgs& a) {
        app.add_option("PATH", a.path, "the image path")->required();
        app.add_option("TYPE", a.type, "the image type")->required();
    },
    [](const PatternArgs& a) { return runSequencePattern(a.path, frameNumber(a.type)); }};

struct FindArgs {
    // The mode is a text with the default "1", so a default and a typed value go through the same
    // conversion and range check.
    std::string pattern, frame, mode = "1";
    bool nearest = false;
};
const kovatool::Command<FindArgs> kFind{
    "sequence find", "the file of a frame on disk",
    "Finds the file of FRAME for TEMPLATE (mode 1: any listed member that re-expands to its\n"
    "name; 2: only the frame's own name; 0: without the check) and prints FRAME PATH, or\n"
    "none PATH for a template without a field; exact unless --nearest. Exit 1 when there\n"
    "is no file.\n",
    [](CLI::App& app, FindArgs& a) {
        app.add_option("TEMPLATE", a.pattern, "the path template")->required();
        app.add_option("FRAME", a.frame, "the wanted frame")->required();
        app.add_option("--mode", a.mode, "the search mode (1)")->type_name("M");
        app.add_flag("--nearest", a.nearest, "accept the nearest frame");
    },
    [](const FindArgs& a) {
        // The mode is checked before the frame is converted, so with both wrong it is the mode
        // that gets reported first. -1 is accepted as well as the three modes of the help text.
        const int mode = frameNumber(a.mode);
        if (mode < -1 || mode > 2) {
            usageError("--mode expects -1, 0, 1 or 2");
        }
        // The flag is passed on in the sense of the option; runSequenceFind turns it round, since
        // the search wants to know whether the match must be exact.
        return runSequenceFind(a.pattern, frameNumber(a.frame), mode, a.nearest);
    }};

struct ListArgs {
    std::string pattern;
};
// Takes no frame or mode: runSequenceList sets the mode itself and gathers what the search offers.
const kovatool::Command<ListArgs> kList{
    "sequence list", "every member of a sequence, in frame order",
    "Prints every file of TEMPLATE's sequence as FRAME PATH, each once, in frame order.\n",
    [](CLI::App& app, ListArgs& a) {
        app.add_option("TEMPLATE", a.pattern, "the path template")->required();
    },
    [](const ListArgs& a) { return runSequenceList(a.pattern); }};

} // namespace
} // namespace kovatool
