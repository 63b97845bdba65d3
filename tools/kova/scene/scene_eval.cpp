// kova scene eval FILE OBJECT.PROPERTY TIME [--step]: the value of one property at a time, as
// the parser driver evaluates it (object references find their objects).
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "tools/kova/command.h"
#include "tools/kova/common/scene_report.h"
#include "tools/kova/common/value_format.h"

#include <cstdio>
#include <memory>
#include <string>

namespace kovatool {

namespace {

// Prints the value of a single property at a given time. run splits the target into object and
// property names, parses the file, looks the two up in turn and evaluates the property with or
// without blending. A parse error, a missing property and a failed evaluation all go through fail,
// which writes the location and message to stderr and gives exit status 1.
struct Args {
    std::string file;
    std::string target;
    double time = 0.0;
    bool step = false;
};

int fail(const KUtils::SourceLocation& error) {
    std::fprintf(stderr, "%s\n", located(error).c_str());
    return 1;
}

int run(const Args& args) {
    const std::string& target = args.target;
    // The last dot separates the names, so an object name may contain dots itself: "a.b.c" is
    // property "c" of object "a.b". A dot in first place leaves no object name and is refused.
    const size_t dot = target.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        usageError("eval expects OBJECT.PROPERTY");
    }
    const std::string object = target.substr(0, dot), property = target.substr(dot + 1);
    // The parser outlives the value: an object value points at its record.
    KUtils::ParserPtr parser = KUtils::createParser();
    StderrLog log;
    if (!parser->parseFile(args.file.c_str(), nullptr, &log)) {
        return fail(parser->getLastError());
    }
    KUtils::Object* found = parser->findObject(object.c_str());
    // An unknown object and an unknown property both end as a null p, and so in the same message
    // below.
    KUtils::Property* p = found ? found->findProperty(property.c_str()) : nullptr;
    if (!p) {
        // The parser has no error to offer for a failed lookup, so one is filled in by hand, with
        // the file and message but no line.
        KUtils::SourceLocation missing;
        missing.fileName = KUtils::CharString(args.file.c_str());
        missing.message = KUtils::CharString(("No property \"" + target + "\"").c_str());
        return fail(missing);
    }
    KUtils::Value value;
    if (!p->evaluate(value, args.time, args.step ? 1 : 0)) {
        return fail(p->getLastError());
    }
    std::printf("%s\n", formatValue(value).c_str());
    return 0;
}

const kovatool::Command<Args> kCommand{
    "scene eval", "print one property's value at a time",
    "Parses FILE and prints the kind and value of one property at TIME.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the scene file")->required();
        app.add_option("OBJECT.PROPERTY", args.target, "the property, after its object's name")
            ->required();
        addNumber(app, "TIME", args.time, "the time to evaluate at")->required();
        app.add_flag("--step", args.step,
                     "animated values take the key at or before TIME instead of blending");
    },
    run};

} // namespace
} // namespace kovatool
