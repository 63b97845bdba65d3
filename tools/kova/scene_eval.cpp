// kova scene eval FILE OBJECT.PROPERTY TIME [--step]: the value of one property at a time.
#include "scene/scene_file_evaluation.h"
#include "tools/kova/command.h"
#include "tools/kova/value_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovatool {

int runSceneEval(int argc, char** argv) {
    bool step = false;
    if (argc == 5 && !std::strcmp(argv[4], "--step"))
        step = true;
    else if (argc != 4)
        return usageError("scene", "eval expects FILE OBJECT.PROPERTY TIME");
    const std::string target = argv[2];
    const size_t dot = target.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return usageError("scene", "eval expects OBJECT.PROPERTY");
    char* end = nullptr;
    const double time = std::strtod(argv[3], &end);
    if (!*argv[3] || *end)
        return usageError("scene", "eval expects a number for TIME");
    const std::string object = target.substr(0, dot), property = target.substr(dot + 1);
    KUtils::Value value;
    KUtils::SourceLocation error;
    if (!KUtils::evaluateSceneProperty(argv[1], KUtils::CharString(), object.c_str(),
                                       property.c_str(), time, step ? 1 : 0, value, error)) {
        std::fprintf(stderr, "%s:%d: %s\n", error.fileName.c_str(), int(error.line),
                     error.message.c_str());
        return 1;
    }
    std::printf("%s\n", formatValue(value).c_str());
    return 0;
}

} // namespace kovatool
