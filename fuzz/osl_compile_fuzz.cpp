// OSL source from the fuzzer through the declaration compiler, without include folders: every
// failure is the compiler's message; a success must be OSO that OSLQuery reads.
#include "OSL/oslcomp.h"
#include "OSL/oslquery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Quiet final : public OIIO::ErrorHandler {
public:
    void operator()(int, const std::string&) override { ++count; }
    int count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    Quiet quiet;
    OSL::OSLCompiler compiler(&quiet);
    std::string oso;
    const std::vector<std::string> options = {"-D__KOVA_OSL__=110", "-O2"};
    if (!compiler.compile_buffer(source, oso, options)) {
        if (!oso.empty() || quiet.count == 0) {
            std::abort();
        }
        return 0;
    }
    OSL::OSLQuery q;
    if (!q.open_bytecode(oso)) {
        std::abort();
    }
    return 0;
}
