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

struct BuildProperties {
    StringHashMap<CharString> table{10, 0.8f, 0.25f};
    BuildProperties() { addBuildProperties(table, kRevision); }
};
const BuildProperties g_buildProperties;

struct ExrHashAttributes {
    Table<CharString> names;
    ExrHashAttributes() { readExrHashAttributes(names); }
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
    return g_buildProperties.table;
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
    return g_exrHashAttributes.names;
}

void readExrHashAttributes(Table<CharString>& names) {
    if (const char* value = std::getenv("KOVA_EXR_HASH_ATTRIBUTES")) {
        splitText(value, ";", names, 0);
    }
}

} // namespace KUtils
