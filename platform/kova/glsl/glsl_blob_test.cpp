// The serialised form: round trips, a blob laid out by hand, and every damage a crafted or
// cut file can carry.
#include "platform/kova/glsl/glsl_blob.h"
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/testing/glsl_testing.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace KUtils {
namespace {

using namespace glsl_testing;

class Blobs : public CoreFixture {};

// A uniform listing to compare programs by.
std::string listing(GlslProgram& p) {
    // The iterator starts before the first uniform, so next() has to come before the first read.
    // Array lengths and default values are not part of the comparison.
    IteratorPtr it(p.uniforms());
    std::string out;
    while (it->next())
        out += std::string(it->name()) + " " + std::to_string(it->typeCode()) + " " +
               std::to_string(it->byteSize()) + " " + std::to_string(it->flags()) + "\n";
    return out;
}

// Splits values by itself instead of calling the writer's put, so a byte-order mistake there would
// show up as a difference here.
template <class T>
void le(std::string& out, T value) {
    for (std::size_t k = 0; k < sizeof(T); ++k)
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * k)));
}

// The layout written out field by field, independently of the writer.
std::string handBlob(std::string_view source, bool compress, std::uint32_t version = 1,
                     std::uint32_t flags = 0) {
    // Byte offsets that the damage test relies on: version at 8, flags at 12, kind at 16, prefix
    // length at 20, the four prefix bytes at 24, source length at 28, CRC at 36. At 40 comes the
    // source, or the stored length when compressed.
    std::string out = "KVGLSL01";
    le<std::uint32_t>(out, version);
    le<std::uint32_t>(out, flags | (compress ? 1u : 0u));
    le<std::int32_t>(out, 1);
    le<std::uint32_t>(out, 4);
    out += "max_";
    le<std::uint64_t>(out, source.size());
    le<std::uint32_t>(
        out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(source.data()),
                                              static_cast<uInt>(source.size()))));
    if (!compress)
        return out + std::string(source);
    uLongf size = compressBound(static_cast<uLong>(source.size()));
    std::string packed(size, '\0');
    // Level 6 differs from the writer's best compression; the reader accepts a valid zlib stream
    // of any level.
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(source.data()), static_cast<uLong>(source.size()), 6);
    packed.resize(size);
    le<std::uint64_t>(out, packed.size());
    return out + packed;
}

TEST_F(Blobs, RoundTripKeepsTheUniformsWithAndWithoutCompression) {
    ScratchDir dir;
    GlslCompileOptions options;
    options.backendKind = 2;
    options.nativePrefix = "max_";
    ProgramPtr original =
        program(core_->compileFromFile(corpusPath("types.frag").c_str(), options));
    ASSERT_TRUE(original);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const GlslSerialised blob = original->serialise(compress);
        ASSERT_TRUE(blob.result) << blob.result.what();
        ASSERT_GT(blob.size(), 8u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(blob.data()), 8), "KVGLSL01");
        const std::string path = dir.file(compress ? "packed.pfrag" : "plain.pfrag");
        writeBytes(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
        ProgramPtr back = program(core_->compileFromFile(path.c_str(), options));
        ASSERT_TRUE(back);
        // The blob carries no compiled code, so equal listings show that the stored source was
        // compiled again to the same uniforms.
        EXPECT_EQ(listing(*back), listing(*original));
        EXPECT_EQ(back->warnings(), original->warnings());
        // The options given now decide the kind; the stored one is informational.
        ProgramPtr other = program(file(path, 0));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->target(), 0);
    }
}

TEST_F(Blobs, BlobBuiltByHandCompiles) {
    ScratchDir dir;
    const std::string source = "uniform vec3 c;\nvoid main() { gl_FragColor = vec4(c, 1.0); }\n";
    for (bool compress : {false, true}) {
        // The name doesn't end in .pfrag, so only the magic can lead compileFromFile to the blob
        // reader.
        const std::string path = dir.file("hand.bin");
        writeBytes(path, handBlob(source, compress));
        ProgramPtr p = program(file(path));
        ASSERT_TRUE(p);
        // The fields are name, type code, byte size and flags; the vec3 reports 16 bytes, not 12.
        EXPECT_EQ(listing(*p), "c -96 16 9\n");
    }
}

TEST_F(Blobs, EveryDamageFailsWithCodeFourNamingTheField) {
    const std::string source = "void main() { gl_FragColor = vec4(1.0); }\n"; // 42 bytes
    ASSERT_EQ(source.size(), 42u);
    const std::string plain = handBlob(source, false);
    const std::string packed = handBlob(source, true);
    // Comes to 36: the magic, four 4-byte fields, the 4-byte prefix and the 8-byte source length.
    const std::size_t crcAt = 8 + 4 + 4 + 4 + 4 + 4 + 8;
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string badCrc = plain;
    // Flips one bit of the stored CRC and leaves the source whole, so every earlier check passes.
    badCrc[crcAt] ^= 1;
    std::string badVersion = handBlob(source, false, 2);
    std::string badFlags = handBlob(source, false, 1, 4);
    std::string badKind = plain;
    badKind[16] = 9;
    std::string longPrefix = plain;
    // Makes the prefix length 127, which is under the 4096 limit but more than the 58 bytes that
    // follow the field, so the second of the two length checks has to catch it.
    longPrefix[20] = 0x7f;
    std::string hugeSource = plain;
    // Sets the fourth byte of the source length: 0x10000000 + 42 = 268435498. The limit is checked
    // before the bytes left, so the error names the limit.
    hugeSource[24 + 4 + 3] = 0x10; // source length above 16 MiB
    std::string beyond = plain;
    // States 43 bytes where 42 remain after the CRC.
    beyond[24 + 4] = static_cast<char>(source.size() + 1);
    // The stated source length one short: the stream inflates past it.
    std::string shortStated = packed;
    shortStated[24 + 4] = static_cast<char>(source.size() - 1);
    std::string longStated = packed;
    // The stream ends properly after 42 bytes, one short of the stated 43, so zlib itself reports
    // no error and the length comparison must.
    longStated[24 + 4] = static_cast<char>(source.size() + 1);
    std::string corrupt = packed;
    // A zlib stream ends with a 4-byte Adler-32, so the sixth byte from the end still belongs to
    // the deflate data.
    corrupt[corrupt.size() - 6] ^= 0x55;
    const Case cases[] = {
        {"wrong magic", "KVGLSL02" + plain.substr(8), "not a precompiled program: wrong magic"},
        {"wrong version", badVersion, "not a precompiled program: format version 2 is not 1"},
        {"wrong flags", badFlags, "not a precompiled program: unknown flags 4"},
        {"wrong kind", badKind, "not a precompiled program: back-end kind 9 is not 0, 1 or 2"},
        {"prefix beyond the file", longPrefix,
         "not a precompiled program: prefix length 127 is beyond the file"},
        {"source above the limit", hugeSource,
         "not a precompiled program: source length 268435498 is above 16777216"},
        {"source beyond the file", beyond,
         "not a precompiled program: source length 43 is beyond the file"},
        {"CRC mismatch", badCrc, "not a precompiled program: source CRC mismatch"},
        {"trailing bytes", plain + "x", "not a precompiled program: 1 bytes after the source"},
        {"inflates past its length", shortStated,
         "not a precompiled program: compressed source inflates past its stated length of 41"},
        {"inflates short of its length", longStated,
         "not a precompiled program: compressed source inflates to 42 bytes, not its stated "
         "length of 43"},
        {"corrupt stream", corrupt, ""},
        {"truncated stream", packed.substr(0, packed.size() - 3), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlslBlobContents contents;
        const GlslResult result = readGlslBlob(c.bytes, contents);
        EXPECT_EQ(result.code(), 4);
        // An empty message stands for a case whose exact wording isn't pinned down; only the
        // common beginning of the error is checked then.
        if (*c.message != '\0')
            EXPECT_STREQ(result.what(), c.message);
        else
            EXPECT_EQ(std::string(result.what()).rfind("not a precompiled program: ", 0), 0u);
    }
}

// Every cut of both forms fails with code 4 through compile from file, naming a field.
TEST_F(Blobs, EveryCutFails) {
    ScratchDir dir;
    // The .pfrag ending matters: an empty file isn't recognised by its magic, and without the name
    // it would be compiled as text instead of failing in the blob reader.
    const std::string path = dir.file("cut.pfrag");
    const std::string source = "void main() { gl_FragColor = vec4(1.0); }\n";
    for (bool compress : {false, true}) {
        const std::string whole = handBlob(source, compress);
        // Runs from the empty file to one byte short of the whole, so the cuts fall inside each
        // field as well as between fields.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            writeBytes(path, whole.substr(0, n));
            const GlslCompileResult result = file(path);
            ASSERT_FALSE(result.success) << n;
            ASSERT_EQ(result.error.code(), 4) << n << ": " << result.error.what();
        }
        // The uncut bytes must compile, which shows that the failures above came from the cut
        // alone.
        writeBytes(path, whole);
        EXPECT_TRUE(program(file(path)));
    }
}

TEST(GlslBlobWriter, RefusesASourceAboveTheLimit) {
    std::vector<std::uint8_t> out;
    const GlslResult result =
        writeGlslBlob({1, "", std::string(kGlslMaxSourceBytes + 1, ' ')}, false, out);
    EXPECT_EQ(result.code(), 5);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace KUtils
