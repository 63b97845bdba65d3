// A listing of what parsing and evaluating a set of generated scenes gives (objects, every
// property's key count and values at three times, every error with its file and line) against
// the listing committed in testing/golden_listing.txt. It guards the reading of scene files
// against any change of result: every list kind in plain hex and both compressed forms, long
// strings, comments, time directives, nested includes and the number forms, then cut and
// mutated copies of the same scene. KOVA_WRITE_GOLDEN_LISTING=1 rewrites the file instead.
#include "kova_source_dir.h"
#include "scene/lang/parser.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/testing/scene_files.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace KUtils;
using KUtils::payloadTesting::base41Text;
using KUtils::payloadTesting::hexText;
using KUtils::payloadTesting::zipPayload;
using KUtils::sceneTesting::TempFolder;

namespace {

// The path is joined from adjacent literals at compile time, so KOVA_SOURCE_DIR has to be a string
// literal. Reading and rewriting use this same file in the source tree, wherever the test is
// started.
const char* const kGoldenPath = KOVA_SOURCE_DIR "/scene/lang/testing/golden_listing.txt";

// Seventeen significant digits are enough to tell any two doubles apart, so a change in the last
// bit changes the listing: 0.1 comes out as 0.10000000000000001. Floats are widened to double
// without loss before they get here. The longest result, about 24 characters, fits the buffer.
std::string exact(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// FNV-1a over the bytes of the elements: exact, and short enough to list.
std::string digest(const void* data, size_t bytes, int count) {
    // This seed and the multiplier below are part of every digest in the committed listing.
    // Changing either one makes the comparison fail on each line that holds a digest.
    uint64_t h = 1469598103934665603ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t b = 0; b < bytes; ++b) {
        h = (h ^ p[b]) * 1099511628211ull;
    }
    // The count may take 11 characters and the hash is padded to 16 digits, so with the brackets,
    // the separator and the end mark 32 bytes are enough.
    char text[48];
    std::snprintf(text, sizeof text, "[%d #%016" PRIx64 "]", count, h);
    return text;
}

// Hashes the elements as they lie in memory, so T must have no padding: padding bytes may differ
// from run to run. The count shown is in elements, while the hash runs over bytes.
template <class T>
std::string digest(const PtrArray<T>& list) {
    // Element 0 must not be touched in an empty list. Null with zero bytes skips the hash loop, so
    // an empty list shows a count of 0 and the bare seed.
    return digest(list.count() ? &list[0] : nullptr, size_t(list.count()) * sizeof(T),
                  list.count());
}

// Turns a value into one piece of text that starts with its type name, so a value that changes
// kind shows up even when its numbers stay the same. Lists call this again for their elements, to
// any depth.
std::string listing(const Value& v) {
    std::string s = getValueTypeName(int(v.getType()));
    switch (v.getType()) {
    case ValueType::NUMBER:
        return s + " " + exact(v.getNumber());
    case ValueType::VECTOR: {
        const DVector d = v.getVectorDouble();
        return s + " " + exact(d.x) + " " + exact(d.y) + " " + exact(d.z);
    }
    case ValueType::COLOR: {
        const Color c = v.getColor();
        return s + " " + exact(c.r) + " " + exact(c.g) + " " + exact(c.b);
    }
    case ValueType::ACOLOR: {
        const AColor c = v.getAColor();
        return s + " " + exact(c.r) + " " + exact(c.g) + " " + exact(c.b) + " " + exact(c.a);
    }
    case ValueType::MATRIX:
    case ValueType::TRANSFORM: {
        // A plain matrix is read through getTransform as well, so its text also ends with an
        // offset after the @.
        const TraceTransform t = v.getTransform();
        for (const Vector& c : t.m.m) {
            s += " " + exact(c.x) + " " + exact(c.y) + " " + exact(c.z);
        }
        return s + " @ " + exact(t.offset.x) + " " + exact(t.offset.y) + " " + exact(t.offset.z);
    }
    case ValueType::STRING:
    case ValueType::OBJECT_NAME: {
        const CharString text = v.getString();
        // A string of exactly 80 characters is still written out in full. Above that the two ends
        // of 8 characters cannot overlap, and the digest covers the middle, so a change anywhere
        // in the string still shows.
        if (text.length() > 80) {
            // Length, ends and the digest of the characters: long strings run to thousands.
            return s + " \"" + std::string(text.ptr(), 8) + "..." +
                   std::string(text.ptr() + text.length() - 8, 8) + "\" " +
                   digest(text.ptr(), size_t(text.length()), text.length());
        }
        return s + " \"" + text.c_str() + "\"";
    }
    case ValueType::LIST: {
        const PtrArray<Value> list = v.getList();
        s += " (";
        for (int i = 0; i < list.count(); ++i) {
            s += (i ? ", " : "") + listing(list[i]);
        }
        return s + ")";
    }
    case ValueType::LISTINT:
        return s + " " + digest(v.getListInt());
    case ValueType::LISTFLOAT:
        return s + " " + digest(v.getListFloat());
    case ValueType::LISTVECTOR:
        return s + " " + digest(v.getListVector());
    case ValueType::LISTCOLOR:
        return s + " " + digest(v.getListColor());
    case ValueType::LISTDOUBLE:
        return s + " " + digest(v.getListDouble());
    case ValueType::LISTSTRING: {
        const PtrArray<CharString> list = v.getListString();
        s += " (";
        for (int i = 0; i < list.count(); ++i) {
            // The std::string around the separator is needed: without it the first + would have
            // two char pointers as operands, which does not compile.
            s += std::string(i ? ", " : "") + "\"" + list[i].c_str() + "\"";
        }
        return s + ")";
    }
    case ValueType::OBJECT: {
        Object* object = v.getObject();
        // A null object and an object without a name both become "-", so neither is dereferenced
        // or streamed as a null pointer.
        return s + " " + (object && object->getName() ? object->getName() : "-");
    }
    case ValueType::RUNTIMEVALUE:
        return s + " '" + v.getRuntimeValue().propertyName.c_str() + "'";
    // Kinds without a case above are listed by their type name alone.
    default:
        return s;
    }
}

// The temporary folder's path is the same in every message: written as "<dir>".
std::string located(const SourceLocation& where, const std::string& folder) {
    std::string text = std::string(where.fileName.c_str()) + ":" + std::to_string(where.line) +
                       ": " + where.message.c_str();
    // Each search starts again from the beginning, so the folder must be non-empty and must not
    // occur inside "<dir>", or the loop would not end. The file name and the message are both
    // covered, since the text is already joined here.
    for (size_t at; (at = text.find(folder)) != std::string::npos;) {
        text.replace(at, folder.size(), "<dir>");
    }
    return text;
}

// Collects the listing in one stream. onObject writes the heading of an object and then passes
// this same instance on for its properties, so the property lines land under their object in the
// order of enumeration.
class ListAll : public EnumObjCallback, public EnumPropCallback {
public:
    explicit ListAll(const std::string& folder) : m_folder(folder) {}
    int onObject(Object* object) override {
        out << object->getType() << " " << object->getName() << " (" << object->getPropertyCount()
            << ")\n";
        object->enumerateProperties(this);
        return 1;
    }
    int onProperty(Property* property) override {
        out << "  " << property->getName() << " keys " << property->getKeyCount() << "\n";
        // The times are chosen against the keys of "animated" in writeScene, at 0, 1 and 3: time 0
        // is on a key, 0.5 lies between two numbers (1 and 5, giving 3), and 2 lies between a
        // number and a vector, which do not blend.
        for (double time : {0.0, 0.5, 2.0}) {
            // A new Value for each time keeps the result of one evaluation from showing up in the
            // next.
            Value value;
            out << "    " << exact(time) << ": ";
            if (property->evaluate(value, time, 0) == 1) {
                out << listing(value) << "\n";
            } else {
                // A failed evaluation is a result like any other: its error is listed after "!"
                // and the enumeration goes on. The error is fetched before the next evaluation can
                // replace it.
                out << "! " << located(property->getLastError(), m_folder) << "\n";
            }
        }
        return 1;
    }
    std::ostringstream out;

private:
    std::string m_folder;
};

// Copies the elements' memory in the machine's own byte order. It is used here with float and
// int32_t, four bytes each.
template <class T>
std::string bytesOf(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Raw outputs of the engine only: its sequence is fixed by the standard, distributions' are not.
struct Draw {
    std::mt19937 rng{77};
    // Gives 0 to n - 1; n must not be 0.
    unsigned below(unsigned n) { return unsigned(rng() % n); }
    // Gives steps of 0.00002 from -1 up to just below 1: a remainder of 0 gives -1, 50000 gives 0
    // and 99999 gives 0.99998.
    float unit() { return float(rng() % 100000) / 50000.0f - 1.0f; }
};

// Writes a mesh of 3 to 42 points, taking eight draws per point after the one for the count. Every
// later object depends on how many draws were taken, so one more or one fewer here changes the
// rest of the scene and with it the golden listing.
std::string meshObject(Draw& draw, int index) {
    const int points = 3 + int(draw.below(40));
    std::vector<float> vertices, weights, colors;
    std::vector<int32_t> faces;
    for (int i = 0; i < points; ++i) {
        for (int k = 0; k < 3; ++k) {
            vertices.push_back(draw.unit() * 100.0f);
            colors.push_back(draw.unit());
        }
        weights.push_back(draw.unit());
        faces.push_back(int32_t(draw.rng()));
    }
    const std::string n = std::to_string(index);
    std::string t = "Mesh mesh" + n + " {\n";
    // The vertices are written as plain hex here and as ZIPB under normals, the faces as plain hex
    // and as ZIPC under ids. The two properties of a pair hold the same data, so their digests can
    // be compared by eye.
    t += "  vertices = ListVectorHex(\"" + hexText(bytesOf(vertices)) + "\");\n";
    t += "  faces = ListIntHex(\"" + hexText(bytesOf(faces)) + "\");\n";
    t += "  weights = ListFloatHex(\"" + zipPayload("ZIPB", bytesOf(weights)) + "\");\n";
    t += "  colors = ListColorHex(\"" + zipPayload("ZIPC", bytesOf(colors)) + "\");\n";
    t += "  normals = ListVectorHex(\"" + zipPayload("ZIPB", bytesOf(vertices)) + "\");\n";
    t += "  ids = ListIntHex(\"" + zipPayload("ZIPC", bytesOf(faces)) + "\");\n";
    t += "  lowHex = ListFloatHex(\"" + base41Text("abc") + "\");\n";
    // Eight digits make one 4-byte integer, with upper and lower case mixed.
    t += "  lower = ListIntHex(\"0a0B0c0D\");\n";
    t += "}\n";
    return t;
}

std::string nodeObject(Draw& draw, int index) {
    const std::string n = std::to_string(index);
    std::string t = "Node node" + n + " { // a node\n";
    t += "  geometry = mesh" + n + ";\n";
    t += "  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), "
         "Vector(" +
         std::to_string(draw.below(1000)) + ".25, -" + std::to_string(draw.below(50)) +
         "e-2, 3.));\n";
    // The expression refers to the node's own id, which is written after it. For node 4 with a
    // draw of 37 it is 37.5 * 2 + 4 = 79.
    t += "  scale = " + std::to_string(draw.below(100)) + ".5 * 2 + node" + n + ".id;\n";
    t += "  id = " + n + ";\n";
    t += "  name = 'node\\'s name " + n + "';\n";
    // The remainder keeps the name within mat0 to mat2, the three materials that writeScene
    // defines.
    t += "  material = mat" + std::to_string(index % 3) + ";\n";
    t += "}\n";
    return t;
}

// The top file, its include chain and the payload-heavy body; written to folder.
std::string writeScene(const TempFolder& folder) {
    // One Draw serves the whole scene, so the order of the calls fixes the content: the included
    // meshes come first, then meshes and nodes in turn.
    Draw draw;
    std::string materials;
    for (int m = 0; m < 3; ++m) {
        const std::string n = std::to_string(m);
        materials += "Material mat" + n + " {\n  diffuse = Color(0." + n +
                     ", 0.5, 0.25);\n  ior = 1.5;\n  glossy = AColor(1, 0.5, 0.25, 0." + n +
                     ");\n}\n";
    }
    // Included sources hold payloads too, read back once the include has ended.
    for (int m = 0; m < 3; ++m) {
        // Numbers from 100 keep these names apart from mesh0 to mesh11 in the top file.
        materials += meshObject(draw, 100 + m);
    }
    // The include names a file that lies beside materials.kvscene, not beside the top file.
    folder.write("inc/materials.kvscene", materials + "#include \"deep.kvscene\"\n");
    // fromTop refers to an object that the top file defines after its include line, so the name is
    // not yet known where it is read.
    folder.write("inc/deep.kvscene",
                 "Settings deep {\n  where = \"deep\";\n  fromTop = top.count * 2;\n}\n");

    // The text opens with the UTF-8 byte order mark. The slash also ends the \xBF escape: a hex
    // digit in its place would be taken as part of it.
    std::string text = "\xEF\xBB\xBF// every form the reader and the grammar know\n";
    text += "#include \"inc/materials.kvscene\"\r\n";
    text += "Settings top {\r\n  count = 7;\r\n  numbers = List(1e5, 7., 007, 1.#INF, -1.#INF, "
            "1.#QNAN, 1.#IND, 1.#ind, 2.5E-3, 0.1, 123456789.123456789, 2e+4, nan);\n";
    text += "  ints = ListInt(1, 2, -3);\n  floats = ListFloat(1.5, 2, 1e-30);\n";
    text += "  vectors = ListVector(Vector(1, 2, 3), Vector(-1, 0.5, 1e3));\n";
    text += "  colors = ListColor(Color(1, 0, 0));\n  strings = ListString(\"a\", 'b\\\\c');\n";
    text += "  arith = (1 + 2) * 3 - 4 / 8;\n  neg = -top.count;\n";
    text += "  animated = interpolate((0, 1), (1, 5), (3, Vector(1, 2, 3)));\n";
    text += "  long = '" + std::string(1500, 'x') + "\\'" + std::string(700, 'y') + "';\n";
    text += "  longer = \"" + std::string(5000, 'z') + "\";\n";
    text += "  slash = 6 / 3;\n";
    text += "}\n";
    for (int i = 0; i < 12; ++i) {
        text += meshObject(draw, i);
        text += nodeObject(draw, i);
        // This holds for i = 3, 7 and 11, which repeats "top" with those counts under times 1, 2
        // and 3.
        if (i % 4 == 3) {
            text += "#time " + std::to_string(i / 4 + 1) + "\n";
            text += "// #include \"none.kvscene\" in a comment\n";
            text += "Settings top { count = " + std::to_string(i) + "; }\n";
        }
    }
    // Seven digits do not fill a 4-byte integer, G is no hex digit, and self refers to itself. How
    // each of them is reported becomes part of the listing.
    text +=
        "Settings tail { broken = ListIntHex(\"0102030\"); badDigit = ListIntHex(\"0G000000\"); "
        "self = tail.self; }\n";
    return text;
}

struct Case {
    std::string name;
    std::string text;
};

std::vector<Case> cases(const std::string& scene) {
    std::vector<Case> all = {{"whole", scene}};
    // The cuts, the mutations and the large payload share this engine, so a case that draws from
    // it must go after them or it changes their content.
    std::mt19937 rng(5);
    for (int i = 0; i < 10; ++i) {
        // The scene must be longer than 200 characters, or the unsigned subtraction gives zero or
        // wraps. The cut falls between 200 and one less than the full size.
        const size_t cut = 200 + rng() % (scene.size() - 200);
        all.push_back({"cut at " + std::to_string(cut), scene.substr(0, cut)});
    }
    for (int i = 0; i < 10; ++i) {
        std::string mutated = scene;
        for (int k = 0; k < 3; ++k) {
            // The literal has 13 characters, so index 13 is its closing zero and a zero byte is
            // one of the 14 choices. The right side of an assignment is evaluated first, so the
            // character is drawn before its position.
            mutated[rng() % mutated.size()] = "\"'{};()/\\#\n0Z"[rng() % 14];
        }
        all.push_back({"mutation " + std::to_string(i), mutated});
    }
    // Payloads across the reader's 5 MiB blocks: a 6 MiB plain list, then a compressed one.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = char(rng());
    }
    all.push_back({"large", scene + "Mesh big {\n  plain = ListIntHex(\"" + hexText(big) +
                                "\");\n  zipped = ListFloatHex(\"" +
                                zipPayload("ZIPC", big.substr(0, 4096)) + "\");\n}\n"});
    all.push_back({"unknown object", "Node a { b = nowhere.value; }\n"});
    all.push_back({"unterminated string", "Node a { s = \"open; b = 1; }\n"});
    all.push_back({"unterminated payload", "Node a { s = ListIntHex(\"01000000"});
    all.push_back({"missing include", "#include \"inc/none.kvscene\"\nNode a { b = 1; }\n"});
    // listAll writes every case under the name top.kvscene, so this file includes itself.
    all.push_back({"circular include", "#include \"top.kvscene\"\n"});
    return all;
}

// The included files are written once and stay in place, while each case overwrites the top file
// and gets a parser of its own, so no objects or errors carry over from the case before.
std::string listAll(const TempFolder& folder) {
    const std::string scene = writeScene(folder);
    std::string out;
    for (const Case& c : cases(scene)) {
        const std::string path = folder.write("top.kvscene", c.text);
        ParserPtr parser = createParser();
        const int parsed = parser->parseFile(path.c_str(), nullptr, nullptr);
        // Built by appending: GCC 12's -Wrestrict misreads "literal" + std::string at -O2.
        out += "== ";
        out += c.name;
        out += "\nparse ";
        out += std::to_string(parsed);
        if (parsed != 1) {
            out += " ";
            out += located(parser->getLastError(), folder.path());
        }
        // Objects are counted and listed after a failed parse too, so what is left of a broken
        // scene is also compared.
        out += "\nobjects ";
        out += std::to_string(parser->getObjectCount());
        out += "\n";
        ListAll all(folder.path());
        parser->enumerateObjects(&all, 0);
        out += all.out.str();
    }
    return out;
}

TEST(GoldenListing, ParsingAndEvaluatingGiveTheCommittedListing) {
    const TempFolder folder;
    const std::string listed = listAll(folder);
    // Any value that starts with 1 rewrites the file. The run is then reported as skipped, so it
    // cannot be taken for a passed comparison.
    if (const char* write = std::getenv("KOVA_WRITE_GOLDEN_LISTING"); write && *write == '1') {
        std::ofstream(kGoldenPath, std::ios::binary) << listed;
        GTEST_SKIP() << "wrote " << kGoldenPath;
    }
    std::ifstream in(kGoldenPath, std::ios::binary);
    ASSERT_TRUE(in) << kGoldenPath;
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string golden((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (listed == golden) {
        return;
    }
    // The first line that differs, with its scene, rather than two long texts.
    std::istringstream a(listed), b(golden);
    std::string la, lb, scene;
    // There is no end condition because FAIL returns from the test. That happens at the latest
    // when either text runs out, even if the two differ in nothing but a final line break.
    for (int line = 1;; ++line) {
        const bool moreA = bool(std::getline(a, la)), moreB = bool(std::getline(b, lb));
        if (la.rfind("== ", 0) == 0) {
            scene = la;
        }
        if (!moreA || !moreB || la != lb) {
            FAIL() << "line " << line << " (" << scene << ")\n  now:    " << (moreA ? la : "<end>")
                   << "\n  golden: " << (moreB ? lb : "<end>");
        }
    }
}

} // namespace
