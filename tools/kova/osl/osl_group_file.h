// The group file of `kova osl group` and `kova osl run`: its layers (OSO files, layer names,
// instance values) and connections, built into a shader group of a shading system.
#pragma once

#include "OSL/oslexec.h"

#include <memory>
#include <string>
#include <vector>

namespace kovatool {

// Counts the errors the shading system reports and prints every message on stderr.
class CountingHandler final : public OIIO::ErrorHandler {
public:
    void operator()(int code, const std::string& message) override;
    int errors = 0;
};

// A closure of the file's "closures" list, with its parameter list closed by the finishing
// record.
struct ClosureSpec {
    std::string name;
    int id = 0;
    std::vector<std::string> keys; // per parameter; empty: positional
    std::vector<OSL::ClosureParam> params;
};

struct GroupFile {
    std::string path;
    std::vector<ClosureSpec> closures;
};

// The standard header beside the running tool (kovaosl/stdosl.h), for the .osl files it compiles.
std::string toolStdoslPath();

// Reads path, loads each layer's OSO (a .osl file is compiled first) under its file stem and builds
// the group. With allowClosures the "closures" key is read (into file.closures, registered before
// loading). False after the error (with its place) went to stderr.
bool buildGroupFromFile(OSL::ShadingSystem& ss, CountingHandler& handler, const std::string& path,
                        bool allowClosures, GroupFile& file, OSL::ShaderGroupRef& group);

// NAME TYPE v1 v2 ... for one asked symbol (json: "NAME": {"type": T, "value": [...]}, a member
// of the printed object); false (with the reason on stderr) when the group
// has no such symbol.
bool symbolLine(const OSL::ShadingSystem& ss, const OSL::ShadingContext& ctx,
                const OSL::ShaderGroup& group, const std::string& name, bool json,
                std::string& line);

} // namespace kovatool
