// What a token stream of the assembler holds, for tools that report on shaders.
#pragma once

#include "platform/os/d3d9/d3d9.h"

namespace KovaOS::d3d9 {

struct ShaderSummary {
    int instructions = 0; // arithmetic, flow and texture instructions
    int constants = 0;    // def, defi and defb
    int textures = 0;     // declared samplers
};

// False for a stream CreatePixelShader would refuse.
bool describeShader(const DWORD* tokens, ShaderSummary* summary);

} // namespace KovaOS::d3d9
