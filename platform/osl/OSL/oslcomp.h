// OSLCompiler: OSL source to OSO text. This stand-in preprocesses the source and compiles the
// shader's declaration (its type, name, metadata and parameters with constant defaults); the
// shader's body is not compiled yet.
#pragma once

#include "OSL/oslconfig.h"

#include <string>
#include <vector>

namespace OSL {

class OSLCompiler {
public:
    // Diagnostics go to eh as (EH_ERROR or EH_WARNING, "FILE:LINE: error: MESSAGE"); without a
    // handler to OpenImageIO's default handler.
    explicit OSLCompiler(ErrorHandler* eh = nullptr);
    ~OSLCompiler();
    OSLCompiler(const OSLCompiler&) = delete;
    OSLCompiler& operator=(const OSLCompiler&) = delete;

    // Compiles source (named filename in diagnostics, "<buffer>" when empty) into oso. Options:
    // -DNAME, -DNAME=VALUE, -UNAME, -IDIR (the value may also be the next option), -O0, -O1,
    // -O2, -Werror. stdoslpath, when not empty, is included before the source. False, with oso
    // empty, on any error.
    bool compile_buffer(string_view source, std::string& oso,
                        const std::vector<std::string>& options, string_view stdoslpath = {},
                        string_view filename = {});

private:
    ErrorHandler* m_eh;
};

} // namespace OSL
