// kova osl: compile OSL sources to OSO, list a shader's parameters through
// OSLQuery, and parse the preset texts of popup and mapper widgets.
#include "OSL/oslcomp.h"
#include "OSL/oslquery.h"
#include "kovaosl/mapper.h"

#include "platform/os/regular_file.h"
#include "tools/kova/command.h"
#include "tools/kova/osl/osl_group_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

const Group kGroup{"osl", "OSL shaders: compile declarations, query parameters, mapper texts"};

// OSO files of many parameters are large; sources stay within the preprocessor's own cap.
constexpr uint64_t kMaxFileBytes = 256u << 20;

// Prints each message whatever its severity code and keeps no count; compileFile learns of a
// failure from the compiler's return value instead.
class StderrHandler final : public OIIO::ErrorHandler {
public:
    void operator()(int, const std::string& message) override {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
};

// The build puts kovaosl/stdosl.h beside the tool.
std::string stdoslPath() {
    return kovatool::toolStdoslPath();
}

// The length test has to come first: for a shorter text the subtraction would wrap and compare
// would throw. Case counts, so "a.OSL" does not end with ".osl".
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The reason for a failure is printed here, so callers just return their own failure status.
bool readFile(const std::string& path, std::string& bytes) {
    std::string why;
    if (!KovaOS::readRegularFile(path.c_str(), bytes, why, kMaxFileBytes)) {
        std::fprintf(stderr, "kova osl: %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    return true;
}

// The values arrive without their option letters, "-DN=4" as "N=4", and compileFile puts the
// letters back.
struct CompileFlags {
    std::vector<std::string> includes;
    std::vector<std::string> defines;
    std::vector<std::string> undefines;
    std::vector<std::string> warnings; // -Werror, read as -W with the value "error"
};

// The parser keeps references to these vectors, so flags must outlive the parse. With full unset,
// -U and -W are not offered and their vectors stay empty.
void addCompileFlags(CLI::App& app, CompileFlags& flags, bool full) {
    app.add_option("-I", flags.includes, "a folder searched by #include")->type_name("DIR");
    app.add_option("-D", flags.defines, "define a macro (NAME or NAME=VALUE)")
        ->type_name("NAME[=V]");
    if (full) {
        app.add_option("-U", flags.undefines, "undefine a macro")->type_name("NAME");
        app.add_option("-W", flags.warnings, "-Werror: treat warnings as errors")
            ->type_name("error");
    }
}

// OSO from FILE.osl through the compiler, with the tool's standard header; false after the
// diagnostics went to stderr.
bool compileFile(const std::string& path, const CompileFlags& flags, std::string& oso) {
    std::string source;
    if (!readFile(path, source)) {
        return false;
    }
    // The options are rebuilt kind by kind, not in command line order: "-U X -D X" reaches the
    // compiler as "-DX", "-UX".
    std::vector<std::string> options;
    for (const std::string& d : flags.defines) {
        options.push_back("-D" + d);
    }
    for (const std::string& u : flags.undefines) {
        options.push_back("-U" + u);
    }
    for (const std::string& i : flags.includes) {
        options.push_back("-I" + i);
    }
    for (const std::string& w : flags.warnings) {
        // "-Wall" arrives here as "all" and is quoted back with its "-W" in the message.
        if (w != "error") {
            usageError("unknown option '-W" + w + "' (only -Werror is known)");
        }
        options.push_back("-Werror");
    }
    StderrHandler handler;
    OSL::OSLCompiler compiler(&handler);
    // The source goes in as text, so the path is passed along to name it. The line printed on
    // failure comes after the compiler's own diagnostics.
    if (!compiler.compile_buffer(source, oso, options, stdoslPath(), path)) {
        std::fprintf(stderr, "kova osl: %s: compilation failed\n", path.c_str());
        return false;
    }
    return true;
}

// Nine significant digits are enough to read the same float back: 0.5 prints as 0.5, but 0.1 as
// 0.100000001.
std::string number(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

// Makes a JSON string literal, which the text output uses too. Bytes from 0x80 up pass unchanged,
// which keeps UTF-8 sequences whole.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte is negative and would pass for a control character in
        // the test against 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The OSO spelling of a parameter's type: "color", "float[4]", "closure color", "struct S".
std::string spelling(const OSL::OSLQuery::Parameter& p) {
    std::string base;
    const OIIO::TypeDesc& t = p.type;
    // The closure and struct flags are tested before the type description, so they win over
    // whatever base type it carries. The aggregate is looked at only after int, string and void
    // are ruled out, and what is left is a plain float.
    if (p.isclosure) {
        base = "closure color";
    } else if (p.isstruct) {
        base = "struct " + p.structname.string();
    } else if (t.basetype == OIIO::TypeDesc::INT) {
        base = "int";
    } else if (t.basetype == OIIO::TypeDesc::STRING) {
        base = "string";
    } else if (t.basetype == OIIO::TypeDesc::NONE) {
        base = "void";
    } else if (t.aggregate == OIIO::TypeDesc::MATRIX44) {
        base = "matrix";
    } else if (t.aggregate == OIIO::TypeDesc::VEC3) {
        switch (t.vecsemantics) {
        case OIIO::TypeDesc::COLOR:
            base = "color";
            break;
        case OIIO::TypeDesc::POINT:
            base = "point";
            break;
        case OIIO::TypeDesc::NORMAL:
            base = "normal";
            break;
        // Triples with the vector meaning land here, and so do those with no meaning set.
        default:
            base = "vector";
            break;
        }
    } else {
        base = "float";
    }
    // A negative length marks an array without a fixed size, and zero means no array: a color of
    // length 3 becomes "color[3]", one of length -1 "color[]".
    if (t.arraylen < 0) {
        base += "[]";
    } else if (t.arraylen > 0) {
        base += "[" + std::to_string(t.arraylen) + "]";
    }
    return base;
}

// Unlike spelling, this looks at the vector meaning alone, so a triple without one is "none" here
// though spelling calls it "vector".
const char* semantics(const OIIO::TypeDesc& t) {
    switch (t.vecsemantics) {
    case OIIO::TypeDesc::COLOR:
        return "color";
    case OIIO::TypeDesc::POINT:
        return "point";
    case OIIO::TypeDesc::VECTOR:
        return "vector";
    case OIIO::TypeDesc::NORMAL:
        return "normal";
    default:
        return "none";
    }
}

// Walks the int, float and string defaults without asking for the type, so whichever list is
// filled supplies the texts. A color of 1, 0.5, 0 gives three entries. Strings come back already
// quoted, so callers must not quote them again.
std::vector<std::string> valueTexts(const OSL::OSLQuery::Parameter& p) {
    std::vector<std::string> out;
    for (int v : p.idefault) {
        out.push_back(std::to_string(v));
    }
    for (float v : p.fdefault) {
        out.push_back(number(v));
    }
    for (const OIIO::ustring& s : p.sdefault) {
        out.push_back(quoted(s.string()));
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? separator : "") + items[i];
    }
    return out;
}

// Metadata entries have the same type as parameters, so the same helpers format them. The value is
// an array even for a single number: {"name": "min", "type": "float", "value": [0]}.
std::string jsonMetadata(const std::vector<OSL::OSLQuery::Parameter>& list) {
    std::vector<std::string> entries;
    for (const auto& m : list) {
        entries.push_back("{\"name\": " + quoted(m.name.string()) +
                          ", \"type\": " + quoted(spelling(m)) + ", \"value\": [" +
                          joined(valueTexts(m), ", ") + "]}");
    }
    return "[" + joined(entries, ", ") + "]";
}

void printJson(const OSL::OSLQuery& q) {
    std::printf(
        "{\n  \"shadertype\": %s,\n  \"shadername\": %s,\n  \"metadata\": %s,\n  \"params\": [",
        quoted(q.shadertype().string()).c_str(), quoted(q.shadername().string()).c_str(),
        jsonMetadata(q.metadata()).c_str());
    for (size_t i = 0; i < q.nparams(); ++i) {
        const OSL::OSLQuery::Parameter& p = *q.getparam(i);
        const auto flag = [](bool b) { return b ? "true" : "false"; };
        // The strings built in the argument list live until the call ends, so their c_str()
        // pointers stay valid while it prints. The base type is rebuilt without its aggregate: a
        // color shows type "color", but basetype "float" with aggregate 3. The comma is written
        // ahead of each entry except the first, which leaves none trailing.
        std::printf(
            "%s\n    {\"name\": %s, \"type\": %s, \"output\": %s, \"validdefault\": %s, "
            "\"varlenarray\": %s, \"isstruct\": %s, \"isclosure\": %s, \"basetype\": %s, "
            "\"aggregate\": %d, \"vecsemantics\": \"%s\", \"arraylen\": %d, "
            "\"default\": [%s], \"metadata\": %s}",
            i ? "," : "", quoted(p.name.string()).c_str(), quoted(spelling(p)).c_str(),
            flag(p.isoutput), flag(p.validdefault), flag(p.varlenarray), flag(p.isstruct),
            flag(p.isclosure),
            quoted(OIIO::TypeDesc(OIIO::TypeDesc::BASETYPE(p.type.basetype)).c_str()).c_str(),
            static_cast<int>(p.type.aggregate), semantics(p.type), p.type.arraylen,
            p.validdefault ? joined(valueTexts(p), ", ").c_str() : "",
            jsonMetadata(p.metadata).c_str());
    }
    // The line break before the bracket is printed only after at least one parameter, so an empty
    // list reads "[]".
    std::printf("%s]\n}\n", q.nparams() ? "\n  " : "");
}

// Writes the shader line and its metadata, then one line per parameter, with struct fields and the
// parameter's own metadata indented below it.
void printText(const OSL::OSLQuery& q) {
    std::printf("%s %s\n", q.shadertype().c_str(), q.shadername().c_str());
    auto printMetadata = [](const std::vector<OSL::OSLQuery::Parameter>& list, const char* indent) {
        for (const auto& m : list) {
            std::printf("%smetadata %s %s = %s\n", indent, spelling(m).c_str(), m.name.c_str(),
                        joined(valueTexts(m), " ").c_str());
        }
    };
    printMetadata(q.metadata(), "  ");
    for (size_t i = 0; i < q.nparams(); ++i) {
        const OSL::OSLQuery::Parameter& p = *q.getparam(i);
        std::printf("%s %s %s", p.isoutput ? "oparam" : "param", spelling(p).c_str(),
                    p.name.c_str());
        if (p.validdefault) {
            std::printf(" = %s\n", joined(valueTexts(p), " ").c_str());
        } else {
            std::printf(" (no default)\n");
        }
        if (p.isstruct && !p.fields.empty()) {
            // Copied into std::string because joined takes a list of those.
            std::vector<std::string> names(p.fields.begin(), p.fields.end());
            std::printf("    fields %s\n", joined(names, " ").c_str());
        }
        printMetadata(p.metadata, "    ");
    }
}

struct QueryArgs {
    std::string file;
    bool json = false;
    CompileFlags flags;
};

// Both branches leave OSO text in memory, compiled from a .osl file or read as it is from any
// other, and the rest does not care which. The helpers have already reported their failures, so
// those paths only return 1.
int runQuery(const QueryArgs& args) {
    std::string oso;
    if (endsWith(args.file, ".osl")) {
        if (!compileFile(args.file, args.flags, oso)) {
            return 1;
        }
    } else if (!readFile(args.file, oso)) {
        return 1;
    }
    OSL::OSLQuery q;
    if (!q.open_bytecode(oso)) {
        std::fprintf(stderr, "kova osl: %s: %s\n", args.file.c_str(), q.geterror().c_str());
        return 1;
    }
    if (args.json) {
        printJson(q);
    } else {
        printText(q);
    }
    return 0;
}

const Command<QueryArgs> kQuery{
    "osl query", "list a shader's parameters and metadata (OSO, or OSL compiled first)",
    "Reads FILE (OSO text; a .osl file is compiled first with the tool's kovaosl/stdosl.h) and\n"
    "prints the shader's type, name, metadata and parameters as OSLQuery answers them; with\n"
    "--json as one JSON object.\n",
    [](CLI::App& app, QueryArgs& args) {
        app.add_option("FILE", args.file, "the .oso or .osl file")->required();
        app.add_flag("--json", args.json, "print one JSON object");
        // A query offers just -I and -D.
        addCompileFlags(app, args.flags, false);
    },
    runQuery};

struct CompileArgs {
    std::string file;
    OutputFile out;
    CompileFlags flags;
};

// The output is opened only after the compile has succeeded, so a source with errors leaves an
// existing file as it was.
int runCompile(const CompileArgs& args) {
    const std::string& outPath = args.out.path();
    std::string oso;
    if (!compileFile(args.file, args.flags, oso)) {
        return 1;
    }
    std::ofstream stream(outPath, std::ios::binary | std::ios::trunc);
    stream << oso;
    // Buffered bytes may reach the file only at close, so the stream is tested afterwards; a disk
    // that fills up at that point is still noticed.
    stream.close();
    if (!stream) {
        std::fprintf(stderr, "kova osl: cannot write %s\n", outPath.c_str());
        return 1;
    }
    // The summary is queried from the text in memory, without reading the written file again.
    OSL::OSLQuery q;
    q.open_bytecode(oso);
    std::printf("%s: %s %s, %zu parameters\n", outPath.c_str(), q.shadertype().c_str(),
                q.shadername().c_str(), q.nparams());
    return 0;
}

const Command<CompileArgs> kCompile{
    "osl compile", "compile an OSL shader to OSO",
    "Compiles FILE.osl (its preprocessor directives, the shader's declaration, the functions it\n"
    "calls, inlined, and its body) with the tool's kovaosl/stdosl.h and writes the OSO text the\n"
    "interpreter runs to OUT. Diagnostics go to stderr as FILE:LINE: error: MESSAGE.\n",
    [](CLI::App& app, CompileArgs& args) {
        app.add_option("FILE", args.file, "the OSL source")->required();
        addOutputFile(app, args.out, "OUT", "the OSO file to write", "OUT.oso");
        addCompileFlags(app, args.flags, true);
    },
    runCompile};

struct MapperArgs {
    std::string text;
    bool mapper = false;
    int n = 3;
};

int runMapper(const MapperArgs& args) {
    // The count sizes a vector below, where -1 cast to size_t would ask for an enormous one.
    if (args.n < 0 || args.n > 1024) {
        usageError("-n expects a count from 0 to 1024");
    }
    kovaosl::MapperValues* values = kovaosl::parseMapperMetadata(args.text.c_str(), args.mapper);
    // A null result is an answer, not a failure: it prints a count of zero and exits with 0.
    if (values == nullptr) {
        std::printf("count 0\n");
        return 0;
    }
    std::printf("count %d\n", values->count());
    // One buffer serves all items; its size has to match the count passed with it to values.
    std::vector<float> numbers(static_cast<size_t>(args.n));
    for (int i = 0; i < values->count(); ++i) {
        // A null string prints as a bare -, which keeps it apart from an empty one, printed as "".
        const char* s = values->stringValue(i);
        values->values(i, args.n, numbers.data());
        std::vector<std::string> texts;
        for (float v : numbers) {
            texts.push_back(number(v));
        }
        std::printf("item %d name %s int %d float %s string %s values %s\n", i,
                    quoted(values->name(i)).c_str(), values->intValue(i),
                    number(values->floatValue(i)).c_str(), s ? quoted(s).c_str() : "-",
                    joined(texts, " ").c_str());
    }
    // The parsed object is given back through its own release, after the last use of the strings
    // it returned.
    values->release();
    return 0;
}

const Command<MapperArgs> kMapper{
    "osl mapper", "parse the options text of a popup or mapper widget",
    "Parses TEXT as the \"options\" metadata of a \"popup\" widget (items separated by '|'),\n"
    "or with --mapper of a \"mapper\" widget (NAME:VALUE items), and prints every operation's\n"
    "answer for each item; -n sets how many values are asked for (3 by default).\n",
    [](CLI::App& app, MapperArgs& args) {
        app.add_option("TEXT", args.text, "the options text")->required();
        app.add_flag("--mapper", args.mapper, "parse NAME:VALUE items");
        app.add_option("-n", args.n, "the number of values per item")->type_name("N");
    },
    runMapper};

} // namespace

} // namespace kovatool
