// Bytes from the fuzzer split at the first "\n%%\n" into an OSO text and a script of group calls
// (one a line: "P NAME TYPE V...", "S USAGE LAYER", "C SL SP DL DP"); the text is loaded, the
// script builds a group over it, which executes once, and every symbol of the script is looked
// up. Refusals must come through the handler; nothing may crash.
#include "OSL/oslexec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

class QuietHandler final : public OIIO::ErrorHandler {
public:
    void operator()(int, const std::string&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\n%%\n");
    const std::string oso = input.substr(0, split);
    const std::string script = split == std::string::npos ? "" : input.substr(split + 4);
    QuietHandler handler;
    OSL::ShadingSystem ss(nullptr, nullptr, &handler);
    const bool loaded = ss.LoadMemoryCompiledShader("s", oso);
    OSL::ShaderGroupRef group = ss.ShaderGroupBegin("fuzz");
    std::vector<std::string> names;
    std::istringstream lines(script);
    std::string line;
    int calls = 0;
    while (std::getline(lines, line) && ++calls < 64) {
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "P") {
            std::string name, type;
            words >> name >> type;
            const OIIO::TypeDesc t(type);
            float values[64] = {};
            for (float& v : values) {
                if (!(words >> v)) {
                    break;
                }
            }
            // The value buffer must hold the type's bytes: larger types are not tried.
            if (t.size() <= sizeof values && t.basetype != OIIO::TypeDesc::STRING) {
                ss.Parameter(name, t, values);
            }
            names.push_back(name);
        } else if (op == "S") {
            std::string usage, layer;
            words >> usage >> layer;
            ss.Shader(usage, "s", layer);
        } else if (op == "C") {
            std::string a, b, c, d;
            words >> a >> b >> c >> d;
            ss.ConnectShaders(a, b, c, d);
            names.push_back(a + "." + b);
            names.push_back(c + "." + d);
        }
    }
    ss.ShaderGroupEnd();
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
    OSL::ShaderGlobals sg{};
    const bool ran = ss.execute(ctx, *group, sg, true);
    for (const std::string& name : names) {
        const OSL::ShaderSymbol* sym = ss.find_symbol(*group, OIIO::ustring(name));
        const void* at = ss.symbol_address(*ctx, sym);
        if (sym != nullptr && ran && at == nullptr) {
            std::abort();
        }
        (void)ss.symbol_typedesc(sym);
    }
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
    (void)loaded;
    return 0;
}
