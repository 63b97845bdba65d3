// Subcommands of the kova tool. Each subcommand lives in its own source file and registers
// itself with KOVA_COMMAND; main() dispatches on the first argument.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

namespace kovatool {

struct Command {
    const char* name;                  // "memory-report", or a group word such as "image"
    const char* summary;               // one line for kova --help
    const char* usage;                 // full text for kova NAME --help
    int (*run)(int argc, char** argv); // argv[0] is the subcommand name
};

std::vector<const Command*>& registry();

struct Registrar {
    explicit Registrar(const Command& c) { registry().push_back(&c); }
};

// True when any argument is --help or -h.
bool wantsHelp(int argc, char** argv);

// Prints "kova: message" on stderr and answers the exit code for a usage error.
int usageError(const char* command, const char* message);

} // namespace kovatool

#define KOVA_COMMAND_CAT2(a, b) a##b
#define KOVA_COMMAND_CAT(a, b) KOVA_COMMAND_CAT2(a, b)
#define KOVA_COMMAND(...)                                                                          \
    static const ::kovatool::Command KOVA_COMMAND_CAT(kovaCommand_, __LINE__){__VA_ARGS__};        \
    static const ::kovatool::Registrar KOVA_COMMAND_CAT(kovaRegistrar_, __LINE__)(                 \
        KOVA_COMMAND_CAT(kovaCommand_, __LINE__))
