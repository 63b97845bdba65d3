// kova scene dump FILE [--include FOLDERS] [--affix TEXT] [--time T] [--eval T]: parses a scene
// file through the parser driver and lists its objects with every property evaluated.
#include "scene/lang/parser.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/value.h"
#include "tools/kova/command.h"
#include "tools/kova/value_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace kovatool {

namespace {

// Lists longer than this are cut in the listing.
constexpr int kShownItems = 8;

// Sources larger than this show their progress on a terminal.
constexpr uint64_t kProgressKiB = 4096;

// Progress of long sources on a terminal, warnings and information lines on stderr.
class StderrLog final : public KUtils::ProgressLog {
public:
    StderrLog() : m_terminal(isatty(STDERR_FILENO) != 0) {}
    ~StderrLog() override { endLine(); }

    void setTotalSize(uint64_t kib) override { m_total = kib; }
    void setProgress(uint64_t kib) override {
        if (!m_terminal || m_total < kProgressKiB || kib / 1024 == m_shownMiB)
            return;
        m_shownMiB = kib / 1024;
        std::fprintf(stderr, "\rreading %s: %llu of %llu MiB", m_name.c_str(),
                     (unsigned long long)m_shownMiB, (unsigned long long)(m_total / 1024));
        m_lineOpen = true;
    }
    void setSourceName(const char* name) override { m_name = name ? name : ""; }
    void sourceStarted() override { m_shownMiB = 0; }
    void sourceEnded() override { endLine(); }
    void warning(const char* text) override {
        endLine();
        std::fprintf(stderr, "warning: %s\n", text ? text : "");
    }
    void info(const char* format, ...) override {
        endLine();
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }

private:
    void endLine() {
        if (m_lineOpen)
            std::fputc('\n', stderr);
        m_lineOpen = false;
    }

    bool m_terminal;
    bool m_lineOpen = false;
    uint64_t m_total = 0;
    uint64_t m_shownMiB = 0;
    std::string m_name;
};

struct Failure {
    std::string where;
    std::string message;
};

std::string placeOf(const KUtils::SourceLocation& at) {
    return std::string(at.fileName.c_str()) + ":" + std::to_string(int(at.line));
}

class PropertyLister final : public KUtils::EnumPropCallback {
public:
    explicit PropertyLister(double time) : m_time(time) {}

    int onProperty(KUtils::Property* property) override {
        ++properties;
        std::string line =
            std::string("  ") + (property->getName() ? property->getName() : "") + " = ";
        KUtils::Value value;
        if (property->evaluate(value, m_time, 0)) {
            line += formatValue(value, kShownItems);
        } else {
            const KUtils::SourceLocation error = property->getLastError();
            line += "error: " + placeOf(error) + ": " + error.message.c_str();
            ++failed;
        }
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

class ObjectLister final : public KUtils::EnumObjCallback {
public:
    explicit ObjectLister(double time) : m_lister(time) {}

    int onObject(KUtils::Object* object) override {
        ++objects;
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

bool readNumber(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return *text && !*end;
}

struct DumpOptions {
    const char* file = nullptr;
    const char* includes = nullptr;
    const char* affix = nullptr;
    double parseTime = 0.0;
    double evalTime = 0.0;
};

// nullptr on success, else what is wrong with the arguments.
const char* readOptions(int argc, char** argv, DumpOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(arg, "--include") || !std::strcmp(arg, "--affix")) {
            if (!hasValue)
                return "dump: an option lacks its value";
            (arg[2] == 'i' ? options.includes : options.affix) = argv[++i];
        } else if (!std::strcmp(arg, "--time") || !std::strcmp(arg, "--eval")) {
            if (!hasValue ||
                !readNumber(argv[i + 1], arg[2] == 't' ? options.parseTime : options.evalTime))
                return "dump expects a number after --time and --eval";
            ++i;
        } else if (arg[0] == '-' && arg[1]) {
            return "dump: unknown option";
        } else if (options.file) {
            return "dump expects one scene file";
        } else {
            options.file = arg;
        }
    }
    return options.file ? nullptr : "dump expects a scene file";
}

} // namespace

int runSceneDump(int argc, char** argv) {
    DumpOptions options;
    if (const char* problem = readOptions(argc, argv, options))
        return usageError("scene", problem);

    KUtils::ParserPtr parser = KUtils::createParser();
    if (options.includes)
        parser->setIncludePaths(options.includes, 1);
    parser->setTime(0, options.parseTime);
    StderrLog log;
    if (!parser->parseFileWithAffix(options.file, &log, options.affix, 0)) {
        const KUtils::SourceLocation error = parser->getLastError();
        std::fprintf(stderr, "%s: %s\n", placeOf(error).c_str(), error.message.c_str());
        return 1;
    }
    ObjectLister lister(options.evalTime);
    parser->enumerateObjects(&lister, 0);
    if (lister.failed()) {
        std::fprintf(stderr, "kova scene dump: %d of %d properties failed to evaluate\n",
                     lister.failed(), lister.properties());
        return 1;
    }
    return 0;
}

} // namespace kovatool
