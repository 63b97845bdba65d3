// kova kvmat plugins: loadPlugins over a folder and a pattern list, with its log and the
// libraries and descriptors it recorded.
#include "core/list_tokenizer.h"
#include "materials/kvmat/plugin_manager.h"
#include "platform/krender/krender.h"
#include "tools/kova/command.h"
#include "tools/kova/kvmat/kvmat_text.h"

#include <cstdio>
#include <string>

namespace {

using namespace KUtils;

struct Args {
    std::string folders;
    std::string patterns = "/kova_mtlkvmat.so";
    // Set by the option itself, so a folder list given as empty is refused in run instead of being
    // replaced by the default path.
    bool foldersGiven = false;
};

using kovatool::cEscaped;

class PrintingLog : public PluginLog {
public:
    void write(PluginLogKind kind, const char* text) override {
        // Indexed by the kind's value, so the names must keep the order of PluginLogKind, and a
        // new kind needs its name at the matching place.
        static const char* const kNames[] = {"progress", "detail", "warning", "error", "end"};
        std::printf("log %s \"%s\"\n", kNames[int(kind)], cEscaped(text).c_str());
    }
};

class PrintDescriptor : public EnumPluginDescCallback {
public:
    int call(PluginDescriptor* d) override {
        std::printf("  descriptor %llu \"%s\" aliases \"%s\"\n",
                    static_cast<unsigned long long>(d->getTypeId()), cEscaped(d->getName()).c_str(),
                    cEscaped(d->getAliases()).c_str());
        return 1;
    }
};
// Prints nothing: run needs only the number that enumDescriptors returns, with 1 answered for each
// descriptor.
class CountDescriptors : public EnumPluginDescCallback {
public:
    int call(PluginDescriptor*) override { return 1; }
};

// True when the list names at least one entry that is not cut.
bool hasEntries(const std::string& list) {
    // truncated() speaks of the entry just returned, so it is asked before next() moves on. One
    // whole entry is enough to accept the list.
    ListTokenizer t;
    for (const char* s = t.begin(list.c_str()); s; s = t.next()) {
        if (!t.truncated()) {
            return true;
        }
    }
    return false;
}

// Checks both lists before a manager exists, so a bad command line loads nothing. Then it loads,
// lists what was recorded and deletes the plug-ins.
int run(const Args& args) {
    // Kept as a string of its own, so the pointer handed to loadPlugins stays valid during the
    // call.
    const std::string folders = args.foldersGiven ? args.folders : getKovaPluginsPath().c_str();
    if (!hasEntries(folders)) {
        std::fprintf(stderr, "kova kvmat: the folder list \"%s\" names no folder\n",
                     cEscaped(folders.c_str()).c_str());
        return 1;
    }
    if (!hasEntries(args.patterns)) {
        std::fprintf(stderr, "kova kvmat: the pattern list \"%s\" names no pattern\n",
                     cEscaped(args.patterns.c_str()).c_str());
        return 1;
    }
    DefaultPluginManager manager;
    PrintingLog log;
    // The result only decides the exit code; libraries recorded before a failure are still listed.
    const bool loaded = loadPlugins(&manager, folders.c_str(), args.patterns.c_str(), 0, &log);
    // Record 0 is left out of the listing, and the numbers printed are the manager's own indexes,
    // so the first line reads "library 1".
    for (int i = 1; i < manager.libraryCount(); ++i) {
        const DefaultPluginManager::LibraryRecord& record = manager.library(i);
        CountDescriptors count;
        // The descriptors are gone through twice because their number stands on the library's
        // line, ahead of the lines for each of them.
        const int n = record.library->enumDescriptors(&count);
        std::printf("library %d \"%s\" name \"%s\" descriptors %d\n", i,
                    cEscaped(record.path).c_str(), cEscaped(record.library->getName()).c_str(), n);
        PrintDescriptor print;
        record.library->enumDescriptors(&print);
    }
    // Flushed first, so the listing is already out should deleting the plug-ins end the process.
    std::fflush(stdout);
    manager.deleteAllPlugins();
    return loaded ? 0 : 1;
}

const kovatool::Command<Args> kCommand{
    "kvmat plugins", "load plug-in libraries by folder and pattern lists and print the log",
    "Runs the plug-in manager's loadPlugins over LIST of folders and LIST of file patterns\n"
    "(both ';'-separated) and prints each log message as: log KIND \"TEXT\" (KIND progress,\n"
    "detail, warning, error or end), then each library it recorded as\n"
    "library I \"PATH\" name \"NAME\" descriptors N, with one line per descriptor.\n"
    "The folders default to the renderer's plug-ins path (KOVA_PLUGINS_PATH, else the\n"
    "build's plugins folder), the patterns to \"/kova_mtlkvmat.so\".\n",
    [](CLI::App& app, Args& args) {
        app.add_option("--folders", args.folders, "the ';'-separated folder list")
            ->type_name("LIST")
            ->each([&args](const std::string&) { args.foldersGiven = true; });
        app.add_option("--patterns", args.patterns, "the ';'-separated file-pattern list")
            ->type_name("LIST");
    },
    run};

} // namespace
