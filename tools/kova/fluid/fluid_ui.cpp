// kova fluid ui: the UI toolkit's handler tables and the generic window's calls, without a
// display.
#include "fluid/ui/gen_wnd.h"
#include "fluid/ui/handler_tables.h"
#include "fluid/ui/recording_handler.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {
namespace {

// Lets the UI toolkit's lookup and conversion functions be called from a shell and their answers
// compared as text. Each command keeps its arguments as strings, parses them with a named range
// check, calls the toolkit and prints short labelled lines. The commands share the small parsing
// helpers but no state, so they can be changed one at a time. The window creation command differs
// in that it builds a real window object, over a handler that records calls instead of showing
// anything.
const kovatool::Group kGroup{"fluid ui", "the UI toolkit's tables and generic window"};

// A 32-bit word given in any C notation (0x..., decimal).
unsigned long word(const std::string& text, const char* what) {
    // The upper bound is the largest 32-bit value, so the cast loses nothing even where unsigned
    // long has 32 bits.
    return (unsigned long)integer(text, what, 0, 0xFFFFFFFFll);
}

// Checks only that the value fits in 24 bits. The byte order is the caller's matter: syscolor
// passes both 0xRRGGBB and 0xBBGGRR values through here.
int colour(const std::string& text, const char* what) {
    return int(integer(text, what, 0, 0xFFFFFF));
}

const char* yesNo(bool v) {
    return v ? "yes" : "no";
}

// style

struct StyleArgs {
    // Numbers stay text until the command runs, so that hexadecimal is accepted and an error can
    // name the argument. An omitted EXSTYLE is parsed as 0.
    std::string cls, style, exStyle = "0";
};

const kovatool::Command<StyleArgs> kStyle{
    "fluid ui style", "the wrapper and wx style bits a window class asks for",
    "Prints the window kind a class name and style ask for (kind K), the wx style bits the\n"
    "back end would create it with (wx 0xHEX), and whether the frame becomes the main window\n"
    "(main yes|no).\n",
    [](CLI::App& app, StyleArgs& args) {
        app.add_option("CLASS", args.cls, "the class name (Dialog, EditBox, ... or any other)")
            ->required();
        app.add_option("STYLE", args.style, "the style word")->required();
        app.add_option("EXSTYLE", args.exStyle, "the extended style word (0)");
    },
    [](const StyleArgs& args) {
        const unsigned long style = word(args.style, "STYLE");
        const unsigned long ex = word(args.exStyle, "EXSTYLE");
        // The kind has to be found first because translateStyle reads the same style word
        // according to it.
        const TRNGUI::WindowClass w = TRNGUI::wrapperForClass(args.cls.c_str(), style);
        std::printf("kind %d\nwx 0x%lx\nmain %s\n", w.kind,
                    TRNGUI::translateStyle(w.kind, style, ex), yesNo(w.mainWindow));
        return 0;
    }};

// syscolor

struct SysColorArgs {
    // An empty override_ means that none was given. The text 0 is a real override, black.
    std::string type, color, override_;
};

const kovatool::Command<SysColorArgs> kSysColor{
    "fluid ui syscolor", "a system colour as getSysColor adjusts it",
    "Prints the colour getSysColor answers for TYPE when the system colour the type reads is\n"
    "0xRRGGBB (types 1 and 10 adjust its HSV value), or the override given as a Win32\n"
    "COLORREF 0x00BBGGRR. Also names the system colour the type reads.\n",
    [](CLI::App& app, SysColorArgs& args) {
        app.add_option("TYPE", args.type, "the colour type (0 to 10)")->required();
        app.add_option("COLOR", args.color, "the system colour, 0xRRGGBB")->required();
        app.add_option("--override", args.override_, "an override, 0xCOLORREF")
            ->type_name("0xBBGGRR");
    },
    [](const SysColorArgs& args) {
        // The range is far wider than 0 to 10, so a type outside the table still reaches the
        // toolkit's functions.
        const int type = int(integer(args.type, "TYPE", -1000000, 1000000));
        const int rgb = colour(args.color, "COLOR");
        TRNGUI::SysColorOverrides overrides;
        // set runs only when an override was given; a nonzero result means that it refused the
        // type.
        if (!args.override_.empty() &&
            overrides.set(type, colour(args.override_, "--override")) != 0) {
            usageError("--override needs a TYPE from 0 to 10");
        }
        // Indexed by the integer value of what sysColorKind returns, so the order here must follow
        // that enum. Adding or moving an enumerator means changing this list too.
        static const char* const kNames[] = {"btnface",      "window",       "3ddkshadow",
                                             "btnhighlight", "appworkspace", "windowtext"};
        int out = 0;
        // A stored override is printed as get delivers it and skips adjustSysColor, so the HSV
        // change for types 1 and 10 applies only to the system colour.
        if (!overrides.get(type, out)) {
            out = TRNGUI::adjustSysColor(type, rgb);
        }
        std::printf("reads %s\ncolor 0x%06x\n", kNames[int(TRNGUI::sysColorKind(type))],
                    unsigned(out));
        return 0;
    }};

// messagebox

struct MessageBoxArgs {
    std::string flags, answer;
};

const kovatool::Command<MessageBoxArgs> kMessageBox{
    "fluid ui messagebox", "the message box's wx style and the handler's answer",
    "Prints the wx style the flags ask for (style 0xHEX) and what the handler answers when\n"
    "the user chooses ANSWER (result 1, 0 or -1).\n",
    [](CLI::App& app, MessageBoxArgs& args) {
        app.add_option("FLAGS", args.flags, "the message box flags")->required();
        app.add_option("ANSWER", args.answer, "yes, no, ok, cancel or other")->required();
    },
    [](const MessageBoxArgs& args) {
        using A = TRNGUI::MessageBoxAnswer;
        // Narrowing to unsigned is lossless because word has already limited the value to 32 bits.
        const unsigned flags = unsigned(word(args.flags, "FLAGS"));
        A answer;
        if (args.answer == "yes") {
            answer = A::Yes;
        } else if (args.answer == "no") {
            answer = A::No;
        } else if (args.answer == "ok") {
            answer = A::Ok;
        } else if (args.answer == "cancel") {
            answer = A::Cancel;
        } else if (args.answer == "other") {
            answer = A::Other;
        } else {
            // This branch leaves answer without a value, so the code depends on usageError not
            // coming back.
            usageError("ANSWER '" + args.answer + "' must be yes, no, ok, cancel or other");
        }
        std::printf("style 0x%x\nresult %d\n", TRNGUI::messageBoxStyle(flags),
                    TRNGUI::messageBoxResult(answer));
        return 0;
    }};

// filter

struct FilterArgs {
    std::vector<std::string> parts;
};

const kovatool::Command<FilterArgs> kFilter{
    "fluid ui filter", "a file-dialog filter in the wx wildcard form",
    "Joins the description and pattern pairs as the host's NUL-separated filter (two NULs at\n"
    "the end) and prints the wildcard the file dialogs hand to wx (filter TEXT).\n",
    [](CLI::App& app, FilterArgs& args) {
        app.add_option("NAME PATTERN", args.parts, "description and pattern pairs")->required();
    },
    [](const FilterArgs& args) {
        // An odd count would leave a description without its pattern.
        if (args.parts.size() % 2 != 0) {
            usageError("filter expects pairs of NAME and PATTERN");
        }
        // Builds the byte layout of the host's filter. The pair Text and *.txt becomes Text, NUL,
        // *.txt, NUL, NUL, which is 12 bytes.
        std::string bytes;
        for (const std::string& p : args.parts) {
            // An empty part would put two NULs side by side in the middle, which reads as the end
            // of the list.
            if (p.empty()) {
                usageError("filter parts must not be empty");
            }
            bytes += p;
            bytes += '\0';
        }
        bytes += '\0';
        // The length is passed along because the data contains NULs and cannot be measured as a C
        // string. It counts both closing NULs.
        std::printf("filter %s\n", TRNGUI::convertFileFilter(bytes.data(), bytes.size()).c_str());
        return 0;
    }};

// key

struct KeyArgs {
    std::string code;
};

const kovatool::Command<KeyArgs> kKey{
    "fluid ui key", "a wx key code as a panel's OnKeyDown receives it",
    "Prints the code OnKeyDown receives for the wx key code CODE (key N): page up and down\n"
    "and the keypad digits are mapped, every other code is kept.\n",
    [](CLI::App& app, KeyArgs& args) {
        app.add_option("CODE", args.code, "the wx key code")->required();
    },
    [](const KeyArgs& args) {
        // The upper bound is the largest int, so the cast cannot change the code.
        std::printf("key %d\n", TRNGUI::mapKeyDown(int(integer(args.code, "CODE", 0, 0x7FFFFFFF))));
        return 0;
    }};

// scroll

struct ScrollArgs {
    std::string event;
    // Positional values in the order POS, LINE, PAGE, RANGE and, as a fifth, THUMB.
    std::vector<std::string> numbers;
};

const kovatool::Command<ScrollArgs> kScroll{
    "fluid ui scroll", "a window scroll bar's new position",
    "Prints the position a scroll event gives from the bar's position, the window's line and\n"
    "page steps and the range (pos P), and whether the bar moves when OnScroll accepts it\n"
    "(move yes|no). Thumb events take THUMB.\n",
    [](CLI::App& app, ScrollArgs& args) {
        app.add_option("EVENT", args.event,
                       "lineup, linedown, pageup, pagedown, thumbtrack or thumbrelease")
            ->required();
        app.add_option("POS LINE PAGE RANGE [THUMB]", args.numbers, "the bar and its steps")
            ->required();
    },
    [](const ScrollArgs& args) {
        using E = TRNGUI::ScrollEvent;
        const std::pair<const char*, E> events[] = {
            {"lineup", E::LineUp},         {"linedown", E::LineDown},
            {"pageup", E::PageUp},         {"pagedown", E::PageDown},
            {"thumbtrack", E::ThumbTrack}, {"thumbrelease", E::ThumbRelease}};
        // Points into the local events table when a name matches, and stays null otherwise.
        const E* event = nullptr;
        for (const auto& e : events) {
            if (args.event == e.first) {
                event = &e.second;
            }
        }
        if (!event) {
            usageError("EVENT '" + args.event + "' is not a scroll event");
        }
        const bool thumb = *event == E::ThumbTrack || *event == E::ThumbRelease;
        // This check also protects the loop below, since v and names have five slots each.
        if (args.numbers.size() != 4 && args.numbers.size() != 5) {
            usageError("scroll expects POS LINE PAGE RANGE and, for thumb events, THUMB");
        }
        // THUMB is required for the thumb events alone. Other events accept a fifth number and
        // pass it on as well.
        if (thumb && args.numbers.size() != 5) {
            usageError("thumb events need THUMB");
        }
        const char* names[] = {"POS", "LINE", "PAGE", "RANGE", "THUMB"};
        // Zeroed so that a THUMB left out is passed as 0.
        int v[5] = {};
        for (size_t i = 0; i < args.numbers.size(); ++i) {
            // The range is symmetric and leaves out the lowest 32-bit value, whose negation would
            // overflow an int.
            v[i] = int(integer(args.numbers[i], names[i], -0x7FFFFFFF, 0x7FFFFFFF));
        }
        const TRNGUI::ScrollStep s = TRNGUI::scrollPosition(*event, v[0], v[1], v[2], v[3], v[4]);
        std::printf("pos %d\nmove %s\n", s.pos, yesNo(s.mayMove));
        return 0;
    }};

// create

struct CreateArgs {
    std::string cls;
    std::string style = "0";
    // Holds nothing or exactly two values, which expected(2) below ensures, so a non-empty list
    // can be indexed at 0 and 1.
    std::vector<std::string> parent;
};

const kovatool::Command<CreateArgs> kCreate{
    "fluid ui create", "the calls a window's Create sends to its handler",
    "Creates a generic window of class CLASS over a recording handler and prints the calls\n"
    "that reach it, one a line (create, background, foreground), then the kind the window\n"
    "got. --parent gives a parent window whose colours the new one copies.\n",
    [](CLI::App& app, CreateArgs& args) {
        app.add_option("CLASS", args.cls, "the class name")->required();
        app.add_option("--style", args.style, "the style word (0)")->type_name("S");
        app.add_option("--parent", args.parent, "the parent's background and foreground")
            ->expected(2)
            ->type_name("BG FG");
    },
    [](const CreateArgs& args) {
        const unsigned long style = word(args.style, "--style");
        // Declared ahead of the window because both Create and the DestroyWnd at the end call into
        // it.
        TRNGUI::RecordingHandler handler;
        // Never created as a window itself. It serves as a carrier for the two colours that the
        // new window reads from its parent.
        TRNGUI::GenWnd parent;
        const bool haveParent = !args.parent.empty();
        if (haveParent) {
            parent.bgColor = colour(args.parent[0], "--parent BG");
            parent.fgColor = colour(args.parent[1], "--parent FG");
        }
        // This only warns, on stderr so that the recorded calls on stdout stay undisturbed. The
        // full name is still handed to setClassName.
        if (args.cls.size() > 49) {
            std::fprintf(stderr, "kova fluid ui: class name cut to 49 characters\n");
        }
        auto* window = new TRNGUI::GenWnd;
        window->setClassName(args.cls.c_str());
        // Without --parent the window gets a null parent rather than the unset one above, so no
        // colours are there to copy.
        window->Create(&handler, haveParent ? &parent : nullptr, "", style, 0, 1, -1, -1, -1, -1,
                       -1, -1);
        for (const std::string& line : handler.lines()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Lines beginning with createArgs are dropped, which leaves the calls that the
            // help text lists.
            if (line.rfind("createArgs", 0) != 0) {
                std::printf("%s\n", line.c_str());
            }
        }
        // The kind is read before DestroyWnd, since the window must not be touched after that.
        std::printf("kind %d\n", window->kind);
        window->DestroyWnd(); // the recording handler's wrapper sequence deletes it
        return 0;
    }};

} // namespace
} // namespace kovatool
