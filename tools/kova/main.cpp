// The kova tool: builds one CLI11 tree from the registered groups and commands, parses the
// arguments, runs the chosen command and reports what went wrong as "kova GROUP: message".
#include "core/exception_msg.h"
#include "tools/kova/command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#ifndef KOVA_VERSION
#define KOVA_VERSION "0.0.0"
#endif

namespace kovatool {

Group::Group(const char* name_, const char* summary_) : name(name_), summary(summary_) {
    groups().push_back(this);
}

CommandBase::CommandBase(const char* path_, const char* summary_, const char* description_)
    : path(path_), summary(summary_), description(description_) {
    commands().push_back(this);
}

std::vector<const Group*>& groups() {
    static std::vector<const Group*> all;
    return all;
}

std::vector<CommandBase*>& commands() {
    static std::vector<CommandBase*> all;
    return all;
}

void usageError(const std::string& message) {
    throw CLI::ValidationError(message);
}

bool readNumber(const std::string& text, double& out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

CLI::Option* addNumber(CLI::App& app, const std::string& name, double& value,
                       const std::string& description, const std::string& problem) {
    const std::string message = problem.empty() ? name + " expects a number" : problem;
    CLI::Option* option = app.add_option(
        name,
        [&value, message](const CLI::results_t& results) {
            if (results.size() != 1 || !readNumber(results.front(), value)) {
                usageError(message);
            }
            return true;
        },
        description);
    // Every value given is checked, also those a later one replaces. A ConversionError passes
    // through CLI11's validation unchanged, so the message is ours alone.
    option->each([message](const std::string& text) {
        double ignored = 0.0;
        if (!readNumber(text, ignored)) {
            throw CLI::ConversionError(message);
        }
    });
    return option->type_name("NUMBER");
}

const std::string& OutputFile::path() const {
    if (positional.empty() && option.empty()) {
        usageError(name + " is required");
    }
    if (!positional.empty() && !option.empty() && positional != option) {
        usageError("two files to write: '" + positional + "' and -o '" + option + "'");
    }
    return option.empty() ? positional : option;
}

void addOutputFile(CLI::App& app, OutputFile& out, const std::string& positionalName,
                   const std::string& description, const std::string& typeName) {
    out.name = positionalName;
    app.add_option(positionalName, out.positional, description);
    app.add_option("-o", out.option, description)->type_name(typeName);
}

namespace {

constexpr int kUsageStatus = 2;
constexpr int kNameColumn = 16;

// The text of every --help: a usage line, the description, then the subcommands of a group or
// the arguments and options of a command. Always ends with a newline.
class HelpFormatter final : public CLI::FormatterBase {
public:
    explicit HelpFormatter(const std::map<const CLI::App*, CommandBase*>& commands)
        : m_commands(commands) {}

    std::string make_help(const CLI::App* app, std::string path,
                          CLI::AppFormatMode) const override {
        const auto found = m_commands.find(app);
        if (found == m_commands.end()) {
            return groupHelp(app, path);
        }
        return commandHelp(app, path, *found->second);
    }

private:
    // Rows of names and what they do, the second column at least kNameColumn characters in.
    class Rows {
    public:
        void add(std::string name, std::string what) {
            m_rows.emplace_back(std::move(name), std::move(what));
        }
        bool empty() const { return m_rows.empty(); }
        std::string text() const {
            size_t width = kNameColumn;
            for (const auto& row : m_rows) {
                width = std::max(width, row.first.size() + 1);
            }
            std::string out;
            for (const auto& row : m_rows) {
                out += "  " + row.first + std::string(width - row.first.size() + 1, ' ') +
                       row.second + "\n";
            }
            return out;
        }

    private:
        std::vector<std::pair<std::string, std::string>> m_rows;
    };

    static std::string groupHelp(const CLI::App* app, const std::string& path) {
        const bool root = app->get_parent() == nullptr;
        // A group's summary, as a sentence.
        std::string about = app->get_description();
        if (!root && !about.empty()) {
            about[0] = char(std::toupper((unsigned char)about[0]));
            about += ".";
        }
        std::string text = "usage: " + path + (root ? " [--version] [--help]" : "") +
                           " COMMAND [ARGS...]\n\n" + about + "\n\ncommands:\n";
        auto subs = app->get_subcommands([](const CLI::App*) { return true; });
        std::sort(subs.begin(), subs.end(), [](const CLI::App* a, const CLI::App* b) {
            return a->get_name() < b->get_name();
        });
        Rows rows;
        for (const CLI::App* sub : subs) {
            rows.add(sub->get_name(), sub->get_description());
        }
        return text + rows.text() + "\nRun '" + path +
               " COMMAND --help' for a command's options.\n";
    }

    // "[--include FOLDERS]", "[--step]", "FILE", "[SPACE]", "FILE..."
    static std::string synopsisItem(const CLI::Option* opt) {
        std::string item = opt->get_positional() ? opt->get_name(true) : opt->get_name();
        if (!opt->get_positional() && opt->get_items_expected_max() > 0) {
            item += " " + opt->get_type_name();
        }
        if (opt->get_positional() && opt->get_items_expected_max() > 1) {
            item += "...";
        }
        return opt->get_required() ? item : "[" + item + "]";
    }

    static std::string commandHelp(const CLI::App* app, const std::string& path,
                                   const CommandBase& command) {
        const auto all = app->get_options([](const CLI::Option*) { return true; });
        std::string usage = "usage: " + path;
        Rows arguments, options;
        for (bool positional : {true, false}) {
            for (const CLI::Option* opt : all) {
                if (opt->get_positional() != positional || opt == app->get_help_ptr()) {
                    continue;
                }
                usage += " " + synopsisItem(opt);
                if (positional) {
                    arguments.add(opt->get_name(true), opt->get_description());
                } else {
                    std::string name = opt->get_name(false, true);
                    if (opt->get_items_expected_max() > 0) {
                        name += " " + opt->get_type_name();
                    }
                    options.add(name, opt->get_description());
                }
            }
        }
        if (const CLI::Option* help = app->get_help_ptr()) {
            options.add(help->get_name(false, true), help->get_description());
        }
        std::string text = usage + "\n\n" + command.description;
        if (text.back() != '\n') {
            text += '\n';
        }
        if (!arguments.empty()) {
            text += "\narguments:\n" + arguments.text();
        }
        return text + "\noptions:\n" + options.text();
    }

    const std::map<const CLI::App*, CommandBase*>& m_commands;
};

// The most deeply chosen (sub)command: the one whose arguments were being read.
const CLI::App* chosen(const CLI::App& root) {
    const CLI::App* app = &root;
    for (;;) {
        const std::vector<CLI::App*> subs = app->get_subcommands();
        if (subs.empty()) {
            return app;
        }
        app = subs.front();
    }
}

// "scene dump" for kova scene dump; empty for the tool itself.
std::string pathOf(const CLI::App* app) {
    std::string path;
    for (; app && app->get_parent(); app = app->get_parent()) {
        path = path.empty() ? app->get_name() : app->get_name() + " " + path;
    }
    return path;
}

// What a usage error names: "scene dump" reports as "kova scene: ..." and points at
// "kova scene dump --help".
struct Place {
    std::string reporter = "kova";
    std::string help = "kova --help";
};

Place placeOf(const CLI::App* app) {
    const std::string path = pathOf(app);
    Place place;
    if (!path.empty()) {
        place.reporter = "kova " + path.substr(0, path.find(' '));
        place.help = "kova " + path + " --help";
    }
    return place;
}

int usageFailure(const Place& place, std::string message) {
    // CLI11 starts its sentences with a capital; after "kova GROUP: " they read on.
    if (message.size() > 1 && std::isupper((unsigned char)message[0]) &&
        std::islower((unsigned char)message[1])) {
        message[0] = char(std::tolower((unsigned char)message[0]));
    }
    std::fprintf(stderr, "%s: %s\n(see '%s')\n", place.reporter.c_str(), message.c_str(),
                 place.help.c_str());
    return kUsageStatus;
}

// Adds the registered groups and commands to app; false, with the fault on stderr, when the
// registrations contradict one another (an unknown group, a name given twice).
bool buildTree(CLI::App& app, std::map<const CLI::App*, CommandBase*>& commandApps) {
    try {
        std::map<std::string, CLI::App*> groupApps;
        // Top-level groups first, then groups inside them ("fluid cache"), whatever order the
        // files registered them in.
        for (bool nested : {false, true}) {
            for (const Group* g : groups()) {
                const std::string name = g->name;
                const size_t space = name.rfind(' ');
                if ((space != std::string::npos) != nested) {
                    continue;
                }
                CLI::App* parent = &app;
                if (nested) {
                    const auto outer = groupApps.find(name.substr(0, space));
                    if (outer == groupApps.end()) {
                        std::fprintf(stderr, "kova: the group of '%s' is not registered\n",
                                     g->name);
                        return false;
                    }
                    parent = outer->second;
                }
                CLI::App* sub = parent->add_subcommand(name.substr(space + 1), g->summary);
                sub->require_subcommand(0, 1);
                sub->allow_extras();
                groupApps[name] = sub;
            }
        }
        for (CommandBase* c : commands()) {
            const std::string path = c->path;
            // The command's group is the longest registered group its path begins with.
            size_t space = path.rfind(' ');
            while (space != std::string::npos && space > 0 &&
                   groupApps.find(path.substr(0, space)) == groupApps.end()) {
                space = path.rfind(' ', space - 1);
            }
            if (space == std::string::npos || space == 0) {
                space = path.find(' ');
            }
            CLI::App* parent = &app;
            if (space != std::string::npos) {
                const auto group = groupApps.find(path.substr(0, space));
                if (group == groupApps.end()) {
                    std::fprintf(stderr, "kova: the group of '%s' is not registered\n", c->path);
                    return false;
                }
                parent = group->second;
            }
            CLI::App* sub = parent->add_subcommand(path.substr(space + 1), c->summary);
            sub->allow_extras(false);
            c->define(*sub);
            commandApps[sub] = c;
        }
    } catch (const CLI::ConstructionError& e) {
        std::fprintf(stderr, "kova: %s\n", e.what());
        return false;
    }
    return true;
}

constexpr int kRunCommand = -1;

// Builds the command tree, reads the arguments into the chosen command's and answers
// kRunCommand with command and place set, or the exit status when there is nothing to run
// (help, the version, a usage error). The tree is gone before the command runs, so what the
// command sees of the allocator holds none of it.
int parseArguments(int argc, char** argv, CommandBase*& command, Place& place) {
    CLI::App app("Tools of the Kova plug-in suite.", "kova");
    // A word after a command is its argument even when it names another command.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.set_help_flag("-h,--help", "print this help");
    // An option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool version = false;
    app.add_flag("--version", version, "print the version");
    // Subcommands take their formatter from their parent when they are made.
    std::map<const CLI::App*, CommandBase*> commandApps;
    app.formatter(std::make_shared<HelpFormatter>(commandApps));

    if (!buildTree(app, commandApps)) {
        return 1;
    }

    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return kUsageStatus;
    }
    if (!std::strcmp(argv[1], "help")) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return usageFailure(placeOf(chosen(app)), e.what());
    }

    const CLI::App* target = chosen(app);
    place = placeOf(target);
    const auto found = commandApps.find(target);
    if (found != commandApps.end()) {
        command = found->second;
        return kRunCommand;
    }
    if (target == &app && version && app.remaining().empty()) {
        std::printf("kova %s\n", KOVA_VERSION);
        return 0;
    }
    // A group, or the tool itself, without a known command.
    const std::vector<std::string> rest = app.remaining(true);
    if (rest.empty()) {
        return usageFailure(place, "expects a command");
    }
    if (target == &app) {
        std::fprintf(stderr, "kova: unknown command '%s' (see 'kova --help')\n",
                     rest.front().c_str());
        return kUsageStatus;
    }
    return usageFailure(place, "unknown command '" + rest.front() + "'");
}

} // namespace
} // namespace kovatool

int main(int argc, char** argv) {
    using namespace kovatool;
    CommandBase* command = nullptr;
    Place place;
    const int status = parseArguments(argc, argv, command, place);
    if (status != kRunCommand) {
        return status;
    }
    try {
        return command->run();
    } catch (const CLI::ParseError& e) {
        return usageFailure(place, e.what());
    } catch (const KUtils::ExceptionMsg& e) {
        std::fprintf(stderr, "%s: %s\n", place.reporter.c_str(), e.getMessage());
        return 1;
    }
}
