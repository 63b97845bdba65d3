// kova glsl check: compile a shader or a precompiled program and say what it is.
#include "tools/kova/command.h"
#include "tools/kova/glsl/glsl_compile.h"

#include <cstdio>

namespace {

struct Args {
    std::string file;
    int kind = 1;
};

int run(const Args& args) {
    const kovatool::glsl::Program program = kovatool::glsl::compileFile(args.file, args.kind);
    // compileFile has already printed the reason, so only the exit code is left to give.
    if (!program)
        return 1;
    KUtils::GlslUniformIterator* it = program->uniforms();
    int count = 0;
    // Walks the iterator to its end just to count; a shader without uniforms prints 0.
    while (it->next())
        ++count;
    // The iterator has its own release, done while the program is still held; the program goes
    // when run returns.
    it->release();
    std::printf("ok kind %d uniforms %d result-kind %d\n", program->target(), count,
                program->resultKind());
    // Warnings follow the ok line on stdout and leave the exit code at 0.
    for (const std::string& warning : program->warnings())
        std::printf("warning %s\n", warning.c_str());
    return 0;
}

const kovatool::Command<Args> kCommand{
    "glsl check", "compile a GLSL fragment shader or a .pfrag program",
    "Compiles FILE (GLSL 1.10 or 1.20 source, or a precompiled program) for the back-end kind\n"
    "and prints \"ok kind K uniforms N result-kind R\", then one \"warning TEXT\" line per\n"
    "warning. A shader that does not compile prints \"FILE: MESSAGE\" on stderr and exits 1.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the shader or .pfrag file")->required();
        kovatool::glsl::addKindOption(app, args.kind);
    },
    run};

} // namespace
