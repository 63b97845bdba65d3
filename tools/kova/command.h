// The kova tool's command layer, on CLI11. Commands are grouped, `kova GROUP COMMAND ...`
// (`kova scene dump`, `kova image info`); a few stand alone (`kova blackbody`). main() builds
// one CLI11 tree from what the source files register, parses, and runs the chosen command.
//
// To add a group, write one line in the file of one of its commands (or a file of its own):
//
//     static const kovatool::Group kMeshGroup{"mesh", "read kvmesh proxy meshes (info, voxels)"};
//
// To add a command, put its arguments, its run function and its registration in its own file:
//
//     namespace {
//
//     struct Args {
//         std::string file;
//         double time = 0.0;
//         bool voxels = false;
//     };
//
//     int run(const Args& args) { // answers the exit status; prints results on stdout
//         ...
//     }
//
//     const kovatool::Command<Args> kCommand{
//         "mesh info", "print the header of a kvmesh file",
//         "Reads FILE and prints its header, and with --voxels its voxel list.\n",
//         [](CLI::App& app, Args& args) {
//             app.add_option("FILE", args.file, "the kvmesh file")->required();
//             kovatool::addNumber(app, "--time", args.time, "the time of the frame")
//                 ->type_name("T");
//             app.add_flag("--voxels", args.voxels, "also list the voxels");
//         },
//         run};
//
//     } // namespace
//
// Errors: kovatool::usageError() for a wrong argument (exit 2, with a pointer to --help);
// a KUtils::ExceptionMsg escaping run() prints "kova GROUP: message" and exits 1; any other
// error is the command's to print on stderr, as "kova GROUP: message", before it returns 1.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kovatool {

// A group of commands: `kova NAME COMMAND`. The summary is its line in `kova --help`.
struct Group {
    Group(const char* name, const char* summary);

    const char* name;
    const char* summary;
};

// What main() knows of a command; Command<Args> below is what a source file declares.
class CommandBase {
public:
    // path: "GROUP NAME" for a command of a group, "NAME" for one that stands alone. summary:
    // its line in the group's help; description: the text of its own --help, each line ended
    // by '\n'.
    CommandBase(const char* path, const char* summary, const char* description);
    virtual ~CommandBase() = default;
    CommandBase(const CommandBase&) = delete;
    CommandBase& operator=(const CommandBase&) = delete;

    // Adds the command's options and positionals to app.
    virtual void define(CLI::App& app) = 0;
    // Runs the command on the parsed arguments and answers the exit status.
    virtual int run() = 0;

    const char* const path;
    const char* const summary;
    const char* const description;
};

template <class Args>
class Command final : public CommandBase {
public:
    using Define = void (*)(CLI::App& app, Args& args);
    using Run = int (*)(const Args& args);

    // define may be null for a command without arguments.
    Command(const char* path, const char* summary, const char* description, Define define, Run run)
        : CommandBase(path, summary, description), m_define(define), m_run(run) {}

    void define(CLI::App& app) override {
        if (m_define) {
            m_define(app, m_args);
        }
    }
    int run() override { return m_run(m_args); }

private:
    Args m_args;
    Define m_define;
    Run m_run;
};

// Everything registered so far, in registration order.
std::vector<const Group*>& groups();
std::vector<CommandBase*>& commands();

// Throws the error main() reports as "kova GROUP: message" with exit status 2, for an argument
// that CLI11 could not judge by itself.
[[noreturn]] void usageError(const std::string& message);

// Reads the whole of text as a finite number (what strtod reads); false, with out untouched,
// for empty text, text after the number, or a value beyond the range of double.
bool readNumber(const std::string& text, double& out);

// Adds an option ("--time") or positional ("TIME") read with readNumber into value; a value it
// refuses is a usage error, problem its message (by default "NAME expects a number").
CLI::Option* addNumber(CLI::App& app, const std::string& name, double& value,
                       const std::string& description, const std::string& problem = "");

// The file a command writes: -o OUT, as every command that writes a file takes it, or the
// positional argument the command took it as before (kept for the scripts that give it so).
struct OutputFile {
    std::string name; // the positional's, "OUT"
    std::string positional;
    std::string option;

    // The path given; a usage error ("OUT is required", as for any missing argument) when there
    // is none, or when two differ.
    const std::string& path() const;
};

// Adds the positional (named positionalName, optional) and -o, both described by description
// and typed typeName ("OUT.png").
void addOutputFile(CLI::App& app, OutputFile& out, const std::string& positionalName,
                   const std::string& description, const std::string& typeName);

} // namespace kovatool
