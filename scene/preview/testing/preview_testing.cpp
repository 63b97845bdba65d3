/*
 * Builds the fixtures that preview tests run against: temporary files on disk, recorders for
 * formatted messages, an in-memory scene object and a parser loaded from text. Scene text goes
 * through ScratchFolder::write to a real file, which parseScene then hands to the parser. The
 * recorders turn each printf-style call into a finished string at once, so a test can compare text
 * after the caller's arguments are gone. FakeObject owns its properties and answers lookups from a
 * plain list, counting how often it is asked.
 */
#include "scene/preview/testing/preview_testing.h"

#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace previewTesting {

namespace {

std::string format(const char* text, va_list args) {
    // Longer messages are cut to 8191 characters plus the terminator.
    char buffer[8192];
    std::vsnprintf(buffer, sizeof buffer, text, args);
    return buffer;
}

} // namespace

ScratchFolder::ScratchFolder() {
    std::string pattern = ::testing::TempDir() + "kova_preview_XXXXXX";
    // mkdtemp fills in the X characters in place, so the string has to be writable and holds the
    // real folder name afterwards.
    if (::mkdtemp(pattern.data())) {
        m_path = pattern;
    }
    EXPECT_FALSE(m_path.empty());
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string ScratchFolder::write(const std::string& relative, const std::string& text) const {
    const std::string full = at(relative);
    // ofstream does not create folders, so the parents have to exist before the file is opened.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. Binary mode keeps line ends as given.
    std::ofstream(full, std::ios::binary) << text;
    return full;
}

std::string ScratchFolder::makeFolder(const std::string& relative) const {
    const std::string full = at(relative);
    std::filesystem::create_directories(full);
    return full;
}

// A macro rather than a function, because va_start must run in the variadic function itself. It
// expects that function's last named parameter to be called text.
#define KOVA_RECORD(list)                                                                          \
    va_list args;                                                                                  \
    va_start(args, text);                                                                          \
    list.push_back(format(text, args));                                                            \
    va_end(args)

void RecordingSink::info(const char* text, ...) {
    KOVA_RECORD(infos);
}
void RecordingSink::error(const char* text, ...) {
    KOVA_RECORD(errors);
}
void RecordingSink::report(const char* text, ...) {
    KOVA_RECORD(reports);
}
void RecordingLog::printDetail(const char* text, ...) {
    KOVA_RECORD(details);
}
void RecordingLog::printMessage(const char* text, ...) {
    KOVA_RECORD(messages);
}
void RecordingLog::printSummary(const char* text, ...) {
    KOVA_RECORD(summaries);
}

#undef KOVA_RECORD

// One named value that is the same at every time. When failing, evaluate returns 0 and leaves out
// untouched, yet the call is still counted.
struct FakeObject::FakeProperty : KUtils::Property {
    std::string name;
    KUtils::Value value;
    bool failing = false;
    int evaluations = 0;

    const char* getName() override { return name.c_str(); }
    int evaluate(KUtils::Value& out, double, int) override {
        ++evaluations;
        if (failing) {
            return 0;
        }
        out = value;
        return 1;
    }
    KUtils::SourceLocation getLastError() override { return {}; }
    int enumerateReferrers(KUtils::EnumReferrerCallback*) override { return 0; }
    int setValue(const KUtils::Value& v) override {
        value = v;
        return 1;
    }
    int getKeyCount() override { return 0; }
    double getKeyTime(int) override { return 0.0; }
    int getElementCount(double) override { return -1; }
};

// The deletes stand here because FakeProperty is an incomplete type in the header.
FakeObject::~FakeObject() {
    for (FakeProperty* p : m_properties) {
        delete p;
    }
}

void FakeObject::set(const char* name, const KUtils::Value& value) {
    // An existing property is updated in place, so pointers from findProperty stay good and the
    // enumeration order holds.
    for (FakeProperty* p : m_properties) {
        if (p->name == name) {
            p->value = value;
            p->failing = false;
            return;
        }
    }
    auto* p = new FakeProperty;
    p->name = name;
    p->value = value;
    m_properties.push_back(p);
}

void FakeObject::setFailing(const char* name) {
    set(name, KUtils::Value());
    // Runs after set, which makes sure the entry exists but also resets its failing mark.
    for (FakeProperty* p : m_properties) {
        if (p->name == name) {
            p->failing = true;
        }
    }
}

int FakeObject::enumerateProperties(KUtils::EnumPropCallback* callback) {
    ++walks;
    int calls = 0;
    for (FakeProperty* p : m_properties) {
        // Counted before the callback answers, so the call that stops the walk is included: with
        // three properties and a stop at the second, the result is 2.
        ++calls;
        if (!callback->onProperty(p)) {
            break;
        }
    }
    return calls;
}

int FakeObject::evaluateProperty(const char* name, KUtils::Value& out, double time) {
    // Counts misses too. The result is 0 both for an unknown name and for a failing property.
    ++lookups;
    for (FakeProperty* p : m_properties) {
        if (p->name == name) {
            return p->evaluate(out, time, 0);
        }
    }
    return 0;
}

// A failing property is found like any other; the pointer remains owned by this object.
KUtils::Property* FakeObject::findProperty(const char* name) {
    ++lookups;
    for (FakeProperty* p : m_properties) {
        if (p->name == name) {
            return p;
        }
    }
    return nullptr;
}

KUtils::ParserPtr parseScene(const ScratchFolder& folder, const std::string& name,
                             const std::string& text) {
    const std::string path = folder.write(name, text);
    KUtils::ParserPtr parser = KUtils::createParser();
    // EXPECT lets the test go on, so the parser is returned after a parse error as well.
    EXPECT_TRUE(parser->parseFile(path.c_str(), nullptr, nullptr))
        << parser->getLastError().message.c_str();
    return parser;
}

} // namespace previewTesting
