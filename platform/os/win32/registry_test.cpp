/*
 * Exercises the registry calls through their public interface: keys and values written and read
 * back, size queries, a round trip through a file, and a file with damaged lines. The fixture
 * starts a test with no backing file, a reset registry and a sink that collects diagnostics. The
 * registry and the environment belong to the whole process, so a test that wants a file sets
 * KOVA_REGISTRY_FILE first and calls resetRegistry after it; the next registry call then loads
 * that file.
 */
#include "platform/os/win32/registry.h"

#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using namespace KovaOS;

// Outside the fixture so that the sink, a lambda without captures, can reach it. The list outlives
// a test, hence the clear in SetUp.
std::vector<std::string>& diagnostics() {
    static std::vector<std::string> d;
    return d;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing one file.
        file = std::filesystem::temp_directory_path() /
               ("kova_registry_" + std::to_string(::getpid()) + ".txt");
        std::filesystem::remove(file);
        // Unset before the reset: a registry call after a reset would otherwise load whatever file
        // the variable still names.
        unsetenv("KOVA_REGISTRY_FILE");
        resetRegistry();
        diagnostics().clear();
        setDiagnosticSink([](const std::string& m) { diagnostics().push_back(m); });
    }
    void TearDown() override {
        unsetenv("KOVA_REGISTRY_FILE");
        resetRegistry();
        std::filesystem::remove(file);
        setDiagnosticSink(nullptr);
    }
    // Answers the first code that is not 0. The result of the close is ignored, so it cannot hide
    // that of the write.
    static long writeDword(HKEY root, const char16_t* path, const char16_t* name, uint32_t v) {
        HKEY k = nullptr;
        long r = regCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
        if (r) {
            return r;
        }
        r = regSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4);
        regCloseKey(k);
        return r;
    }
    // 0 with the value, or the error code of the open or the query.
    static long readDword(HKEY root, const char16_t* path, const char16_t* name, uint32_t* v) {
        HKEY k = nullptr;
        long r = regOpenKeyEx(root, path, 0, KEY_READ, &k);
        if (r) {
            return r;
        }
        // size goes in as the room at v and comes back as the size of the value.
        uint32_t type = 0, size = 4;
        r = regQueryValueEx(k, name, nullptr, &type, reinterpret_cast<uint8_t*>(v), &size);
        regCloseKey(k);
        // -1 is none of the registry's own codes, so a value of the wrong type or size is told
        // apart from a failed call.
        return r ? r : (type == REG_DWORD && size == 4 ? 0 : -1);
    }
    std::filesystem::path file;
};

TEST_F(Registry, WriteAndReadBackWithoutRegardToCase) {
    EXPECT_EQ(writeDword(HKEY_LOCAL_MACHINE, u"software\\Kova\\MP\\Diagram", u"Mark size", 9), 0);
    uint32_t v = 0;
    EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kova\\mp\\diagram", u"MARK SIZE", &v), 0);
    EXPECT_EQ(v, 9u);
    // The parent key exists because its subkey does; another root does not share it.
    HKEY k = nullptr;
    EXPECT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Kova", 0, KEY_READ, &k), 0);
    regCloseKey(k);
    EXPECT_EQ(readDword(HKEY_CURRENT_USER, u"software\\Kova\\MP\\Diagram", u"Mark size", &v),
              long(2));
    // The key exists here and the value does not; the answer is the same 2 as for a missing key.
    EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, u"software\\Kova\\MP\\Diagram", u"Other", &v), long(2));
    EXPECT_EQ(regCloseKey(k), 6); // closed already
}

TEST_F(Registry, TextValuesAndSizes) {
    HKEY k = nullptr;
    ASSERT_EQ(
        regCreateKeyEx(HKEY_CURRENT_USER, u"a\\b", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
        0);
    // sizeof counts the terminator: 4 units, 8 bytes.
    const char16_t text[] = u"x\ty";
    ASSERT_EQ(
        regSetValueEx(k, u"t", 0, REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text), 0);
    uint32_t type = 0, size = 0;
    EXPECT_EQ(regQueryValueEx(k, u"t", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof text);
    // Half of the 8 bytes needed. The call must fail and still report 8, so that a caller can
    // retry with enough room.
    uint8_t small[4];
    size = sizeof small;
    EXPECT_EQ(regQueryValueEx(k, u"t", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    // A DWORD must be 4 bytes; an unknown type is refused.
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(regSetValueEx(k, u"d", 0, REG_DWORD, three, 3), 87);
    EXPECT_EQ(regSetValueEx(k, u"d", 0, 3, three, 3), 87);
    regCloseKey(k);
}

TEST_F(Registry, FileRoundTrip) {
    setenv("KOVA_REGISTRY_FILE", file.c_str(), 1);
    resetRegistry();
    ASSERT_EQ(writeDword(HKEY_LOCAL_MACHINE, u"Software\\Kova\\Size", u"Width", 640), 0);
    HKEY k = nullptr;
    regCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Kova", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                   nullptr);
    // A tab and a backslash, which the line format has to escape, and a letter that takes two
    // bytes in UTF-8.
    const char16_t text[] = u"tab\there\\ and \u00e9";
    regSetValueEx(k, u"Label", 0, REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text);
    regCloseKey(k);

    resetRegistry(); // a new process: everything comes from the file
    uint32_t v = 0;
    EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA\\size", u"width", &v), 0);
    EXPECT_EQ(v, 640u);
    ASSERT_EQ(regOpenKeyEx(HKEY_CURRENT_USER, u"software\\kova", 0, KEY_READ, &k), 0);
    char16_t back[64] = {};
    uint32_t size = sizeof back, type = 0;
    EXPECT_EQ(regQueryValueEx(k, u"label", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size),
              0);
    EXPECT_EQ(std::u16string(back), text);
    regCloseKey(k);
    // What the registry saved must load again without one skipped line.
    EXPECT_TRUE(diagnostics().empty());
}

TEST_F(Registry, MalformedFileLinesAreSkippedOneByOne) {
    // Eight lines, of which the first and the last are good. 4294967296 is one more than 32 bits
    // hold, and 4097 letters are one more than kMaxRegistryValueBytes. The last line ends in CR
    // LF, and the CR must not become part of the value.
    std::ofstream(file) << "HKEY_LOCAL_MACHINE\\Software\\K\tgood\t4\t7\n"
                           "no tabs at all\n"
                           "HKEY_LOCAL_MACHINE\\Software\\K\tbadtype\t3\t1\n"
                           "HKEY_LOCAL_MACHINE\\Software\\K\tnan\t4\tseven\n"
                           "HKEY_LOCAL_MACHINE\\Software\\K\tbig\t4\t4294967296\n"
                           "HKEY_CLASSES_ROOT\\x\tv\t4\t1\n"
                           "HKEY_LOCAL_MACHINE\\Software\\K\tlong\t1\t" +
                               std::string(4097, 'a') +
                               "\n"
                               "HKEY_LOCAL_MACHINE\\Software\\K\talso\t1\tfine\r\n";
    setenv("KOVA_REGISTRY_FILE", file.c_str(), 1);
    resetRegistry();
    uint32_t v = 0;
    EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, u"Software\\K", u"good", &v), 0);
    EXPECT_EQ(v, 7u);
    for (const char16_t* gone : {u"badtype", u"nan", u"big", u"long"}) {
        EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, u"Software\\K", gone, &v), long(2));
    }
    HKEY k = nullptr;
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\K", 0, KEY_READ, &k), 0);
    uint32_t size = 0;
    EXPECT_EQ(regQueryValueEx(k, u"also", nullptr, nullptr, nullptr, &size), 0);
    // Five units of 2 bytes; a CR left on the value would make it 12.
    EXPECT_EQ(size, 10u); // "fine" and its terminator
    regCloseKey(k);
    // One for each bad line: no tabs, type 3, a word as number, a number too big, an unknown root,
    // a text too long.
    EXPECT_EQ(diagnostics().size(), 6u);
}

} // namespace
