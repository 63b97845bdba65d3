// kova osl group: a shader group built from a group file, executed once with zeroed globals, its
// asked symbols printed.
#include "platform/osl/testing.h"
#include "tools/kova/command.h"
#include "tools/kova/osl/osl_group_file.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

struct GroupArgs {
    std::string file;
    std::vector<std::string> print;
    bool trace = false;
    bool json = false;
};

// Builds the group, runs it once and turns the asked symbols into text while the context is alive.
// Printing waits until the context is gone, which lets the trace come out ahead of the symbols.
int runGroup(const GroupArgs& args) {
    // Set before the shading system exists, so recording is already switched when the group is
    // built.
    kovaosl::testing::recordCalls(args.trace);
    CountingHandler handler;
    OSL::ShadingSystem ss(nullptr, nullptr, &handler);
    GroupFile file;
    OSL::ShaderGroupRef group;
    if (!buildGroupFromFile(ss, handler, args.file, false, file, group)) {
        return 1;
    }
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
    // The empty braces zero the globals; without them the shader would read indeterminate values.
    OSL::ShaderGlobals globals{};
    // A failed run does not return here: the symbols are still printed, and the result counts in
    // the exit status.
    const bool ran = ss.execute(ctx, *group, globals, true);
    std::vector<std::string> lines;
    bool found = true;
    for (const std::string& name : args.print) {
        std::string line;
        // symbolLine stands left of && so that it runs for each name. With found first, one
        // missing symbol would skip the lookup of the rest.
        found = symbolLine(ss, *ctx, *group, name, args.json, line) && found;
        lines.push_back(line);
    }
    // The context goes before the thread info it was obtained with.
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
    if (args.trace) {
        for (const std::string& entry : kovaosl::testing::callLog(ss)) {
            std::printf("%s\n", entry.c_str());
        }
    }
    if (args.json) {
        // Each line is already a JSON member, so commas and braces complete the object; without
        // --print it is "{}".
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) {
                joined += ", ";
            }
            joined += lines[i];
        }
        std::printf("{%s}\n", joined.c_str());
    } else {
        for (const std::string& line : lines) {
            std::printf("%s\n", line.c_str());
        }
    }
    // An error counted by the handler fails the command even when the run succeeded and each
    // symbol was found.
    return ran && found && handler.errors == 0 ? 0 : 1;
}

const Command<GroupArgs> kGroupCommand{
    "osl group", "build a shader group from a group file and print its symbols",
    "Reads GROUP.json ({\"format\": \"kova-osl-group\", \"version\": 1, \"layers\": [{\"shader\":\n"
    "FILE.oso, \"layer\": NAME, \"params\": {NAME: value}}], \"connections\": [[srcLayer,\n"
    "srcParam, dstLayer, dstParam]]}, files relative to it), loads each OSO under its file stem,\n"
    "builds the group, executes it once with zeroed globals and prints each --print SYMBOL\n"
    "(\"layer.symbol\" or a bare name: the last layer's) as NAME TYPE v1 v2 ...; with --json as\n"
    "one object, with --trace the shading system's calls first.\n",
    [](CLI::App& app, GroupArgs& args) {
        app.add_option("GROUP", args.file, "the group file")->required();
        app.add_option("--print", args.print, "a symbol to print")->type_name("SYMBOL");
        app.add_flag("--trace", args.trace, "print the shading system's calls first");
        app.add_flag("--json", args.json, "print one JSON object");
    },
    runGroup};

} // namespace

} // namespace kovatool
