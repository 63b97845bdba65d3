// The grid module as the host loads it: its entry points, its three classes, nothing else exported.
#include "platform/host/classdesc.h"
#include "platform/host/module.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <set>
#include <string>

namespace {

using KovaHost::ModuleRegistry;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the caller has to
// check for null itself.
KovaHost::HostModule* loadGridModule() {
    std::string error;
    KovaHost::HostModule* module = ModuleRegistry::instance().load(KOVA_GRID_MODULE, error);
    EXPECT_NE(module, nullptr) << error;
    return module;
}

// The names of the module's dynamic symbol table that it defines itself.
std::set<std::string> definedSymbols(void* handle) {
    std::set<std::string> names;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        // An empty set makes the caller's comparison fail, so a failed lookup does not pass
        // unnoticed.
        return names;
    }
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    size_t count = 0;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_SYMTAB) {
            // The entry is used as a ready address, which relies on the loader having relocated
            // the dynamic section in memory.
            symbols = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr);
        } else if (d->d_tag == DT_STRTAB) {
            strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
        } else if (d->d_tag == DT_HASH) {
            // The second word of this table is its chain count, which equals the number of
            // symbols.
            count = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr)[1];
        } else if (d->d_tag == DT_GNU_HASH && count == 0) {
            // The GNU table gives no count directly: walk its chains to the last symbol.
            const auto* table = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr);
            const uint32_t buckets = table[0];
            const uint32_t offset = table[1];
            const uint32_t bloomWords = table[2];
            // The layout is four header words, the bloom filter in address-sized words, the
            // buckets, then the chains.
            const auto* bucket = reinterpret_cast<const uint32_t*>(
                reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloomWords);
            const uint32_t* chain = bucket + buckets;
            uint32_t last = 0;
            for (uint32_t b = 0; b < buckets; ++b) {
                // Each bucket holds the first symbol index of its chain, so the largest one starts
                // the last chain.
                last = std::max(last, bucket[b]);
            }
            // Empty buckets hold 0 and symbols below offset are not hashed. If no bucket is
            // filled, count stays 0.
            if (last >= offset) {
                // A set low bit marks the end of a chain. With offset 1 and last 4, an even
                // chain[3] moves last to 5; an odd chain[4] stops there, and count becomes 6 for
                // indexes 0 to 5.
                while ((chain[last - offset] & 1) == 0) {
                    ++last;
                }
                count = last + 1;
            }
        }
    }
    for (size_t i = 0; symbols && strings && i < count; ++i) {
        const ElfW(Sym)& s = symbols[i];
        // Leaves out imports, which have no defining section, as well as local and nameless
        // symbols.
        if (s.st_shndx != SHN_UNDEF && ELF64_ST_BIND(s.st_info) != STB_LOCAL && s.st_name) {
            names.insert(strings + s.st_name);
        }
    }
    return names;
}

TEST(GridModule, EntryPointsAndClasses) {
    KovaHost::HostModule* module = loadGridModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->version(), 0x55F03700u);
    EXPECT_EQ(module->description(), std::u16string(u"KovaVolumeGrid"));
    EXPECT_EQ(module->numberOfClasses(), 3);
    ASSERT_EQ(module->classes().size(), 3u);
    ClassDesc* grid = module->classes()[0].second;
    EXPECT_EQ(std::u16string(grid->ClassName()), u"KovaVolumeGrid");
    EXPECT_EQ(std::u16string(grid->InternalName()), u"KovaVolumeGrid");
    EXPECT_EQ(std::u16string(grid->Category()), u"Kova");
    EXPECT_EQ(grid->SuperClassID(), 0x10u);
    EXPECT_EQ(grid->ClassID(), Class_ID(0x7a100fac, 0x92fb1bcc));
    EXPECT_EQ(grid->IsPublic(), 1);
    // The descriptor must report the handle under which the registry loaded the module.
    EXPECT_EQ(grid->HInstance(), module->handle());
    EXPECT_TRUE(module->hasCanAutoDefer());
    EXPECT_EQ(module->autoDefer(), 0u);

    // RTLD_NOLOAD succeeds only if the module is already loaded, so the calls below reach the same
    // instance as the registry. It still adds a reference, which dlclose has to give back.
    void* dl = dlopen(KOVA_GRID_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(dl, nullptr);
    auto* classDesc = reinterpret_cast<ClassDesc* (*)(int)>(dlsym(dl, "LibClassDesc"));
    ASSERT_NE(classDesc, nullptr);
    // Ties the raw entry point to the descriptor that the registry collected.
    EXPECT_EQ(classDesc(0), grid);
    EXPECT_EQ(classDesc(0), classDesc(0)) << "the same object every call";
    EXPECT_NE(classDesc(1), nullptr);
    EXPECT_NE(classDesc(2), nullptr);
    EXPECT_EQ(classDesc(3), nullptr);
    EXPECT_EQ(classDesc(-1), nullptr);
    // The load registered the module's strings under its handle.
    char16_t text[64] = {};
    EXPECT_GT(
        KovaOS::loadString(reinterpret_cast<KovaOS::HINSTANCE>(module->handle()), 2001, text, 64),
        0);
    EXPECT_EQ(std::u16string(text), u"Soft boundaries");
    KovaOS::WndClass wc;
    // The class was registered by the constructor of the module's static object, so finding it
    // shows that the load ran it.
    ASSERT_TRUE(KovaOS::getClassInfo(reinterpret_cast<KovaOS::HINSTANCE>(module->handle()),
                                     u"TorvaneDiagramContainerClass", &wc));
    EXPECT_EQ(wc.style, 0x23u);
    EXPECT_NE(wc.hIcon, nullptr) << "icon group 140 of the module's resources";
    auto* defer = reinterpret_cast<ULONG (*)()>(dlsym(dl, "CanAutoDefer"));
    ASSERT_NE(defer, nullptr);
    EXPECT_EQ(defer(), 0u);
    // Comes before unloadAll, since a reference still held here would keep the module in memory.
    dlclose(dl);
    ModuleRegistry::instance().unloadAll();
}

TEST(GridModule, ExportsOnlyItsEntryPoints) {
    // Opened without the registry, so the symbol table is read with no host calls into the module.
    void* dl = dlopen(KOVA_GRID_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    const std::set<std::string> expected = {"LibDescription", "LibNumberClasses", "LibClassDesc",
                                            "LibVersion", "CanAutoDefer"};
    // Set equality works both ways: a missing entry point fails, and so does one extra symbol that
    // became visible.
    EXPECT_EQ(definedSymbols(dl), expected);
    dlclose(dl);
}

} // namespace
