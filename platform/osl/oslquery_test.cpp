// The OSO reader through OSLQuery and the model: hand-written OSO against the fields a user of
// the query reads, and every malformed form with the line it must name.
#include "OSL/oslquery.h"

#include "platform/osl/oso.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using OIIO::TypeDesc;
using OSL::OSLQuery;

std::string wrap(const std::string& symbols) {
    return "OpenShadingLanguage 1.00\nshader test\n" + symbols + "\ncode ___main___\nend\n";
}

// Takes the type by value, so the shared OIIO constant passed in stays unchanged. A length of -1
// stands for an array declared without a size, such as int[].
TypeDesc arrayOf(TypeDesc t, int n) {
    t.arraylen = n;
    return t;
}

// One symbol line and what the query must report for it. The rows fill the members by position,
// and five bools stand side by side, so reordering the members would still compile while changing
// what each row expects.
struct ParamCase {
    const char* line;
    TypeDesc type;
    bool output;
    bool valid;
    bool varlen;
    bool closure;
    bool isStruct;
    std::vector<int> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;
};

TEST(OslQueryReader, EveryTypeSpellingAndDefaultForm) {
    // Expected for closures and structs, which have no plain TypeDesc of their own; the isclosure
    // and isstruct flags tell them apart.
    const TypeDesc unknown(TypeDesc::UNKNOWN);
    // Some rows sit on an edge. "whole 2" gives an integer literal to a float, and "-2.5e+2" must
    // come out as -250. "none" and "%initexpr" carry no literal, so the default is not valid and
    // the lists stay empty. 16777216 is the longest array length accepted. In the "result" row the
    // unknown hint %someday holds a quoted "}" and a nested pair of braces, neither of which may
    // end it early. The last row separates its words by tabs and ends in a carriage return.
    const ParamCase cases[] = {
        {"param int i 3", OIIO::TypeInt, false, true, false, false, false, {3}, {}, {}},
        {"param int neg -7", OIIO::TypeInt, false, true, false, false, false, {-7}, {}, {}},
        {"param float f 0.5", OIIO::TypeFloat, false, true, false, false, false, {}, {0.5f}, {}},
        {"param float e -2.5e+2",
         OIIO::TypeFloat,
         false,
         true,
         false,
         false,
         false,
         {},
         {-250.0f},
         {}},
        {"param float whole 2", OIIO::TypeFloat, false, true, false, false, false, {}, {2.0f}, {}},
        {"param float none", OIIO::TypeFloat, false, false, false, false, false, {}, {}, {}},
        {"param float computed %initexpr",
         OIIO::TypeFloat,
         false,
         false,
         false,
         false,
         false,
         {},
         {},
         {}},
        {"param color c 1 0.5 0.25",
         OIIO::TypeColor,
         false,
         true,
         false,
         false,
         false,
         {},
         {1, 0.5f, 0.25f},
         {}},
        {"param point p 1 2 3",
         OIIO::TypePoint,
         false,
         true,
         false,
         false,
         false,
         {},
         {1, 2, 3},
         {}},
        {"param vector v 4 5 6",
         OIIO::TypeVector,
         false,
         true,
         false,
         false,
         false,
         {},
         {4, 5, 6},
         {}},
        {"param normal n 7 8 9",
         OIIO::TypeNormal,
         false,
         true,
         false,
         false,
         false,
         {},
         {7, 8, 9},
         {}},
        {"param matrix m 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         OIIO::TypeMatrix44,
         false,
         true,
         false,
         false,
         false,
         {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {}},
        {"param string s \"a \\\"b\\\" \\\\ c\\n\\td\"",
         OIIO::TypeString,
         false,
         true,
         false,
         false,
         false,
         {},
         {},
         {"a \"b\" \\ c\n\td"}},
        {"param float[3] fa 1 2 3",
         arrayOf(OIIO::TypeFloat, 3),
         false,
         true,
         false,
         false,
         false,
         {},
         {1, 2, 3},
         {}},
        {"param color[2] ca 1 0 0 0 1 0",
         arrayOf(OIIO::TypeColor, 2),
         false,
         true,
         false,
         false,
         false,
         {},
         {1, 0, 0, 0, 1, 0},
         {}},
        {"param string[2] sa \"x\" \"y\"",
         arrayOf(OIIO::TypeString, 2),
         false,
         true,
         false,
         false,
         false,
         {},
         {},
         {"x", "y"}},
        {"param int[] va 1 2 3 4 5",
         arrayOf(OIIO::TypeInt, -1),
         false,
         true,
         true,
         false,
         false,
         {1, 2, 3, 4, 5},
         {},
         {}},
        {"param float[] vb",
         arrayOf(OIIO::TypeFloat, -1),
         false,
         false,
         true,
         false,
         false,
         {},
         {},
         {}},
        {"param float[16777216] big",
         arrayOf(OIIO::TypeFloat, 16777216),
         false,
         false,
         false,
         false,
         false,
         {},
         {},
         {}},
        {"oparam closure color bsdf", unknown, true, false, false, true, false, {}, {}, {}},
        {"param struct S st %structfields{a,b} %mystruct{x}",
         unknown,
         false,
         false,
         false,
         false,
         true,
         {},
         {},
         {}},
        {"oparam float result 0 %read{1,2} %write{3,4} %someday{\"kept}\", {x}}",
         OIIO::TypeFloat,
         true,
         true,
         false,
         false,
         false,
         {},
         {0.0f},
         {}},
        {"\tparam\tfloat\ttabbed\t1.5\r",
         OIIO::TypeFloat,
         false,
         true,
         false,
         false,
         false,
         {},
         {1.5f},
         {}},
    };
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh query for each row, so nothing from an earlier row can make a later one pass.
        OSLQuery q;
        // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace above
        // names the row that stopped it.
        ASSERT_TRUE(q.open_bytecode(wrap(c.line))) << q.geterror();
        ASSERT_EQ(q.nparams(), 1u);
        const OSLQuery::Parameter* p = q.getparam(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, c.type) << p->type.c_str();
        EXPECT_EQ(p->isoutput, c.output);
        EXPECT_EQ(p->validdefault, c.valid);
        EXPECT_EQ(p->varlenarray, c.varlen);
        EXPECT_EQ(p->isclosure, c.closure);
        EXPECT_EQ(p->isstruct, c.isStruct);
        // The three lists are compared on each row, including those expected empty, so a value
        // stored under the wrong type fails too. Floats are compared exactly, which is why the
        // parsed number must equal the float literal bit for bit in value.
        EXPECT_EQ(p->idefault, c.ints);
        EXPECT_EQ(p->fdefault, c.floats);
        // Copied into std::string so that the list can be compared with the expected one, which
        // holds std::string.
        std::vector<std::string> strings;
        for (const OIIO::ustring& s : p->sdefault) {
            strings.push_back(s.string());
        }
        EXPECT_EQ(strings, c.strings);
        // The struct name and field names are fixed here rather than held in the row, so another
        // struct row would have to use S with the fields a and b, or these would need to move into
        // ParamCase.
        if (c.isStruct) {
            EXPECT_EQ(p->structname, "S");
            EXPECT_EQ(p->fields,
                      (std::vector<OIIO::ustring>{OIIO::ustring("a"), OIIO::ustring("b")}));
        } else {
            EXPECT_TRUE(p->fields.empty());
        }
        // Neither a closure nor a struct passes for a colour.
        if (c.closure || c.isStruct) {
            EXPECT_NE(p->type, OIIO::TypeColor);
        }
    }
}

TEST(OslQueryReader, MetadataOfEachType) {
    // With the C++ escapes removed, the first hint reads %meta{string,help,"a, b} \"c\""}. Its
    // comma and closing brace lie inside quotes and so belong to the value; the choices hint tests
    // the same with "x,y" and "}".
    const std::string text =
        wrap("param float k 0.5 %meta{string,help,\"a, b} \\\"c\\\"\"} %meta{float,min,0} "
             "%meta{int,max,10} %meta{color,tint,1,0.5,0} %meta{float[2],range,-1,1} "
             "%meta{string[2],choices,\"x,y\",\"}\"} %unknown{1,2}");
    OSLQuery q;
    ASSERT_TRUE(q.open_bytecode(text)) << q.geterror();
    const OSLQuery::Parameter* p = q.getparam("k");
    ASSERT_NE(p, nullptr);
    // Seven hints are written and six are expected, since %unknown is skipped without an error.
    // This must be an ASSERT because the checks below index up to m[5].
    ASSERT_EQ(p->metadata.size(), 6u);
    const auto& m = p->metadata;
    EXPECT_EQ(m[0].name, "help");
    EXPECT_EQ(m[0].type, OIIO::TypeString);
    ASSERT_EQ(m[0].sdefault.size(), 1u);
    EXPECT_EQ(m[0].sdefault[0], "a, b} \"c\"");
    EXPECT_EQ(m[1].name, "min");
    EXPECT_EQ(m[1].type, OIIO::TypeFloat);
    EXPECT_EQ(m[1].fdefault, std::vector<float>{0.0f});
    EXPECT_EQ(m[2].type, OIIO::TypeInt);
    EXPECT_EQ(m[2].idefault, std::vector<int>{10});
    // One colour yields three floats in a flat list, while the float[2] entry after it yields two;
    // the type tells a reader how to group them.
    EXPECT_EQ(m[3].type, OIIO::TypeColor);
    EXPECT_EQ(m[3].fdefault, (std::vector<float>{1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(m[4].type, arrayOf(OIIO::TypeFloat, 2));
    EXPECT_EQ(m[4].fdefault, (std::vector<float>{-1.0f, 1.0f}));
    ASSERT_EQ(m[5].sdefault.size(), 2u);
    EXPECT_EQ(m[5].sdefault[0], "x,y");
    EXPECT_EQ(m[5].sdefault[1], "}");
    for (const auto& entry : m) {
        EXPECT_TRUE(entry.validdefault);
    }
}

TEST(OslQueryReader, WholeShaderWithLocalsCodeAndShaderMetadata) {
    // Line endings are mixed on purpose: the first two lines end in CRLF, the rest in LF. The
    // symbols are numbered in order of declaration, which the argument checks below rely on: Kd 0,
    // N 1, t 2, $tmp1 3, $const1 4, Cout 5 and the second Kd 6. Adding a symbol in the middle
    // shifts those numbers.
    const std::string text =
        "# a comment before the header\r\n"
        "OpenShadingLanguage 1.10\r\n"
        "# Compiled by hand\n"
        "surface lambert %meta{string,help,\"Diffuse\"} %meta{int,version,2}\n"
        "param float Kd 0.8 %meta{float,min,0}\n"
        "global normal N\n"
        "local float t\n"
        "temp int $tmp1\n"
        "const int $const1 1\n"
        "oparam color Cout 0 0 0\n"
        "param float Kd 0.1\n"
        "\n"
        "code ___main___\n"
        "# a comment inside the code\n"
        "\tassign t $const1 %filename{\"lambert.osl\"} %line{3} %argrw{\"wr\"}\n"
        "\tif $tmp1 3 4 %line{4}\n"
        "\tassign t Kd\n"
        "\tfor $tmp1 4 4 4 4\n"
        "code second\n"
        "\tfunctioncall t 1 %jump{9}\n"
        "end\n";
    OSLQuery q;
    ASSERT_TRUE(q.open_bytecode(text)) << q.geterror();
    EXPECT_EQ(q.shadertype(), "surface");
    EXPECT_EQ(q.shadername(), "lambert");
    ASSERT_EQ(q.metadata().size(), 2u);
    EXPECT_EQ(q.metadata()[0].name, "help");
    EXPECT_EQ(q.metadata()[1].idefault, std::vector<int>{2});
    // Only param and oparam count, in file order; a repeated name finds the first.
    ASSERT_EQ(q.nparams(), 3u);
    EXPECT_EQ(q.getparam(0)->name, "Kd");
    EXPECT_EQ(q.getparam(1)->name, "Cout");
    EXPECT_TRUE(q.getparam(1)->isoutput);
    // Index 2 is the second Kd with its default of 0.1, showing that a repeated name is kept and
    // not merged.
    EXPECT_EQ(q.getparam(2)->fdefault, std::vector<float>{0.1f});
    // Compares addresses, not contents: the lookup by name must return the very entry at index 0.
    EXPECT_EQ(q.getparam("Kd"), q.getparam(0));
    // N is declared as a global, so it is a symbol in the model but not a parameter of the query.
    EXPECT_EQ(q.getparam("N"), nullptr);
    EXPECT_EQ(q.getparam("missing"), nullptr);
    EXPECT_EQ(q.getparam(3), nullptr);

    // The query exposes neither locals nor code, so the same text is read again straight into the
    // model. The result must outlive s, which refers into it.
    const kovaosl::OsoReadResult read = kovaosl::OsoReader::read(text);
    ASSERT_TRUE(read.ok) << read.error;
    const kovaosl::OsoShader& s = read.shader;
    // The part after the dot is read as a whole number, so 1.10 gives 10 and not 1.
    EXPECT_EQ(s.versionMinor, 10);
    ASSERT_EQ(s.symbols.size(), 7u);
    EXPECT_EQ(s.symbols[1].kind, kovaosl::OsoSymbolKind::Global);
    EXPECT_EQ(s.symbols[4].kind, kovaosl::OsoSymbolKind::Const);
    EXPECT_EQ(s.symbols[4].values.ints, std::vector<int>{1});
    ASSERT_EQ(s.code.size(), 2u);
    EXPECT_EQ(s.code[0].name, "___main___");
    ASSERT_EQ(s.code[0].instructions.size(), 4u);
    const kovaosl::OsoInstruction& assign = s.code[0].instructions[0];
    EXPECT_EQ(assign.opcode, "assign");
    // Arguments are symbol indices: "assign t $const1" becomes 2 and 4.
    EXPECT_EQ(assign.args, (std::vector<int>{2, 4}));
    EXPECT_EQ(assign.argrw, "wr");
    EXPECT_EQ(assign.filename, "lambert.osl");
    EXPECT_EQ(assign.sourceLine, 3);
    // The section has four instructions, numbered 0 to 3, and a jump to 4 is accepted as the
    // position just past the last one.
    EXPECT_EQ(s.code[0].instructions[1].jumps, (std::vector<int>{3, 4}));
    EXPECT_EQ(s.code[0].instructions[3].jumps, (std::vector<int>{4, 4, 4, 4}));
    // Targets count from the start of their own section, so 1 is the end of this one-instruction
    // section. The %jump{9} hint adds nothing to the list.
    EXPECT_EQ(s.code[1].instructions[0].jumps, std::vector<int>{1});
}

TEST(OslQueryReader, FailureKeepsItsMessageAndASecondOpenReplacesTheFirst) {
    OSLQuery q;
    // Opens the same query three times, as success, failure, success, so that leftovers from one
    // open would show in the next.
    ASSERT_TRUE(q.open_bytecode(wrap("param float a 1\nparam float b 2")));
    EXPECT_EQ(q.nparams(), 2u);
    EXPECT_EQ(q.geterror(), "");
    EXPECT_FALSE(q.open_bytecode(wrap("param float a 1 2")));
    // The failed open must also drop the two parameters of the earlier success, rather than leave
    // them readable beside an error.
    EXPECT_EQ(q.nparams(), 0u);
    EXPECT_EQ(q.getparam(0), nullptr);
    EXPECT_EQ(q.shadername(), "");
    // The order of these three calls matters: the first leaves the message in place, the second
    // returns it and clears it by default, and the third finds it empty.
    EXPECT_EQ(q.geterror(false), "line 3: expected 1 default values for float a, found 2");
    EXPECT_EQ(q.geterror(), "line 3: expected 1 default values for float a, found 2");
    EXPECT_EQ(q.geterror(), "");
    ASSERT_TRUE(q.open_bytecode(wrap("param int only 4")));
    EXPECT_EQ(q.nparams(), 1u);
    EXPECT_EQ(q.getparam("a"), nullptr);
}

TEST(OslQueryReader, MalformedTextNamesItsLine) {
    // One level beyond the limit of 64. The braces balance, so the error has to come from the
    // depth and not from a missing close.
    const std::string deep = "%x" + std::string(65, '{') + std::string(65, '}');
    const struct {
        std::string text;
        // May be just the start of the message, as with the array length 99999999999. It must not
        // be empty, since an empty prefix would match any error.
        std::string error;
    } cases[] = {
        {"", "line 1: missing 'OpenShadingLanguage' header"},
        {"surface s\nend\n", "line 1: expected 'OpenShadingLanguage MAJOR.MINOR', found 'surface'"},
        {"OpenShadingLanguage 2.00\n",
         "line 1: unsupported OSO version 2.00 (major version 1 expected)"},
        {"OpenShadingLanguage one\n", "line 1: malformed OSO version 'one'"},
        {"OpenShadingLanguage 1.00\n\nmaterial m\n", "line 3: unknown shader type 'material'"},
        {wrap("parm float f 1"), "line 3: unknown symbol kind 'parm'"},
        {wrap("param colour c 1 1 1"), "line 3: unknown type 'colour'"},
        {wrap("param closure float c"), "line 3: unknown type 'closure float'"},
        {wrap("param float[0] a"), "line 3: array length 0 out of range (1 to 16777216)"},
        {wrap("param float[16777217] a"),
         "line 3: array length 16777217 out of range (1 to 16777216)"},
        {wrap("param float[99999999999] a"), "line 3: array length 99999999999 out of range"},
        {wrap("param float[x] a"), "line 3: malformed array type 'float[x]'"},
        {wrap("param color c 1 0"), "line 3: expected 3 default values for color c, found 2"},
        {wrap("param float f 1 2"), "line 3: expected 1 default values for float f, found 2"},
        {wrap("param float[2] a 1 2 3"),
         "line 3: expected 2 default values for float[2] a, found 3"},
        {wrap("const int $c 1 2"), "line 3: expected 1 default values for int $c, found 2"},
        {wrap("oparam closure color b 0"),
         "line 3: expected 0 default values for closure color b, found 1"},
        {wrap("param float f \"x\""), "line 3: expected a number for float f, found \"x\""},
        {wrap("param string s 1"), "line 3: expected a string value for string s, found '1'"},
        {wrap("param int i 1.5"), "line 3: expected an int value for int i, found '1.5'"},
        {wrap("param float f inf"), "line 3: expected a number for float f, found 'inf'"},
        {wrap("param float f 1e39"), "line 3: value out of range for float f, found '1e39'"},
        {wrap("param string s \"abc"), "line 3: unterminated string"},
        {wrap("param float f 1 %meta{float,x,1"), "line 3: unterminated hint %meta"},
        {wrap("param float f 1 %meta{string,x,\"}\""), "line 3: unterminated hint %meta"},
        {wrap("param float f 1 " + deep), "line 3: hint %x nested deeper than 64 braces"},
        {wrap("param float f 1 %meta{color,c,1,2}"),
         "line 3: expected 3 values for %meta color c, found 2"},
        {wrap("param float f 1 %meta{float,x,\"s\"}"), "line 3: expected a number for %meta x"},
        {wrap("param float f 1 %read{1}"), "line 3: malformed %read hint '1'"},
        {wrap("param float f 1 %meta{x} 2"), "line 3: malformed %meta hint 'x'"},
        {wrap("param float f %read{1,2} 2"), "line 3: value '2' after the hints of f"},
        {"OpenShadingLanguage 1.00\nshader s\nlocal int c\ncode ___main___\nassign c $x\nend\n",
         "line 5: instruction 'assign' names no declared symbol '$x'"},
        {"OpenShadingLanguage 1.00\nshader s\nlocal int c\ncode ___main___\nif c 1 2\nend\n",
         "line 5: jump target 2 of 'if' outside its section (0 to 1)"},
        {"OpenShadingLanguage 1.00\nshader s\nlocal int c\ncode a\nnop\nnop\ncode b\nif c 2 "
         "2\nend\n",
         "line 8: jump target 2 of 'if' outside its section (0 to 1)"},
        {"OpenShadingLanguage 1.00\nshader s\nlocal int c\ncode a\nif c 1 c\nend\n",
         "line 5: argument 'c' after the jump targets of 'if'"},
        {"OpenShadingLanguage 1.00\nshader s\nparam float f 1\n", "line 4: missing 'end'"},
        {wrap("") + "param float late 1\n", "line 6: text after 'end'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OSLQuery q;
        // EXPECT rather than ASSERT, so one row that fails does not hide the results of the
        // others.
        EXPECT_FALSE(q.open_bytecode(c.text));
        EXPECT_EQ(q.nparams(), 0u);
        // Kept in a variable because geterror clears the message by default; a second call for the
        // failure output would return an empty string.
        const std::string error = q.geterror();
        // substr stops at the end of the string, so a message shorter than expected fails the
        // comparison instead of throwing. The full message is printed on a mismatch.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
}

} // namespace
