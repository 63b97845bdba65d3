// The model of one compiled shader as OSO text describes it, and the reader of that text. The
// subset read here is fixed in README.md; the query, the shading system and the interpreter all
// load shaders through this model.
#pragma once

#include <OpenImageIO/typedesc.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovaosl {

// The type of a symbol or a metadata entry, as OSO spells it.
struct OsoType {
    enum Base { Int, Float, Color, Point, Vector, Normal, Matrix, String, Void, Closure, Struct };

    Base base = Float;
    std::string structName; // Struct only
    int arrayLen = 0;       // 0: not an array; -1: "[]"; N: "[N]"

    bool isArray() const { return arrayLen != 0; }
    bool isVarLen() const { return arrayLen < 0; }
    bool isFloatBased() const { return base >= Float && base <= Matrix; }
    // Values one element takes: 1, 3 or 16; 0 for closures, structs and void.
    int components() const;
    // Values a complete default list holds (components times the array length); -1 for "[]".
    int64_t elementCount() const;
    // "color", "float[4]", "closure color", "struct S[]".
    std::string spelling() const;
    // OpenImageIO's description: closures and structs have base type UNKNOWN so that none of
    // them compares equal to a colour; void is NONE.
    OIIO::TypeDesc typeDesc() const;
};

// A list of constant values: ints for int types, floats for the float-based ones, strings for
// string types.
struct OsoValues {
    std::vector<int> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;

    size_t size() const { return ints.size() + floats.size() + strings.size(); }
};

// One %meta{TYPE,NAME,VALUE...} entry.
struct OsoMetadata {
    OsoType type;
    std::string name;
    OsoValues values;
};

// A hint the model does not interpret, kept as written: name without '%', body without braces.
struct OsoHint {
    std::string name;
    std::string body;
    bool hasBody = false;
};

enum class OsoSymbolKind { Param, OutputParam, Local, Temp, Global, Const };

const char* osoSymbolKindName(OsoSymbolKind kind);

struct OsoSymbol {
    OsoSymbolKind kind = OsoSymbolKind::Local;
    OsoType type;
    std::string name;
    bool hasValues = false; // values were written (for params: a valid default)
    OsoValues values;
    std::vector<OsoMetadata> metadata;
    int readFirst = -1, readLast = -1;     // %read{a,b}
    int writeFirst = -1, writeLast = -1;   // %write{a,b}
    bool initExpr = false;                 // %initexpr
    bool derivs = false;                   // %derivs
    std::vector<std::string> structFields; // %structfields{a,b}: a struct's field names
    std::string myStruct;                  // %mystruct{s}: the struct symbol holding a field
    std::vector<OsoHint> otherHints;       // %struct and unknown ones
    int line = 0;                          // the OSO line
};

struct OsoInstruction {
    std::string opcode;
    std::vector<int> args;  // indices into OsoShader::symbols
    std::vector<int> jumps; // instruction indices within the section
    std::string argrw;      // %argrw{"..."}
    std::string filename;   // %filename{"..."}
    int sourceLine = -1;    // %line{N}
    int line = 0;           // the OSO line
};

struct OsoCodeSection {
    std::string name;
    std::vector<OsoInstruction> instructions;
};

struct OsoShader {
    int versionMajor = 1;
    int versionMinor = 0;
    std::string shaderType; // surface, displacement, light, volume or shader
    std::string name;
    std::vector<OsoMetadata> metadata;
    std::vector<OsoSymbol> symbols;
    std::vector<OsoCodeSection> code;
};

struct OsoReadResult {
    bool ok = false;
    OsoShader shader;
    std::string error; // "line L: MESSAGE" when not ok
};

class OsoReader {
public:
    // The model of text, or the first fault found as "line L: MESSAGE" (L counted from 1).
    static OsoReadResult read(std::string_view text);
};

// A string as OSO writes it, quoted, with the escapes the reader takes.
std::string osoQuote(std::string_view text);
// A float as the writer of OSO text formats it ("%.9g").
std::string osoFloat(float value);

} // namespace kovaosl
