// kova scene dump FILE [--include FOLDERS] [--affix TEXT] [--time T] [--eval T] [--stats]
// [--threads N]: parses a scene file through the parser driver and lists its objects with every
// property evaluated.
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "tools/kova/command.h"
#include "tools/kova/common/payload_pool.h"
#include "tools/kova/common/scene_report.h"
#include "tools/kova/common/value_format.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

namespace kovatool {

namespace {

// Lists longer than this are cut in the listing.
constexpr int kShownItems = 8;

// Parses one scene file and prints its objects with their evaluated properties. run attaches the
// decoding pool and sets include paths and start time before parsing, then enumerates the objects
// with an ObjectLister, which passes its single PropertyLister to each object in turn. That lister
// prints the property lines and keeps the counts run uses for the statistics and the exit status.
// A CountingLog sits between the parser and StderrLog to add up source sizes.
class PropertyLister final : public KUtils::EnumPropCallback {
public:
    explicit PropertyLister(double time) : m_time(time) {}

    // A property that fails still gets its line, with the error in place of the value, and returns
    // 1 just as a good one does; the failure shows only in the text and in failed.
    int onProperty(KUtils::Property* property) override {
        ++properties;
        std::string line =
            std::string("  ") + (property->getName() ? property->getName() : "") + " = ";
        KUtils::Value value;
        if (property->evaluate(value, m_time, 0)) {
            line += formatValue(value, kShownItems);
        } else {
            const KUtils::SourceLocation error = property->getLastError();
            line += "error: " + located(error);
            ++failed;
        }
        // A property without keys gets no suffix. One with keys at 0 and 12.5 ends in "  [keys at
        // 0 12.5]".
        if (const int keys = property->getKeyCount()) {
            line += "  [keys at";
            for (int i = 0; i < keys; ++i) {
                char t[32];
                std::snprintf(t, sizeof t, " %g", property->getKeyTime(i));
                line += t;
            }
            line += "]";
        }
        std::printf("%s\n", line.c_str());
        return 1;
    }

    int properties = 0;
    int failed = 0;

private:
    double m_time;
};

// One PropertyLister serves all the objects, so its counters are totals for the scene and not for
// the last object.
class ObjectLister final : public KUtils::EnumObjCallback {
public:
    explicit ObjectLister(double time) : m_lister(time) {}

    int onObject(KUtils::Object* object) override {
        ++objects;
        // A missing type or name prints as "-", which keeps two fields on every object line.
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

// StderrLog, adding up the bytes of every source read to its end (an include read twice counts
// twice), for --stats.
class CountingLog final : public KUtils::ProgressLog {
public:
    void setTotalSize(uint64_t kib) override { m_log.setTotalSize(kib); }
    void setProgress(uint64_t kib) override { m_log.setProgress(kib); }
    void setSourceName(const char* name) override {
        // sourceEnded receives no name, so the latest one is kept here for it; a null name becomes
        // an empty string.
        m_name = name ? name : "";
        m_log.setSourceName(name);
    }
    void sourceStarted() override { m_log.sourceStarted(); }
    void sourceEnded() override {
        struct stat st {};
        // The size is asked of the file system when the source ends and is not counted while
        // reading. A name that cannot be looked up adds nothing.
        if (::stat(m_name.c_str(), &st) == 0) {
            bytesRead += int64_t(st.st_size);
        }
        m_log.sourceEnded();
    }
    void warning(const char* text) override { m_log.warning(text); }
    // The format is argument 2 and the values start at 3, because the hidden this pointer counts
    // as argument 1.
    void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    int64_t bytesRead = 0;

private:
    StderrLog m_log;
    std::string m_name;
};

// Variable arguments cannot be handed on to another `...` function, so the text is formatted here,
// cut to 2047 characters if longer. It goes on through "%s" so that a percent sign in the finished
// text is not read as a format again.
void CountingLog::info(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_log.info("%s", text);
}

// A threads value of -1 means the option was not given: the command line accepts only 0 to 1024,
// and PayloadPool receives the -1 as it is.
struct Args {
    std::string file;
    std::string includes;
    std::string affix;
    double parseTime = 0.0;
    double evalTime = 0.0;
    bool stats = false;
    int threads = -1;
};

// The steady clock does not jump when the system time is set, so the difference stays a true
// duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(const Args& options) {
    // Every property is evaluated, so every list decoded ahead is taken. The pool outlives the
    // parser.
    const PayloadPool pool(options.threads);
    KUtils::ParserPtr parser = KUtils::createParser();
    // Attached before the parse, so that the pool is in place when the parser meets encoded lists.
    pool.attach(*parser);
    parser->setIncludePaths(options.includes.c_str(), 1);
    parser->setTime(0, options.parseTime);
    CountingLog log;
    const auto parseStart = std::chrono::steady_clock::now();
    // A failed parse ends the command here, before any listing or statistics.
    if (!parser->parseFileWithAffix(options.file.c_str(), &log, options.affix.c_str(), 0)) {
        std::fprintf(stderr, "%s\n", located(parser->getLastError()).c_str());
        return 1;
    }
    const double parseSeconds = secondsSince(parseStart);
    ObjectLister lister(options.evalTime);
    const auto evaluateStart = std::chrono::steady_clock::now();
    parser->enumerateObjects(&lister, 0);
    const double evaluateSeconds = secondsSince(evaluateStart);
    if (options.stats) {
        // Each source is read whole before it is parsed: the reading is a phase of its own.
        const double readSeconds = KUtils::sourceReadSeconds(*parser);
        // Reading happens inside the timed parse, so it is taken off: 1.2 s in total with 0.3 s of
        // reading prints as parse 0.9 s. The difference is held at 0 if the separate measurements
        // overlap. The figures go to stderr so that stdout holds only the listing.
        std::fprintf(stderr,
                     "bytes read: %lld\nobjects: %d\nproperties: %d\n"
                     "read: %.3f s\nparse: %.3f s\nevaluate: %.3f s\n",
                     (long long)log.bytesRead, lister.objects, lister.properties(), readSeconds,
                     parseSeconds > readSeconds ? parseSeconds - readSeconds : 0.0,
                     evaluateSeconds);
    }
    // By now the listing is complete, with the errors in it; this adds the count and turns it into
    // exit status 1.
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
    "its error, and the exit status is then 1. --stats prints on stderr the bytes of\n"
    "the sources read, the objects, the properties, and the time of reading the\n"
    "sources, of parsing them and of evaluating. Encoded lists are decoded ahead of\n"
    "their evaluation on --threads threads (by default one less than the cores).\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the scene file")->required();
        app.add_option("--include", args.includes, "include folders separated by ';'")
            ->type_name("FOLDERS");
        app.add_option("--affix", args.affix, "text put before every object name")
            ->type_name("TEXT");
        addNumber(app, "--time", args.parseTime, "the time the file's definitions start at")
            ->type_name("T");
        addNumber(app, "--eval", args.evalTime, "the time properties are evaluated at (0)")
            ->type_name("T");
        app.add_flag("--stats", args.stats,
                     "print bytes read, objects, properties and each phase's time on stderr");
        // 0 is a real choice and differs from leaving the option out, which keeps Args::threads at
        // -1.
        app.add_option("--threads", args.threads,
                       "threads decoding lists ahead (0: each list when it is evaluated)")
            ->type_name("N")
            ->check(CLI::Range(0, 1024));
    },
    run};

} // namespace
} // namespace kovatool
