// kova glsl export: compile a shader and write its serialised form as a .pfrag file.
#include "tools/kova/command.h"
#include "tools/kova/glsl/glsl_compile.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

struct Args {
    std::string file;
    std::string out;
    int kind = 1;
    bool compress = false;
};

int run(const Args& args) {
    const kovatool::glsl::Program program = kovatool::glsl::compileFile(args.file, args.kind);
    if (!program)
        return 1;
    // Serialising comes before the output is opened, so a failed compile or serialisation leaves
    // an existing OUT file as it was.
    const KUtils::GlslSerialised blob = program->serialise(args.compress);
    if (!blob.result) {
        std::cerr << args.file << ": " << blob.result.what() << "\n";
        return 1;
    }
    // Binary mode keeps newline bytes from being translated on Windows, and trunc drops the tail
    // of a longer old file.
    std::ofstream out(args.out, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()),
              static_cast<std::streamsize>(blob.size()));
    // Closing flushes the buffered bytes, so a write error such as a full disk may show only now.
    // The test after it also catches a failed open, because the stream stays in its failed state
    // through write and close.
    out.close();
    if (!out) {
        std::cerr << args.out << ": cannot write the file\n";
        return 1;
    }
    // The size is that of the blob as written, so with --compress it counts the bytes after
    // compression.
    std::printf("wrote %s: %zu bytes%s\n", args.out.c_str(), blob.size(),
                args.compress ? ", compressed" : "");
    return 0;
}

const kovatool::Command<Args> kCommand{
    "glsl export", "compile a shader and write it as a precompiled .pfrag program",
    "Compiles FILE for the back-end kind and writes its serialised form (the source and the\n"
    "options, never code; --compress deflates the source) to OUT. `kova glsl check OUT`\n"
    "compiles it back.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the shader file")->required();
        app.add_option("-o,--output", args.out, "the .pfrag file to write")
            ->required()
            ->type_name("OUT");
        app.add_flag("--compress", args.compress, "deflate the stored source");
        kovatool::glsl::addKindOption(app, args.kind);
    },
    run};

} // namespace
