// The module as the host loads it: its entry points, its one class and nothing else exported.
#include "platform/host/classdesc.h"
#include "platform/host/module.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <set>
#include <string>

namespace {

using KovaHost::ModuleRegistry;

// A failed load is recorded as a non-fatal failure with the registry's own error text, and null is
// handed back, so the caller has to assert on the pointer before using it.
KovaHost::HostModule* loadSceneModule() {
    std::string error;
    KovaHost::HostModule* module = ModuleRegistry::instance().load(KOVA_SCENE_MODULE, error);
    EXPECT_NE(module, nullptr) << error;
    return module;
}

// The names of the module's dynamic symbol table that it defines itself.
std::set<std::string> definedSymbols(void* handle) {
    std::set<std::string> names;
    link_map* map = nullptr;
    // The link map leads to the module's dynamic section as the loader holds it in memory. If it
    // can't be had, the set stays empty, which can't equal the four expected names.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        return names;
    }
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    size_t count = 0;
    // The d_ptr values are used as addresses without adding the load base, so this relies on a
    // loader that has already relocated them.
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_SYMTAB) {
            symbols = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr);
        } else if (d->d_tag == DT_STRTAB) {
            strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
        } else if (d->d_tag == DT_HASH) {
            // The second word of this table is its chain count, which equals the number of symbol
            // table entries.
            count = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr)[1];
        } else if (d->d_tag == DT_GNU_HASH && count == 0) {
            // The GNU table gives no count directly: walk its chains to the last symbol.
            const auto* table = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr);
            // Four header words come first, then address-sized bloom words, then the buckets, then
            // one chain word per hashed symbol.
            const uint32_t buckets = table[0];
            const uint32_t offset = table[1];
            const uint32_t bloomWords = table[2];
            const auto* bucket = reinterpret_cast<const uint32_t*>(
                reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
            const uint32_t* chain = bucket + buckets;
            uint32_t last = 0;
            // Each bucket holds the index of its first symbol, or 0 when empty, so the largest one
            // starts the chain that ends the table.
            for (uint32_t b = 0; b < buckets; ++b) {
                last = std::max(last, bucket[b]);
            }
            if (last >= offset) {
                // A set low bit marks a chain's end. With offset 5 and last 7, chain[2] even and
                // chain[3] odd move last to 8, so count becomes 9.
                while ((chain[last - offset] & 1) == 0) {
                    ++last;
                }
                count = last + 1;
            }
        }
    }
    for (size_t i = 0; symbols && strings && i < count; ++i) {
        const ElfW(Sym)& s = symbols[i];
        // Imports are undefined here and drop out, as do local and nameless entries; weak
        // definitions stay.
        if (s.st_shndx != SHN_UNDEF && ELF64_ST_BIND(s.st_info) != STB_LOCAL && s.st_name) {
            names.insert(strings + s.st_name);
        }
    }
    return names;
}

TEST(SceneModule, EntryPointsAndClass) {
    KovaHost::HostModule* module = loadSceneModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->version(), 0x55F03700u);
    EXPECT_EQ(module->numberOfClasses(), 1);
    char16_t string1[256] = {};
    KovaOS::loadString(reinterpret_cast<KovaOS::HINSTANCE>(module->handle()), 1, string1, 256);
    EXPECT_FALSE(module->description().empty());
    EXPECT_EQ(module->description(), std::u16string(string1));
    ASSERT_EQ(module->classes().size(), 1u);
    ClassDesc* desc = module->classes()[0].second;
    EXPECT_EQ(desc->IsPublic(), 1);
    EXPECT_EQ(std::u16string(desc->ClassName()), u"KovaScene");
    EXPECT_EQ(std::u16string(desc->InternalName()), u"KovaScene");
    EXPECT_EQ(std::u16string(desc->Category()), u"Kova");
    EXPECT_EQ(desc->SuperClassID(), 0x10u);
    EXPECT_EQ(desc->ClassID(), Class_ID(0x0A4746AE, 0x53C62A88));
    EXPECT_EQ(desc->InitialRollupPageState(), 0x7FFFFFFFu);
    EXPECT_EQ(desc->HasClassParams(), FALSE);
    EXPECT_EQ(desc->NeedsToSave(), FALSE);
    EXPECT_EQ(desc->BeginCreate(nullptr), 0);
    EXPECT_EQ(desc->EndCreate(nullptr), 0);
    EXPECT_EQ(desc->OkToCreate(nullptr), TRUE);
    EXPECT_EQ(desc->HInstance(), module->handle());

    // RTLD_NOLOAD yields a handle only if the module is already loaded, so the pointers compared
    // below belong to the instance the registry holds.
    void* dl = dlopen(KOVA_SCENE_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(dl, nullptr);
    auto* classDesc = reinterpret_cast<ClassDesc* (*)(int)>(dlsym(dl, "LibClassDesc"));
    ASSERT_NE(classDesc, nullptr);
    EXPECT_EQ(classDesc(0), desc);
    EXPECT_EQ(classDesc(1), nullptr);
    EXPECT_EQ(classDesc(-1), nullptr);
    dlclose(dl);
}

TEST(SceneModule, ExportsOnlyItsEntryPoints) {
    void* dl = dlopen(KOVA_SCENE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    const std::set<std::string> expected = {"LibDescription", "LibNumberClasses", "LibClassDesc",
                                            "LibVersion"};
    EXPECT_EQ(definedSymbols(dl), expected);
    dlclose(dl);
}

} // namespace
