// kova glsl uniforms: a shader's uniforms with type code, size, flags and default value.
#include "tools/kova/command.h"
#include "tools/kova/glsl/glsl_compile.h"

#include <cstdio>
#include <string>

namespace {

// The command compiles a shader, walks the program's uniform iterator once and reports each
// uniform with its layout and default components. Text mode prints a line as each uniform is
// reached and ends with the result kind. JSON mode prints nothing during the walk: it gathers one
// string, with the result kind at the front, and writes it at the end.
struct Args {
    std::string file;
    int kind = 1;
    bool json = false;
};

// Quotes the text and puts a backslash before each quote or backslash in it, so a"b becomes
// "a\"b". The loop stops at the terminating zero, so the text must be non-null and
// zero-terminated.
std::string jsonString(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

int run(const Args& args) {
    const kovatool::glsl::Program program = kovatool::glsl::compileFile(args.file, args.kind);
    if (!program)
        return 1;
    // The iterator is a raw pointer that has to be released by hand. Its accessors are read only
    // after next() has returned true, and the program outlives it, being needed again for the
    // result kind.
    KUtils::GlslUniformIterator* it = program->uniforms();
    std::string json =
        "{\"resultKind\": " + std::to_string(program->resultKind()) + ", \"uniforms\": [";
    // Stays true until one object has been appended, which puts commas between objects only and
    // leaves an empty list as [].
    bool first = true;
    while (it->next()) {
        const auto values = kovatool::glsl::defaultComponents(it->typeCode(), it->arrayLength(),
                                                              it->defaultValue());
        if (args.json) {
            json += std::string(first ? "" : ", ") + "{\"name\": " + jsonString(it->name()) +
                    ", \"type\": " + std::to_string(it->typeCode()) +
                    ", \"size\": " + std::to_string(it->byteSize()) +
                    ", \"array\": " + std::to_string(it->arrayLength()) +
                    ", \"flags\": " + std::to_string(it->flags()) + ", \"default\": [";
            // Components go in without quotes, so the strings "1" and "0" become [1, 0].
            for (std::size_t k = 0; k < values.size(); ++k)
                json += (k > 0 ? ", " : "") + values[k];
            json += "]}";
            first = false;
            continue;
        }
        std::printf("uniform %s type %d size %u array %d flags 0x%x default", it->name(),
                    it->typeCode(), it->byteSize(), it->arrayLength(), it->flags());
        for (const std::string& v : values)
            std::printf(" %s", v.c_str());
        std::printf("\n");
    }
    it->release();
    if (args.json)
        std::printf("%s]}\n", json.c_str());
    else
        std::printf("result-kind %d\n", program->resultKind());
    return 0;
}

const kovatool::Command<Args> kCommand{
    "glsl uniforms", "list a shader's uniforms with their layout, flags and defaults",
    "Compiles FILE for the back-end kind and prints one line per user uniform in declaration\n"
    "order: \"uniform NAME type CODE size BYTES array N flags 0xHEX default V...\" (the\n"
    "default's components by type: floats %.9g, ints and bools as integers, the first 16\n"
    "bytes of matrices and arrays, none for samplers and structs), then \"result-kind R\".\n"
    "--json prints one object {\"resultKind\", \"uniforms\": [...]} instead.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the shader or .pfrag file")->required();
        kovatool::glsl::addKindOption(app, args.kind);
        app.add_flag("--json", args.json, "print one JSON object");
    },
    run};

} // namespace
