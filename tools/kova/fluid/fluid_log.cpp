// kova fluid log: lines through the module's log writer with its switches set.
#include "fluid/util/log_message.h"
#include "tools/kova/fluid/fluid_commands.h"

namespace kovatool {

int runFluidLog(const FluidLogOptions& options) {
    TRNUtils::setLogFile(options.file.c_str());
    TRNUtils::setLogDatePrefix(options.date);
    TRNUtils::setLogEcho(options.echo);
    for (const std::string& text : options.texts) {
        // The texts are data, never formats; a debug line keeps its '#' in the format.
        if (!text.empty() && text[0] == '#') {
            TRNUtils::logMessage("#%s\n", text.c_str() + 1);
        } else {
            TRNUtils::logMessage("%s\n", text.c_str());
        }
    }
    TRNUtils::setLogFile(nullptr);
    return 0;
}

} // namespace kovatool
