// OSO text from the fuzzer through OSLQuery: a refusal must come with its message and leave no
// parameters; an accepted text must answer every query within its lists.
#include "OSL/oslquery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OSL::OSLQuery q;
    if (!q.open_bytecode(text)) {
        if (q.nparams() != 0 || q.geterror().empty()) {
            std::abort();
        }
        return 0;
    }
    size_t values = 0;
    for (size_t i = 0; i < q.nparams(); ++i) {
        const OSL::OSLQuery::Parameter* p = q.getparam(i);
        if (p == nullptr || q.getparam(p->name.string()) == nullptr) {
            std::abort();
        }
        values += p->idefault.size() + p->fdefault.size() + p->sdefault.size();
        for (const auto& m : p->metadata) {
            values += m.idefault.size() + m.fdefault.size() + m.sdefault.size();
        }
    }
    // Every value stands on at least one byte of the text.
    if (values > size || q.getparam(q.nparams()) != nullptr || !q.geterror().empty()) {
        std::abort();
    }
    (void)q.shadertype();
    (void)q.shadername();
    (void)q.metadata().size();
    return 0;
}
