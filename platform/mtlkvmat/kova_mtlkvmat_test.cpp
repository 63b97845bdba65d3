/*
 * Tests the built reader library from outside, the way a host process would use it. The fixture
 * opens the shared object with dlopen, looks up its three exports by name and gives each test a
 * temporary folder for library files and pictures. The expected values come from code of the
 * test's own: an ELF reader for the export list and a base64 encoder for the thumbnails. Block
 * counts from vallocTesting show who owns the returned text.
 */
#include "core/char_string.h"
#include "core/plugin_library.h"
#include "core/table.h"
#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace KUtils;

using GetLibDescFn = PluginLibDesc* (*)();
using GetMaterialListFn = void (*)(const char*, Table<CharString>*);
using GetEncodedThumbnailFn = char* (*)(const char*, const char*, int32_t*);

// The defined global symbols of a shared object's dynamic symbol table.
std::set<std::string> dynamicExports(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::set<std::string> names;
    // A missing or very short file gives an empty set, so the comparison in the test fails instead
    // of a header being read past the end of the bytes.
    if (bytes.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a symbol table, sh_link is the index of the section that holds its names; st_name is
        // then an offset into that section.
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const auto* symbols =
            reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; ++s) {
            const int bind = ELF64_ST_BIND(symbols[s].st_info);
            // Undefined entries are imports and do not count. Weak definitions do count, since
            // other objects can bind to them just as to global ones.
            if (symbols[s].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) {
                names.insert(bytes.data() + strings.sh_offset + symbols[s].st_name);
            }
        }
    }
    return names;
}

// The test's own RFC 4648 encoder.
std::string base64(const std::string& bytes) {
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make 24 bits, read as four 6-bit indices from the top. "Man" is 0x4D616E, which
    // splits into 19, 22, 5 and 46 and gives "TWFu". The casts to uint8_t keep bytes from 0x80 up
    // from being sign-extended into the higher bits where char is signed.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 |
                           uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) {
            out += kAlphabet[(v >> k) & 63];
        }
    }
    // One or two bytes are left over; the missing bits count as zero and '=' fills the group up to
    // four characters. "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) {
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

class MtlKvmatLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and
        // RTLD_LOCAL keeps the exports out of the global lookup, so the test reaches them through
        // dlsym alone.
        handle = dlopen(KOVA_MTLKVMAT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        getLibDesc = reinterpret_cast<GetLibDescFn>(dlsym(handle, "getLibDesc"));
        getMaterialList = reinterpret_cast<GetMaterialListFn>(dlsym(handle, "getMaterialList"));
        getEncodedThumbnail =
            reinterpret_cast<GetEncodedThumbnailFn>(dlsym(handle, "getEncodedThumbnail"));
        ASSERT_TRUE(getLibDesc && getMaterialList && getEncodedThumbnail);
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kova_mtlkvmat_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
        if (handle) {
            dlclose(handle);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // The name may hold a subfolder, which is created first. The temporary stream closes at the
    // end of its statement, so the file is complete when the path is returned.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = dir + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    void* handle = nullptr;
    GetLibDescFn getLibDesc = nullptr;
    GetMaterialListFn getMaterialList = nullptr;
    GetEncodedThumbnailFn getEncodedThumbnail = nullptr;
    std::string dir;
};

TEST_F(MtlKvmatLibrary, ExportsExactlyThree) {
    EXPECT_EQ(dynamicExports(KOVA_MTLKVMAT_LIBRARY),
              (std::set<std::string>{"getLibDesc", "getMaterialList", "getEncodedThumbnail"}));
    PluginLibDesc* desc = getLibDesc();
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(desc->getName(), "kova_mtlkvmat");
    EXPECT_STREQ(desc->getDescription(), "Material library reader");
    // Counts the calls, so that a descriptor handed out would show even if the returned number
    // were 0.
    struct Never : EnumPluginDescCallback {
        int call(PluginDescriptor*) override {
            ++calls;
            return 1;
        }
        int calls = 0;
    } never;
    EXPECT_EQ(desc->enumDescriptors(&never), 0);
    EXPECT_EQ(never.calls, 0);
}

TEST_F(MtlKvmatLibrary, MaterialListInFileOrder) {
    const std::string good = write("good.kvmat", "kvmat 1\nmaterial \"zeta\"\ndiffuse 1 0 0\nend\n"
                                                 "material \"alpha\"\ndiffuse 0 1 0\nend\n");
    // Only the second material is at fault, its green of 2 being above 1. The valid "zeta" before
    // it must not be listed either.
    const std::string bad = write("bad.kvmat", "kvmat 1\nmaterial \"zeta\"\ndiffuse 1 0 0\nend\n"
                                               "material \"alpha\"\ndiffuse 0 2 0\nend\n");
    Table<CharString> names;
    // An entry already in the table shows that names are appended and not put in place of the old
    // ones: 1 + 2 = 3.
    names.append(CharString("kept"));
    getMaterialList(good.c_str(), &names);
    ASSERT_EQ(names.count(), 3);
    EXPECT_STREQ(names[1].c_str(), "zeta");
    EXPECT_STREQ(names[2].c_str(), "alpha");
    // A faulty file, a missing file and a folder all leave the table as it was.
    for (const std::string& path : {bad, dir + "/missing.kvmat", dir}) {
        Table<CharString> none;
        getMaterialList(path.c_str(), &none);
        EXPECT_EQ(none.count(), 0) << path;
    }
    getMaterialList(nullptr, &names);
    getMaterialList(good.c_str(), nullptr);
    EXPECT_EQ(names.count(), 3);
}

TEST_F(MtlKvmatLibrary, ThumbnailsAsBase64) {
    // A 3 x 2 RGBA picture written with libpng.
    const std::string png = dir + "/thumbs/red.png";
    std::filesystem::create_directories(dir + "/thumbs");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 2;
    image.format = PNG_FORMAT_RGBA;
    // 3 x 2 pixels of 4 bytes each make 24. The row stride of 0 passed below lets libpng work it
    // out from the width and format.
    const unsigned char pixels[24] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0,  255, 0,
                                      1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11,  12};
    ASSERT_TRUE(png_image_write_to_file(&image, png.c_str(), 0, pixels, 0, nullptr));
    std::ifstream in(png, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // 17 MiB, sparse.
    {
        std::ofstream big(dir + "/big.png", std::ios::binary);
        // Writing one byte at offset 17825792 puts the file above the limit of 16777216 bytes
        // without filling the space before it.
        big.seekp(17 << 20);
        big << 'x';
    }
    // A folder with a picture's name exists but is not a regular file, so reading it has to fail.
    ASSERT_EQ(mkdir((dir + "/folder.png").c_str(), 0700), 0);
    const std::string library =
        write("lib.kvmat", "kvmat 1\n"
                           "material \"red\"\ndiffuse 1 0 0\nthumbnail \"thumbs/red.png\"\nend\n"
                           "material \"plain\"\ndiffuse 1 1 1\nend\n"
                           "material \"lost\"\ndiffuse 1 1 1\nthumbnail \"thumbs/none.png\"\nend\n"
                           "material \"big\"\ndiffuse 1 1 1\nthumbnail \"big.png\"\nend\n"
                           "material \"folder\"\ndiffuse 1 1 1\nthumbnail \"folder.png\"\nend\n");
    const std::string missing = dir + "/missing.kvmat";
    // Taken before the first call, so the later comparisons count only blocks that
    // getEncodedThumbnail leaves behind.
    const int64_t live = vallocTesting::figures().liveBlocks;
    int32_t length = -1;
    char* text = getEncodedThumbnail(library.c_str(), "red", &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), base64(bytes));
    // The length includes the terminating zero, hence one more than strlen.
    EXPECT_EQ(length, int32_t(std::strlen(text) + 1));
    EXPECT_EQ(vallocTesting::figures().liveBlocks, live + 1);
    // The text is the caller's to release with vfree; it is the one block added to the count.
    vfree(text);
    EXPECT_EQ(vallocTesting::figures().liveBlocks, live);

    struct Case {
        // A reference, so the strings named in the table have to outlive it; both are locals of
        // the test.
        const std::string& path;
        const char* name;
    };
    // In turn: no thumbnail given, picture missing, picture too large, picture a folder, name
    // unknown, name in the wrong case, library missing, name null.
    const Case none[] = {
        {library, "plain"},  {library, "lost"}, {library, "big"}, {library, "folder"},
        {library, "nobody"}, {library, "RED"},  {missing, "red"}, {library, nullptr},
    };
    for (const Case& c : none) {
        // Set to -1 before each call, so the 0 expected afterwards must have been written by the
        // call itself.
        length = -1;
        EXPECT_EQ(getEncodedThumbnail(c.path.c_str(), c.name, &length), nullptr)
            << (c.name ? c.name : "null");
        EXPECT_EQ(length, 0);
    }
    length = -1;
    EXPECT_EQ(getEncodedThumbnail(nullptr, "red", &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(getEncodedThumbnail(library.c_str(), "red", nullptr), nullptr);
    // None of the refused calls has left a block allocated.
    EXPECT_EQ(vallocTesting::figures().liveBlocks, live);
}

} // namespace
