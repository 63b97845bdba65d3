/*
 * Turns a shader symbol into text: its type, whether it is a closure, and its value in a context.
 * Both type queries follow the symbol's layer and index into the master's OSO symbols, and the
 * value query uses the closure test to pick how the bytes at the symbol's address are read.
 */
#include "kovaosl/inspect.h"

#include "platform/osl/shading.h"

#include <cstring>

namespace kovaosl {

std::string symbolTypeName(const OSL::ShaderSymbol* sym) {
    if (sym == nullptr) {
        return "";
    }
    const Layer& layer = *sym->group->layers[static_cast<size_t>(sym->layer)];
    OsoType type = layer.master->oso.symbols[static_cast<size_t>(sym->index)].type;
    if (type.isVarLen()) {
        // An open array takes the length placed in this layer; type is a copy, so the master's own
        // entry stays open.
        type.arrayLen = layer.places[static_cast<size_t>(sym->index)].length;
    }
    return type.spelling();
}

bool symbolIsClosure(const OSL::ShaderSymbol* sym) {
    if (sym == nullptr) {
        return false;
    }
    const Layer& layer = *sym->group->layers[static_cast<size_t>(sym->layer)];
    return layer.master->oso.symbols[static_cast<size_t>(sym->index)].type.base == OsoType::Closure;
}

std::string symbolValueText(const OSL::ShadingSystem& ss, const OSL::ShadingContext& ctx,
                            const OSL::ShaderSymbol* sym) {
    const void* at = ss.symbol_address(ctx, sym);
    if (at == nullptr) {
        return "null";
    }
    if (symbolIsClosure(sym)) {
        // A closure's value is stored as pointers: 24 bytes hold three where a pointer takes 8.
        const size_t n = sym->bytes / sizeof(void*);
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            const OSL::ClosureColor* c;
            std::memcpy(&c, static_cast<const std::byte*>(at) + i * sizeof(c), sizeof(c));
            if (i) {
                out += ' ';
            }
            out += closureText(c);
        }
        return out;
    }
    return formatValue(sym->type, at);
}

} // namespace kovaosl
