// kova scene check FILE: reads a scene file through the grammar; prints OK, or the first
// failure as "file:line: message" on stderr.
#include "scene/lang/path_utils.h"
#include "scene/lang/syntax_check.h"
#include "tools/kova/command.h"

#include <cstdio>
#include <cstring>

namespace kovatool {

int runSceneCheck(int argc, char** argv) {
    if (argc != 2)
        return usageError("scene", "check expects one scene file");
    KUtils::SourceLocation error;
    if (KUtils::checkSceneFile(argv[1], error)) {
        std::printf("OK\n");
        return 0;
    }
    // Files below the current folder are named from there.
    const KUtils::CharString cwd = KUtils::getCurrentDirectory();
    const char* file = error.fileName.c_str();
    const size_t n = size_t(cwd.length());
    if (n && !std::strncmp(file, cwd.c_str(), n) && file[n] == '/')
        file += n + 1;
    std::fprintf(stderr, "%s:%d: %s\n", file, int(error.line), error.message.c_str());
    return 1;
}

} // namespace kovatool
