/*
 * Gives the plugin tests their common ground: paths to the built fixture libraries, one
 * program-wide event list, log matching and temporary folders. A loaded fixture library finds
 * kvmatFixtureRecord by name and so appends to the same list that tests read and clear through
 * events().
 */
#include "materials/kvmat/testing/kvmat_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

// The fixture libraries look this up in the program by name.
extern "C" __attribute__((visibility("default"))) void kvmatFixtureRecord(const char* event) {
    kvmatTesting::events().push_back(event ? event : "");
}

namespace kvmatTesting {

std::string fixtureFolder(const std::string& folder) {
    return std::string(KOVA_KVMAT_FIXTURES) + "/" + folder;
}

std::string fixture(const std::string& folder) {
    // These three fixtures share one file name and differ just in their folder: "thumbs" gives
    // "thumbs/kova_mtlkvmat.so", "alpha" gives "alpha/alpha.so".
    const bool reader = folder == "mtlkvmat" || folder == "nothumb" || folder == "thumbs";
    return fixtureFolder(folder) + "/" + (reader ? "kova_mtlkvmat" : folder) + ".so";
}

std::vector<std::string>& events() {
    // Never destroyed: libraries left loaded record their unloading at the program's exit.
    static auto* recorded = new std::vector<std::string>();
    return *recorded;
}

const char* kindName(KUtils::PluginLogKind kind) {
    switch (kind) {
    case KUtils::PluginLogKind::progress:
        return "progress";
    case KUtils::PluginLogKind::detail:
        return "detail";
    case KUtils::PluginLogKind::warning:
        return "warning";
    case KUtils::PluginLogKind::error:
        return "error";
    case KUtils::PluginLogKind::progressEnd:
        return "end";
    }
    return "?";
}

bool LogRecorder::has(const std::string& kind, const std::string& text) const {
    for (const Line& l : lines) {
        if (l.kind == kind && l.text == text) {
            return true;
        }
    }
    return false;
}

ScratchFolder::ScratchFolder() {
    char pattern[] = "/tmp/kova_kvmat_XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array. On failure path stays empty.
    if (mkdtemp(pattern)) {
        path = pattern;
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // An empty path means that no folder was created. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (!path.empty()) {
        std::filesystem::remove_all(path, ignored);
    }
}

void ScratchFolder::copy(const std::string& from, const std::string& to) const {
    const std::filesystem::path target = path + "/" + to;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing);
}

void ScratchFolder::write(const std::string& to, const std::string& text) const {
    const std::filesystem::path target = path + "/" + to;
    std::filesystem::create_directories(target.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the function returns.
    std::ofstream(target) << text;
}

} // namespace kvmatTesting
