#include "core/module_startup.h"

#include "core/colour_science.h"
#include "core/string_builder.h"

#include <cmath>
#include <cstdlib>
#include <utility>

// Every program that links the core library runs this file's initialisers; the library's
// link options name this symbol so that the linker always keeps the file.
extern "C" const int kovaCoreModuleStartup = 1;

namespace KUtils {

float rgbeScaleTable[256];

namespace {

// Definition order is start-up order, and the reverse of the order of release.
ModuleLock g_exrInitLock(ModuleLock::kSpin);

// The revision text of this build.
constexpr const char kRevision[] = "";

// Nothing below may throw while the module loads: an exception leaving a global's initialiser
// inside dlopen ends the process. What allocates is made on first use instead, or read again
// then when the allocation at load failed.
struct BuildProperties {
    StringHashMap<CharString> table{10, 0.8f, 0.25f};
    BuildProperties() { addBuildProperties(table, kRevision); }
};

struct ExrHashAttributes {
    Table<CharString> names;
    bool read = false;
    ExrHashAttributes() noexcept {
        try {
            readExrHashAttributes(names);
            read = true;
        } catch (...) {
            // Out of memory at load: exrHashAttributes() reads the variable on first use.
        }
    }
};
const ExrHashAttributes g_exrHashAttributes;

struct ConstantTables {
    ConstantTables() {
        for (int e = 1; e < 256; ++e) {
            rgbeScaleTable[e] = float(std::ldexp(1.0, e - 136));
        }
        spectrumInvWavelengthStep = 1.0f / spectrumWavelengthStep;
        initColorSpaceMatrices();
    }
};
const ConstantTables g_constantTables;

} // namespace

CriticalSection& exrInitLock() {
    return g_exrInitLock;
}

const StringHashMap<CharString>& buildProperties() {
    static const BuildProperties properties;
    return properties.table;
}

void addBuildProperties(StringHashMap<CharString>& table, const char* revision) {
    if (!revision || !*revision) {
        return;
    }
    CharString value(revision);
    value.append(" " __DATE__ " " __TIME__);
    const uint32_t slot = table.insert("kovarevision", CharString());
    table.entry(slot).value = std::move(value);
}

const Table<CharString>& exrHashAttributes() {
    if (g_exrHashAttributes.read) {
        return g_exrHashAttributes.names;
    }
    static const Table<CharString> late = [] {
        Table<CharString> names;
        readExrHashAttributes(names);
        return names;
    }();
    return late;
}

void readExrHashAttributes(Table<CharString>& names) {
    if (const char* value = std::getenv("KOVA_EXR_HASH_ATTRIBUTES")) {
        splitText(value, ";", names, 0);
    }
}

} // namespace KUtils
