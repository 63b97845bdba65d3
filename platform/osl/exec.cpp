// The execution of a shader group: each layer's storage set from its image and its incoming
// connections, the globals read in, the layer's code run, Ci written back.
#include "platform/osl/shading.h"

#include "kovaosl/inspect.h"

#include <cstddef>
#include <cstring>

namespace kovaosl {

namespace {

using OSL::ShaderGlobals;

enum class GlobalKind { Float, Triple, Closure };

struct GlobalField {
    const char* name;
    GlobalKind kind;
    size_t offset;
};

const GlobalField kGlobals[] = {
    {"P", GlobalKind::Triple, offsetof(ShaderGlobals, P)},
    {"I", GlobalKind::Triple, offsetof(ShaderGlobals, I)},
    {"N", GlobalKind::Triple, offsetof(ShaderGlobals, N)},
    {"Ng", GlobalKind::Triple, offsetof(ShaderGlobals, Ng)},
    {"dPdu", GlobalKind::Triple, offsetof(ShaderGlobals, dPdu)},
    {"dPdv", GlobalKind::Triple, offsetof(ShaderGlobals, dPdv)},
    {"Ps", GlobalKind::Triple, offsetof(ShaderGlobals, Ps)},
    {"dPdtime", GlobalKind::Triple, offsetof(ShaderGlobals, dPdtime)},
    {"u", GlobalKind::Float, offsetof(ShaderGlobals, u)},
    {"v", GlobalKind::Float, offsetof(ShaderGlobals, v)},
    {"time", GlobalKind::Float, offsetof(ShaderGlobals, time)},
    {"dtime", GlobalKind::Float, offsetof(ShaderGlobals, dtime)},
    {"surfacearea", GlobalKind::Float, offsetof(ShaderGlobals, surfacearea)},
    {"Ci", GlobalKind::Closure, offsetof(ShaderGlobals, Ci)},
};

bool fits(GlobalKind kind, const OsoType& type) {
    if (type.isArray()) {
        return false;
    }
    switch (kind) {
    case GlobalKind::Float:
        return type.base == OsoType::Float;
    case GlobalKind::Triple:
        return type.base >= OsoType::Color && type.base <= OsoType::Normal;
    case GlobalKind::Closure:
        return type.base == OsoType::Closure;
    }
    return false;
}

} // namespace

// Bytes before each component in the arena: its registry entry.
constexpr size_t kComponentHeader = 16;

struct Program {
    struct GlobalUse {
        int symbol;
        const GlobalField* field;
    };
    std::vector<GlobalUse> globals;
    int ci = -1; // the symbol of Ci
};

Master::Master() {
    countMasters(1);
}

Master::~Master() {
    countMasters(-1);
}

bool prepareProgram(Master& master, std::string& why) {
    auto program = std::make_unique<Program>();
    const std::vector<OsoSymbol>& symbols = master.oso.symbols;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const OsoSymbol& sym = symbols[i];
        if (sym.kind != OsoSymbolKind::Global) {
            continue;
        }
        const GlobalField* field = nullptr;
        for (const GlobalField& g : kGlobals) {
            if (sym.name == g.name) {
                field = &g;
            }
        }
        if (field == nullptr) {
            why = "line " + std::to_string(sym.line) + ": unknown global '" + sym.name + "'";
            return false;
        }
        if (!fits(field->kind, sym.type)) {
            why = "line " + std::to_string(sym.line) + ": global '" + sym.name + "' cannot be " +
                  sym.type.spelling();
            return false;
        }
        program->globals.push_back({static_cast<int>(i), field});
        if (field->kind == GlobalKind::Closure) {
            program->ci = static_cast<int>(i);
        }
    }
    master.program = std::move(program);
    return true;
}

bool executeGroup(ShadingSystemImpl&, OSL::ShadingContext& ctx, const OSL::ShaderGroup& group,
                  OSL::ShaderGlobals& globals, bool) {
    std::byte* heap = ctx.heap.get();
    ctx.arena.reset();
    ctx.executedSerial = group.serial;
    const auto* sg = reinterpret_cast<const std::byte*>(&globals);
    for (const auto& layerPtr : group.layers) {
        const Layer& layer = *layerPtr;
        std::memcpy(heap + layer.base, layer.image.data(), layer.bytes);
        for (const Connection& c : layer.inputs) {
            std::memcpy(heap + c.dstOffset, heap + c.srcOffset, c.bytes);
        }
        const Program& program = *layer.master->program;
        for (const Program::GlobalUse& g : program.globals) {
            const SymbolPlace& place = layer.places[static_cast<size_t>(g.symbol)];
            if (g.field->kind != GlobalKind::Closure) {
                std::memcpy(heap + place.offset, sg + g.field->offset, place.bytes);
            }
        }
        if (program.ci >= 0) {
            const SymbolPlace& place = layer.places[static_cast<size_t>(program.ci)];
            std::memcpy(&globals.Ci, heap + place.offset, sizeof(globals.Ci));
        }
    }
    return true;
}

// A component's registry entry sits in the 16 bytes before it (see allocateComponent).
const ClosureEntry* componentEntry(const OSL::ClosureComponent* c) {
    const ClosureEntry* entry;
    std::memcpy(&entry, reinterpret_cast<const std::byte*>(c) - kComponentHeader, sizeof(entry));
    return entry;
}

std::string closureText(const OSL::ClosureColor* closure) {
    if (closure == nullptr) {
        return "null";
    }
    if (closure->id == OSL::ClosureColor::ADD) {
        const auto* add = static_cast<const OSL::ClosureAdd*>(closure);
        return "add(" + closureText(add->closureA) + ", " + closureText(add->closureB) + ")";
    }
    if (closure->id == OSL::ClosureColor::MUL) {
        const auto* mul = static_cast<const OSL::ClosureMul*>(closure);
        return "mul(" + formatValue(OIIO::TypeColor, &mul->weight) + ", " +
               closureText(mul->closure) + ")";
    }
    const auto* c = static_cast<const OSL::ClosureComponent*>(closure);
    const ClosureEntry* entry = componentEntry(c);
    std::string positional;
    std::string keywords;
    for (const OSL::ClosureParam& p : entry->params) {
        const std::string value =
            formatValue(p.type, static_cast<const std::byte*>(c->data()) + p.offset);
        if (p.key == nullptr) {
            positional += (positional.empty() ? "" : " ") + value;
        } else {
            keywords += (keywords.empty() ? "" : " ") + std::string(p.key) + " " + value;
        }
    }
    return entry->name + "#" + std::to_string(c->id) + "(w " + formatValue(OIIO::TypeColor, &c->w) +
           "; " + positional + "; " + keywords + ")";
}

} // namespace kovaosl
