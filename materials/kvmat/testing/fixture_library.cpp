// The manager tests' fixture libraries, one source built once per fixture (FIXTURE_KIND). Each
// tells the test program what happens to it through the program's exported recorder
// ("kvmatFixtureRecord", looked up at run time, so a program without it is no problem).
#include "core/char_string.h"
#include "core/module_export.h"
#include "core/plugin_library.h"
#include "core/table.h"
#include "platform/kova/valloc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <stdexcept>

#define FIXTURE_ALPHA 1
#define FIXTURE_BETA 2
#define FIXTURE_NODESC 3
#define FIXTURE_NULLDESC 4
#define FIXTURE_THROWS 5
#define FIXTURE_MTLKVMAT 6
#define FIXTURE_MTLKVMAT_NOTHUMB 7

namespace {

using namespace KUtils;

void record(const char* event) {
    using Recorder = void (*)(const char*);
    if (auto recorder = reinterpret_cast<Recorder>(dlsym(RTLD_DEFAULT, "kvmatFixtureRecord"))) {
        recorder(event);
    }
}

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
Descriptor g_descriptors[] = {{11, "one", "uno,first"}, {12, "two", nullptr}};
#elif FIXTURE_KIND == FIXTURE_BETA
Descriptor g_descriptors[] = {{11, "one", "eins"}, {13, "three", ""}};
#elif FIXTURE_KIND == FIXTURE_THROWS
Descriptor g_descriptors[] = {{21, "thrower", "throwing"}};
#else
Descriptor* const g_descriptors = nullptr;
#endif

class LibDesc : public PluginLibDesc {
public:
    const char* getName() override { return kLibraryName; }
    const char* getDescription() override { return "fixture"; }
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
        throw std::runtime_error("enumeration failed");
#endif
        return passed;
    }
};

__attribute__((destructor)) void unloaded() {
    char text[64];
    std::snprintf(text, sizeof text, "%s unloaded", kLibraryName);
    record(text);
}

} // namespace

#if FIXTURE_KIND == FIXTURE_NODESC
KOVA_MODULE_EXPORT int fixtureWithoutDescriptor() {
    return 1;
}
#elif FIXTURE_KIND == FIXTURE_NULLDESC
KOVA_MODULE_EXPORT PluginLibDesc* getLibDesc() {
    return nullptr;
}
#else
KOVA_MODULE_EXPORT PluginLibDesc* getLibDesc() {
    static LibDesc library;
    return &library;
}
#endif

#if FIXTURE_KIND == FIXTURE_MTLKVMAT || FIXTURE_KIND == FIXTURE_MTLKVMAT_NOTHUMB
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
