// kova scene: the scene language's subcommands, one row each in the table below; a row's
// function lives in its own file (tools/kova/scene_NAME.cpp).
#include "tools/kova/command.h"

#include <cstring>
#include <string>

namespace kovatool {

// Runs one `kova scene` subcommand: runScene looks argv[1] up in kSceneCommands and hands the
// remaining arguments to that row's function. The same table supplies the help text, which
// sceneUsage joins once at start-up into kSceneUsage. A new subcommand therefore needs a
// declaration here and a row in the table, and both dispatch and help pick it up.
int runSceneTokens(int argc, char** argv);
int runSceneCheck(int argc, char** argv);
int runSceneEval(int argc, char** argv);
int runSceneDump(int argc, char** argv);

namespace {

struct SceneCommand {
    const char* name;
    int (*run)(int argc, char** argv); // argv[0] is the subcommand's name
    const char* usage;                 // its synopsis line, then indented lines
};

const SceneCommand kSceneCommands[] = {
    {"tokens", runSceneTokens,
     "kova scene tokens [-I FOLDERS] FILE\n"
     "    Prints the tokens of a kvscene file, one a line as FILE:LINE: KIND TEXT,\n"
     "    following its includes (FOLDERS: include folders separated by ';').\n"},
    {"check", runSceneCheck,
     "kova scene check FILE\n"
     "    Reads a kvscene file through the grammar and prints OK, or the first error\n"
     "    as FILE:LINE: MESSAGE on stderr.\n"},
    {"eval", runSceneEval,
     "kova scene eval FILE OBJECT.PROPERTY TIME [--step]\n"
     "    Prints the kind and value of one property at TIME (--step: animated values take\n"
     "    the key at or before TIME instead of blending).\n"},
    {"dump", runSceneDump,
     "kova scene dump FILE [--include FOLDERS] [--affix TEXT] [--time T] [--eval T]\n"
     "    Parses FILE and lists every object as TYPE NAME with its properties evaluated at\n"
     "    the --eval time (default 0), animated ones with their key times; a property that\n"
     "    fails shows its error, and the exit status is then 1. --include: include folders\n"
     "    separated by ';'; --affix: text put before every object name; --time: the time\n"
     "    the file's definitions start at.\n"},
};

// Only the synopsis line gets the two spaces added here; the lines below it bring their own
// indentation inside the usage string.
std::string sceneUsage() {
    std::string text = "usage: kova scene COMMAND [ARGS...]\n\nReads kvscene scene files.\n\n"
                       "commands:\n";
    for (const SceneCommand& c : kSceneCommands) {
        text += "  ";
        text += c.usage;
    }
    return text;
}

// KOVA_COMMAND below takes this string's c_str(), so it has to stay a namespace-scope object
// defined above that line: objects in one file are initialised in order of definition.
const std::string kSceneUsage = sceneUsage();

int runScene(int argc, char** argv) {
    if (argc < 2) {
        return usageError("scene", "expects a command");
    }
    for (const SceneCommand& c : kSceneCommands) {
        if (!std::strcmp(c.name, argv[1])) {
            // Drops the leading "scene": for `scene check a.kvscene`, argc 3 becomes 2 and the
            // callee sees "check" as argv[0] and the file as argv[1].
            return c.run(argc - 1, argv + 1);
        }
    }
    const std::string message = std::string("unknown command '") + argv[1] + "'";
    return usageError("scene", message.c_str());
}

} // namespace
} // namespace kovatool

KOVA_COMMAND("scene", "read kvscene scene files (tokens, check, eval, dump)",
             kovatool::kSceneUsage.c_str(), kovatool::runScene);
