#include "core/exception_msg.h"
#include "tools/kova/command.h"

#include <algorithm>
#include <cstring>

#ifndef KOVA_VERSION
#define KOVA_VERSION "0.0.0"
#endif

namespace kovatool {

std::vector<const Command*>& registry() {
    static std::vector<const Command*> commands;
    return commands;
}

bool wantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            return true;
        }
    }
    return false;
}

int usageError(const char* command, const char* message) {
    std::fprintf(stderr, "kova %s: %s\n(see 'kova %s --help')\n", command, message, command);
    return 2;
}

namespace {

void printHelp(FILE* out) {
    std::fprintf(out, "usage: kova [--version] [--help] COMMAND [ARGS...]\n\n"
                      "Tools of the Kova plug-in suite.\n\ncommands:\n");
    auto commands = registry();
    std::sort(commands.begin(), commands.end(),
              [](const Command* a, const Command* b) { return std::strcmp(a->name, b->name) < 0; });
    for (const Command* c : commands) {
        std::fprintf(out, "  %-16s %s\n", c->name, c->summary);
    }
    std::fprintf(out, "\nRun 'kova COMMAND --help' for a command's options.\n");
}

} // namespace
} // namespace kovatool

int main(int argc, char** argv) {
    using namespace kovatool;
    if (argc < 2) {
        printHelp(stderr);
        return 2;
    }
    const char* word = argv[1];
    if (!std::strcmp(word, "--help") || !std::strcmp(word, "-h") || !std::strcmp(word, "help")) {
        printHelp(stdout);
        return 0;
    }
    if (!std::strcmp(word, "--version")) {
        std::printf("kova %s\n", KOVA_VERSION);
        return 0;
    }
    for (const Command* c : registry()) {
        if (!std::strcmp(c->name, word)) {
            if (wantsHelp(argc - 1, argv + 1)) {
                std::fputs(c->usage, stdout);
                return 0;
            }
            try {
                return c->run(argc - 1, argv + 1);
            } catch (const KUtils::ExceptionMsg& e) {
                std::fprintf(stderr, "kova %s: %s\n", word, e.getMessage());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "kova: unknown command '%s' (see 'kova --help')\n", word);
    return 2;
}
