// kova scene dump FILE [--include FOLDERS] [--affix TEXT] [--time T] [--eval T]: parses a scene
// file through the parser driver and lists its objects with every property evaluated.
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "tools/kova/command.h"
#include "tools/kova/scene_report.h"
#include "tools/kova/value_format.h"

#include <cstdio>
#include <memory>
#include <string>

namespace kovatool {

namespace {

// Lists longer than this are cut in the listing.
constexpr int kShownItems = 8;

// Prints one line per property and keeps running totals. The counts are never reset, so one
// instance used for several objects ends up with the sums over all of them.
class PropertyLister final : public KUtils::EnumPropCallback {
public:
    explicit PropertyLister(double time) : m_time(time) {}

    int onProperty(KUtils::Property* property) override {
        ++properties;
        // A null name becomes an empty string, since building a std::string from a null pointer is
        // undefined.
        std::string line =
            std::string("  ") + (property->getName() ? property->getName() : "") + " = ";
        KUtils::Value value;
        // A failed evaluation doesn't end the listing: the error takes the place of the value, the
        // failure is counted, and the key times below are still printed.
        if (property->evaluate(value, m_time, 0)) {
            line += formatValue(value, kShownItems);
        } else {
            const KUtils::SourceLocation error = property->getLastError();
            line += "error: " + located(error);
            ++failed;
        }
        // With zero keys nothing is added. Keys at 0, 0.5 and 2 give "  [keys at 0 0.5 2]".
        if (const int keys = property->getKeyCount()) {
            line += "  [keys at";
            for (int i = 0; i < keys; ++i) {
                char t[32];
                // %g keeps six significant digits, so a key at 1.0000001 is listed as 1.
                std::snprintf(t, sizeof t, " %g", property->getKeyTime(i));
                line += t;
            }
            line += "]";
        }
        std::printf("%s\n", line.c_str());
        // The same result is returned whether or not the evaluation worked.
        return 1;
    }

    int properties = 0;
    int failed = 0;

private:
    double m_time;
};

// Prints an object's heading, then hands its properties to the single PropertyLister it owns, so
// properties() and failed() cover every object seen so far.
class ObjectLister final : public KUtils::EnumObjCallback {
public:
    explicit ObjectLister(double time) : m_lister(time) {}

    int onObject(KUtils::Object* object) override {
        ++objects;
        // A dash stands in for a null type or name, so the heading keeps its two columns.
        std::printf("%s %s\n", object->getType() ? object->getType() : "-",
                    object->getName() ? object->getName() : "-");
        object->enumerateProperties(&m_lister);
        return 1;
    }

    int objects = 0;
    int properties() const { return m_lister.properties; }
    int failed() const { return m_lister.failed; }

private:
    PropertyLister m_lister;
};

struct Args {
    std::string file;
    std::string includes;
    std::string affix;
    // The two times are independent: this one is given to the parser before parsing, while
    // evalTime only reaches the property evaluation.
    double parseTime = 0.0;
    double evalTime = 0.0;
};

int run(const Args& options) {
    KUtils::ParserPtr parser = KUtils::createParser();
    parser->setIncludePaths(options.includes.c_str(), 1);
    // Set ahead of the parse call, because the file's definitions start at this time.
    parser->setTime(0, options.parseTime);
    StderrLog log;
    // If parsing fails, the parser's last error is printed and no object is listed.
    if (!parser->parseFileWithAffix(options.file.c_str(), &log, options.affix.c_str(), 0)) {
        std::fprintf(stderr, "%s\n", located(parser->getLastError()).c_str());
        return 1;
    }
    ObjectLister lister(options.evalTime);
    parser->enumerateObjects(&lister, 0);
    // Checked only after the whole enumeration, so the full listing is printed even when the
    // status is 1. With 2 failures among 40 properties the message reads "2 of 40 properties
    // failed to evaluate".
    if (lister.failed()) {
        std::fprintf(stderr, "kova scene dump: %d of %d properties failed to evaluate\n",
                     lister.failed(), lister.properties());
        return 1;
    }
    return 0;
}

const kovatool::Command<Args> kCommand{
    "scene dump", "list every object of a kvscene file with its properties evaluated",
    "Parses FILE and lists every object as TYPE NAME with its properties evaluated at\n"
    "the --eval time, animated ones with their key times; a property that fails shows\n"
    "its error, and the exit status is then 1.\n",
    [](CLI::App& app, Args& args) {
        // The options are bound to the fields of args, so one that isn't given keeps its
        // initializer: empty text, or 0 for both times.
        app.add_option("FILE", args.file, "the scene file")->required();
        app.add_option("--include", args.includes, "include folders separated by ';'")
            ->type_name("FOLDERS");
        app.add_option("--affix", args.affix, "text put before every object name")
            ->type_name("TEXT");
        addNumber(app, "--time", args.parseTime, "the time the file's definitions start at")
            ->type_name("T");
        addNumber(app, "--eval", args.evalTime, "the time properties are evaluated at (0)")
            ->type_name("T");
    },
    run};

} // namespace
} // namespace kovatool
