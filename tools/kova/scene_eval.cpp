// kova scene eval FILE OBJECT.PROPERTY TIME [--step]: the value of one property at a time, as
// the parser driver evaluates it (object references find their objects).
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "tools/kova/command.h"
#include "tools/kova/value_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    auto fail = [](const KUtils::SourceLocation& error) {
        std::fprintf(stderr, "%s:%d: %s\n", error.fileName.c_str(), int(error.line),
                     error.message.c_str());
        return 1;
    };
    // The parser outlives the value: an object value points at its record.
    KUtils::ParserPtr parser = KUtils::createParser();
    if (!parser->parseFile(argv[1], nullptr, nullptr))
        return fail(parser->getLastError());
    KUtils::Object* found = parser->findObject(object.c_str());
    KUtils::Property* p = found ? found->findProperty(property.c_str()) : nullptr;
    if (!p) {
        KUtils::SourceLocation missing;
        missing.fileName = KUtils::CharString(argv[1]);
        missing.message = KUtils::CharString(("No property \"" + target + "\"").c_str());
        return fail(missing);
    }
    KUtils::Value value;
    if (!p->evaluate(value, time, step ? 1 : 0))
        return fail(p->getLastError());
    std::printf("%s\n", formatValue(value).c_str());
    return 0;
}

} // namespace kovatool
