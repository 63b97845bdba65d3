// Helpers of the manager tests: the fixture libraries' paths, what they record, a log that
// keeps its lines and a scratch folder.
#pragma once

#include "materials/kvmat/plugin_manager.h"

#include <ostream>
#include <string>
#include <vector>

namespace kvmatTesting {

// The fixture library of that folder (alpha, beta, nodesc, nulldesc, throws, mtlkvmat, thumbs,
// nothumb).
std::string fixture(const std::string& folder);
std::string fixtureFolder(const std::string& folder);

// What the fixtures and the tests' own descriptors recorded, in order.
std::vector<std::string>& events();

struct Line {
    std::string kind; // progress, detail, warning, error, end
    std::string text;
    bool operator==(const Line&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.kind << " \"" << l.text << "\"";
}
const char* kindName(KUtils::PluginLogKind kind);

class LogRecorder : public KUtils::PluginLog {
public:
    void write(KUtils::PluginLogKind kind, const char* text) override {
        lines.push_back({kindName(kind), text});
    }
    bool has(const std::string& kind, const std::string& text) const;
    std::vector<Line> lines;
};

// A folder under /tmp, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Copies a file to path (relative to the folder), making its folders.
    void copy(const std::string& from, const std::string& to) const;
    void write(const std::string& to, const std::string& text) const;
    std::string path;
};

} // namespace kvmatTesting
