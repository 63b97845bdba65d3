// kova scene check FILE: reads a scene file through the grammar, then resolves its references
// as a parse for the renderer would; prints OK, or the first failure as "FILE:LINE: MESSAGE" on
// stderr.
#include "scene/lang/parser.h"
#include "scene/lang/syntax_check.h"
#include "tools/kova/command.h"
#include "tools/kova/common/scene_report.h"

#include <cstdio>
#include <memory>

namespace kovatool {

namespace {

struct Args {
    std::string file;
};

int fail(const KUtils::SourceLocation& error) {
    std::fprintf(stderr, "%s\n", located(error).c_str());
    return 1;
}

int run(const Args& args) {
    // The grammar alone names the line of a syntax error, also inside an include; the full parse
    // resolves the references.
    KUtils::SourceLocation error;
    if (!KUtils::checkSceneFile(args.file.c_str(), error)) {
        return fail(error);
    }
    KUtils::ParserPtr parser = KUtils::createParser();
    StderrLog log;
    if (!parser->parseFile(args.file.c_str(), nullptr, &log)) {
        return fail(parser->getLastError());
    }
    std::printf("OK\n");
    return 0;
}

const kovatool::Command<Args> kCommand{
    "scene check", "check a kvscene file's grammar and references",
    "Reads a kvscene file through the grammar and resolves its references to objects\n"
    "and properties; prints OK, or the first error as FILE:LINE: MESSAGE on stderr\n"
    "and exits 1.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the scene file")->required();
    },
    run};

} // namespace
} // namespace kovatool
