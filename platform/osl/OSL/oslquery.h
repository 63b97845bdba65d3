// OSLQuery: the parameters and metadata of a compiled shader, read from its OSO text.
#pragma once

#include "OSL/oslconfig.h"

#include <cstddef>
#include <string>
#include <vector>

namespace OSL {

class OSLQuery {
public:
    // One shader parameter, or one metadata entry (name, type and value lists only).
    struct Parameter {
        ustring name;
        TypeDesc type;
        bool isoutput = false;
        bool validdefault = false; // default values were given
        bool varlenarray = false;
        bool isstruct = false;
        bool isclosure = false;
        ustring structname;
        std::vector<ustring> fields; // a struct's field names; each field is a parameter too
        std::vector<int> idefault;
        std::vector<float> fdefault;
        std::vector<ustring> sdefault;
        std::vector<Parameter> metadata;
    };

    OSLQuery();
    ~OSLQuery();
    OSLQuery(const OSLQuery&) = delete;
    OSLQuery& operator=(const OSLQuery&) = delete;

    // Reads the OSO text; searchpath is not used (the text is complete). False, with no
    // parameters and the reason kept for geterror, when the text is refused. A second call
    // replaces everything the first one read.
    bool open_bytecode(string_view oso, string_view searchpath = {});

    // The reason of the last failure ("line L: MESSAGE"); empty after a success. clear empties it.
    std::string geterror(bool clear = true);

    size_t nparams() const { return m_params.size(); }
    // Null outside the list or for an unknown name; the first of a repeated name wins.
    const Parameter* getparam(size_t i) const;
    const Parameter* getparam(const std::string& name) const;

    ustring shadertype() const { return m_shadertype; }
    ustring shadername() const { return m_shadername; }
    const std::vector<Parameter>& metadata() const { return m_metadata; }

private:
    ustring m_shadertype;
    ustring m_shadername;
    std::vector<Parameter> m_params;
    std::vector<Parameter> m_metadata;
    std::string m_error;
};

} // namespace OSL
