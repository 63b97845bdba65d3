// The manager tests' fixture libraries, one source built once per fixture (FIXTURE_KIND). Each
// tells the test program what happens to it through the program's exported recorder
// ("kvmatFixtureRecord", looked up at run time, so a program without it is no problem).
#include "core/base64.h"
#include "core/char_string.h"
#include "core/module_export.h"
#include "core/plugin_library.h"
#include "core/table.h"
#include "platform/kova/valloc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Macros rather than an enum, because the #if lines below compare FIXTURE_KIND with them and the
// preprocessor can't see enumerators.
#define FIXTURE_ALPHA 1
#define FIXTURE_BETA 2
#define FIXTURE_NODESC 3
#define FIXTURE_NULLDESC 4
#define FIXTURE_THROWS 5
#define FIXTURE_MTLKVMAT 6
#define FIXTURE_MTLKVMAT_NOTHUMB 7
#define FIXTURE_MTLKVMAT_THUMBS 8

namespace {

using namespace KUtils;

// The lookup searches the symbols visible to the whole process and is repeated on every call, so
// no address is kept. Where it finds nothing, the event is dropped.
void record(const char* event) {
    using Recorder = void (*)(const char*);
    if (auto recorder = reinterpret_cast<Recorder>(dlsym(RTLD_DEFAULT, "kvmatFixtureRecord"))) {
        recorder(event);
    }
}

// First word of every attach, detach and unload event. The kinds without a branch of their own
// share the last name, so the two fixtures lacking a usable description also report as "mtlkvmat".
const char* const kLibraryName =
#if FIXTURE_KIND == FIXTURE_ALPHA
    "alpha";
#elif FIXTURE_KIND == FIXTURE_BETA
    "beta";
#elif FIXTURE_KIND == FIXTURE_THROWS
    "throws";
#else
    "mtlkvmat";
#endif

class Descriptor;

class Instance : public PluginInstance {
public:
    explicit Instance(PluginDescriptor* descriptor) : m_descriptor(descriptor) {}
    PluginDescriptor* getDescriptor() override { return m_descriptor; }

private:
    PluginDescriptor* m_descriptor;
};

class Descriptor : public PluginDescriptor {
public:
    // Keeps the pointers without copying, so the strings must live as long as the descriptor; the
    // tables below pass literals.
    Descriptor(uint64_t id, const char* name, const char* aliases)
        : m_id(id), m_name(name), m_aliases(aliases) {}
    uint64_t getTypeId() override { return m_id; }
    const char* getName() override { return m_name; }
    const char* getAliases() override { return m_aliases; }
    void attach(intptr_t data) override { note("attach", data); }
    void detach(intptr_t data) override { note("detach", data); }
    PluginInstance* createInstance(const char*) override { return new Instance(this); }
    int destroyInstance(PluginInstance* instance) override {
        delete instance;
        return 1;
    }

private:
    // Yields entries such as "alpha attach one 7", which the tests compare word for word.
    void note(const char* what, intptr_t data) {
        char text[128];
        std::snprintf(text, sizeof text, "%s %s %s %ld", kLibraryName, what, m_name, long(data));
        record(text);
    }
    uint64_t m_id;
    const char* m_name;
    const char* m_aliases;
};

#if FIXTURE_KIND == FIXTURE_ALPHA
// The null alias list is deliberate input: "two" must be found by name without having aliases.
Descriptor g_descriptors[] = {{11, "one", "uno,first"}, {12, "two", nullptr}};
#elif FIXTURE_KIND == FIXTURE_BETA
// Id 11 and "one" clash with alpha, while "eins" is unique to this entry, so a test can check that
// a refused duplicate leaves no alias behind. "three" covers the empty alias list.
Descriptor g_descriptors[] = {{11, "one", "eins"}, {13, "three", ""}};
#elif FIXTURE_KIND == FIXTURE_THROWS
Descriptor g_descriptors[] = {{21, "thrower", "throwing"}};
#else
// Gives the kinds without descriptors a name for enumDescriptors to refer to.
Descriptor* const g_descriptors = nullptr;
#endif

class LibDesc : public PluginLibDesc {
public:
    const char* getName() override { return kLibraryName; }
    const char* getDescription() override { return "fixture"; }
    // Returns how many descriptors were handed over, including one whose callback returned 0 and
    // ended the loop; kinds without descriptors return 0.
    int enumDescriptors(EnumPluginDescCallback* callback) override {
        int passed = 0;
#if FIXTURE_KIND == FIXTURE_ALPHA || FIXTURE_KIND == FIXTURE_BETA || FIXTURE_KIND == FIXTURE_THROWS
        for (Descriptor& d : g_descriptors) {
            ++passed;
            if (callback->call(&d) == 0) {
                break;
            }
        }
#else
        (void)callback;
        (void)g_descriptors;
#endif
#if FIXTURE_KIND == FIXTURE_THROWS
        // Thrown after the callback has received "thrower", so the manager has something
        // registered that it must take back.
        throw std::runtime_error("enumeration failed");
#endif
        return passed;
    }
};

// Runs when the library is really unloaded, or at program exit if it was left loaded, so the event
// marks the unloading itself and not just a request for it.
__attribute__((destructor)) void unloaded() {
    char text[64];
    std::snprintf(text, sizeof text, "%s unloaded", kLibraryName);
    record(text);
}

} // namespace

#if FIXTURE_KIND == FIXTURE_NODESC
// Some other export, so the library loads normally and the search for getLibDesc is what fails.
KOVA_MODULE_EXPORT int fixtureWithoutDescriptor() {
    return 1;
}
#elif FIXTURE_KIND == FIXTURE_NULLDESC
// The export exists but yields null, a separate path to the same refusal.
KOVA_MODULE_EXPORT PluginLibDesc* getLibDesc() {
    return nullptr;
}
#else
KOVA_MODULE_EXPORT PluginLibDesc* getLibDesc() {
    // Static, so the pointer handed out stays valid until the library is unloaded, and repeated
    // calls give the same object.
    static LibDesc library;
    return &library;
}
#endif

#if FIXTURE_KIND == FIXTURE_MTLKVMAT_THUMBS
// A library file of the tests' own: one material a line, "NAME<TAB>KIND<TAB>ARGUMENT", KIND
// one of "png" (the PNG file ARGUMENT, relative to the library's folder), "text" (ARGUMENT as
// the thumbnail's text), "lie" (ARGUMENT as the text with a reported length of 1001, which a
// reader trusting it would read past), "zero" (ARGUMENT with a reported length of 0), "repeat"
// (ARGUMENT times the letter A), "none".
// Every call is recorded, so the tests count them.
namespace {

struct FixtureEntry {
    std::string name, kind, argument;
};

// The file is read again on each call, so changes between calls are seen. One that can't be opened
// gives an empty list.
std::vector<FixtureEntry> readFixtureLibrary(const char* path) {
    std::vector<FixtureEntry> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        FixtureEntry e;
        // A line needs a name and a kind to count. The argument may be missing, as with "none",
        // and stays empty then; it runs to the end of the line, so further tabs belong to it.
        if (std::getline(fields, e.name, '\t') && std::getline(fields, e.kind, '\t')) {
            std::getline(fields, e.argument);
            out.push_back(e);
        }
    }
    return out;
}

// The copy includes the terminator, so "AB" takes 3 bytes. It comes from vmalloc and passes to the
// caller; null means that the allocation failed.
char* copyText(const std::string& text) {
    auto* out = static_cast<char*>(vmalloc(text.size() + 1));
    if (out) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

} // namespace

KOVA_MODULE_EXPORT void getMaterialList(const char* path, Table<CharString>* names) {
    // Recorded before the arguments are checked, so calls with a null path are counted too, as
    // "list -".
    record((std::string("list ") + (path ? path : "-")).c_str());
    if (path && names) {
        for (const FixtureEntry& e : readFixtureLibrary(path)) {
            names->append(CharString(e.name.c_str()));
        }
    }
}

KOVA_MODULE_EXPORT char* getEncodedThumbnail(const char* path, const char* name, int32_t* length) {
    record((std::string("thumbnail ") + (name ? name : "-")).c_str());
    *length = 0;
    if (!path || !name) {
        return nullptr;
    }
    // The first entry with the name decides; later ones of the same name are not reached.
    for (const FixtureEntry& e : readFixtureLibrary(path)) {
        if (e.name != name) {
            continue;
        }
        std::string text;
        if (e.kind == "png") {
            std::string folder = path;
            // Keeps the final slash: "/t/lib.txt" gives "/t/". Without a slash, npos + 1 wraps to
            // 0, the folder is empty and the picture is looked up in the current directory.
            folder = folder.substr(0, folder.find_last_of('/') + 1);
            std::ifstream in(e.argument[0] == '/' ? e.argument : folder + e.argument,
                             std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            // The string must have its full size before the encoder writes into its buffer.
            text.resize(size_t(base64Length(int64_t(bytes.size()))));
            base64Encode(bytes.data(), int(bytes.size()), text.data(), '+', '/', '=');
        } else if (e.kind == "text" || e.kind == "lie" || e.kind == "zero") {
            text = e.argument;
        } else if (e.kind == "repeat") {
            text.assign(size_t(std::stoul(e.argument)), 'A');
        } else {
            // Reached for "none" and for any unknown kind; the length is already 0.
            return nullptr;
        }
        char* out = copyText(text);
        // The honest length counts the terminator, so a text of 3 characters reports 4.
        int32_t reported = int32_t(text.size() + 1);
        if (e.kind == "lie") {
            reported = 1001;
        } else if (e.kind == "zero") {
            reported = 0;
        }
        *length = out ? reported : 0;
        return out;
    }
    return nullptr;
}
#endif

#if FIXTURE_KIND == FIXTURE_MTLKVMAT || FIXTURE_KIND == FIXTURE_MTLKVMAT_NOTHUMB
// Gives the same two names for any path that isn't null, without opening the file. In the
// FIXTURE_MTLKVMAT_NOTHUMB build it is exported without getEncodedThumbnail beside it.
KOVA_MODULE_EXPORT void getMaterialList(const char* path, Table<CharString>* names) {
    if (path && names) {
        names->append(CharString("fixture red"));
        names->append(CharString("fixture green"));
    }
}
#endif

#if FIXTURE_KIND == FIXTURE_MTLKVMAT
// "fixture" in Base64.
KOVA_MODULE_EXPORT char* getEncodedThumbnail(const char*, const char*, int32_t* length) {
    // An array, not a pointer, so sizeof gives 13: the 12 characters and the terminator, which the
    // reported length includes.
    static const char kText[] = "Zml4dHVyZQ==";
    char* text = static_cast<char*>(vmalloc(sizeof kText));
    if (text) {
        std::memcpy(text, kText, sizeof kText);
    }
    if (length) {
        *length = text ? int32_t(sizeof kText) : 0;
    }
    return text;
}
#endif
