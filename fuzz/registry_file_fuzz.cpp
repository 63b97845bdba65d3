// Registry file text from the fuzzer, loaded as KOVA_REGISTRY_FILE would be, then read back
// through the registry calls. Bad lines are skipped; nothing may crash or read out of bounds.
#include "platform/os/win32/registry.h"
#include "platform/os/win32/window.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KovaOS;
    setDiagnosticSink([](const std::string&) {});
    resetRegistry();
    loadRegistryText(std::string(reinterpret_cast<const char*>(data), size));
    HKEY k = nullptr;
    if (regOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &k) == 0) {
        uint8_t buffer[64];
        uint32_t type = 0, n = sizeof buffer;
        regQueryValueEx(k, u"a", nullptr, &type, buffer, &n);
        regCloseKey(k);
    }
    return 0;
}
