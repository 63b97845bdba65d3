/*
 * Turns OSO text into parameter records that a caller can look up. open_bytecode resets the
 * object, has the reader parse the text into a model, then converts that model's metadata and
 * parameter symbols through the helpers below; getparam and geterror work on what it stored. The
 * lists are emptied at the start of an open, so a pointer from getparam lasts no longer than the
 * next open.
 */
#include "OSL/oslquery.h"

#include "platform/osl/oso.h"

#include <unordered_map>

namespace OSL {

namespace {

// The model is read for the query alone: its lists are moved, not copied.
void copyValues(kovaosl::OsoValues& values, OSLQuery::Parameter& p) {
    p.idefault = std::move(values.ints);
    p.fdefault = std::move(values.floats);
    // A ustring has to be made from each string, so this list is built by appending; p must arrive
    // with an empty sdefault, as the fresh Parameter of both callers does.
    p.sdefault.reserve(values.strings.size());
    for (const std::string& s : values.strings) {
        p.sdefault.emplace_back(s);
    }
}

void setType(const kovaosl::OsoType& type, OSLQuery::Parameter& p) {
    p.type = type.typeDesc();
    p.varlenarray = type.isVarLen();
    p.isclosure = type.base == kovaosl::OsoType::Closure;
    p.isstruct = type.base == kovaosl::OsoType::Struct;
    if (p.isstruct) {
        p.structname = ustring(type.structName);
    }
}

// Metadata names repeat from parameter to parameter ("min", "max", "label"): each is made a
// ustring once a read, which spares the shared table a lookup per entry.
class NameCache {
public:
    ustring get(const std::string& name) {
        const auto it = m_names.find(name);
        if (it != m_names.end()) {
            return it->second;
        }
        const ustring made(name);
        // Once 256 names are held, a new name is still converted and returned but not stored,
        // which bounds the map however many distinct names the text has.
        if (m_names.size() < kMaxNames) {
            m_names.emplace(name, made);
        }
        return made;
    }

private:
    static constexpr size_t kMaxNames = 256;
    std::unordered_map<std::string, ustring> m_names;
};

// Moves the number values out of the entries, so a list can be converted just once.
std::vector<OSLQuery::Parameter> convertMetadata(std::vector<kovaosl::OsoMetadata>& list,
                                                 NameCache& names) {
    std::vector<OSLQuery::Parameter> out;
    out.reserve(list.size());
    for (kovaosl::OsoMetadata& meta : list) {
        OSLQuery::Parameter p;
        p.name = names.get(meta.name);
        setType(meta.type, p);
        p.validdefault = true;
        copyValues(meta.values, p);
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace

OSLQuery::OSLQuery() = default;
OSLQuery::~OSLQuery() = default;

bool OSLQuery::open_bytecode(string_view oso, string_view /*searchpath*/) {
    m_params.clear();
    m_metadata.clear();
    m_shadertype = ustring();
    m_shadername = ustring();
    m_error.clear();
    kovaosl::OsoReadResult read =
        kovaosl::OsoReader::read(std::string_view(oso.data(), oso.size()));
    if (!read.ok) {
        m_error = std::move(read.error);
        return false;
    }
    kovaosl::OsoShader& shader = read.shader;
    m_shadertype = ustring(shader.shaderType);
    m_shadername = ustring(shader.name);
    NameCache names;
    m_metadata = convertMetadata(shader.metadata, names);
    // Counting first lets the list be sized in one step; each symbol adds 0 or 1, so seven symbols
    // with three params or oparams among them reserve 3.
    size_t params = 0;
    for (const kovaosl::OsoSymbol& sym : shader.symbols) {
        params += sym.kind == kovaosl::OsoSymbolKind::Param ||
                  sym.kind == kovaosl::OsoSymbolKind::OutputParam;
    }
    m_params.reserve(params);
    for (kovaosl::OsoSymbol& sym : shader.symbols) {
        if (sym.kind != kovaosl::OsoSymbolKind::Param &&
            sym.kind != kovaosl::OsoSymbolKind::OutputParam) {
            continue;
        }
        Parameter p;
        p.name = ustring(sym.name);
        setType(sym.type, p);
        p.isoutput = sym.kind == kovaosl::OsoSymbolKind::OutputParam;
        p.validdefault = sym.hasValues;
        copyValues(sym.values, p);
        p.metadata = convertMetadata(sym.metadata, names);
        p.fields.reserve(sym.structFields.size());
        for (const std::string& field : sym.structFields) {
            p.fields.emplace_back(field);
        }
        m_params.push_back(std::move(p));
    }
    return true;
}

std::string OSLQuery::geterror(bool clear) {
    // Copied before the clear, so the caller still gets the message when the stored one is wiped.
    std::string out = m_error;
    if (clear) {
        m_error.clear();
    }
    return out;
}

const OSLQuery::Parameter* OSLQuery::getparam(size_t i) const {
    return i < m_params.size() ? &m_params[i] : nullptr;
}

const OSLQuery::Parameter* OSLQuery::getparam(const std::string& name) const {
    // Scans in file order, so a repeated name finds its first entry; later ones are reached by
    // index.
    for (const Parameter& p : m_params) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

} // namespace OSL
