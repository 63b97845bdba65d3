/*
 * Answers the plug-in directory from the environment if it is set there, otherwise from the
 * location of the module that holds this very function.
 */
#include "platform/krender/krender.h"
#include "platform/os/module_handle.h"

#include <cstdlib>
#include <string>

namespace KUtils {

CharString getKovaPluginsPath() {
    // The text is passed on unchanged, and a variable set to nothing still counts as set.
    if (const char* set = std::getenv("KOVA_PLUGINS_PATH")) {
        return CharString(set);
    }
    char file[4096];
    if (!KovaOS::moduleFileNameOf(reinterpret_cast<const void*>(&getKovaPluginsPath), file,
                                  int(sizeof file))) {
        return CharString();
    }
    // <build>/modules/krender2020.so gives <build>/plugins.
    std::string path = file;
    // The first pass drops the file name, the second its directory; a bare x.so becomes ".".
    for (int up = 0; up < 2; ++up) {
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }
    return CharString((path.empty() ? std::string("/plugins") : path + "/plugins").c_str());
}

} // namespace KUtils
